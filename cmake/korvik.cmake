# Shared build rules: one static library per component folder, its sources found by
# glob (so adding a file needs no CMake edit), its tests in tests/ as one CTest target.

set(KORVIK_WARNINGS -Wall -Wextra -Wpedantic)

# UBSan's pointer checks (null, alignment, object size, pointer overflow) guard every
# member access, which nearly doubles the compile time of coroutine and Boost.Asio code
# (each awaited call touches its frame) and adds a fifth to a test file. AddressSanitizer
# already stops on null, out-of-bounds and freed memory, and the fuzz targets keep the full
# set on the readers of outside input. The libraries under test keep every check.
set(KORVIK_LEAN_UBSAN -fno-sanitize=null,alignment,object-size,pointer-overflow)

# Headers most sources include, parsed once per target instead of once per file (with the
# sanitizers a file spends a third of its time and more in them). Making the header costs
# about what eight small files save, so only targets of many files take one.
set(KORVIK_PCH <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdlib> <cstring>
  <deque> <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <span>
  <string> <string_view> <thread> <utility> <variant> <vector> <fmt/format.h>
  <nlohmann/json.hpp>)

# korvik_pch(<target> [<header>...]): the common headers and the given ones.
function(korvik_pch target)
  set(headers)
  foreach(header IN LISTS KORVIK_PCH ARGN)
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# korvik_lean_ubsan(<target>...): the coroutine libraries and the test peers.
function(korvik_lean_ubsan)
  if(NOT KORVIK_SANITIZE)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      get_target_property(type ${target} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        target_compile_options(${target} PRIVATE ${KORVIK_LEAN_UBSAN})
      endif()
    endif()
  endforeach()
endfunction()

# korvik_library(NAME <target> [DEPS <targets...>] [EXCLUDE <regex>] [PCH <headers...>])
# PCH: more headers that most of its files include, precompiled with the common ones.
# Sources: every .cpp/.c below the current folder except tests/, bench/, fuzz/ and main.cpp.
function(korvik_library)
  cmake_parse_arguments(ARG "" "NAME;EXCLUDE" "DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/(tests|bench|fuzz)/")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT srcs)
    # A folder with headers only so far.
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS} fmt::fmt Threads::Threads)
    return()
  endif()
  add_library(${ARG_NAME} STATIC ${srcs})
  list(LENGTH srcs count)
  if(count GREATER_EQUAL 15)
    korvik_pch(${ARG_NAME} ${ARG_PCH})
  endif()
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${ARG_NAME} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KORVIK_WARNINGS}>)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} fmt::fmt Threads::Threads)
endfunction()

# korvik_tests(NAME <target> DEPS <targets...> [EXCLUDE <regex>] [PCH <headers...>])
# One GoogleTest executable from tests/*.cpp, registered as one CTest test. EXCLUDE
# keeps out the sources of helper programs that live beside the tests.
function(korvik_tests)
  cmake_parse_arguments(ARG "" "NAME;EXCLUDE" "DEPS;PCH" ${ARGN})
  if(NOT KORVIK_TESTS)
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${ARG_NAME} ${srcs})
  target_compile_options(${ARG_NAME} PRIVATE ${KORVIK_WARNINGS})
  list(LENGTH srcs count)
  if(KORVIK_UNITY_TESTS)
    math(EXPR count "(${count} + 3) / 4")
  endif()
  if(count GREATER_EQUAL 5)
    korvik_pch(${ARG_NAME} <gmock/gmock.h> <gtest/gtest.h> ${ARG_PCH})
  endif()
  korvik_lean_ubsan(${ARG_NAME})
  if(KORVIK_UNITY_TESTS)
    # Test files of one folder share most of their headers and template instances;
    # compiled four at a time they parse and generate those once per batch.
    set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  endif()
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE KORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME} --gtest_color=no)
  # The largest program (the app's: hundreds of window and shell tests that mostly wait on
  # their peers) runs for many minutes on two loaded cores.
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT 2400)
endfunction()

# korvik_fuzz(NAME <target> SOURCES <files...> DEPS <targets...>)
# A libFuzzer target, built only with -DKORVIK_FUZZ=ON (clang; scripts/fuzz runs them).
function(korvik_fuzz)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT KORVIK_FUZZ)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${KORVIK_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
