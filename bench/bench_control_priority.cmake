# A high-priority control frame queued behind 256 reliable inputs, over the real QUIC layer on
# loopback, beside a bare stream write of the same bytes.
add_executable(bench_control_priority ${CMAKE_CURRENT_LIST_DIR}/bench_control_priority.cpp)
target_link_libraries(bench_control_priority PRIVATE dv_control dv_net_quic)
danvelo_warnings(bench_control_priority)
