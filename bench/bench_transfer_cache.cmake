# Upload of a large file into the transfer cache (fast hash, whole-content hash and copy)
# beside `cp` of the same file in the same run.
add_executable(bench_transfer_cache ${CMAKE_CURRENT_LIST_DIR}/bench_transfer_cache.cpp)
target_link_libraries(bench_transfer_cache PRIVATE dv_transfer)
danvelo_warnings(bench_transfer_cache)
