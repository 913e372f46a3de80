// The row-combination cursor of multi-entry indexes.
#include "core/objbuf.h"
#include "core/result.h"
#include "core/table.h"

using Field = CQuarnix::SchemaField;

namespace {

// Points level at the rows of the SUB_TABLE value at start, clipped to the enclosing end; an
// empty level (no rows) when the value's length word does not fit.
void EnterRows(FieldLevel& level, const uint8_t* start, const uint8_t* enclosingEnd) {
    // A missing start or a cut-off length word gives element == end, which the cursor treats as a
    // level without a current row.
    if (!start || enclosingEnd - start < 4) {
        level.element = level.end = enclosingEnd;
        return;
    }
    const size_t length = objbuf::StoredLength32(start);
    const size_t room = static_cast<size_t>(enclosingEnd - start);
    level.element = start + 4;
    // Both bounds are at least 4, so element never passes end: a stored length of 4 gives an empty
    // level, and a stored length of 50 with 20 bytes of room ends the level at start + 20.
    level.end = start + (length < room ? length : room);
}

} // namespace

ObjectFieldCursor::~ObjectFieldCursor() {
    while (blocks) {
        LevelBlock* next = blocks->next;
        delete blocks;
        blocks = next;
    }
}

FieldLevel& ObjectFieldCursor::Level(uint32_t n) {
    if (n < BLOCK_LEVELS) return inlineLevels[n];
    // Following the address of each link lets a missing block be hung in place; level 12 is
    // levels[2] of the second block. The braces in new LevelBlock{} null its next pointer, which
    // ends the chain.
    LevelBlock** link = &blocks;
    for (n -= BLOCK_LEVELS; n >= BLOCK_LEVELS; n -= BLOCK_LEVELS) {
        if (!*link) *link = new LevelBlock{};
        link = &(*link)->next;
    }
    if (!*link) *link = new LevelBlock{};
    return (*link)->levels[n];
}

// Allocates nothing, so n must be below levelCount: Begin has written those levels through the
// other overload, which created their blocks.
const FieldLevel& ObjectFieldCursor::Level(uint32_t n) const {
    if (n < BLOCK_LEVELS) return inlineLevels[n];
    const LevelBlock* block = blocks;
    for (n -= BLOCK_LEVELS; n >= BLOCK_LEVELS; n -= BLOCK_LEVELS) block = block->next;
    return block->levels[n];
}

uint64_t ObjectFieldCursor::Begin(MetaData* record, Table* table, uint32_t index, const uint8_t* buffer,
                                  const uint8_t* end, uint32_t skip) {
    counter = 0;
    // Set again only once the last level is in place, so after a failed Begin LocateField finds no
    // field and Next returns true.
    levelCount = 0;
    if (!table || !table->schema || !table->schema->fields)
        return FormatEngineError(record, ENGINE_NO_CURRENT_OBJECT);
    const CQuarnix::Schema& schema = *table->schema;
    if (!buffer) {
        buffer = table->object;
        end = buffer ? buffer + table->objectLength : nullptr;
    }
    if (!buffer || !end || end < buffer || static_cast<size_t>(end - buffer) < table->variableOffset ||
        static_cast<size_t>(end - buffer) < table->ObjectHeaderSize())
        return FormatEngineError(record, ENGINE_NO_CURRENT_OBJECT);
    if (index >= schema.indexTotal || !schema.indexes)
        return FormatEngineError(record, ENGINE_UNCLASSIFIED, nullptr, nullptr, index);

    // The deepest field that the index's segments address.
    const CQuarnix::SchemaIndex& descriptor = schema.indexes[index];
    uint32_t remaining = 0;
    for (uint16_t i = 0; descriptor.segments && i < descriptor.segmentTotal; ++i) {
        const int32_t field = descriptor.segments[i].field;
        if (field > 0 && static_cast<uint32_t>(field) > remaining) remaining = static_cast<uint32_t>(field);
    }

    FieldLevel level = {0,   schema.fieldTotal, buffer + table->ObjectHeaderSize(),
                        end, schema.fields,     nullptr};
    for (uint32_t depth = 0;; ++depth) {
        if (level.element > level.end) return FormatEngineError(record, ENGINE_FIELD_FORMAT);
        if (remaining < level.fieldCount) {
            Level(depth) = level;
            levelCount = depth + 1;
            break;
        }
        // With fieldTotal 4, fields 2 and 3 SUB_TABLEs of nestedFieldTotal 3 and 2, and target 8,
        // remaining becomes 4 here; field 2 lowers it to 1 and raises first to 7, and field 3 is
        // chosen because 2 > 1.
        remaining -= level.fieldCount;
        const uint32_t nextFirst = level.firstField + level.fieldCount;
        // A level above the last needs a row to lead further down, so an empty one fails here; an
        // empty last level is accepted, and LocateField then fails for its fields.
        if (level.element >= level.end) return FormatEngineError(record, ENGINE_FIELD_FORMAT);

        // Walk the level's fields to the SUB_TABLE whose nested block holds the target,
        // stepping over the blocks of the SUB_TABLE fields before it.
        uint32_t first = nextFirst;
        const uint8_t* pos = level.element;
        const Field* down = nullptr;
        for (uint32_t i = 0; i < level.fieldCount && !down; ++i) {
            const Field& field = level.fields[i];
            if (field.type & 1) continue;
            const uint8_t* start = objbuf::FieldStart(&field, 0, level.element, level.end);
            if (!start) return FormatEngineError(record, ENGINE_FIELD_FORMAT);
            // FieldStart is given this record alone and steps over no earlier value; pos carries
            // that distance, so one pass over the fields is enough.
            if (pos < start) pos = start;
            if (field.type == CQuarnix::SUB_TABLE && field.nestedFieldTotal > remaining) {
                down = &field;
                break;
            }
            if (field.type == CQuarnix::SUB_TABLE) {
                remaining -= field.nestedFieldTotal;
                first += field.nestedFieldTotal;
            }
            pos = objbuf::StepValue(field.type, pos, level.end);
            if (!pos) return FormatEngineError(record, ENGINE_FIELD_FORMAT);
        }
        if (!down || level.end - pos < 4 || (down->subFieldTotal && !down->subFields))
            return FormatEngineError(record, ENGINE_FIELD_FORMAT);
        level.subTable = down;
        Level(depth) = level;

        FieldLevel below = {first, down->subFieldTotal, nullptr, nullptr, down->subFields, nullptr};
        EnterRows(below, pos, level.end);
        level = below;
    }

    // Skipping past the last combination is no error: the cursor ends up exhausted and counter
    // still equals skip.
    for (uint32_t i = 0; i < skip; ++i) Next();
    return 0;
}

