danvelo_fuzz(NAME fuzz_transfer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_transfer.cpp LIBS dv_transfer CORPUS transfer)
