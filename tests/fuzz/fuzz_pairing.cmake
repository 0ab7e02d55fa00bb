danvelo_fuzz(NAME fuzz_pairing SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_pairing.cpp LIBS dv_pairing CORPUS pairing)
