// Table export: golden bytes of both formats for a table with every field type, the outside
// readers (xmllint, python3's xml.etree and csv) over them, the file names of the dialog, and
// a cancelled export that keeps the previous file.
#include "editor/core/settings.h"
#include "editor/core/tableexport.h"
#include "editor/core/valuetext.h"
#include "tableio_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using namespace tableiofixture;

// Binary mode keeps CR LF as it is on disk, which the byte comparisons need. A file that cannot be
// opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The folder is found from the path this source had at compile time, so the golden files are read
// from, and written to, the source tree and not the working directory.
std::filesystem::path Golden(const char* name) {
    return std::filesystem::path(__FILE__).parent_path() / "golden" / name;
}

// Compares with the golden file (QRN_WRITE_GOLDEN=1 writes it instead).
void ExpectGolden(const std::string& bytes, const char* name) {
    // The mere presence of the variable counts, even with an empty value. The comparison is then
    // skipped, and the outside readers run over the files just written.
    if (std::getenv("QRN_WRITE_GOLDEN") != nullptr) {
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // another process opens the file.
        std::ofstream(Golden(name), std::ios::binary) << bytes;
        return;
    }
    EXPECT_EQ(ReadFile(Golden(name)), bytes) << name;
}

int RunCommand(const std::string& command) {
    const int status = std::system(command.c_str());
    // The result of std::system is a wait status, so the exit code has to be unpacked. A command
    // ended by a signal gives -1, and one the shell cannot find gives 127; both fail a comparison
    // with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TableExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        editorSettings.timeFlags = 0; // d/MM/yyyy, hh:mm:ss tt, UTC
        ASSERT_TRUE(db.ok);
        specs = AllTypes(true);
        tableId = CreateTable(engine, u"all types", specs);
        ASSERT_NE(0u, tableId);
        ASSERT_TRUE(schema.Read(engine, tableId));
        // The last argument is the object ID. The second one, 4000000000, lies above the signed
        // 32-bit maximum of 2147483647 but still fits in 32 unsigned bits.
        AddObject(engine, tableId, specs, schema, 0, 5);
        AddObject(engine, tableId, specs, schema, 1, 4000000000ll);
    }
    // Table 0 stands for the fixture's own table. The fixture's schema is used whichever table is
    // passed, so another table must be created from the same specs, and it must hold two complete
    // objects for the expectations here to pass.
    std::string Export(const ExportOptions& options, const char* name, unsigned table = 0) {
        const std::u16string path = db.Path(name);
        ExportResult result = ExportTable(engine, table != 0 ? table : tableId, *schema.Get(), path, options, nullptr);
        EXPECT_EQ(EXPORT_OK, result.status);
        EXPECT_EQ(2u, result.objects);
        EXPECT_EQ(0u, result.incompleteObjects);
        return ReadFile(std::filesystem::path(path));
    }

    // Members are initialised in the order of declaration, so db has to stay above the reference
    // that binds to its engine.
    Database db{"export"};
    CQuarnix& engine = db.engine;
    std::vector<FieldSpec> specs;
    unsigned tableId = 0;
    SchemaBlock schema;
};

