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
    std::free(slots_);
}

void PageCache::SetLimit(uint64_t bytes) {
    assert(used_ == 0);
    limit_ = bytes;
}

uint32_t PageCache::Home(uint64_t offset) const {
    return static_cast<uint32_t>((offset * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
}

PageCache::Slot* PageCache::Lookup(uint64_t offset) {
    if (!slots_ || offset == 0) return nullptr;
    for (uint32_t i = Home(offset);; i = (i + 1) & mask_) {
        if (slots_[i].offset == offset) return &slots_[i];
        if (slots_[i].offset == 0) return nullptr;
    }
}

const uint8_t* PageCache::Find(uint64_t offset, uint32_t* length) {
    Slot* slot = Lookup(offset);
    if (!slot) return nullptr;
    slot->referenced = true;
    *length = slot->length;
    return slot->image;
}

// Frees the image at slot i and closes the gap: every later entry of the probe run whose home
// does not lie cyclically in (gap, its place] moves back into the gap.
void PageCache::RemoveAt(uint32_t i) {
    bytes_ -= slots_[i].capacity;
    if (slots_[i].dirty) --dirtyPages_, dirtyBytes_ -= slots_[i].capacity;
    std::free(slots_[i].image);
    --used_;
    for (uint32_t j = (i + 1) & mask_; slots_[j].offset != 0; j = (j + 1) & mask_) {
        const uint32_t home = Home(slots_[j].offset);
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        slots_[i] = slots_[j];
        i = j;
    }
    slots_[i] = Slot{};
}

void PageCache::Drop(uint64_t offset) {
    if (Slot* slot = Lookup(offset)) RemoveAt(static_cast<uint32_t>(slot - slots_));
}

// A grown table is given up rather than swept, so that a manager that serves many short calls
// after a long one does not sweep the long one's table at the end of each.
void PageCache::Clear() {
    if (!slots_) return;
    for (uint32_t i = 0, left = used_; left != 0; ++i)
        if (slots_[i].offset != 0) std::free(slots_[i].image), --left;
    if (mask_ + 1 > KEPT_SLOTS) {
        std::free(slots_);
        slots_ = nullptr;
        mask_ = 0;
    } else if (used_ != 0) {
        std::memset(slots_, 0, sizeof(Slot) * (mask_ + 1));
    }
    used_ = 0;
    bytes_ = 0;
    hand_ = 0;
    dirtyPages_ = 0;
    dirtyBytes_ = 0;
}

bool PageCache::IsDirty(uint64_t offset) {
    const Slot* slot = Lookup(offset);
    return slot && slot->dirty;
}

void PageCache::CollectDirty(DirtyPage* out) const {
    if (dirtyPages_ == 0) return;
    for (uint32_t i = 0; i <= mask_; ++i)
        if (slots_[i].offset != 0 && slots_[i].dirty) *out++ = {slots_[i].offset, slots_[i].image, slots_[i].length};
}

void PageCache::MarkClean(uint64_t offset) {
    Slot* slot = Lookup(offset);
    if (!slot || !slot->dirty) return;
    slot->dirty = false;
    --dirtyPages_;
    dirtyBytes_ -= slot->capacity;
}

void PageCache::MarkAllClean() {
    if (dirtyPages_ != 0)
        for (uint32_t i = 0; i <= mask_; ++i) slots_[i].dirty = false;
    dirtyPages_ = 0;
    dirtyBytes_ = 0;
}

bool PageCache::Grow() {
    const uint32_t count = slots_ ? 2 * (mask_ + 1) : FIRST_SLOTS;
    Slot* grown = static_cast<Slot*>(std::calloc(count, sizeof(Slot)));
    if (!grown) return false;
    Slot* old = slots_;
    const uint32_t oldCount = old ? mask_ + 1 : 0;
    slots_ = grown;
    mask_ = count - 1;
    hand_ = 0;
    for (uint32_t k = 0; k < oldCount; ++k) {
        if (old[k].offset == 0) continue;
        uint32_t i = Home(old[k].offset);
        while (slots_[i].offset != 0) i = (i + 1) & mask_;
        slots_[i] = old[k];
    }
    std::free(old);
    return true;
}

// Evicts clean pages in clock order until length more bytes fit under the limit: a referenced
// page loses its bit and is passed over once; a dirty page is passed over always.  Stops when
// only dirty pages are left.
void PageCache::EvictFor(uint32_t length) {
    while (bytes_ > dirtyBytes_ && bytes_ + length > limit_) {
        hand_ &= mask_;
        Slot& slot = slots_[hand_];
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
    if (Slot* slot = Lookup(offset)) {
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
        RemoveAt(static_cast<uint32_t>(slot - slots_));
    }
    if (length == 0 || length > limit_) return false;
    EvictFor(length);
    if (bytes_ + length > limit_) return false;
    if ((!slots_ || 2 * (used_ + 1) > mask_ + 1) && !Grow()) return false;
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(length));
    if (!copy) return false;
    std::memcpy(copy, image, length);
    uint32_t i = Home(offset);
    while (slots_[i].offset != 0) i = (i + 1) & mask_;
    slots_[i] = Slot{offset, copy, length, length, true, dirty};
    ++used_;
    bytes_ += length;
    if (dirty) ++dirtyPages_, dirtyBytes_ += length;
    return true;
}
