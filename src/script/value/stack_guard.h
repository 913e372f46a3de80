// The stack bound shared by every recursion of the scripting engine that input can deepen: the
// readers and writers of structured text, the copies of nested values and the compiler's
// nested expressions, statements and literals.  Each checks it before it goes one level
// deeper, besides its own fixed nesting bound, and fails (or, for copies, defers the level)
// instead of running past the stack that the host gave its thread, however small.
//
// Contract: StackNearItsEnd is true when less than STACK_RESERVE bytes of the running thread's
// stack are left (false when its bounds are unknown).  It only reads the thread's bounds, which
// the platform layer asks once per thread.
#pragma once

#include <cstdint>

namespace value {

constexpr uintptr_t STACK_RESERVE = uintptr_t{64} << 10;
bool StackNearItsEnd();

} // namespace value
