# Two namespaced hosts: connect command to "authenticated" on both sides beside a bare QUIC
# handshake between the same namespaces. Run it as: scripts/netns --hosts 2 bench_session_connect
if(TARGET danvelo-testhost)
  pkg_check_modules(BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_executable(bench_session_connect ${CMAKE_CURRENT_LIST_DIR}/bench_session_connect.cpp)
  target_link_libraries(bench_session_connect PRIVATE dv_transport PkgConfig::BENCH_HTTPLIB)
  target_include_directories(bench_session_connect PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(bench_session_connect PRIVATE DANVELO_TESTHOST_DEFAULT="$<TARGET_FILE:danvelo-testhost>")
  danvelo_warnings(bench_session_connect)
  add_dependencies(bench_session_connect danvelo-testhost)
endif()
