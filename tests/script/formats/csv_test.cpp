// CSV: reading (header names, typing of fields, quoting, separators from the options, CR LF,
// byte-order mark, short rows, errors and their messages), writing (header, quoting of every
// text the reader would re-type, flattening, hex dumps, options), round trips of typed rows and
// of re-typed texts, the csv-spectrum fixtures and SetStructure / ToString.
#include "format_support.h"

#include "script/value/csv.h"
#include "script/value/notation.h"
#include "script/value/scanner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

using namespace format_test;

namespace {

// The tests drive the CSV reader and writer through small adapters and judge the result as
// one-line notation, as a tree or as exact bytes. ReadCsv fits ParseCSV to the shared ReadWith
// helper, whose result carries status, stop position and message; WriteCsv does the same for the
// writer. Options turns notation text into the option variable both of them take. The tables pin
// single rules, while the round trips write rows, read them back and require an equal tree, so a
// change to the reader's typing needs a matching change to the writer's quoting.
Read ReadCsv(const std::string& text, TVariable* target, TVariable* options = nullptr, EngineContext* engine = nullptr) {
    return ReadWith([&](auto s, auto e, auto o, auto t, auto m) { return ParseCSV(engine, s, e, options, o, t, m); },
                    text, target);
}

std::string WriteCsv(const TVariable& v, TVariable* options = nullptr) {
    return WriteWith(WriteCSV, v, options);
}

// Options from a notation text ("" for none).
TVariable Options(const std::string& text) {
    // With an empty text the variable stays as constructed, which means the default separators and
    // a header in the first row.
    TVariable o;
    // Format 0 selects the notation parser; the last test of the file uses 21 for CSV in the same
    // place.
    if (!text.empty()) o.SetStructure(reinterpret_cast<const unsigned char*>(text.c_str()), 0u);
    return o;
}

} // namespace

