# Idle wake-ups and CPU of test hosts, alone and as a connected pair, beside a bare sleeping
# thread. Run it as: scripts/netns --hosts 2 bench_idle_wakeups
if(TARGET danvelo-testhost)
  pkg_check_modules(BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_executable(bench_idle_wakeups ${CMAKE_CURRENT_LIST_DIR}/bench_idle_wakeups.cpp)
  target_link_libraries(bench_idle_wakeups PRIVATE dv_transport PkgConfig::BENCH_HTTPLIB)
  target_include_directories(bench_idle_wakeups PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(bench_idle_wakeups PRIVATE DANVELO_TESTHOST_DEFAULT="$<TARGET_FILE:danvelo-testhost>")
  danvelo_warnings(bench_idle_wakeups)
  add_dependencies(bench_idle_wakeups danvelo-testhost)
endif()
