// Field value conversion: mapping, locating, sizing and converting levels (see fieldconvert.h).
#include "table/fieldconvert.h"

#include "core/objbuf.h"
#include "core/result.h"
#include "platform/winapi.h"
#include "table/fieldcast.h"

#include <cassert>
#include <cstring>

namespace {

using Field = CQuarnix::SchemaField;

// The lowest bit of the type number splits the types: odd ones are fixed and lie at their own
// offset, even ones are variable and follow one another. Every walk over a level branches on this
// test.
bool IsFixedType(uint32_t type) {
    return (type & 1) != 0;
}

// The number of the first sub-field record of the old SUB_TABLE record source, or
// oldRecordCount when it has none (or is not a SUB_TABLE).
uint32_t SubFieldBase(const Field* oldFields, uint32_t oldRecordCount, uint32_t source) {
    // FIELD_NO_SOURCE and other numbers outside the array end here, before the record is read.
    // Callers test the result against oldRecordCount to learn whether there is a block at all.
    if (source >= oldRecordCount) return oldRecordCount;
    const Field& field = oldFields[source];
    if (field.type != CQuarnix::SUB_TABLE || field.subFieldTotal == 0 || !field.subFields) return oldRecordCount;
    // The number comes from pointer distance, so it holds only when subFields points into the same
    // array as oldFields.
    const ptrdiff_t base = field.subFields - oldFields;
    // A block must start after its own SUB_TABLE record. Going down therefore always leads to
    // higher numbers, and a block that points back at itself or earlier is treated as none.
    if (base <= static_cast<ptrdiff_t>(source) || base >= static_cast<ptrdiff_t>(oldRecordCount)) return oldRecordCount;
    return static_cast<uint32_t>(base);
}

// The number of top-level records of an old schema of oldRecordCount records: the level's
// records and the nested blocks of its SUB_TABLE fields fill the array.
uint32_t TopLevelCount(const Field* oldFields, uint32_t oldRecordCount) {
    // The sum is kept in 64 bits so that large nested totals cannot wrap and let the loop run too
    // far.
    uint64_t nested = 0;
    uint32_t n = 0;
    // Stops as soon as the records counted and the blocks they own fill the array. With 6 records,
    // where record 1 is a SUB_TABLE with 3 nested, n reaches 3 while nested is 3, and 3 + 3 = 6
    // ends the loop with three top-level records.
    while (n < oldRecordCount && n + nested < oldRecordCount) {
        if (oldFields[n].type == CQuarnix::SUB_TABLE) nested += oldFields[n].nestedFieldTotal;
        ++n;
    }
    return n;
}

// Fills the flat entry array for a target schema. Entries are numbered like the caller's map: a
// level's records first, then the nested block of each of its SUB_TABLE fields in order. A null
// map means that sources are paired by position.
struct MappingBuild {
    const uint32_t* map;
    const Field* oldFields;
    uint32_t oldRecordCount;
    FieldMapEntry* entries;

    uint32_t Level(const Field* fields, uint32_t count, uint32_t first, uint32_t oldBase, uint32_t oldLevelCount);
    void Sources(const Field* fields, uint32_t count, uint32_t first, uint32_t oldBase, uint32_t oldLevelCount);
    bool CopiesUnchanged(const Field& target, const FieldMapEntry& entry, uint32_t subBase) const;
};

// The source of each record of the level.
void MappingBuild::Sources(const Field* fields, uint32_t count, uint32_t first, uint32_t oldBase,
                           uint32_t oldLevelCount) {
    // Counts the old records of this level already taken or passed over; it never moves back, so
    // paired sources keep their order and none is used twice.
    uint32_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        FieldMapEntry& entry = entries[first + i];
        entry = FieldMapEntry();
        if (map) {
            // The map gives absolute old record numbers, indexed by entry number. A number beyond
            // the old schema becomes FIELD_NO_SOURCE, so later steps may index oldFields with any
            // other source.
            entry.source = map[first + i] < oldRecordCount ? map[first + i] : FIELD_NO_SOURCE;
            continue;
        }
        // A variable target passes over the fixed records left in the old level, but a fixed
        // target never passes over a variable one. Old A, B fixed and C variable against new X
        // fixed and Y variable: X takes A, Y skips B and takes C.
        if (!IsFixedType(fields[i].type))
            while (used < oldLevelCount && IsFixedType(oldFields[oldBase + used].type)) ++used;
        // When the kinds differ, the old record stays available for a later target. Old A fixed
        // and C variable against new X, Y fixed and Z variable: X takes A, Y gets nothing, Z still
        // takes C.
        if (used < oldLevelCount && IsFixedType(oldFields[oldBase + used].type) == IsFixedType(fields[i].type))
            entry.source = oldBase + used++;
    }
}

