danvelo_test(NAME test_heartbeat SOURCES heartbeat_test.cpp LIBS dv_control dv_platform_sim)
