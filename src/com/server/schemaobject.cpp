// The table schema object and the conversions between it and the engine's schema block.
#include "com/server/schemaobject.h"
#include "com/server/schemadispatch.h"
#include "com/server/valueconv.h"

#include <cstring>

// Converts table schemas both ways between a tree of COM objects and one contiguous block of
// records. Building first reads the client's objects through their interfaces into plain nodes,
// then computes the size, then lays out the records. Loading walks a block and fills new field and
// index lists, which replace those of a table schema object only once everything has succeeded.
// The block holds pointers into itself and into a separate vector of texts, so the two must be
// kept together. The property members and the dispatch table at the end give clients access to the
// same object.
static_assert(sizeof(CQuarnix::Schema) == 56, "the schema header is 56 bytes");
// The record sizes, like the header's, are multiples of eight, so records of different kinds can
// lie back to back with their pointers aligned.
static_assert(sizeof(CQuarnix::SchemaField) == 32, "a field record is 32 bytes");
static_assert(sizeof(CQuarnix::SchemaIndex) == 16, "an index record is 16 bytes");
static_assert(sizeof(CQuarnix::SchemaSegment) == 8, "a segment record is 8 bytes");

namespace {

constexpr uint32_t kMaxDepth = CFieldList::kMaxDepth; // SUB_TABLE levels read from a schema object or block
constexpr uint32_t kMax16 = 0xFFFF;

// ---- Reading a schema object ---------------------------------------------------------------

// What the build reads from the client's objects, before anything is laid out.
struct FieldNode {
    uint32_t type = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    size_t name = 0; // index of the name in the texts, or kNoText
    std::vector<FieldNode> subFields;
};

struct IndexNode {
    uint8_t flags = 0;
    uint8_t type = 0;
    uint32_t length = 0;
    uint16_t binaryLength = 0;
    uint16_t maxObjects = 0;
    std::vector<CQuarnix::SchemaSegment> segments;
};

constexpr size_t kNoText = ~size_t(0);

// Copies the client's object tree into nodes. Texts are kept as indexes into `texts`, not as
// pointers, because the vector may move its strings while it still grows.
class SchemaReader {
public:
    std::vector<std::u16string> texts;
    uint64_t records = 0;    // field records at every level
    std::u16string nulInside; // the first text with a NUL inside its length (SchemaBlock::NulInside)

    // `what` names the text for a refusal; a field name is named by itself, up to the NUL.
    size_t Text(BSTR text, const char16_t* what) {
        if (!text) return kNoText;
        const uint32_t length = SysStringLen(text);
        // Only the first such text is remembered and reading goes on; BuildSchemaFromTableSchema
        // refuses the schema afterwards.
        if (valueconv::HoldsNul(text, length) && nulInside.empty())
            nulInside = what ? std::u16string(what) : u"the field name \"" + std::u16string(text) + u"\"";
        texts.emplace_back(text, length);
        return texts.size() - 1;
    }

    HRESULT ReadFields(IFieldList* list, uint32_t depth, std::vector<FieldNode>* out) {
        // The top level is depth 0, so kMaxDepth levels of sub-tables below it are accepted. The
        // limit also ends the recursion when a client's list contains itself.
        if (depth > kMaxDepth) return E_FAIL;
        return ForEachItem<IObjectField>(list, kMax16, [&](IObjectField* field, uint32_t) {
            // The count runs over all levels, so many small sub-tables cannot together pass 65535
            // records. It also keeps the size of each field vector within the 16-bit totals that
            // BlockWriter stores.
            if (++records > kMax16) return E_FAIL;
            out->emplace_back();
            // The reference to the new node stays valid during the call: recursion grows the
            // node's own subFields, not this vector.
            return ReadField(field, depth, &out->back());
        });
    }

