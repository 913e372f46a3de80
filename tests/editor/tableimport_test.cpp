// Table import: the delimited field reader's table of cases, the field proposals of both
// formats, the loading into a new table (64-bit IDs, UINT64 above 2^63 - 1, empty last line,
// header only), a failing line that leaves everything uncommitted, XML's commit when its last
// row was added, and export -> import -> export of both formats.
#include "editor/core/delimitedreader.h"
#include "editor/core/importencoding.h"
#include "editor/core/settings.h"
#include "editor/core/tableexport.h"
#include "editor/core/tableimport.h"
#include "editor/core/valuetext.h"
#include "tableio_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace tableiofixture;
using Lines = std::vector<std::vector<std::string>>;

std::string Shown(const std::u16string& text) {
    std::string out;
    for (char16_t c : text)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

Lines ReadAll(const std::string& text, bool tab, const std::string& delimiter, bool quotes) {
    DelimitedReader reader(reinterpret_cast<const uint8_t*>(text.data()), text.size(), tab, delimiter, quotes);
    Lines lines;
    std::string_view field;
    while (!reader.AtEnd()) {
        std::vector<std::string> line;
        bool endOfLine = false;
        while (!endOfLine) {
            endOfLine = reader.ReadField(&field);
            line.emplace_back(field);
        }
        lines.push_back(line);
    }
    return lines;
}

TEST(DelimitedReaderTest, TableOfCases) {
    struct Case {
        std::string text;
        bool tab;
        std::string delimiter;
        bool quotes;
        Lines expected;
    };
    const Case cases[] = {
        {"a\tb\r\nc\td", true, "", true, {{"a", "b"}, {"c", "d"}}},                   // no final line end
        {"\"x\ty\"\tz\r\n", true, "", true, {{"x\ty", "z"}}},                         // delimiter inside quotes
        {"\"l1\r\nl2\"\tq\r\n", true, "", true, {{"l1\r\nl2", "q"}}},                 // CR LF inside quotes
        {"a\rb\tc\n", true, "", true, {{"a\rb", "c"}}},                               // a lone CR stays, LF ends
        {"a\r\n\r\n", true, "", true, {{"a"}, {""}}},                                 // an empty last line
        {"a\r", true, "", true, {{"a\r"}}},                                           // CR at the very end
        {"\"a\\\"b\"\tc", true, "", true, {{"a\\\"b", "c"}}},                         // the export's \" kept together
        {"a\t\"", true, "", true, {{"a", ""}}},                                       // a lone quote at the end
        {"\"", true, "", true, {{""}}},
        {"\"\"\t\"\"\r\n", true, "", true, {{"", ""}}},
        {"a::b:c::d\r\n", false, "::", true, {{"a", "b:c", "d"}}},                   // multi-character delimiter
        {"a::b:", false, "::", true, {{"a", "b:"}}},                                  // partial match at the end
        {"xaaab1", false, "aab", true, {{"xa", "1"}}},                                // overlapping partial match
        {"a\tb,c\r\n", false, "", true, {{"a\tb,c"}}},                                // empty delimiter: one field
        {"\"a\tb\"", true, "", false, {{"\"a", "b\""}}},                              // quotes off
        {"a,\"b,c\",d", false, ",", true, {{"a", "b,c", "d"}}},
        {std::string("a\0b", 3), true, "", true, {{"a"}, {"b"}}},                     // a zero byte ends the line
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, ReadAll(c.text, c.tab, c.delimiter, c.quotes)) << c.text;
}

TEST(TextProposalTest, FieldsFromTheFirstLine) {
    const std::string text = "Object ID\tName\t\"Quoted\tName\"\r\n1\tx\ty\r\n";
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    size_t start = 99;
    std::vector<ImportField> fields = ProposeTextFields(data, text.size(), TextImportOptions{}, &start);
    ASSERT_EQ(3u, fields.size());
    EXPECT_EQ(u"Object ID", fields[0].name);
    EXPECT_EQ(u"Quoted\tName", fields[2].name);
    EXPECT_EQ(2, fields[2].oldNumber);
    EXPECT_EQ(static_cast<uint32_t>(CQuarnix::ASTR), fields[1].type);
    EXPECT_EQ(text.find('1'), start);
    TextImportOptions noHeaders;
    noHeaders.headers = false;
    fields = ProposeTextFields(data, text.size(), noHeaders, &start);
    ASSERT_EQ(3u, fields.size());
    EXPECT_EQ(u"Field~1", fields[1].name);
    EXPECT_EQ(0u, start);
}

class TableImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        editorSettings.timeFlags = 0;
        ASSERT_TRUE(db.ok);
    }
    static ImportField Field(const char16_t* name, uint32_t type, int32_t column, bool objectId = false) {
        ImportField f;
        f.name = name;
        f.type = type;
        f.length = type == CQuarnix::ARRAY ? 3 : 0;
        f.oldNumber = column;
        f.objectId = objectId;
        return f;
    }
    ImportResult Text(const std::string& text, const std::vector<ImportField>& fields, const char16_t* name,
                      unsigned flags = 0) {
        ImportTable table;
        table.tableName = name;
        table.flags = flags;
        size_t start = 0;
        ProposeTextFields(reinterpret_cast<const uint8_t*>(text.data()), text.size(), TextImportOptions{}, &start);
        return ImportText(engine, table, fields, reinterpret_cast<const uint8_t*>(text.data()), text.size(), start,
                          TextImportOptions{}, nullptr);
    }
    long long Total(unsigned tableId) {
        long long total = -1;
        EXPECT_EQ(0ull, engine.GetDatabaseParameter(CQuarnix::OBJECT_TOTAL, &total, tableId));
        return total;
    }
    std::string Export(unsigned tableId, const ExportOptions& options) {
        SchemaBlock schema;
        EXPECT_TRUE(schema.Read(engine, tableId));
        const std::u16string path = db.Path("out");
        EXPECT_EQ(EXPORT_OK, ExportTable(engine, tableId, *schema.Get(), path, options, nullptr).status);
        std::ifstream in(std::filesystem::path(path), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    Database db{"import"};
    CQuarnix& engine = db.engine;
};

TEST_F(TableImportTest, TextLinesBecomeObjectsWithUnsigned64BitValues) {
    const std::vector<ImportField> fields = {Field(u"id", CQuarnix::INT64, 0, true), Field(u"big", CQuarnix::UINT64, 1),
                                             Field(u"name", CQuarnix::ASTR, 2), Field(u"wide", CQuarnix::USTR, 3),
                                             Field(u"n", CQuarnix::UINT32, 4)};
    const std::string text = "id\tbig\tname\twide\tn\r\n"
                             "7\t18446744073709551615\t\"a\tb\"\tw\t-1\r\n"
                             "8\t9223372036854775808\tc\r\n"
                             "\r\n";
    ImportResult result = Text(text, fields, u"t64", CQuarnix::USE_64BIT_OBJECT_IDS);
    ASSERT_EQ(IMPORT_OK, result.status) << result.engineResult;
    EXPECT_TRUE(result.committed);
    EXPECT_EQ(3u, result.objects); // the empty last line is one more object
    CQuarnix::Object o{};
    ASSERT_EQ(0ull, engine.ReadObject(result.tableId, 7, &o));
    uint64_t big = 0;
    uint32_t n = 0;
    std::memcpy(&big, o.data, 8);
    std::memcpy(&n, o.data + 8, 4);
    EXPECT_EQ(18446744073709551615ull, big);
    EXPECT_EQ(4294967295u, n);
    EXPECT_STREQ("a\tb", reinterpret_cast<const char*>(o.variableData));
    ASSERT_EQ(0ull, engine.ReadObject(result.tableId, 8, &o));
    std::memcpy(&big, o.data, 8);
    EXPECT_EQ(9223372036854775808ull, big);

    // A header alone adds nothing; a last line without its line end is imported.
    EXPECT_EQ(0u, Text("id\tname\r\n", {Field(u"name", CQuarnix::ASTR, 1)}, u"header only").objects);
    ImportResult last = Text("name\r\nx\r\ny", {Field(u"name", CQuarnix::ASTR, 0)}, u"no final line end");
    EXPECT_EQ(2u, last.objects);
    EXPECT_EQ(2, Total(last.tableId));
}

TEST_F(TableImportTest, AFailingLineLeavesTheTableAndItsRowsUncommitted) {
    const std::vector<ImportField> fields = {Field(u"a", CQuarnix::INT32, 0), Field(u"box", CQuarnix::RECT, 1)};
    ImportResult result = Text("a\tbox\r\n1\t\r\n2\t(1,2) (3,4)\r\n3\t\r\n", fields, u"fails");
    // The RECT column has no text conversion: the first line already fails.
    EXPECT_EQ(IMPORT_FAILED, result.status);
    EXPECT_FALSE(result.committed);
    EXPECT_EQ(1u, result.failedLine);
    EXPECT_EQ(u"Unable to edit type in this record", result.message);
    EXPECT_NE(0u, result.tableId);

    // An object ID already in use fails AddObject on the third line: two rows stay pending.
    // (Object IDs are read as 64-bit numbers; the engine keeps a slot per ID up to the
    // largest, so a table of large IDs is only tried without a commit.)
    const std::vector<ImportField> idFields = {Field(u"id", CQuarnix::INT64, 0, true), Field(u"v", CQuarnix::ASTR, 1)};
    ImportResult duplicate = Text("id\tv\r\n5000000000\ta\r\n1\tb\r\n5000000000\tc\r\n4\td\r\n", idFields, u"dup",
                                  CQuarnix::USE_64BIT_OBJECT_IDS);
    EXPECT_EQ(IMPORT_FAILED, duplicate.status);
    EXPECT_EQ(2u, duplicate.objects);
    EXPECT_EQ(3u, duplicate.failedLine);
    EXPECT_EQ(std::u16string(u"Add Object"), duplicate.operation);
    EXPECT_FALSE(duplicate.committed);
    // Nothing was committed: dropping the transaction's changes drops the table too.
    CQuarnix::Object o{};
    ASSERT_EQ(0ull, engine.ReadObject(duplicate.tableId, 5000000000ll, &o));
    EXPECT_STREQ("a", reinterpret_cast<const char*>(o.variableData));
    ASSERT_EQ(0ull, engine.AbortTransaction(true));
    EXPECT_NE(0ull, engine.ReadObject(duplicate.tableId, 1, &o));
}

// Fields as the user corrects them in the schema editor: the original types, the object-ID
// column marked, the signature column deleted, the table's field order.
std::vector<ImportField> Corrected(std::vector<ImportField> proposed, const std::vector<FieldSpec>& specs) {
    std::vector<ImportField> fields;
    for (ImportField& f : proposed) {
        if (f.name == u"Signature" || f.name == u"signature")
            continue;
        f.objectId = f.name == u"Object ID" || f.name == u"objectID";
        for (const FieldSpec& spec : specs)
            if (f.name == spec.name) {
                f.type = spec.type;
                f.length = spec.length;
            }
        for (ImportField& child : f.children)
            if (child.name == u"n")
                child.type = CQuarnix::INT32, child.length = 4;
        fields.push_back(f);
    }
    // ... and moves them back into the table's order.
    auto rank = [&](const ImportField& f) {
        for (size_t i = 0; i < specs.size(); ++i)
            if (f.name == specs[i].name)
                return i;
        return size_t{0};
    };
    std::stable_sort(fields.begin(), fields.end(),
                     [&](const ImportField& a, const ImportField& b) { return rank(a) < rank(b); });
    return fields;
}

TEST_F(TableImportTest, ExportImportExportGivesTheSameBytes) {
    // Text: every type with a text conversion.
    std::vector<FieldSpec> specs = AllTypes(false);
    specs.erase(std::remove_if(specs.begin(), specs.end(), [](const FieldSpec& f) { return f.type == CQuarnix::SUB_TABLE; }),
                specs.end());
    const unsigned textTable = CreateTable(engine, u"plain", specs);
    SchemaBlock schema;
    ASSERT_TRUE(schema.Read(engine, textTable));
    AddObject(engine, textTable, specs, schema, 2, 11);
    AddObject(engine, textTable, specs, schema, 1, 12);
    AddObject(engine, textTable, specs, schema, 3, 13); // quotes and line ends in its texts
    ExportOptions text;
    text.textFormat = true;
    const std::string first = Export(textTable, text);
    size_t start = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(first.data());
    std::vector<ImportField> fields = Corrected(ProposeTextFields(data, first.size(), TextImportOptions{}, &start), specs);
    ImportTable named;
    named.tableName = u"plain copy";
    ImportResult result = ImportText(engine, named, fields, data, first.size(), start, TextImportOptions{}, nullptr);
    ASSERT_EQ(IMPORT_OK, result.status) << result.engineResult;
    EXPECT_EQ(first, Export(result.tableId, text));
    // The texts themselves came back as they were stored.
    SchemaBlock copied;
    ASSERT_TRUE(copied.Read(engine, result.tableId));
    for (const char16_t* name : {u"text", u"wide"}) {
        unsigned variable = 0;
        const FieldSpec* spec = nullptr;
        for (const FieldSpec& f : specs) {
            if (std::u16string(f.name) == name) {
                spec = &f;
                break;
            }
            variable += (f.type & 1) == 0;
        }
        ASSERT_NE(nullptr, spec);
        CQuarnix::Object o{};
        QX_OK(engine.ReadObject(result.tableId, 13, &o));
        void* value = nullptr;
        QX_OK(engine.GetVariableField(result.tableId, variable, &value, &o));
        const std::string expected = VariableValue(*spec, 3);
        EXPECT_EQ(expected, std::string(static_cast<const char*>(value), expected.size()));
    }

    // XML: every type with an XML conversion, SUB_TABLE rows included.
    specs = AllTypes(false);
    const unsigned xmlTable = CreateTable(engine, u"nested", specs);
    ASSERT_TRUE(schema.Read(engine, xmlTable));
    AddObject(engine, xmlTable, specs, schema, 2, 21);
    AddObject(engine, xmlTable, specs, schema, 1, 22);
    const std::string xml = Export(xmlTable, ExportOptions{});
    XmlImportDocument document;
    std::u16string message;
    ASSERT_EQ(0u, document.Parse(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), &message)) << xml;
    EXPECT_EQ(2u, document.RowCount());
    fields = Corrected(document.ProposeFields(), specs);
    named.tableName = u"nested2";
    result = ImportXml(engine, named, fields, document, nullptr);
    ASSERT_EQ(IMPORT_OK, result.status) << result.engineResult << " row " << result.failedLine;
    std::string renamed = xml;
    renamed.replace(renamed.find("<nested>"), 8, "<nested2>");
    renamed.replace(renamed.rfind("</nested>"), 9, "</nested2>");
    EXPECT_EQ(renamed, Export(result.tableId, ExportOptions{}));
}

