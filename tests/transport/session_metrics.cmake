danvelo_test(NAME test_transport_session_metrics SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_session_metrics.cpp LIBS dv_transport)
