danvelo_test(NAME test_control_codec SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_codec_test.cpp LIBS dv_control dv_net_quic)
