danvelo_fuzz(NAME fuzz_transfer_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_transfer_stream.cpp LIBS dv_transfer_net CORPUS transfer_stream)
