# Two namespaced hosts with B on A's right edge: a fake physical move or key on A until the raw
# event arrives on B, beside the same move's raw event on A's own X server and B's own X hop;
# then streams of 500 and 1000 moves/s, and the 500/s stream during a download through a 1 Gbit/s
# token bucket and behind a TCP bulk flow through a token bucket feeding a deep FIFO. Run it as:
# scripts/netns --hosts 2 bench_crossing
if(TARGET danvelo-testhost AND TARGET danvelo-xi-record)
  include(${CMAKE_SOURCE_DIR}/tools/fake_input.cmake)
  pkg_check_modules(BENCH_CROSSING_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_executable(bench_crossing ${CMAKE_CURRENT_LIST_DIR}/bench_crossing.cpp)
  target_link_libraries(bench_crossing PRIVATE dv_base dv_fake_input PkgConfig::BENCH_CROSSING_HTTPLIB)
  target_include_directories(bench_crossing PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(bench_crossing PRIVATE DANVELO_TESTHOST_DEFAULT="$<TARGET_FILE:danvelo-testhost>"
                                                    DANVELO_XI_RECORD_DEFAULT="$<TARGET_FILE:danvelo-xi-record>")
  danvelo_warnings(bench_crossing)
  add_dependencies(bench_crossing danvelo-testhost danvelo-xi-record)
endif()