// Whether a SUB_TABLE is copied whole: every sub-field comes unchanged from the same place of the source.
bool MappingBuild::CopiesUnchanged(const Field& target, const FieldMapEntry& entry, uint32_t subBase) const {
    if (entry.source == FIELD_NO_SOURCE) return false;
    const Field& source = oldFields[entry.source];
    if (source.type != CQuarnix::SUB_TABLE || source.subFieldTotal != target.subFieldTotal) return false;
    for (uint32_t j = 0; j < target.subFieldTotal; ++j) {
        // A sub-entry that still has subEntries is a nested SUB_TABLE that needs converting, so
        // the table around it cannot be copied whole either. This relies on the nested level
        // having been decided first.
        const FieldMapEntry& sub = entry.subEntries[j];
        // The same position too: equal records at another place would copy values into the
        // wrong sub-fields.
        if (sub.source != subBase + j || sub.subEntries) return false;
        const Field& from = oldFields[sub.source];
        const Field& to = target.subFields[j];
        if (from.type != to.type || from.offset != to.offset || from.length != to.length) return false;
    }
    return true;
}

// Maps one level and, depth first, the blocks below it; returns the entry number after the last
// one used. A level of 3 records at first = 0 whose only SUB_TABLE has 2 plain sub-fields uses
// entries 0..2 and 3..4 and returns 5.
uint32_t MappingBuild::Level(const Field* fields, uint32_t count, uint32_t first, uint32_t oldBase,
                             uint32_t oldLevelCount) {
    // The sources of the whole level must be set before the loop, since each SUB_TABLE finds its
    // old block through its own entry's source.
    Sources(fields, count, first, oldBase, oldLevelCount);
    uint32_t next = first + count;
    for (uint32_t i = 0; i < count; ++i) {
        if (fields[i].type != CQuarnix::SUB_TABLE) continue;
        FieldMapEntry& entry = entries[first + i];
        entry.subFieldCount = fields[i].subFieldTotal;
        entry.nestedCount = fields[i].nestedFieldTotal;
        entry.subEntries = entries + next;
        const uint32_t subBase = SubFieldBase(oldFields, oldRecordCount, entry.source);
        // Zero when the source has no block, which also keeps oldFields from being read with a
        // source that is no record number. Without a map, the sub-fields then get no source.
        const uint32_t subCount = subBase < oldRecordCount ? oldFields[entry.source].subFieldTotal : 0;
        next = Level(fields[i].subFields, fields[i].subFieldTotal, next, subBase, subCount);
        // Null subEntries on a SUB_TABLE that has a source tell the sizer and the converter to
        // take the value as one block of bytes. The entries below stay reserved, because next has
        // already moved past them and later map numbers depend on it.
        if (CopiesUnchanged(fields[i], entry, subBase)) {
            entry.subFieldCount = entry.nestedCount = 0;
            entry.subEntries = nullptr;
        }
    }
    return next;
}

// One level of the old schema, as LocateSourceField and the converters see it.
struct OldLevel {
    const Field* all;     // every old record
    uint32_t base;        // number of the level's first record
    uint32_t count;       // records of the level
    // Includes the level's own records, not just the nested ones: a source belongs to the level
    // when its number less base is under this count.
    uint32_t below;       // records below the level
    const uint8_t* start; // the level's data
    const uint8_t* end;
};

// The source value of an entry at the level: false when there is none (no source, or the
// object does not hold it).
bool FindSource(const OldLevel& level, uint32_t source, SourceValue* value) {
    if (source == FIELD_NO_SOURCE) return false;
    // Wraps to a huge number when source is below base, which LocateSourceField rejects as beyond
    // its count.
    const uint32_t relative = source - level.base;
    const uint8_t* p =
        LocateSourceField(level.all + level.base, level.count, level.below, relative, level.start, level.end);
    if (!p) return false;
    // The value's level ends at the end of the data that holds it; ValueEnd checks it there.
    return DescribeSource(level.all[source], p, level.end, value);
}

