danvelo_test(NAME test_input_lease SOURCES input_lease_test.cpp LIBS dv_control dv_platform_sim)
danvelo_test(NAME test_lock_rank SOURCES lock_rank_test.cpp LIBS dv_control)