    HRESULT ReadIndexes(IIndexList* list, std::vector<IndexNode>* out) {
        return ForEachItem<IIndex>(list, kMax16, [&](IIndex* index, uint32_t) {
            out->emplace_back();
            return ReadIndex(index, &out->back());
        });
    }

private:
    HRESULT ReadField(IObjectField* field, uint32_t depth, FieldNode* node) {
        BSTR name = nullptr;
        HRESULT hr = field->get_type(&node->type);
        if (SUCCEEDED(hr)) hr = field->get_offset(&node->offset);
        if (SUCCEEDED(hr)) hr = field->get_length(&node->length);
        if (SUCCEEDED(hr)) hr = field->get_name(&name);
        if (FAILED(hr)) return hr;
        node->name = Text(name, nullptr);
        SysFreeString(name);
        // Sub-fields of any other type are not even asked for, so their nodes stay empty and
        // FieldBytes counts exactly the records that FillFields writes.
        if (node->type != CQuarnix::SUB_TABLE) return S_OK;
        Held<IFieldList> sub;
        if (FAILED(hr = field->get_subFields(&sub.p))) return hr;
        return sub.p ? ReadFields(sub.p, depth + 1, &node->subFields) : S_OK;
    }

    HRESULT ReadIndex(IIndex* index, IndexNode* node) {
        Held<IIndexSegmentList> segments;
        HRESULT hr = index->get_flags(&node->flags);
        if (SUCCEEDED(hr)) hr = index->get_type(&node->type);
        if (SUCCEEDED(hr)) hr = index->get_length(&node->length);
        if (SUCCEEDED(hr)) hr = index->get_binaryLength(&node->binaryLength);
        if (SUCCEEDED(hr)) hr = index->get_maxObjects(&node->maxObjects);
        if (SUCCEEDED(hr)) hr = index->get_segments(&segments.p);
        // An index without a segment list is accepted and gets no segments.
        if (FAILED(hr) || !segments.p) return hr;
        return ForEachItem<IIndexSegment>(segments.p, kMax16, [node](IIndexSegment* segment, uint32_t) {
            CQuarnix::SchemaSegment record{};
            HRESULT result = segment->get_field(&record.field);
            if (SUCCEEDED(result)) result = segment->get_mode(&record.mode);
            if (SUCCEEDED(result)) node->segments.push_back(record);
            return result;
        });
    }
};

// ---- Laying out the block ------------------------------------------------------------------

class BlockWriter {
public:
    // Keeps a reference to `texts` and hands out pointers into its strings, so the vector must be
    // complete before the first TextAt and must not change afterwards. The block must be zeroed
    // and large enough, since the writer checks no bounds.
    BlockWriter(unsigned char* block, const std::vector<std::u16string>& texts)
        : block_(block), texts_(texts) {}

    // Reserves the records of `fields` at the fill position, writes them, then the records of
    // each SUB_TABLE field's sub-fields behind all records reserved so far.
    CQuarnix::SchemaField* FillFields(const std::vector<FieldNode>& fields) {
        auto* records = reinterpret_cast<CQuarnix::SchemaField*>(block_ + fill_);
        // The whole level is reserved before any recursion, which keeps its records one array.
        // With two fields at offset 56, the second a SUB_TABLE of three, the level takes 56 to 119
        // and the sub-fields take 120 to 215.
        fill_ += fields.size() * sizeof(CQuarnix::SchemaField);
        for (size_t i = 0; i < fields.size(); ++i) {
            const FieldNode& node = fields[i];
            CQuarnix::SchemaField& record = records[i];
            record.type = node.type;
            record.offset = node.offset;
            record.length = node.length;
            record.name = TextAt(node.name);
            if (node.type == CQuarnix::SUB_TABLE) {
                record.subFieldTotal = static_cast<uint16_t>(node.subFields.size());
                // For an empty sub-table this is the current fill position, not null, so a reader
                // must go by subFieldTotal and not by the pointer.
                record.subFields = FillFields(node.subFields);
            }
        }
        return records;
    }

