// A program written from include/quarnix.h and include/quarnixrecord.h alone (built with nothing
// else on its include path):
// a table of parts {INT32 number, ASTR name, BSTR data} with a B+Tree on the number, a B+Tree
// on the name and an ASCII word index on the name.  It shows what the header says a caller
// needs: the outputs CreateTable writes into the schema records, the stored forms that
// PutVariableValues takes, the key of ReadObject on each index kind, the named result codes and
// the walk over a stored object that the record format gives.
// Run with a folder to work in; prints "header example: ok" and exits 0 when every step
// answered as expected (without the folder, a usage line and exit status 2).
#include <quarnix.h>
#include <quarnixrecord.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool Expect(CQuarnix& db, const char* what, unsigned long long result, unsigned long long expected) {
    if (result == expected) return true;
    const char16_t* text = nullptr;
    db.GetErrorMessage(&text);
    std::string ascii;
    for (const char16_t* c = text; c && *c; ++c) ascii.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
    std::fprintf(stderr, "%s: 0x%llx, expected 0x%llx (%s)\n", what, result, expected, ascii.c_str());
    return false;
}

bool Ok(CQuarnix& db, const char* what, unsigned long long result) {
    return Expect(db, what, result, 0);
}

bool Check(bool condition, const char* what) {
    if (!condition) std::fprintf(stderr, "%s\n", what);
    return condition;
}

constexpr unsigned BY_NUMBER = 1, BY_NAME = 2, BY_WORD = 3;

bool CreateParts(CQuarnix& db, CQuarnix::SchemaField* fields, unsigned* table) {
    fields[0].type = CQuarnix::INT32;
    fields[0].name = u"number";
    fields[1].type = CQuarnix::ASTR;
    fields[1].name = u"name";
    fields[2].type = CQuarnix::BSTR;
    fields[2].name = u"data";
    CQuarnix::SchemaSegment number = {0, 0}, name = {1, 0}, words = {1, CQuarnix::TOKEN_FIELD};
    CQuarnix::SchemaIndex indexes[3] = {};
    indexes[0].type = CQuarnix::B_TREE;
    indexes[0].segmentTotal = 1;
    indexes[0].segments = &number;
    indexes[1].type = CQuarnix::B_TREE;
    indexes[1].segmentTotal = 1;
    indexes[1].segments = &name;
    indexes[2].type = CQuarnix::A_LIST;
    indexes[2].segmentTotal = 1;
    indexes[2].segments = &words;
    CQuarnix::Schema schema{};
    schema.tableName = u"parts";
    schema.fieldTotal = 3;
    schema.fields = fields;
    schema.indexTotal = 3;
    schema.indexes = indexes;
    if (!Ok(db, "CreateTable", db.CreateTable(&schema, table))) return false;
    // Outputs of CreateTable: the fixed field's offset, the key lengths and flags.
    return Check(fields[0].offset == 0, "number offset") && Check(indexes[0].length == 1, "number key length") &&
           Check((indexes[1].flags & CQuarnix::VARIABLE_KEY) != 0, "name key is variable") &&
           Check((indexes[2].flags & CQuarnix::COMMIT_MAINTAINED) != 0, "word index kept at commit");
}

// A new part: the number in the fixed part, then the name (ASTR with its 0 byte) and the data
// (BSTR: u32 total length, then the bytes) in their stored forms, one after the other.
bool AddPart(CQuarnix& db, unsigned table, const CQuarnix::SchemaField* fields, int number, const char* name) {
    CQuarnix::Object part{};
    if (!Ok(db, "NewObject", db.NewObject(table, &part, 0))) return false;
    std::memcpy(part.data + fields[0].offset, &number, 4);
    unsigned char values[64];
    const unsigned nameBytes = static_cast<unsigned>(std::strlen(name)) + 1;
    std::memcpy(values, name, nameBytes);
    const unsigned char bytes[3] = {1, 2, 3};
    const unsigned dataLength = 4 + sizeof bytes;
    std::memcpy(values + nameBytes, &dataLength, 4);
    std::memcpy(values + nameBytes + 4, bytes, sizeof bytes);
    return Ok(db, "PutVariableValues", db.PutVariableValues(table, values, nameBytes + dataLength, 0, 2, &part)) &&
           Ok(db, "AddObject", db.AddObject(table, &part, 0));
}