TEST_F(TableExportTest, GoldenBytesOfBothFormatsReadByOutsideReaders) {
    // Delimited text is 8-bit: its objects hold USTR texts without wider characters.
    const unsigned narrow = CreateTable(engine, u"narrow types", specs);
    ASSERT_NE(0u, narrow);
    // Variant 3 takes the place of SetUp's variant 0, whose "wide" field holds U+4E2D and would
    // stop a delimited export.
    AddObject(engine, narrow, specs, schema, 3, 5);
    AddObject(engine, narrow, specs, schema, 1, 4000000000ll);
    ExportOptions text;
    text.textFormat = true;
    const std::string tabbed = Export(text, "all.txt", narrow);
    ExpectGolden(tabbed, "alltypes.txt");
    text.tabDelimited = false;
    text.delimiter = ";;";
    text.quoteStrings = false;
    text.includeHeaders = false;
    ExpectGolden(Export(text, "plain.txt", narrow), "alltypes_plain.txt");
    const std::string xml = Export(ExportOptions{}, "all.xml");
    ExpectGolden(xml, "alltypes.xml");

    // The outside readers take the golden files as they are.
    const std::string golden = Golden("alltypes.xml").string();
    EXPECT_EQ(0, RunCommand("xmllint --noout '" + golden + "'"));
    // The space in the table name "all types" becomes an underscore in the root tag. The text of
    // the second sub-table row must come back unescaped as "two <&>".
    EXPECT_EQ(0, RunCommand("python3 -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
                     "assert r.tag == 'all_types' and len(r) == 2 and r[0].find('items')[1].find('s').text == 'two <&>', r\" '" +
                     golden + "'"));
    // The delimited dialect: tab, double quotes, a backslash before an inner quote, CR LF.
    const std::string columns = std::to_string(specs.size() + 2);
    // The escapes pass through C++, the shell's double quotes and Python in turn: the eight
    // backslashes of escapechar reach the shell as four and Python as two, which is one backslash
    // character. The three rows are the header and two objects, and newline='' leaves line ends
    // inside quoted fields untouched.
    EXPECT_EQ(0, RunCommand("python3 -c \"import csv, sys; rows = list(csv.reader(open(sys.argv[1], newline='', encoding='latin-1'), "
                     "delimiter='\\t', quotechar='\\\"', escapechar='\\\\\\\\', doublequote=False)); "
                     "assert len(rows) == 3 and all(len(r) == " + columns + " for r in rows), rows; "
                     "assert rows[1][rows[0].index('text')].startswith('say \\\"hi\\\" & <bye>'), rows[1]\" '" +
                     Golden("alltypes.txt").string() + "'"));
}

TEST_F(TableExportTest, AnEmptyTableAndACancelledExport) {
    const std::vector<FieldSpec> one = {{CQuarnix::INT32, u"n", 4}};
    const unsigned empty = CreateTable(engine, u"empty", one);
    SchemaBlock emptySchema;
    ASSERT_TRUE(emptySchema.Read(engine, empty));
    ExportOptions text;
    text.textFormat = true;
    const std::u16string path = db.Path("empty.txt");
    ASSERT_EQ(EXPORT_OK, ExportTable(engine, empty, *emptySchema.Get(), path, text, nullptr).status);
    EXPECT_EQ("Object ID\tSignature\tn\r\n", ReadFile(std::filesystem::path(path)));
    text.includeHeaders = false;
    // The same path is used again, so this also shows that a successful export replaces the file
    // before it.
    ASSERT_EQ(EXPORT_OK, ExportTable(engine, empty, *emptySchema.Get(), path, text, nullptr).status);
    EXPECT_EQ("", ReadFile(std::filesystem::path(path)));
    ASSERT_EQ(EXPORT_OK, ExportTable(engine, empty, *emptySchema.Get(), path, ExportOptions{}, nullptr).status);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<empty>\r\n</empty>", ReadFile(std::filesystem::path(path)));

    // A cancel (or a failed write) keeps the file that was there.
    for (int i = 0; i < 600; ++i)
        AddObject(engine, tableId, specs, schema, 1, 0);
    std::ofstream(std::filesystem::path(path), std::ios::binary) << "previous";
    // SetUp's 2 objects and the 600 added here make the total of 602. The callback's answer turns
    // to false once done reaches 300, well before the end of the table.
    ExportResult cancelled = ExportTable(engine, tableId, *schema.Get(), path, ExportOptions{},
                                         [](uint64_t done, uint64_t total) { return done < 300 && total == 602; });
    EXPECT_EQ(EXPORT_CANCELLED, cancelled.status);
    EXPECT_EQ("previous", ReadFile(std::filesystem::path(path)));
    const std::u16string missing = db.Path("no such folder/x.xml");
    ExportResult failed = ExportTable(engine, tableId, *schema.Get(), missing, ExportOptions{}, nullptr);
    EXPECT_EQ(EXPORT_OPEN_FAILED, failed.status);
    EXPECT_FALSE(failed.fileError.empty());
}

