danvelo_fuzz(NAME fuzz_commands SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_commands.cpp LIBS dv_commands CORPUS commands)