    CQuarnix::SchemaIndex* FillIndexes(const std::vector<IndexNode>& indexes) {
        auto* records = reinterpret_cast<CQuarnix::SchemaIndex*>(block_ + fill_);
        // All index records are reserved first, so the segments of the first index start behind
        // the last index record and each later index's segments follow those of the one before.
        fill_ += indexes.size() * sizeof(CQuarnix::SchemaIndex);
        for (size_t i = 0; i < indexes.size(); ++i) {
            const IndexNode& node = indexes[i];
            CQuarnix::SchemaIndex& record = records[i];
            record.flags = node.flags;
            record.type = node.type;
            // Only the members that belong to the index type are written. For a type in neither
            // group they keep the zeros of the fresh block, whatever the client's object reported.
            if (node.type == CQuarnix::B_TREE || node.type == CQuarnix::S_TREE ||
                node.type == CQuarnix::T_TREE) {
                record.length = node.length;
            } else if (node.type == CQuarnix::A_LIST || node.type == CQuarnix::W_LIST) {
                record.binaryLength = node.binaryLength;
                record.maxObjects = node.maxObjects;
            }
            record.segmentTotal = static_cast<uint16_t>(node.segments.size());
            record.segments = reinterpret_cast<CQuarnix::SchemaSegment*>(block_ + fill_);
            // An empty vector may have a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (!node.segments.empty())
                std::memcpy(record.segments, node.segments.data(),
                            node.segments.size() * sizeof(CQuarnix::SchemaSegment));
            fill_ += node.segments.size() * sizeof(CQuarnix::SchemaSegment);
        }
        return records;
    }

    const char16_t* TextAt(size_t text) const { return text == kNoText ? nullptr : texts_[text].c_str(); }
    void Skip(size_t bytes) { fill_ += bytes; }

private:
    unsigned char* block_;
    const std::vector<std::u16string>& texts_;
    size_t fill_ = 0;
};

// Must count just what FillFields reserves, because the block is allocated from this sum. Two
// fields, one of them with three sub-fields, give 5 * 32 = 160 bytes.
size_t FieldBytes(const std::vector<FieldNode>& fields) {
    size_t bytes = fields.size() * sizeof(CQuarnix::SchemaField);
    for (const FieldNode& node : fields) bytes += FieldBytes(node.subFields);
    return bytes;
}

// ---- Loading a block -----------------------------------------------------------------------

HRESULT LoadFields(CFieldList* list, const CQuarnix::SchemaField* records, uint32_t count, uint32_t depth) {
    // Null records are fine for a count of zero. The depth limit is the one used when reading
    // objects, so a block that points back to itself ends in E_FAIL.
    if (depth > kMaxDepth || (count && !records)) return E_FAIL;
    for (uint32_t i = 0; i < count; ++i) {
        const CQuarnix::SchemaField& record = records[i];
        CFieldImpl* field = nullptr;
        HRESULT hr = list->AddField(record.type, record.offset, record.length, record.name, &field);
        if (FAILED(hr)) return hr;
        // The object's subFieldTotal comes from nestedFieldTotal of the record. The record's own
        // subFieldTotal, the number of direct sub-field records, only bounds the recursion below.
        field->subFieldTotal = record.nestedFieldTotal;
        if (record.type == CQuarnix::SUB_TABLE &&
            FAILED(hr = LoadFields(field->SubFields(), record.subFields, record.subFieldTotal, depth + 1)))
            return hr;
    }
    return S_OK;
}

HRESULT LoadIndexes(CIndexList* list, const CQuarnix::SchemaIndex* records, uint32_t count) {
    if (count && !records) return E_FAIL;
    for (uint32_t i = 0; i < count; ++i) {
        const CQuarnix::SchemaIndex& record = records[i];
        CIndexImpl* index = nullptr;
        HRESULT hr = list->AddIndex(record.flags, record.type, record.length, record.binaryLength,
                                    record.maxObjects, &index);
        if (FAILED(hr)) return hr;
        if (record.segmentTotal && !record.segments) return E_FAIL;
        for (uint32_t s = 0; s < record.segmentTotal; ++s) {
            CIndexSegmentImpl* segment = nullptr;
            if (FAILED(hr = index->Segments()->AddSegment(record.segments[s].field, record.segments[s].mode,
                                                          &segment)))
                return hr;
        }
    }
    return S_OK;
}

} // namespace

