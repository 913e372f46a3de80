// Tables keyed by file offset: the look-up of a page image or a kept block by its offset on
// every step of a tree descent or every kept read.
//
// OffsetSlots<Slot> is the table itself: one array of slots (any struct whose first member is
// `uint64_t offset`), open-addressed with linear probing from a multiplicative hash of the
// offset, kept at most half full by its users, so that a look-up touches one slot (one cache
// line) in the common case instead of a bucket, a node and a chain.  Offset 0 marks an empty
// slot: no page or block of a file it indexes is keyed 0.  Removal closes the gap by moving the
// later entries of the probe run back (no tombstones), so that look-ups never slow down after
// many removals.  The page cache (core/pagecache.h) keeps its images in such slots.
//
// OffsetIndex<T> maps offsets to objects that live elsewhere (it owns its slots, not the
// objects).  Insert answers false when the slots could not be grown (no memory): the index then
// holds what it held before, and the caller may fall back on another look-up.
//
// Neither is thread-safe; neither is copied.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>

template <class Slot> struct OffsetSlots {
    Slot* slots = nullptr;
    uint32_t mask = 0; // slot count - 1 (a power of two) while slots is set
    uint32_t used = 0;

    OffsetSlots() = default;
    ~OffsetSlots() { std::free(slots); }
    OffsetSlots(const OffsetSlots&) = delete;
    OffsetSlots& operator=(const OffsetSlots&) = delete;

    uint32_t Capacity() const { return slots ? mask + 1 : 0; }
    uint32_t Home(uint64_t offset) const {
        return static_cast<uint32_t>((offset * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }
    // Whether one more entry keeps the table at most half full.
    bool Roomy() const { return slots && 2 * (uint64_t{used} + 1) <= uint64_t{mask} + 1; }

    // The slot of offset, or null.
    Slot* Lookup(uint64_t offset) const {
        if (!slots || offset == 0) return nullptr;
        for (uint32_t i = Home(offset);; i = (i + 1) & mask) {
            if (slots[i].offset == offset) return &slots[i];
            if (slots[i].offset == 0) return nullptr;
        }
    }
    // Places an entry whose offset is not present (not 0), in a table with room for it.
    void Place(const Slot& slot) {
        assert(slot.offset != 0 && slots && used < mask + 1);
        uint32_t i = Home(slot.offset);
        while (slots[i].offset != 0) i = (i + 1) & mask;
        slots[i] = slot;
        ++used;
    }
    // Empties slot i and closes the gap: every later entry of the probe run whose home does not
    // lie cyclically in (gap, its place] moves back into the gap (so slot i may hold another
    // entry afterwards).
    void RemoveAt(uint32_t i) {
        --used;
        for (uint32_t j = (i + 1) & mask; slots[j].offset != 0; j = (j + 1) & mask) {
            const uint32_t home = Home(slots[j].offset);
            const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (stays) continue;
            slots[i] = slots[j];
            i = j;
        }
        slots[i] = Slot{};
    }
    // Doubles the slots (or makes `first` of them) and places every entry again; false (nothing
    // changed) when there is no memory for them.
    bool Grow(uint32_t first) {
        const uint64_t count = slots ? uint64_t{mask + 1} * 2 : first;
        if (count > (uint64_t{1} << 31)) return false;
        Slot* grown = static_cast<Slot*>(std::calloc(count, sizeof(Slot)));
        if (!grown) return false;
        Slot* old = slots;
        const uint32_t oldCount = Capacity();
        slots = grown;
        mask = static_cast<uint32_t>(count - 1);
        used = 0;
        for (uint32_t k = 0; k < oldCount; ++k)
            if (old[k].offset != 0) Place(old[k]);
        std::free(old);
        return true;
    }
    // Takes over `count` (a power of two) zeroed slots for an empty table that has none.
    void Adopt(Slot* zeroed, uint32_t count) {
        assert(!slots && zeroed && count != 0 && (count & (count - 1)) == 0);
        slots = zeroed;
        mask = count - 1;
        used = 0;
    }
    // Hands the slots (null: none) to the caller, who frees them; the table is left without.
    Slot* Release() {
        Slot* given = slots;
        slots = nullptr;
        mask = 0;
        used = 0;
        return given;
    }
    // Forgets every entry; the slots are given back when there are more than `keep` of them.
    void Reset(uint32_t keep) {
        if (Capacity() > keep) {
            std::free(slots);
            slots = nullptr;
            mask = 0;
        } else if (used != 0) {
            std::memset(static_cast<void*>(slots), 0, sizeof(Slot) * Capacity());
        }
        used = 0;
    }
};

template <class T> class OffsetIndex {
public:
    // The object at offset, or null.
    T* Find(uint64_t offset) const {
        const Entry* entry = table_.Lookup(offset);
        return entry ? entry->object : nullptr;
    }

    // Maps offset (not 0, not yet present) to object (not null).  False when the slots could
    // not grow; nothing changed then.
    bool Insert(uint64_t offset, T* object) {
        assert(offset != 0 && object != nullptr && !Find(offset));
        if (!table_.Roomy() && !table_.Grow(FIRST_SLOTS)) return false;
        table_.Place(Entry{offset, object});
        return true;
    }

    // Forgets offset, if present.
    void Erase(uint64_t offset) {
        if (const Entry* entry = table_.Lookup(offset)) table_.RemoveAt(static_cast<uint32_t>(entry - table_.slots));
    }

    // Forgets every entry for which drop(offset, object) answers true.  An entry moved back
    // across the end of the slots by a removal may be asked about again; drop must answer the
    // same (it may free the object of an entry it drops: that entry is never asked about again).
    template <class Drop> void EraseWhere(Drop&& drop) {
        for (uint32_t i = 0; i < table_.Capacity();) {
            const Entry& entry = table_.slots[i];
            if (entry.offset != 0 && drop(entry.offset, entry.object))
                table_.RemoveAt(i); // a later entry may have moved into slot i: look at it again
            else
                ++i;
        }
    }

    // Calls visit(offset, object) for every entry, in no order; visit must not change the index.
    template <class Visit> void ForEach(Visit&& visit) const {
        for (uint32_t i = 0, left = table_.used; left != 0; ++i)
            if (table_.slots[i].offset != 0) visit(table_.slots[i].offset, table_.slots[i].object), --left;
    }

    // Forgets everything; the slots are given back when there are more than `keep` of them
    // (an index emptied and filled again and again keeps its slots instead of growing anew).
    void Clear(uint32_t keep = 0) { table_.Reset(keep); }

    uint32_t Size() const { return table_.used; }

private:
    struct Entry {
        uint64_t offset; // 0 = empty
        T* object;
    };
    static constexpr uint32_t FIRST_SLOTS = 64;

    OffsetSlots<Entry> table_;
};
