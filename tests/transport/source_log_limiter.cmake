danvelo_test(NAME test_source_log_limiter SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_source_log_limiter.cpp LIBS dv_transport)
