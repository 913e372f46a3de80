/*
 * Turns a schema's nested field records into the editor's tree, turns an edited tree back into one
 * flat record array, and rebuilds the indexes for the new numbering. Two numbers in each node link
 * these steps: LoadSchemaTree sets the old number, FlattenSchemaTree the new one, and CarryIndexes
 * translates the first into the second. CarryIndexes therefore needs a tree that was flattened
 * after its last edit. Loading and placing walk the levels in the same order, and a change to one
 * walk has to be made in the other.
 */
#include "editor/core/schemaflatten.h"

#include "platform/crt.h"

namespace {

using Field = CQuarnix::SchemaField;

// Numbers the records of one level from next on, then the blocks of its SUB_TABLE records.
void LoadLevel(const Field* fields, uint32_t count, int32_t depth, int32_t* next, SchemaLevel* level) {
    // The whole level takes its numbers before any child level does, so siblings are numbered
    // without gaps: fields A, S (with sub-fields x and y) and B become A 0, S 1, B 2, x 3, y 4.
    const int32_t first = *next;
    *next += static_cast<int32_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        auto node = std::make_unique<SchemaTreeNode>();
        node->name = fields[i].name ? fields[i].name : u"";
        node->type = fields[i].type;
        node->length = fields[i].length;
        node->offset = static_cast<int32_t>(fields[i].offset);
        node->storedOffset = node->offset;
        node->oldNumber = first + static_cast<int32_t>(i);
        node->depth = depth;
        level->push_back(std::move(node));
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (fields[i].type != CQuarnix::SUB_TABLE) continue;
        // Index i finds the node made for record i because the level is empty on entry.
        SchemaTreeNode& node = *(*level)[i];
        node.subFieldCount = fields[i].subFieldTotal;
        node.descendantCount = fields[i].nestedFieldTotal;
        LoadLevel(fields[i].subFields, fields[i].subFieldTotal, depth + 1, next, &node.children);
    }
}

size_t CountRecords(const SchemaLevel& level) {
    size_t n = level.size();
    for (const auto& node : level)
        if (node->IsSubTable()) n += CountRecords(node->children);
    return n;
}

// Places one level at fields[*next...] and its SUB_TABLE blocks after it.
void PlaceLevel(SchemaLevel& level, FlatSchema* flat, size_t* next) {
    const size_t first = *next;
    *next += level.size();
    for (size_t i = 0; i < level.size(); ++i) {
        SchemaTreeNode& node = *level[i];
        Field& record = flat->fields[first + i];
        record = Field{};
        record.type = node.type;
        record.length = node.length;
        record.name = node.name.c_str();
        node.newNumber = static_cast<int32_t>(first + i);
        flat->fieldMap[first + i] = node.oldNumber < 0 ? NEW_FIELD : static_cast<uint32_t>(node.oldNumber);
    }
    for (size_t i = 0; i < level.size(); ++i) {
        SchemaTreeNode& node = *level[i];
        if (!node.IsSubTable()) continue;
        Field& record = flat->fields[first + i];
        record.subFieldTotal = static_cast<uint16_t>(node.children.size());
        // *next is the position where the recursive call will put the children. Without children
        // it can equal the size of the array, so the pointer stays null then.
        record.subFields = node.children.empty() ? nullptr : &flat->fields[*next];
        PlaceLevel(node.children, flat, next);
    }
}

// Clears the new numbers of every node (hidden sub-fields keep -1 after flattening).
void ClearNewNumbers(SchemaLevel& level) {
    for (auto& node : level) {
        node->newNumber = -1;
        ClearNewNumbers(node->children);
    }
}

std::u16string Line(const char16_t* format, unsigned a, unsigned b = 0) {
    char16_t text[160];
    crt::swprintf(text, 160, format, a, b);
    return text;
}

} // namespace

void LoadSchemaTree(const CQuarnix::Schema& schema, SchemaLevel* tree) {
    tree->clear();
    int32_t next = 0;
    LoadLevel(schema.fields, schema.fieldTotal, 0, &next, tree);
}

bool FlattenSchemaTree(SchemaLevel& tree, FlatSchema* flat) {
    const size_t total = CountRecords(tree);
    // Tested before anything is written, so a refused tree keeps its new numbers and *flat its
    // contents.
    if (total > 0xFFFF) return false;
    ClearNewNumbers(tree);
    // The array gets its final size here. PlaceLevel stores pointers into it, and growing it later
    // would leave them dangling.
    flat->fields.assign(total, Field{});
    flat->fieldMap.assign(total, NEW_FIELD);
    flat->fieldTotal = static_cast<uint16_t>(tree.size());
    size_t next = 0;
    PlaceLevel(tree, flat, &next);
    return true;
}

void CarryIndexes(const CQuarnix::Schema& current, const SchemaLevel& tree, CarriedIndexes* carried) {
    carried->indexes.clear();
    carried->segments.clear();
    carried->dropped.clear();
    for (uint32_t i = 0; i < current.indexTotal; ++i) {
        const CQuarnix::SchemaIndex& old = current.indexes[i];
        std::vector<CQuarnix::SchemaSegment> kept;
        for (uint32_t s = 0; s < old.segmentTotal; ++s) {
            CQuarnix::SchemaSegment segment = old.segments[s];
            if (segment.field >= 0) {
                const SchemaTreeNode* node = FindByOldNumber(tree, segment.field);
                // The search also finds hidden sub-fields, which exist in the tree but were not
                // flattened, so a found node still needs a new number.
                if (!node || node->newNumber < 0) {
                    carried->dropped.push_back(
                        Line(u"Index %u loses segment %u: its field is no longer in the schema.", i + 1, s + 1));
                    continue;
                }
                segment.field = node->newNumber;
            }
            kept.push_back(segment);
        }
        if (kept.empty()) {
            carried->dropped.push_back(Line(u"Index %u has no segment left and is removed.", i + 1));
            continue;
        }
        CQuarnix::SchemaIndex record{};
        record.type = old.type;
        record.segmentTotal = static_cast<uint16_t>(kept.size());
        if (old.type == CQuarnix::A_LIST || old.type == CQuarnix::W_LIST) record.maxObjects = old.maxObjects;
        carried->indexes.push_back(record);
        carried->segments.push_back(std::move(kept));
    }
    // Set once both lists are complete. The pointers lead into this object's own segment lists, so
    // those of a copy would still lead into the original.
    for (size_t i = 0; i < carried->indexes.size(); ++i) carried->indexes[i].segments = carried->segments[i].data();
}