// Whether a source lies outside the level (BAD_FIELD_MAPPING).
bool OutsideLevel(const OldLevel& level, uint32_t source) {
    // The unsigned difference catches both sides at once. With base 5 and below 3, source 7 gives
    // 2 and is inside, source 8 gives 3 and is outside, and source 4 wraps to 4294967295 and is
    // outside.
    return source != FIELD_NO_SOURCE && source - level.base >= level.below;
}

uint64_t MappingError(MetaData* record, const Field& field, const char16_t* parentName) {
    return FormatEngineError(record, ENGINE_FIELD_MAPPING, field.name, parentName);
}

// The sub-level of the SUB_TABLE source record at the level for one row of its value.
OldLevel RowLevel(const OldLevel& level, uint32_t source, uint32_t oldRecordLimit, const uint8_t* row,
                  const uint8_t* end) {
    const Field& table = level.all[source];
    // Without a sub-field block, base equals the limit and both counts are 0, so every sub-field
    // that names a source is then outside the level and ends in a mapping error.
    const uint32_t base = SubFieldBase(level.all, oldRecordLimit, source);
    return OldLevel{level.all, base, base < oldRecordLimit ? table.subFieldTotal : 0u,
                    base < oldRecordLimit ? table.nestedFieldTotal : 0u, row, end};
}

// Whether any sub-field of a sourceless SUB_TABLE row finds a value at the enclosing level.
bool RowFindsValue(const Field* fields, uint32_t count, const FieldMapEntry* entries, const OldLevel& level) {
    for (uint32_t i = 0; i < count; ++i) {
        SourceValue value;
        // A nested SUB_TABLE without a source has nothing to find itself, so its sub-fields are
        // asked instead, still at the same enclosing level. A source outside the level counts here
        // as finding nothing and is not reported.
        if (entries[i].source == FIELD_NO_SOURCE && fields[i].type == CQuarnix::SUB_TABLE && entries[i].subEntries) {
            if (RowFindsValue(fields[i].subFields, fields[i].subFieldTotal, entries[i].subEntries, level)) return true;
        } else if (!OutsideLevel(level, entries[i].source) && FindSource(level, entries[i].source, &value))
            return true;
    }
    return false;
}

// The records below any level end before this number (the old schema's record count, taken
// as the largest number a SUB_TABLE's sub-fields may start at).
constexpr uint32_t NO_RECORD_LIMIT = 0xFFFFFFFF;

// Walks the target schema in the same order as Converter but only adds up bytes. The two must
// change together: a value the converter writes longer than counted here can overrun the estimate
// and fail for lack of room.
struct Sizer {
    MetaData* record;

    uint64_t Level(const Field* fields, uint32_t count, const FieldMapEntry* entries, const OldLevel& level,
                   uint64_t* size, const char16_t* parentName);
    uint64_t SubTable(const Field& field, const FieldMapEntry& entry, const OldLevel& level, uint64_t* size);
};

uint64_t Sizer::SubTable(const Field& field, const FieldMapEntry& entry, const OldLevel& level, uint64_t* size) {
    SourceValue value;
    const bool found = FindSource(level, entry.source, &value);
    // One row is always counted for a table without a source, although the converter leaves it out
    // when no sub-field finds a value. The estimate may be too large but not too small.
    if (entry.source == FIELD_NO_SOURCE) {
        uint64_t row = 0;
        if (uint64_t r = Level(field.subFields, field.subFieldTotal, entry.subEntries, level, &row, field.name))
            return r;
        *size += 4 + row;
        return 0;
    }
    if (!found) {
        *size += 4;
        return 0;
    }
    // The bytes are taken over as they are in both cases: a block copied whole, or a byte string
    // already holding rows. Content of 20 bytes counts 24 with the length.
    if (!entry.subEntries || value.type != CQuarnix::SUB_TABLE) {
        *size += 4 + value.contentSize;
        return 0;
    }
    uint64_t rows = 0;
    const uint8_t* end = value.content + value.contentSize;
    for (const uint8_t* row = value.content; row < end;) {
        const OldLevel rowLevel = RowLevel(level, entry.source, NO_RECORD_LIMIT, row, end);
        if (uint64_t r = Level(field.subFields, field.subFieldTotal, entry.subEntries, rowLevel, &rows, field.name))
            return r;
        // Where the next row starts is known only by walking the old sub-fields, since rows carry
        // no length of their own.
        const uint8_t* next = SkipRowFields(level.all + rowLevel.base, rowLevel.count, row, end);
        // A row that takes no bytes would repeat forever, so the loop ends there; SubTableRows
        // stops by the same rule.
        if (next <= row) break;
        row = next;
    }
    *size += 4 + rows;
    return 0;
}

