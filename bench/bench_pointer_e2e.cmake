# Motion to injection over QUIC on loopback into the sim desktop, beside bare datagram latency.
add_executable(bench_pointer_e2e ${CMAKE_CURRENT_LIST_DIR}/bench_pointer_e2e.cpp)
target_link_libraries(bench_pointer_e2e PRIVATE dv_control dv_transport dv_net_quic dv_platform_sim)
danvelo_warnings(bench_pointer_e2e)
