/*
 * Numbers the fields of a schema and uses those numbers to describe index segments as names, mode
 * words, dialog rows and field choices. NumberFields lists the top level first and then the blocks
 * of the sub-tables, so that a field's number is also its position in the result; the naming and
 * choice functions rely on this. Segments refer to fields by that number, with -1 for the object
 * ID and -2 for a row count. Two further functions place segments in a token list, keeping plain
 * segments ahead of tokenized ones.
 */
#include "editor/core/indextext.h"

#include "platform/crt.h"

#include <algorithm>

namespace {

using Field = CQuarnix::SchemaField;
using Segment = CQuarnix::SchemaSegment;

// Numbers one level from *next on, then the blocks of its SUB_TABLE records.
void NumberLevel(const Field* fields, uint32_t count, int32_t top, int32_t* next, std::vector<NumberedField>* out) {
    // The whole level is numbered before any sub-table is entered. Fields A, T, B, where T holds x
    // and y, become A 0, T 1, B 2, x 3, y 4, and T gets the block 3 to 5, end excluded.
    const size_t first = out->size();
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t number = (*next)++;
        out->push_back({&fields[i], number, top < 0 ? number : top, 0, 0});
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (fields[i].type != CQuarnix::SUB_TABLE) continue;
        // An index is kept rather than a reference, because the recursion appends to *out and may
        // move its elements.
        const size_t at = first + i;
        const int32_t owner = (*out)[at].topLevel;
        (*out)[at].blockStart = *next;
        // Passing owner down makes fields at any depth name their top-level table. Blocks nested
        // deeper are numbered before the call returns, so they fall inside this block too.
        NumberLevel(fields[i].subFields, fields[i].subFieldTotal, owner, next, out);
        (*out)[at].blockEnd = *next;
    }
}

const NumberedField* Find(const std::vector<NumberedField>& numbered, int32_t number) {
    // Rejects the special numbers -1 and -2 as well as numbers past the end, so callers get null
    // for these.
    if (number < 0 || static_cast<size_t>(number) >= numbered.size()) return nullptr;
    return &numbered[static_cast<size_t>(number)];
}

std::u16string Printf(const char16_t* format, int a, int b = 0, const char16_t* s = u"") {
    char16_t text[256];
    // All three arguments are passed whatever the format uses; printf-style functions ignore
    // surplus ones.
    crt::swprintf(text, 256, format, a, b, s);
    return text;
}

uint32_t FieldLength(const CQuarnix::Schema& schema, const std::vector<NumberedField>& numbered, int32_t number) {
    if (number == -1) return (schema.flags & CQuarnix::USE_64BIT_OBJECT_IDS) ? 8 : 4;
    if (number == -2) return 4;
    const NumberedField* found = Find(numbered, number);
    return found ? found->field->length : 0;
}

} // namespace

std::vector<NumberedField> NumberFields(const CQuarnix::Schema& schema) {
    std::vector<NumberedField> out;
    int32_t next = 0;
    // The top value of -1 marks the outermost level, where each field becomes its own topLevel.
    if (schema.fields) NumberLevel(schema.fields, schema.fieldTotal, -1, &next, &out);
    return out;
}

// A row's position is not its kind value: the temporal index comes third here but has position 4
// in IndexKindShortName. Look up a kind by the value stored in the row.
const IndexKindInfo indexKinds[INDEX_KIND_COUNT] = {
    {u"B+ Tree Index", CQuarnix::B_TREE},         {u"Spatial Tree Index", CQuarnix::S_TREE},
    {u"Temporal Tree Index", CQuarnix::T_TREE},   {u"ASCII Token List", CQuarnix::A_LIST},
    {u"Wide Character Token List", CQuarnix::W_LIST}, {u"Spatial Pattern Index", CQuarnix::PATTERN},
};

const char16_t* IndexKindShortName(uint32_t kind) {
    static const char16_t* const names[6] = {u"B+ Tree", u"Spatial", u"ASCII List", u"Wide List", u"Temporal", u"Pattern"};
    return kind < 6 ? names[kind] : u"Unknown";
}

bool IsTokenList(uint32_t kind) {
    return kind == CQuarnix::A_LIST || kind == CQuarnix::W_LIST;
}

std::u16string IndexRootText(const CQuarnix::SchemaIndex& index, uint32_t number, bool display) {
    return std::u16string(IndexKindShortName(index.type)) + u" Index " + Printf(u"%d", static_cast<int>(number)) +
           (display ? u"*" : u"");
}

