// Whether the calling thread owns a mutex (a Linux extension of the Windows-API subset, for the
// debug assertions of code whose contract says that its caller holds a mutex).  Builds without
// NDEBUG only: release code never asks.
//
// MutexOwnedByThisThread: TRUE when the handle is a mutex that this thread has acquired (a wait
// that answered WAIT_OBJECT_0 or WAIT_ABANDONED, or the initial ownership of its creation) and
// not yet released; FALSE when another thread or process owns it, nobody does, or the handle is
// not a mutex.
#pragma once

#include "platform/winapi.h"

#ifndef NDEBUG
BOOL MutexOwnedByThisThread(HANDLE mutex);
#endif
