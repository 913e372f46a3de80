// The pieces the two table imports share: the schema built from the proposed fields, the
// table's creation with the engine's layout read back, and the assembly of one object (fixed
// values staged at their offsets, variable values in record order, stored with one
// PutVariableValues call).
#pragma once

#include "editor/core/tableimport.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace importschema {

extern const char16_t kNoConversion[]; // "Unable to edit type in this record"

class NewTable {
public:
    // Builds the schema; false when there is no field besides the object-ID column.
    bool Build(const ImportTable& table, const std::vector<ImportField>& fields);
    // Creates the table and reads its layout back; fills result on failure (false).
    bool Create(CQuarnix& engine, ImportResult* result);
    // Build, then Create (IMPORT_NO_FIELDS when there is nothing to build).
    bool Make(CQuarnix& engine, const ImportTable& table, const std::vector<ImportField>& fields,
              ImportResult* result);

    const CQuarnix::Schema& Schema() const { return *created_; }
    // The proposed field behind top-level record k (also for the created schema).
    const ImportField& Field(uint32_t k) const { return *sources_[k]; }
    const ImportField* ObjectIdField() const { return objectId_; }
    unsigned int TableId() const { return tableId_; }
    // Variable records: their position among the variable fields (-1 for fixed records).
    int VariableIndex(uint32_t k) const { return variableIndex_[k]; }
    uint32_t VariableCount() const { return variableCount_; }
    uint32_t FixedSize() const { return fixedSize_; }

private:
    std::vector<CQuarnix::SchemaField>* Level(const std::vector<ImportField>& fields, bool top);

    CQuarnix::Schema schema_{};
    std::vector<std::unique_ptr<std::vector<CQuarnix::SchemaField>>> levels_;
    std::vector<const ImportField*> sources_;
    const ImportField* objectId_ = nullptr;
    std::vector<uint8_t> createdBlock_;
    const CQuarnix::Schema* created_ = &schema_;
    unsigned int tableId_ = 0;
    std::vector<int> variableIndex_;
    uint32_t variableCount_ = 0;
    uint32_t fixedSize_ = 0;
};

// One object under construction.
class ObjectBuilder {
public:
    explicit ObjectBuilder(const NewTable& table);
    void Start();
    // The staged bytes of fixed record k (the record's size is there).
    uint8_t* Fixed(uint32_t k);
    // The stored form of variable record k (starts as the empty value).
    std::string& Variable(uint32_t k) { return values_[static_cast<size_t>(table_.VariableIndex(k))]; }
    // NewObject, the variable values, the fixed values; AddObject with objectId.  On failure
    // *operation names the call.
    unsigned long long Store(CQuarnix& engine, long long objectId, const char16_t** operation);

private:
    const NewTable& table_;
    std::vector<uint8_t> fixed_;
    std::vector<std::string> values_;
    std::string joined_;
};

// Commits the database's transaction at the end of a load (result: committed, or the failure
// of "Commit Transaction") and reports the whole work done.
void Commit(CQuarnix& engine, uint64_t total, const ImportProgress& progress, ImportResult* result);

// The empty stored value of a variable type.
void EmptyValue(uint32_t type, std::string* out);
// Hexadecimal digits (others skipped) in pairs, high nibble first; a lone last digit becomes a
// byte of its own when keepLone, else it is dropped.  At most limit bytes.
void PackHex(std::string_view text, bool keepLone, size_t limit, std::string* out);
// Stores the value text for a fixed record (not ARRAY) at destination; false when the type has
// no text conversion.  Used by the text import and by the XML import for texts.
bool ConvertFixedText(uint32_t type, uint32_t length, std::string_view text, uint8_t* destination);
// The stored form of an SBSTR or BSTR from bytes.
void PrefixedBytes(uint32_t type, std::string_view bytes, std::string* out);

} // namespace importschema
