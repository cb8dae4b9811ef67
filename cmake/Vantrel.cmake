# Helpers shared by every library, engine and test binary.

set(VANTREL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Each target's sources compile in batches of sixteen, one translation unit per batch: the shared
# headers are read and their templates instantiated and compiled once per batch instead of once per
# file. A source whose file-scope names clash with another's is listed in cmake/UnitySkip.cmake and
# compiles alone.
option(VANTREL_UNITY_BUILD "Compile each target's sources in batches" ON)
if(VANTREL_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
endif()

# One precompiled header target for the heavy, stable headers every library uses. Its library holds
# the one compiled copy of the JSON classes (cmake/json_instances.hpp), so every target whose units
# use the header links it. The header list is private: a target that links the library without
# reusing the header does not get a precompiled header of its own.
add_library(vantrel_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/json_instances.cpp)
target_link_libraries(vantrel_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
target_compile_options(vantrel_pch PRIVATE ${VANTREL_WARNINGS})
target_precompile_headers(vantrel_pch PRIVATE
  <nlohmann/json.hpp> <fmt/format.h> <string> <vector> <map> <filesystem> <optional> <memory> <mutex>
  <functional> <stdexcept> <expected> ${CMAKE_SOURCE_DIR}/cmake/json_instances.hpp)

# Executables reuse the libraries' precompiled header, so they are compiled with the same -fPIC
# and the same definitions (its library is linked for the JSON copy and for FMT_SHARED).
function(vantrel_reuse_pch_in_executable target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fPIC)
  target_link_libraries(${target} PRIVATE vantrel_pch)
  target_precompile_headers(${target} REUSE_FROM vantrel_pch)
endfunction()

# Test binaries: the code under test lives in the libraries, built with the product's flags; the
# tests' own sources (mostly GoogleTest macros, fixtures and JSON literals) are not optimised, which
# cuts their code generation by about a fifth against -Og. They share a second precompiled header
# that adds GoogleTest.
set(VANTREL_TEST_OPTIMIZE -O0)
add_library(vantrel_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
set_target_properties(vantrel_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
target_link_libraries(vantrel_test_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt GTest::gtest)
target_compile_options(vantrel_test_pch PRIVATE ${VANTREL_WARNINGS} -fPIC ${VANTREL_TEST_OPTIMIZE})
target_precompile_headers(vantrel_test_pch PUBLIC
  <nlohmann/json.hpp> <fmt/format.h> <string> <vector> <map> <filesystem> <optional> <memory> <mutex>
  <functional> <stdexcept> <expected> ${CMAKE_SOURCE_DIR}/cmake/json_instances.hpp <gtest/gtest.h> <chrono> <thread>
  <fstream> <sstream>)

# A GoogleTest binary: links GoogleTest and uses the tests' flags and precompiled header.
function(vantrel_test_executable target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fPIC ${VANTREL_TEST_OPTIMIZE})
  # Batched, one file's anonymous-namespace fixtures look like another's header types: harmless in a test.
  target_compile_options(${target} PRIVATE $<$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>:-Wno-subobject-linkage>)
  target_link_libraries(${target} PRIVATE vantrel_pch GTest::gtest GTest::gtest_main GTest::gmock)
  target_precompile_headers(${target} REUSE_FROM vantrel_test_pch)
endfunction()

# vantrel_library(<folder-name> [DEPS targets...] [TEST_DEPS targets...])
# Builds libs/<folder-name> (or engines/<folder-name>) as target vantrel_<name with _>:
# src/*.cpp, public headers in include/, and one GoogleTest binary from tests/*_test.cpp.
function(vantrel_library name)
  cmake_parse_arguments(VL "" "" "DEPS;TEST_DEPS" ${ARGN})
  string(REPLACE "-" "_" tname "vantrel_${name}")
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(srcs)
    add_library(${tname} STATIC ${srcs})
    target_include_directories(${tname} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_options(${tname} PRIVATE ${VANTREL_WARNINGS})
    target_link_libraries(${tname} PUBLIC ${VL_DEPS} vantrel_pch Threads::Threads)
    target_precompile_headers(${tname} REUSE_FROM vantrel_pch)
  else()
    add_library(${tname} INTERFACE)
    target_include_directories(${tname} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${tname} INTERFACE ${VL_DEPS})
  endif()
  if(VANTREL_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${tname}_test ${tests})
      target_compile_options(${tname}_test PRIVATE ${VANTREL_WARNINGS})
      target_include_directories(${tname}_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests/support)
      target_link_libraries(${tname}_test PRIVATE ${tname} ${VL_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
      vantrel_test_executable(${tname}_test)
      set_target_properties(${tname}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
      add_test(NAME ${tname}_test COMMAND ${tname}_test
               --gtest_output=json:${CMAKE_BINARY_DIR}/test-results/${tname}_test.json
               WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      set_tests_properties(${tname}_test PROPERTIES
        ENVIRONMENT "VANTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};VANTREL_BUILD_DIR=${CMAKE_BINARY_DIR}")
      if(${tname}_test IN_LIST VANTREL_SANITIZE_TESTS)
        set_tests_properties(${tname}_test PROPERTIES LABELS sanitize)
      endif()
    endif()
  endif()
endfunction()
