danvelo_test(NAME test_transport_queries SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transport_queries.cpp LIBS dv_transport dv_platform_sim)
