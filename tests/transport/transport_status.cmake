danvelo_test(NAME test_transport_status SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transport_status.cpp LIBS dv_transport dv_platform_sim)
