// Bytes of a table's files kept across engine calls: the registry of armed handles.
#include "core/keptreads.h"

#include "core/offsetindex.h"
#include "core/shortlock.h"
#include "platform/commitcounter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr uint64_t ENTRY_OVERHEAD = 64; // map node and string header, counted against the bound
constexpr uint64_t LOCK_ENTRY = 12;     // object-ID entry: u64 record offset, u32 lock word
constexpr uint64_t LOCK_WORD_AT = 8;
// Whole aligned blocks of this size are kept apart, found by one hash look-up.
constexpr uint64_t BLOCK = 4096;
constexpr uint64_t NO_POSITION = ~0ull;
// The most kept blocks one read is given from (the 16 KiB blocks that a commit's planning reads).
constexpr uint64_t KEPT_READ_SPAN_BLOCKS = 8;

// The slots of the blocks' index that a drop keeps (the most that a handle's kept bytes can
// need: KEPT_READ_BYTES of blocks, at most half full).
constexpr uint32_t KEPT_BLOCK_SLOTS = static_cast<uint32_t>(2 * KEPT_READ_BYTES / BLOCK);

struct KeptBlock {
    char bytes[BLOCK];
};
// The blocks' index key of block number b (offset / BLOCK): b + 1, as the index keeps no key 0.
constexpr uint64_t BlockKey(uint64_t b) {
    return b + 1;
}

struct Kept {
    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() {
        Drop();
        while (spareCount) delete spare[--spareCount];
        if (counterView != view) CloseFileChangeView(counterView);
        CloseFileChangeView(view);
    }

    KeptMode mode = KeptMode::OFF;
    HANDLE counterFile = INVALID_HANDLE_VALUE;
    // The handle's and the counter file's views (one when they are the same file), so that a
    // COUNTED handle's looks at its counter and at foreign locks need no handle look-up; null
    // when none could be opened (the look then goes through the handle).
    FileChangeView* view = nullptr;
    FileChangeView* counterView = nullptr;
    uint64_t epochSeen = 0;
    // Validated by its counter: COUNTED, or ALONE with a counter readable when it was armed.
    bool counted = false;
    uint64_t counterSeen = 0;
    bool valid = false;      // what is kept may be used (and more kept)
    // The table file's own counted change runs (BeginFileChange made the counter odd at
    // counterSeen): that odd value is settled for this handle.
    bool ownChange = false;
    // A COUNTED handle's reads look for other handles' locks over their bytes: its transfers
    // check them (see ArmKeptReads).
    bool lockLook = true;
    uint64_t lockBegin = 0;  // COUNTED table file: the object-ID table's entries
    uint64_t lockEnd = ~0ull;
    bool lockAreaKnown = false;
    bool lockWords = false;  // a COUNTED table file: reads over lock words are not kept
    std::map<uint64_t, std::string> reads; // by offset; entries may overlap
    OffsetIndex<KeptBlock> blocks;          // whole aligned blocks (owned), by BlockKey(offset / BLOCK)
    // The last look-up of `blocks` (key 0: none), whose block or absence a write through the
    // handle, most often into the block of the one before, finds again without the hash.
    // Forgotten at every change of `blocks`.
    uint64_t blockMemoKey = 0;
    KeptBlock* blockMemo = nullptr;
    uint64_t longest = 0;                  // the longest entry, for the overlap search
    // Where the entries of `reads` may lie: none begins before readsBegin nor ends after
    // readsEnd (they only widen until everything is dropped), so a write outside needs no search.
    uint64_t readsBegin = ~0ull;
    uint64_t readsEnd = 0;
    uint64_t bytes = 0;
    bool sizeKnown = false;
    uint64_t size = 0;
    uint64_t owedPosition = NO_POSITION; // where a read from kept bytes left the file position
    // Blocks given up, for the next ones kept: a handle drops its blocks at every counted change
    // and reads the same ones again after it.
    static constexpr uint32_t SPARE_BLOCKS = 16;
    KeptBlock* spare[SPARE_BLOCKS];
    uint32_t spareCount = 0;

    void GiveUp(KeptBlock* block) {
        if (spareCount < SPARE_BLOCKS)
            spare[spareCount++] = block;
        else
            delete block;
    }
    // A block to keep bytes in (null without memory).
    KeptBlock* TakeBlock() { return spareCount ? spare[--spareCount] : new (std::nothrow) KeptBlock; }
    // Entries of `reads` given up, with the room of their bytes (up to SPARE_READ_BYTES), for
    // the next ones kept: the same reads come again after every counted change.
    static constexpr uint32_t SPARE_READS = 16;
    static constexpr size_t SPARE_READ_BYTES = 4096;
    std::map<uint64_t, std::string>::node_type spareReads[SPARE_READS];
    uint32_t spareReadCount = 0;

    // The kept block of block number b, or null.
    KeptBlock* FindBlock(uint64_t b) {
        const uint64_t key = BlockKey(b);
        if (key != blockMemoKey) {
            blockMemo = blocks.Find(key);
            blockMemoKey = key;
        }
        return blockMemo;
    }
    // Forgets the look-up of FindBlock (before `blocks` changes).
    void BlocksChange() { blockMemoKey = 0; }

    // The entry of `reads` at offset, made empty when it is new.
    std::string& ReadAt(uint64_t offset) {
        auto it = reads.lower_bound(offset);
        if (it != reads.end() && it->first == offset) return it->second;
        if (spareReadCount == 0) return reads.emplace_hint(it, offset, std::string())->second;
        auto node = std::move(spareReads[--spareReadCount]);
        node.key() = offset;
        node.mapped().clear();
        return reads.insert(it, std::move(node))->second;
    }

