// The delimited-text import and the reading of import files (see tableimport.h).
#include "editor/core/tableimport.h"

#include "editor/core/delimitedreader.h"
#include "editor/core/importschema.h"
#include "editor/core/tablelayout.h"
#include "platform/crt.h"

#include <cstring>

namespace {

using importschema::NewTable;
using importschema::ObjectBuilder;

constexpr uint64_t PROGRESS_STEP = 256;

// What one column of a line feeds.
constexpr int COLUMN_SKIPPED = -1;
constexpr int COLUMN_OBJECT_ID = -2;

// A text column as the export wrote it, back to the stored text: the export puts a backslash
// before every double quote and writes every LF as CR LF, so a backslash before a quote and the
// CR of a CR LF are dropped (a text that held CR LF was written CR CR LF and reads back whole).
// The text ends at a zero byte.
std::string StoredTextOf(std::string_view text) {
    std::string stored;
    stored.reserve(text.size());
    for (size_t i = 0; i < text.size() && text[i] != 0; ++i) {
        const char next = i + 1 < text.size() ? text[i + 1] : 0;
        if ((text[i] == '\\' && next == '"') || (text[i] == '\r' && next == '\n'))
            continue;
        stored.push_back(text[i]);
    }
    return stored;
}

// Stores one column's text into the object under construction; false: no conversion.
bool StoreText(const NewTable& table, ObjectBuilder& object, uint32_t k, std::string_view text) {
    const CQuarnix::SchemaField& record = table.Schema().fields[k];
    if (tablelayout::IsFixed(record.type))
        return importschema::ConvertFixedText(record.type, record.length, text, object.Fixed(k));
    std::string& value = object.Variable(k);
    value.clear();
    switch (record.type) {
    case CQuarnix::ASTR:
        value.assign(StoredTextOf(text));
        value.push_back('\0');
        return true;
    case CQuarnix::USTR:
        for (char c : StoredTextOf(text)) {
            value.push_back(c);
            value.push_back('\0');
        }
        value.append(2, '\0');
        return true;
    case CQuarnix::SBSTR: case CQuarnix::BSTR: {
        std::string bytes;
        importschema::PackHex(text, true, SIZE_MAX, &bytes);
        importschema::PrefixedBytes(record.type, bytes, &value);
        return true;
    }
    default:
        importschema::EmptyValue(record.type, &value);
        return false;
    }
}

// The object-ID column: signed decimal as the export writes it; a value above 2^63 - 1
// without a sign reads as the unsigned number (the same 64 bits).
long long ParseObjectId(std::string_view text) {
    char number[32] = {};
    std::memcpy(number, text.data(), text.size() < 31 ? text.size() : 31);
    const char* p = number;
    while (crt::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '-')
        return crt::strtoll(p, nullptr, 10);
    return static_cast<long long>(crt::strtoull(p, nullptr, 10));
}

} // namespace

std::vector<ImportField> ProposeTextFields(const uint8_t* data, size_t size, const TextImportOptions& options,
                                           size_t* dataStart) {
    DelimitedReader reader(data, size, options.tabDelimited, options.delimiter, options.quotes);
    std::vector<ImportField> fields;
    std::string_view text;
    bool endOfLine = false;
    for (int32_t column = 0; !endOfLine; ++column) {
        endOfLine = reader.ReadField(&text);
        ImportField field;
        if (options.headers) {
            for (char c : text)
                field.name.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
        } else {
            char name[32];
            crt::snprintf(name, sizeof name, "Field~%d", column);
            for (const char* p = name; *p; ++p)
                field.name.push_back(static_cast<char16_t>(*p));
        }
        field.oldNumber = column;
        fields.push_back(std::move(field));
    }
    *dataStart = options.headers ? reader.Position() : 0;
    return fields;
}

ImportResult ImportText(CQuarnix& engine, const ImportTable& table, const std::vector<ImportField>& fields,
                        const uint8_t* data, size_t size, size_t dataStart, const TextImportOptions& options,
                        const ImportProgress& progress, const ImportFailureReport& report) {
    ImportResult result;
    NewTable newTable;
    if (!newTable.Make(engine, table, fields, &result))
        return result;
    // Column -> record.
    std::vector<int> columns;
    auto mapColumn = [&](int32_t column, int target) {
        if (column < 0)
            return;
        if (columns.size() <= static_cast<size_t>(column))
            columns.resize(static_cast<size_t>(column) + 1, COLUMN_SKIPPED);
        columns[static_cast<size_t>(column)] = target;
    };
    for (uint32_t k = 0; k < newTable.Schema().fieldTotal; ++k)
        mapColumn(newTable.Field(k).oldNumber, static_cast<int>(k));
    if (newTable.ObjectIdField() != nullptr)
        mapColumn(newTable.ObjectIdField()->oldNumber, COLUMN_OBJECT_ID);

    DelimitedReader reader(data, size, options.tabDelimited, options.delimiter, options.quotes);
    std::string_view skipped;
    while (reader.Position() < dataStart && !reader.AtEnd())
        reader.ReadField(&skipped);
    ObjectBuilder object(newTable);
    std::string_view text;
    uint64_t line = 0;
    while (!reader.AtEnd()) {
        ++line;
        object.Start();
        long long objectId = 0;
        bool endOfLine = false, failed = false;
        for (size_t column = 0; !endOfLine; ++column) {
            endOfLine = reader.ReadField(&text);
            const int target = column < columns.size() ? columns[column] : COLUMN_SKIPPED;
            if (target == COLUMN_OBJECT_ID) {
                objectId = ParseObjectId(text);
            } else if (target >= 0 && !StoreText(newTable, object, static_cast<uint32_t>(target), text)) {
                failed = true;
                result.message = importschema::kNoConversion;
                break;
            }
        }
        if (failed) {
            if (!endOfLine)
                reader.SkipLine();
        } else if (unsigned long long r = object.Store(engine, objectId, &result.operation)) {
            result.engineResult = r;
            failed = true;
        }
        if (failed) {
            result.status = IMPORT_FAILED;
            result.failures = 1;
            result.failedLine = line;
            if (report)
                report(ImportFailure{line, result.operation, result.engineResult, result.message});
            return result;
        }
        ++result.objects;
        if (progress && result.objects % PROGRESS_STEP == 0 && !progress(reader.Position(), size)) {
            result.status = IMPORT_CANCELLED;
            return result;
        }
    }
    importschema::Commit(engine, size, progress, &result);
    return result;
}
