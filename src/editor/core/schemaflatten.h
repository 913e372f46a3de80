// Between the engine's schema records and the schema editor's field tree.
//
// Record order (the field numbers of segments and of the field map): the top-level records,
// then for each SUB_TABLE record of a level in turn its sub-field records followed, the same
// way, by the blocks of its own SUB_TABLE records.  Loading numbers the tree's nodes in that
// order (old numbers); flattening builds the records of a new schema in that order, gives each
// node its position as new number and maps each record to its node's old number
// (0xFFFFFFFF for a new field).  Only a SUB_TABLE node's children are flattened; the hidden
// sub-fields of a stored SUB_TABLE field that changed type are left out.
//
// Carrying indexes over (the edit-mode save): a segment on the object ID (-1) or the row count
// (-2) stays as it is; another segment takes the new number of the node whose old number is its
// field, wherever that node lies in the tree, or is dropped when no flattened node has it; an
// index left without segments is dropped.  Every drop is reported so the user can be asked.
// A token-list index keeps its maximum object exponent; the engine computes flags, key and
// prefix lengths of all kept indexes again.
#pragma once

#include "editor/core/schemalayout.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t NEW_FIELD = 0xFFFFFFFFu;

// Builds the tree of a schema (as GetTableSchema returns it): names, types, lengths, offsets,
// old numbers in record order, depths, sub-field and descendant counts; every node collapsed.
void LoadSchemaTree(const CQuarnix::Schema& schema, SchemaLevel* tree);

// The field records of a tree in record order.  The records point into this object (subFields)
// and at the nodes' names: keep both alive while the schema is in use.
struct FlatSchema {
    std::vector<CQuarnix::SchemaField> fields;
    std::vector<uint32_t> fieldMap;
    uint16_t fieldTotal = 0; // top-level records
};
// Flattens the tree and sets every flattened node's new number.  False when the tree has more
// records than a schema can hold (65535).
bool FlattenSchemaTree(SchemaLevel& tree, FlatSchema* flat);

// The indexes of the current schema carried over to a flattened tree.
struct CarriedIndexes {
    std::vector<CQuarnix::SchemaIndex> indexes;               // segments point into segments[i]
    std::vector<std::vector<CQuarnix::SchemaSegment>> segments;
    std::vector<std::u16string> dropped;                      // one line per dropped segment or index
};
void CarryIndexes(const CQuarnix::Schema& current, const SchemaLevel& tree, CarriedIndexes* carried);
