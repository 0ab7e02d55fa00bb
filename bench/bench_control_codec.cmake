# Control frame encode + decode for a typical input frame and a 2 MiB frame, beside a copy of
# the same bytes.
add_executable(bench_control_codec ${CMAKE_CURRENT_LIST_DIR}/bench_control_codec.cpp)
target_link_libraries(bench_control_codec PRIVATE dv_control)
danvelo_warnings(bench_control_codec)
