danvelo_test(NAME test_pointer_twin SOURCES ${CMAKE_CURRENT_LIST_DIR}/pointer_twin_test.cpp LIBS dv_control dv_transport dv_net_quic
             LABEL integration)
