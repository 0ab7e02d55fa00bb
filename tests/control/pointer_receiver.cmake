danvelo_test(NAME test_pointer_receiver SOURCES ${CMAKE_CURRENT_LIST_DIR}/pointer_receiver_test.cpp LIBS dv_control dv_transport dv_platform_sim)
