# Helpers that give every test, benchmark and fuzz target the same shape.

# twk_test(<name> SOURCES <files...> LIBS <targets...>)
# A GoogleTest executable whose cases ctest runs one by one, in parallel.
function(twk_test name)
  if(TWK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  # The limit only catches a test that hangs: a loaded machine with two
  # cores runs the heaviest cases several times slower than an idle one.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  # Every test file includes these, and they cost more to compile than most
  # tests themselves.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  # g++ 12 optimising a test's string and byte copies warns of reads and
  # writes out of bounds that cannot happen (a known fault of that release,
  # in its own string code inlined into the test). Tests build such texts
  # everywhere, so their optimised builds leave those warnings out.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overread
                           -Wno-stringop-overflow)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# twk_bench(<name> SOURCES <files...> LIBS <targets...>)
# A Google Benchmark executable; run by scripts/bench.sh, never by ctest.
function(twk_bench name)
  if(TWK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# twk_fuzz(<name> SOURCES <files...> LIBS <targets...> [CORPUS <dir>])
# A libFuzzer target, built only in the fuzz preset; scripts/fuzz.sh runs each
# one for a bounded time starting from its seed corpus (a folder given
# absolute or relative to the repository's root).
function(twk_fuzz name)
  if(NOT TWK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # The fuzz preset builds this target alone: the fuzz targets and the
  # libraries they link, no programs.
  if(NOT TARGET twk_fuzz_targets)
    add_custom_target(twk_fuzz_targets)
  endif()
  add_dependencies(twk_fuzz_targets ${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  if(F_CORPUS)
    cmake_path(ABSOLUTE_PATH F_CORPUS BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
    file(WRITE ${PROJECT_BINARY_DIR}/fuzz/${name}.corpus "${F_CORPUS}\n")
  endif()
endfunction()

# twk_module(<lib> LIBS <targets...> [TEST_LIBS <targets...>] [EXCLUDE <regex>])
# The standard shape of a library folder: every .cc below the folder (outside
# tests/ and outside main.cc) builds the static library <lib>; every
# tests/*_test.cc builds into one test program, <lib>_tests, linking <lib>,
# with the other .cc files of tests/ as shared test support. Headers sit
# beside their sources and are included from the repository root
# ("core/json/json.h").
function(twk_module lib)
  cmake_parse_arguments(M "" "EXCLUDE" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  list(FILTER sources EXCLUDE REGEX "/main\\.cc$")
  if(M_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${M_EXCLUDE}")
  endif()
  if(NOT sources)
    return()
  endif()
  add_library(${lib} STATIC ${sources})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${lib} PUBLIC ${M_LIBS})

  if(TWK_FUZZ)
    return()
  endif()
  # Tests sit in a tests/ folder beside the code they test, at any depth;
  # files in folders below a tests/ folder are helper programs, not tests.
  file(GLOB_RECURSE test_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER test_files INCLUDE REGEX "/tests/[^/]*\\.cc$")
  set(tests ${test_files})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  set(support ${test_files})
  list(FILTER support EXCLUDE REGEX "_test\\.cc$")
  set(support_lib "")
  if(support)
    add_library(${lib}_test_support STATIC ${support})
    target_link_libraries(${lib}_test_support PUBLIC ${lib} ${M_TEST_LIBS} GTest::gmock)
    target_compile_definitions(${lib}_test_support PRIVATE
      TWK_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    set(support_lib ${lib}_test_support)
  endif()
  # One program per library: each test file costs a compile, not a link.
  if(tests)
    twk_test(${lib}_tests SOURCES ${tests} LIBS ${lib} ${support_lib} ${M_TEST_LIBS})
    target_compile_definitions(${lib}_tests PRIVATE
      TWK_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  endif()
endfunction()
