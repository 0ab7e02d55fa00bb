danvelo_fuzz(NAME fuzz_clipboard_image SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_clipboard_image.cpp LIBS dv_clipboard CORPUS clipboard_image)
