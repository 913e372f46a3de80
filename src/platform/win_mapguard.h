// Guarded mappings: shared mappings of files that another process may cut while they are
// mapped (the lock tables' segments under /dev/shm, the data files' write-through mappings of
// win_locktable.h).  A touch of a page that the cut took away
// raises SIGBUS; for a guarded mapping the layer's SIGBUS handler instead raises the mapping's
// cut flag and then replaces the whole mapping by private zero pages (nothing can cut them), so
// that whoever meets the zeros finds the flag up, and the touch is made again on the zeros.
// So a cut costs no system call on the paths that touch the mapping: they read the flag (a
// plain load) where their answer must not rest on zeros, and answer a failure once it is up.
//
// Waits for a mutex in a guarded mapping never block in the C library, which ends the process
// when the system cannot wait on the mutex's word (its page cut away under a waiter, met when
// the wait begins or is made again after a stop): LockGuardedMutex waits by itself and answers
// such a wait as a failure.
//
// The handler is installed at the first guard and keeps the one it replaced: a SIGBUS at an
// address of no guarded mapping goes to it (its default action when there was none).  It is
// async-signal-safe: the registry is a list of fixed blocks that are never freed, searched and
// changed with atomic operations only.  Internal to the platform layer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace winimpl {

struct MapGuard; // one registry entry

// Guards [base, base + bytes) (a mapping of the caller's, MAP_SHARED): a cut raises *cut (set
// to false first).  Null when the handler could not be installed or no entry could be had
// (out of memory): the mapping is then not guarded, as before.
MapGuard* GuardMapping(void* base, size_t bytes, std::atomic<bool>* cut);
// Ends the guard (before the mapping is unmapped and the flag freed).  Null does nothing.
void EndGuard(MapGuard* guard);

// Takes a robust process-shared mutex that lies in a guarded mapping (cut: the mapping's flag)
// or in private memory (cut: a flag that stays down).  A free or recursively owned one is
// taken as pthread_mutex_trylock takes it, with no system call; a busy one is waited for up to
// waitNs nanoseconds (negative: without end) in sleeps of at most sliceNs, after each of which
// it is tried again (a release wakes one sleeper: when that sleeper's process is killed before
// it takes the mutex, the others still take it within a slice).  The answer of
// pthread_mutex_trylock (0, EOWNERDEAD, ENOTRECOVERABLE, EAGAIN...), ETIMEDOUT, or EFAULT when
// the mapping was found cut or the system could not wait on the mutex's word (its flag is then
// up when the word's page was cut away).
int LockGuardedMutex(pthread_mutex_t* mutex, int64_t waitNs, int64_t sliceNs, const std::atomic<bool>& cut);

// Makes one touch of the byte at `at` (a page that a cut below it takes away raises the flag
// of its guarded mapping before this returns).
inline void TouchMapped(const void* at) {
    (void)*static_cast<const volatile char*>(at);
}

} // namespace winimpl
