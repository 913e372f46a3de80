// Creates the sample database that the README's editor commands open: <folder>/sample.qsc
// with two tables, "notes" {UINT32 number, ASTR text} and "places" {USTR name, RECT area},
// each with a few objects.  Usage: qrneditor_sample <folder>; prints the control file's path.
#include "quarnix.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Builds a small database through the engine and prints its control file's path. Engine results go
// through Check, which takes zero as success and otherwise prints the engine's message, with
// non-ASCII characters as '?'. Checks are joined with ||, so the first failure skips the rest and
// main returns 1. One exclusive transaction covers both tables and the notes, and is committed,
// then ended, before the database is closed.
bool Check(CQuarnix& engine, const char* what, unsigned long long result) {
    if (result == 0)
        return true;
    const char16_t* text = nullptr;
    engine.GetErrorMessage(&text);
    std::string narrow;
    for (; text != nullptr && *text != 0; ++text)
        narrow += *text < 0x80 ? static_cast<char>(*text) : '?';
    std::fprintf(stderr, "%s failed (0x%llx): %s\n", what, result, narrow.c_str());
    return false;
}

// The schema only points at the local field array and the caller's names, so they must stay alive
// until the engine call returns.
bool CreateTable(CQuarnix& engine, const char16_t* name, CQuarnix::DataType first, const char16_t* firstName,
                 CQuarnix::DataType second, const char16_t* secondName, unsigned* tableId) {
    CQuarnix::SchemaField fields[2] = {};
    fields[0].type = first;
    fields[0].name = firstName;
    fields[1].type = second;
    fields[1].name = secondName;
    CQuarnix::Schema schema{};
    schema.tableName = name;
    schema.fieldTotal = 2;
    schema.fields = fields;
    return Check(engine, "CreateTable", engine.CreateTable(&schema, tableId));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qrneditor_sample <folder>\n");
        return 2;
    }
    std::filesystem::path folder = std::filesystem::absolute(argv[1]);
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    std::u16string path = (folder / "sample.qsc").u16string();
    // A database from an earlier run is left as it is and only its path is printed, so running
    // again adds nothing.
    if (std::filesystem::exists(folder / "sample.qsc")) {
        std::printf("%s\n", (folder / "sample.qsc").c_str());
        return 0;
    }
    CQuarnix engine;
    unsigned notes = 0, places = 0;
    if (!Check(engine, "CreateDatabase", engine.CreateDatabase(path.c_str())) ||
        !Check(engine, "BeginTransaction", engine.BeginTransaction(CQuarnix::EXCLUSIVE, 10000)) ||
        !CreateTable(engine, u"notes", CQuarnix::UINT32, u"number", CQuarnix::ASTR, u"text", &notes) ||
        !CreateTable(engine, u"places", CQuarnix::RECT, u"area", CQuarnix::USTR, u"name", &places))
        return 1;
    const char* texts[] = {"first note", "second note", "third note"};
    for (uint32_t i = 0; i < 3; ++i) {
        CQuarnix::Object o{};
        uint32_t number = i + 1;
        if (!Check(engine, "NewObject", engine.NewObject(notes, &o, 0)))
            return 1;
        // The number is the table's first field, so its four bytes go to the start of the data; i
        // = 0 stores 1.
        std::memcpy(o.data, &number, 4);
        // The length includes the closing null: "first note" has 10 characters, so 11 is passed.
        // The text is put into the object before AddObject receives it.
        if (!Check(engine, "PutVariableValues",
                   engine.PutVariableValues(notes, texts[i], static_cast<unsigned>(std::strlen(texts[i]) + 1), 0, 1, &o)) ||
            !Check(engine, "AddObject", engine.AddObject(notes, &o, 0)))
            return 1;
    }
    if (!Check(engine, "CommitTransaction", engine.CommitTransaction(true)) ||
        !Check(engine, "EndTransaction", engine.EndTransaction()) ||
        !Check(engine, "CloseDatabase", engine.CloseDatabase()))
        return 1;
    std::printf("%s\n", (folder / "sample.qsc").c_str());
    return 0;
}