    [[gnu::noinline]] void Drop() { // out of line: the checks that may drop stay short
        while (spareReadCount < SPARE_READS && !reads.empty()) {
            auto node = reads.extract(reads.begin());
            if (node.mapped().capacity() <= SPARE_READ_BYTES) spareReads[spareReadCount++] = std::move(node);
        }
        reads.clear();
        readsBegin = ~0ull;
        readsEnd = 0;
        BlocksChange();
        blocks.ForEach([this](uint64_t, KeptBlock* block) { GiveUp(block); });
        // Dropped often (every counted change): the slots stay for what is kept next.
        blocks.Clear(KEPT_BLOCK_SLOTS);
        longest = bytes = 0;
        sizeKnown = false;
    }
};

ShortLock registryMutex;
std::atomic<uint32_t> armedCount{0};
std::atomic<uint32_t> countedWriters{0};
std::atomic<uint32_t> owedCount{0}; // handles with an owed position
std::atomic<uint32_t> lockWordCount{0}; // COUNTED table files (whose lock area is set)
// Raised by every change of which handles are armed and how (under the registry's mutex).
std::atomic<uint64_t> armGeneration{0};

// The handles a thread armed lately, valid while the generation stays: arming one of them again
// in the same way (every call's manager set-up does) needs no look-up.
struct ArmedMemo {
    static constexpr uint32_t SIZE = 4;
    uint64_t generation = ~0ull;
    struct Entry {
        HANDLE file = INVALID_HANDLE_VALUE;
        KeptMode mode = KeptMode::OFF;
        HANDLE counterFile = INVALID_HANDLE_VALUE;
        bool lockLook = true;
    } entries[SIZE];
    uint32_t next = 0;

    bool Holds(uint64_t now, HANDLE file, KeptMode mode, HANDLE counterFile, bool lockLook) const {
        if (generation != now) return false;
        for (const Entry& e : entries)
            if (e.file == file && e.mode == mode && e.counterFile == counterFile && e.lockLook == lockLook) return true;
        return false;
    }
    void Note(uint64_t now, HANDLE file, KeptMode mode, HANDLE counterFile, bool lockLook) {
        if (generation != now) *this = ArmedMemo{}, generation = now;
        entries[next++ % SIZE] = {file, mode, counterFile, lockLook};
    }
};
// Raised by the counted changes that reach every handle (changeEpoch) and by every counted
// change (anyChangeEpoch, which an ALONE handle without a counter follows).
std::atomic<uint64_t> changeEpoch{0};
std::atomic<uint64_t> anyChangeEpoch{0};
std::atomic<bool> enabled{true};
std::atomic<engine_test::ChangeCounterGet> counterGet{&GetFileChangeCounter};
std::atomic<engine_test::ChangeCounterAdd> counterAdd{&AddFileChangeCounter};
std::atomic<engine_test::ForeignLockProbe> lockProbe{&FileRangeMayBeLocked};

std::unordered_map<HANDLE, std::unique_ptr<Kept>>& Registry() {
    static auto* handles = new std::unordered_map<HANDLE, std::unique_ptr<Kept>>; // used until exit
    return *handles;
}

// Memory-file handles whose writes move the file's counter (under registryMutex).
std::unordered_set<HANDLE>& CountedWriters() {
    static auto* handles = new std::unordered_set<HANDLE>; // used until exit
    return *handles;
}

// Whether kept reads are in use in this process at all: enabled and some handle armed.  The
// registry calls look at this first, without the registry's lock.
bool KeepsAny() {
    return enabled.load(std::memory_order_relaxed) && armedCount.load(std::memory_order_relaxed) != 0;
}

static_assert(KEPT_WRITING == FILE_COUNTER_WRITE, "a dead writer's writes under way are taken back by the platform");

bool CountsWrites(HANDLE file);

// A counter value at which nothing is being changed: even (no counted change of the table
// file under way) and no memory-file write under way.
bool Settled(uint64_t counter) {
    return (counter & 1) == 0 && counter < KEPT_WRITING;
}

// The same for the handle k: also the odd value of its own change, while nothing else moved it.
bool SettledFor(const Kept& k, uint64_t counter) {
    return Settled(counter) || (k.ownChange && counter == k.counterSeen && counter < KEPT_WRITING);
}

// Through the view of the handle's entry k (null: none) unless the tests replaced the counter.
uint64_t AddToCounter(HANDLE file, const Kept* k, uint64_t delta, bool* added) {
    uint64_t value = 0;
    const engine_test::ChangeCounterAdd add = counterAdd.load(std::memory_order_relaxed);
    if (add == &AddFileChangeCounter && k != nullptr && k->view != nullptr)
        *added = AddViewChangeCounter(k->view, delta, &value) != FALSE;
    else
        *added = add(file, delta, &value) != FALSE;
    return value;
}

// The recent look-ups in the registry (under registryMutex, as every look-up is), one per
// handle value modulo SIZE (a call's table, memory and index files have neighbouring handle
// values): the handle's entry and whether it counts its writes.  Every change of the registry's
// entries or of the counted writers (arming anew, forgetting, CountWritesOf) clears them.
struct LookupMemo {
    static constexpr uintptr_t SIZE = 8;
    struct Entry {
        HANDLE file = INVALID_HANDLE_VALUE;
        Kept* kept = nullptr;
        bool countsWrites = false;
    } entries[SIZE];
};
LookupMemo lookupMemo;

void ForgetLookups() {
    lookupMemo = LookupMemo{};
}

// The thread's memo of the handles it armed, reached through one word of thread-local storage
// (of the default model: see WriteGroup in fileio.cpp for why not initial-exec).
struct ThreadMemos {
    ArmedMemo armed;
};
thread_local ThreadMemos* threadMemos = nullptr;
ThreadMemos& Memos() {
    if (ThreadMemos* memos = threadMemos) return *memos;
    static_assert(std::is_trivially_destructible_v<ThreadMemos>, "no destructor ends the memos before the thread");
    thread_local ThreadMemos owned; // valid until the thread ends
    threadMemos = &owned;
    return owned;
}

