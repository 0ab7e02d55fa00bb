danvelo_fuzz(NAME fuzz_transport_auth SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_transport_auth.cpp LIBS dv_transport CORPUS transport_auth)
