// libFuzzer target of the table import: the delimited-text field reader over any bytes (every
// field inside the input, the reader always moving on), the field proposal and the loading of
// the lines into a new table of a real database, and the XML import (the script engine's
// reader, the shape check, the type proposal and the loading of rows with SUB_TABLE values).
// Byte 0: bit 0 XML; bits 1-2 the delimiter (tab, ",", "::", "aab"); bit 3 a header line;
// bit 4 quotes.  Byte 1 chooses the field types.  The rest is the file.  Object-ID columns are
// not marked: the engine keeps a slot for every ID up to the largest one, so an input's ID
// would only measure the machine's memory.  A crash, sanitizer report or failed check is a
// finding.
#include "editor/core/delimitedreader.h"
#include "editor/core/importencoding.h"
#include "editor/core/tableimport.h"
#include "quarnix.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

void Expect(bool condition) {
    if (!condition)
        std::abort();
}

const uint32_t kTypes[] = {CQuarnix::ASTR,   CQuarnix::BOOL,     CQuarnix::USTR,    CQuarnix::CHAR8,
                           CQuarnix::SBSTR,  CQuarnix::CHAR16,   CQuarnix::BSTR,    CQuarnix::INT8,
                           CQuarnix::UINT8,  CQuarnix::INT16,    CQuarnix::UINT16,  CQuarnix::INT32,
                           CQuarnix::UINT32, CQuarnix::INT64,    CQuarnix::UINT64,  CQuarnix::FLOAT32,
                           CQuarnix::FLOAT64, CQuarnix::DATE,    CQuarnix::FILETIME, CQuarnix::OBJECTID,
                           CQuarnix::ARRAY,  CQuarnix::OBJECTID64, CQuarnix::RECT,  CQuarnix::PATTERN2D};

uint32_t Length(uint32_t type) {
    return type == CQuarnix::ARRAY ? 5 : type == CQuarnix::RECT ? 16 : 0;
}

// One database for the whole run, in an exclusive transaction.
CQuarnix& Engine() {
    static CQuarnix* engine = [] {
        auto* e = new CQuarnix;
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path() / ("tableimport_fuzz_" + std::to_string(getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        const std::u16string control = (folder / "f.qsc").u16string();
        Expect(e->CreateDatabase(control.c_str()) == 0);
        Expect(e->BeginTransaction(CQuarnix::EXCLUSIVE, 10000) == 0);
        return e;
    }();
    return *engine;
}

// Drops what the import left: its uncommitted rows, or its committed table.
void Drop(CQuarnix& engine, const ImportResult& result) {
    if (!result.committed) {
        engine.AbortTransaction(true);
        return;
    }
    Expect(result.status == IMPORT_OK);
    Expect(engine.RemoveTable(result.tableId, true) == 0);
    Expect(engine.CommitTransaction(true) == 0);
}

void Text(const uint8_t* data, size_t size, uint8_t options, uint8_t types) {
    static const char* const kDelimiters[] = {"", ",", "::", "aab"};
    TextImportOptions text;
    const int delimiter = (options >> 1) & 3;
    text.tabDelimited = delimiter == 0;
    text.delimiter = kDelimiters[delimiter];
    text.headers = (options & 8) != 0;
    text.quotes = (options & 16) != 0;

    DelimitedReader reader(data, size, text.tabDelimited, text.delimiter, text.quotes);
    std::string_view field;
    size_t lines = 0;
    while (!reader.AtEnd()) {
        const size_t before = reader.Position();
        const bool endOfLine = reader.ReadField(&field);
        Expect(reader.Position() > before || reader.AtEnd());
        Expect(field.data() >= reinterpret_cast<const char*>(data) &&
               field.data() + field.size() <= reinterpret_cast<const char*>(data) + size);
        lines += endOfLine;
    }

    // The import reads the text decoded to UTF-8 (its lines and dataStart count there).
    const std::string decoded = ImportTextAsUtf8(data, size);
    DelimitedReader decodedReader(reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size(), text.tabDelimited,
                                  Utf8OfEightBit(text.delimiter), text.quotes);
    lines = 0;
    while (!decodedReader.AtEnd())
        lines += decodedReader.ReadField(&field);
    size_t start = 0;
    std::vector<ImportField> fields = ProposeTextFields(data, size, text, &start);
    Expect(start <= decoded.size() && !fields.empty());
    if (fields.size() > 40)
        fields.resize(40);
    for (size_t i = 0; i < fields.size(); ++i) {
        fields[i].type = kTypes[(types + i * 7) % std::size(kTypes)];
        fields[i].length = Length(fields[i].type);
    }
    ImportTable table;
    table.tableName = u"text";
    CQuarnix& engine = Engine();
    const ImportResult result = ImportText(engine, table, fields, data, size, start, text, nullptr);
    Expect(result.objects <= lines + 1);
    Drop(engine, result);
}

void Xml(const uint8_t* data, size_t size, uint8_t types) {
    XmlImportDocument document;
    std::u16string message;
    if (document.Parse(data, size, &message) != 0) {
        Expect(!message.empty());
        return;
    }
    std::vector<ImportField> fields = document.ProposeFields();
    if (fields.empty() || fields.size() > 40)
        return;
    for (size_t i = 0; i < fields.size(); ++i)
        if (((types >> (i % 8)) & 1) != 0 && fields[i].type != CQuarnix::SUB_TABLE) {
            fields[i].type = kTypes[(types + i) % std::size(kTypes)];
            fields[i].length = Length(fields[i].type);
        }
    ImportTable table;
    table.tableName = u"xml";
    CQuarnix& engine = Engine();
    const ImportResult result = ImportXml(engine, table, fields, document, nullptr);
    Expect(result.objects + result.failures <= document.RowCount());
    Drop(engine, result);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    if (data[0] & 1)
        Xml(data + 2, size - 2, data[1]);
    else
        Text(data + 2, size - 2, data[0], data[1]);
    return 0;
}
