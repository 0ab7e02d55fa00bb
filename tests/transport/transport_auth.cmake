danvelo_test(NAME test_transport_auth SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transport_auth.cpp LIBS dv_transport dv_platform_sim)