// Adds the bound of one row or object to *size. The sum is kept in running and added only at the
// end, so *size is unchanged on error.
uint64_t Sizer::Level(const Field* fields, uint32_t count, const FieldMapEntry* entries, const OldLevel& level,
                      uint64_t* size, const char16_t* parentName) {
    uint64_t running = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Field& field = fields[i];
        const FieldMapEntry& entry = entries[i];
        if (OutsideLevel(level, entry.source)) return MappingError(record, field, parentName);
        if (!KnownFieldType(field.type))
            return FormatEngineError(record, ENGINE_UNCLASSIFIED, field.name, nullptr, field.type);
        if (IsFixedType(field.type)) {
            const uint64_t fieldEnd = static_cast<uint64_t>(field.offset) + field.length;
            // Fixed fields may come in any order, so the furthest end counts rather than the sum.
            // Ends of 12 and then 4 leave 12.
            running = fieldEnd > running ? fieldEnd : running;
            continue;
        }
        // A variable field starts no earlier than its offset, so a gap before it counts as well.
        // The converter moves its position in the same way.
        if (running < field.offset) running = field.offset;
        if (field.type == CQuarnix::SUB_TABLE) {
            if (uint64_t r = SubTable(field, entry, level, &running)) return r;
            continue;
        }
        SourceValue value;
        if (!FindSource(level, entry.source, &value)) {
            const bool textSource = entry.source != FIELD_NO_SOURCE && (level.all[entry.source].type == CQuarnix::ASTR ||
                                                                        level.all[entry.source].type == CQuarnix::USTR);
            // An absent value is written in its empty form, which takes 1, 2 or 4 bytes; the 4
            // used for a text source is therefore never too small.
            running += textSource ? 4 : EmptyValueSize(field.type);
            continue;
        }
        if (!KnownFieldType(value.type))
            return FormatEngineError(record, ENGINE_UNCLASSIFIED, field.name, nullptr, value.type);
        running += CastBound(field.type, value);
    }
    *size += running;
    return 0;
}


// Writes target levels into a buffer that must be zeroed beforehand: absent fixed values and gaps
// between fields are left untouched and have to read as zero. bufferEnd is the one limit for all
// nested levels.
struct Converter {
    MetaData* record;
    const char16_t* tableName;
    uint64_t objectId;
    uint8_t* bufferEnd;

    uint64_t Level(const Field* fields, uint32_t count, const FieldMapEntry* entries, const OldLevel& level,
                   uint8_t** cursor, const char16_t* parentName);
    uint64_t Fixed(const Field& field, const FieldMapEntry& entry, const OldLevel& level, uint8_t* data);
    uint64_t Variable(const Field& field, const FieldMapEntry& entry, const OldLevel& level, uint8_t** cursor);
    uint64_t SubTable(const Field& field, const FieldMapEntry& entry, const OldLevel& level, uint8_t** cursor);
    uint64_t SubTableRows(const Field& field, const FieldMapEntry& entry, const OldLevel& level,
                          const SourceValue& value, uint8_t** cursor);
    uint64_t Outcome(CastOutcome outcome, const Field& field, uint32_t sourceType, uint64_t missing) const;
    uint64_t TooLong(const Field& field, uint64_t excess) const {
        return FormatEngineError(record, ENGINE_FIELD_FORMAT, tableName, field.name, static_cast<int64_t>(objectId),
                                 static_cast<int64_t>(excess));
    }
    // Room for bytes at cursor, else BAD_FIELD_FORMAT with the shortfall.
    uint64_t Reserve(const Field& field, const uint8_t* cursor, uint64_t bytes) const {
        // A cursor past the end counts as no room; the plain difference would turn into a huge
        // unsigned number. For 10 bytes wanted with 6 left, the reported shortfall is 4.
        const uint64_t room = cursor <= bufferEnd ? static_cast<uint64_t>(bufferEnd - cursor) : 0;
        return bytes <= room ? 0 : TooLong(field, bytes - room);
    }
};

