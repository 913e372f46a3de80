# The install: the five libraries and the platform library they share, each with a SONAME from
# the engine's version, the public headers,
# the editor with its desktop entry, MIME types and script library folder, and, for programs
# built against the install, a pkg-config file per library and the CMake package Quarnstore
# (imported targets Quarnstore::quarnix, ::packwell, ::wendal, ::quarncom, and ::quarnixlib for
# the clients of the automation server).
#
# Layout below the prefix:
#   lib/libquarnix.so.4.8 ...          the libraries (SONAME lib<name>.so.<major>.<minor>), with
#                                      libquarnplatform.so.4.8 (no link without the version)
#   include/quarnstore/                everything under include/ (quarnix.h, packwell.h, ...)
#   lib/quarnstore/qrneditor           the editor, beside links to the engine and archive
#                                      libraries (the only libraries its scripts may load
#                                      without asking) and its WendalLibraries/ folder;
#   bin/qrneditor                      a link to it
#   share/applications, share/mime     its desktop entry and file kinds
#   lib/pkgconfig/<name>.pc, lib/cmake/Quarnstore/
# RUNPATHs are relative to the installed file ($ORIGIN), so the install works under any prefix
# and never reaches back into the build tree.
include(CMakePackageConfigHelpers)

# The engine's version, as the engine reports it (CQuarnix::Version), which is the project's.
file(READ ${PROJECT_SOURCE_DIR}/src/engine/core/checksum.h _quarn_version_text)
string(REGEX MATCH "ENGINE_VERSION_MAJOR = ([0-9]+);" _match "${_quarn_version_text}")
set(QUARN_VERSION_MAJOR "${CMAKE_MATCH_1}")
string(REGEX MATCH "ENGINE_VERSION_MINOR = ([0-9]+);" _match "${_quarn_version_text}")
set(QUARN_VERSION "${QUARN_VERSION_MAJOR}.${CMAKE_MATCH_1}")
if(NOT QUARN_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "The project's version ${PROJECT_VERSION} is not the engine's (${QUARN_VERSION})")
endif()

set(QUARN_LIBRARIES quarnix packwell wendal quarncom quarnixlib)
set(QUARN_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/quarnstore)
set(QUARN_EDITOR_DIR ${CMAKE_INSTALL_LIBDIR}/quarnstore)
file(RELATIVE_PATH _quarn_editor_to_lib /${QUARN_EDITOR_DIR} /${CMAKE_INSTALL_LIBDIR})
string(REGEX REPLACE "/$" "" _quarn_editor_to_lib "${_quarn_editor_to_lib}")

foreach(lib IN LISTS QUARN_LIBRARIES)
  set_target_properties(${lib} PROPERTIES VERSION ${QUARN_VERSION} SOVERSION ${QUARN_VERSION}
                                          INSTALL_RPATH "$ORIGIN")
  # The include folders a library hands to its users: the source tree's in the build tree,
  # the installed headers in an install.
  get_target_property(_dirs ${lib} INTERFACE_INCLUDE_DIRECTORIES)
  set(_interface "$<INSTALL_INTERFACE:${QUARN_INCLUDE_DIR}>")
  if(_dirs)
    foreach(_dir IN LISTS _dirs)
      list(APPEND _interface "$<BUILD_INTERFACE:${_dir}>")
    endforeach()
  endif()
  set_target_properties(${lib} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_interface}")
endforeach()
# The automation server is installed beside them but exported to no client: a client of it
# includes quarnixlib.h and links the COM runtime, which loads the server through the registry.
# Quarnstore::quarnixlib (and quarnixlib.pc) is that client's part: the headers and quarncom.
set(QUARN_LINKED_LIBRARIES quarnix packwell wendal quarncom)
install(TARGETS ${QUARN_LINKED_LIBRARIES} EXPORT QuarnstoreTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
        INCLUDES DESTINATION ${QUARN_INCLUDE_DIR})