// Typing applies to unquoted fields: 007 becomes 7, but "12" in quotes stays text, and so does
// 99999999999999999999, which exceeds 64 bits. Fields beyond the header are kept without a label,
// and a repeated label keeps the later value, so a,a,b with 1,2,3 gives a = 2 and b = 3. An empty
// line is a row with one null field, which suits a single column. An empty list of fields means
// that there are no labels and the first line is already data.
TEST(Csv, ReaderCases) {
    const struct {
        std::string text;
        std::string options;
        std::string read;
    } cases[] = {
        {"a,b\r\n1,x\r\n", "", "[{\"a\"=>1,\"b\"=>\"x\"}]"},
        {"", "", "[]"},
        {"a,b\n", "", "[]"},
        {"a\n1,2", "", "[{\"a\"=>1,2}]"},
        {"a,b\nNULL,\n", "", "[{\"a\"=>null,\"b\"=>null}]"},
        {"a\n1\n\n2", "", "[{\"a\"=>1},{\"a\"=>null},{\"a\"=>2}]"},
        {"a\n 12 \n ab \n   \nnull\nNULL \n", "", "[{\"a\"=>12},{\"a\"=>\" ab \"},{\"a\"=>\"   \"},{\"a\"=>null},{\"a\"=>\"NULL \"}]"},
        {"a,b,c\n1.5,-2e3,.5\n", "", "[{\"a\"=>1.5,\"b\"=>-2000.0,\"c\"=>0.5}]"},
        {"a,b,c,d\ntrue,FALSE,007,0x1F\n", "", "[{\"a\"=>true,\"b\"=>false,\"c\"=>7,\"d\"=>31}]"},
        {"a,b\n1x,.\n", "", "[{\"a\"=>\"1x\",\"b\"=>\".\"}]"},
        {"a,b\n\"12\",\"\"\n", "", "[{\"a\"=>\"12\",\"b\"=>\"\"}]"},
        {"a,b\n\"x,\ny\",\"q\\\"\\\\\"\"\"\n", "", "[{\"a\"=>\"x,\\ny\",\"b\"=>\"q\\\"\\\\\\\"\"}]"},
        {"a,b\n1,\"last\"", "", "[{\"a\"=>1,\"b\"=>\"last\"}]"},
        {"a,b\r\n1,\"q\"\r\n", "", "[{\"a\"=>1,\"b\"=>\"q\"}]"},
        {"\xEF\xBB\xBFid,n\xC3\xA9\n1,2\n", "", "[{\"id\"=>1,\"n\xC3\xA9\"=>2}]"},
        {"\"a,b\",\"c\\\"\"\n1,2\n", "", "[{\"a,b\"=>1,\"c\\\"\"=>2}]"},
        {"a;b\n1;2,5\n", "{\"fieldSeperator\"=>\";\"}", "[{\"a\"=>1,\"b\"=>\"2,5\"}]"},
        {"a; b\n1; 2\n", "{\"fieldSeperator\"=>u\";\"}", "[{\"a\"=>1,\" b\"=>2}]"},
        {"a,b|1,2|", "{\"rowSeperator\"=>\"|\"}", "[{\"a\"=>1,\"b\"=>2}]"},
        {"a,b\r\n1,2\r\n", "{\"rowSeperator\"=>\"\\r\\n\"}", "[{\"a\"=>1,\"b\"=>2}]"},
        {"a\tb\n1\t2\n", "{\"fieldSeperator\"=>9}", "[{\"a\"=>1,\"b\"=>2}]"},
        {"1,2\n3,4\n", "{\"fields\"=>[\"x\",\"y\"]}", "[{\"x\"=>1,\"y\"=>2},{\"x\"=>3,\"y\"=>4}]"},
        {"1,2\n", "{\"fields\"=>[]}", "[[1,2]]"},
        {"0,1\nx,y\n", "", "[{\"0\"=>\"x\",\"1\"=>\"y\"}]"},
        {"a,a,b\n1,2,3\n", "", "[{\"a\"=>2,\"b\"=>3}]"},
        {"a,b\n1,", "", "[{\"a\"=>1,\"b\"=>null}]"},
        // Blanks that a comma ends read as the decimal 0 (the decimal reader takes a text without
        // digits as 0); blanks that a line end ends stay text.
        {"a,b\n   ,  \n", "", "[{\"a\"=>0.0,\"b\"=>\"  \"}]"},
        {"a,b,c\n 1 , ,2\n", "", "[{\"a\"=>1,\"b\"=>0.0,\"c\"=>2}]"},
        {"a,,b\n1,2,3\n", "", "[{\"a\"=>1,2,\"b\"=>3}]"},
        {"a,b\n-9223372036854775808,99999999999999999999\n", "", "[{\"a\"=>-9223372036854775808,\"b\"=>\"99999999999999999999\"}]"},
    };
    for (const auto& c : cases) {
        TVariable v;
        TVariable options = Options(c.options);
        const Read r = ReadCsv(c.text, &v, &options);
        ASSERT_EQ(r.status, 0u) << c.text << " " << Utf8(r.error);
        // A successful read has to consume the whole text, including the byte-order mark and the
        // last line end.
        EXPECT_EQ(r.stop, c.text.size()) << c.text;
        EXPECT_EQ(OneLineNotation(v), c.read) << c.text;
    }
    // With an engine the labels come from its dictionary.
    EngineContext engine;
    TVariable v;
    ASSERT_EQ(ReadCsv("name,n\nx,1\ny,2\n", &v, nullptr, &engine).status, 0u);
    EXPECT_EQ(OneLineNotation(v), "[{\"name\"=>\"x\",\"n\"=>1},{\"name\"=>\"y\",\"n\"=>2}]");
    // Compares label addresses, not texts: both rows must share the one entry in the engine's
    // dictionary.
    EXPECT_EQ(FindElementByIndex(value::IndexRoot(&v), 0)->value.element->label,
              FindElementByIndex(value::IndexRoot(&v), 1)->value.element->label);
    // Releases the rows through the engine that supplied their labels.
    ReleaseVariable(&engine, &v, false);
}

