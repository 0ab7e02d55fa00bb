danvelo_test(NAME test_control_hello SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_hello_test.cpp LIBS dv_control dv_net_quic)
