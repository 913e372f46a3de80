// The schema editor's field tree and its layout, without widgets.
//
// A table's fields form a tree: a SUB_TABLE field holds the sub-fields that describe the
// columns of its rows.  Each level keeps all fixed-size fields (odd type codes) before all
// variable-size ones (even codes); every edit below keeps that order.
//
// Offsets: each level starts at 0; a fixed field other than ARRAY is aligned to
// min(packing, type alignment) (the engine's own rule, core/fieldlayout.h, so the editor shows
// the offsets the engine will use) and advances the running offset by its length; a variable
// field gets the running offset and does not advance it; a SUB_TABLE field's sub-fields form a
// level of their own.  Save runs the same walk with warnings: a fixed field that needs padding
// ("not on a struct byte boundary") and does not stand at that padded offset in the stored
// schema already (a table saved once is not warned about again), and once per level a variable part that starts where the
// fixed part does not end on a multiple of its largest alignment.
//
// Numbers: a field's old number is its position in the table's current flattened record order
// (-1: the table does not have it yet); its new number is its position in the schema being
// built (schemaflatten.h).  In import mode `objectId` marks the column that becomes the object
// ID; that node shows offset -1 and takes no place in the layout.
#pragma once

#include "quarnix.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SchemaTreeNode;
using SchemaLevel = std::vector<std::unique_ptr<SchemaTreeNode>>;

struct SchemaTreeNode {
    std::u16string name;
    uint32_t type = CQuarnix::BOOL;
    uint32_t length = 1;
    int32_t oldNumber = -1;
    int32_t newNumber = -1;
    int32_t offset = 0;
    int32_t storedOffset = -1;    // the offset in the table's stored schema, -1 for a new field
    uint32_t subFieldCount = 0;   // direct sub-fields of a loaded schema
    uint32_t descendantCount = 0; // all fields below it in a loaded schema
    int32_t depth = 0;
    bool expanded = false;
    bool objectId = false;        // import mode: the object-ID column
    // Sub-fields; kept (hidden) when a stored SUB_TABLE field changes to another type, so that
    // they come back when it becomes a SUB_TABLE field again.
    SchemaLevel children;

    bool IsFixed() const { return (type & 1) != 0; }
    bool IsSubTable() const { return type == CQuarnix::SUB_TABLE; }
    // "- " once per nesting level, then the name.
    std::u16string DisplayText() const;
};

// The field type table in the order of the type lists: name and code.
struct FieldTypeInfo {
    const char16_t* name;
    uint32_t value;
};
constexpr size_t FIELD_TYPE_COUNT = 27;
extern const FieldTypeInfo fieldTypes[FIELD_TYPE_COUNT];
// The table entry of a type code, null for an unknown code.
const FieldTypeInfo* FindFieldType(uint32_t type);
// The type's size from the engine's type table: the fixed size, or the minimum of a variable
// type; 0 for ARRAY (whose size the user gives) and for a code outside the table.
uint32_t FieldTypeSize(uint32_t type);
// The type's name, or "Unknown" for a code outside the table.
const char16_t* FieldTypeName(uint32_t type);

// The packing of a table's schema flags (0x10: 1, 0x20: 2, 0x30: 4, else 8).
uint32_t PackingOfFlags(uint32_t flags);

struct LayoutWarning {
    enum Kind { BOUNDARY, VARIABLE_PORTION } kind;
    std::u16string parent; // the SUB_TABLE field of the level, empty at the top level
    std::u16string field;  // BOUNDARY: the field that needs padding
};
// The warning box text ("Field %s%s%s is not on a struct byte boundary..." or
// "Variable portion %s%s%sstarts before sizeof(struct)...").
std::u16string LayoutWarningText(const LayoutWarning& warning);

// Computes the offsets of one level and, recursively, of every SUB_TABLE field's sub-fields.
// With warnings, appends the save-time warnings in tree order.  parentName names the level's
// SUB_TABLE field (empty at the top level).
void ComputeOffsets(SchemaLevel& level, uint32_t packing, std::vector<LayoutWarning>* warnings = nullptr,
                    const std::u16string& parentName = std::u16string());

// ----- edits that keep fixed fields ahead of variable ones --------------------------------------

// Inserts node into level: after the last fixed field when it is fixed, at the end otherwise;
// sets its depth (and its children's).  Returns its position.
size_t InsertField(SchemaLevel& level, std::unique_ptr<SchemaTreeNode> node, int32_t depth);
// After the field dialog changed the type of level[index] from oldType (old length oldLength):
// a SUB_TABLE that becomes another type is collapsed (a new one takes the old number of its
// first numbered sub-field and loses its sub-fields; a stored one keeps them hidden); a field
// that becomes a SUB_TABLE without sub-fields gets the sub-field "Copied Value" with its former
// type, length and old number (not for SBSTR and BSTR); a field that changes between fixed and
// variable moves to the end of the fixed or the variable part when its neighbour says so.
// Returns the field's new position.
size_t ApplyTypeChange(SchemaLevel& level, size_t index, uint32_t oldType, uint32_t oldLength);
// Swaps level[index] with its previous (up) or next sibling when that exists and is of the same
// kind; false otherwise (nothing changes).
bool MoveField(SchemaLevel& level, size_t index, bool up);
// Whether MoveField would move it.
bool CanMoveField(const SchemaLevel& level, size_t index, bool up);
// Sets depth on a node and all below it.
void SetDepth(SchemaTreeNode& node, int32_t depth);
// Import mode: marks level[index] (a top-level column) as the object ID.  The mark already held
// by another column is taken away first, unless the field before that column is variable-size
// (false: nothing changes); choosing the marked column again only unmarks it.  A marked column
// becomes UINT32 of length 4 and loses its sub-fields; an unmarked one stays UINT32.
bool MakeObjectId(SchemaLevel& level, size_t index);

// The node whose old number is number anywhere in the tree, null when none.
SchemaTreeNode* FindByOldNumber(const SchemaLevel& level, int32_t number);
