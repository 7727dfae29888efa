# Helpers shared by every library, program, test, benchmark and fuzz target.

add_library(tavrik_warnings INTERFACE)
target_compile_options(tavrik_warnings INTERFACE -Wall -Wextra)

# While several people work in one tree, a target may name a source that is not written yet. Outside CI
# such a target is skipped with a warning so that everyone else can still configure; in CI it is an error.
function(tavrik_sources_present out)
  set(ok TRUE)
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(NOT EXISTS "${src}")
      if(DEFINED ENV{CI})
        message(FATAL_ERROR "missing source ${src}")
      endif()
      message(WARNING "skipping a target: missing source ${src}")
      set(ok FALSE)
    endif()
  endforeach()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# tavrik_library(<target> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# The target is built from the library folder's src/ and exposes include/.
function(tavrik_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(existing)
  foreach(src IN LISTS ARG_SOURCES)
    tavrik_sources_present(present ${src})
    if(present)
      list(APPEND existing ${src})
    endif()
  endforeach()
  set(ARG_SOURCES ${existing})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} tavrik_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Test executables that touch threads join the `threads` label; the ThreadSanitizer run builds only those.
if(TAVRIK_BUILD_TESTS AND NOT TARGET threads-tests)
  add_custom_target(threads-tests)
endif()

# tavrik_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [THREADS] [TIMEOUT s])
# One GoogleTest executable; every test case becomes a CTest test.
function(tavrik_test target)
  if(NOT TAVRIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "THREADS" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  tavrik_sources_present(present ${ARG_SOURCES})
  if(NOT present)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                                          tavrik_warnings Threads::Threads)
  # Line tables are enough to place a failure or a sanitizer report, and full debug information
  # doubles the time it takes to compile a test.
  target_compile_options(${target} PRIVATE -g1)
  target_compile_definitions(${target} PRIVATE
    TAVRIK_TESTDATA_DIR="${TAVRIK_TESTDATA_DIR}"
    TAVRIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TAVRIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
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

# tavrik_fuzzer(<name> SOURCES ... DEPS ...): a libFuzzer target, built only in the fuzz preset.
# Its seed corpus, if any, lives in fuzz/corpus/<name>/.
function(tavrik_fuzzer name)
  if(NOT TAVRIK_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  tavrik_sources_present(present ${ARG_SOURCES})
  if(NOT present)
    return()
  endif()
  add_executable(fuzz-${name} ${ARG_SOURCES})
  target_link_libraries(fuzz-${name} PRIVATE ${ARG_DEPS} tavrik_warnings)
  target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz-${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  set_property(GLOBAL APPEND PROPERTY TAVRIK_FUZZERS ${name})
endfunction()

# tavrik_bench(<target> SOURCES ... DEPS ...): a Google Benchmark executable, never part of the tests.
function(tavrik_bench target)
  if(NOT TAVRIK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  tavrik_sources_present(present ${ARG_SOURCES})
  if(NOT present)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark tavrik_warnings)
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