// ---- Building ------------------------------------------------------------------------------

bool BuildSchemaFromTableSchema(ITableSchema* schema, SchemaBlock& block) {
    // The block is emptied first, so a failed build never leaves the result of an earlier one.
    // After a false return, a non-empty nulInside_ tells a refused text from other failures.
    block.block_.reset();
    block.size_ = 0;
    block.texts_.clear();
    block.nulInside_.clear();
    if (!schema) return false;
    try {
        SchemaReader reader;
        CQuarnix::Schema header{};
        BSTR tableName = nullptr;
        BSTR indexPath = nullptr;
        HRESULT hr = schema->get_indexLockOrder(&header.indexLockOrder);
        if (SUCCEEDED(hr)) hr = schema->get_tableId(&header.tableId);
        if (SUCCEEDED(hr)) hr = schema->get_tableLockOrder(&header.tableLockOrder);
        if (SUCCEEDED(hr)) hr = schema->get_flags(&header.flags);
        if (SUCCEEDED(hr)) hr = schema->get_tableName(&tableName);
        if (SUCCEEDED(hr)) hr = schema->get_indexPath(&indexPath);
        const size_t tableText = SUCCEEDED(hr) ? reader.Text(tableName, u"the table name") : kNoText;
        const size_t pathText = SUCCEEDED(hr) ? reader.Text(indexPath, u"the index path") : kNoText;
        // The reader has its own copies by now, and SysFreeString accepts the null left by a
        // getter that was not reached.
        SysFreeString(tableName);
        SysFreeString(indexPath);
        std::vector<FieldNode> fields;
        std::vector<IndexNode> indexes;
        Held<IFieldList> fieldList;
        Held<IIndexList> indexList;
        if (SUCCEEDED(hr)) hr = schema->get_fields(&fieldList.p);
        if (SUCCEEDED(hr) && fieldList.p) hr = reader.ReadFields(fieldList.p, 0, &fields);
        if (SUCCEEDED(hr)) hr = schema->get_indexes(&indexList.p);
        if (SUCCEEDED(hr) && indexList.p) hr = reader.ReadIndexes(indexList.p, &indexes);
        if (FAILED(hr)) return false;
        // The block refers to its texts by plain pointers without lengths, so a text with a NUL
        // inside would be cut short there.
        if (!reader.nulInside.empty()) {
            block.nulInside_ = std::move(reader.nulInside);
            return false;
        }

        const size_t fieldBytes = FieldBytes(fields);
        // For five field records in all and one index with two segments the size is 56 + 160 + 16
        // + 2 * 8 = 248 bytes.
        size_t size = sizeof(CQuarnix::Schema) + fieldBytes;
        for (const IndexNode& index : indexes)
            size += sizeof(CQuarnix::SchemaIndex) + index.segments.size() * sizeof(CQuarnix::SchemaSegment);
        // The parentheses zero the memory. Members that the writer skips, such as subFields of a
        // plain field or nestedFieldTotal, rely on that.
        std::unique_ptr<unsigned char[]> bytes(new unsigned char[size]());

        BlockWriter writer(bytes.get(), reader.texts);
        writer.Skip(sizeof(CQuarnix::Schema));
        header.fieldTotal = static_cast<uint16_t>(fields.size());
        header.indexTotal = static_cast<uint16_t>(indexes.size());
        header.tableName = writer.TextAt(tableText);
        header.indexPath = writer.TextAt(pathText);
        header.fields = writer.FillFields(fields);
        header.indexes = writer.FillIndexes(indexes);
        // The header goes in last, into the space skipped at the start, because its pointers are
        // known only after the records are laid out.
        std::memcpy(bytes.get(), &header, sizeof header);

        block.block_ = std::move(bytes);
        block.size_ = size;
        block.texts_ = std::move(reader.texts); // the strings' buffers move with the vector
        return true;
    } catch (...) {
        block.block_.reset();
        block.size_ = 0;
        block.texts_.clear();
        return false;
    }
}

