// The permission model of a script's files, libraries and prompts: what the host granted
// through the engine's parameters (HostEngine flag word, prompt word, location entries), what the
// user approves in a security prompt, and the checked open of the file or library.
//
// Contract:
//  - Nothing is granted by default.  A prompt or message box is shown only when the host allowed
//    prompts (SECURITY_PROMPTS) and a handler is there to show it: the engine's own
//    (MESSAGE_BOX_HANDLER) or else the process's (winsystem.h); otherwise what a prompt would ask
//    is refused with SCRIPT_PERMISSION_REFUSED.  Only Yes approves, for that one call.
//  - Paths are compared in their canonical form (GetFullPathNameW: absolute, symbolic links
//    and "." / ".." resolved) by whole components and case-sensitively, never as a prefix or
//    suffix of the text.  A relative request is taken inside a granted folder, never from the
//    current folder.  A file inside a granted folder is opened beneath the folder without
//    following any link (beneath.h), so a link planted after the check leads nowhere else.
//  - Read-only grants (ALL_FILES_READ_ONLY, INCLUDE_FOLDER, READ_ONLY_LOCATION) serve only
//    opens of existing files for reading: they never create or truncate a file.
//  - No grant and no prompt opens a file on a kernel file system (/proc, /sys and those
//    mounted beneath it: every process's memory, environment, descriptors and folders): the
//    path is walked as the kernel looks it up, links, /dev/fd and /dev/stdin included, and the
//    file that was opened is examined again; such a request is refused with 33, unasked.
//  - File grants never consent to native code.  A library loads only with the host's consent:
//    a LIBRARY_LOCATION entry that names it (that one library, no prompt), ALL_LIBRARIES, or a
//    Yes at the library prompt.  It is asked for by its bare name N (the file "N.so" or
//    "libN.so" of an entry) or by the full path of an entry's file (compared in canonical form,
//    so a link, ".." or a file of the same name elsewhere never matches another file).  A name
//    named by a LIBRARY_LOCATION entry loads from there; any other consented name loads only
//    from a READ_ONLY_LOCATION or READ_WRITE_LOCATION entry that names the library file: never
//    from folder grants, never through the system's search path (else 2, file not found).
//    A library file the script could write never loads (33).  That is decided on the file
//    itself: it is opened, checked against every write grant by device and inode, and that
//    open file is what the loader maps.  A write grant reaches it when a READ_WRITE_LOCATION
//    file entry is that file (by its path, a link or a hard link), when a READ_WRITE_LOCATION
//    folder holds a name of it (its own name lies beneath the folder; a file with several names
//    counts as held by every folder on its file system, as its other names may be anywhere
//    there), or when ALL_FILES_READ_WRITE is set and the process may write the file or a
//    folder of its names.  A LIBRARY_LOCATION entry is resolved to its canonical path when it
//    is set, so a later change of the current folder or of a link never changes its file.
//  - Results are 0 or an error already reported in the engine's error value: 33 for a refused
//    permission, the Windows error of a failed open or load, 2 (file not found) for a library
//    that no entry names.
#pragma once

#include "platform/library.h"
#include "platform/winapi.h"
#include "script/host/host_engine.h"

#include <cstdint>
#include <string>

// System::CreateFile's modes: bits 0-2 the creation disposition, bit 3 read only.
constexpr int64_t FILE_MODE_DISPOSITION = 7;
constexpr int64_t FILE_MODE_READ_ONLY = 8;

// The canonical form of a path (absolute, links and dot steps resolved, a relative one taken from
// the current folder); false when it cannot be resolved.
bool CanonicalPath(const char16_t* path, std::u16string* out);

// Opens the file a script asks for after the file permission check (mode as System::CreateFile).
uint32_t OpenPermittedFile(HostEngine* engine, const char16_t* path, int64_t mode, HANDLE* file);

// Loads the library a script asks for (name without extension, or the full path of a granted
// library) after the library permission check; *module receives the loaded module.  The caller
// registers it (RegisterHandle, kind RESOURCE_LIBRARY) or frees it.
uint32_t LoadPermittedLibrary(HostEngine* engine, const char16_t* name, HMODULE* module);

// Shows a security prompt or refuses: true only when prompts are allowed, a handler is
// installed and the user answered Yes.
bool ApproveByPrompt(HostEngine* engine, const char16_t* text);

// True when prompts are allowed and a handler can show a box.
bool CanShowMessageBox(const HostEngine* engine);
// Shows a box through the engine's handler, or else the process's: the button code.
int ShowMessageBox(HostEngine* engine, const char16_t* text, const char16_t* caption, uint32_t style);

// The system handle behind an OS_HANDLE value when it holds a registered handle of the given
// kind (RESOURCE_KERNEL_HANDLE for files, RESOURCE_LIBRARY for modules); null for any other
// value, kind or an unregistered number.
void* HandleOfKind(EngineContext* engine, const TVariable* value, int32_t kind);