// A character that 8-bit text cannot hold stops the delimited export, naming the character,
// its field and its object; the file that was there stays.  XML carries it.
TEST_F(TableExportTest, DelimitedTextRefusesCharactersAboveEightBits) {
    const std::u16string path = db.Path("wide.txt");
    std::ofstream(std::filesystem::path(path), std::ios::binary) << "previous";
    ExportOptions text;
    text.textFormat = true;
    ExportResult refused = ExportTable(engine, tableId, *schema.Get(), path, text, nullptr);
    EXPECT_EQ(EXPORT_UNSTORABLE, refused.status);
    // The object with ID 5 was added with variant 0, which holds this character.
    EXPECT_EQ(char32_t(0x4E2D), refused.refusedCharacter);
    EXPECT_EQ(u"wide", refused.refusedField);
    EXPECT_EQ(5, refused.refusedObjectId);
    EXPECT_EQ("previous", ReadFile(std::filesystem::path(path)));
    EXPECT_EQ(u"\"\u4e2d\" (U+4E2D)", CharacterText(refused.refusedCharacter));
    // The last character is a surrogate pair in UTF-16. It must be reported as the one code point
    // U+1F600, not as half of the pair, and its number is shown with five digits.
    EXPECT_EQ(u"\"\U0001F600\" (U+1F600)", CharacterText(FirstUnstorableCharacter(CQuarnix::ASTR, u"ab\U0001F600")));

    // A field name too, before any object.
    const std::vector<FieldSpec> named = {{CQuarnix::INT32, u"\u20acuro", 4}};
    const unsigned euro = CreateTable(engine, u"euro", named);
    SchemaBlock euroSchema;
    ASSERT_TRUE(euroSchema.Read(engine, euro));
    // This table has no objects, so the refusal can come only from the header line, and the object
    // ID stays 0.
    refused = ExportTable(engine, euro, *euroSchema.Get(), path, text, nullptr);
    EXPECT_EQ(EXPORT_UNSTORABLE, refused.status);
    EXPECT_EQ(char32_t(0x20AC), refused.refusedCharacter);
    EXPECT_EQ(0, refused.refusedObjectId);
    // Without headers the field name is not written, so the same table now exports.
    text.includeHeaders = false;
    EXPECT_EQ(EXPORT_OK, ExportTable(engine, euro, *euroSchema.Get(), path, text, nullptr).status);
    EXPECT_EQ(EXPORT_OK, ExportTable(engine, tableId, *schema.Get(), path, ExportOptions{}, nullptr).status);
}

TEST(TableExportNamesTest, ExtensionsOfTheDialog) {
    EXPECT_EQ(u"/db/notes.xml", DefaultExportPath(u"/db", u"notes"));
    EXPECT_EQ(u"a.txt", WithExportExtension(u"a", true));
    EXPECT_EQ(u"a.TXT", WithExportExtension(u"a.TXT", true));
    // An extension that belongs to the other format is kept and the right one is added after it,
    // whereas SwapExportExtension replaces it.
    EXPECT_EQ(u"a.txt.xml", WithExportExtension(u"a.txt", false));
    EXPECT_EQ(u"x.csv", WithExportExtension(u"x.csv", true));
    EXPECT_EQ(u"x.CSV", WithExportExtension(u"x.CSV", true));
    EXPECT_EQ(u"x.csv.xml", WithExportExtension(u"x.csv", false));
    EXPECT_EQ(u"a.txt", SwapExportExtension(u"a.XML", true));
    EXPECT_EQ(u"a.xml", SwapExportExtension(u"a.txt", false));
    EXPECT_EQ(u".xml", SwapExportExtension(u".xml", true)); // four characters only: kept
    // An extension that is neither format's own is left alone.
    EXPECT_EQ(u"a.dat", SwapExportExtension(u"a.dat", true));
}

} // namespace
