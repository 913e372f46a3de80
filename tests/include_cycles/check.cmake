# Include cycles among the files of one source folder.
#
#   cmake -DFOLDER=<dir> -DPREFIX=<include prefix of the folder> -P check.cmake
#
# Reads the `#include "..."` lines of every .h and .cpp file in FOLDER; an include names a file
# of the folder when it is PREFIX/<name> or a bare <name> found in the folder.  Fails, naming one
# cycle as a chain of file names, when those includes form a cycle.  Before the folder it runs a
# table of made-up include sets (some with a planted cycle) through the same check, so that a
# check that stopped finding cycles fails here too.

cmake_minimum_required(VERSION 3.20)

# Sets <out> to a cycle "a -> b -> ... -> a" among NODES, where the includes of node N are in the
# variable _inc_<N>, or to "" when there is none.  Nodes that include nothing still unremoved
# are removed until none is left; what is left all lies on or leads into cycles, and following
# edges inside it from any node must come back to a node already seen.
function(quarn_find_cycle out nodes)
  set(_left ${nodes})
  set(_changed TRUE)
  while(_changed)
    set(_changed FALSE)
    set(_next "")
    foreach(_n IN LISTS _left)
      set(_blocked FALSE)
      foreach(_t IN LISTS _inc_${_n})
        if(_t IN_LIST _left)
          set(_blocked TRUE)
          break()
        endif()
      endforeach()
      if(_blocked)
        list(APPEND _next ${_n})
      else()
        set(_changed TRUE)
      endif()
    endforeach()
    set(_left ${_next})
  endwhile()
  if(NOT _left)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  list(GET _left 0 _n)
  set(_path "")
  while(NOT _n IN_LIST _path)
    list(APPEND _path ${_n})
    foreach(_t IN LISTS _inc_${_n})
      if(_t IN_LIST _left)
        set(_n ${_t})
        break()
      endif()
    endforeach()
  endwhile()
  list(FIND _path ${_n} _start)
  list(SUBLIST _path ${_start} -1 _cycle)
  list(APPEND _cycle ${_n})
  list(JOIN _cycle " -> " _text)
  set(${out} "${_text}" PARENT_SCOPE)
endfunction()

# The table: each case is "name|expected cycle or -|file:include,include file:...".
set(_cases
  "no includes|-|a.h: b.h:"
  "a chain|-|a.h:b.h b.h:c.h c.h: a.cpp:a.h,c.h"
  "a diamond|-|a.h:b.h,c.h b.h:d.h c.h:d.h d.h:"
  "a file including itself|a.h -> a.h|a.h:a.h"
  "two headers|a.h -> b.h -> a.h|a.h:b.h b.h:a.h a.cpp:a.h"
  "a long cycle behind a clean file|b.h -> c.h -> d.h -> b.h|a.h:b.h b.h:c.h c.h:d.h d.h:b.h"
  "a cycle past a file outside it|b.h -> c.h -> b.h|a.h:b.h,x.h x.h: b.h:x.h,c.h c.h:b.h")
set(_failed FALSE)
foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _parts "${_case}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _expect)
  list(GET _parts 2 _files)
  separate_arguments(_files UNIX_COMMAND "${_files}")
  set(_nodes "")
  foreach(_e IN LISTS _files)
    string(REGEX MATCH "^([^:]+):(.*)$" _ignored "${_e}")
    set(_current ${CMAKE_MATCH_1})
    list(APPEND _nodes ${_current})
    string(REPLACE "," ";" _inc_${_current} "${CMAKE_MATCH_2}")
  endforeach()
  quarn_find_cycle(_found "${_nodes}")
  if(_found STREQUAL "")
    set(_found "-")
  endif()
  if(NOT _found STREQUAL _expect)
    message(SEND_ERROR "case '${_name}': found '${_found}', expected '${_expect}'")
    set(_failed TRUE)
  endif()
  foreach(_n IN LISTS _nodes)
    unset(_inc_${_n})
  endforeach()
endforeach()
if(_failed)
  message(FATAL_ERROR "the cycle check fails its own cases")
endif()

if(NOT FOLDER OR NOT IS_DIRECTORY "${FOLDER}")
  message(FATAL_ERROR "no folder to check: '${FOLDER}'")
endif()
get_filename_component(FOLDER "${FOLDER}" ABSOLUTE)
file(GLOB _paths RELATIVE "${FOLDER}" "${FOLDER}/*.h" "${FOLDER}/*.cpp")
list(SORT _paths)
if(NOT _paths)
  message(FATAL_ERROR "no source files in ${FOLDER}")
endif()
foreach(_f IN LISTS _paths)
  set(_inc_${_f} "")
  file(STRINGS "${FOLDER}/${_f}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(_l IN LISTS _lines)
    if(_l MATCHES "\"([^\"]+)\"")
      set(_target "${CMAKE_MATCH_1}")
      if(PREFIX AND _target MATCHES "^${PREFIX}/([^/]+)$")
        set(_target "${CMAKE_MATCH_1}")
      endif()
      if(_target IN_LIST _paths)
        list(APPEND _inc_${_f} ${_target})
      endif()
    endif()
  endforeach()
endforeach()
quarn_find_cycle(_found "${_paths}")
if(NOT _found STREQUAL "")
  message(FATAL_ERROR "include cycle in ${FOLDER}: ${_found}")
endif()
list(LENGTH _paths _count)
message(STATUS "${_count} files in ${FOLDER}, no include cycle")
