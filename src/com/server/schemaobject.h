// The table schema object of QuarnixLib (CTableSchemaImpl, interface ITableSchema) and its two
// conversions to and from the engine's schema block.
//
// The object holds the header values (indexLockOrder, fieldTotal, tableId, tableLockOrder,
// flags, tableName, indexPath) and its own field and index lists, made empty on first use.
// fieldTotal is read-only: the number of field records at every level of the block the
// object was filled from, 0 for an object a client made.  Putting `fields` or `indexes`
// empties the own list and copies every item of the given one (fields with their sub-fields
// at every level, indexes with their segments); the given list is read through Count and Item.
//
// Schema block built for the engine (BuildSchemaFromTableSchema), one zeroed allocation:
//   header (56 bytes): indexLockOrder, indexTotal, tableId, tableLockOrder, fieldTotal (the
//     top-level count), nestedFieldTotal 0, flags, tableName, indexPath, fields, indexes;
//   field records (32 bytes each): the top-level records, then the records of each SUB_TABLE
//     field's sub-fields in field order after all records reserved so far (depth first), each
//     SUB_TABLE record pointing at its first sub-field with subFieldTotal set;
//   index records (16 bytes each) in index order: flags, type, segmentTotal, then length for
//     B+Tree, spatial and temporal trees, binaryLength and maxObjects for the list indexes (0
//     for pattern indexes, whose key length the engine sets), and the pointer to the index's
//     segments;
//   segment records (8 bytes each): those of index 0, then of index 1, and so on.
// The texts live in the same SchemaBlock beside the block and stay valid as long as it.
// Values the engine completes (nested totals, offsets, key lengths) are passed as the client
// set them.  A count that does not fit its 16-bit place (top-level or sub-field count, index
// count, segment count, field records at every level) makes the build fail.
//
// Loading (CTableSchemaImpl::LoadSchema) reads a block as CQuarnix::GetTableSchema returns it:
// header values, fieldTotal from nestedFieldTotal, texts copied (a null indexPath becomes the
// empty text), one ObjectField per field record with subFieldTotal from the record's nested
// total and its sub-fields at every level, one Index per index record with both views of its
// length word, and its segments.
#pragma once

#include "com/server/collections.h"

#include <memory>
#include <string>
#include <vector>

extern const InterfaceTable kTableSchemaTable;

class CTableSchemaImpl final
    : public SchemaObject<CTableSchemaImpl, ITableSchema, kTableSchemaTable, IID_ITableSchema> {
public:
    using SchemaObject::SchemaObject;
    ~CTableSchemaImpl() override;

    HRESULT get_indexLockOrder(uint16_t* value) override;
    HRESULT put_indexLockOrder(uint16_t value) override;
    HRESULT get_tableId(uint32_t* value) override;
    HRESULT put_tableId(uint32_t value) override;
    HRESULT get_tableLockOrder(uint32_t* value) override;
    HRESULT put_tableLockOrder(uint32_t value) override;
    HRESULT get_flags(uint32_t* value) override;
    HRESULT put_flags(uint32_t value) override;
    HRESULT get_fieldTotal(uint16_t* value) override;
    HRESULT get_tableName(BSTR* value) override;
    HRESULT put_tableName(BSTR value) override;
    HRESULT get_indexPath(BSTR* value) override;
    HRESULT put_indexPath(BSTR value) override;
    HRESULT get_fields(IFieldList** value) override;
    HRESULT put_fields(IFieldList* value) override;
    HRESULT get_indexes(IIndexList** value) override;
    HRESULT put_indexes(IIndexList* value) override;

    // Fills this object from a schema block (replacing its lists).
    HRESULT LoadSchema(const CQuarnix::Schema* block);

private:
    // The getter and the setter of a list made on first use: the setter copies the given list
    // (`copy`: the further arguments of its CopyFrom), or keeps its own list when given it.
    template <class List, class I> HRESULT GetList(List** list, I** value);
    template <class List, class I, class... Copy> HRESULT PutList(List** list, I* value, Copy... copy);

    uint16_t indexLockOrder_ = 0;
    uint16_t fieldTotal_ = 0;
    uint32_t tableId_ = 0;
    uint32_t tableLockOrder_ = 0;
    uint32_t flags_ = 0;
    BSTR tableName_ = nullptr;
    BSTR indexPath_ = nullptr;
    CFieldList* fields_ = nullptr;  // owned reference, made on first use
    CIndexList* indexes_ = nullptr; // owned reference, made on first use
};

// A built schema block with the texts it points to.  Empty (Get() null) until built.
class SchemaBlock {
public:
    const CQuarnix::Schema* Get() const { return reinterpret_cast<const CQuarnix::Schema*>(block_.get()); }
    size_t Size() const { return size_; }
    // After a refused build: what held a NUL inside its text ("the table name", "the index
    // path" or "the field name \"a\"", the name up to the NUL), else null.
    const char16_t* NulInside() const { return nulInside_.empty() ? nullptr : nulInside_.c_str(); }

private:
    friend bool BuildSchemaFromTableSchema(ITableSchema* schema, SchemaBlock& block);
    std::unique_ptr<unsigned char[]> block_;
    size_t size_ = 0;
    std::u16string nulInside_;
    std::vector<std::u16string> texts_; // tableName, indexPath and the field names, never resized
};

// Builds the engine's schema block from a table schema object (any implementation of
// ITableSchema; read through its interface).  False, with the block left empty, when a call on
// the object or its lists fails, memory runs out, a count does not fit, or a name holds a NUL
// inside its length (the engine takes names up to their first NUL: block.NulInside() says
// which, and the callers refuse their schema argument with E_INVALIDARG); the callers then
// report "Unable to serialise table schema" (CreateTable) or "Unable to serialize table
// schema" (SetTableSchema).
bool BuildSchemaFromTableSchema(ITableSchema* schema, SchemaBlock& block);

// A new table schema object filled from a schema block (for IQuarnix::GetTableSchema).
HRESULT NewTableSchemaFromBlock(ComModuleLock* module, const CQuarnix::Schema* block, ITableSchema** schema);