// The look-up of a handle that its memo slot does not hold (out of line: the memo's answer, on
// every transfer, stays a few instructions).
[[gnu::noinline]] const LookupMemo::Entry& LookupAnew(LookupMemo::Entry& memo, HANDLE file) {
    const auto it = Registry().find(file);
    memo.file = file;
    memo.kept = it == Registry().end() ? nullptr : it->second.get();
    memo.countsWrites = countedWriters.load(std::memory_order_relaxed) != 0 && CountedWriters().count(file) != 0;
    return memo;
}

// The handle's look-up (registryMutex held).
inline const LookupMemo::Entry& LookupEntry(HANDLE file) {
    LookupMemo::Entry& memo = lookupMemo.entries[(reinterpret_cast<uintptr_t>(file) / 4) % LookupMemo::SIZE];
    return memo.file == file ? memo : LookupAnew(memo, file);
}

// Whether the handle's writes move its file's counter (registryMutex held).
bool CountsWrites(HANDLE file) {
    return countedWriters.load(std::memory_order_relaxed) != 0 && LookupEntry(file).countsWrites;
}

// The handle's entry, or null (registryMutex held).
Kept* Lookup(HANDLE file) {
    if (armedCount.load(std::memory_order_relaxed) == 0) return nullptr;
    return LookupEntry(file).kept;
}

void Owe(Kept* k, uint64_t position) {
    if (k->owedPosition == NO_POSITION) owedCount.fetch_add(1, std::memory_order_relaxed);
    k->owedPosition = position;
}

// Forgets the owed position (move: the file position is first moved there).
void Settle(Kept* k, HANDLE file, bool move) {
    if (k->owedPosition == NO_POSITION) return;
    if (move) {
        LARGE_INTEGER distance;
        distance.QuadPart = static_cast<LONGLONG>(k->owedPosition);
        SetFilePointerEx(file, distance, nullptr, FILE_BEGIN);
    }
    k->owedPosition = NO_POSITION;
    owedCount.fetch_sub(1, std::memory_order_relaxed);
}

// The counter that validates a COUNTED handle, through its view unless the tests replaced the
// platform's counter.
bool ReadCounterOf(const Kept& k, uint64_t* value) {
    const engine_test::ChangeCounterGet get = counterGet.load(std::memory_order_relaxed);
    if (get == &GetFileChangeCounter && k.counterView != nullptr)
        return GetViewChangeCounter(k.counterView, value) != FALSE;
    return get(k.counterFile, value) != FALSE;
}

// The process's change epoch that the handle follows.
uint64_t EpochOf(const Kept& k) {
    return (k.counted ? changeEpoch : anyChangeEpoch).load(std::memory_order_acquire);
}

// Brings the handle's validity up to date: a counted change that reaches every handle of the
// process (any counted change, for an ALONE handle without a counter), or a counter that
// moved, is odd or cannot be read, drops what is kept.
// With the counter as looked at already (readable, counter), or looked at here.
bool Validate(Kept* k, const bool* looked = nullptr, uint64_t lookedCounter = 0) {
    const uint64_t epoch = EpochOf(*k);
    if (epoch != k->epochSeen) {
        k->Drop();
        k->epochSeen = epoch;
    }
    if (!k->counted) {
        k->valid = true;
        return true;
    }
    uint64_t counter = lookedCounter;
    const bool readable = looked ? *looked : ReadCounterOf(*k, &counter);
    if (!readable || !SettledFor(*k, counter) || !k->valid || counter != k->counterSeen) {
        k->Drop();
        k->ownChange = false;
        k->valid = readable && Settled(counter);
        k->counterSeen = counter;
    }
    return k->valid;
}

// Whether what validated the handle before a read still holds after it.
bool StillValid(Kept* k) {
    if (!k->valid || EpochOf(*k) != k->epochSeen) return false;
    if (!k->counted) return true;
    uint64_t counter = 0;
    return ReadCounterOf(*k, &counter) && counter == k->counterSeen;
}

// Whether a read of the bytes would pass the lock check: a COUNTED handle's file may carry
// another handle's lock over them, which fails the read (ERROR_LOCK_VIOLATION (33)) however
// long ago its bytes were kept.  Held alone, no other handle can hold a lock on the files (and
// their transfers check none).
bool Unlocked(const Kept& k, HANDLE file, uint64_t offset, uint64_t count) {
    if (k.mode != KeptMode::COUNTED || !k.lockLook) return true;
    const engine_test::ForeignLockProbe probe = lockProbe.load(std::memory_order_relaxed);
    if (probe == &FileRangeMayBeLocked && k.view != nullptr) return ViewRangeMayBeLocked(k.view, offset, count) == FALSE;
    return probe(file, offset, count) == FALSE;
}

// The lock look and then the counter's of a read that may be answered from what is kept:
// false when the bytes may be locked or the handle keeps nothing valid.  Through one call of
// the handle's view when neither look is replaced by the tests.
bool LockAndCounterAllow(Kept* k, HANDLE file, uint64_t offset, uint64_t count) {
    if (k->mode == KeptMode::COUNTED && k->lockLook && k->view != nullptr && k->counterView == k->view &&
        counterGet.load(std::memory_order_relaxed) == &GetFileChangeCounter &&
        lockProbe.load(std::memory_order_relaxed) == &FileRangeMayBeLocked) {
        BOOL locked = TRUE;
        uint64_t counter = 0;
        const bool readable = ViewLockAndCounter(k->view, offset, count, &locked, &counter) != FALSE;
        return locked == FALSE && Validate(k, &readable, counter);
    }
    return Unlocked(*k, file, offset, count) && Validate(k);
}

