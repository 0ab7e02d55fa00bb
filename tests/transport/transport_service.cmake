danvelo_test(NAME test_transport_service SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transport_service.cpp LIBS dv_transport dv_platform_sim)
