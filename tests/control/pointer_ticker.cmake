danvelo_test(NAME test_pointer_ticker SOURCES ${CMAKE_CURRENT_LIST_DIR}/pointer_ticker_test.cpp LIBS dv_control dv_transport)
