// The script window's texts: run timings, the query template (with a folder that holds quotes
// and backslashes), the script file forms, the method name of the caret line and the names of
// Save As and Save Compilation.
#include "editor/core/duration.h"
#include "editor/core/scripttemplate.h"

#include <gtest/gtest.h>

namespace {

// Works per UTF-16 unit, so each non-ASCII unit becomes one '?' and a character beyond U+FFFF
// becomes two. Different non-ASCII texts can therefore compare equal here; texts where those
// characters matter are compared as char16_t instead.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

TEST(ScriptTextTest, Durations) {
    // The cases sit on both sides of each unit change: 2000 is still milliseconds and 2001 is
    // seconds, 180000 is still seconds and 180001 is minutes. The largest uint32_t, 4294967295 /
    // 60000 = 71582.79, must give 71582.8 without overflowing.
    const std::pair<uint32_t, const char*> cases[] = {{0, "0ms"},          {2000, "2000ms"},  {2001, "2.0s"},
                                                      {180000, "180.0s"}, {180001, "3.0m"},  {4294967295u, "71582.8m"}};
    for (auto [ms, text] : cases) EXPECT_EQ(Narrow(FormatDuration(ms)), text) << ms;
    EXPECT_EQ(Narrow(FormatRunTimings(5, 2001, 0)), "Compile: 5ms; Execute: 2.0s; Display: 0ms;");
    // A negative display time leaves the Display part out, whereas 0 above is a real timing and is
    // printed as 0ms.
    EXPECT_EQ(Narrow(FormatRunTimings(5, 180001, -1)), "Compile: 5ms; Execute: 3.0m;");
}

TEST(ScriptTextTest, QueryTemplates) {
    // The top 16 bits hold 4 and the next 16 bits hold 8, which the include line shows as 4.8.
    const uint64_t version = 0x0004000800000000ull;
    // With no database name and no folder, the template stops after the declarations: nothing is
    // opened and no transaction begins.
    EXPECT_EQ(Narrow(QueryTemplate(version, u"", u"", 0)),
              "#include \"Quarnix.wd\" 4.8\r\n\r\n"
              "public main(variable parameters = null: Structure results) {\r\n"
              "\tQuarnix database;\r\n"
              "\tCQuarnix::Object object;\r\n"
              "}\r\n");
    // The folder comes without a trailing slash; the separator and the .qsc extension are added
    // when the path is built.
    EXPECT_EQ(Narrow(QueryTemplate(version, u"sample", u"/home/u/db", 0)),
              "#include \"Quarnix.wd\" 4.8\r\n\r\n"
              "public main(variable parameters = null: Structure results) {\r\n"
              "\tQuarnix database;\r\n"
              "\tCQuarnix::Object object;\r\n"
              "\tdatabase.OpenDatabase(u\"/home/u/db/sample.qsc\");\r\n"
              "\tdatabase.BeginTransaction();\r\n"
              "}\r\n");
    // A folder with a quote and a backslash stays inside the literal; a table id adds OpenTable.
    const std::string quoted = Narrow(QueryTemplate(version, u"a\"b", u"/x\"); evil(\"\\", 17));
    // Quotes in both the folder and the database name gain a backslash, and the folder's own
    // backslash is doubled, so it cannot combine with the character after it. The evil( part thus
    // remains path text.
    EXPECT_NE(quoted.find("\tdatabase.OpenDatabase(u\"/x\\\"); evil(\\\"\\\\/a\\\"b.qsc\");\r\n"), std::string::npos)
        << quoted;
    // The closing brace is part of the search text, so OpenTable must be the last statement when
    // no fields are passed.
    EXPECT_NE(quoted.find("\tdatabase.OpenTable(17);\r\n}\r\n"), std::string::npos);
    // A table's fields: its first object's values by type and place, variable-size fields
    // counted among themselves; a name stays inside its literal; an unknown type is left out.
    const std::vector<TemplateField> fields = {{u"n", 17, 0, 4},  {u"t", 2, 0, 0},    {u"a", 37, 4, 3},
                                               {u"q\"x", 4, 0, 0}, {u"odd", 99, 7, 1}, {u"d", 31, 8, 4}};
    // Fixed fields are read by offset: n at 0, a at 4, d at 8, and only the ARRAY passes its
    // length, 3. The variable fields t and q"x stand at positions 1 and 3 of the list but are
    // numbered 0 and 1. The skipped field is reported by its position in the whole list, 4.
    EXPECT_EQ(Narrow(QueryTemplate(version, u"sample", u"/db", 3, fields)),
              "#include \"Quarnix.wd\" 4.8\r\n\r\n"
              "public main(variable parameters = null: Structure results) {\r\n"
              "\tQuarnix database;\r\n"
              "\tCQuarnix::Object object;\r\n"
              "\tdatabase.OpenDatabase(u\"/db/sample.qsc\");\r\n"
              "\tdatabase.BeginTransaction();\r\n"
              "\tdatabase.OpenTable(3);\r\n"
              "\t// The first object, and the value of each field by its type and place in the object.\r\n"
              "\tif (database.ReadFirst(3, object) == 0) {\r\n"
              "\t\tresults.objectId = object.objectId;\r\n"
              "\t\tQuarnix::FixedValue(object, CQuarnix::INT32, 0 : results[\"n\"]);\r\n"
              "\t\tdatabase.VariableValue(3, object, 0, CQuarnix::ASTR : results[\"t\"]);\r\n"
              "\t\tQuarnix::FixedValue(object, CQuarnix::ARRAY, 4, 3 : results[\"a\"]);\r\n"
              "\t\tdatabase.VariableValue(3, object, 1, CQuarnix::USTR : results[\"q\\\"x\"]);\r\n"
              "\t\t// field 4: type 99\r\n"
              "\t\tQuarnix::FixedValue(object, CQuarnix::DATE, 8 : results[\"d\"]);\r\n"
              "\t}\r\n"
              "}\r\n");
    // Without a table the fields are not read.
    EXPECT_EQ(QueryTemplate(version, u"sample", u"/db", 0, fields), QueryTemplate(version, u"sample", u"/db", 0));
}

TEST(ScriptTextTest, FileForms) {
    std::u16string text;
    const std::u16string sample = u"main() {\r\n\tx = \u00e9\u4e2d;\r\n}";
    std::vector<uint8_t> bytes = EncodeScriptFile(sample);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFE);
    // Two bytes for the mark and two for each UTF-16 unit: no terminator is written and the \r\n
    // pairs are not translated.
    EXPECT_EQ(bytes.size(), 2 + 2 * sample.size());
    ASSERT_EQ(DecodeScriptFile(bytes, &text), ScriptFileStatus::OK);
    EXPECT_EQ(text, sample);
    // Without the mark: UTF-8, bad bytes as U+FFFD; one byte is unreadable; empty is empty.
    ASSERT_EQ(DecodeScriptFile({'a', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80, 0xFF, 0xC3}, &text), ScriptFileStatus::OK);
    // C3 A9 gives U+00E9 and the four bytes from F0 give U+1F600. The lone FF and the final C3,
    // whose second byte is absent, each give one U+FFFD.
    EXPECT_EQ(text, u"a\u00e9\U0001F600\uFFFD\uFFFD");
    EXPECT_EQ(DecodeScriptFile({'a'}, &text), ScriptFileStatus::UNREADABLE);
    EXPECT_EQ(DecodeScriptFile({}, &text), ScriptFileStatus::OK);
    // The same string is reused from call to call, so an empty file has to leave it empty rather
    // than keep earlier content.
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(DecodeScriptFile({0xFF, 0xFE, 'A', 0, 'B'}, &text), ScriptFileStatus::OK); // odd last byte
    EXPECT_EQ(text, u"A");
}

