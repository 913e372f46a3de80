// The index-file page cache of one engine call: an open-addressed table of page images with
// clock eviction.
#include "core/pagecache.h"

#include "core/shortlock.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// A call that reads one tree path keeps a handful of pages: the first table is small (its
// zeroing is paid by every call), and grows by doubling.  Clear keeps a table up to
// KEPT_SLOTS for the next call of a manager that serves many.
constexpr uint32_t FIRST_SLOTS = 8;
constexpr uint32_t KEPT_SLOTS = 64;

std::atomic<uint64_t> g_limit{PAGE_CACHE_BYTES};

// The memory that ended caches leave for the next ones: a manager lives for one engine call, so
// every call would otherwise allocate and free its slot table and the image of every page it
// visits.  Images of up to POOLED_IMAGE_BYTES and tables of up to KEPT_SLOTS slots (given back
// zeroed) wait here, at most POOLED_IMAGES and POOLED_TABLES of them; what does not fit is freed.
// Only memory waits: an image taken is written whole before its page is kept in it.
constexpr uint32_t POOLED_IMAGES = 32;
constexpr uint32_t POOLED_IMAGE_BYTES = 64u << 10;
constexpr uint32_t POOLED_TABLES = 8;

struct Pool {
    ShortLock lock;
    uint32_t images = 0;
    uint32_t tables = 0;
    struct Image {
        uint8_t* bytes;
        uint32_t capacity;
    } image[POOLED_IMAGES] = {};
    struct Table {
        void* slots;
        uint32_t count;
    } table[POOLED_TABLES] = {};
};
constinit Pool g_pool;

// An image of at least length and at most `most` bytes (the cache counts what its images hold
// against its bound), its capacity in *capacity; null when there is no memory.
uint8_t* TakeImage(uint32_t length, uint64_t most, uint32_t* capacity) {
    if (length <= POOLED_IMAGE_BYTES) {
        const std::lock_guard<ShortLock> lock(g_pool.lock);
        for (uint32_t i = g_pool.images; i-- > 0;) {
            const Pool::Image found = g_pool.image[i];
            if (found.capacity < length || found.capacity > most) continue;
            g_pool.image[i] = g_pool.image[--g_pool.images];
            *capacity = found.capacity;
            return found.bytes;
        }
    }
    *capacity = length;
    return static_cast<uint8_t*>(std::malloc(length));
}

// Gives an image back (pool lock held).
void GiveImageHeld(uint8_t* bytes, uint32_t capacity) {
    if (capacity <= POOLED_IMAGE_BYTES && g_pool.images < POOLED_IMAGES)
        g_pool.image[g_pool.images++] = {bytes, capacity};
    else
        std::free(bytes);
}

void GiveImage(uint8_t* bytes, uint32_t capacity) {
    const std::lock_guard<ShortLock> lock(g_pool.lock);
    GiveImageHeld(bytes, capacity);
}

// A zeroed table waiting in the pool (its slot count in *count), or null.
void* TakeTable(uint32_t* count) {
    const std::lock_guard<ShortLock> lock(g_pool.lock);
    if (g_pool.tables == 0) return nullptr;
    const Pool::Table found = g_pool.table[--g_pool.tables];
    *count = found.count;
    return found.slots;
}

// Gives a zeroed table of count slots back.
void GiveTable(void* slots, uint32_t count) {
    {
        const std::lock_guard<ShortLock> lock(g_pool.lock);
        if (count <= KEPT_SLOTS && g_pool.tables < POOLED_TABLES) {
            g_pool.table[g_pool.tables++] = {slots, count};
            return;
        }
    }
    std::free(slots);
}

} // namespace

void SetPageCacheLimit(uint64_t bytes) {
    g_limit.store(bytes, std::memory_order_relaxed);
}

uint64_t PageCacheLimit() {
    return g_limit.load(std::memory_order_relaxed);
}

PageCache::~PageCache() {
    Clear(); // leaves a table of at most KEPT_SLOTS zeroed slots, or none
    const uint32_t count = table_.Capacity();
    if (Slot* slots = table_.Release()) GiveTable(slots, count);
}

void PageCache::SetLimit(uint64_t bytes) {
    assert(table_.used == 0);
    limit_ = bytes;
}

const uint8_t* PageCache::Find(uint64_t offset, uint32_t* length) {
    Slot* slot = table_.Lookup(offset);
    if (!slot) return nullptr;
    slot->referenced = true;
    *length = slot->length;
    return slot->image;
}

