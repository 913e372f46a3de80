// The index-file page cache of one engine call.
//
// An AtomicManager lives for one call, under the table's named mutex, so no other process
// changes the table's index file meanwhile.  The cache keeps the latest image of the
// index-file pages that the call has read or written, so that a page the call visits again
// (every level of a tree on every insert, the pages of a bulk flush or rebuild, the object
// lists of one object's words) travels through a system call once per call instead of once per
// visit.  The manager fills it on reads, replaces an entry on each write, and drops entries on
// frees, allocations and resizes; it is emptied when the call's work ends (Attach, DropChanges,
// destruction).  What the cache holds is exactly what a read from the file (or from the page's
// shadow slot) would give, so no stored byte and no answer depends on it.
//
// Dirty pages: the manager may keep a written page here instead of writing it at once (write-
// back, core/atomic.h).  A dirty image is the only copy of the page's latest bytes until the
// manager writes it and marks it clean: it is never evicted, and Store answers false when a
// dirty page cannot be kept, so that the manager writes it through instead.
//
// Bounded: at most PAGE_CACHE_BYTES of images; beyond that the least recently used clean pages
// are evicted in clock order (a referenced bit per entry, a hand sweeping the slots).  Memory
// that cannot be had only means a page is not kept: the cache never fails.
//
// Layout: an open-addressed table of slots (core/offsetindex.h: linear probing, deletion by
// backward shift), keyed by file offset; offset 0 marks an empty slot (no page lies at offset
// 0).  The table is allocated on the first Store and kept at most half full; Clear gives up one
// grown past 64 slots.  A cache that ends leaves its table and its images (memory only) in a
// small process-wide pool, from which the next caches take theirs before allocating.
#pragma once

#include "core/offsetindex.h"

#include <cstdint>

constexpr uint64_t PAGE_CACHE_BYTES = uint64_t{16} << 20;

// The bound of the caches made from now on, for the whole process (PAGE_CACHE_BYTES at start).
// With 0 a cache keeps no page, so that every visit reads the file: the tests compare the files
// written both ways.
void SetPageCacheLimit(uint64_t bytes);
uint64_t PageCacheLimit();

class PageCache {
public:
    PageCache() : limit_(PageCacheLimit()) {}
    explicit PageCache(uint64_t byteLimit) : limit_(byteLimit) {}
    ~PageCache();
    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;

    // The image of the page at offset and its length, or null when it is not kept.
    const uint8_t* Find(uint64_t offset, uint32_t* length);
    // Keeps a copy of the page (length bytes), replacing any image of the same offset, clean
    // or dirty.  False when the copy is not kept (over the bound with only dirty pages left,
    // or no memory); any older image of the offset is then gone.
    bool Store(uint64_t offset, const uint8_t* image, uint32_t length, bool dirty = false);
    // Whether the page at offset is kept dirty.
    bool IsDirty(uint64_t offset);
    // The dirty pages, in no order: their offsets, images and lengths (valid until the next
    // Store, Drop or Clear).
    struct DirtyPage {
        uint64_t offset;
        const uint8_t* image;
        uint32_t length;
    };
    void CollectDirty(DirtyPage* out) const;
    // Calls f(offset, image, length) for every clean page, in no order.
    template <class F> void ForEachClean(F f) const {
        for (uint32_t i = 0; i < table_.Capacity(); ++i) {
            const Slot& slot = table_.slots[i];
            if (slot.offset != 0 && !slot.dirty) f(slot.offset, static_cast<const uint8_t*>(slot.image), slot.length);
        }
    }
    // Marks the page at offset clean (its image has reached its place).
    void MarkClean(uint64_t offset);
    // Marks every page clean.
    void MarkAllClean();
    // Forgets the page at offset, dirty or not.
    void Drop(uint64_t offset);
    // Forgets every page, dirty ones included (a slot table of at most 64 slots stays allocated
    // for reuse).
    void Clear();

    // Changes the bound of an empty cache (0: it keeps no page).
    void SetLimit(uint64_t bytes);

    uint32_t Pages() const { return table_.used; }
    uint64_t Bytes() const { return bytes_; }
    uint32_t DirtyPages() const { return dirtyPages_; }
    uint64_t DirtyBytes() const { return dirtyBytes_; }
    uint64_t Limit() const { return limit_; }

private:
    struct Slot {
        uint64_t offset; // 0 = empty
        uint8_t* image;
        uint32_t length;
        uint32_t capacity;
        bool referenced;
        bool dirty;
    };

    void RemoveAt(uint32_t i);
    void EvictFor(uint32_t length);

    uint64_t limit_;
    OffsetSlots<Slot> table_; // allocated by the first Store
    uint32_t hand_ = 0;
    uint64_t bytes_ = 0; // capacity of the images kept
    uint32_t dirtyPages_ = 0;
    uint64_t dirtyBytes_ = 0; // capacity of the dirty images
};