// Turns a cast result into the error the caller passes on, 0 meaning success. Texts without room
// give the Windows error without a field name, while other values name the table, field, object
// and missing bytes.
uint64_t Converter::Outcome(CastOutcome outcome, const Field& field, uint32_t sourceType, uint64_t missing) const {
    switch (outcome) {
        case CAST_OK:
            return 0;
        case CAST_FAIL:
            return FormatEngineError(record, ENGINE_CAST, tableName, field.name, sourceType);
        case CAST_TEXT_ROOM:
            return FormatWindowsError(record, ERROR_INSUFFICIENT_BUFFER);
        default:
            return TooLong(field, missing);
    }
}

uint64_t Converter::Fixed(const Field& field, const FieldMapEntry& entry, const OldLevel& level, uint8_t* data) {
    // data is the start of the row, not the running position, so the check spans from there to the
    // field's end. It comes before the source lookup because even an absent value takes up its
    // place.
    if (uint64_t r = Reserve(field, data, static_cast<uint64_t>(field.offset) + field.length)) return r;
    SourceValue value;
    if (!FindSource(level, entry.source, &value)) return 0;
    return Outcome(CastToFixed(field, value, data + field.offset), field, value.type, 0);
}

uint64_t Converter::Variable(const Field& field, const FieldMapEntry& entry, const OldLevel& level,
                             uint8_t** cursor) {
    if (field.type == CQuarnix::SUB_TABLE) return SubTable(field, entry, level, cursor);
    SourceValue value;
    uint64_t missing = 0;
    // A variable value cannot simply be left out: its empty form must be written, since the fields
    // after it are found by stepping over it.
    if (!FindSource(level, entry.source, &value))
        return Outcome(WriteEmptyValue(field.type, cursor, bufferEnd, &missing), field, 0, missing);
    return Outcome(CastToVariable(field.type, value, cursor, bufferEnd, &missing), field, value.type, missing);
}

// The rows of a SUB_TABLE target whose source value is present, after the reserved length.
uint64_t Converter::SubTableRows(const Field& field, const FieldMapEntry& entry, const OldLevel& level,
                                 const SourceValue& value, uint8_t** cursor) {
    const uint8_t* end = value.content + value.contentSize;
    const uint8_t* row = value.content;
    while (row < end) {
        const uint8_t* next;
        // Rows of an old SUB_TABLE are converted field by field through the mapping. A byte string
        // has no old sub-fields, so its content is read as rows already laid out in the target's
        // sub-fields and copied; the mapping plays no part there.
        if (value.type == CQuarnix::SUB_TABLE) {
            const OldLevel rowLevel = RowLevel(level, entry.source, NO_RECORD_LIMIT, row, end);
            if (uint64_t r = Level(field.subFields, field.subFieldTotal, entry.subEntries, rowLevel, cursor, field.name))
                return r;
            next = SkipRowFields(level.all + rowLevel.base, rowLevel.count, row, end);
        } else {
            next = row;
            if (uint64_t r = CopySubTableRows(record, tableName, objectId, field.subFields, field.subFieldTotal, cursor,
                                              bufferEnd, &next, end))
                return r;
        }
        if (next <= row) break; // rows of no bytes: nothing more to take
        row = next;
    }
    return 0;
}

