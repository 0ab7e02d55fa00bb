danvelo_test(NAME test_pointer_datagram SOURCES ${CMAKE_CURRENT_LIST_DIR}/pointer_datagram_test.cpp LIBS dv_control dv_transport)
