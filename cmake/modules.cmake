# Warnings that apply to our own code only. They are fatal where the project
# checks itself (the test, fuzz and benchmark trees of scripts/build.sh, and
# CI); a plain release build only reports them, so that a compiler's false
# positive (GCC 12's -Wrestrict at -O3, for one) cannot stop a packager's build.
set(VELDER_WARNINGS -Wall -Wextra)
if(VELDER_WERROR)
  list(APPEND VELDER_WARNINGS -Werror)
endif()

# velder_module(<name> [DIRS <dir>...] [EXCLUDE <dir>...] [DEPS <target>...])
# One static library per module, named velder_<name>, built from the .cpp files
# inside src/<name> and its subfolders (and any extra DIRS, relative to src/),
# less the EXCLUDE subfolders (relative to src/) that are libraries of their own.
function(velder_module name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;DEPS" ${ARGN})
  set(dirs ${name} ${ARG_DIRS})
  set(sources)
  foreach(d IN LISTS dirs)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${d}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  foreach(d IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/src/${d}/")
  endforeach()
  if(sources)
    add_library(velder_${name} STATIC ${sources})
    target_include_directories(velder_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(velder_${name} PRIVATE ${VELDER_WARNINGS} ${VELDER_FUZZ_COVERAGE})
    target_link_libraries(velder_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(velder_${name} INTERFACE)
    target_include_directories(velder_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(velder_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# velder_test_pch(<target>)
# Test executables parse GoogleTest, Asio's coroutine support and the standard
# headers in every file: each test executable precompiles them once. The
# modules' own files include far less and do without.
set(VELDER_TEST_PCH_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <optional> <string> <string_view>
  <unordered_map> <variant> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/as_tuple.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/detached.hpp>
  <boost/asio/post.hpp> <boost/asio/strand.hpp> <boost/asio/thread_pool.hpp>
  <tl/expected.hpp> <gtest/gtest.h>)
function(velder_test_pch target)
  target_precompile_headers(${target} PRIVATE ${VELDER_TEST_PCH_HEADERS})
  if(VELDER_CCACHE)
    # ccache caches files built with a precompiled header only when the header
    # carries no build time (and with the sloppiness scripts/build.sh sets).
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

# velder_module_tests(<module> [DEPS <target>...])
# One test executable per module from the .cpp files of tests/<module> and its
# subfolders, its cases registered with CTest.
function(velder_module_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(velder_${name}_tests ${sources})
  target_compile_options(velder_${name}_tests PRIVATE ${VELDER_WARNINGS})
  target_include_directories(velder_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(velder_${name}_tests PRIVATE velder_${name} velder_testing ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(velder_${name}_tests PRIVATE
    VELDER_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VELDER_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
  velder_test_pch(velder_${name}_tests)
  include(GoogleTest)
  gtest_discover_tests(velder_${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
