# Unity builds of the test configuration and of the fuzz targets (tests/fuzz, a project of its
# own): a unity source includes up to eight files of one folder, so the headers and their inline
# functions, instrumented by the sanitizers, are read once per eight files instead of once per
# file.  The files of one unity source share their file-local names (anonymous namespaces,
# using-directives, static functions): the files listed here keep names that another file of
# their folder uses too, or that resolve differently beside another file's, and are compiled
# alone.  A new clash fails to compile in the test configuration only (or, where a name would
# resolve to another file's, fails the folder's tests there): list the file here.
#
# The batches are the same wherever a folder's files are compiled: the sorted files of the
# folder without those listed here, eight at a time.  A target that compiles only some of a
# folder's files (the fuzz targets) gets subsets of those batches, never a new neighbourhood.
set(QUARN_UNITY_APART
    # The DNS query includes the resolver's headers, whose <arpa/nameser.h> defines the macros
    # DELETE and ADD: in a file after it in one batch the access right DELETE became 0, and the
    # file handles' sharing checks missed every conflict over deletion (BeneathTest, WinFile,
    # WinPaths failed).  The file handles, which those checks rest on, are compiled alone as
    # well, and so is the lock table, whose shared types hold file-local ones (which GCC refuses
    # outside the main file of a compile).
    src/platform/win_dns.cpp src/platform/win_file.cpp src/platform/win_locktable.cpp
    src/engine/core/messages.cpp src/engine/core/freespace_table.cpp src/engine/log/logfile_update.cpp
    src/engine/index/spatial_split.cpp src/engine/index/btree_insert.cpp src/engine/index/btree_purge.cpp
    src/engine/table/transaction_finish.cpp src/engine/table/objectread.cpp src/engine/table/objectrewrite.cpp
    src/engine/table/fieldconvert.cpp src/engine/table/applyedits.cpp src/engine/table/logreplay.cpp
    src/engine/table/objectadd.cpp src/engine/table/tablelist.cpp
    src/script/compiler/expression.cpp src/script/compiler/expression_code.cpp
    src/script/compiler/header_decl.cpp src/script/compiler/header_pre.cpp src/script/compiler/literals.cpp
    src/script/compiler/opcodes.cpp src/script/compiler/resources.cpp src/script/compiler/source.cpp
    src/script/compiler/structure_literal.cpp src/script/compiler/switch.cpp
    src/script/host/cwendal.cpp src/script/host/namespaces.cpp src/script/host/native_call.cpp
    src/script/host/system_natives.cpp src/script/host/tls.cpp src/script/host/wendal_natives.cpp
    src/script/runtime/named_calls.cpp src/script/value/datetime.cpp src/script/value/json.cpp
    src/script/value/php.cpp src/script/value/to_string.cpp
    src/com/server/engine_dispatch.cpp src/com/server/engineobject.cpp src/com/server/schemaobject.cpp
    src/editor/core/objectgrid.cpp src/editor/core/tableimport.cpp)
set(QUARN_UNITY_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
get_filename_component(QUARN_UNITY_ROOT ${QUARN_UNITY_ROOT} ABSOLUTE)

# Compiles the target's sources (files of the project's folders) in unity sources of up to eight
# files of one folder, named after the folder (Unity/unity_<folder>_<n>_cxx.cxx): the batches
# above.  Source properties hold in the calling folder's scope, where the target is defined.
function(quarn_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(_sources ${target} SOURCES)
  foreach(_file IN LISTS _sources)
    if(_file MATCHES "^\\$<" OR NOT _file MATCHES "\\.cpp$")
      continue()
    endif()
    file(RELATIVE_PATH _relative ${QUARN_UNITY_ROOT} ${_file})
    if(_relative IN_LIST QUARN_UNITY_APART)
      set_source_files_properties(${_file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    get_filename_component(_folder ${_file} DIRECTORY)
    file(GLOB _neighbours ${_folder}/*.cpp)
    list(SORT _neighbours)
    set(_place 0)
    foreach(_neighbour IN LISTS _neighbours)
      if(_neighbour STREQUAL _file)
        break()
      endif()
      file(RELATIVE_PATH _neighbour ${QUARN_UNITY_ROOT} ${_neighbour})
      if(NOT _neighbour IN_LIST QUARN_UNITY_APART)
        math(EXPR _place "${_place} + 1")
      endif()
    endforeach()
    math(EXPR _batch "${_place} / 8")
    get_filename_component(_name ${_folder} NAME)
    set_source_files_properties(${_file} PROPERTIES UNITY_GROUP ${_name}_${_batch})
  endforeach()
endfunction()
