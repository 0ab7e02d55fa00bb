# The sender's 2 ms grid jitter on the runtime, beside a dedicated thread sleeping to deadlines.
add_executable(bench_pointer_grid ${CMAKE_CURRENT_LIST_DIR}/bench_pointer_grid.cpp)
target_link_libraries(bench_pointer_grid PRIVATE dv_control dv_transport)
danvelo_warnings(bench_pointer_grid)
