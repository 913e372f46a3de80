// The check of a log block's entries before its replay (logentries.h).
#include "log/logentries.h"

#include "core/result.h"
#include "core/schema.h"

#include <cstring>
#include <string>

namespace {

// Only these kinds carry a name, so CheckTableChange parses their bodies and lets the others pass
// unread.
constexpr uint32_t KIND_CREATE_TABLE = 34, KIND_ADD_TABLE = 37, KIND_SET_TABLE_SCHEMA = 39;
constexpr uint64_t ID_LIMIT = uint64_t{1} << 63;
constexpr uint64_t ENTRY_HEAD = 24;

// Copying the bytes avoids an unaligned read, since entries and records may start at odd offsets.
// The zeroed value leaves the upper bytes clear for widths 2 and 4, which relies on little-endian
// order.
uint64_t Get(const uint8_t* at, unsigned width) {
    uint64_t value = 0;
    std::memcpy(&value, at, width);
    return value;
}

// The characters of a NUL-terminated UTF-16 text at body + from, before end; false when its
// NUL does not lie inside.
bool TextInside(const uint8_t* body, uint64_t from, uint64_t end, uint64_t* chars) {
    // Stepping by two and testing at + 2 keeps an odd last byte from being read; a start at or
    // past end yields false and leaves *chars as it was.
    for (uint64_t at = from; at + 2 <= end; at += 2)
        if (Get(body + at, 2) == 0) {
            *chars = (at - from) / 2;
            return true;
        }
    return false;
}

// The deleted IDs and records of a table-data entry under one ID width: 0 or CORRUPT_LOG_ENTRY.
uint32_t CheckTableData(const uint8_t* body, uint64_t space, LogEntryView* view, uint32_t width) {
    // Dividing instead of multiplying keeps a huge count from overflowing: with 100 bytes of space
    // and width 8, at most 12 IDs pass. The product below then fits in space, so the subtraction
    // after it cannot wrap.
    if (view->deletedCount > space / width) return ENGINE_CORRUPT_LOG_ENTRY;
    view->idWidth = width;
    view->bodyLength = view->deletedCount * width;
    if (view->recordsLength > space - view->bodyLength) return ENGINE_CORRUPT_LOG_ENTRY;
    view->recordsOffset = view->bodyOffset + view->bodyLength;
    // Starting from 0 lets the one comparison below refuse ID 0, duplicates and descending IDs
    // alike.
    uint64_t previous = 0;
    for (uint64_t i = 0; i < view->deletedCount; ++i) {
        const uint64_t id = Get(body + view->bodyOffset + i * width, width);
        if (id <= previous || id >= ID_LIMIT) return ENGINE_CORRUPT_LOG_ENTRY;
        previous = id;
    }
    // The records form a list of their own, so their order starts afresh.
    previous = 0;
    const uint8_t* records = body + view->recordsOffset;
    uint64_t at = 0;
    while (at < view->recordsLength) {
        if (view->recordsLength - at < 4) return ENGINE_CORRUPT_LOG_ENTRY;
        const uint64_t n = Get(records + at, 4);
        // The minimum is the 2-byte signature plus one ID, so the reads at + 4 and at + 6 stay
        // inside the record.
        if (n < 2 + width || n > view->recordsLength - at - 4) return ENGINE_CORRUPT_LOG_ENTRY;
        // A stored object's signature is never 0: 0 marks the header-only record that a
        // repaired table update leaves, which no commit writes.
        if (Get(records + at + 4, 2) == 0) return ENGINE_CORRUPT_LOG_ENTRY;
        const uint64_t id = Get(records + at + 6, width);
        if (id <= previous || id >= ID_LIMIT) return ENGINE_CORRUPT_LOG_ENTRY;
        previous = id;
        // The 4-byte length word plus n rounded up to a multiple of 4: n = 10 gives 16, n = 12
        // also gives 16.
        const uint64_t step = (n + 7) & ~uint64_t{3};
        // The padding must fit too: with 14 bytes left, n = 10 passes the length test but its step
        // of 16 does not. As no step passes the end, the loop stops exactly at recordsLength.
        if (step > view->recordsLength - at) return ENGINE_CORRUPT_LOG_ENTRY;
        at += step;
    }
    return 0;
}

// The body of a table change: the name and path of the kinds that carry them.
uint32_t CheckTableChange(const uint8_t* body, LogEntryView* view) {
    view->nameChars = view->pathChars = 0;
    view->pathPresent = false;
    view->schemaOffset = 0;
    if (view->kind != KIND_CREATE_TABLE && view->kind != KIND_ADD_TABLE && view->kind != KIND_SET_TABLE_SCHEMA)
        return 0; // kinds without a body, or unknown kinds (the replay answers UNCLASSIFIED for those)
    const uint64_t start = view->bodyOffset, end = start + view->bodyLength;
    // The length test comes first because the name starts after 8 fixed bytes.
    if (view->bodyLength < 8 || !TextInside(body, start + 8, end, &view->nameChars)) return ENGINE_CORRUPT_LOG_ENTRY;
    std::u16string name(view->nameChars, u'\0');
    std::memcpy(name.data(), body + start + 8, 2 * view->nameChars);
    if (!UsableTableName(name.c_str())) return ENGINE_CORRUPT_LOG_ENTRY;
    // The extra character is the name's NUL: a two-character name puts the path at start + 14.
    const uint64_t path = start + 8 + 2 * (view->nameChars + 1);
    view->pathPresent = TextInside(body, path, end, &view->pathChars);
    // Kind 37 is accepted with or without a path; pathPresent tells the caller which, and
    // schemaOffset stays 0.
    if (view->kind == KIND_ADD_TABLE) return 0;
    if (!view->pathPresent) return ENGINE_CORRUPT_LOG_ENTRY;
    view->schemaOffset = path + 2 * (view->pathChars + 1);
    if (view->schemaOffset >= end) return ENGINE_CORRUPT_LOG_ENTRY;
    // For kind 39 the extra word may not exceed the bytes from schemaOffset to the end of the
    // body.
    if (view->kind == KIND_SET_TABLE_SCHEMA && view->extra > end - view->schemaOffset) return ENGINE_CORRUPT_LOG_ENTRY;
    return 0;
}

} // namespace

