// The process-wide table of values that references name (references.h).
#include "script/value/references.h"
#include "script/value/value.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace value {

// Advanced under the shard's lock, after the entry went.
constinit std::atomic<uint64_t> removalCount{0};

namespace {

// The table in shards by address, so that engines on several threads seldom meet on one lock.
constexpr size_t SHARDS = 16;

struct Shard {
    std::mutex lock;
    std::unordered_map<const TVariable*, uint64_t> tickets;
};

// Values are at least 8-byte aligned: the bits above the alignment spread shards and cache lines.
size_t Spread(const TVariable* v) {
    const auto bits = reinterpret_cast<uintptr_t>(v);
    return static_cast<size_t>(bits >> 4 ^ bits >> 12);
}

Shard& ShardOf(const TVariable* v) {
    // Never destroyed: values with static storage may end after every other static object.
    static Shard* const shards = new Shard[SHARDS];
    return shards[(reinterpret_cast<uintptr_t>(v) >> 4) % SHARDS];
}

std::atomic<uint64_t> nextTicket{1};

// A thread's cache of registered values, direct-mapped by address; valid for removalCount equal
// to `epoch` (entries of an older epoch are dropped before a new one is kept).
struct Cache {
    static constexpr size_t LINES = 32;
    uint64_t epoch;
    struct Line {
        const TVariable* v;
        uint64_t ticket;
    } lines[LINES];
};
constinit thread_local Cache cache __attribute__((tls_model("initial-exec"))) = {};

Cache::Line& LineOf(Cache& c, const TVariable* v) {
    return c.lines[Spread(v) % Cache::LINES];
}
const Cache::Line& LineOf(const Cache& c, const TVariable* v) {
    return c.lines[Spread(v) % Cache::LINES];
}

// Keeps (v, ticket), found in the table after removalCount read `epoch`.
void Keep(const TVariable* v, uint64_t ticket, uint64_t epoch) {
    Cache& c = cache;
    if (c.epoch != epoch) {
        for (Cache::Line& line : c.lines) line = {nullptr, 0};
        c.epoch = epoch;
    }
    LineOf(c, v) = {v, ticket};
}

// The ticket of `target` in the table (0: none); `epoch` is read before the lock is taken.
uint64_t Lookup(const TVariable* target, uint64_t* epoch) {
    *epoch = removalCount.load(std::memory_order_acquire);
    Shard& shard = ShardOf(target);
    std::lock_guard<std::mutex> guard(shard.lock);
    auto found = shard.tickets.find(target);
    return found != shard.tickets.end() ? found->second : 0;
}

} // namespace

namespace {

// TicketOf's way through the table (registering the value when it is not there).
[[gnu::noinline]] uint64_t TicketInTable(TVariable* target) {
    const uint64_t epoch = removalCount.load(std::memory_order_acquire);
    Shard& shard = ShardOf(target);
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> guard(shard.lock);
        if (target->flags & REFERENCED) {
            auto found = shard.tickets.find(target);
            if (found != shard.tickets.end()) ticket = found->second;
        }
        if (!ticket) {
            ticket = nextTicket.fetch_add(1, std::memory_order_relaxed);
            try {
                shard.tickets[target] = ticket;
            } catch (...) {
                NoteFailure(VALUE_NO_MEMORY);
                return 0;
            }
            target->flags |= REFERENCED;
        }
    }
    Keep(target, ticket, epoch);
    return ticket;
}

} // namespace

uint64_t TicketOf(TVariable* target) {
    if (target->flags & REFERENCED) {
        const Cache& c = cache;
        const Cache::Line& line = LineOf(c, target);
        if (line.v == target && c.epoch == removalCount.load(std::memory_order_acquire)) return line.ticket;
    }
    return TicketInTable(target);
}

namespace {

// The fast way: the thread found (v, ticket) registered since the last removal.
[[gnu::always_inline]] inline bool Cached(const TVariable* v, uint64_t ticket) {
    const Cache& c = cache;
    const Cache::Line& line = LineOf(c, v);
    return line.v == v && line.ticket == ticket && c.epoch == removalCount.load(std::memory_order_acquire);
}

// The table's answer, kept in the cache when the value is there.
[[gnu::noinline]] bool InTable(const TVariable* v, uint64_t ticket) {
    uint64_t epoch = 0;
    if (Lookup(v, &epoch) != ticket) return false;
    Keep(v, ticket, epoch);
    return true;
}

} // namespace

bool Alive(const TVariable* v, uint64_t ticket) {
    if (!v || !ticket) return false;
    return Cached(v, ticket) || InTable(v, ticket);
}

void SetReference(TVariable* ref, TVariable* target) {
    // Registered before `ref` lets go of what it held: that may be the target's owner.
    const uint64_t ticket = target ? TicketOf(target) : 0;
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
    removalCount.fetch_add(1, std::memory_order_release);
}

TVariable* LiveReferent(const TVariable* ref) {
    TVariable* target = ref->value.element;
    const uint64_t ticket = ref->inlineBuffer.bits;
    if (!target || !ticket) return nullptr;
    return Cached(target, ticket) || InTable(target, ticket) ? target : nullptr;
}

} // namespace value
