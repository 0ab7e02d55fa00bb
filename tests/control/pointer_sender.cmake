danvelo_test(NAME test_pointer_sender SOURCES ${CMAKE_CURRENT_LIST_DIR}/pointer_sender_test.cpp LIBS dv_control dv_transport)
