// Lifetimes of REFERENCE values: a reference never outlives the value it names.
//
// A REFERENCE keeps the address of the value it names in `value` and a ticket in
// `inlineBuffer`.  Making a reference to a value registers that value (flags bit REFERENCED) in
// a process-wide table under a ticket of its own, numbered from 1 and never reused; the end of
// the value's storage (its destructor, or a frame slot given back) takes it out of the table.
// A reference is followed only while the table still holds its target under its ticket, so a
// reference whose value is gone names nothing (null) whatever took the memory since: reading it
// gives nothing and writing through it fails like a write to no value.
//
// Invariants:
//  - a value is in the table exactly while REFERENCED is set in its flags; nothing but
//    Register and Forget touches that bit (copies and moves of a value's content leave it);
//  - a REFERENCE with ticket 0 (made by hand, or left by an older copy) names nothing;
//  - copies and moves of a REFERENCE carry value and inlineBuffer together.
// Threads: the table is shared by every thread (values may be released on another thread than
// the one that made references to them); each operation holds one of its shard locks briefly.
// Each thread keeps the values it found registered in a small cache of its own, good while no
// value has left the table since (a counter that every removal advances): following a live
// reference again costs a look at that cache, not a lock and a search.
#pragma once

#include "script/value/wendal_export.h"

#include <atomic>
#include <cstdint>

namespace value {

constexpr uint16_t REFERENCED = 2; // flags bit 1: the value is in the reference table

// Makes `ref` a REFERENCE to `target` (null: to nothing).  A structure or other value that
// `ref` held is cleared (its heap buffer kept) after the target is registered, so a reference
// to an element of what `ref` held names nothing once that element is gone.
void SetReference(TVariable* ref, TVariable* target);

// Takes `v` out of the reference table: every reference to it names nothing from now on.
void ForgetReferenced(TVariable* v);
// The end of a value's storage (destructor, frame slot given back).
inline void EndReferences(TVariable* v) {
    if (v->flags & REFERENCED) [[unlikely]]
        ForgetReferenced(v);
}

// The ticket under which `target` is in the table, registering it when it is not; 0 when memory
// ran out.  Code that holds the address of a value across work that may release it keeps the
// ticket and asks Alive before it uses the address again.
uint64_t TicketOf(TVariable* target);
// Whether the value at `v` is still the one registered under `ticket` (false for ticket 0).
bool Alive(const TVariable* v, uint64_t ticket);
// A count that every removal from the table advances (after the entry went): while it stands
// still, every ticket that was alive still is.  Read it before the look that found a value
// alive, and the answer holds for as long as the count reads the same.
extern std::atomic<uint64_t> removalCount;
inline uint64_t Removals() {
    return removalCount.load(std::memory_order_acquire);
}

// The value that a REFERENCE names, null when it names nothing or the value is gone.  `ref`
// must be a REFERENCE.
TVariable* LiveReferent(const TVariable* ref);
// A REFERENCE replaced by the value it names (null when gone); any other value (or null) as it is.
inline TVariable* FollowReference(TVariable* v) {
    return v && v->type == TVariable::REFERENCE ? LiveReferent(v) : v;
}
inline const TVariable* FollowReference(const TVariable* v) {
    return v && v->type == TVariable::REFERENCE ? LiveReferent(v) : v;
}

} // namespace value
