# One CTest test per test suite of a GoogleTest program (QUARN_TEST_PER_SUITE): the suite's
# cases run in one process (--gtest_filter=<suite>.*), so the program starts once per suite
# instead of once per case.  CTest includes this file when it starts (the test tree's
# TEST_INCLUDE_FILES) and calls quarn_add_gtest_suites for each program, which lists the
# program's suites then; a program not built yet shows as a test that cannot run.  Further
# arguments are environment changes for the program's tests (ENVIRONMENT_MODIFICATION entries).
function(quarn_add_gtest_suites program working_directory timeout)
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
  foreach(line IN LISTS listing)
    # A suite's line ends in '.', maybe followed by its type parameter as a comment; the case
    # lines below it are indented, and gtest_main's greeting has blanks.
    if(line MATCHES "^([^ #]+)\\.( *#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      add_test(${suite} ${program} --gtest_filter=${suite}.*)
      set_tests_properties(${suite} PROPERTIES WORKING_DIRECTORY ${working_directory} TIMEOUT ${timeout})
      if(ARGN)
        set_tests_properties(${suite} PROPERTIES ENVIRONMENT_MODIFICATION "${ARGN}")
      endif()
    endif()
  endforeach()
endfunction()
