# The transport status snapshot with a full table beside sorting the same samples alone.
add_executable(bench_transport_status ${CMAKE_CURRENT_LIST_DIR}/bench_transport_status.cpp)
target_link_libraries(bench_transport_status PRIVATE dv_transport)
danvelo_warnings(bench_transport_status)

# Loopback connect + TLS + both identity proofs beside the QUIC handshake alone.
add_executable(bench_transport_auth ${CMAKE_CURRENT_LIST_DIR}/bench_transport_auth.cpp)
target_link_libraries(bench_transport_auth PRIVATE dv_transport dv_platform_sim)
danvelo_warnings(bench_transport_auth)
