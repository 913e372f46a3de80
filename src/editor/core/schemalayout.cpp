/*
 * Lays out the schema editor's field tree and carries out the edits on it. ComputeOffsets assigns
 * offsets from the order, types and lengths of the fields, while the edit functions change order
 * and types without recomputing offsets, so it has to run again after an edit. The edits find
 * their insertion point by looking for the first variable-size field, which works only while each
 * level keeps its fixed fields in front. Nodes are owned through pointers, so moving a field
 * leaves its address and its sub-fields untouched.
 */
#include "editor/core/schemalayout.h"

#include "quarnixrecord.h"

#include <algorithm>
#include <cassert>

// FIELD_TYPE_COUNT has to follow this list: more entries than that do not compile, and fewer leave
// entries at the end with a null name and the value 0.
const FieldTypeInfo fieldTypes[FIELD_TYPE_COUNT] = {
    {u"BOOL", CQuarnix::BOOL},           {u"CHAR8", CQuarnix::CHAR8},         {u"CHAR16", CQuarnix::CHAR16},
    {u"INT8", CQuarnix::INT8},           {u"UINT8", CQuarnix::UINT8},         {u"INT16", CQuarnix::INT16},
    {u"UINT16", CQuarnix::UINT16},       {u"INT32", CQuarnix::INT32},         {u"UINT32", CQuarnix::UINT32},
    {u"INT64", CQuarnix::INT64},         {u"UINT64", CQuarnix::UINT64},       {u"FLOAT32", CQuarnix::FLOAT32},
    {u"FLOAT64", CQuarnix::FLOAT64},     {u"DATE", CQuarnix::DATE},           {u"FILETIME", CQuarnix::FILETIME},
    {u"OBJECTID", CQuarnix::OBJECTID},   {u"OBJECTID64", CQuarnix::OBJECTID64}, {u"ARRAY", CQuarnix::ARRAY},
    {u"RECT", CQuarnix::RECT},           {u"CUBE", CQuarnix::CUBE},           {u"ASTR", CQuarnix::ASTR},
    {u"USTR", CQuarnix::USTR},           {u"SBSTR", CQuarnix::SBSTR},         {u"BSTR", CQuarnix::BSTR},
    {u"PATTERN2D", CQuarnix::PATTERN2D}, {u"PATTERN3D", CQuarnix::PATTERN3D}, {u"SUB_TABLE", CQuarnix::SUB_TABLE},
};

uint32_t FieldTypeSize(uint32_t type) {
    uint32_t size = 0, alignment = 0;
    return CQuarnixRecord::TypeLayout(type, &size, &alignment) ? size : 0;
}

const FieldTypeInfo* FindFieldType(uint32_t type) {
    for (const FieldTypeInfo& info : fieldTypes)
        if (info.value == type) return &info;
    return nullptr;
}

const char16_t* FieldTypeName(uint32_t type) {
    const FieldTypeInfo* info = FindFieldType(type);
    return info ? info->name : u"Unknown";
}

uint32_t PackingOfFlags(uint32_t flags) {
    return CQuarnixRecord::Packing(flags);
}

std::u16string SchemaTreeNode::DisplayText() const {
    std::u16string text;
    for (int32_t i = 0; i < depth; ++i) text += u"- ";
    return text + name;
}

std::u16string LayoutWarningText(const LayoutWarning& warning) {
    const bool sub = !warning.parent.empty();
    if (warning.kind == LayoutWarning::BOUNDARY)
        return u"Field " + (sub ? warning.parent + u"." : std::u16string()) + warning.field +
               u" is not on a struct byte boundary.\nQuarnstore++ Editor will adjust to suit.\nDo you wish to continue?";
    return u"Variable portion " + (sub ? u"in " + warning.parent + u" " : std::u16string()) +
           u"starts before sizeof(struct).\nQuarnstore++ Editor will leave as is.\nDo you wish to continue?";
}