// Texts the export writes in quotes come back as they were, whatever they hold next to a
// quote: a text ending in a backslash (a folder) ran on into the following fields, since its
// last backslash and the closing quote read as the export's escaped quote.
TEST_F(TableImportTest, QuotedTextsComeBackWhole) {
    const std::vector<FieldSpec> specs = {{CQuarnix::INT32, u"n", 4}, {CQuarnix::ASTR, u"text", 0},
                                          {CQuarnix::USTR, u"wide", 0}, {CQuarnix::ASTR, u"after", 0}};
    const std::vector<std::string> texts = {"C:\\",       "C:\\temp\\\\", "\\",         "say \"hi\"",  "say \"hi\",",
                                            "a\\\"b",     "end\"",        "x\\\"",      "two\r\nlines\\",
                                            "q\"\\",      "a,b\\",        "a::b\\",     "tab\tand\\", "plain"};
    struct Delimiting {
        const char* what;
        bool tab;
        std::string delimiter;
    };
    const Delimiting delimitings[] = {{"tab", true, ""}, {"comma", false, ","}, {"two colons", false, "::"}};
    unsigned table = 0;
    for (const Delimiting& d : delimitings) {
        SCOPED_TRACE(d.what);
        const std::u16string name = u"texts" + std::u16string(1, char16_t(u'a' + table++));
        const unsigned tableId = CreateTable(engine, name.c_str(), specs);
        SchemaBlock schema;
        ASSERT_TRUE(schema.Read(engine, tableId));
        for (size_t i = 0; i < texts.size(); ++i) {
            std::string variable = texts[i] + '\0';
            for (char c : texts[i])
                variable.append({c, '\0'});
            variable.append(2, '\0');
            variable += "next" + std::string(1, '\0');
            CQuarnix::Object o{};
            QX_OK(engine.NewObject(tableId, &o, 0));
            QX_OK(engine.PutVariableValues(tableId, variable.data(), static_cast<unsigned>(variable.size()), 0, 3, &o));
            const int32_t n = static_cast<int32_t>(i);
            std::memcpy(o.data + schema.Get()->fields[0].offset, &n, 4);
            QX_OK(engine.AddObject(tableId, &o, static_cast<long long>(i + 1)));
        }
        ExportOptions exported;
        exported.textFormat = true;
        exported.tabDelimited = d.tab;
        exported.delimiter = d.delimiter;
        const std::string file = Export(tableId, exported);
        TextImportOptions options;
        options.tabDelimited = d.tab;
        options.delimiter = d.delimiter;
        size_t start = 0;
        const auto* data = reinterpret_cast<const uint8_t*>(file.data());
        std::vector<ImportField> fields = Corrected(ProposeTextFields(data, file.size(), options, &start), specs);
        ImportTable copy;
        copy.tableName = name + u" copy";
        const ImportResult result = ImportText(engine, copy, fields, data, file.size(), start, options, nullptr);
        ASSERT_EQ(IMPORT_OK, result.status) << Shown(result.message) << "\n" << file;
        EXPECT_EQ(texts.size(), result.objects) << file;
        for (size_t i = 0; i < texts.size(); ++i) {
            CQuarnix::Object o{};
            ASSERT_EQ(0ull, engine.ReadObject(result.tableId, static_cast<long long>(i + 1), &o)) << file;
            int32_t n = -1;
            SchemaBlock copied;
            ASSERT_TRUE(copied.Read(engine, result.tableId));
            std::memcpy(&n, o.data + copied.Get()->fields[0].offset, 4);
            EXPECT_EQ(static_cast<int32_t>(i), n) << texts[i];
            const char* text = reinterpret_cast<const char*>(o.variableData);
            EXPECT_EQ(texts[i], std::string(text)) << file;
            const auto* wide = reinterpret_cast<const char16_t*>(text + std::strlen(text) + 1);
            std::u16string widened(texts[i].begin(), texts[i].end());
            EXPECT_EQ(widened, std::u16string(wide)) << texts[i];
            const char* after = reinterpret_cast<const char*>(wide + std::char_traits<char16_t>::length(wide) + 1);
            EXPECT_STREQ("next", after) << texts[i];
        }
        // ... and its export is the same file again.
        EXPECT_EQ(file, Export(result.tableId, exported));
    }
}