// ---- CTableSchemaImpl ----------------------------------------------------------------------

CTableSchemaImpl::~CTableSchemaImpl() {
    SysFreeString(tableName_);
    SysFreeString(indexPath_);
    if (fields_) fields_->Release();
    if (indexes_) indexes_->Release();
}

// Creates the list on first use, so a client reading a fresh schema gets an empty list it can
// fill, not null. The table keeps its own reference and the client gets another.
template <class List, class I> HRESULT CTableSchemaImpl::GetList(List** list, I** value) {
    QUARN_APARTMENT_CHECK();
    if (!value) return E_POINTER;
    *value = nullptr;
    HRESULT hr = *list ? S_OK : NewComObject(ModuleLock(), list);
    return SUCCEEDED(hr) ? HandOut(*list, value) : hr;
}

// Copies the contents of `value` into the table's own list instead of keeping the client's object.
// A null value just empties the list. The extra arguments are passed on to the list's CopyFrom.
template <class List, class I, class... Copy>
HRESULT CTableSchemaImpl::PutList(List** list, I* value, Copy... copy) {
    QUARN_APARTMENT_CHECK();
    HRESULT hr = *list ? S_OK : NewComObject(ModuleLock(), list);
    // Putting back the table's own list must do nothing, because the Clear below would empty the
    // source before it is copied.
    if (FAILED(hr) || SameObject(value, static_cast<I*>(*list))) return hr;
    (*list)->Clear();
    return value ? (*list)->CopyFrom(value, copy...) : S_OK;
}

// Clients can only read fieldTotal: LoadSchema sets it from the block, and putting a new field
// list does not change it.
QUARN_VALUE_PROPERTY(CTableSchemaImpl, indexLockOrder, uint16_t, indexLockOrder_)
QUARN_VALUE_PROPERTY(CTableSchemaImpl, tableId, uint32_t, tableId_)
QUARN_VALUE_PROPERTY(CTableSchemaImpl, tableLockOrder, uint32_t, tableLockOrder_)
QUARN_VALUE_PROPERTY(CTableSchemaImpl, flags, uint32_t, flags_)
QUARN_VALUE_GETTER(CTableSchemaImpl, fieldTotal, uint16_t, fieldTotal_)
QUARN_TEXT_PROPERTY(CTableSchemaImpl, tableName, tableName_)
QUARN_TEXT_PROPERTY(CTableSchemaImpl, indexPath, indexPath_)

HRESULT CTableSchemaImpl::get_fields(IFieldList** value) {
    return GetList(&fields_, value);
}
HRESULT CTableSchemaImpl::put_fields(IFieldList* value) {
    return PutList(&fields_, value, true); // sub-fields at every level
}
HRESULT CTableSchemaImpl::get_indexes(IIndexList** value) {
    return GetList(&indexes_, value);
}
HRESULT CTableSchemaImpl::put_indexes(IIndexList* value) {
    return PutList(&indexes_, value);
}