// The pad rounds the running offset up to the alignment. With a one-byte field first and then a
// four-byte field aligned to 4, running is 1, pad is (4 - 1) % 4 = 3, the second field gets offset
// 4 and running becomes 8. The outer modulo turns a pad of 4 into 0 when running is aligned
// already.
void ComputeOffsets(SchemaLevel& level, uint32_t packing, std::vector<LayoutWarning>* warnings,
                    const std::u16string& parentName) {
    uint32_t running = 0;
    // Starts at 1 so that a level with only ARRAY fields, which have no alignment, ends on a
    // multiple of it.
    uint32_t largest = 1;
    bool variableSeen = false;
    for (auto& node : level) {
        if (node->objectId) {
            node->offset = -1;
            continue;
        }
        if (node->IsFixed()) {
            if (node->type != CQuarnix::ARRAY) {
                const uint32_t alignment = CQuarnixRecord::FixedFieldAlignment(node->type, packing);
                const uint32_t pad = (alignment - running % alignment) % alignment;
                // A new field has the stored offset -1, which no padded offset equals, so it is
                // reported whenever it needs padding.
                if (pad != 0 && warnings && node->storedOffset != static_cast<int32_t>(running + pad))
                    warnings->push_back({LayoutWarning::BOUNDARY, parentName, node->name});
                running += pad;
                largest = std::max(largest, alignment);
            }
            node->offset = static_cast<int32_t>(running);
            running += node->length;
            continue;
        }
        // A field of length 4 and alignment 4 followed by one of length 1 gives running 5 and
        // largest 4; 5 % 4 is 1, so the level is reported. The flag set below keeps later variable
        // fields from reporting it again.
        if (!variableSeen && warnings && running % largest != 0)
            warnings->push_back({LayoutWarning::VARIABLE_PORTION, parentName, std::u16string()});
        variableSeen = true;
        node->offset = static_cast<int32_t>(running);
        // Sub-fields hidden under another type are skipped and keep their former offsets.
        if (node->IsSubTable()) ComputeOffsets(node->children, packing, warnings, node->name);
    }
}

void SetDepth(SchemaTreeNode& node, int32_t depth) {
    node.depth = depth;
    for (auto& child : node.children) SetDepth(*child, depth + 1);
}

namespace {

// Position after the last fixed field of a level.
size_t FixedEnd(const SchemaLevel& level) {
    size_t end = 0;
    while (end < level.size() && level[end]->IsFixed()) ++end;
    return end;
}

// Moves level[from] to position to (positions as after the removal), returns to.
size_t MoveTo(SchemaLevel& level, size_t from, size_t to) {
    // Moving position 0 of A, B, C to 2 first leaves B, C and then inserts at the end: B, C, A.
    std::unique_ptr<SchemaTreeNode> node = std::move(level[from]);
    level.erase(level.begin() + static_cast<ptrdiff_t>(from));
    level.insert(level.begin() + static_cast<ptrdiff_t>(to), std::move(node));
    return to;
}

int32_t FirstOldNumber(const SchemaLevel& level) {
    for (const auto& child : level)
        if (child->oldNumber >= 0) return child->oldNumber;
    return -1;
}

} // namespace

size_t InsertField(SchemaLevel& level, std::unique_ptr<SchemaTreeNode> node, int32_t depth) {
    SetDepth(*node, depth);
    // The position is taken while node still owns the field; the insertion below empties it.
    const size_t at = node->IsFixed() ? FixedEnd(level) : level.size();
    level.insert(level.begin() + static_cast<ptrdiff_t>(at), std::move(node));
    return at;
}

