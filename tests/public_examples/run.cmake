# Runs an example program in a fresh folder of its own and checks its exit status and output.
# Variables: PROGRAM, WORK (a folder this run may replace), ARGUMENT ("WORK" passes the folder
# as the program's argument) and EXPECT (a regular expression the output must match).
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(arguments)
if(ARGUMENT STREQUAL "WORK")
  set(arguments ${WORK})
endif()
execute_process(COMMAND ${PROGRAM} ${arguments} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE result
                OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "${PROGRAM} (${result}):\n${output}${errors}")
endif()
