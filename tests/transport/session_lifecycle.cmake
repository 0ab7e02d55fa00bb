danvelo_test(NAME test_session_lifecycle SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_session_lifecycle.cpp
  LIBS dv_transport dv_control dv_platform_sim TIMEOUT 120)
danvelo_test(NAME test_session_loopback SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_session_loopback.cpp
  LIBS dv_transport dv_control dv_platform_sim LABEL integration TIMEOUT 120)
danvelo_test(NAME test_control_stream_faults SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_control_stream_faults.cpp
  LIBS dv_transport dv_control dv_platform_sim LABEL integration TIMEOUT 120)
