# "Physical" input for virtual displays: the dv_fake_input library (tests and benchmarks link
# it) and the danvelo-fake-input program. Included by tools/ and by the tests that need it,
# whichever comes first.
if(NOT TARGET dv_fake_input)
  pkg_check_modules(FAKEINPUT_X11 REQUIRED IMPORTED_TARGET x11 xi xtst)
  add_library(dv_fake_input STATIC ${CMAKE_SOURCE_DIR}/tools/fake_input.cpp)
  target_include_directories(dv_fake_input PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(dv_fake_input PUBLIC dv_base PkgConfig::FAKEINPUT_X11)
  danvelo_warnings(dv_fake_input)
  add_executable(danvelo-fake-input ${CMAKE_SOURCE_DIR}/tools/fake_input_main.cpp)
  target_link_libraries(danvelo-fake-input PRIVATE dv_fake_input)
  danvelo_warnings(danvelo-fake-input)
endif()
