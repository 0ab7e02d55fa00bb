danvelo_test(NAME test_transport_endpoint SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transport_endpoint.cpp LIBS dv_transport dv_platform_sim)
danvelo_test(NAME test_transport_loopback SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transport_loopback.cpp
  LIBS dv_transport dv_platform_sim LABEL integration TIMEOUT 120)
