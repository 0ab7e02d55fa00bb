# Motion to injection over QUIC on loopback into the sim desktop (and with --x11 into a private
# Xvfb), beside bare datagram latency.
if(TARGET dv_platform_x11)
  add_executable(bench_pointer_e2e ${CMAKE_CURRENT_LIST_DIR}/bench_pointer_e2e.cpp)
  target_link_libraries(bench_pointer_e2e PRIVATE dv_control dv_transport dv_net_quic dv_platform_sim dv_platform_x11)
  target_include_directories(bench_pointer_e2e PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  danvelo_warnings(bench_pointer_e2e)
endif()