// A COUNTED table file keeps no read that covers a lock word (another handle's lock fails it).
bool Keepable(const Kept& k, uint64_t offset, uint64_t count) {
    if (!k.lockWords) return true;
    if (offset + count <= k.lockBegin || (k.lockAreaKnown && offset >= k.lockEnd)) return true;
    if (!k.lockAreaKnown || offset < k.lockBegin) return false;
    return (offset - k.lockBegin) % LOCK_ENTRY + count <= LOCK_WORD_AT;
}

// Visits (block number, block) for the kept blocks that [offset, offset + count) overlaps.
template <typename Visit> void EachBlock(Kept* k, uint64_t offset, uint64_t count, Visit&& visit) {
    if (k->blocks.Size() == 0 || count == 0) return;
    const uint64_t first = offset / BLOCK, last = (offset + count - 1) / BLOCK;
    if (last - first < k->blocks.Size()) {
        for (uint64_t b = first; b <= last; ++b)
            if (KeptBlock* block = k->FindBlock(b)) visit(b, block);
        return;
    }
    k->blocks.ForEach([&](uint64_t key, KeptBlock* block) {
        if (key - 1 >= first && key - 1 <= last) visit(key - 1, block);
    });
}

// Frees the kept blocks that [offset, offset + count) overlaps.
void DropBlocks(Kept* k, uint64_t offset, uint64_t count) {
    if (k->blocks.Size() == 0 || count == 0) return;
    k->BlocksChange();
    const uint64_t first = offset / BLOCK, last = (offset + count - 1) / BLOCK;
    const auto drop = [&](uint64_t key, KeptBlock* block) {
        if (key - 1 < first || key - 1 > last) return false;
        k->bytes -= BLOCK + ENTRY_OVERHEAD;
        k->GiveUp(block);
        return true;
    };
    if (last - first >= k->blocks.Size()) {
        k->blocks.EraseWhere(drop);
        return;
    }
    for (uint64_t b = first; b <= last; ++b)
        if (KeptBlock* block = k->blocks.Find(BlockKey(b))) {
            k->blocks.Erase(BlockKey(b));
            drop(BlockKey(b), block);
        }
}

// Copies a read that spans adjacent kept blocks (what the block reads of a read across a
// block border bring, or an aligned read of several blocks) from them; false when any of them
// is not kept.
bool CopyFromBlocks(const Kept& k, uint64_t offset, uint8_t* out, uint32_t count) {
    const uint64_t first = offset / BLOCK, last = (offset + count - 1) / BLOCK;
    if (last == first || last - first >= KEPT_READ_SPAN_BLOCKS) return false;
    const KeptBlock* parts[KEPT_READ_SPAN_BLOCKS];
    for (uint64_t b = first; b <= last; ++b)
        if (!(parts[b - first] = k.blocks.Find(BlockKey(b)))) return false;
    for (uint64_t b = first, at = offset; b <= last; ++b) {
        const uint64_t end = std::min((b + 1) * BLOCK, offset + count);
        std::memcpy(out + (at - offset), parts[b - first]->bytes + at % BLOCK, end - at);
        at = end;
    }
    return true;
}

