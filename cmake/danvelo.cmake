# Shared build helpers and third-party targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

set(DANVELO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers -Werror)

if(DANVELO_SANITIZE)
  # UBSan without its alignment and null checks, which make about a fifth of the compile time of
  # an instrumented file: a misaligned access is no fault on the machines this runs on, and a null
  # dereference crashes, which ASan reports with its stack.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=alignment,null -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Test programs of the unit and integration tiers, gathered into the target danvelo_fast_tests
# (what the sanitizer build compiles) once the whole tree is configured.
# With DANVELO_FAST_TESTS_IN_ALL off they are left out of the default build (scripts/test runs
# them in the sanitizer build and builds here only those that build nowhere else).
option(DANVELO_FAST_TESTS_IN_ALL "Build the unit and integration test programs by default" ON)
function(danvelo_fast_test target label)
  if(label MATCHES "^(unit|integration)$")
    set_property(GLOBAL APPEND PROPERTY DANVELO_FAST_TESTS ${target})
    if(NOT DANVELO_FAST_TESTS_IN_ALL)
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
endfunction()

function(danvelo_add_fast_tests_target)
  get_property(_targets GLOBAL PROPERTY DANVELO_FAST_TESTS)
  add_custom_target(danvelo_fast_tests)
  if(_targets)
    add_dependencies(danvelo_fast_tests ${_targets})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL danvelo_add_fast_tests_target)

function(danvelo_warnings target)
  target_compile_options(${target} PRIVATE ${DANVELO_WARNINGS})
endfunction()

# Asio is header-only and standalone; coroutines come with C++20.
set(DANVELO_ASIO_DEFINITIONS ASIO_STANDALONE ASIO_NO_DEPRECATED)

# The sanitizer build precompiles the third-party headers that nearly every file of the core and
# of the tests includes, about a fifth of each file's compile there: one header for the core's
# libraries and one for the test programs, each built once and reused by all of them. The
# optimised build compiles each file on its own, so a file that leaves out an include it needs
# still fails there. A header is used only where it was built with the same settings; where it
# was not, -Winvalid-pch (an error here) says so.
option(DANVELO_PCH "Precompile the common third-party headers" ${DANVELO_SANITIZE})
if(DANVELO_PCH)
  set(_pch_headers <asio.hpp> <asio/experimental/as_tuple.hpp> <asio/experimental/awaitable_operators.hpp>
      <asio/experimental/concurrent_channel.hpp> <fmt/format.h> <nlohmann/json.hpp>)
  # ccache caches a compile that uses a precompiled header only when told to.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache$")
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
        ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/danvelo_pch.cpp CONTENT "// Carries the precompiled headers.\n")
  # The libraries: position-independent code.
  add_library(dv_pch_core OBJECT ${CMAKE_BINARY_DIR}/danvelo_pch.cpp)
  target_compile_definitions(dv_pch_core PRIVATE ${DANVELO_ASIO_DEFINITIONS})
  target_link_libraries(dv_pch_core PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_compile_options(dv_pch_core PRIVATE -pthread)
  target_precompile_headers(dv_pch_core PRIVATE ${_pch_headers})
  danvelo_warnings(dv_pch_core)  # -Wpedantic changes the predefined macros
  # The test programs: position-independent executables, with GoogleTest.
  add_library(dv_pch_test OBJECT ${CMAKE_BINARY_DIR}/danvelo_pch.cpp)
  set_target_properties(dv_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(dv_pch_test PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE} -pthread)
  target_compile_definitions(dv_pch_test PRIVATE ${DANVELO_ASIO_DEFINITIONS})
  target_link_libraries(dv_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
  target_precompile_headers(dv_pch_test PRIVATE ${_pch_headers} <gmock/gmock.h> <gtest/gtest.h>)
  danvelo_warnings(dv_pch_test)
endif()

# Reuses the precompiled header `donor` (dv_pch_core, dv_pch_test) in `target`, when there is one.
function(danvelo_precompiled target donor)
  if(DANVELO_PCH)
    target_precompile_headers(${target} REUSE_FROM ${donor})
    # -pthread (which some libraries' flags bring) defines a macro: every user compiles with it.
    target_compile_options(${target} PRIVATE -pthread)
  endif()
endfunction()

# danvelo_library(NAME name SOURCES ... [DEPS ...])
# A static library of the core; its headers are included as "folder/file.h" from src/.
function(danvelo_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  danvelo_warnings(${A_NAME})
  danvelo_precompiled(${A_NAME} dv_pch_core)
  set_property(GLOBAL APPEND PROPERTY DANVELO_CORE_LIBS ${A_NAME})
endfunction()

# danvelo_test(NAME name SOURCES ... [LIBS ...] [LABEL unit|integration|e2e] [TIMEOUT s])
# One test executable, registered with ctest under its label.
function(danvelo_test)
  cmake_parse_arguments(A "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  danvelo_warnings(${A_NAME})
  danvelo_precompiled(${A_NAME} dv_pch_test)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  danvelo_fast_test(${A_NAME} ${A_LABEL})
  set_tests_properties(${A_NAME} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "DANVELO_SOURCE_DIR=${CMAKE_SOURCE_DIR};DANVELO_TESTDATA_DIR=${CMAKE_SOURCE_DIR}/tests/data")
endfunction()