// Walks the block with a running offset that moves on only after an entry's full extent has been
// checked. The list grows per entry read, so a false count sizes no allocation. After an error
// *entries still holds the views read before it.
uint32_t ReadLogEntries(const uint8_t* body, uint64_t length, uint32_t count, LogTableWidth width, void* context,
                        std::vector<LogEntryView>* entries) {
    entries->clear();
    uint64_t at = 0;
    for (uint32_t n = 0; n < count; ++n) {
        // The subtraction cannot wrap, as each accepted entry ends at or before length; a count
        // larger than the block holds fails here.
        if (length - at < ENTRY_HEAD) return ENGINE_CORRUPT_LOG_ENTRY;
        LogEntryView view{};
        view.offset = at;
        view.tableId = static_cast<uint32_t>(Get(body + at + 4, 4));
        view.bodyOffset = at + ENTRY_HEAD;
        const uint64_t space = length - view.bodyOffset;
        if (std::memcmp(body + at, "QRNS", 4) == 0) {
            view.kind = static_cast<uint32_t>(Get(body + at + 8, 4));
            view.extra = static_cast<uint32_t>(Get(body + at + 12, 4));
            view.bodyLength = Get(body + at + 16, 8);
            if (view.bodyLength > space) return ENGINE_CORRUPT_LOG_ENTRY;
            if (uint32_t r = CheckTableChange(body, &view)) return r;
            at = view.bodyOffset + view.bodyLength;
        } else if (std::memcmp(body + at, "QRND", 4) == 0) {
            view.tableData = true;
            view.deletedCount = Get(body + at + 8, 8);
            view.recordsLength = Get(body + at + 16, 8);
            const uint32_t known = width(context, view.tableId);
            uint32_t r = CheckTableData(body, space, &view, known ? known : 4);
            // The second attempt overwrites the width, length and offset left by the first, so the
            // step below follows the width that passed. A known width gets no second attempt.
            if (r && !known) r = CheckTableData(body, space, &view, 8);
            if (r) return r;
            at = view.recordsOffset + view.recordsLength;
        } else {
            return ENGINE_UNCLASSIFIED;
        }
        entries->push_back(view);
    }
    return 0;
}
