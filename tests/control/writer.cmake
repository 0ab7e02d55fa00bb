danvelo_test(NAME test_control_writer SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_writer_test.cpp LIBS dv_control dv_net_quic)
