# Motion to injection over QUIC on loopback into the sim desktop, one series through real X input
# (A's Xvfb captured, B's Xvfb injected) and with --x11 into a private Xvfb, beside bare datagram
# latency and the X hops.
if(TARGET dv_platform_x11)
  include(${CMAKE_SOURCE_DIR}/tools/fake_input.cmake)
  add_executable(bench_pointer_e2e ${CMAKE_CURRENT_LIST_DIR}/bench_pointer_e2e.cpp ${CMAKE_CURRENT_LIST_DIR}/bench_pointer_e2e_hosts.cpp)
  target_link_libraries(bench_pointer_e2e PRIVATE dv_control dv_transport dv_net_quic dv_input dv_platform_sim dv_platform_x11 dv_fake_input)
  target_include_directories(bench_pointer_e2e PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  danvelo_warnings(bench_pointer_e2e)
endif()
