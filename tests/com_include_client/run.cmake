# Runs the include-only client of QuarnixLib against a registration made by quarnregsvr, in a
# hive folder of its own:
#   1. quarnregsvr --user with the library's name relative to its folder: the registry must hold
#      the absolute path, since the client runs from another folder and loads only absolute
#      paths;
#   2. the client's scenario;
#   3. quarnregsvr -u --user, then the client expects no registration.
# Variables: REGSVR, CLIENT, LIBRARY (the files) and WORK (a folder this run may replace).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/registry ${WORK}/db)
set(ENV{QUARN_REGISTRY_DIR} ${WORK}/registry)
get_filename_component(folder ${LIBRARY} DIRECTORY)
get_filename_component(name ${LIBRARY} NAME)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}")
  endif()
endfunction()

execute_process(COMMAND ${REGSVR} --user ${name} WORKING_DIRECTORY ${folder} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "quarnregsvr --user ${name} failed (${result})")
endif()
run(${CLIENT} ${WORK}/db)
run(${REGSVR} -u --user ${LIBRARY})
run(${CLIENT} --absent)
# A wrong command line is refused.
execute_process(COMMAND ${REGSVR} --bogus ${LIBRARY} RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(NOT result EQUAL 1)
  message(FATAL_ERROR "quarnregsvr accepted an unknown option (${result})")
endif()
