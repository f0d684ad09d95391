# Shared build rules: every library of ours is a static library built from the
# .cpp files of its folder (tests excluded), with one test binary made of the
# folder's *_test.cpp files.

# The static libraries are thin archives: they name their objects instead of
# holding a copy, so making one (the bus library's objects with their debug
# information are over half a gigabyte) takes no time and no disk.
if(CMAKE_AR MATCHES "(^|/)(llvm-)?ar$")
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()

# Debug information. A RelWithDebInfo build gives its code line tables only
# (-g1): enough for backtraces, profiles and a debugger's view of where a
# program is, while full -g information (variables, types) makes a clean build
# about an eighth slower and its objects several times bigger. A developer who
# inspects variables in a debugger configures with
# -DPELLMOR_FULL_DEBUG_INFO=ON. Installed programs carry no debug information
# either way.
option(PELLMOR_FULL_DEBUG_INFO "Full debug information (-g) in a RelWithDebInfo build instead of line tables (-g1)" OFF)
if(NOT PELLMOR_FULL_DEBUG_INFO)
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO
      "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
endif()

# A test's own time limit only fails a hang. A build instrumented with the
# sanitizers runs several times slower, so scripts/test --sanitize scales
# every limit by this factor.
set(PELLMOR_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor applied to every test's time limit")
math(EXPR PELLMOR_TEST_TIMEOUT "300 * ${PELLMOR_TEST_TIMEOUT_SCALE}")
math(EXPR PELLMOR_TEST_TIMEOUT_SHORT "120 * ${PELLMOR_TEST_TIMEOUT_SCALE}")

set(PELLMOR_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# Product code puts each function in a section of its own, so the linker can
# lay out the code a process runs together (cmake/PellmorLink.cmake).
set(PELLMOR_PRODUCT_FLAGS -ffunction-sections)

# One precompiled header for the heavy, stable headers. Every library reuses the
# base library's PCH so it is built once.
set(PELLMOR_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <expected> <functional>
  <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>
  <nlohmann/json.hpp>)

include(${CMAKE_CURRENT_LIST_DIR}/PellmorUnity.cmake)

# Test code (the test binaries and the fakes they link) is compiled for a quick
# build rather than for speed: most of a test translation unit's compile time
# is the optimiser working on gtest bodies, and -Og cuts it by more than half
# while keeping the code debuggable; -g1 keeps the line tables backtraces
# need. A Debug build keeps its own flags. The tests share one precompiled
# header of their own (the one above plus gtest and gmock), made once by the
# object library pellmor_test_pch.
set(PELLMOR_TEST_FLAGS)
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
  set(PELLMOR_TEST_FLAGS -Og -g1)
endif()
set(PELLMOR_TEST_PCH_HEADERS ${PELLMOR_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# pellmor_test_target(<target>): the test compile flags and the tests'
# precompiled header for one test binary.
function(pellmor_test_target target)
  if(NOT TARGET pellmor_test_pch)
    set(_stub "${PROJECT_BINARY_DIR}/pellmor_test_pch.cpp")
    file(WRITE ${_stub} "// the tests' precompiled header\n")
    add_library(pellmor_test_pch OBJECT ${_stub})
    target_compile_options(pellmor_test_pch PRIVATE ${PELLMOR_WARNINGS} ${PELLMOR_TEST_FLAGS})
    # The same definitions and options as every test target.
    target_link_libraries(pellmor_test_pch PRIVATE pellmor_base GTest::gmock GTest::gtest)
    target_precompile_headers(pellmor_test_pch PRIVATE ${PELLMOR_TEST_PCH_HEADERS})
  endif()
  target_compile_options(${target} PRIVATE ${PELLMOR_WARNINGS} ${PELLMOR_TEST_FLAGS})
  target_precompile_headers(${target} REUSE_FROM pellmor_test_pch)
  pellmor_unity(${target})
endfunction()

function(pellmor_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(_srcs)
  set(_tests)
  foreach(f ${_all})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    else()
      list(APPEND _srcs ${f})
    endif()
  endforeach()
  if(NOT _srcs)
    set(_stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    file(WRITE ${_stub} "// empty library\n")
    list(APPEND _srcs ${_stub})
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${PELLMOR_WARNINGS} ${PELLMOR_PRODUCT_FLAGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  pellmor_unity(${name})
  if(name STREQUAL "pellmor_base")
    target_precompile_headers(${name} PRIVATE ${PELLMOR_PCH_HEADERS})
  else()
    target_precompile_headers(${name} REUSE_FROM pellmor_base)
  endif()
  if(PELLMOR_BUILD_TESTS AND _tests)
    add_executable(${name}_test ${_tests})
    pellmor_test_target(${name}_test)
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS}
      pellmor_testing GTest::gmock pellmor_test_main)
    gtest_discover_tests(${name}_test
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${PELLMOR_TEST_TIMEOUT} ENVIRONMENT "PELLMOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
