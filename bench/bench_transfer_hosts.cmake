# Two whole programs on two test hosts (scripts/netns): a 1 GiB download beside plain TCP and
# TLS 1.3 over TCP moving the same file between the same addresses in the same run, and each
# host's memory at link, after image copies and a download, and 60 s later.
if(TARGET danvelo-testhost)
  pkg_check_modules(BENCH_HOSTS_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_executable(bench_transfer_hosts ${CMAKE_CURRENT_LIST_DIR}/bench_transfer_hosts.cpp)
  target_link_libraries(bench_transfer_hosts PRIVATE dv_net_quic dv_platform PkgConfig::BENCH_HOSTS_HTTPLIB)
  target_include_directories(bench_transfer_hosts PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(bench_transfer_hosts PRIVATE DANVELO_TESTHOST_DEFAULT="$<TARGET_FILE:danvelo-testhost>")
  danvelo_warnings(bench_transfer_hosts)
  add_dependencies(bench_transfer_hosts danvelo-testhost)
endif()
