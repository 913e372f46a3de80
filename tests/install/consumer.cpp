// A program built against an installed Quarnstore++ alone: it creates a database in the folder
// given, makes a table with a number and a text, adds one object, commits, closes, opens the
// database again and reads the object back by its ID.  Prints "read back: <number> <text>".
#include <quarnix.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns an engine result into a pass or fail: 0 passes silently, and anything else goes to stderr
// with the call's name, the code and the engine's message. The message pointer starts as null and
// the loop tests it, so a missing message prints as empty text. Units from 0x80 up become '?'.
bool Check(CQuarnix& db, const char* what, unsigned long long result) {
    if (result == 0) return true;
    const char16_t* text = nullptr;
    db.GetErrorMessage(&text);
    std::string ascii;
    for (const char16_t* c = text; c && *c; ++c) ascii.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
    std::fprintf(stderr, "%s failed: %llu %s\n", what, result, ascii.c_str());
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // Exit code 2 means wrong usage, 1 a failed call or a mismatch, 0 a correct round trip.
    if (argc != 2) return 2;
    std::u16string path;
    // Each byte becomes one UTF-16 unit. The cast to unsigned char stops sign extension where char
    // is signed: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    for (const char* c = argv[1]; *c; ++c) path.push_back(static_cast<unsigned char>(*c));
    path += u"/consumer.qsc";

    CQuarnix db;
    if (!Check(db, "CreateDatabase", db.CreateDatabase(path.c_str()))) return 1;
    if (!Check(db, "BeginTransaction", db.BeginTransaction(CQuarnix::EXCLUSIVE, 10000))) return 1;
    CQuarnix::SchemaField fields[2] = {};
    fields[0].type = CQuarnix::INT32;
    fields[0].name = u"n";
    fields[1].type = CQuarnix::ASTR;
    fields[1].name = u"text";
    CQuarnix::SchemaSegment key[1] = {{0, 0}};
    CQuarnix::SchemaIndex index{};
    index.type = CQuarnix::B_TREE;
    index.segmentTotal = 1;
    index.segments = key;
    CQuarnix::Schema schema{};
    schema.tableName = u"notes";
    schema.fieldTotal = 2;
    schema.fields = fields;
    schema.indexTotal = 1;
    schema.indexes = &index;
    unsigned table = 0;
    if (!Check(db, "CreateTable", db.CreateTable(&schema, &table))) return 1;
    if (!Check(db, "OpenTable", db.OpenTable(table))) return 1;
    CQuarnix::Object note{};
    if (!Check(db, "NewObject", db.NewObject(table, &note, 0))) return 1;
    const int number = 42;
    std::memcpy(note.data + fields[0].offset, &number, 4);
    // sizeof text counts the terminating NUL, so 10 bytes are stored for the 9 letters, and the
    // text can later be read back as a C string.
    const char text[] = "installed";
    if (!Check(db, "PutVariableValues", db.PutVariableValues(table, text, sizeof text, 0, 1, &note))) return 1;
    if (!Check(db, "AddObject", db.AddObject(table, &note, 0))) return 1;
    // The ID is kept in a local because the second half finds the object by it alone, through
    // another engine instance.
    const long long id = note.objectId;
    if (!Check(db, "CommitTransaction", db.CommitTransaction(true))) return 1;
    if (!Check(db, "EndTransaction", db.EndTransaction())) return 1;
    if (!Check(db, "CloseDatabase", db.CloseDatabase())) return 1;

    CQuarnix again;
    if (!Check(again, "OpenDatabase", again.OpenDatabase(path.c_str()))) return 1;
    if (!Check(again, "BeginTransaction", again.BeginTransaction(CQuarnix::SHARED, 10000))) return 1;
    if (!Check(again, "OpenTable", again.OpenTable(table))) return 1;
    CQuarnix::Object read{};
    if (!Check(again, "ReadObject", again.ReadObject(table, id, &read))) return 1;
    int readNumber = 0;
    std::memcpy(&readNumber, read.data + fields[0].offset, 4);
    void* readText = nullptr;
    // The 0 matches the 0 given to PutVariableValues, although the text is entry 1 of the schema's
    // fields.
    if (!Check(again, "GetVariableField", again.GetVariableField(table, 0, &readText, &read))) return 1;
    // The engine's buffers live until the transaction ends: the text is copied first.
    const std::string readBack = readText ? static_cast<const char*>(readText) : "(null)";
    std::printf("read back: %d %s\n", readNumber, readBack.c_str());
    if (!Check(again, "EndTransaction", again.EndTransaction())) return 1;
    if (!Check(again, "CloseDatabase", again.CloseDatabase())) return 1;
    // A null text was replaced by "(null)", which differs from "installed", so it also ends in
    // exit code 1.
    return readNumber == number && readBack == text ? 0 : 1;
}