install(TARGETS quarnixlib LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
add_library(quarnixlib_client INTERFACE)
set_target_properties(quarnixlib_client PROPERTIES EXPORT_NAME quarnixlib)
target_link_libraries(quarnixlib_client INTERFACE quarncom)
target_include_directories(quarnixlib_client INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                                       $<INSTALL_INTERFACE:${QUARN_INCLUDE_DIR}>)
install(TARGETS quarnixlib_client EXPORT QuarnstoreTargets)
# quarnregsvr finds the libraries from bin/.
file(RELATIVE_PATH _quarn_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
string(REGEX REPLACE "/$" "" _quarn_bin_to_lib "${_quarn_bin_to_lib}")
set_target_properties(quarnregsvr PROPERTIES INSTALL_RPATH "$ORIGIN/${_quarn_bin_to_lib}")
# The platform library that every one of them links, versioned with them.  It is no programming
# interface of its own (no header, no pkg-config file, no link without the version): the CMake
# package imports it (Quarnstore::quarnplatform) only as the libraries' dependency.
set_target_properties(qplatform PROPERTIES VERSION ${QUARN_VERSION} SOVERSION ${QUARN_VERSION} INSTALL_RPATH "$ORIGIN")
install(TARGETS qplatform EXPORT QuarnstoreTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${QUARN_INCLUDE_DIR})

# pkg-config: one file per library.
set(QUARN_PC_quarnix_DESCRIPTION "Quarnstore++ database engine")
set(QUARN_PC_packwell_DESCRIPTION "Quarnstore++ archive library (zip, gzip, buffer compression)")
set(QUARN_PC_wendal_DESCRIPTION "Quarnstore++ Wendal scripting engine")
set(QUARN_PC_quarncom_DESCRIPTION "Quarnstore++ COM runtime")
set(QUARN_PC_quarnixlib_DESCRIPTION "Quarnstore++ automation server QuarnixLib")
set(QUARN_PC_quarnixlib_REQUIRES "quarncom")
set(QUARN_PC_quarnixlib_LIBS " ") # a client links quarncom only, never the server
set(QUARN_PC_wendal_REQUIRES "packwell")
# The prefix is found from the file's own place, so that an install under another prefix
# (cmake --install --prefix) or a staged one is right as well.
file(RELATIVE_PATH QUARN_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QUARN_PC_PREFIX "${QUARN_PC_PREFIX}")
foreach(lib IN LISTS QUARN_LIBRARIES)
  set(QUARN_PC_NAME ${lib})
  set(QUARN_PC_DESCRIPTION "${QUARN_PC_${lib}_DESCRIPTION}")
  set(QUARN_PC_REQUIRES "${QUARN_PC_${lib}_REQUIRES}")
  set(QUARN_PC_LIBS "-L\${libdir} -l${lib}")
  if(DEFINED QUARN_PC_${lib}_LIBS)
    set(QUARN_PC_LIBS "")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/quarnstore.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The CMake package.
set(QUARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quarnstore)
install(EXPORT QuarnstoreTargets NAMESPACE Quarnstore:: DESTINATION ${QUARN_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuarnstoreConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/QuarnstoreConfig.cmake INSTALL_DESTINATION ${QUARN_CMAKE_DIR})
# Versions of one major number keep their interfaces: find_package(Quarnstore 4) and
# find_package(Quarnstore 4.2) accept 4.8; 5.0 would not.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuarnstoreConfigVersion.cmake VERSION ${QUARN_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuarnstoreConfig.cmake ${PROJECT_BINARY_DIR}/QuarnstoreConfigVersion.cmake
        DESTINATION ${QUARN_CMAKE_DIR})

# The editor in its own folder, with links to the two libraries it lets scripts load and the
# script library folder (whatever the build put beside the program), and a link in bin.
set_target_properties(qrneditor PROPERTIES INSTALL_RPATH "$ORIGIN/${_quarn_editor_to_lib}")
install(TARGETS qrneditor RUNTIME DESTINATION ${QUARN_EDITOR_DIR})
install(CODE "file(MAKE_DIRECTORY \"$<TARGET_FILE_DIR:qrneditor>/WendalLibraries\")")
install(DIRECTORY $<TARGET_FILE_DIR:qrneditor>/WendalLibraries/ DESTINATION ${QUARN_EDITOR_DIR}/WendalLibraries)
file(RELATIVE_PATH _quarn_bin_to_editor /${CMAKE_INSTALL_BINDIR} /${QUARN_EDITOR_DIR})
install(CODE "
  set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${_root}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK \"${_quarn_bin_to_editor}/qrneditor\" \"\${_root}/${CMAKE_INSTALL_BINDIR}/qrneditor\" SYMBOLIC)
  foreach(_lib quarnix packwell)
    file(CREATE_LINK \"${_quarn_editor_to_lib}/lib\${_lib}.so.${QUARN_VERSION}\"
         \"\${_root}/${QUARN_EDITOR_DIR}/lib\${_lib}.so\" SYMBOLIC)
  endforeach()")
# The desktop entry starts the editor by its full path under the prefix the install goes to
# (quoted: a prefix may hold spaces), so that it does not depend on PATH holding the prefix's
# bin folder; its icon is the one installed in the prefix's hicolor theme.
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/src/editor/linux/qrneditor.desktop\" _entry)
  string(REPLACE \"Exec=qrneditor \" \"Exec=\\\"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/qrneditor\\\" \"
         _entry \"\${_entry}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/install/qrneditor.desktop\" \"\${_entry}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\"
       TYPE FILE FILES \"${PROJECT_BINARY_DIR}/install/qrneditor.desktop\")")
install(FILES ${PROJECT_SOURCE_DIR}/src/editor/linux/qrneditor.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/src/editor/linux/qrneditor-mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
# The file kinds and the desktop entry are registered with the prefix's databases, unless the
# install is staged (DESTDIR: a package's own triggers do it on the target machine).
install(CODE "
  if(NOT \"\$ENV{DESTDIR}\")
    find_program(_quarn_update_mime update-mime-database)
    if(_quarn_update_mime)
      execute_process(COMMAND \${_quarn_update_mime} \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/mime\")
    endif()
    find_program(_quarn_update_desktop update-desktop-database)
    if(_quarn_update_desktop)
      execute_process(COMMAND \${_quarn_update_desktop} \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
    endif()
  endif()")