// The node already carries its new type when this is called; the old type and length come in as
// arguments because the node no longer has them.
size_t ApplyTypeChange(SchemaLevel& level, size_t index, uint32_t oldType, uint32_t oldLength) {
    assert(index < level.size());
    SchemaTreeNode& node = *level[index];
    if (oldType == node.type) return index;
    if (oldType == CQuarnix::SUB_TABLE) {
        node.expanded = false;
        // A field without an old number may be the wrapper built in the branch below. Taking the
        // number back from its sub-field undoes that step, so the stored value stays linked to the
        // field.
        if (node.oldNumber == -1) {
            node.oldNumber = FirstOldNumber(node.children);
            node.children.clear();
        }
    } else if (node.IsSubTable() && node.children.empty() && oldType != CQuarnix::SBSTR &&
               oldType != CQuarnix::BSTR) {
        // The old number moves to the sub-field and the SUB_TABLE itself counts as new. One node
        // alone then holds the number, and an index segment on the old field follows it to the
        // sub-field.
        auto copied = std::make_unique<SchemaTreeNode>();
        copied->name = u"Copied Value";
        copied->type = oldType;
        copied->length = oldLength;
        copied->oldNumber = node.oldNumber;
        copied->depth = node.depth + 1;
        node.oldNumber = -1;
        node.children.push_back(std::move(copied));
        node.expanded = true;
    }
    const bool wasFixed = (oldType & 1) != 0;
    // With F1, F2, V1, an F1 that becomes variable goes to position 2: F2, V1, F1. If the next
    // field is variable or absent, the field already stands on the border and the order holds.
    if (wasFixed && !node.IsFixed() && index + 1 < level.size() && level[index + 1]->IsFixed())
        return MoveTo(level, index, level.size() - 1);
    // The reverse case: with F1, V1, V2, a V2 that becomes fixed goes to position 1: F1, V2, V1.
    if (!wasFixed && node.IsFixed() && index > 0 && !level[index - 1]->IsFixed()) {
        std::unique_ptr<SchemaTreeNode> moved = std::move(level[index]);
        level.erase(level.begin() + static_cast<ptrdiff_t>(index));
        const size_t at = FixedEnd(level);
        level.insert(level.begin() + static_cast<ptrdiff_t>(at), std::move(moved));
        return at;
    }
    return index;
}

bool CanMoveField(const SchemaLevel& level, size_t index, bool up) {
    if (index >= level.size()) return false;
    // For index 0 going up this wraps around, but the next test returns before the value is used.
    const size_t other = up ? index - 1 : index + 1;
    if (up ? index == 0 : other >= level.size()) return false;
    return level[other]->IsFixed() == level[index]->IsFixed();
}

bool MoveField(SchemaLevel& level, size_t index, bool up) {
    if (!CanMoveField(level, index, up)) return false;
    std::swap(level[index], level[up ? index - 1 : index + 1]);
    return true;
}

bool MakeObjectId(SchemaLevel& level, size_t index) {
    if (index >= level.size()) return false;
    for (size_t i = 0; i < level.size(); ++i) {
        if (!level[i]->objectId) continue;
        if (i > 0 && !level[i - 1]->IsFixed()) return false;
        level[i]->objectId = false;
        // Replaces the -1 of a marked column until ComputeOffsets runs again.
        level[i]->offset = 0;
        if (i == index) return true;
    }
    SchemaTreeNode& node = *level[index];
    const bool wasFixed = node.IsFixed();
    node.children.clear();
    node.expanded = false;
    node.type = CQuarnix::UINT32;
    node.length = 4;
    node.objectId = true;
    node.offset = -1;
    if (!wasFixed) {
        // The node is taken out before FixedEnd counts. It is UINT32 by now, so directly behind
        // the fixed part it would be counted too and the position would be one too high.
        std::unique_ptr<SchemaTreeNode> moved = std::move(level[index]);
        level.erase(level.begin() + static_cast<ptrdiff_t>(index));
        level.insert(level.begin() + static_cast<ptrdiff_t>(FixedEnd(level)), std::move(moved));
    }
    return true;
}

// Searches depth first, hidden sub-fields included. New fields all have -1, so only a number from
// 0 up identifies one node.
SchemaTreeNode* FindByOldNumber(const SchemaLevel& level, int32_t number) {
    for (const auto& node : level) {
        if (node->oldNumber == number) return node.get();
        if (SchemaTreeNode* found = FindByOldNumber(node->children, number)) return found;
    }
    return nullptr;
}
