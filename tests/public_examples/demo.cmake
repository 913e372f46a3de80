# Runs the demonstration program as the README's run command does, with its temporary folder in
# a fresh folder of its own (TMPDIR), and checks what its output says it shows: the first
# process's notes committed, the second process started, reading them by number, finding two by
# word and committing a note of its own, the first process reading that note, the table and
# the parameters listed, every step ok, the exit status 0 and nothing left in the folder.
# Variables: PROGRAM, WORK (a folder this run may replace).
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(ENV{TMPDIR} ${WORK})
execute_process(COMMAND ${PROGRAM} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE result
                OUTPUT_VARIABLE output ERROR_VARIABLE errors)
set(faults)
if(NOT result EQUAL 0)
  list(APPEND faults "exit status ${result}")
endif()
if(NOT errors STREQUAL "")
  list(APPEND faults "standard error not empty")
endif()
if(output MATCHES "failed")
  list(APPEND faults "a step failed")
endif()
# Each line in this order (a regular expression each).
set(expected
    "^Quarnstore\\+\\+ demo, engine version [0-9]+\\.[0-9]+\n"
    "\nDatabase: [^\n]*/quarn_demo_[0-9a-f]+/data/demo\\.qsc\n"
    "\nCreateDatabase +ok\n"
    "\nCreateTable notes +ok\n"
    "\n\\[first\\] adds four notes in one shared transaction and commits them\n"
    "\nCommitTransaction +ok\n"
    "\n\\[first\\] starts a second process\n"
    "\n\\[second\\] OpenDatabase +ok\n"
    "\n\\[second\\] BeginTransaction \\(shared\\) +ok\n"
    "\n\\[second\\] the notes the first process committed, by number:\n"
    "    #1  the engine keeps objects in tables\n"
    "    #2  every index follows each commit\n"
    "    #3  a second process sees committed notes\n"
    "    #4  words of a text are found by the engine\n"
    "\n\\[second\\] 2 note\\(s\\) hold the word \"engine\":\n"
    "    #[14]  [^\n]*engine[^\n]*\n    #[14]  [^\n]*engine[^\n]*\n"
    "\n\\[second\\] AddObject +ok\n"
    "\n\\[second\\] CommitTransaction +ok\n"
    "\n\\[second\\] CloseDatabase +ok\n"
    "\n\\[first\\] after the second process:\n"
    "    #1  [^\n]*\n    #2  [^\n]*\n    #3  [^\n]*\n    #4  [^\n]*\n    #6  a note committed by the second process\n"
    "\nTables:\n"
    "\n  1 table\\(s\\)\n  table 1, lock order [0-9]+: notes\n"
    "\nParameters:\n  CYCLICAL_LOGGING +[0-9]+\n"
    "\nCloseDatabase +ok\n$")
set(rest "${output}")
foreach(line IN LISTS expected)
  string(REGEX MATCH "${line}" found "${rest}")
  if(found STREQUAL "")
    list(APPEND faults "missing in order: ${line}")
    break()
  endif()
  string(FIND "${rest}" "${found}" at)
  string(LENGTH "${found}" length)
  math(EXPR at "${at} + ${length} - 1") # the line's own final line feed starts the next match
  string(SUBSTRING "${rest}" ${at} -1 rest)
endforeach()
file(GLOB left "${WORK}/*")
if(left)
  list(APPEND faults "left behind: ${left}")
endif()
if(faults)
  string(REPLACE ";" "\n" faults "${faults}")
  message(FATAL_ERROR "${PROGRAM}:\n${faults}\n--- output:\n${output}${errors}")
endif()
