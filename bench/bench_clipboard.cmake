# Clipboard: detection cost of a changed 4K image (fingerprint, PNG encode) beside a copy of the
# same pixels, and the text round trip A -> B through the watcher and a control stream on
# loopback QUIC beside a bare stream round trip.
add_executable(bench_clipboard ${CMAKE_CURRENT_LIST_DIR}/bench_clipboard.cpp)
target_link_libraries(bench_clipboard PRIVATE dv_clipboard dv_platform_sim)
danvelo_warnings(bench_clipboard)
