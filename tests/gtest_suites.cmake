# One CTest test per test suite of a GoogleTest program (QUARN_TEST_PER_SUITE): the suite's
# cases run in one process (--gtest_filter=<suite>.*), so the program starts once per suite
# instead of once per case.  CTest includes this file when it starts (the test tree's
# TEST_INCLUDE_FILES) and calls quarn_add_gtest_suites for each program, which lists the
# program's suites then; a program not built yet shows as a test that cannot run.
#
#   quarn_add_gtest_suites(<program> <working directory> <timeout>
#                          [PER_CASE <suite>...] [ENVIRONMENT <change>...])
#
# PER_CASE names the suites whose cases take minutes together (crash tests that stop a child
# at each of hundreds of calls): each of their cases is a test of its own (<suite>.<case>), so
# that on a machine of two processors they overlap with the rest instead of one process
# running them end to end after everything else.  Those tests carry a cost above the others',
# which CTest starts first where it has no times of an earlier run (a fresh build tree); with
# such times it orders by them.  ENVIRONMENT lists environment changes for the program's tests
# (ENVIRONMENT_MODIFICATION entries).
function(quarn_add_gtest_suites program working_directory timeout)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "PER_CASE;ENVIRONMENT")
  get_filename_component(name ${program} NAME)
  if(NOT EXISTS ${program})
    add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
    return()
  endif()
  execute_process(COMMAND ${program} --gtest_list_tests WORKING_DIRECTORY ${working_directory}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 120)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${program} --gtest_list_tests failed (${result}):\n${listing}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" listing "${listing}")
  set(tests)
  set(split)
  set(suite "")
  foreach(line IN LISTS listing)
    # A suite's line ends in '.', maybe followed by its type parameter as a comment; the case
    # lines below it are indented (a value parameter follows as a comment), and gtest_main's
    # greeting has blanks.
    if(line MATCHES "^([^ #]+)\\.( *#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      # A parameterised suite is named by its instantiation: "Prefix/Suite".
      # (list(FIND), not IN_LIST: CTest reads this file under the old policies.)
      string(REGEX REPLACE "^.*/" "" base "${suite}")
      list(FIND arg_PER_CASE "${base}" at)
      if(at GREATER -1)
        list(APPEND split ${base})
      else()
        add_test(${suite} ${program} --gtest_filter=${suite}.*)
        list(APPEND tests ${suite})
        set(suite "")
      endif()
    elseif(NOT suite STREQUAL "" AND line MATCHES "^  ([^ #]+)( *#.*)?$")
      add_test(${suite}.${CMAKE_MATCH_1} ${program} --gtest_filter=${suite}.${CMAKE_MATCH_1})
      set_tests_properties(${suite}.${CMAKE_MATCH_1} PROPERTIES COST 1000)
      list(APPEND tests ${suite}.${CMAKE_MATCH_1})
    endif()
  endforeach()
  # A suite named to run case by case that the program no longer has is a stale name.
  foreach(wanted IN LISTS arg_PER_CASE)
    list(FIND split "${wanted}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${program} has no suite ${wanted} to run case by case")
    endif()
  endforeach()
  if(tests)
    set_tests_properties(${tests} PROPERTIES WORKING_DIRECTORY ${working_directory} TIMEOUT ${timeout})
    if(arg_ENVIRONMENT)
      set_tests_properties(${tests} PROPERTIES ENVIRONMENT_MODIFICATION "${arg_ENVIRONMENT}")
    endif()
  endif()
endfunction()
