danvelo_fuzz(NAME fuzz_discovery SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_discovery.cpp LIBS dv_discovery CORPUS discovery)