TEST_F(TableImportTest, XmlShapeAndTypeProposal) {
    XmlImportDocument document;
    std::u16string message;
    const std::string flat = "<t><a>1</a></t>";
    EXPECT_EQ(XmlImportDocument::XML_NO_TABLE,
              document.Parse(reinterpret_cast<const uint8_t*>(flat.data()), flat.size(), &message));
    EXPECT_EQ(0u, message.find(u"No Table found within xml file.\nError code = "));
    const std::string broken = "<t><row><a>1</b></row></t>";
    EXPECT_NE(0u, document.Parse(reinterpret_cast<const uint8_t*>(broken.data()), broken.size(), &message));
    EXPECT_NE(std::u16string::npos, message.find(u"expected end of element not found"));

    const std::string rows = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<t>"
                             "<row><mixed>1</mixed><whole>1</whole><flag>true</flag><frac>2</frac><sub><row><x>1</x></row></sub></row>"
                             "<row><mixed>abc</mixed><whole>-7</whole><flag>false</flag><frac>2.5</frac><extra>e</extra></row>"
                             "</t>";
    ASSERT_EQ(0u, document.Parse(reinterpret_cast<const uint8_t*>(rows.data()), rows.size(), &message));
    std::vector<ImportField> fields = document.ProposeFields();
    ASSERT_EQ(6u, fields.size());
    // Fixed-size types first, each group in first-seen order.
    EXPECT_EQ(u"whole", fields[0].name);
    EXPECT_EQ(static_cast<uint32_t>(CQuarnix::INT64), fields[0].type);
    EXPECT_EQ(u"flag", fields[1].name);
    EXPECT_EQ(static_cast<uint32_t>(CQuarnix::BOOL), fields[1].type);
    EXPECT_EQ(u"frac", fields[2].name);
    EXPECT_EQ(static_cast<uint32_t>(CQuarnix::INT64), fields[2].type); // a later fraction changes nothing
    EXPECT_EQ(u"mixed", fields[3].name);
    EXPECT_EQ(static_cast<uint32_t>(CQuarnix::ASTR), fields[3].type);
    EXPECT_EQ(0, fields[3].oldNumber);
    EXPECT_EQ(u"sub", fields[4].name);
    EXPECT_EQ(static_cast<uint32_t>(CQuarnix::SUB_TABLE), fields[4].type);
    ASSERT_EQ(1u, fields[4].children.size());
    EXPECT_EQ(u"x", fields[4].children[0].name);
    EXPECT_EQ(u"extra", fields[5].name);

    // A table of one row reads that row.
    const std::string one = "<t><row><a>x</a><b>2</b></row></t>";
    ASSERT_EQ(0u, document.Parse(reinterpret_cast<const uint8_t*>(one.data()), one.size(), &message));
    EXPECT_EQ(1u, document.RowCount());
    fields = document.ProposeFields();
    fields[0].type = CQuarnix::INT32;
    ImportTable named;
    named.tableName = u"one";
    ImportResult result = ImportXml(engine, named, fields, document, nullptr);
    ASSERT_EQ(IMPORT_OK, result.status);
    EXPECT_EQ(1u, result.objects);

    // A row that fails (a RECT has no conversion) leaves every row uncommitted.
    const std::string three = "<t><row><a>1</a></row><row><a>2</a></row><row><a>3</a></row></t>";
    ASSERT_EQ(0u, document.Parse(reinterpret_cast<const uint8_t*>(three.data()), three.size(), &message));
    fields = document.ProposeFields();
    ImportField box;
    box.name = u"box";
    box.type = CQuarnix::RECT;
    box.length = 16;
    fields.push_back(box);
    named.tableName = u"three";
    std::vector<std::pair<uint64_t, std::u16string>> reported;
    result = ImportXml(engine, named, fields, document, nullptr, [&reported](const ImportFailure& failure) {
        EXPECT_EQ(nullptr, failure.operation);
        reported.emplace_back(failure.line, std::u16string(failure.message));
    });
    EXPECT_EQ(IMPORT_FAILED, result.status);
    EXPECT_EQ(3u, result.failures);
    EXPECT_EQ(1u, result.failedLine);
    EXPECT_FALSE(result.committed);
    // Every failing row is reported as it happens, in order.
    const std::u16string noConversion = u"Unable to edit type in this record";
    const std::vector<std::pair<uint64_t, std::u16string>> expected{{1, noConversion}, {2, noConversion}, {3, noConversion}};
    EXPECT_EQ(expected, reported);
}