uint64_t ObjectFieldCursor::LocateField(uint32_t field, const uint8_t** start, const uint8_t** end) const {
    for (uint32_t n = 0; n < levelCount; ++n) {
        const FieldLevel& level = Level(n);
        if (field < level.firstField || field - level.firstField >= level.fieldCount) continue;
        const uint32_t target = field - level.firstField;
        if (level.element >= level.end) return EngineResult(ENGINE_FIELD_FORMAT);
        const uint8_t* found = objbuf::FieldStart(level.fields, target, level.element, level.end);
        // The value must lie wholly before the end; only a value of no bytes (an ARRAY of
        // length 0) may start at it.
        if (!found || !objbuf::ValueEnd(level.fields[target], found, level.end))
            return EngineResult(ENGINE_FIELD_FORMAT);
        if (start) *start = found;
        if (end) *end = level.end;
        return 0;
    }
    return EngineResult(ENGINE_FIELD_FORMAT);
}

bool ObjectFieldCursor::Next() {
    const bool exhausted = levelCount == 0 || Step(0);
    // The exhausting step counts too: for A0B0, A0B1, A1B0 three calls return false, false, true
    // and leave counter at 1, 2, 3.
    ++counter;
    return exhausted;
}

bool ObjectFieldCursor::Step(uint32_t n) {
    if (n >= levelCount) return true;
    // This level keeps its row until the level below has run out.
    if (n + 1 < levelCount && !Step(n + 1)) return false;
    FieldLevel& level = Level(n);
    // The object is level 0's only element.
    if (n == 0) {
        level.element = level.end;
        return true;
    }
    const uint8_t* next = level.element < level.end
                              ? objbuf::ElementEnd(level.fields, level.fieldCount, level.element, level.end)
                              : nullptr;
    // A row that cannot be walked, or that takes no bytes, ends the level.
    if (!next || next <= level.element) {
        level.element = level.end;
        return true;
    }
    level.element = next;
    if (level.element >= level.end) return true;
    // The levels below still point into the previous row. A new row whose SUB_TABLE is empty still
    // counts as one combination, in which LocateField finds the row's own fields but none below.
    SetUpBelow(n);
    return false;
}

void ObjectFieldCursor::SetUpBelow(uint32_t n) {
    // Works downwards because each pass reads the element that the pass before has just set.
    for (; n + 1 < levelCount; ++n) {
        const FieldLevel& level = Level(n);
        FieldLevel& below = Level(n + 1);
        const uint8_t* start = nullptr;
        // Without a current row start stays null, so the level below becomes empty too.
        if (level.element < level.end && level.subTable) {
            const uint32_t target = static_cast<uint32_t>(level.subTable - level.fields);
            start = objbuf::FieldStart(level.fields, target, level.element, level.end);
        }
        // Only element and end change; the field records and numbering set by Begin hold for every
        // row.
        EnterRows(below, start, level.end);
    }
}
