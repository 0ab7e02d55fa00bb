danvelo_test(NAME test_handoff SOURCES handoff_test.cpp LIBS dv_control dv_platform_sim)
