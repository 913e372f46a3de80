// The schema, creation and object assembly of the table imports (see importschema.h).
#include "editor/core/importschema.h"

#include "editor/core/importencoding.h"
#include "editor/core/tablelayout.h"
#include "editor/core/typeddate.h"
#include "editor/core/valuetext.h"
#include "platform/crt.h"

#include <algorithm>
#include <cstring>

namespace importschema {

// Turns proposed import fields into an engine table and rows into stored objects. NewTable builds
// a nested schema, creates the table and reads the engine's layout back, from which it derives the
// size of the fixed part and the numbering of variable records. ObjectBuilder sizes its buffers
// from those figures, so it has to be constructed after Create has succeeded. For an object, Start
// resets the staged values, the caller fills them through Fixed and Variable, with the conversion
// functions supplying stored forms, and Store passes them to the engine. Commit then ends the
// load.
const char16_t kNoConversion[] = u"Unable to edit type in this record";

namespace {

using tablelayout::FixedSize;
using tablelayout::IsFixed;

// Copying bytes instead of assigning through a cast pointer lets p have any alignment.
template <class T> void Put(uint8_t* p, T value) {
    std::memcpy(p, &value, sizeof value);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Fields of one level in schema order: fixed ones first, then variable ones, each group in
// list order; the object-ID column left out.
std::vector<const ImportField*> Ordered(const std::vector<ImportField>& fields) {
    std::vector<const ImportField*> ordered;
    // Pass 0 takes the fixed fields and pass 1 the variable ones, so a USTR followed by an INT32
    // comes out as INT32, USTR.
    for (int pass = 0; pass < 2; ++pass)
        for (const ImportField& field : fields)
            if (!field.objectId && IsFixed(field.type) == (pass == 0))
                ordered.push_back(&field);
    return ordered;
}

// A whole schema block from GetTableSchema.
bool ReadSchema(CQuarnix& engine, unsigned int tableId, std::vector<uint8_t>* block) {
    unsigned int size = 0;
    // The call without a buffer only asks for the size; the second call below fills the block
    // allocated from it.
    if (engine.GetTableSchema(tableId, nullptr, &size) != 0 || size < sizeof(CQuarnix::Schema))
        return false;
    block->assign(size + 16, 0);
    return engine.GetTableSchema(tableId, reinterpret_cast<CQuarnix::Schema*>(block->data()), &size) == 0;
}

} // namespace

std::vector<CQuarnix::SchemaField>* NewTable::Level(const std::vector<ImportField>& fields, bool top) {
    // Each level sits behind its own unique_ptr, so the subFields pointers taken below stay valid
    // when levels_ grows during the recursion.
    levels_.push_back(std::make_unique<std::vector<CQuarnix::SchemaField>>());
    std::vector<CQuarnix::SchemaField>* records = levels_.back().get();
    const std::vector<const ImportField*> ordered = Ordered(fields);
    records->reserve(ordered.size());
    for (const ImportField* field : ordered) {
        CQuarnix::SchemaField record{};
        record.type = field->type;
        record.length = field->length;
        // The record borrows the name, so the caller's field list must stay alive and unchanged
        // while the schema is in use.
        record.name = field->name.c_str();
        if (field->type == CQuarnix::SUB_TABLE && !field->children.empty()) {
            std::vector<CQuarnix::SchemaField>* sub = Level(field->children, false);
            record.subFieldTotal = static_cast<unsigned short>(sub->size());
            // Counts the records at all depths below this one. A sub-table with 3 fields, one of
            // them a sub-table with 2 fields of its own, gives 3 + 2 = 5.
            unsigned nested = 0;
            for (const CQuarnix::SchemaField& s : *sub)
                nested += 1u + (s.type == CQuarnix::SUB_TABLE ? s.nestedFieldTotal : 0u);
            record.nestedFieldTotal = static_cast<unsigned short>(nested);
            record.subFields = sub->data();
        }
        records->push_back(record);
        // Only top-level fields are recorded, which keeps sources_ parallel to the top-level
        // records that Field(k) is asked about.
        if (top)
            sources_.push_back(field);
    }
    return records;
}

bool NewTable::Build(const ImportTable& table, const std::vector<ImportField>& fields) {
    // objectId_ points into the caller's list. The column gets no schema record, because Ordered
    // leaves it out; if several fields are marked, the last one wins.
    for (const ImportField& field : fields)
        if (field.objectId)
            objectId_ = &field;
    std::vector<CQuarnix::SchemaField>* top = Level(fields, true);
    if (top->empty())
        return false;
    schema_.tableName = table.tableName.c_str();
    schema_.indexPath = table.indexPath.empty() ? nullptr : table.indexPath.c_str();
    schema_.tableId = table.tableId;
    schema_.tableLockOrder = table.lockOrder;
    schema_.flags = table.flags;
    schema_.fieldTotal = static_cast<unsigned short>(top->size());
    // Starts with the top-level records and adds what lies below them: 4 records, one of them a
    // sub-table with a nested total of 5, make 9.
    unsigned nested = schema_.fieldTotal;
    for (const CQuarnix::SchemaField& record : *top)
        if (record.type == CQuarnix::SUB_TABLE)
            nested += record.nestedFieldTotal;
    schema_.nestedFieldTotal = static_cast<unsigned short>(nested);
    schema_.fields = top->data();
    return true;
}

bool NewTable::Create(CQuarnix& engine, ImportResult* result) {
    // The engine gets a local copy to write the table's ID to, so the ID kept is the one it
    // reports and not necessarily the one requested.
    unsigned int tableId = schema_.tableId;
    if (unsigned long long r = engine.CreateTable(&schema_, &tableId)) {
        result->status = IMPORT_CREATE_FAILED;
        result->operation = u"Create Table";
        result->engineResult = r;
        return false;
    }
    tableId_ = tableId;
    result->tableId = tableId;
    if (ReadSchema(engine, tableId, &createdBlock_))
        created_ = reinterpret_cast<const CQuarnix::Schema*>(createdBlock_.data());
    variableIndex_.assign(created_->fieldTotal, -1);
    for (uint32_t k = 0; k < created_->fieldTotal; ++k) {
        const CQuarnix::SchemaField& record = created_->fields[k];
        // The fixed part must reach the end of the furthest record: one at offset 8 with 8 bytes
        // needs at least 16. Variable records are numbered 0, 1, 2 in record order, the order in
        // which Store joins their values.
        if (IsFixed(record.type))
            fixedSize_ = std::max<uint32_t>(fixedSize_, record.offset + tablelayout::FixedSize(record.type, record.length));
        else
            variableIndex_[k] = static_cast<int>(variableCount_++);
    }
    return true;
}

bool NewTable::Make(CQuarnix& engine, const ImportTable& table, const std::vector<ImportField>& fields,
                    ImportResult* result) {
    if (!Build(table, fields)) {
        result->status = IMPORT_NO_FIELDS;
        return false;
    }
    return Create(engine, result);
}

// Holds the table by reference, so the table must outlive the builder.
ObjectBuilder::ObjectBuilder(const NewTable& table) : table_(table) {
    fixed_.assign(table.FixedSize(), 0);
    values_.resize(table.VariableCount());
}

void ObjectBuilder::Start() {
    // Clearing everything keeps a value of the previous object from showing up in a field that the
    // next row doesn't set.
    std::fill(fixed_.begin(), fixed_.end(), 0);
    const CQuarnix::Schema& schema = table_.Schema();
    // The index test is required before Variable(k), which would turn the -1 of a fixed record
    // into a huge subscript.
    for (uint32_t k = 0; k < schema.fieldTotal; ++k)
        if (table_.VariableIndex(k) >= 0)
            EmptyValue(schema.fields[k].type, &Variable(k));
}

uint8_t* ObjectBuilder::Fixed(uint32_t k) {
    return fixed_.data() + table_.Schema().fields[k].offset;
}

unsigned long long ObjectBuilder::Store(CQuarnix& engine, long long objectId, const char16_t** operation) {
    const unsigned int tableId = table_.TableId();
    CQuarnix::Object object{};
    if (unsigned long long r = engine.NewObject(tableId, &object, 0)) {
        *operation = u"New Object";
        return r;
    }
    if (!values_.empty()) {
        // Each value carries its own terminator or size prefix, so the joined bytes need only the
        // number of values beside them. Values left unset still take part in their empty form.
        joined_.clear();
        for (const std::string& value : values_)
            joined_.append(value);
        if (unsigned long long r = engine.PutVariableValues(tableId, joined_.data(), static_cast<unsigned>(joined_.size()),
                                                            0, static_cast<unsigned>(values_.size()), &object)) {
            *operation = u"Put Variable Values";
            return r;
        }
    }
    // The data pointer is read only now, after the variable values call that also receives the
    // object, and the copy is held to the length the engine reports.
    if (!fixed_.empty() && object.data != nullptr)
        std::memcpy(object.data, fixed_.data(), std::min<size_t>(fixed_.size(), object.dataLength));
    if (unsigned long long r = engine.AddObject(tableId, &object, objectId)) {
        *operation = u"Add Object";
        return r;
    }
    return 0;
}

void Commit(CQuarnix& engine, uint64_t total, const ImportProgress& progress, ImportResult* result) {
    if (unsigned long long r = engine.CommitTransaction(true)) {
        result->status = IMPORT_COMMIT_FAILED;
        result->operation = u"Commit Transaction";
        result->engineResult = r;
        return;
    }
    // Set only after the engine has accepted the commit; a failed one returns above without
    // reporting completion.
    result->committed = true;
    if (progress)
        progress(total, total);
}

void EmptyValue(uint32_t type, std::string* out) {
    out->clear();
    // Empty strings are just their terminator, one byte for ASTR and two for USTR. The other forms
    // hold a little-endian size that counts itself, hence 2 or 4. Lengths are passed explicitly
    // because the literals contain zero bytes.
    switch (type) {
    case CQuarnix::ASTR: out->push_back('\0'); break;
    case CQuarnix::USTR: out->append(2, '\0'); break;
    case CQuarnix::SBSTR: out->append("\x02\x00", 2); break;
    default: out->append("\x04\x00\x00\x00", 4); break;
    }
}

// Appends to *out without clearing it, so limit also covers bytes already there. "1A-2" gives 1A,
// and then 02 if keepLone is set.
void PackHex(std::string_view text, bool keepLone, size_t limit, std::string* out) {
    int high = -1;
    for (char c : text) {
        if (out->size() >= limit)
            return;
        const int v = HexValue(c);
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            out->push_back(static_cast<char>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0 && keepLone && out->size() < limit)
        out->push_back(static_cast<char>(high));
}

void PrefixedBytes(uint32_t type, std::string_view bytes, std::string* out) {
    out->clear();
    const size_t prefix = type == CQuarnix::SBSTR ? 2 : 4;
    uint8_t word[4];
    // The size includes the prefix: 3 bytes in an SBSTR are stored as 5 followed by the bytes. It
    // is capped at 0xFFFF, and the append below cuts the content to the matching 65533 bytes.
    if (prefix == 2)
        Put<uint16_t>(word, static_cast<uint16_t>(std::min<size_t>(bytes.size() + 2, 0xFFFF)));
    else
        Put<uint32_t>(word, static_cast<uint32_t>(bytes.size() + 4));
    out->append(reinterpret_cast<const char*>(word), prefix);
    out->append(bytes.substr(0, prefix == 2 ? 0xFFFF - 2 : bytes.size()));
}

bool ConvertFixedText(uint32_t type, uint32_t length, std::string_view view, uint8_t* destination) {
    // The C parsers read up to a terminator.
    char small[64];
    std::string large;
    const char* text = small;
    // Strictly less leaves room for the terminator: 63 characters fit in the stack buffer, 64 go
    // to the heap string.
    if (view.size() < sizeof small) {
        std::memcpy(small, view.data(), view.size());
        small[view.size()] = 0;
    } else {
        large.assign(view);
        text = large.c_str();
    }
    switch (type) {
    // Only a leading T or t after white space means true, so "1" is stored as 0.
    case CQuarnix::BOOL: {
        const char* first = text;
        while (crt::isspace(static_cast<unsigned char>(*first)))
            ++first;
        *destination = (*first == 'T' || *first == 't') ? 1 : 0;
        return true;
    }
    case CQuarnix::CHAR8: *destination = static_cast<uint8_t>(text[0]); return true;
    case CQuarnix::CHAR16: {
        // The bytes are taken as a raw little-endian unit, not decoded as UTF-8: "AB" gives
        // 0x4241, and a single byte gives its own value.
        const uint16_t unit = view.size() == 1 ? static_cast<uint8_t>(view[0])
                              : view.empty()   ? 0
                                               : static_cast<uint16_t>(static_cast<uint8_t>(view[0]) |
                                                                       static_cast<uint8_t>(view[1]) << 8);
        Put<uint16_t>(destination, unit);
        return true;
    }
    // Integers are parsed at 64 bits and then cut to the field's width, so "300" becomes 44 in a
    // UINT8. Text without a leading number gives 0.
    case CQuarnix::INT8: case CQuarnix::UINT8: *destination = static_cast<uint8_t>(crt::strtoll(text, nullptr, 10)); return true;
    case CQuarnix::INT16: case CQuarnix::UINT16:
        Put<uint16_t>(destination, static_cast<uint16_t>(crt::strtoll(text, nullptr, 10)));
        return true;
    case CQuarnix::INT32: case CQuarnix::UINT32: case CQuarnix::OBJECTID:
        Put<uint32_t>(destination, static_cast<uint32_t>(crt::strtoll(text, nullptr, 10)));
        return true;
    case CQuarnix::INT64: Put<int64_t>(destination, crt::strtoll(text, nullptr, 10)); return true;
    // The unsigned parser is needed because the signed one stops at 2^63 - 1.
    case CQuarnix::UINT64: case CQuarnix::OBJECTID64: Put<uint64_t>(destination, crt::strtoull(text, nullptr, 10)); return true;
    case CQuarnix::FLOAT32: Put<float>(destination, static_cast<float>(crt::strtod(text, nullptr))); return true;
    case CQuarnix::FLOAT64: Put<double>(destination, crt::strtod(text, nullptr)); return true;
    case CQuarnix::DATE: case CQuarnix::FILETIME: {
        // As the grid's date editor reads it; a text it cannot read leaves the zero value
        // (the text import refuses such a text before).
        const std::u16string wide = Utf16Of(view);
        uint8_t stored[8] = {};
        if (TypedDateValue(wide, type == CQuarnix::FILETIME, stored))
            std::memcpy(destination, stored, type == CQuarnix::FILETIME ? 8 : 4);
        return true;
    }
    case CQuarnix::ARRAY: {
        std::string bytes;
        // The limit keeps the copy within the field. Fewer digits leave the remaining bytes as
        // they were, which is zero after ObjectBuilder::Start.
        PackHex(view, false, length, &bytes);
        std::memcpy(destination, bytes.data(), bytes.size());
        return true;
    }
    default: return false;
    }
}

} // namespace importschema
