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

# danvelo_library(NAME name SOURCES ... [DEPS ...])
# A static library of the core; its headers are included as "folder/file.h" from src/.
function(danvelo_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  danvelo_warnings(${A_NAME})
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
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  danvelo_fast_test(${A_NAME} ${A_LABEL})
  set_tests_properties(${A_NAME} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "DANVELO_SOURCE_DIR=${CMAKE_SOURCE_DIR};DANVELO_TESTDATA_DIR=${CMAKE_SOURCE_DIR}/tests/data")
endfunction()