// XML skips a row the engine refuses (an object ID in use) and commits when its last row was
// added; when the last row failed nothing is committed.  A second engine object sees what was
// committed.
TEST(TableImportXmlTest, CommitsWhenTheLastRowWasAdded) {
    struct Case {
        std::vector<int> ids;
        std::vector<uint64_t> failedRows;
        bool committed;
    };
    const Case cases[] = {
        {{5, 5, 6}, {2}, true},
        {{5, 6, 6}, {3}, false},
        {{5, 5, 6, 6}, {2, 4}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ids));
        std::string xml = "<t>";
        for (size_t i = 0; i < c.ids.size(); ++i)
            xml += "<row><id>" + std::to_string(c.ids[i]) + "</id><name>" + char('a' + i) + "</name></row>";
        xml += "</t>";
        Database db{"xmlcommit"};
        CQuarnix& engine = db.engine;
        ASSERT_TRUE(db.ok);
        XmlImportDocument document;
        std::u16string message;
        ASSERT_EQ(0u, document.Parse(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), &message));
        std::vector<ImportField> fields = document.ProposeFields();
        for (ImportField& f : fields)
            f.objectId = f.name == u"id";
        ImportTable named;
        named.tableName = u"dups";
        std::vector<uint64_t> reported;
        const ImportResult result = ImportXml(engine, named, fields, document, nullptr,
                                              [&](const ImportFailure& failure) {
                                                  EXPECT_EQ(std::u16string(u"Add Object"), failure.operation);
                                                  reported.push_back(failure.line);
                                              });
        EXPECT_EQ(c.failedRows, reported);
        EXPECT_EQ(c.failedRows.size(), result.failures);
        EXPECT_EQ(c.failedRows.front(), result.failedLine);
        EXPECT_EQ(2u, result.objects);
        EXPECT_EQ(c.committed, result.committed);
        EXPECT_EQ(c.committed ? IMPORT_OK : IMPORT_FAILED, result.status);
        ASSERT_NE(0u, result.tableId);

        QX_OK(engine.EndTransaction());
        CQuarnix other;
        ASSERT_EQ(0ull, other.OpenDatabase(db.Path("test.qsc").c_str()));
        ASSERT_EQ(0ull, other.BeginTransaction(CQuarnix::SHARED, 5000));
        // The table itself may stay (its creation is not undone); its rows are the commit's.
        const bool opened = other.OpenTable(result.tableId) == 0;
        EXPECT_TRUE(opened || !c.committed);
        for (auto [id, name] : {std::pair{5ll, "a"}, std::pair{6ll, "c"}}) {
            CQuarnix::Object o{};
            const bool read = opened && other.ReadObject(result.tableId, id, &o) == 0;
            EXPECT_EQ(c.committed, read) << id;
            if (read && c.committed) {
                EXPECT_STREQ(name, reinterpret_cast<const char*>(o.variableData));
            }
        }
        if (c.committed) {
            long long total = -1;
            EXPECT_EQ(0ull, other.GetDatabaseParameter(CQuarnix::OBJECT_TOTAL, &total, result.tableId));
            EXPECT_EQ(2, total);
        }
        other.EndTransaction();
        other.CloseDatabase();
    }
}

} // namespace

