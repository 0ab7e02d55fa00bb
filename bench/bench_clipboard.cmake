# Clipboard: detection cost of a changed 4K image (fingerprint, PNG encode) beside a copy of the
# same pixels; the text round trip A -> B through the watcher and a control stream on loopback
# QUIC beside a bare stream round trip; on X11 (Xvfb, xclip) text and a 4K PNG from a copy on A to
# a paste on B beside the owner change seen on A and the PNG's decode and encode alone.
add_executable(bench_clipboard ${CMAKE_CURRENT_LIST_DIR}/bench_clipboard.cpp)
target_link_libraries(bench_clipboard PRIVATE dv_clipboard dv_platform_sim)
if(TARGET dv_platform_x11)
  target_link_libraries(bench_clipboard PRIVATE dv_platform_x11)
  target_include_directories(bench_clipboard PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(bench_clipboard PRIVATE DANVELO_BENCH_X11)
endif()
danvelo_warnings(bench_clipboard)
