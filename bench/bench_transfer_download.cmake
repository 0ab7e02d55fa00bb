# A 1 GiB download between two transfer endpoints on loopback beside the QUIC layer's bare
# single stream between the same addresses in the same run.
add_executable(bench_transfer_download ${CMAKE_CURRENT_LIST_DIR}/bench_transfer_download.cpp)
target_link_libraries(bench_transfer_download PRIVATE dv_transfer_net dv_platform_sim)
danvelo_warnings(bench_transfer_download)
