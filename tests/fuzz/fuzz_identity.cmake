danvelo_fuzz(NAME fuzz_identity SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_identity.cpp LIBS dv_identity CORPUS identity)
