# accumulate_pointer_motion under two contending threads, beside a bare shared atomic add.
add_executable(bench_pointer_accumulate ${CMAKE_CURRENT_LIST_DIR}/bench_pointer_accumulate.cpp)
target_link_libraries(bench_pointer_accumulate PRIVATE dv_control dv_transport)
danvelo_warnings(bench_pointer_accumulate)
