// The control-file words of the look for a dead member, kept between calls while the file's
// change counter stands still (core/slotwords.h).
#include "core/slotwords.h"

#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/keptreads.h"
#include "core/metadata.h"
#include "platform/commitcounter.h"

#include <new>
#include <vector>

// The snapshot of one record (MetaData::memberSlotWords).
struct MemberSlotSnapshot {
    HANDLE file = INVALID_HANDLE_VALUE; // the control-file handle it was read through
    FileChangeView* view = nullptr;     // of that handle
    uint64_t asked = 0;                 // the `from` it was read for
    bool kept = false;                  // valid while the counter shows `counter`
    uint64_t counter = 0;
    MemberSlotWords words;
    std::vector<uint32_t> owners;
    std::vector<uint32_t> slots; // room for a read of whole slots
};

namespace {

constexpr uint64_t SLOT_TABLE_WORD = 16;    // header bytes 16..31 hold it
constexpr uint64_t AFTER_EXCLUSIVE = 36;    // header bytes 36..51: the commit mark and the staged start
constexpr uint32_t HEADER_PIECE = 16;

// A counter value at which nothing is being changed (core/keptreads.h): even, no write under
// way.
bool Still(uint64_t counter) {
    return (counter & 1) == 0 && counter < KEPT_WRITING;
}

bool ReadCounter(MemberSlotSnapshot* s, uint64_t* value) {
    return ReadChangeCounter(s->view, s->file, value);
}

// The owner words of the whole slots from table to the end of the file.  One read of the
// slots, or, when another handle holds a slot's lock bytes (a live member) and so fails it, one
// read of each owner word.
bool ReadOwners(HANDLE file, uint64_t table, MemberSlotSnapshot* s) {
    s->owners.clear();
    uint64_t size = 0;
    if (FileSize(file, &size) != 0) return false;
    if (size <= table) return true;
    const uint64_t whole = (size - table) / MEMBER_SLOT_SIZE;
    if (whole > UINT32_MAX / MEMBER_SLOT_SIZE) return false;
    try {
        s->slots.resize(2 * whole);
        s->owners.reserve(whole);
    } catch (const std::bad_alloc&) {
        return false;
    }
    DWORD done = 0;
    const auto bytes = static_cast<uint32_t>(whole * MEMBER_SLOT_SIZE);
    const DWORD error = ReadFileAtMost(file, table, s->slots.data(), bytes, &done);
    if (error == ERROR_SUCCESS || error == ERROR_HANDLE_EOF) {
        for (uint32_t i = 0; i < done / MEMBER_SLOT_SIZE; ++i) s->owners.push_back(s->slots[2 * i]);
        return true;
    }
    if (error != ERROR_LOCK_VIOLATION) return false;
    for (uint64_t i = 0; i < whole; ++i) {
        uint32_t owner = 0;
        const DWORD one = ReadFileAt(file, table + MEMBER_SLOT_SIZE * i, &owner, 4);
        if (one == ERROR_HANDLE_EOF) break; // the file was cut meanwhile
        if (one != ERROR_SUCCESS) return false;
        s->owners.push_back(owner);
    }
    return true;
}

// A fresh read of the words into the snapshot; kept when the counter stood still over it.
bool ReadFresh(MemberSlotSnapshot* s, uint64_t from, bool before, uint64_t counter) {
    s->kept = false;
    uint8_t low[HEADER_PIECE], high[HEADER_PIECE];
    if (ReadFileAt(s->file, SLOT_TABLE_WORD, low, HEADER_PIECE) != 0 ||
        ReadFileAt(s->file, AFTER_EXCLUSIVE, high, HEADER_PIECE) != 0)
        return false;
    MemberSlotWords& w = s->words;
    w.slotTable = LoadU32(low);
    w.exclusiveMark = LoadU32(high);
    w.staged = LoadU32(high + (48 - AFTER_EXCLUSIVE));
    w.from = from != 0 ? from : w.slotTable;
    s->owners.clear(); // a slot table inside the header (a damaged offset): no slots
    if (w.from >= CONTROL_V11_HEADER_SIZE && !ReadOwners(s->file, w.from, s)) return false;
    w.owners = s->owners.data();
    w.count = static_cast<uint32_t>(s->owners.size());
    s->asked = from;
    uint64_t after = 0;
    s->kept = before && Still(counter) && KeptReadsEnabled() && ReadCounter(s, &after) && after == counter;
    s->counter = counter;
    return true;
}

// The record's snapshot, for its present control file.
MemberSlotSnapshot* SnapshotOf(MetaData* md) {
    MemberSlotSnapshot* s = md->memberSlotWords;
    if (s != nullptr && s->file == md->controlFile) return s;
    ForgetMemberSlotWords(md);
    s = new (std::nothrow) MemberSlotSnapshot;
    if (s == nullptr) return nullptr;
    s->file = md->controlFile;
    s->view = OpenFileChangeView(md->controlFile); // null: the counter is looked up by handle
    md->memberSlotWords = s;
    return s;
}

} // namespace

bool ReadMemberSlotWords(MetaData* md, uint64_t from, MemberSlotWords* words) {
    MemberSlotSnapshot* s = SnapshotOf(md);
    if (s == nullptr) return false;
    uint64_t counter = 0;
    const bool counted = ReadCounter(s, &counter);
    if (!(counted && s->kept && s->asked == from && s->counter == counter && KeptReadsEnabled()))
        if (!ReadFresh(s, from, counted, counter)) return false;
    *words = s->words;
    return true;
}

void ForgetMemberSlotWords(MetaData* md) {
    MemberSlotSnapshot* s = md->memberSlotWords;
    if (s == nullptr) return;
    CloseFileChangeView(s->view);
    delete s;
    md->memberSlotWords = nullptr;
}
