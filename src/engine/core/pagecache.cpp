// The index-file page cache of one engine call: an open-addressed table of page images with
// clock eviction.
#include "core/pagecache.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>

namespace {

// A call that reads one tree path keeps a handful of pages: the first table is small (its
// zeroing is paid by every call), and grows by doubling.  Clear keeps a table up to
// KEPT_SLOTS for the next call of a manager that serves many.
constexpr uint32_t FIRST_SLOTS = 8;
constexpr uint32_t KEPT_SLOTS = 64;

std::atomic<uint64_t> g_limit{PAGE_CACHE_BYTES};

} // namespace

void SetPageCacheLimit(uint64_t bytes) {
    g_limit.store(bytes, std::memory_order_relaxed);
}

uint64_t PageCacheLimit() {
    return g_limit.load(std::memory_order_relaxed);
}

PageCache::~PageCache() {
    Clear();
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
    std::free(slot.image);
    table_.RemoveAt(i);
}

void PageCache::Drop(uint64_t offset) {
    if (Slot* slot = table_.Lookup(offset)) RemoveAt(static_cast<uint32_t>(slot - table_.slots));
}

// A grown table is given up rather than swept, so that a manager that serves many short calls
// after a long one does not sweep the long one's table at the end of each.
void PageCache::Clear() {
    for (uint32_t i = 0, left = table_.used; left != 0; ++i)
        if (table_.slots[i].offset != 0) std::free(table_.slots[i].image), --left;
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
        if (!table_.Grow(FIRST_SLOTS)) return false;
        hand_ = 0;
    }
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(length));
    if (!copy) return false;
    std::memcpy(copy, image, length);
    table_.Place(Slot{offset, copy, length, length, true, dirty});
    bytes_ += length;
    if (dirty) ++dirtyPages_, dirtyBytes_ += length;
    return true;
}
