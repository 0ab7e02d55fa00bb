danvelo_test(NAME test_reconnect_rule SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_reconnect_rule.cpp LIBS dv_transport)