uint64_t Converter::SubTable(const Field& field, const FieldMapEntry& entry, const OldLevel& level,
                             uint8_t** cursor) {
    uint8_t* start = *cursor;
    // The four bytes of the length are secured first and filled in last, once the rows have shown
    // how long the table became.
    if (uint64_t r = Reserve(field, start, 4)) return r;
    SourceValue value;
    const bool found = FindSource(level, entry.source, &value);
    if (entry.source == FIELD_NO_SOURCE) {
        // One row built from the sub-fields' own sources at the enclosing level.
        *cursor = start + 4;
        // When no sub-field finds a value, no row is written and the table consists of its length
        // alone, 4. Otherwise a row of nothing but empty values would appear.
        if (entry.subEntries && RowFindsValue(field.subFields, field.subFieldTotal, entry.subEntries, level))
            if (uint64_t r = Level(field.subFields, field.subFieldTotal, entry.subEntries, level, cursor, field.name))
                return r;
    } else if (!found) {
        *cursor = start + 4; // the u32 0
        return 0;
    } else if (!entry.subEntries) {
        // The copy starts at value.value, the stored length, and not at the content, so prefix and
        // rows move in one step: 20 bytes of rows copy 24. For empty content nothing is copied and
        // the cursor just passes the four bytes.
        const uint64_t total = value.contentSize ? 4 + value.contentSize : 4;
        if (uint64_t r = Reserve(field, start, total)) return r;
        if (value.contentSize) std::memcpy(start, value.value, total);
        *cursor = start + total;
        return 0;
    } else {
        // Only these types have content that can be read as rows; any other source is reported as
        // a failed cast.
        if (value.type != CQuarnix::SUB_TABLE && value.type != CQuarnix::SBSTR && value.type != CQuarnix::BSTR)
            return Outcome(CAST_FAIL, field, value.type, 0);
        *cursor = start + 4;
        if (uint64_t r = SubTableRows(field, entry, level, value, cursor)) return r;
    }
    // The stored length counts its own four bytes: rows of 10 and 12 bytes give 26. It is copied
    // bytewise because a value may start at any address.
    const uint32_t total = static_cast<uint32_t>(*cursor - start);
    std::memcpy(start, &total, 4);
    return 0;
}

// Writes one row or object at *cursor. Field offsets count from data, while position tracks the
// furthest byte used. Fixed fields ending at 12 and a variable value of 5 bytes with offset 12
// leave *cursor 17 further. *cursor moves only on success.
uint64_t Converter::Level(const Field* fields, uint32_t count, const FieldMapEntry* entries, const OldLevel& level,
                          uint8_t** cursor, const char16_t* parentName) {
    uint8_t* data = *cursor;
    uint8_t* position = data;
    for (uint32_t i = 0; i < count; ++i) {
        const Field& field = fields[i];
        if (OutsideLevel(level, entries[i].source)) return MappingError(record, field, parentName);
        if (!KnownFieldType(field.type))
            return FormatEngineError(record, ENGINE_FIELD_TYPE, tableName, field.name, field.type);
        if (IsFixedType(field.type)) {
            if (uint64_t r = Fixed(field, entries[i], level, data)) return r;
            uint8_t* fieldEnd = data + field.offset + field.length;
            if (fieldEnd > position) position = fieldEnd;
            continue;
        }
        // Checked before position is moved, so that position never passes bufferEnd even when the
        // offset alone exceeds the room.
        if (uint64_t r = Reserve(field, data, field.offset)) return r;
        if (position < data + field.offset) position = data + field.offset;
        if (uint64_t r = Variable(field, entries[i], level, &position)) return r;
        assert(position <= bufferEnd);
    }
    *cursor = position;
    return 0;
}

} // namespace

uint32_t BuildFieldMapping(const Field* fields, uint32_t count, const uint32_t* map, const Field* oldFields,
                           uint32_t oldRecordCount, FieldMapEntry* entries, uint32_t first, uint32_t oldBase) {
    MappingBuild build{map, oldFields, oldRecordCount, entries};
    uint32_t levelCount = 0;
    // Only pairing by position uses this count. At base 0 the nested blocks are left out, so a
    // top-level field cannot be paired with a sub-field; from another base on, all remaining
    // records count as the level.
    if (oldBase == 0) levelCount = TopLevelCount(oldFields, oldRecordCount);
    else if (oldBase < oldRecordCount) levelCount = oldRecordCount - oldBase;
    return build.Level(fields, count, first, oldBase, levelCount);
}

