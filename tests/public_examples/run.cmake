# Runs an example program in a fresh folder of its own and checks its exit status and output.
# Variables: PROGRAM, WORK (a folder this run may replace, also the program's temporary folder,
# TMPDIR), ARGUMENT ("WORK" passes the folder as the program's argument), EXPECT (a regular
# expression the output must match), STATUS (the exit status, 0 when not given) and
# EXPECT_ERRORS (a regular expression the error output must match, when given).
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(ENV{TMPDIR} ${WORK})
set(arguments)
if(ARGUMENT STREQUAL "WORK")
  set(arguments ${WORK})
endif()
if(NOT DEFINED STATUS)
  set(STATUS 0)
endif()
execute_process(COMMAND ${PROGRAM} ${arguments} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE result
                OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL STATUS OR NOT output MATCHES "${EXPECT}" OR
   (DEFINED EXPECT_ERRORS AND NOT errors MATCHES "${EXPECT_ERRORS}"))
  message(FATAL_ERROR "${PROGRAM} (${result}):\n${output}${errors}")
endif()