// The offset depends on the kind of error. A row that is too short is reported behind its line end
// (6 for "a,b\n1\n"), a stray character after a closing quote at that character (7), and an
// unterminated or badly escaped text at its opening quote. Unusable options give 35 at offset 0,
// before a byte has been read.
TEST(Csv, ReaderErrors) {
    const struct {
        std::string text;
        std::string options;
        uint32_t status;
        size_t at;
    } cases[] = {
        {"a,b\n1\n", "", SCAN_END_OF_TEXT, 6},
        {"a,b\n1,2\n\n3,4\n", "", SCAN_END_OF_TEXT, 9},
        {"a,b\n\"x\"y,2\n", "", SCAN_BAD_STRING_CHAR, 7},
        {"a,b\n\"x\" ,2\n", "", SCAN_BAD_STRING_CHAR, 7},
        {"a,b\n1,\"unterminated\n2,3\n", "", SCAN_END_OF_TEXT, 6},
        {"\"a\n", "", SCAN_END_OF_TEXT, 0},
        {"a\n\"\\q\"\n", "", SCAN_BAD_ESCAPE, 2},
        {"a\n1\n", "{\"fieldSeperator\"=>1.5}", 35, 0},
        {"a\n1\n", "{\"rowSeperator\"=>u\"\xE4\xB8\xAD\"}", 35, 0},
        {"a\n1\n", "{\"fields\"=>\"a\"}", 35, 0},
    };
    for (const auto& c : cases) {
        TVariable v;
        TVariable options = Options(c.options);
        const Read r = ReadCsv(c.text, &v, &options);
        EXPECT_EQ(r.status, c.status) << c.text;
        EXPECT_EQ(r.stop, c.at) << c.text;
        // rfind with start 0 can match at the beginning and nowhere else, so this tests for a
        // prefix.
        EXPECT_EQ(r.error.rfind(u"Pass error ", 0), 0u) << c.text;
    }
    TVariable v;
    EXPECT_EQ(ReadCsv("a,b\n1,2\n3\n", &v).error,
              u"Pass error unexpected end of file - line 4, column 1:-\na,b\n1,2\n3\n \nError ID = 4097");
    EXPECT_EQ(OneLineNotation(v), "[{\"a\"=>1,\"b\"=>2},{\"a\"=>3}]"); // what was read stays
}

// The header comes from the labels, or from positions when there are none, so [[1,2],[3,4]] starts
// with 0,1. Elements that are not rows get a line each and no header. A nested structure is
// flattened into its row, and null becomes an empty field. Quoting depends on the separators in
// use: with 5 as the separator, 2.5 has to be quoted. Bytes are dumped in hexadecimal, 12 to a
// line with a wider gap after the eighth.
TEST(Csv, WriterCases) {
    const struct {
        std::string value;
        std::string options;
        std::string text;
    } cases[] = {
        {"[{\"a\"=>1,\"b\"=>\"x,y\"}]", "", "a,b\r\n1,\"x,y\"\r\n"},
        {"[[1,2],[3,4]]", "", "0,1\r\n1,2\r\n3,4\r\n"},
        {"[[1,null,3]]", "", "0,1,2\r\n1,,3\r\n"},
        {"[{\"a\"=>\"NULL\",\"b\"=>\"12\",\"c\"=>\"true\",\"d\"=>\"\",\"e\"=>\"\\\"q\",\"f\"=>\" 1.5 \",\"g\"=>\"plain\"}]", "",
         "a,b,c,d,e,f,g\r\n\"NULL\",\"12\",\"true\",\"\",\"\\\"q\",\" 1.5 \",plain\r\n"},
        // Blanks alone go out quoted: unquoted before a comma they would read back as the number 0.
        {"[{\"a\"=>\"x\\ny\",\"b\"=>\"back\\\\slash\",\"c\"=>\"  \"}]", "", "a,b,c\r\n\"x\ny\",back\\slash,\"  \"\r\n"},
        {"[{\"a\"=>\"  \",\"b\"=>1}]", "{\"fieldSeperator\"=>\"\\t\"}", "a\tb\r\n  \t1\r\n"},
        {"[{\"a\"=>1.0,\"b\"=>0.25,\"c\"=>TRUE,\"d\"=>1e300}]", "", "a,b,c,d\r\n1.0,0.25,true,1e300\r\n"},
        {"[{\"a\"=>1,\"n\"=>{\"x\"=>2,\"y\"=>3}}]", "", "a,n\r\n1,2,3\r\n"},
        {"[\"alone\",5]", "", "alone\r\n5\r\n"},
        {"[{\"a\"=>1,\"b\"=>2}]", "{\"fieldSeperator\"=>\"; \"}", "a; b\r\n1; 2\r\n"},
        {"[{\"a\"=>1,\"b\"=>2}]", "{\";\"}", "a;b\r\n1;2\r\n"},
        {"[{\"a\"=>1,\"b\"=>2.5}]", "{\"fieldSeperator\"=>\"5\",\"rowSeperator\"=>\"\\n\"}", "a5b\n15\"2.5\"\n"},
        {"[{\"a\"=>1}]", "{\"fields\"=>[\"x\",\"y,z\"]}", "x,\"y,z\"\r\n1\r\n"},
        {"[{\"a,b\"=>1,\"c\\\"\"=>2}]", "", "\"a,b\",c\"\r\n1,2\r\n"},
        {"[{\"w\"=>u\"\xE4\xB8\xAD,\"}]", "", "w\r\n\"\xE4\xB8\xAD,\"\r\n"},
        {"[[Bx000102030405060708090a0b0c]]", "", "0\r\n00 01 02 03 04 05 06 07  08 09 0a 0b\n0c \r\n"},
        {"[]", "", ""},
    };
    for (const auto& c : cases) {
        TVariable v;
        v.SetStructure(reinterpret_cast<const unsigned char*>(c.value.c_str()), 0u);
        // Makes sure the notation in the table really parsed, so that a typing mistake there is
        // not taken for a writer error.
        ASSERT_EQ(v.type & 63, TVariable::STRUCTURE) << c.value;
        TVariable options = Options(c.options);
        // This row tests options given as a plain string, which is then the field separator;
        // notation text cannot express that here, so the parsed value is replaced.
        if (c.options == "{\";\"}") options = ";";
        EXPECT_EQ(WriteCsv(v, &options), c.text) << c.value;
    }
    TVariable v;
    v[0LL][0LL] = 1LL;
    TVariable bad;
    bad[u"fields"] = 3LL;
    unsigned char* buffer = nullptr;
    int64_t capacity = 0, length = 0;
    // fields has to be a structure; a number is refused with the same code 35 as in the reader.
    EXPECT_EQ(WriteCSV(&v, &bad, &buffer, &capacity, &length), 35u);
    // Harmless if the writer failed before allocating, since delete[] accepts null.
    delete[] buffer;
}

