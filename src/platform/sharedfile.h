// Opening the files of a store that the processes of several users share (Linux extension of
// the Windows-API subset).
//
// Such files lie in folders that others may write too (a shared folder of mode 1777, as /tmp
// and many project folders are), so a file's name may stand for something that another user
// put there ahead of time: a link to a file of the caller's, a FIFO, or a file of their own.
// CreateSharedFileW is CreateFileW with the same dispositions, access rights, share modes,
// locks and last-error results, and with these rules on the final component of the path (the
// folders above it are the caller's choice and are followed):
//
// - A symbolic link there is never followed: ERROR_ACCESS_DENIED.
// - The open never blocks, and only a regular file is taken: a FIFO, a socket, a device or a
//   folder under the name gives ERROR_ACCESS_DENIED.
// - A file is created only where no name exists (O_EXCL); OPEN_ALWAYS and CREATE_ALWAYS treat
//   a file that appeared under the name as an existing one, with the checks below.
//
// The reference is a handle of the store's own root file (its control file), opened before.
// A new file gets the reference's read and write permission bits, whatever the umask, and the
// reference's group where the caller may give it (otherwise without the group's write bit).
// An existing file is used only when no one can write it who cannot write the reference
// already, and it has no other name (a hard link); otherwise ERROR_ACCESS_DENIED, and the file
// is left as it is (CREATE_ALWAYS cuts only a file that passes).  In detail:
// - when the reference is writable by others, any regular file passes: anyone can change the
//   store already;
// - otherwise the file must not be writable by others, nor by a group other than the
//   reference's group when that group may write the reference;
// - and its owner is the reference's owner, the caller's user or root, or, when the
//   reference's group may write the reference, a member of that group: a file of that group
//   whose folder does not hand its group to files that anyone may make there (a folder with
//   the set-group-ID bit that others may write).
//
// With a null reference the file is the store's root itself, which the caller names: new files
// get 0666 minus the umask, and an existing one is taken whoever owns it.
#pragma once

#include "platform/winapi.h"

HANDLE CreateSharedFileW(LPCWSTR path, DWORD access, DWORD shareMode, DWORD disposition,
                         DWORD flagsAndAttributes, HANDLE reference);
