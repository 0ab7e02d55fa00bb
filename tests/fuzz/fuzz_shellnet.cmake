danvelo_fuzz(NAME fuzz_shellnet SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_shellnet.cpp LIBS dv_shellnet CORPUS shellnet)
