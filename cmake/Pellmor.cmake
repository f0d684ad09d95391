# Shared build rules: every library of ours is a static library built from the
# .cpp files of its folder (tests excluded), with one test binary made of the
# folder's *_test.cpp files.

set(PELLMOR_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# One precompiled header for the heavy, stable headers. Every library reuses the
# base library's PCH so it is built once.
set(PELLMOR_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <expected> <functional>
  <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>
  <nlohmann/json.hpp>)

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
  target_compile_options(${name} PRIVATE ${PELLMOR_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(name STREQUAL "pellmor_base")
    target_precompile_headers(${name} PRIVATE ${PELLMOR_PCH_HEADERS})
  else()
    target_precompile_headers(${name} REUSE_FROM pellmor_base)
  endif()
  if(PELLMOR_BUILD_TESTS AND _tests)
    add_executable(${name}_test ${_tests})
    target_compile_options(${name}_test PRIVATE ${PELLMOR_WARNINGS})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS}
      pellmor_testing GTest::gmock GTest::gtest_main)
    target_precompile_headers(${name}_test REUSE_FROM pellmor_base)
    gtest_discover_tests(${name}_test
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "PELLMOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
