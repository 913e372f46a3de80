// The texts of the index dialogs and the index pane, and the fields a segment may name,
// without widgets.
//
// Field numbers: a segment names its field by the field's position in the schema's record
// order (schemaflatten.h): 0 to fieldTotal-1 the top-level fields; then, for each top-level
// SUB_TABLE field in turn, a block of its nestedFieldTotal records (its direct sub-fields, then
// the blocks of its own SUB_TABLE sub-fields).  -1 is the object ID, -2 the row count of a
// sub-table.
#pragma once

#include "quarnix.h"

#include <cstdint>
#include <string>
#include <vector>

// One field record with its number and, for a SUB_TABLE record, the numbers below it.
struct NumberedField {
    const CQuarnix::SchemaField* field;
    int32_t number;
    int32_t topLevel;   // number of its top-level ancestor (itself at the top level)
    int32_t blockStart; // SUB_TABLE: first number below it; else 0
    int32_t blockEnd;   // SUB_TABLE: one past the last number below it; else 0
};
// Every record of a schema in number order.
std::vector<NumberedField> NumberFields(const CQuarnix::Schema& schema);

// The kind list of the index dialog (list position order) and the kinds' short names.
struct IndexKindInfo {
    const char16_t* text;
    uint8_t kind;
};
constexpr size_t INDEX_KIND_COUNT = 6;
extern const IndexKindInfo indexKinds[INDEX_KIND_COUNT];
const char16_t* IndexKindShortName(uint32_t kind);
bool IsTokenList(uint32_t kind);

// "%s Index %d", with "*" for the display index.
std::u16string IndexRootText(const CQuarnix::SchemaIndex& index, uint32_t number, bool display);

enum class ModeWordsStyle {
    PANE,        // "Numeric" for 0x40, "Upper Case"/"Lower Case"
    PANE_ADDED,  // an index just added to the pane: "To Upper Case"/"To Lower Case"
    DIALOG,      // "Numeric Digits" for 0x40
};
// The mode words of a segment joined by " & " (empty when none).
std::u16string SegmentModeWords(uint32_t mode, ModeWordsStyle style);

// The field name of a segment: the top-level field's name, "<top SUB_TABLE>.<field>" below
// one, "Object ID", "<SUB_TABLE>.RowCount" for the row count (the SUB_TABLE whose block holds
// the index's sub-field segments), and for an unknown number "Unknown %d" (dialog) or
// "Unknown field" (pane).
std::u16string SegmentFieldName(const CQuarnix::Schema& schema, const std::vector<NumberedField>& numbered,
                                const std::vector<CQuarnix::SchemaSegment>& segments, size_t which, bool pane);

// The pane's segment item: the field name, then " - (%s)" with the mode words when any.
std::u16string SegmentItemText(const CQuarnix::Schema& schema, const std::vector<NumberedField>& numbered,
                               const CQuarnix::SchemaIndex& index, size_t which, ModeWordsStyle style);

// One row of the index dialog's segment list.
struct SegmentRow {
    std::u16string field;
    std::u16string position; // "%d-%d" with the position column, else empty
    std::u16string mode;
};
// Whether the list shows the position column: a B+ Tree, Spatial or Temporal Tree whose
// segments name no variable-size field.
bool UsesPositionColumn(const CQuarnix::Schema& schema, const std::vector<NumberedField>& numbered, uint32_t kind,
                        const std::vector<CQuarnix::SchemaSegment>& segments);
std::vector<SegmentRow> SegmentRows(const CQuarnix::Schema& schema, uint32_t kind,
                                    const std::vector<CQuarnix::SchemaSegment>& segments, bool* positionColumn);

// The field list of the segment dialog: ("Row Count", -2) and ("Object ID", -1) for a B+ Tree
// (the row count only when largest lies beyond the top-level fields), then the fields in schema
// order; the fields below a SUB_TABLE field, named by their path, only when largest is -1 or
// lies within that field's block; SUB_TABLE fields themselves never.
struct FieldChoice {
    std::u16string name;
    int32_t number;
    uint32_t type; // 0 for the object ID and the row count
};
std::vector<FieldChoice> SegmentFieldChoices(const CQuarnix::Schema& schema, uint32_t kind, int32_t largest);

// The largest field number among segments, -1 when there is none.
int32_t LargestSegmentField(const std::vector<CQuarnix::SchemaSegment>& segments);

// Token lists keep the binary-prefix (not tokenized) segments ahead of the tokenized ones:
// where a new segment goes (Add) and where an edited one moves (Edit).  Return positions.
size_t TokenListInsertPosition(const std::vector<CQuarnix::SchemaSegment>& segments, uint32_t mode);
size_t TokenListReorder(std::vector<CQuarnix::SchemaSegment>& segments, size_t edited);