// Reads through the indexes and checks what each key form finds.
bool ReadParts(CQuarnix& db, unsigned table, const CQuarnix::SchemaField* fields) {
    CQuarnix::Object part{};
    const auto noLock = [](CQuarnix::Mode mode) { return static_cast<CQuarnix::Mode>(mode | CQuarnix::NO_LOCK); };
    // B+Tree on the number: the key is the INT32 as stored.
    const int two = 2, nine = 9;
    if (!Ok(db, "ReadObject number 2", db.ReadObject(table, noLock(CQuarnix::EQUALTO), &part, BY_NUMBER, &two, nullptr)))
        return false;
    if (!Check(std::strcmp(static_cast<const char*>(static_cast<void*>(part.variableData)), "bolt") == 0, "part 2"))
        return false;
    if (!Expect(db, "ReadObject number 9",
                db.ReadObject(table, noLock(CQuarnix::EQUALTO), &part, BY_NUMBER, &nine, nullptr),
                QUARNIX_ENGINE_ERROR + CQuarnix::NOT_FOUND))
        return false;
    // B+Tree on the name: the key is the text with its terminator.
    if (!Ok(db, "ReadObject name", db.ReadObject(table, noLock(CQuarnix::EQUALTO), &part, BY_NAME, "hex nut", nullptr)))
        return false;
    int number = 0;
    std::memcpy(&number, part.data + fields[0].offset, 4);
    if (!Check(number == 3, "hex nut is part 3")) return false;
    // The data field found by the record format: after the name, a BSTR of 4 + 3 bytes.
    const unsigned char* end = part.data + part.dataLength;
    const unsigned char* data = CQuarnixRecord::FieldStart(fields, 2, part.data, end);
    if (!Check(data && CQuarnixRecord::StepValue(CQuarnix::BSTR, data, end) == data + 7 && data[6] == 3,
               "the data field"))
        return false;
    // Walking an index: FIRST, then NEXT until NOT_FOUND.
    int count = 0;
    unsigned long long r = db.ReadObject(table, noLock(CQuarnix::FIRST), &part, BY_NUMBER, nullptr, nullptr);
    for (; r == 0; r = db.ReadObject(table, noLock(CQuarnix::NEXT), &part, BY_NUMBER, nullptr, nullptr)) ++count;
    if (!Expect(db, "end of the walk", r, QUARNIX_ENGINE_ERROR + CQuarnix::NOT_FOUND) || !Check(count == 3, "three parts"))
        return false;
    // A word index is read through its search result; the key there is an object ID.
    if (!Expect(db, "ReadObject before SearchIndex",
                db.ReadObject(table, noLock(CQuarnix::FIRST), &part, BY_WORD, nullptr, nullptr),
                QUARNIX_ENGINE_ERROR + CQuarnix::NOT_SEARCHED))
        return false;
    long long found = 0;
    if (!Ok(db, "SearchIndex nut", db.SearchIndex(table, BY_WORD, nullptr, "nut", static_cast<CQuarnix::Mode>(0), &found)) ||
        !Check(found == 2, "two nuts"))
        return false;
    if (!Ok(db, "ReadObject first nut", db.ReadObject(table, noLock(CQuarnix::FIRST), &part, BY_WORD, nullptr, nullptr)))
        return false;
    const unsigned firstNut = static_cast<unsigned>(part.objectId);
    if (!Ok(db, "ReadObject nut after it",
            db.ReadObject(table, noLock(CQuarnix::GREATER_THAN), &part, BY_WORD, &firstNut, nullptr)))
        return false;
    return Check(part.objectId > firstNut, "the second nut follows the first");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n  makes the database parts.qsc in the folder (which must exist) and "
                             "walks through the calls quarnix.h describes\n",
                     argv[0]);
        return 2;
    }
    std::u16string path;
    for (const char* c = argv[1]; *c; ++c) path.push_back(static_cast<unsigned char>(*c));
    path += u"/parts.qsc";

    CQuarnix db;
    CQuarnix::SchemaField fields[3] = {};
    unsigned table = 0;
    const bool ok =
        Ok(db, "CreateDatabase", db.CreateDatabase(path.c_str())) &&
        Ok(db, "BeginTransaction", db.BeginTransaction(CQuarnix::EXCLUSIVE, 10000)) && CreateParts(db, fields, &table) &&
        AddPart(db, table, fields, 1, "wing nut") && AddPart(db, table, fields, 2, "bolt") &&
        AddPart(db, table, fields, 3, "hex nut") && Ok(db, "CommitTransaction", db.CommitTransaction(true)) &&
        ReadParts(db, table, fields) && Ok(db, "EndTransaction", db.EndTransaction()) &&
        Ok(db, "CloseDatabase", db.CloseDatabase());
    // A second database over the same control file is refused with a Windows code.
    CQuarnix other;
    const bool refused = ok && Expect(other, "CreateDatabase again", other.CreateDatabase(path.c_str()),
                                      QUARNIX_WINDOWS_ERROR + CQuarnix::WIN_FILE_EXISTS);
    std::printf("header example: %s\n", refused ? "ok" : "failed");
    return refused ? 0 : 1;
}