// Every text the typing would change is quoted and comes back as it was; the byte-order mark
// and CR LF pass.
TEST(Csv, RetypedTextsRoundTrip) {
    // Covers texts that look like null, a number or a Boolean, texts holding separators, quotes or
    // line breaks, and blanks, which unquoted before a comma would come back as 0.
    const char* texts[] = {"NULL", "null", "12", "-3", "1.5", "1e5", "true", "FALSE", "\"q", "", " 12 ", "a,b",
                           "x\r\ny", "x\r", "\\", "  ", "0x10", "'A'", "\xC3\xA9", "tab\there", ",", "\"\"", "ends\\"};
    TVariable rows;
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
        rows[static_cast<long long>(i)][u"t"] = texts[i];
        // The number beside each text shows that rows stay aligned: if a line break inside a text
        // split its row, the numbers would no longer match.
        rows[static_cast<long long>(i)][u"n"] = static_cast<long long>(i);
    }
    const std::string text = WriteCsv(rows);
    // The same output is read with and without a byte-order mark, which must not become part of
    // the first label.
    for (const std::string& prefix : {std::string(), std::string("\xEF\xBB\xBF")}) {
        TVariable back;
        const Read r = ReadCsv(prefix + text, &back);
        ASSERT_EQ(r.status, 0u) << text << Utf8(r.error);
        EXPECT_TRUE(SameTree(rows, back)) << text;
    }
}

// Random rows of every kind the format carries back (Booleans, integers, finite decimals, texts
// of any bytes, NONE), under the default and under other separators.
TEST(Csv, RandomRowsRoundTrip) {
    // A fixed seed makes a failure repeatable; the round number in the message identifies the
    // case.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        TreeMaker maker(static_cast<uint32_t>(round + 1), Model{false, false, false, true, round % 2 == 0, true, false});
        TVariable rows;
        // One to five columns and zero to five rows, so the empty table is included.
        const int columns = 1 + static_cast<int>(random() % 5), count = static_cast<int>(random() % 6);
        std::vector<std::u16string> names;
        // The column digit at the end makes the names differ and keeps them from being empty;
        // equal labels would collapse into one field when the rows are read.
        for (int c = 0; c < columns; ++c) names.push_back(maker.Label() + static_cast<char16_t>(u'0' + c));
        for (int r = 0; r < count; ++r)
            for (int c = 0; c < columns; ++c) {
                TVariable& e = rows[static_cast<long long>(r)][names[static_cast<size_t>(c)].c_str()];
                // Draws again until the value is not a structure, because nested structures are
                // flattened on writing and could not come back in the same shape. The cast clears
                // the rejected value before the next draw.
                do {
                    e.Cast(TVariable::NONE);
                    maker.Fill(&e, 5);
                } while ((e.type & 63) == TVariable::STRUCTURE);
            }
        // A third of the rounds each uses the defaults, a semicolon with LF, and a tab with a
        // vertical bar. Writer and reader must get the same options, as the file itself does not
        // record them.
        TVariable options;
        if (round % 3 == 1) options = Options("{\"fieldSeperator\"=>\";\",\"rowSeperator\"=>\"\\n\"}");
        if (round % 3 == 2) options = Options("{\"fieldSeperator\"=>\"\\t\",\"rowSeperator\"=>\"|\"}");
        const std::string text = WriteCsv(rows, &options);
        TVariable back;
        const Read r = ReadCsv(text, &back, &options);
        ASSERT_EQ(r.status, 0u) << round << ": " << text << Utf8(r.error);
        if (count == 0) continue; // the header alone reads as no rows
        ASSERT_TRUE(SameTree(rows, back)) << round << ": " << text;
    }
}

