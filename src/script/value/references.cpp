// The process-wide table of values that references name (references.h).
#include "script/value/references.h"
#include "script/value/value.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace value {

namespace {

// The table in shards by address, so that engines on several threads seldom meet on one lock.
constexpr size_t SHARDS = 16;

struct Shard {
    std::mutex lock;
    std::unordered_map<const TVariable*, uint64_t> tickets;
};

Shard& ShardOf(const TVariable* v) {
    // Never destroyed: values with static storage may end after every other static object.
    static Shard* const shards = new Shard[SHARDS];
    // Values are at least 8-byte aligned: the bits above the alignment spread the shards.
    return shards[(reinterpret_cast<uintptr_t>(v) >> 4) % SHARDS];
}

std::atomic<uint64_t> nextTicket{1};

// The ticket of `target`, registering it when it has none; 0 when memory ran out.
uint64_t Register(TVariable* target) {
    Shard& shard = ShardOf(target);
    std::lock_guard<std::mutex> guard(shard.lock);
    if (target->flags & REFERENCED) {
        auto found = shard.tickets.find(target);
        if (found != shard.tickets.end()) return found->second;
    }
    const uint64_t ticket = nextTicket.fetch_add(1, std::memory_order_relaxed);
    try {
        shard.tickets[target] = ticket;
    } catch (...) {
        NoteFailure(VALUE_NO_MEMORY);
        return 0;
    }
    target->flags |= REFERENCED;
    return ticket;
}

} // namespace

void SetReference(TVariable* ref, TVariable* target) {
    // Registered before `ref` lets go of what it held: that may be the target's owner.
    const uint64_t ticket = target ? Register(target) : 0;
    if (ref->type != TVariable::REFERENCE) {
        ClearValue(ref, true);
        ref->type = TVariable::REFERENCE;
    }
    ref->value.element = ticket ? target : nullptr;
    ref->inlineBuffer.bits = ticket;
}

void ForgetReferenced(TVariable* v) {
    Shard& shard = ShardOf(v);
    std::lock_guard<std::mutex> guard(shard.lock);
    shard.tickets.erase(v);
    v->flags &= static_cast<uint16_t>(~REFERENCED);
}

TVariable* LiveReferent(const TVariable* ref) {
    TVariable* target = ref->value.element;
    const uint64_t ticket = ref->inlineBuffer.bits;
    if (!target || !ticket) return nullptr;
    Shard& shard = ShardOf(target);
    std::lock_guard<std::mutex> guard(shard.lock);
    auto found = shard.tickets.find(target);
    return found != shard.tickets.end() && found->second == ticket ? target : nullptr;
}

} // namespace value