// Frees the image at slot i and closes the gap (a later entry may move into slot i).
void PageCache::RemoveAt(uint32_t i) {
    const Slot& slot = table_.slots[i];
    bytes_ -= slot.capacity;
    if (slot.dirty) --dirtyPages_, dirtyBytes_ -= slot.capacity;
    GiveImage(slot.image, slot.capacity);
    table_.RemoveAt(i);
}

void PageCache::Drop(uint64_t offset) {
    if (Slot* slot = table_.Lookup(offset)) RemoveAt(static_cast<uint32_t>(slot - table_.slots));
}

// A grown table is given up rather than swept, so that a manager that serves many short calls
// after a long one does not sweep the long one's table at the end of each.
void PageCache::Clear() {
    if (table_.used != 0) {
        const std::lock_guard<ShortLock> lock(g_pool.lock);
        // The slots are emptied one by one as their images go (a call keeps a few pages in a
        // table of up to KEPT_SLOTS): Reset then finds nothing to zero.
        for (uint32_t i = 0, left = table_.used; left != 0; ++i) {
            Slot& slot = table_.slots[i];
            if (slot.offset == 0) continue;
            GiveImageHeld(slot.image, slot.capacity);
            slot = Slot{};
            --left;
        }
        table_.used = 0;
    }
    table_.Reset(KEPT_SLOTS);
    bytes_ = 0;
    hand_ = 0;
    dirtyPages_ = 0;
    dirtyBytes_ = 0;
}

bool PageCache::IsDirty(uint64_t offset) {
    const Slot* slot = table_.Lookup(offset);
    return slot && slot->dirty;
}

void PageCache::CollectDirty(DirtyPage* out) const {
    if (dirtyPages_ == 0) return;
    for (uint32_t i = 0; i < table_.Capacity(); ++i) {
        const Slot& slot = table_.slots[i];
        if (slot.offset != 0 && slot.dirty) *out++ = {slot.offset, slot.image, slot.length};
    }
}

void PageCache::MarkClean(uint64_t offset) {
    Slot* slot = table_.Lookup(offset);
    if (!slot || !slot->dirty) return;
    slot->dirty = false;
    --dirtyPages_;
    dirtyBytes_ -= slot->capacity;
}

void PageCache::MarkAllClean() {
    if (dirtyPages_ != 0)
        for (uint32_t i = 0; i < table_.Capacity(); ++i) table_.slots[i].dirty = false;
    dirtyPages_ = 0;
    dirtyBytes_ = 0;
}

// Evicts clean pages in clock order until length more bytes fit under the limit: a referenced
// page loses its bit and is passed over once; a dirty page is passed over always.  Stops when
// only dirty pages are left.
void PageCache::EvictFor(uint32_t length) {
    while (bytes_ > dirtyBytes_ && bytes_ + length > limit_) {
        hand_ &= table_.mask;
        Slot& slot = table_.slots[hand_];
        if (slot.offset == 0 || slot.dirty) {
            ++hand_;
        } else if (slot.referenced) {
            slot.referenced = false;
            ++hand_;
        } else {
            RemoveAt(hand_); // an entry shifted back into this slot is looked at next
        }
    }
}

bool PageCache::Store(uint64_t offset, const uint8_t* image, uint32_t length, bool dirty) {
    assert(offset != 0);
    if (Slot* slot = table_.Lookup(offset)) {
        if (slot->capacity >= length) {
            std::memcpy(slot->image, image, length);
            slot->length = length;
            slot->referenced = true;
            if (dirty && !slot->dirty) {
                slot->dirty = true;
                ++dirtyPages_;
                dirtyBytes_ += slot->capacity;
            } else if (!dirty && slot->dirty) {
                MarkClean(offset);
            }
            return true;
        }
        RemoveAt(static_cast<uint32_t>(slot - table_.slots));
    }
    if (length == 0 || length > limit_) return false;
    EvictFor(length);
    if (bytes_ + length > limit_) return false;
    if (!table_.Roomy()) {
        uint32_t count = 0;
        if (table_.slots == nullptr)
            if (void* pooled = TakeTable(&count)) table_.Adopt(static_cast<Slot*>(pooled), count);
        if (!table_.Roomy() && !table_.Grow(FIRST_SLOTS)) return false;
        hand_ = 0;
    }
    uint32_t capacity = 0;
    const uint64_t most = std::min<uint64_t>(uint64_t{length} * 2, limit_ - bytes_);
    uint8_t* copy = TakeImage(length, most, &capacity);
    if (!copy) return false;
    std::memcpy(copy, image, length);
    table_.Place(Slot{offset, copy, length, capacity, true, dirty});
    bytes_ += capacity;
    if (dirty) ++dirtyPages_, dirtyBytes_ += capacity;
    return true;
}
