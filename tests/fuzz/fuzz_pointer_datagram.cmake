danvelo_fuzz(NAME fuzz_pointer_datagram SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_pointer_datagram.cpp LIBS dv_control CORPUS pointer_datagram)