TEST(ScriptTextTest, CaretMethod) {
    const std::u16string source = u"#include \"Quarnix.wd\" 4.8\n"      // 1
                                  u"// main() {\n"                     // 2
                                  u"/* f() {\n"                        // 3
                                  u"*/\n"                              // 4
                                  u"public main(variable p = null) {\n" // 5
                                  u"\tx = \"}\\\" {\";\n"              // 6
                                  u"\tif (a) { b; } // }\n"            // 7
                                  u"\t/* } */ y;\n"                    // 8
                                  u"}\n"                               // 9
                                  u"\n"                                // 10
                                  u"PUBLIC STATIC helper_2 ( ) { z; }\n" // 11
                                  u"static g()\n"                      // 12
                                  u"{\n"                               // 13
                                  u"\tq;\n"                            // 14
                                  u"}\n";                              // 15
    const std::pair<int, const char*> cases[] = {
        {1, ""}, {2, ""}, {3, ""}, {4, ""}, {5, "main(...)@0"}, {6, "main(...)@1"}, {7, "main(...)@2"},
        {8, "main(...)@3"}, {9, ""}, {10, ""}, {11, ""}, {12, ""}, {13, "g()@0"}, {14, "g()@1"}, {15, ""}, {99, ""}};
    for (auto [line, method] : cases) EXPECT_EQ(Narrow(CaretMethod(source, line)), method) << line;
    // A scan that meets something other than a method ends without one; an unfinished text is read safely.
    EXPECT_EQ(Narrow(CaretMethod(u"x = 1;\nmain() {\n}\n", 2)), "");
    EXPECT_EQ(Narrow(CaretMethod(u"main(\n", 1)), "");
    // The text ends right after a backslash inside a string, where skipping the escaped character
    // could step past the end.
    EXPECT_EQ(Narrow(CaretMethod(u"main() { \"abc\\", 1)), "");
    EXPECT_EQ(Narrow(CaretMethod(u"main() {/*", 1)), "");
}

TEST(ScriptTextTest, SaveNames) {
    EXPECT_EQ(Narrow(ScriptFileName(u"/d/q")), "/d/q.wd");
    EXPECT_EQ(Narrow(ScriptFileName(u"/d/q.WD")), "/d/q.WD");
    // An extension other than .wd is kept, and nothing is appended to it.
    EXPECT_EQ(Narrow(ScriptFileName(u"a.b")), "a.b");
    EXPECT_EQ(Narrow(CompilationFileName(u"/d/qq")), "/d/qq.cwd");
    // This path comes back unchanged, while the one above, a single character longer, gains .cwd.
    EXPECT_EQ(Narrow(CompilationFileName(u"/d/q")), "/d/q");
    EXPECT_EQ(Narrow(CompilationFileName(u"x.CWD")), "x.CWD");
    EXPECT_EQ(Narrow(CompilationPathOf(u"/d/q.WD")), "/d/q.cwd");
    // Only a .wd ending, in either case, is replaced; any other extension stays and .cwd follows
    // it.
    EXPECT_EQ(Narrow(CompilationPathOf(u"/d/q.txt")), "/d/q.txt.cwd");
    // With nothing in front of it, .wd counts as the name itself, not as an extension to replace.
    EXPECT_EQ(Narrow(CompilationPathOf(u".wd")), ".wd.cwd");
    // The trailing slash is kept, so a file name can be appended directly; a path without a slash
    // gives an empty folder.
    EXPECT_EQ(Narrow(ScriptFolderOf(u"/d/e/q.wd")), "/d/e/");
    EXPECT_EQ(Narrow(ScriptFolderOf(u"q.wd")), "");
}

} // namespace
