danvelo_fuzz(NAME fuzz_input_event SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_input_event.cpp LIBS dv_input CORPUS input_event)