void DropOverlapping(Kept* k, uint64_t offset, uint64_t count) {
    k->sizeKnown = false;
    if (count == ~0ull) {
        k->Drop();
        return;
    }
    DropBlocks(k, offset, count);
    auto it = k->reads.lower_bound(offset > k->longest ? offset - k->longest : 0);
    while (it != k->reads.end() && it->first < offset + count) {
        if (it->first + it->second.size() > offset) {
            k->bytes -= it->second.size() + ENTRY_OVERHEAD;
            it = k->reads.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

bool KeptReadsArmed() {
    return armedCount.load(std::memory_order_relaxed) != 0;
}

namespace {

// The counter by the handle: through the view of its entry when it is armed with one (no
// look-up of the handle by the platform), else asked of the handle.
bool ReadCounterByHandle(HANDLE file, uint64_t* value) {
    const engine_test::ChangeCounterGet get = counterGet.load(std::memory_order_relaxed);
    if (get == &GetFileChangeCounter && armedCount.load(std::memory_order_relaxed) != 0) {
        const std::lock_guard<ShortLock> lock(registryMutex);
        const Kept* k = Lookup(file);
        if (k && k->view != nullptr) return GetViewChangeCounter(k->view, value) != FALSE;
    }
    return get(file, value) != FALSE;
}

} // namespace

bool ReadChangeCounter(HANDLE tableFile, uint64_t* value) {
    return ReadCounterByHandle(tableFile, value);
}

bool ReadChangeCounter(FileChangeView* view, HANDLE file, uint64_t* value) {
    const engine_test::ChangeCounterGet get = counterGet.load(std::memory_order_relaxed);
    if (get == &GetFileChangeCounter && view != nullptr) return GetViewChangeCounter(view, value) != FALSE;
    return ReadCounterByHandle(file, value);
}

bool KeptReadsEnabled() {
    return enabled.load(std::memory_order_relaxed);
}

namespace engine_test {
void SetKeptReadsEnabled(bool on) {
    enabled.store(on, std::memory_order_relaxed);
}

void SetChangeCounter(ChangeCounterGet get, ChangeCounterAdd add) {
    counterGet.store(get ? get : &GetFileChangeCounter, std::memory_order_relaxed);
    counterAdd.store(add ? add : &AddFileChangeCounter, std::memory_order_relaxed);
    armGeneration.fetch_add(1, std::memory_order_acq_rel); // which files have a counter may change
}

void SetForeignLockProbe(ForeignLockProbe probe) {
    lockProbe.store(probe ? probe : &FileRangeMayBeLocked, std::memory_order_relaxed);
}
} // namespace engine_test

uint64_t KeptArmGeneration() {
    return armGeneration.load(std::memory_order_acquire);
}

bool KeptArmedCounted(HANDLE file) {
    const uint64_t now = armGeneration.load(std::memory_order_acquire);
    return Memos().armed.Holds(now, file, KeptMode::COUNTED, file, true) ||
           Memos().armed.Holds(now, file, KeptMode::COUNTED, file, false);
}

void ArmKeptReads(HANDLE file, KeptMode mode, HANDLE counterFile, bool locksChecked) {
    if (file == INVALID_HANDLE_VALUE) return;
    if (mode == KeptMode::OFF) {
        ForgetKeptReads(file);
        return;
    }
    if (Memos().armed.Holds(armGeneration.load(std::memory_order_acquire), file, mode, counterFile, locksChecked))
        return;
    const std::lock_guard<ShortLock> lock(registryMutex);
    std::unique_ptr<Kept>& slot = Registry()[file];
    if (slot && slot->mode == mode && slot->counterFile == counterFile) {
        // What it keeps stays; every thread's memo of the handle is forgotten when the lock
        // look changes.
        uint64_t now = armGeneration.load(std::memory_order_relaxed);
        if (slot->lockLook != locksChecked) {
            slot->lockLook = locksChecked;
            now = armGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
        }
        Memos().armed.Note(now, file, mode, counterFile, locksChecked);
        return;
    }
    ForgetLookups(); // the entry is made or replaced
    if (slot) {
        Settle(slot.get(), file, true);
        if (slot->lockWords) lockWordCount.fetch_sub(1, std::memory_order_relaxed);
    }
    if (!slot) armedCount.fetch_add(1, std::memory_order_relaxed);
    slot = std::make_unique<Kept>();
    slot->mode = mode;
    slot->counterFile = counterFile;
    slot->lockLook = locksChecked;
    slot->view = OpenFileChangeView(file);
    slot->counterView = counterFile == file ? slot->view : OpenFileChangeView(counterFile);
    uint64_t counter = 0;
    slot->counted = mode == KeptMode::COUNTED || ReadCounterOf(*slot, &counter);
    slot->epochSeen = EpochOf(*slot);
    // Until the header names the object-ID table, a counted table file keeps only what lies
    // before any entry could begin (the fixed part of the header).  A memory file, counted by
    // its own counter, holds no lock words.
    slot->lockWords = mode == KeptMode::COUNTED && counterFile == file && !CountsWrites(file);
    slot->lockBegin = slot->lockWords ? 176 : 0;
    if (slot->lockWords) lockWordCount.fetch_add(1, std::memory_order_relaxed);
    Memos().armed.Note(armGeneration.fetch_add(1, std::memory_order_acq_rel) + 1, file, mode, counterFile,
                       locksChecked);
}

void ForgetKeptReads(HANDLE file) {
    const std::lock_guard<ShortLock> lock(registryMutex);
    ForgetLookups();
    if (countedWriters.load(std::memory_order_relaxed) != 0 && CountedWriters().erase(file) != 0)
        countedWriters.fetch_sub(1, std::memory_order_relaxed);
    if (armedCount.load(std::memory_order_relaxed) == 0) return;
    const auto it = Registry().find(file);
    if (it == Registry().end()) return;
    Settle(it->second.get(), file, true);
    if (it->second->lockWords) lockWordCount.fetch_sub(1, std::memory_order_relaxed);
    Registry().erase(it);
    armedCount.fetch_sub(1, std::memory_order_relaxed);
    armGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void SettleKeptPosition(HANDLE file) {
    if (owedCount.load(std::memory_order_relaxed) == 0) return;
    const std::lock_guard<ShortLock> lock(registryMutex);
    if (Kept* k = Lookup(file)) Settle(k, file, true);
}

void ForgetKeptPosition(HANDLE file) {
    if (owedCount.load(std::memory_order_relaxed) == 0) return;
    const std::lock_guard<ShortLock> lock(registryMutex);
    if (Kept* k = Lookup(file)) Settle(k, file, false);
}

bool OweKeptPosition(HANDLE file, uint64_t position) {
    if (armedCount.load(std::memory_order_relaxed) == 0) return false;
    const std::lock_guard<ShortLock> lock(registryMutex);
    Kept* k = Lookup(file);
    if (!k) return false;
    Owe(k, position);
    return true;
}

void CountWritesOf(HANDLE file) {
    if (file == INVALID_HANDLE_VALUE) return;
    const std::lock_guard<ShortLock> lock(registryMutex);
    ForgetLookups();
    if (CountedWriters().insert(file).second) countedWriters.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The steps of a counted write and of its end (registryMutex held).
CountedWrite BeginCountedWriteHeld(HANDLE file) {
    CountedWrite write;
    if (!CountsWrites(file)) return write;
    const uint64_t value = AddToCounter(file, Lookup(file), KEPT_WRITING + 2, &write.counted);
    write.before = value - KEPT_WRITING - 2;
    return write;
}

void EndCountedWriteHeld(HANDLE file, const CountedWrite& write) {
    bool added = false;
    Kept* k = Lookup(file);
    const uint64_t value = AddToCounter(file, k, 2 - KEPT_WRITING, &added);
    // Only this write moved the counter since the handle last saw it: what it keeps is the
    // file's (the write brought the bytes it overlaps in step) and stays valid.
    if (added && k && k->counted && k->valid && k->counterSeen == write.before &&
        value == write.before + 4)
        k->counterSeen = value;
}

void PatchKeptWriteHeld(HANDLE file, uint64_t offset, const void* bytes, uint64_t count);
void PatchKept(Kept* k, uint64_t offset, const void* bytes, uint64_t count);

} // namespace

CountedWrite BeginCountedWrite(HANDLE file) {
    if (countedWriters.load(std::memory_order_relaxed) == 0) return CountedWrite{};
    const std::lock_guard<ShortLock> lock(registryMutex);
    return BeginCountedWriteHeld(file);
}

void EndCountedWrite(HANDLE file, const CountedWrite& write) {
    if (!write.counted) return;
    const std::lock_guard<ShortLock> lock(registryMutex);
    EndCountedWriteHeld(file, write);
}

CountedWrite BeginKeptWrite(HANDLE file, bool forgetPosition, bool count) {
    const bool owed = forgetPosition && owedCount.load(std::memory_order_relaxed) != 0;
    const bool counts = count && countedWriters.load(std::memory_order_relaxed) != 0;
    if (!owed && !counts) return CountedWrite{};
    const std::lock_guard<ShortLock> lock(registryMutex);
    if (owed)
        if (Kept* k = Lookup(file)) Settle(k, file, false);
    return counts ? BeginCountedWriteHeld(file) : CountedWrite{};
}

namespace {

// The end of a write of total bytes from `at` (-1: unknown) in one look at the registry: what
// the handle keeps follows it (patch(k) brings the bytes it overlaps in step when it
// succeeded, else its range is dropped, or everything where it wrote is unknown), then the
// counted write ends.
template <class Patch>
void EndWriteOf(HANDLE file, int64_t at, uint64_t total, bool succeeded, const CountedWrite& write, Patch patch) {
    const bool kept = total != 0 && armedCount.load(std::memory_order_relaxed) != 0;
    if (!kept && !write.counted) return;
    const std::lock_guard<ShortLock> lock(registryMutex);
    if (kept) {
        if (at < 0) {
            if (Kept* k = Lookup(file)) DropOverlapping(k, 0, ~0ull);
        } else if (!succeeded) {
            if (Kept* k = Lookup(file)) DropOverlapping(k, static_cast<uint64_t>(at), total);
        } else {
            patch(static_cast<uint64_t>(at));
        }
    }
    if (write.counted) EndCountedWriteHeld(file, write);
}

} // namespace

void EndKeptWrite(HANDLE file, int64_t at, const void* bytes, uint64_t count, bool succeeded,
                  const CountedWrite& write) {
    EndWriteOf(file, at, count, succeeded, write,
               [&](uint64_t offset) { PatchKeptWriteHeld(file, offset, bytes, count); });
}

void EndKeptGatherWrite(HANDLE file, int64_t at, const FILE_WRITE_SEGMENT* segments, uint32_t count, bool succeeded,
                        const CountedWrite& write) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) total += segments[i].length;
    EndWriteOf(file, at, total, succeeded, write, [&](uint64_t offset) {
        for (uint32_t i = 0; i < count; offset += segments[i].length, ++i)
            if (segments[i].length) PatchKeptWriteHeld(file, offset, segments[i].buffer, segments[i].length);
    });
}

void EndKeptPiecesWrite(HANDLE file, const FILE_WRITE_PIECE* pieces, uint32_t count, uint32_t written,
                        const CountedWrite& write) {
    const bool kept = count != 0 && armedCount.load(std::memory_order_relaxed) != 0;
    if (!kept && !write.counted) return;
    const std::lock_guard<ShortLock> lock(registryMutex);
    Kept* const k = kept ? Lookup(file) : nullptr;
    for (uint32_t i = 0; k && i < count && i <= written; ++i) {
        uint64_t offset = pieces[i].offset;
        for (DWORD s = 0; s < pieces[i].count; offset += pieces[i].segments[s].length, ++s) {
            const FILE_WRITE_SEGMENT& segment = pieces[i].segments[s];
            if (segment.length == 0) continue;
            if (i < written)
                PatchKept(k, offset, segment.buffer, segment.length);
            else
                DropOverlapping(k, offset, segment.length);
        }
    }
    if (write.counted) EndCountedWriteHeld(file, write);
}

KeptMode KeptReadMode(HANDLE file) {
    const std::lock_guard<ShortLock> lock(registryMutex);
    const Kept* k = Lookup(file);
    return k ? k->mode : KeptMode::OFF;
}

bool KeepsBlocksOf(HANDLE file, uint64_t offset, uint32_t count, uint64_t start, uint32_t span) {
    if (!KeepsAny()) return false;
    const std::lock_guard<ShortLock> lock(registryMutex);
    const Kept* k = Lookup(file);
    if (!k || k->mode == KeptMode::OFF) return false;
    // The look of the read just before (FindKeptRead) found that nothing can be kept now (a
    // counted change under way): the blocks would only be read to be thrown away.
    if (!k->valid) return false;
    if (k->mode == KeptMode::ALONE) return true;
    // A counted table file's header and schema (below its object-ID table) are kept read by
    // read: they are read first after every counted change, often of a file that ends inside
    // the block.
    if (k->lockWords && offset < k->lockBegin) return false;
    return Keepable(*k, offset, count) && Unlocked(*k, file, start, span);
}

void SetKeptLockArea(HANDLE file, uint64_t begin, uint64_t end) {
    if (lockWordCount.load(std::memory_order_relaxed) == 0) return;
    const std::lock_guard<ShortLock> lock(registryMutex);
    Kept* k = Lookup(file);
    if (!k || !k->lockWords) return;
    if (k->lockAreaKnown && (k->lockBegin != begin || k->lockEnd != end)) k->Drop();
    k->lockBegin = begin;
    k->lockEnd = end;
    k->lockAreaKnown = true;
}

namespace {

// Whether what k keeps is in step with the file as the handle's own changes leave it: valid and
// no counted change that reaches every handle since.  Its counter is not looked at: a write or
// cut of the handle's own (its counter odd meanwhile, also through a whole write group) brings
// the kept bytes in step, and the end of its counted write keeps them valid only when nothing
// else moved the counter (EndCountedWriteHeld).
bool InStep(const Kept& k) {
    return k.valid && EpochOf(k) == k.epochSeen;
}

// Copies the kept bytes [offset, offset + count) into buffer, *have of them (with short: also
// a read that runs past the kept end of the file, up to it); false when they are not kept.
// Looks at nothing but what is kept.
bool CopyKept(Kept* k, uint64_t offset, void* buffer, uint32_t count, bool shortOk, uint64_t* have) {
    const char* from = nullptr;
    *have = count;
    if (count != 0 && Keepable(*k, offset, count)) {
        if (offset / BLOCK == (offset + count - 1) / BLOCK) {
            if (const KeptBlock* block = k->FindBlock(offset / BLOCK))
                from = block->bytes + offset % BLOCK;
        } else if (CopyFromBlocks(*k, offset, static_cast<uint8_t*>(buffer), count)) {
            return true;
        }
    }
    if (!from) {
        auto it = k->reads.upper_bound(offset);
        if (it == k->reads.begin()) return false;
        --it;
        const uint64_t end = it->first + it->second.size();
        if (end < offset + count) {
            // Short: only a read that runs past the kept end of the file, with the bytes up to it.
            if (!shortOk || !k->sizeKnown || end != k->size || end <= offset) return false;
            *have = end - offset;
        }
        from = it->second.data() + (offset - it->first);
    }
    std::memcpy(buffer, from, *have);
    return true;
}

// Keeps count bytes at offset in k (whole aligned blocks apart); k keeps what it kept when
// there is no memory for them.
void KeepIn(Kept* k, uint64_t offset, const void* bytes, uint32_t count) {
    if (k->bytes + count + ENTRY_OVERHEAD > KEPT_READ_BYTES) k->Drop();
    if (offset % BLOCK == 0 && count % BLOCK == 0) {
        const char* from = static_cast<const char*>(bytes);
        for (uint64_t b = 0; b < count / BLOCK; ++b) {
            const uint64_t key = BlockKey(offset / BLOCK + b);
            KeptBlock* block = k->blocks.Find(key);
            if (!block) {
                // No memory for the block or its slot: it is simply not kept.
                block = k->TakeBlock();
                if (!block) return;
                k->BlocksChange();
                if (!k->blocks.Insert(key, block)) {
                    k->GiveUp(block);
                    return;
                }
                k->bytes += BLOCK + ENTRY_OVERHEAD;
            }
            std::memcpy(block->bytes, from + b * BLOCK, BLOCK);
        }
        return;
    }
    std::string& entry = k->ReadAt(offset);
    if (entry.size() > count) return; // a longer read from the same offset stays
    k->bytes += count - entry.size() + (entry.empty() ? ENTRY_OVERHEAD : 0);
    entry.assign(static_cast<const char*>(bytes), count);
    if (count > k->longest) k->longest = count;
    k->readsBegin = std::min(k->readsBegin, offset);
    k->readsEnd = std::max(k->readsEnd, offset + count);
}

// Whether k may keep count bytes at offset (whole blocks keep the lock words they hold, which
// FindKeptRead never gives).
bool MayKeep(const Kept& k, uint64_t offset, uint64_t count) {
    return (offset % BLOCK == 0 && count % BLOCK == 0) || Keepable(k, offset, count);
}

} // namespace

bool FindKeptRead(HANDLE file, uint64_t offset, void* buffer, uint32_t count, DWORD* done) {
    if (!KeepsAny()) return false;
    const std::lock_guard<ShortLock> lock(registryMutex);
    Kept* k = Lookup(file);
    // The lock look comes before the counter's: the kept bytes are the file's from their read
    // to the counter's look, so they are what a read at the time of the lock look gives.
    if (!k || !LockAndCounterAllow(k, file, offset, count)) return false;
    uint64_t have = 0;
    if (!CopyKept(k, offset, buffer, count, done != nullptr, &have)) return false;
    if (done) *done = static_cast<DWORD>(have);
    Owe(k, offset + have);
    return true;
}

void PrefetchKeptRead(HANDLE file, uint64_t offset, uint32_t count) {
    if (!KeepsAny() || count == 0) return;
    const std::lock_guard<ShortLock> lock(registryMutex);
    Kept* k = Lookup(file);
    const KeptBlock* block = k ? k->FindBlock(offset / BLOCK) : nullptr;
    if (!block) return;
    const uint64_t inBlock = offset % BLOCK;
    const uint64_t end = std::min<uint64_t>(BLOCK, inBlock + count);
    for (uint64_t at = inBlock & ~uint64_t{63}; at < end; at += 64) __builtin_prefetch(block->bytes + at);
}

void KeepRead(HANDLE file, uint64_t offset, const void* bytes, uint32_t count) {
    if (!KeepsAny() || count == 0) return;
    const std::lock_guard<ShortLock> lock(registryMutex);
    Kept* k = Lookup(file);
    if (!k || !StillValid(k) || !MayKeep(*k, offset, count)) return;
    KeepIn(k, offset, bytes, count);
}

void KeepOwnWrite(HANDLE file, uint64_t offset, const void* bytes, uint32_t count) {
    if (!KeepsAny() || count == 0) return;
    const uint64_t start = offset - offset % BLOCK;
    const auto before = static_cast<uint32_t>(offset - start);
    std::vector<uint8_t> joined(before + uint64_t{count});
    const std::lock_guard<ShortLock> lock(registryMutex);
    Kept* k = Lookup(file);
    if (!k || !InStep(*k) || !MayKeep(*k, start, joined.size())) return;
    uint64_t have = 0;
    if (before != 0 && !CopyKept(k, start, joined.data(), before, false, &have)) return;
    std::memcpy(joined.data() + before, bytes, count);
    KeepIn(k, start, joined.data(), static_cast<uint32_t>(joined.size()));
}

void NoteKeptCut(HANDLE file, uint64_t size) {
    if (armedCount.load(std::memory_order_relaxed) == 0) return;
    const std::lock_guard<ShortLock> lock(registryMutex);
    Kept* k = Lookup(file);
    if (!k) return;
    const bool inStep = enabled.load(std::memory_order_relaxed) && InStep(*k);
    // The kept bytes of the aligned block that the new end cuts, up to it.
    const uint64_t start = size - size % BLOCK;
    const auto head = static_cast<uint32_t>(size - start);
    uint8_t block[BLOCK];
    uint64_t have = 0;
    const bool keptHead = inStep && head != 0 && CopyKept(k, start, block, head, false, &have);
    DropOverlapping(k, size, ~0ull - size);
    if (!inStep) return;
    if (keptHead && MayKeep(*k, start, head)) KeepIn(k, start, block, head);
    k->size = size;
    k->sizeKnown = true;
}

void PatchKeptWrite(HANDLE file, uint64_t offset, const void* bytes, uint64_t count) {
    if (armedCount.load(std::memory_order_relaxed) == 0 || count == 0) return;
    const std::lock_guard<ShortLock> lock(registryMutex);
    PatchKeptWriteHeld(file, offset, bytes, count);
}

namespace {

void PatchKeptWriteHeld(HANDLE file, uint64_t offset, const void* bytes, uint64_t count) {
    if (Kept* k = Lookup(file)) PatchKept(k, offset, bytes, count);
}

// The same for the entry already looked up (a batch of pieces looks it up once).
void PatchKept(Kept* k, uint64_t offset, const void* bytes, uint64_t count) {
    if (k->sizeKnown && offset + count > k->size) k->size = offset + count;
    const uint8_t* from = static_cast<const uint8_t*>(bytes);
    EachBlock(k, offset, count, [&](uint64_t b, KeptBlock* block) {
        const uint64_t start = b * BLOCK;
        const uint64_t begin = std::max(start, offset), end = std::min(start + BLOCK, offset + count);
        std::memcpy(block->bytes + (begin - start), from + (begin - offset), end - begin);
    });
    if (offset >= k->readsEnd || offset + count <= k->readsBegin) return;
    for (auto it = k->reads.lower_bound(offset > k->longest ? offset - k->longest : 0);
         it != k->reads.end() && it->first < offset + count; ++it) {
        const uint64_t begin = it->first > offset ? it->first : offset;
        const uint64_t end = std::min<uint64_t>(it->first + it->second.size(), offset + count);
        if (begin < end) std::memcpy(it->second.data() + (begin - it->first), from + (begin - offset), end - begin);
    }
}

} // namespace

void NoteKeptWrite(HANDLE file, uint64_t offset, uint64_t count) {
    if (armedCount.load(std::memory_order_relaxed) == 0) return;
    const std::lock_guard<ShortLock> lock(registryMutex);
    if (Kept* k = Lookup(file)) DropOverlapping(k, offset, count);
}

bool FindKeptSize(HANDLE file, uint64_t* size) {
    if (!KeepsAny()) return false;
    const std::lock_guard<ShortLock> lock(registryMutex);
    Kept* k = Lookup(file);
    if (!k || !Validate(k) || !k->sizeKnown) return false;
    *size = k->size;
    return true;
}

void KeepSize(HANDLE file, uint64_t size) {
    if (!KeepsAny()) return;
    const std::lock_guard<ShortLock> lock(registryMutex);
    Kept* k = Lookup(file);
    if (!k || !StillValid(k)) return;
    k->size = size;
    k->sizeKnown = true;
}

namespace {

// The counter of the table file (through its entry's view when it has one), registryMutex
// held: never through ReadChangeCounter, whose look at the registry takes the mutex.
bool ReadTableCounter(HANDLE tableFile, const Kept* k, uint64_t* value) {
    if (k != nullptr && k->counterFile == tableFile) return ReadCounterOf(*k, value);
    return counterGet.load(std::memory_order_relaxed)(tableFile, value) != FALSE;
}

// One step of a counted change of the table file (registryMutex held): to odd at its begin
// (by 2 from an odd value), to even at its end (nothing when it is even).  In a change of the
// table's own handles, the table file's own counted handle keeps what it keeps, and marks the
// change as its own, when the counter was where the handle last saw it and only this step
// moved it.
void StepChangeCounter(HANDLE tableFile, bool begin, FileChangeReach reach) {
    Kept* k = Lookup(tableFile);
    uint64_t value = 0;
    if (!ReadTableCounter(tableFile, k, &value)) return;
    const bool odd = (value & 1) != 0;
    if (!begin && !odd) return;
    const uint64_t step = begin && odd ? 2 : 1;
    bool added = false;
    const uint64_t now = AddToCounter(tableFile, k != nullptr && k->counterFile == tableFile ? k : nullptr, step, &added);
    if (k == nullptr || !k->counted) return;
    const bool own = reach == FileChangeReach::OWN_HANDLES && added && k->valid && k->counterFile == tableFile && k->counterSeen == value && now == value + step;
    if (own) k->counterSeen = now;
    k->ownChange = own && begin;
}

} // namespace

// The counter goes odd at a change's begin and even at its end.  A writer that died inside its
// change left it odd: the next begin then moves it by 2, to an odd value nobody has seen, and
// its end to an even one nobody has seen.  The changes of one file exclude each other (under
// the table's mutex, or in the exclusive transaction of a schema change), so reading and adding
// do not race.
void BeginFileChange(HANDLE tableFile, FileChangeReach reach) {
    anyChangeEpoch.fetch_add(1, std::memory_order_acq_rel);
    if (reach == FileChangeReach::EVERY_HANDLE) changeEpoch.fetch_add(1, std::memory_order_acq_rel);
    if (tableFile == INVALID_HANDLE_VALUE) return;
    const std::lock_guard<ShortLock> lock(registryMutex);
    StepChangeCounter(tableFile, true, reach);
}

void EndFileChange(HANDLE tableFile, FileChangeReach reach) {
    if (tableFile != INVALID_HANDLE_VALUE) {
        const std::lock_guard<ShortLock> lock(registryMutex);
        StepChangeCounter(tableFile, false, reach);
    }
    anyChangeEpoch.fetch_add(1, std::memory_order_acq_rel);
    if (reach == FileChangeReach::EVERY_HANDLE) changeEpoch.fetch_add(1, std::memory_order_acq_rel);
}