std::u16string SegmentModeWords(uint32_t mode, ModeWordsStyle style) {
    std::vector<const char16_t*> words;
    // A tokenized segment shows none of the words in the other branch, even if those bits are set.
    if (mode & CQuarnix::TOKEN_FIELD) {
        words.push_back(u"Tokenized");
    } else {
        if (mode & CQuarnix::DESCENDING) words.push_back(u"Descending");
        if (mode & CQuarnix::INVERTED) words.push_back(u"Inverted");
        if (mode & CQuarnix::REMOVE_WHITE_SPACES) words.push_back(u"Remove Spaces");
    }
    // The two bits are read together, so that both set give the single entry "Alpha Numeric"
    // instead of two words.
    switch (mode & 0xC0) {
        case 0x80:
            words.push_back(u"Alpha Character");
            break;
        case 0x40:
            words.push_back(style == ModeWordsStyle::DIALOG ? u"Numeric Digits" : u"Numeric");
            break;
        case 0xC0:
            words.push_back(u"Alpha Numeric");
            break;
        default:
            break;
    }
    const bool added = style == ModeWordsStyle::PANE_ADDED;
    if (mode & CQuarnix::TO_UPPER_CASE) words.push_back(added ? u"To Upper Case" : u"Upper Case");
    if (mode & CQuarnix::TO_LOWER_CASE) words.push_back(added ? u"To Lower Case" : u"Lower Case");
    if (mode & 0x300) words.push_back(u"Naturalized");
    std::u16string text;
    // Descending with upper case reads "Descending & Upper Case", or "Descending & To Upper Case"
    // in the PANE_ADDED style. Wrapping the word in a string makes + join text rather than add
    // pointers.
    for (size_t i = 0; i < words.size(); ++i) text += (i ? u" & " : u"") + std::u16string(words[i]);
    return text;
}

std::u16string SegmentFieldName(const CQuarnix::Schema& schema, const std::vector<NumberedField>& numbered,
                                const std::vector<Segment>& segments, size_t which, bool pane) {
    const int32_t number = segments[which].field;
    if (number == -1) return u"Object ID";
    if (number == -2) {
        // The SUB_TABLE whose block holds the index's sub-field segments.
        int32_t inner = -1;
        // A row count segment doesn't say which table it counts, so the table is deduced from a
        // sub-field segment: the highest number for the pane, the last nested one in the list
        // otherwise.
        if (pane) {
            inner = LargestSegmentField(segments);
        } else {
            for (const Segment& segment : segments)
                if (segment.field >= schema.fieldTotal) inner = segment.field;
        }
        // Numbers from fieldTotal up belong to nested fields, since the top level is numbered
        // first. With 3 top-level fields and inner 4, a table T with block 3 to 5 matches and
        // gives "T.RowCount".
        if (inner >= schema.fieldTotal)
            for (uint32_t i = 0; i < schema.fieldTotal && i < numbered.size(); ++i)
                if (numbered[i].field->type == CQuarnix::SUB_TABLE && inner >= numbered[i].blockStart &&
                    inner < numbered[i].blockEnd)
                    return std::u16string(numbered[i].field->name) + u".RowCount";
        return pane ? u"Unknown field" : u"Unknown RowCount";
    }
    const NumberedField* found = Find(numbered, number);
    if (!found) return pane ? std::u16string(u"Unknown field") : Printf(u"Unknown %d", number);
    if (found->topLevel == number) return found->field->name;
    // Only the top-level table and the field itself are named; tables between them are left out
    // for deeper fields.
    return std::u16string(numbered[static_cast<size_t>(found->topLevel)].field->name) + u"." + found->field->name;
}

std::u16string SegmentItemText(const CQuarnix::Schema& schema, const std::vector<NumberedField>& numbered,
                               const CQuarnix::SchemaIndex& index, size_t which, ModeWordsStyle style) {
    const std::vector<Segment> segments(index.segments, index.segments + index.segmentTotal);
    std::u16string text = SegmentFieldName(schema, numbered, segments, which, true);
    const std::u16string words = SegmentModeWords(segments[which].mode, style);
    // Gives, for instance, "Name - (Descending)"; without mode words the field name stands alone.
    if (!words.empty()) text += u" - (" + words + u")";
    return text;
}

bool UsesPositionColumn(const CQuarnix::Schema& schema, const std::vector<NumberedField>& numbered, uint32_t kind,
                        const std::vector<Segment>& segments) {
    (void)schema;
    if (kind != CQuarnix::B_TREE && kind != CQuarnix::S_TREE && kind != CQuarnix::T_TREE) return false;
    for (const Segment& segment : segments) {
        // The object ID and row count have no entry, so they never rule the column out. An empty
        // segment list of a tree kind also passes.
        const NumberedField* found = Find(numbered, segment.field);
        if (found && (found->field->type & 1) == 0) return false;
    }
    return true;
}

