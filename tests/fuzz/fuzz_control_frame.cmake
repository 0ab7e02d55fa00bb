danvelo_fuzz(NAME fuzz_control_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_control_frame.cpp LIBS dv_control CORPUS control_frame)
