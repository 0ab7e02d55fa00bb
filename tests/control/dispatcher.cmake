danvelo_test(NAME test_control_dispatcher SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_dispatcher_test.cpp LIBS dv_control dv_net_quic)