std::vector<SegmentRow> SegmentRows(const CQuarnix::Schema& schema, uint32_t kind, const std::vector<Segment>& segments,
                                    bool* positionColumn) {
    const std::vector<NumberedField> numbered = NumberFields(schema);
    *positionColumn = UsesPositionColumn(schema, numbered, kind, segments);
    std::vector<SegmentRow> rows;
    uint32_t start = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        SegmentRow row;
        row.field = SegmentFieldName(schema, numbered, segments, i, false);
        if (*positionColumn) {
            const uint32_t length = FieldLength(schema, numbered, segments[i].field);
            // The text is start and length, not start and end: segments of 4 and 8 bytes show
            // "0-4" and "4-8".
            row.position = Printf(u"%d-%d", static_cast<int>(start), static_cast<int>(length));
            start += length;
            row.mode = (segments[i].mode & CQuarnix::DESCENDING) ? u"Descending" : u"";
        } else {
            row.mode = SegmentModeWords(segments[i].mode, ModeWordsStyle::DIALOG);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

void ChoicesOfLevel(const std::vector<NumberedField>& numbered, const Field* fields, uint32_t count, int32_t first,
                    const std::u16string& path, int32_t largest, std::vector<FieldChoice>* out) {
    for (uint32_t i = 0; i < count; ++i) {
        // Works because a level's fields have consecutive numbers from first, in the order of the
        // fields array.
        const NumberedField& entry = numbered[static_cast<size_t>(first) + i];
        const std::u16string name = path.empty() ? std::u16string(fields[i].name) : path + u"." + fields[i].name;
        if (fields[i].type != CQuarnix::SUB_TABLE) {
            out->push_back({name, entry.number, fields[i].type});
            continue;
        }
        // Once a field is chosen, only sub-tables whose block contains it stay open. With T's
        // block 3 to 5, largest 3 offers T's fields while largest 0, a top-level field, hides
        // them; a negative value opens all.
        if (largest >= 0 && (largest < entry.blockStart || largest >= entry.blockEnd)) continue;
        ChoicesOfLevel(numbered, fields[i].subFields, fields[i].subFieldTotal, entry.blockStart, name, largest, out);
    }
}

} // namespace

std::vector<FieldChoice> SegmentFieldChoices(const CQuarnix::Schema& schema, uint32_t kind, int32_t largest) {
    std::vector<FieldChoice> choices;
    if (kind == CQuarnix::B_TREE) {
        // A row count is offered only when the largest field is nested, because SegmentFieldName
        // needs such a segment to find the table.
        if (largest >= static_cast<int32_t>(schema.fieldTotal)) choices.push_back({u"Row Count", -2, 0});
        choices.push_back({u"Object ID", -1, 0});
    }
    const std::vector<NumberedField> numbered = NumberFields(schema);
    if (!numbered.empty()) ChoicesOfLevel(numbered, schema.fields, schema.fieldTotal, 0, u"", largest, &choices);
    return choices;
}

int32_t LargestSegmentField(const std::vector<Segment>& segments) {
    // Starting at -1 means an empty list, or one with only object ID and row count segments,
    // returns -1.
    int32_t largest = -1;
    for (const Segment& segment : segments) largest = std::max(largest, segment.field);
    return largest;
}

size_t TokenListInsertPosition(const std::vector<Segment>& segments, uint32_t mode) {
    // Tokenized segments go to the end; a plain one goes before the first tokenized segment.
    if (mode & CQuarnix::TOKEN_FIELD) return segments.size();
    for (size_t i = 0; i < segments.size(); ++i)
        if (segments[i].mode & CQuarnix::TOKEN_FIELD) return i;
    return segments.size();
}

// Moves a segment whose mode was changed back into order and returns its new position; edited must
// be a valid index. With tokenized a, plain b and c, tokenized d, editing a gives b, c, a, d and
// returns 2.
size_t TokenListReorder(std::vector<Segment>& segments, size_t edited) {
    auto tokenized = [&](size_t i) { return (segments[i].mode & CQuarnix::TOKEN_FIELD) != 0; };
    const Segment entry = segments[edited];
    size_t to = edited;
    if (tokenized(edited) && edited + 1 < segments.size() && !tokenized(edited + 1)) {
        to = edited + 1;
        while (to + 1 < segments.size() && !tokenized(to + 1)) ++to;
    } else if (!tokenized(edited) && edited > 0 && tokenized(edited - 1)) {
        // The scan needs no bounds check, since the segment just before the edited one is
        // tokenized and stops it.
        to = 0;
        while (!tokenized(to)) ++to;
    } else {
        return edited;
    }
    segments.erase(segments.begin() + static_cast<ptrdiff_t>(edited));
    // When moving back, the erase has shifted later segments down by one, so inserting at to lands
    // right after the last plain segment.
    segments.insert(segments.begin() + static_cast<ptrdiff_t>(to), entry);
    return to;
}
