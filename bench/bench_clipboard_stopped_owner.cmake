# A controls B while B's clipboard owner is stopped and A's user copies a text: the gaps between
# B's heartbeat answers and between the motions reaching B during B's look, beside the same with
# the owner running. Run it as: scripts/netns --hosts 2 bench_clipboard_stopped_owner
if(TARGET danvelo-testhost AND TARGET danvelo-xi-record)
  include(${CMAKE_SOURCE_DIR}/tools/fake_input.cmake)
  pkg_check_modules(BENCH_STOPPED_OWNER_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_executable(bench_clipboard_stopped_owner ${CMAKE_CURRENT_LIST_DIR}/bench_clipboard_stopped_owner.cpp)
  target_link_libraries(bench_clipboard_stopped_owner PRIVATE dv_base dv_fake_input PkgConfig::BENCH_STOPPED_OWNER_HTTPLIB)
  target_include_directories(bench_clipboard_stopped_owner PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(bench_clipboard_stopped_owner PRIVATE DANVELO_TESTHOST_DEFAULT="$<TARGET_FILE:danvelo-testhost>"
                                                                  DANVELO_XI_RECORD_DEFAULT="$<TARGET_FILE:danvelo-xi-record>")
  danvelo_warnings(bench_clipboard_stopped_owner)
  add_dependencies(bench_clipboard_stopped_owner danvelo-testhost danvelo-xi-record)
endif()
