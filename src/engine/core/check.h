// Executable invariants: ENGINE_ASSERT states what a routine's contract already says about its
// arguments and the structures it is handed.  It is active in builds without NDEBUG (the Debug
// and sanitizer configurations) and compiles to nothing in Release builds.  A failed assertion
// is a fault of the engine itself, never of stored bytes or caller input (those are reported
// with result codes): it prints the condition with its place and aborts the process.
#pragma once

#ifdef NDEBUG
#define ENGINE_ASSERT(condition) ((void)0)
#else
#define ENGINE_ASSERT(condition) ((condition) ? (void)0 : EngineAssertFailed(#condition, __FILE__, __LINE__))
#endif

// Prints "assertion failed: <condition> (<file>:<line>)" to the standard error and aborts.
[[noreturn]] void EngineAssertFailed(const char* condition, const char* file, int line);
