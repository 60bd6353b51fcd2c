# One CTest test per GoogleTest suite: `ctest` starts a test program once per
# suite, with --gtest_filter=<suite>.*, instead of once per test. A sanitizer
# test program spends about two seconds of processor time starting and
# ending (registering and scanning the sanitizers' data of the whole
# program) before and after any test, so that per-test processes cost more
# than the tests themselves. The suites are listed when CTest runs, as
# gtest_discover_tests(... DISCOVERY_MODE PRE_TEST) lists tests, so that a new
# suite needs no new configure. A failing suite's output names its failing
# tests; one test alone runs with the program and a filter.

set(VELMO_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# Registers the suites of the test program `target` as tests named
# "<prefix><suite>", run in the current binary folder with ENVIRONMENT; with
# VELMO_TEST_EACH on, each test as a test of its own.
function(velmo_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX" "ENVIRONMENT")
  if(VELMO_TEST_EACH)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
    return()
  endif()
  set(list "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include}" CONTENT
"include([==[${VELMO_TEST_SUITES_SCRIPT}]==])
velmo_list_suites([==[$<TARGET_FILE:${target}>]==] [==[${list}]==]
  [==[${CMAKE_CURRENT_BINARY_DIR}]==] [==[${arg_PREFIX}]==] [==[${arg_ENVIRONMENT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()

# Run by CTest: lists the program's suites again when the program is newer
# than the last list, then adds a test per suite.
function(velmo_list_suites program list folder prefix environment)
  if(NOT EXISTS "${program}")
    add_test("${prefix}NOT_BUILT" "${prefix}NOT_BUILT")
    return()
  endif()
  if(NOT EXISTS "${list}" OR NOT "${list}" IS_NEWER_THAN "${program}")
    # The program's start takes several seconds on a busy machine.
    execute_process(COMMAND "${program}" --gtest_list_tests
      WORKING_DIRECTORY "${folder}" TIMEOUT 120
      OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "Listing the tests of ${program} failed (${failed}):\n${out}${err}")
    endif()
    string(REPLACE "\n" ";" lines "${out}")
    set(script "")
    foreach(line IN LISTS lines)
      # "Suite." or "Prefix/Suite.  # TypeParam = ..."; tests are indented.
      if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
        set(name "${prefix}${CMAKE_MATCH_1}")
        string(APPEND script
          "add_test([==[${name}]==] [==[${program}]==] [==[--gtest_filter=${CMAKE_MATCH_1}.*]==])\n"
          "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${folder}]==]"
          " ENVIRONMENT [==[${environment}]==])\n")
      endif()
    endforeach()
    file(WRITE "${list}" "${script}")
  endif()
  include("${list}")
endfunction()
