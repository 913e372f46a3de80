// The delimited-text import and the reading of import files (see tableimport.h).
#include "editor/core/tableimport.h"

#include "editor/core/delimitedreader.h"
#include "editor/core/importencoding.h"
#include "editor/core/importschema.h"
#include "editor/core/tablelayout.h"
#include "editor/core/valuefit.h"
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
// In a field that stood in quotes, two double quotes are one (the quoting of other programs'
// comma-separated files).  The text ends at a zero byte.
std::string StoredTextOf(std::string_view text, bool quoted) {
    std::string stored;
    stored.reserve(text.size());
    for (size_t i = 0; i < text.size() && text[i] != 0; ++i) {
        const char next = i + 1 < text.size() ? text[i + 1] : 0;
        if ((text[i] == '\\' && next == '"') || (text[i] == '\r' && next == '\n'))
            continue;
        stored.push_back(text[i]);
        if (quoted && text[i] == '"' && next == '"')
            ++i;
    }
    return stored;
}

// A header field's text: two double quotes in a quoted field are one.
std::u16string HeaderName(std::string_view text, bool quoted) {
    std::string name;
    for (size_t i = 0; i < text.size(); ++i) {
        name.push_back(text[i]);
        if (quoted && text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"')
            ++i;
    }
    return Utf16Of(name);
}

// One column's text (UTF-8) and where it came from, for the conversions and their refusals.
struct ColumnText {
    std::string_view text;
    bool quoted = false;
    uint64_t line = 0;     // the data row, counted from 1
    uint64_t fileLine = 0; // the row's first line in the file, counted from 1
};

// The 8-bit form of a column's text; false (with the refusal in *message) when a character has
// none.
bool EightBitColumn(const NewTable& table, uint32_t k, std::string_view utf8, const ColumnText& column,
                    std::string* out, std::u16string* message) {
    if (const uint32_t refused = EightBitOf(utf8, out)) {
        *message = NoEightBitFormText(u"Data row", column.line, refused, table.Field(k).name, column.fileLine);
        return false;
    }
    return true;
}

// Stores one column's text into the object under construction; false: no conversion (the
// reason in *message).
bool StoreText(const NewTable& table, ObjectBuilder& object, uint32_t k, const ColumnText& column,
               std::u16string* message) {
    const CQuarnix::SchemaField& record = table.Schema().fields[k];
    std::string eightBit;
    if (record.type == CQuarnix::CHAR16) {
        const std::u16string units = Utf16Of(column.text);
        if (units.size() == 1) { // one character: its unit
            std::memcpy(object.Fixed(k), units.data(), 2);
            return true;
        }
    }
    if (tablelayout::IsFixed(record.type) || record.type == CQuarnix::SBSTR || record.type == CQuarnix::BSTR) {
        const std::u16string text = Utf16Of(column.text);
        if (!ImportedValueFits(record.type, record.length, text.c_str())) {
            *message = UnfitImportMessage(u"Data row", column.line, column.fileLine, table.Field(k).name.c_str(),
                                          record.type, record.length, text.c_str());
            if (!tablelayout::IsFixed(record.type))
                importschema::EmptyValue(record.type, &object.Variable(k));
            return false;
        }
    }
    if (tablelayout::IsFixed(record.type)) {
        if (!EightBitColumn(table, k, column.text, column, &eightBit, message))
            return false;
        if (importschema::ConvertFixedText(record.type, record.length, eightBit, object.Fixed(k)))
            return true;
        *message = importschema::kNoConversion;
        return false;
    }
    std::string& value = object.Variable(k);
    value.clear();
    switch (record.type) {
    case CQuarnix::ASTR:
        if (!EightBitColumn(table, k, StoredTextOf(column.text, column.quoted), column, &value, message)) {
            importschema::EmptyValue(record.type, &value);
            return false;
        }
        value.push_back('\0');
        return true;
    case CQuarnix::USTR: {
        const std::u16string text = Utf16Of(StoredTextOf(column.text, column.quoted));
        value.assign(reinterpret_cast<const char*>(text.data()), 2 * text.size());
        value.append(2, '\0');
        return true;
    }
    case CQuarnix::SBSTR: case CQuarnix::BSTR: {
        std::string bytes;
        importschema::PackHex(column.text, true, SIZE_MAX, &bytes);
        importschema::PrefixedBytes(record.type, bytes, &value);
        return true;
    }
    default:
        importschema::EmptyValue(record.type, &value);
        *message = importschema::kNoConversion;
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

char ProposeDelimiter(const uint8_t* rawData, size_t rawSize) {
    // The first line lies within the first 64 KiB (an even count: UTF-16 units stay whole).
    const std::string text8 = ImportTextAsUtf8(rawData, rawSize < 65536 ? rawSize & ~size_t{1} : 65536);
    static const char kCandidates[] = {'\t', ',', ';', '|'};
    size_t counts[4] = {};
    bool quoted = false;
    for (char c : text8) {
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == '\r' || c == '\n')) break;
        for (size_t i = 0; i < 4; ++i)
            counts[i] += !quoted && c == kCandidates[i] ? 1 : 0;
    }
    size_t best = 0;
    for (size_t i = 1; i < 4; ++i)
        if (counts[i] > counts[best]) best = i;
    return kCandidates[best];
}

std::vector<ImportField> ProposeTextFields(const uint8_t* rawData, size_t rawSize, const TextImportOptions& options,
                                           size_t* dataStart) {
    const std::string text8 = ImportTextAsUtf8(rawData, rawSize);
    DelimitedReader reader(reinterpret_cast<const uint8_t*>(text8.data()), text8.size(), options.tabDelimited,
                           Utf8OfEightBit(options.delimiter), options.quotes);
    std::vector<ImportField> fields;
    std::string_view text;
    bool endOfLine = false;
    for (int32_t column = 0; !endOfLine; ++column) {
        endOfLine = reader.ReadField(&text);
        ImportField field;
        if (options.headers) {
            field.name = HeaderName(text, reader.LastFieldQuoted());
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
                        const uint8_t* rawData, size_t rawSize, size_t dataStart, const TextImportOptions& options,
                        const ImportProgress& progress, const ImportFailureReport& report) {
    const std::string text8 = ImportTextAsUtf8(rawData, rawSize);
    const uint8_t* data = reinterpret_cast<const uint8_t*>(text8.data());
    const size_t size = text8.size();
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

    DelimitedReader reader(data, size, options.tabDelimited, Utf8OfEightBit(options.delimiter), options.quotes);
    std::string_view skipped;
    while (reader.Position() < dataStart && !reader.AtEnd())
        reader.ReadField(&skipped);
    ObjectBuilder object(newTable);
    std::string_view text;
    uint64_t line = 0;
    uint64_t fileLine = 1; // of the row's start; line breaks counted up to `counted`
    size_t counted = 0;
    while (!reader.AtEnd()) {
        ++line;
        for (; counted < reader.Position() && counted < size; ++counted)
            fileLine += data[counted] == '\n' ? 1 : 0;
        object.Start();
        long long objectId = 0;
        bool endOfLine = false, failed = false;
        for (size_t column = 0; !endOfLine; ++column) {
            endOfLine = reader.ReadField(&text);
            const int target = column < columns.size() ? columns[column] : COLUMN_SKIPPED;
            if (target == COLUMN_OBJECT_ID) {
                objectId = ParseObjectId(text);
            } else if (target >= 0 && !StoreText(newTable, object, static_cast<uint32_t>(target),
                                                 ColumnText{text, reader.LastFieldQuoted(), line, fileLine}, &result.message)) {
                failed = true;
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