// The csv-spectrum fixtures (npm csv-spectrum, installed by scripts/setup-deps.sh): each reads to
// the committed result.  The fixtures use RFC 4180 quoting (doubled quotes), which the reader
// takes; the JSON answers of the package hold texts only, ours keep the typed numbers.
TEST(CsvConformance, CsvSpectrumFixtures) {
    const std::filesystem::path folder = QUARN_CSV_SPECTRUM_DIR;
    // A missing folder has to stop the test here; without this the loop would have nothing to
    // check.
    ASSERT_TRUE(std::filesystem::is_directory(folder))
        << "missing " << folder << " (the npm package csv-spectrum, installed by scripts/setup-deps.sh)";
    std::map<std::string, std::string> expected;
    std::ifstream list(QUARN_CSV_SPECTRUM_EXPECTED);
    ASSERT_TRUE(list);
    for (std::string line; std::getline(list, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first tab, leaving later tabs in the expected notation; lines that are
        // empty or start with # are skipped.
        const size_t tab = line.find('\t');
        expected[line.substr(0, tab)] = line.substr(tab + 1);
    }
    size_t files = 0;
    std::string results;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // Binary mode keeps CR LF as it is in the fixture, which matters because line ends inside
        // quoted fields are data.
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << file.rdbuf();
        TVariable v;
        const Read r = ReadCsv(bytes.str(), &v);
        // A failing read becomes the text "error" with its number, so it is compared and reported
        // like any other result.
        const std::string got = r.status ? "error " + std::to_string(r.status) : OneLineNotation(v);
        const std::string name = entry.path().filename().string();
        results += name + "\t" + got + "\n";
        const auto want = expected.find(name);
        // A fixture without an entry in the list fails too, so new files in the folder cannot go
        // unnoticed.
        EXPECT_TRUE(want != expected.end() && got == want->second) << name << ": " << got;
        ++files;
    }
    // Catches the opposite case, a listed fixture that is absent from the folder, and prints the
    // results in the format of the list.
    EXPECT_EQ(files, expected.size()) << results;
}

// The same options variable also reports the outcome: it stays NONE after a successful read and
// becomes an ERROR_MSG holding the status after a failed one.
TEST(Csv, SetStructureAndToString) {
    TVariable v;
    TVariable options;
    v.SetStructure(reinterpret_cast<const unsigned char*>("a,b\r\n1,x\r\n"), 21, options, nullptr);
    EXPECT_EQ(options.type, TVariable::NONE);
    EXPECT_EQ(OneLineNotation(v), "[{\"a\"=>1,\"b\"=>\"x\"}]");
    TVariable none;
    TVariable text = v.ToString(21u, none);
    // The CSV comes back as 8-bit text and equals the input byte for byte, as the input already
    // used CR LF and needed no quotes.
    EXPECT_EQ(text.type, TVariable::ASTRING);
    EXPECT_STREQ(text.value.text, "a,b\r\n1,x\r\n");
    v.SetStructure(reinterpret_cast<const unsigned char*>("a,b\n\"x\"y,2\n"), 21, options, nullptr);
    // A failed read discards the earlier content of v, unlike ParseCSV called directly, which
    // leaves the rows read so far.
    EXPECT_EQ(v.type, TVariable::NONE);
    EXPECT_EQ(options.type, TVariable::ERROR_MSG);
    EXPECT_EQ(options.inlineBuffer.integer, SCAN_BAD_STRING_CHAR);
}
