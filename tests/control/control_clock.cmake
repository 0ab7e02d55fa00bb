danvelo_test(NAME test_control_clock SOURCES control_clock_test.cpp LIBS dv_control)