const uint8_t* LocateSourceField(const Field* fields, uint32_t levelCount, uint32_t belowCount, uint32_t relative,
                                 const uint8_t* start, const uint8_t* end) {
    // A source without data, or a number beyond the level and its nested blocks, has no value.
    // Callers treat null as absent, not as an error.
    if (relative >= belowCount || !start || start >= end) return nullptr;
    if (relative < levelCount) {
        const Field& target = fields[relative];
        const uint8_t* p = objbuf::FieldStart(fields, relative, start, end);
        // A field that would begin exactly at the end is absent, as is one whose value does not
        // fit before the end.
        if (!p || p >= end) return nullptr;
        return objbuf::ValueEnd(target, p, end) ? p : nullptr;
    }
    // Past the level's own records, the nested blocks follow in field order. With 3 records owning
    // blocks of 2 and 4, relative 6 gives rest 3; the first block lowers it to 1 and moves
    // blockStart to 5, and the second block holds it as its record 1.
    uint32_t rest = relative - levelCount;
    uint32_t blockStart = levelCount;
    const uint8_t* cursor = start;
    for (uint32_t i = 0; i < levelCount; ++i) {
        const Field& field = fields[i];
        // Fixed fields own no nested block and need no step, because the offset of the next
        // variable field carries the cursor beyond them.
        if (IsFixedType(field.type)) continue;
        if (field.offset > static_cast<size_t>(end - start)) return nullptr;
        if (cursor < start + field.offset) cursor = start + field.offset;
        const uint8_t* after = objbuf::StepValue(field.type, cursor, end);
        if (!after) return nullptr;
        if (field.type == CQuarnix::SUB_TABLE) {
            // The search goes on just behind the table's length and ends with the table, so a
            // source inside a table is read from its first row when asked for from an outer level.
            if (rest < field.nestedFieldTotal)
                return LocateSourceField(fields + blockStart, field.subFieldTotal, field.nestedFieldTotal, rest,
                                         cursor + 4, after);
            rest -= field.nestedFieldTotal;
            blockStart += field.nestedFieldTotal;
        }
        cursor = after;
    }
    return nullptr;
}

// Returns where the row at cursor ends by walking its fields. A row that breaks off yields end, so
// the callers' loops finish instead of reading a partial row as the start of another. With count 0
// the cursor comes back unchanged, which callers take as the sign to stop.
const uint8_t* SkipRowFields(const Field* fields, uint32_t count, const uint8_t* cursor, const uint8_t* end) {
    const uint8_t* row = cursor;
    for (uint32_t i = 0; i < count; ++i) {
        const Field& field = fields[i];
        const size_t room = static_cast<size_t>(end - row);
        if (IsFixedType(field.type)) {
            const uint64_t fieldEnd = static_cast<uint64_t>(field.offset) + field.length;
            if (fieldEnd > room) return end;
            if (row + fieldEnd > cursor) cursor = row + fieldEnd;
            continue;
        }
        // A variable field needs at least one byte of its own, so an offset equal to the room
        // already means a broken row.
        if (field.offset >= room) return end;
        if (cursor < row + field.offset) cursor = row + field.offset;
        const uint8_t* after = objbuf::StepValue(field.type, cursor, end);
        if (!after) return end;
        cursor = after;
    }
    return cursor;
}

uint64_t EstimateConvertedSize(MetaData* record, const Field* fields, uint32_t count, const FieldMapEntry* entries,
                               const Field* oldFields, uint32_t levelCount, uint32_t belowCount, const uint8_t* start,
                               const uint8_t* end, uint64_t* size, uint32_t base, const char16_t* parentName) {
    // The result is added to *size, not stored in it, so the caller must set a starting value.
    Sizer sizer{record};
    const OldLevel level{oldFields, base, levelCount, belowCount, start, end};
    return sizer.Level(fields, count, entries, level, size, parentName);
}

uint64_t ConvertObjectFields(MetaData* record, const char16_t* tableName, uint64_t objectId, const Field* fields,
                             uint32_t count, const FieldMapEntry* entries, const Field* oldFields, uint32_t levelCount,
                             uint32_t belowCount, uint8_t** cursor, uint8_t* bufferEnd, const uint8_t* start,
                             const uint8_t* end, uint32_t base) {
    // On error *cursor keeps its old value, but the buffer may already hold part of the object.
    Converter converter{record, tableName, objectId, bufferEnd};
    const OldLevel level{oldFields, base, levelCount, belowCount, start, end};
    return converter.Level(fields, count, entries, level, cursor, nullptr);
}

namespace {

// Copies rows whose source and target share one schema, so offsets apply alike on both sides and
// no value is cast. Row and Value call each other for nested tables.
struct RowCopy {
    MetaData* record;
    const char16_t* tableName;
    uint64_t objectId;