namespace {

// Text from other programs: a comma-separated file as a spreadsheet writes it (UTF-8 with and
// without a byte-order mark, UTF-16 with one, or 8-bit text as the editor's export writes it;
// two double quotes in a quoted field are one).  ASTR receives one byte per character
// U+0000-U+00FF; USTR every character.
TEST(TableImportEncodingTest, CommaSeparatedTextInEachEncoding) {
    const std::string utf8 = "Name,Note,Wide\r\n\"Zo\xC3\xAB M\xC3\xBCller\",\"said \"\"hi\"\", left\",\xC5\x81\xC3\xB3\x64\xC5\xBA\r\n";
    auto utf16 = [&](bool bigEndian) {
        std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (char16_t unit : Utf16Of(utf8)) {
            const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
            out += bigEndian ? std::string{high, low} : std::string{low, high};
        }
        return out;
    };
    struct Case {
        const char* what;
        std::string file;
        ImportEncoding encoding;
    };
    const Case cases[] = {
        {"UTF-8", utf8, IMPORT_TEXT_UTF8},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + utf8, IMPORT_TEXT_UTF8_BOM},
        {"UTF-16 little-endian", utf16(false), IMPORT_TEXT_UTF16LE},
        {"UTF-16 big-endian", utf16(true), IMPORT_TEXT_UTF16BE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImportEncoding found = IMPORT_TEXT_8BIT;
        EXPECT_EQ(utf8, ImportTextAsUtf8(reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size(), &found));
        EXPECT_EQ(c.encoding, found);
        Database db{"csvutf8"};
        ASSERT_TRUE(db.ok);
        TextImportOptions options;
        options.tabDelimited = false;
        options.delimiter = ",";
        size_t start = 0;
        const auto* data = reinterpret_cast<const uint8_t*>(c.file.data());
        std::vector<ImportField> fields = ProposeTextFields(data, c.file.size(), options, &start);
        ASSERT_EQ(3u, fields.size());
        EXPECT_EQ(u"Name", fields[0].name);
        fields[2].type = CQuarnix::USTR;
        ImportTable table;
        table.tableName = u"people";
        const ImportResult result = ImportText(db.engine, table, fields, data, c.file.size(), start, options, nullptr);
        ASSERT_EQ(IMPORT_OK, result.status) << Shown(result.message);
        ASSERT_EQ(1u, result.objects);
        CQuarnix::Object o{};
        ASSERT_EQ(0ull, db.engine.ReadObject(result.tableId, 1, &o));
        const char* name = reinterpret_cast<const char*>(o.variableData);
        EXPECT_STREQ("Zo\xEB M\xFCller", name);
        const char* note = name + std::strlen(name) + 1;
        EXPECT_STREQ("said \"hi\", left", note);
        const char* wide = note + std::strlen(note) + 1;
        EXPECT_EQ(0, std::memcmp(u"\u0141\u00F3d\u017A", wide, 10));
    }
    // 8-bit text (not UTF-8) keeps one byte per character, as the editor's own export writes it.
    const std::string latin = "Name\r\nZo\xEB M\xFCller\r\n";
    ImportEncoding found = IMPORT_TEXT_UTF8;
    EXPECT_EQ("Name\r\nZo\xC3\xAB M\xC3\xBCller\r\n",
              ImportTextAsUtf8(reinterpret_cast<const uint8_t*>(latin.data()), latin.size(), &found));
    EXPECT_EQ(IMPORT_TEXT_8BIT, found);
}

// A character above U+00FF bound for an ASTR column fails its line with a text that names the
// character, the data row, the row's line in the file (after the header and any line breaks
// inside quoted fields) and the field; nothing is cut or stored garbled.
TEST(TableImportEncodingTest, AstrRefusesCharactersAboveU00FF) {
    struct Case {
        const char* text;
        const char16_t* head;
    };
    const Case cases[] = {
        {"Name\r\nZo\xC3\xAB\r\n\xC5\x81ukasz\r\n", u"Data row 2 (line 3 of the file): "},
        {"Name\r\n\"two\r\nlines\"\r\n\r\n\"x\"\r\n\xC5\x81ukasz\n", u"Data row 4 (line 6 of the file): "},
    };
    int n = 0;
    for (const Case& c : cases) {
        Database db{("csvwide" + std::to_string(++n)).c_str()};
        ASSERT_TRUE(db.ok);
        const std::string text = c.text;
        const auto* data = reinterpret_cast<const uint8_t*>(text.data());
        size_t start = 0;
        std::vector<ImportField> fields = ProposeTextFields(data, text.size(), TextImportOptions{}, &start);
        ImportTable table;
        table.tableName = u"names";
        const ImportResult result =
            ImportText(db.engine, table, fields, data, text.size(), start, TextImportOptions{}, nullptr);
        EXPECT_EQ(IMPORT_FAILED, result.status);
        EXPECT_EQ(std::u16string(c.head) +
                      u"the character U+0141 \"\u0141\" of field \"Name\" has no 8-bit form; ASTR holds the "
                      u"characters U+0000 to U+00FF (a USTR field holds it).",
                  result.message);
    }
}

// A text that is not a value of its field fails its line, as a character beyond U+00FF does:
// the text names the data row, its line in the file, the field, the field's range or form and
// the text; the lines before it are added (300 was stored as 44 in an INT8, 31/02/2003 and x as
// 1/01/1601 in a DATE, maybe as False).
TEST(TableImportValueTest, TextsThatAreNotValuesOfTheirFieldsFailTheirLine) {
    editorSettings = EditorSettings(); // d/MM/yyyy
    // Imports a comma-separated text into a new table, the columns after the first (or, with
    // all, every column) of the types given.
    const auto import = [](Database& db, const std::string& text, std::vector<std::pair<uint32_t, uint32_t>> types) {
        const auto* data = reinterpret_cast<const uint8_t*>(text.data());
        TextImportOptions options;
        options.tabDelimited = false;
        options.delimiter = ",";
        size_t start = 0;
        std::vector<ImportField> fields = ProposeTextFields(data, text.size(), options, &start);
        EXPECT_GE(fields.size(), types.size());
        const size_t first = fields.size() - types.size();
        for (size_t i = 0; i < types.size() && first + i < fields.size(); ++i) {
            fields[first + i].type = types[i].first;
            fields[first + i].length = types[i].second;
        }
        ImportTable table;
        table.tableName = u"values";
        return ImportText(db.engine, table, fields, data, text.size(), start, options, nullptr);
    };
    struct Case {
        const char* text;
        uint32_t type;
        uint32_t length;
        uint64_t added;
        const char16_t* message;
    };
    const Case cases[] = {
        {"name,qty\r\nalpha,5\r\nbeta,300\r\n", CQuarnix::INT8, 1, 1,
         u"Data row 2 (line 3 of the file): the field \"qty\" holds whole numbers from -128 to 127; \"300\" is not such "
         u"a value."},
        {"name,when\r\nbeta,31/02/2003\r\n", CQuarnix::DATE, 4, 0,
         u"Data row 1 (line 2 of the file): the field \"when\" holds dates written as d/MM/yyyy; \"31/02/2003\" is not "
         u"such a value."},
        {"name,when\r\nalpha,28/02/2003\r\ngamma,x\r\n", CQuarnix::DATE, 4, 1,
         u"Data row 2 (line 3 of the file): the field \"when\" holds dates written as d/MM/yyyy; \"x\" is not such a "
         u"value."},
        {"name,flag\r\nalpha,true\r\nbeta,maybe\r\n", CQuarnix::BOOL, 1, 1,
         u"Data row 2 (line 3 of the file): the field \"flag\" holds True or False; \"maybe\" is not such a value."},
        {"name,count\r\nalpha,-1\r\n", CQuarnix::UINT16, 2, 0,
         u"Data row 1 (line 2 of the file): the field \"count\" holds whole numbers from 0 to 65535; \"-1\" is not such "
         u"a value."},
        {"name,bytes\r\nalpha,hello\r\n", CQuarnix::BSTR, 0, 0,
         u"Data row 1 (line 2 of the file): the field \"bytes\" holds bytes written in hexadecimal, two digits to a byte "
         u"(such as 0A 1B FF); \"hello\" is not such a value."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Database db{("unfit" + std::to_string(++n)).c_str()};
        ASSERT_TRUE(db.ok);
        const ImportResult result = import(db, c.text, {{c.type, c.length}});
        EXPECT_EQ(IMPORT_FAILED, result.status);
        EXPECT_EQ(c.added, result.objects);
        EXPECT_EQ(std::u16string(c.message), result.message) << Shown(result.message);
    }
    // The same values in their fields' forms are stored as they read.
    Database db{"fit"};
    ASSERT_TRUE(db.ok);
    const ImportResult result = import(db, "qty,when,flag\r\n-128,28/02/2003, True \r\n",
                                       {{CQuarnix::INT8, 1}, {CQuarnix::DATE, 4}, {CQuarnix::BOOL, 1}});
    ASSERT_EQ(IMPORT_OK, result.status) << Shown(result.message);
    unsigned size = 0;
    ASSERT_EQ(0ull, db.engine.GetTableSchema(result.tableId, nullptr, &size));
    std::vector<uint8_t> block(size + 16);
    ASSERT_EQ(0ull, db.engine.GetTableSchema(result.tableId, reinterpret_cast<CQuarnix::Schema*>(block.data()), &size));
    const CQuarnix::SchemaField* stored = reinterpret_cast<const CQuarnix::Schema*>(block.data())->fields;
    CQuarnix::Object o{};
    ASSERT_EQ(0ull, db.engine.ReadObject(result.tableId, 1, &o));
    EXPECT_EQ(static_cast<int8_t>(o.data[stored[0].offset]), -128);
    uint32_t day = 0, expected = 0;
    std::memcpy(&day, o.data + stored[1].offset, 4);
    ASSERT_EQ(0u, ParseDayNumberW(u"28/02/2003", &expected));
    EXPECT_EQ(expected, day);
    EXPECT_EQ(1, o.data[stored[2].offset]);
}

// XML rows whose values are not values of their fields fail with the row, the field, its form
// and the text; the other rows are added (300 was stored as 44 and 2.5 as 2 in an INT8, maybe
// as False, x as 1/01/1601).
TEST(TableImportValueTest, XmlValuesThatAreNotValuesOfTheirFieldsFailTheirRow) {
    editorSettings = EditorSettings();
    Database db{"xmlunfit"};
    ASSERT_TRUE(db.ok);
    const std::string xml = "<t><row><qty>5</qty><flag>true</flag><when>28/02/2003</when></row>"
                            "<row><qty>300</qty><flag>true</flag><when>28/02/2003</when></row>"
                            "<row><qty>2.5</qty><flag>true</flag><when>28/02/2003</when></row>"
                            "<row><qty>6</qty><flag>maybe</flag><when>28/02/2003</when></row>"
                            "<row><qty>7</qty><flag>false</flag><when>x</when></row>"
                            "<row><qty>8</qty><flag>false</flag><when>1/03/2003</when></row></t>";
    XmlImportDocument document;
    std::u16string message;
    ASSERT_EQ(0u, document.Parse(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), &message)) << Shown(message);
    std::vector<ImportField> fields = document.ProposeFields();
    ASSERT_EQ(3u, fields.size());
    const uint32_t types[3] = {CQuarnix::INT8, CQuarnix::BOOL, CQuarnix::DATE};
    const uint32_t lengths[3] = {1, 1, 4};
    const char16_t* const names[3] = {u"qty", u"flag", u"when"};
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(names[i], fields[i].name);
        fields[i].type = types[i];
        fields[i].length = lengths[i];
    }
    ImportTable table;
    table.tableName = u"values";
    std::vector<std::u16string> messages;
    const ImportResult result = ImportXml(db.engine, table, fields, document, nullptr,
                                          [&](const ImportFailure& f) { messages.emplace_back(f.message); });
    EXPECT_EQ(IMPORT_OK, result.status);
    EXPECT_EQ(2u, result.objects);
    EXPECT_EQ(4u, result.failures);
    const std::vector<std::u16string> expected = {
        u"Row 2: the field \"qty\" holds whole numbers from -128 to 127; \"300\" is not such a value.",
        u"Row 3: the field \"qty\" holds whole numbers from -128 to 127; \"2.5\" is not such a value.",
        u"Row 4: the field \"flag\" holds True or False; \"maybe\" is not such a value.",
        u"Row 5: the field \"when\" holds dates written as d/MM/yyyy; \"x\" is not such a value."};
    ASSERT_EQ(expected.size(), messages.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(expected[i], messages[i]) << Shown(messages[i]);
}

// XML: the document's encoding is decoded (a byte-order mark, or ISO-8859-1 as declared); a text
// above U+00FF proposes USTR, and an ASTR field refuses it with the row and the character.
TEST(TableImportEncodingTest, XmlEncodingsAndWideText) {
    Database db{"xmlwide"};
    ASSERT_TRUE(db.ok);
    struct Case {
        const char* what;
        std::string xml;
    };
    const std::string body = "<t><row><n>Zo\xC3\xAB</n></row><row><n>M\xC3\xBCller</n></row></t>";
    const Case cases[] = {
        {"UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body},
        {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><t><row><n>Zo\xEB</n></row><row><n>M\xFCller</n></row></t>"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XmlImportDocument document;
        std::u16string message;
        ASSERT_EQ(0u, document.Parse(reinterpret_cast<const uint8_t*>(c.xml.data()), c.xml.size(), &message))
            << Shown(message);
        std::vector<ImportField> fields = document.ProposeFields();
        ASSERT_EQ(1u, fields.size());
        EXPECT_EQ(static_cast<uint32_t>(CQuarnix::ASTR), fields[0].type);
        ImportTable table;
        const std::u16string name = u"x" + std::u16string(1, static_cast<char16_t>(u'a' + n++));
        table.tableName = name;
        const ImportResult result = ImportXml(db.engine, table, fields, document, nullptr);
        ASSERT_EQ(IMPORT_OK, result.status);
        CQuarnix::Object o{};
        ASSERT_EQ(0ull, db.engine.ReadObject(result.tableId, 1, &o));
        EXPECT_STREQ("Zo\xEB", reinterpret_cast<const char*>(o.variableData));
        ASSERT_EQ(0ull, db.engine.ReadObject(result.tableId, 2, &o));
        EXPECT_STREQ("M\xFC" "ller", reinterpret_cast<const char*>(o.variableData));
    }

    const std::string wide = "<t><row><n>Zo\xC3\xAB</n></row><row><n>\xC5\x81ukasz</n></row></t>";
    XmlImportDocument document;
    std::u16string message;
    ASSERT_EQ(0u, document.Parse(reinterpret_cast<const uint8_t*>(wide.data()), wide.size(), &message));
    std::vector<ImportField> fields = document.ProposeFields();
    ASSERT_EQ(1u, fields.size());
    EXPECT_EQ(static_cast<uint32_t>(CQuarnix::USTR), fields[0].type); // the second row needs USTR
    fields[0].type = CQuarnix::ASTR;
    ImportTable table;
    table.tableName = u"narrow";
    std::vector<std::u16string> reported;
    const ImportResult result = ImportXml(db.engine, table, fields, document, nullptr,
                                          [&](const ImportFailure& f) { reported.emplace_back(f.message); });
    EXPECT_EQ(IMPORT_FAILED, result.status);
    ASSERT_EQ(1u, reported.size());
    EXPECT_EQ(u"Row 2: the character U+0141 \"\u0141\" of field \"n\" has no 8-bit form; ASTR holds the characters "
              u"U+0000 to U+00FF (a USTR field holds it).",
              reported[0]);
}

} // namespace

// The options box proposes the delimiter that the first line uses: the most frequent of tab,
// comma, semicolon and bar outside quotes in that line, a tab when there is none.
TEST(TableImportDelimiterTest, TheFirstLinesDelimiterIsProposed) {
    struct Case {
        std::string text;
        char expected;
    };
    const Case cases[] = {
        {"name,city,note\r\na\tb\tc\td\r\n", ','},
        {"name\tcity\r\n", '\t'},
        {"name;city;note\n", ';'},
        {"a|b|c\n1,2\n", '|'},
        {"\"x, y, z\";b\r\n", ';'},
        {"single\r\nx,y,z\r\n", '\t'},
        {"", '\t'},
        {"a,b;c;d", ';'},
        {"a,b\tc", '\t'}, // a tie: the earlier
        {std::string("\xFF\xFE" "a\0,\0b\0\r\0\n\0", 12), ','}, // UTF-16 with its byte-order mark
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, ProposeDelimiter(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()))
            << c.text;
}
