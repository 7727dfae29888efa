# Helpers shared by every library, program, test, benchmark and fuzz target.

add_library(tavrik_warnings INTERFACE)
target_compile_options(tavrik_warnings INTERFACE -Wall -Wextra)

# GNU ld took about three times mold's time for each executable, most of it at the end of a build
# where nothing else is left to run beside it (mold took 37 s of 720 off the AddressSanitizer build
# on two cores). Where the compiler cannot use the linker named here, it keeps its own.
set(TAVRIK_LINKER "mold" CACHE STRING "Linker for -fuse-ld= where the compiler takes it (empty: the compiler's own)")
if(TAVRIK_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${TAVRIK_LINKER}" tavrik_linker_${TAVRIK_LINKER}_works)
  if(tavrik_linker_${TAVRIK_LINKER}_works)
    add_link_options("-fuse-ld=${TAVRIK_LINKER}")
  endif()
endif()

# Compile time is nearly all of a clean build, and most of each source's time went to parsing the
# same standard, {fmt} and GoogleTest headers and instantiating their templates again. Each
# target's sources are therefore compiled in batches (unity builds), one translation unit per
# batch. Names local to a file (an anonymous namespace, `static`) must then be unique among the
# files of its target: a helper two files need goes into a header both include.
# -DTAVRIK_UNITY_BUILD=OFF compiles every source on its own, which shows a file that does not
# include what it uses.
option(TAVRIK_UNITY_BUILD "Compile each target's sources in batches" ON)
set(TAVRIK_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")
set(CMAKE_UNITY_BUILD ${TAVRIK_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${TAVRIK_UNITY_BATCH})

# Precompiled headers pay a little on top of unity builds. GCC 12 then loses track of which
# inlined code came from system headers, and at -O2 its array-bounds checks report the standard
# library's own string code as ours; so only code compiled below -O2 uses them: one for the
# libraries and programs of the unoptimised (sanitizer) builds, one for the tests of every build
# (the optimised build compiles its tests at -O1, below), each built once and reused by every
# target of its kind. clang insists that every command-line macro match its precompiled header's,
# and the targets differ in theirs, so it gets none.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(tavrik_pch_default ON)
else()
  set(tavrik_pch_default OFF)
endif()
option(TAVRIK_PCH "Precompile the headers nearly every source includes" ${tavrik_pch_default})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(tavrik_test_pch_default ON)
else()
  set(tavrik_test_pch_default OFF)
endif()
option(TAVRIK_TEST_PCH "Precompile the headers nearly every test includes" ${tavrik_test_pch_default})

set(tavrik_pch_headers
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring> <deque>
  <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view>
  <thread> <utility> <variant> <vector> <fmt/format.h>)

# tavrik_pch_target(<name> [HEADERS ...] [OPTIONS ...] [DEFINES ...] [DEPS ...]): an object library
# whose only job is to own a precompiled header that targets compiled with the same flags reuse.
function(tavrik_pch_target name)
  cmake_parse_arguments(ARG "" "" "HEADERS;OPTIONS;DEPS;DEFINES" ${ARGN})
  add_library(${name} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tavrik_warnings)
  target_compile_options(${name} PRIVATE ${ARG_OPTIONS})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  target_precompile_headers(${name} PRIVATE ${tavrik_pch_headers} ${ARG_HEADERS})
endfunction()

if(TAVRIK_PCH)
  tavrik_pch_target(tavrik_pch_code DEPS fmt::fmt)
endif()

# tavrik_reuse_pch(<target> <pch target>): nothing when the build has no precompiled headers.
function(tavrik_reuse_pch target pch)
  if(TARGET ${pch})
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
endfunction()

# A target that names a source which is not there fails configuring, on every machine.
function(tavrik_sources_present)
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(NOT EXISTS "${src}")
      message(FATAL_ERROR "missing source ${src}")
    endif()
  endforeach()
endfunction()

# What tests and benchmarks may add to their executable: include folders, compile definitions (generator
# expressions allowed) and targets that must be built first (the programs a test starts).
function(tavrik_executable_extras target)
  cmake_parse_arguments(X "" "" "INCLUDES;DEFINES;NEEDS" ${ARGN})
  if(X_INCLUDES)
    target_include_directories(${target} PRIVATE ${X_INCLUDES})
  endif()
  if(X_DEFINES)
    target_compile_definitions(${target} PRIVATE ${X_DEFINES})
  endif()
  if(X_NEEDS)
    add_dependencies(${target} ${X_NEEDS})
  endif()
endfunction()

# tavrik_library(<target> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# The target is built from the library folder's src/ and exposes include/.
function(tavrik_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  tavrik_sources_present(${ARG_SOURCES})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} tavrik_warnings)
    tavrik_reuse_pch(${target} tavrik_pch_code)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

if(TAVRIK_BUILD_FUZZ)
  add_custom_target(fuzzers)
endif()

# Test executables that touch threads join the `threads` label; the ThreadSanitizer run builds only those.
if(TAVRIK_BUILD_TESTS)
  add_custom_target(threads-tests)
endif()

# What every test is compiled with beyond the build's own flags. Line tables are enough to place a
# failure or a sanitizer report, and full debug information doubles the time it takes to compile a
# test.
set(tavrik_test_options -g1)
# How far the tests themselves (assertions, scripted peers, fixtures) are optimised, whatever the
# code under test is built with: test sources are three quarters of a build's compile time. The
# optimised build takes -O1 for them, below -O2 so that they can share a precompiled header; the
# AddressSanitizer preset -O0, which took a fifth off that build on two cores (838 s to 666 s)
# and left its test run as long as before. ThreadSanitizer keeps -O1: its tests compiled no
# faster at -O0.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  set(tavrik_test_optimization_default -O1)
else()
  set(tavrik_test_optimization_default "")
endif()
set(TAVRIK_TEST_OPTIMIZATION "${tavrik_test_optimization_default}" CACHE STRING
    "Optimisation flag for test sources only (empty: the build's own)")
if(TAVRIK_TEST_OPTIMIZATION)
  list(APPEND tavrik_test_options ${TAVRIK_TEST_OPTIMIZATION})
endif()
set(tavrik_test_defines
  TAVRIK_TESTDATA_DIR="${TAVRIK_TESTDATA_DIR}"
  TAVRIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  TAVRIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
if(TAVRIK_BUILD_TESTS AND TAVRIK_TEST_PCH)
  tavrik_pch_target(tavrik_pch_tests
    HEADERS <gtest/gtest.h> <gmock/gmock.h>
    OPTIONS ${tavrik_test_options}
    DEFINES ${tavrik_test_defines}
    DEPS GTest::gtest GTest::gmock fmt::fmt Threads::Threads)
endif()

# tavrik_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [THREADS] [TIMEOUT s]
#             [INCLUDES ...] [DEFINES ...] [NEEDS ...])
# One GoogleTest executable; every test case becomes a CTest test. Declared only in builds with tests.
function(tavrik_test target)
  if(NOT TAVRIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "THREADS" "TIMEOUT" "SOURCES;DEPS;LABELS;INCLUDES;DEFINES;NEEDS" ${ARGN})
  tavrik_sources_present(${ARG_SOURCES})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                                          tavrik_warnings Threads::Threads)
  tavrik_executable_extras(${target} INCLUDES ${ARG_INCLUDES} DEFINES ${ARG_DEFINES} NEEDS ${ARG_NEEDS})
  target_compile_options(${target} PRIVATE ${tavrik_test_options})
  target_compile_definitions(${target} PRIVATE ${tavrik_test_defines})
  tavrik_reuse_pch(${target} tavrik_pch_tests)
  set(labels ${ARG_LABELS})
  if(ARG_THREADS)
    list(APPEND labels threads)
    add_dependencies(threads-tests ${target})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# tavrik_fuzzer(<name> SOURCES ... DEPS ... [INCLUDES ...]): a libFuzzer target, built only in the
# fuzz preset, whose build builds only the `fuzzers` target (the targets and what they link).
# Its seed corpus, if any, lives in fuzz/corpus/<name>/.
function(tavrik_fuzzer name)
  if(NOT TAVRIK_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  tavrik_sources_present(${ARG_SOURCES})
  add_executable(fuzz-${name} ${ARG_SOURCES})
  target_link_libraries(fuzz-${name} PRIVATE ${ARG_DEPS} tavrik_warnings)
  tavrik_executable_extras(fuzz-${name} INCLUDES ${ARG_INCLUDES})
  target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz-${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  set_property(GLOBAL APPEND PROPERTY TAVRIK_FUZZERS ${name})
  add_dependencies(fuzzers fuzz-${name})
endfunction()

# tavrik_bench(<target> SOURCES ... DEPS ... [INCLUDES ...] [DEFINES ...] [NEEDS ...]): a Google Benchmark
# executable, never part of the tests.
function(tavrik_bench target)
  if(NOT TAVRIK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INCLUDES;DEFINES;NEEDS" ${ARGN})
  tavrik_sources_present(${ARG_SOURCES})
  add_executable(${target} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/bench/program_memory.cpp)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} tavrik_base benchmark::benchmark tavrik_warnings)
  tavrik_executable_extras(${target} INCLUDES ${ARG_INCLUDES} DEFINES ${ARG_DEFINES} NEEDS ${ARG_NEEDS})
  target_compile_definitions(${target} PRIVATE TAVRIK_TESTDATA_DIR="${TAVRIK_TESTDATA_DIR}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
  set_property(GLOBAL APPEND PROPERTY TAVRIK_BENCHES ${target})
endfunction()

# Adds every tests/<area>/ folder of the current library that has a CMakeLists.txt, so that areas
# of one library kept by different people each own their test list.
function(tavrik_test_dirs)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/tests/*")
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# Same for bench/<area>/ and fuzz/<area>/.
function(tavrik_area_dirs)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()