    // The excess is reported as 0 because the failure may lie in the source data as well as in the
    // target's room.
    uint64_t Fault(const Field& field) const {
        return FormatEngineError(record, ENGINE_FIELD_FORMAT, tableName, field.name, static_cast<int64_t>(objectId), 0);
    }
    uint64_t Row(const Field* fields, uint32_t count, uint8_t** cursor, uint8_t* bufferEnd, const uint8_t** source,
                 const uint8_t* sourceEnd) const;
    uint64_t Value(const Field& field, uint8_t** dst, uint8_t* bufferEnd, const uint8_t** src,
                   const uint8_t* sourceEnd) const;
};

// One variable value at *src copied to *dst (a SUB_TABLE row by row).
uint64_t RowCopy::Value(const Field& field, uint8_t** dst, uint8_t* bufferEnd, const uint8_t** src,
                        const uint8_t* sourceEnd) const {
    const uint8_t* after = objbuf::StepValue(field.type, *src, sourceEnd);
    if (!after) return Fault(field);
    const size_t size = static_cast<size_t>(after - *src);
    // Tests the whole value at once, including a SUB_TABLE with all its rows, before anything of
    // it is written.
    if (size > static_cast<size_t>(bufferEnd - *dst)) return Fault(field);
    if (field.type != CQuarnix::SUB_TABLE) {
        std::memcpy(*dst, *src, size);
        *dst += size;
        *src = after;
        return 0;
    }
    uint8_t* start = *dst;
    uint8_t* position = start + 4;
    // Rows are walked rather than copied as one block so that each sub-field is checked against
    // the end of its own table; after is passed down as the source limit.
    const uint8_t* row = *src + 4;
    while (row < after) {
        const uint8_t* before = row;
        if (uint64_t r = Row(field.subFields, field.subFieldTotal, &position, bufferEnd, &row, after)) return r;
        if (row <= before) break;
    }
    // The length is computed from the rows really copied, not taken from the source, because the
    // loop can stop early at a row of no bytes.
    const uint32_t total = static_cast<uint32_t>(position - start);
    std::memcpy(start, &total, 4);
    *dst = position;
    *src = after;
    return 0;
}

// Copies one row and moves *cursor and *source past it, both only on success. Two positions are
// kept per side: the row start, from which offsets count, and the running end.
uint64_t RowCopy::Row(const Field* fields, uint32_t count, uint8_t** cursor, uint8_t* bufferEnd,
                      const uint8_t** source, const uint8_t* sourceEnd) const {
    uint8_t* dstRow = *cursor;
    const uint8_t* srcRow = *source;
    uint8_t* dst = dstRow;
    const uint8_t* src = srcRow;
    const uint64_t srcRoom = static_cast<uint64_t>(sourceEnd - srcRow);
    const uint64_t dstRoom = dstRow <= bufferEnd ? static_cast<uint64_t>(bufferEnd - dstRow) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Field& field = fields[i];
        if (IsFixedType(field.type)) {
            const uint64_t fieldEnd = static_cast<uint64_t>(field.offset) + field.length;
            // Both sides are tested against the row start before the copy, in 64 bits so that
            // offset plus length cannot wrap.
            if (fieldEnd > srcRoom || fieldEnd > dstRoom) return Fault(field);
            if (field.length) std::memcpy(dstRow + field.offset, srcRow + field.offset, field.length);
            if (srcRow + fieldEnd > src) src = srcRow + fieldEnd;
            if (dstRow + fieldEnd > dst) dst = dstRow + fieldEnd;
            continue;
        }
        if (field.offset > srcRoom || field.offset > dstRoom) return Fault(field);
        // Gaps before a variable field are stepped over on both sides without being copied, so the
        // target keeps whatever its buffer held there.
        if (src < srcRow + field.offset) src = srcRow + field.offset;
        if (dst < dstRow + field.offset) dst = dstRow + field.offset;
        if (uint64_t r = Value(field, &dst, bufferEnd, &src, sourceEnd)) return r;
    }
    *cursor = dst;
    *source = src;
    return 0;
}

} // namespace

uint64_t CopySubTableRows(MetaData* record, const char16_t* tableName, uint64_t objectId, const Field* fields,
                          uint32_t count, uint8_t** cursor, uint8_t* bufferEnd, const uint8_t** source,
                          const uint8_t* sourceEnd) {
    // One call copies a single row; SubTableRows calls again with the moved source until the
    // content is used up.
    const RowCopy copy{record, tableName, objectId};
    return copy.Row(fields, count, cursor, bufferEnd, source, sourceEnd);
}