// Gathers everything that can fail in local variables and changes the object only after the last
// such step, so a failed load leaves the old schema whole.
HRESULT CTableSchemaImpl::LoadSchema(const CQuarnix::Schema* block) {
    if (!block) return E_POINTER;
    CFieldList* fields = nullptr;
    CIndexList* indexes = nullptr;
    BSTR tableName = nullptr;
    // A missing index path becomes an empty string, while a missing table name stays null.
    BSTR indexPath = SysAllocString(block->indexPath ? block->indexPath : u"");
    HRESULT hr = indexPath ? S_OK : E_OUTOFMEMORY;
    if (SUCCEEDED(hr) && block->tableName && !(tableName = SysAllocString(block->tableName)))
        hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) hr = NewComObject(ModuleLock(), &fields);
    if (SUCCEEDED(hr)) hr = NewComObject(ModuleLock(), &indexes);
    if (SUCCEEDED(hr)) hr = LoadFields(fields, block->fields, block->fieldTotal, 0);
    if (SUCCEEDED(hr)) hr = LoadIndexes(indexes, block->indexes, block->indexTotal);
    if (FAILED(hr)) {
        SysFreeString(tableName);
        SysFreeString(indexPath);
        if (fields) fields->Release();
        if (indexes) indexes->Release();
        return hr;
    }
    indexLockOrder_ = block->indexLockOrder;
    fieldTotal_ = block->nestedFieldTotal;
    tableId_ = block->tableId;
    tableLockOrder_ = block->tableLockOrder;
    flags_ = block->flags;
    SysFreeString(tableName_);
    SysFreeString(indexPath_);
    tableName_ = tableName;
    indexPath_ = indexPath;
    // Clients that still hold one of the old lists keep it alive through their own references, but
    // it is no longer part of this table.
    if (fields_) fields_->Release();
    if (indexes_) indexes_->Release();
    fields_ = fields;
    indexes_ = indexes;
    return S_OK;
}

// The caller receives the reference made by NewComObject. If loading fails, that reference is
// released and `*schema` stays null.
HRESULT NewTableSchemaFromBlock(ComModuleLock* module, const CQuarnix::Schema* block, ITableSchema** schema) {
    if (!schema) return E_POINTER;
    *schema = nullptr;
    CTableSchemaImpl* created = nullptr;
    HRESULT hr = NewComObject(module, &created);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = created->LoadSchema(block))) {
        created->Release();
        return hr;
    }
    *schema = created;
    return S_OK;
}

// ---- Dispatch ------------------------------------------------------------------------------

namespace {

using T = CTableSchemaImpl;
// Getter and setter are separate entries with the same id, so eight writable properties and the
// read-only fieldTotal make 17 entries. The thunks cast `self` straight to CTableSchemaImpl, so
// this table must be used only with a pointer to that class.
const DispatchMember kTableSchemaMembers[] = {
    QUARN_DISPATCH_PROPERTY(T, indexLockOrder, 1, VT_UI2, uiVal),
    QUARN_DISPATCH_PROPERTY(T, tableId, 2, VT_UI4, ulVal),
    QUARN_DISPATCH_PROPERTY(T, tableLockOrder, 3, VT_UI4, ulVal),
    QUARN_DISPATCH_PROPERTY(T, flags, 4, VT_UI4, ulVal),
    QUARN_DISPATCH_GET(T, fieldTotal, 5, VT_UI2, uiVal),
    QUARN_DISPATCH_PROPERTY(T, tableName, 6, VT_BSTR, bstrVal),
    QUARN_DISPATCH_PROPERTY(T, indexPath, 7, VT_BSTR, bstrVal),
    QUARN_DISPATCH_OBJECT_PROPERTY(T, fields, 8, IFieldList),
    QUARN_DISPATCH_OBJECT_PROPERTY(T, indexes, 9, IIndexList),
};

} // namespace

// The entry count is computed from the array, so a member added there needs no change here.
const InterfaceTable kTableSchemaTable = {&IID_ITableSchema, u"ITableSchema", kTableSchemaMembers,
                                          sizeof kTableSchemaMembers / sizeof kTableSchemaMembers[0]};
