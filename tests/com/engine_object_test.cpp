// The engine object of QuarnixLib through its interface: replication from a primary to a
// replica (WaitNextCommit and AppendTransaction, the time-out 258), the open-table records
// (one per table, bound by AddTable with the ID the engine chose, gone after CloseTable), the
// schema copy (dropped by CloseDatabase), and database objects a client keeps after their
// record is gone.  The databases are prepared with the engine itself where the interface has
// no call for it (cyclical logging).  A read that meets a file another process holds without
// sharing fails with the engine's text; the engine's own "no match" answers no object.
#include "com_client/client_support.h"
#include "engine/process_test_util.h"
#include "quarnix.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <tuple>

#include <unistd.h>

namespace {

using namespace clienttest;

constexpr uint32_t kExclusive = 34, kShared = 33, kEqualTo = 40;

// A VARIANT holding an array of two dimensions, as a client could build it by hand (the
// runtime makes one-dimensional arrays only); the test owns it and never clears it.
struct MultiDimensional {
    MultiDimensional() {
        VariantInit(&value);
        array->cDims = 2;
        array->cbElements = 4;
        array->pvData = cells;
        array->rgsabound[0] = {2, 0};
        std::memcpy(reinterpret_cast<unsigned char*>(array) + sizeof(SAFEARRAY), &second, sizeof second);
        value.vt = VT_ARRAY | VT_I4;
        value.parray = array;
    }
    alignas(SAFEARRAY) unsigned char storage[sizeof(SAFEARRAY) + sizeof(SAFEARRAYBOUND)] = {};
    SAFEARRAY* array = reinterpret_cast<SAFEARRAY*>(storage);
    SAFEARRAYBOUND second{2, 0};
    int32_t cells[4] = {0, 0, 20, 20};
    VARIANT value;
};

class EngineObject : public QuarnixClient {
protected:
    IQuarnix* NewEngine() { return Create<IQuarnix>(u"QuarnixLib.Quarnix", IID_IQuarnix); }

    // A table {first, second} of the given types in the open exclusive transaction; its ID.
    uint32_t MakeTable(IQuarnix* engine, const char16_t* name, uint32_t first, uint32_t second) {
        ITableSchema* schema = Create<ITableSchema>(u"QuarnixLib.TableSchema", IID_ITableSchema);
        EXPECT_EQ(schema->put_tableName(Bstr(name)), S_OK);
        IFieldList* fields = nullptr;
        EXPECT_EQ(schema->get_fields(&fields), S_OK);
        IObjectField* field = nullptr;
        EXPECT_EQ(fields->Add(first, 0, 0, Bstr(u"first"), nullptr, &field), S_OK);
        field->Release();
        EXPECT_EQ(fields->Add(second, 0, 0, Bstr(u"second"), nullptr, &field), S_OK);
        field->Release();
        fields->Release();
        uint32_t table = 0;
        EXPECT_EQ(engine->CreateTable(schema, &table), S_OK) << LastError();
        schema->Release();
        return table;
    }

    // Adds {n, text} to the open table and commits.
    void AddAndCommit(IQuarnix* engine, uint32_t table, int32_t n, const char16_t* text) {
        IDatabaseObject* object = nullptr;
        ASSERT_EQ(engine->NewObject(table, &object), S_OK) << LastError();
        ASSERT_EQ(object->Write(0, I4(n)), S_OK) << LastError();
        VARIANT value = Text(text);
        ASSERT_EQ(object->Write(1, value), S_OK) << LastError();
        VariantClear(&value);
        IDatabaseObject* added = nullptr;
        ASSERT_EQ(engine->AddObject(table, 0, &added), S_OK) << LastError();
        added->Release();
        object->Release();
        ASSERT_EQ(engine->CommitTransaction(VARIANT_TRUE), S_OK) << LastError();
    }

    // A new database with the open table "items" {INT32, USTR} holding {5, "five"} as object 1,
    // in an open exclusive transaction; the table's ID.
    uint32_t ItemsWithFive(IQuarnix* engine, const char* file) {
        EXPECT_EQ(engine->CreateDatabase(Bstr(Database(file).c_str())), S_OK) << LastError();
        EXPECT_EQ(engine->BeginTransaction(kExclusive, 5000), S_OK) << LastError();
        const uint32_t table = MakeTable(engine, u"items", 17, 4);
        EXPECT_EQ(engine->OpenTable(table), S_OK) << LastError();
        AddAndCommit(engine, table, 5, u"five");
        return table;
    }

    // The USTR field of the object with the key n (B+Tree index 1), or "(none)".
    std::u16string TextOf(IQuarnix* engine, uint32_t table, int64_t id) {
        IDatabaseObject* object = nullptr;
        if (engine->ReadObject(table, kEqualTo, 0, I8(id), &object) != S_OK || !object) return u"(none)";
        Var text;
        EXPECT_EQ(object->Read(1, &text), S_OK) << LastError();
        object->Release();
        return text->vt == VT_BSTR ? std::u16string(text->bstrVal) : u"(not a text)";
    }
};

TEST_F(EngineObject, ReplicatesFromAPrimaryToAReplicaAndTimesOut) {
    // Both databases: the same table, then cyclical logging switched on (by the engine itself).
    uint32_t table = 0;
    for (const char* name : {"primary/db.qst", "replica/db.qst"}) {
        std::filesystem::create_directories(std::filesystem::path(U8(Database(name))).parent_path());
        IQuarnix* engine = NewEngine();
        ASSERT_EQ(engine->CreateDatabase(Bstr(Database(name).c_str())), S_OK) << LastError();
        ASSERT_EQ(engine->BeginTransaction(kExclusive, 5000), S_OK) << LastError();
        table = MakeTable(engine, u"notes", 17, 4);
        ASSERT_EQ(engine->EndTransaction(), S_OK);
        ASSERT_EQ(engine->CloseDatabase(), S_OK);
        engine->Release();
        CQuarnix q;
        ASSERT_EQ(q.OpenDatabase(Database(name).c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(CQuarnix::EXCLUSIVE, 5000), 0u);
        ASSERT_EQ(q.SetDatabaseParameter(CQuarnix::CYCLICAL_LOGGING, 1), 0u);
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
    }

    IQuarnix* primary = NewEngine();
    IQuarnix* replica = NewEngine();
    ASSERT_EQ(primary->OpenDatabase(Bstr(Database("primary/db.qst").c_str())), S_OK) << LastError();
    ASSERT_EQ(replica->OpenDatabase(Bstr(Database("replica/db.qst").c_str())), S_OK) << LastError();
    ASSERT_EQ(primary->BeginTransaction(kShared, 5000), S_OK) << LastError();
    ASSERT_EQ(primary->OpenTable(table), S_OK) << LastError();
    AddAndCommit(primary, table, 1, u"first note");
    AddAndCommit(primary, table, 2, u"second note");
    ASSERT_EQ(primary->EndTransaction(), S_OK);

    // Every block from the start of the first log file, fed to the replica as it came.
    ASSERT_EQ(replica->BeginTransaction(kExclusive, 5000), S_OK) << LastError();
    uint32_t logNumber = 0;
    int64_t position = 0;
    for (int block = 0; block < 2; ++block) {
        ITransactionInfo* info = nullptr;
        ASSERT_EQ(primary->WaitNextCommit(logNumber, position, 5000, &info), S_OK) << LastError();
        uint32_t transaction = 0;
        Var buffer;
        ASSERT_EQ(info->get_logNumber(&logNumber), S_OK);
        ASSERT_EQ(info->get_position(&position), S_OK);
        ASSERT_EQ(info->get_transactionID(&transaction), S_OK);
        ASSERT_EQ(info->get_buffer(&buffer), S_OK);
        info->Release();
        ASSERT_EQ(buffer->vt, VT_ARRAY | VT_UI1);
        EXPECT_GT(position, 0);
        ASSERT_EQ(replica->AppendTransaction(logNumber, position, transaction, *buffer), S_OK) << LastError();
    }
    // Nothing committed since: the wait ends with the engine's time-out (Windows code 258).
    ITransactionInfo* none = nullptr;
    EXPECT_EQ(primary->WaitNextCommit(logNumber, position, 50, &none), E_FAIL);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(LastError(), "QuarnixLib.Quarnix.1|Unable to complete operation, have timed out.");
    ASSERT_EQ(replica->EndTransaction(), S_OK);

    // The replica holds both objects.
    ASSERT_EQ(replica->BeginTransaction(kShared, 5000), S_OK) << LastError();
    ASSERT_EQ(replica->OpenTable(table), S_OK) << LastError();
    EXPECT_EQ(TextOf(replica, table, 1), u"first note");
    EXPECT_EQ(TextOf(replica, table, 2), u"second note");
    ASSERT_EQ(replica->EndTransaction(), S_OK);
    primary->Release();
    replica->Release();
}

TEST_F(EngineObject, OpenTableRecordsAndTheSchemaCopy) {
    IQuarnix* engine = NewEngine();
    const uint32_t table = ItemsWithFive(engine, "one.qst");
    ASSERT_EQ(engine->OpenTable(table), S_OK) << LastError(); // one record all the same
    IDatabaseObject* first = nullptr;
    IDatabaseObject* second = nullptr;
    ASSERT_EQ(engine->GetObject(table, &first), S_OK);
    ASSERT_EQ(engine->GetObject(table, &second), S_OK);
    EXPECT_EQ(first, second);
    second->Release();

    // After CloseTable the record is gone; the kept database object no longer reaches anything.
    ASSERT_EQ(engine->CloseTable(table), S_OK) << LastError();
    IDatabaseObject* gone = nullptr;
    EXPECT_EQ(engine->GetObject(table, &gone), E_FAIL);
    EXPECT_EQ(LastError(), "QuarnixLib.Quarnix.1|Table not open.");
    Var value;
    EXPECT_EQ(first->Read(0, &value), E_FAIL);
    EXPECT_EQ(LastError(), "QuarnixLib.DatabaseObject.1|Field out of bounds");
    EXPECT_EQ(value->vt, VT_EMPTY);

    // A copy of the table file attached with ID 0 is bound under the ID the engine chose.
    ASSERT_EQ(engine->EndTransaction(), S_OK);
    std::filesystem::copy_file(folder_ + "/items.qst", folder_ + "/copied.qst");
    ASSERT_EQ(engine->BeginTransaction(kExclusive, 5000), S_OK) << LastError();
    ASSERT_EQ(engine->AddTable(Bstr(u"copied"), 0, nullptr, 0), S_OK) << LastError();
    IDatabaseMemberList* members = nullptr;
    ASSERT_EQ(engine->GetDatabaseMembers(&members), S_OK) << LastError();
    int32_t count = 0;
    ASSERT_EQ(members->get_Count(&count), S_OK);
    ASSERT_EQ(count, 2);
    IDatabaseMember* member = nullptr;
    VARIANT name = Text(u"copied");
    ASSERT_EQ(members->Item(name, &member), S_OK);
    VariantClear(&name);
    uint32_t chosen = 0;
    ASSERT_EQ(member->get_tableId(&chosen), S_OK);
    member->Release();
    members->Release();
    EXPECT_NE(chosen, 0u);
    IDatabaseObject* bound = nullptr;
    ASSERT_EQ(engine->GetObject(chosen, &bound), S_OK) << LastError();
    bound->Release();
    EXPECT_EQ(TextOf(engine, chosen, 1), u"five");
    ASSERT_EQ(engine->EndTransaction(), S_OK);
    ASSERT_EQ(engine->CloseDatabase(), S_OK);

    // Another database whose table of the same ID has other fields: after CloseDatabase the
    // record's schema copy is gone, and the next OpenTable reads the new schema.
    std::filesystem::create_directories(folder_ + "/two");
    IQuarnix* other = NewEngine();
    ASSERT_EQ(other->CreateDatabase(Bstr(Database("two/db.qst").c_str())), S_OK) << LastError();
    ASSERT_EQ(other->BeginTransaction(kExclusive, 5000), S_OK) << LastError();
    ASSERT_EQ(MakeTable(other, u"items", 21, 4), table); // {INT64, USTR}
    ASSERT_EQ(other->OpenTable(table), S_OK) << LastError();
    IDatabaseObject* object = nullptr;
    ASSERT_EQ(other->NewObject(table, &object), S_OK) << LastError();
    ASSERT_EQ(object->Write(0, I8(1ll << 40)), S_OK) << LastError();
    IDatabaseObject* added = nullptr;
    ASSERT_EQ(other->AddObject(table, 0, &added), S_OK) << LastError();
    added->Release();
    object->Release();
    ASSERT_EQ(other->CommitTransaction(VARIANT_TRUE), S_OK) << LastError();
    ASSERT_EQ(other->EndTransaction(), S_OK);
    ASSERT_EQ(other->CloseDatabase(), S_OK);
    other->Release();

    ASSERT_EQ(engine->OpenDatabase(Bstr(Database("two/db.qst").c_str())), S_OK) << LastError();
    ASSERT_EQ(engine->BeginTransaction(kShared, 5000), S_OK) << LastError();
    ASSERT_EQ(engine->OpenTable(table), S_OK) << LastError();
    IDatabaseObject* read = nullptr;
    ASSERT_EQ(engine->ReadObject(table, kEqualTo, 0, I4(1), &read), S_OK) << LastError();
    Var firstField;
    ASSERT_EQ(read->Read(0, &firstField), S_OK) << LastError();
    EXPECT_EQ(firstField->vt, VT_I8);
    EXPECT_EQ(firstField->llVal, 1ll << 40);
    read->Release();
    ASSERT_EQ(engine->EndTransaction(), S_OK);

    // A database object kept after its engine object is gone stays safe to call.
    engine->Release();
    EXPECT_EQ(first->Read(0, &value), E_FAIL);
    first->Release();
}

TEST_F(EngineObject, SearchesSpatialAndWordIndexes) {
    IQuarnix* engine = NewEngine();
    ASSERT_EQ(engine->CreateDatabase(Bstr(Database("search.qst").c_str())), S_OK) << LastError();
    ASSERT_EQ(engine->BeginTransaction(kExclusive, 5000), S_OK) << LastError();
    // {RECT box, ASTR text, USTR wide}: a spatial tree on box, an ASCII and a wide word list.
    ITableSchema* schema = Create<ITableSchema>(u"QuarnixLib.TableSchema", IID_ITableSchema);
    ASSERT_EQ(schema->put_tableName(Bstr(u"places")), S_OK);
    IFieldList* fields = nullptr;
    ASSERT_EQ(schema->get_fields(&fields), S_OK);
    IObjectField* field = nullptr;
    for (auto [type, name] : {std::pair<uint32_t, const char16_t*>{39, u"box"}, {2, u"text"}, {4, u"wide"}}) {
        ASSERT_EQ(fields->Add(type, 0, 0, Bstr(name), nullptr, &field), S_OK);
        field->Release();
    }
    fields->Release();
    IIndexList* indexes = nullptr;
    ASSERT_EQ(schema->get_indexes(&indexes), S_OK);
    for (auto [kind, segmentField, mode] :
         {std::tuple<uint8_t, int32_t, uint32_t>{1, 0, 0}, {2, 1, 16}, {3, 2, 16}}) {
        IIndexSegmentList* segments =
            Create<IIndexSegmentList>(u"QuarnixLib.IndexSegmentList", IID_IIndexSegmentList);
        IIndexSegment* segment = nullptr;
        ASSERT_EQ(segments->Add(segmentField, mode, &segment), S_OK);
        segment->Release();
        IIndex* index = nullptr;
        ASSERT_EQ(indexes->Add(0, kind, 0, 0, 0, segments, &index), S_OK);
        index->Release();
        segments->Release();
    }
    indexes->Release();
    uint32_t table = 0;
    ASSERT_EQ(engine->CreateTable(schema, &table), S_OK) << LastError();
    schema->Release();
    ASSERT_EQ(engine->OpenTable(table), S_OK) << LastError();
    const struct {
        int32_t x;
        const char16_t* words;
    } places[] = {{0, u"apple pear"}, {10, u"apple plum"}, {100, u"cherry"}};
    for (const auto& place : places) {
        IDatabaseObject* object = nullptr;
        ASSERT_EQ(engine->NewObject(table, &object), S_OK) << LastError();
        VARIANT box = Array<int32_t>(VT_I4, {place.x, place.x, place.x + 5, place.x + 5});
        VARIANT text = Text(place.words);
        ASSERT_EQ(object->Write(0, box), S_OK) << LastError();
        ASSERT_EQ(object->Write(1, text), S_OK) << LastError();
        ASSERT_EQ(object->Write(2, text), S_OK) << LastError();
        VariantClear(&box);
        VariantClear(&text);
        IDatabaseObject* added = nullptr;
        ASSERT_EQ(engine->AddObject(table, 0, &added), S_OK) << LastError();
        added->Release();
        object->Release();
    }
    ASSERT_EQ(engine->CommitTransaction(VARIANT_TRUE), S_OK) << LastError();

    // A box as an array of VT_I4 and as an array of VARIANTs.
    int64_t count = -1;
    VARIANT window = Array<int32_t>(VT_I4, {0, 0, 20, 20});
    ASSERT_EQ(engine->SearchSpatialIndex(table, 1, window, 0, 0, &count), S_OK) << LastError();
    VariantClear(&window);
    EXPECT_EQ(count, 2);
    window = VariantArray({I4(90), I4(90), I4(200), I4(200)});
    ASSERT_EQ(engine->SearchSpatialIndex(table, 1, window, 0, 0, &count), S_OK) << LastError();
    VariantClear(&window);
    EXPECT_EQ(count, 1);
    // Words in the 8-bit and in the wide list.
    VARIANT none;
    VariantInit(&none);
    VARIANT words = Text(u"apple");
    ASSERT_EQ(engine->SearchTokenIndex(table, 2, none, words, 0, &count), S_OK) << LastError();
    EXPECT_EQ(count, 2);
    VariantClear(&words);
    words = Text(u"cherry or plum");
    ASSERT_EQ(engine->SearchTokenIndex(table, 3, none, words, 0, &count), S_OK) << LastError();
    EXPECT_EQ(count, 2);

    // Arrays are checked against what the engine reads: a box of the index's four words (an
    // array of VT_I8 is read in them when its values fit), a binary prefix of the list's
    // binary length (none here), one dimension.
    MultiDimensional grid;
    struct ArrayCase {
        const char* what;
        VARIANT value;
        HRESULT expected;
        int64_t found;
    } boxes[] = {
        {"one word", Array<int32_t>(VT_I4, {0}), E_INVALIDARG, 0},
        {"no word", Array<int32_t>(VT_I4, {}), E_INVALIDARG, 0},
        {"six words", Array<int32_t>(VT_I4, {0, 0, 20, 20, 0, 0}), E_INVALIDARG, 0},
        {"64-bit words", Array<int64_t>(VT_I8, {0, 0, 200, 200}), S_OK, 3},
        {"64-bit word too large", Array<int64_t>(VT_I8, {0, 0, int64_t{1} << 40, 20}), DISP_E_OVERFLOW, 0},
        {"reals", Array<double>(VT_R8, {0, 0, 20, 20}), E_INVALIDARG, 0},
        {"two dimensions", grid.value, E_INVALIDARG, 0},
    };
    for (ArrayCase& c : boxes) {
        count = -1;
        EXPECT_EQ(engine->SearchSpatialIndex(table, 1, c.value, 0, 0, &count), c.expected) << c.what;
        if (c.expected == S_OK) {
            EXPECT_EQ(count, c.found) << c.what;
        }
        if (c.value.parray != grid.value.parray) VariantClear(&c.value);
    }
    // Hand-built descriptors that quarncom.h refuses are refused here too, never read: one
    // whose own element type (FADF_HAVEVARTYPE, VT_R8) does not have its 4-byte elements, and one
    // whose upper bound is past the last 32-bit index.
    struct Described {
        uint32_t reserved = 0;
        VARTYPE stored = VT_R8;
        uint16_t unused = 0;
        SAFEARRAY array{};
    };
    int32_t corners[4] = {0, 0, 20, 20};
    const struct {
        const char* what;
        uint16_t features;
        int32_t lowerBound;
    } described[] = {
        {"typed VT_R8 over 4-byte elements", FADF_AUTO | FADF_HAVEVARTYPE, 0},
        {"an upper bound past 32 bits", FADF_AUTO, 0x7FFFFFFF},
    };
    for (const auto& d : described) {
        auto frame = std::make_unique<Described>();
        frame->array.cDims = 1;
        frame->array.fFeatures = d.features;
        frame->array.cbElements = 4;
        frame->array.pvData = corners;
        frame->array.rgsabound[0] = {4, d.lowerBound};
        VARIANT held;
        VariantInit(&held);
        held.vt = VT_ARRAY | VT_I4;
        held.parray = &frame->array;
        count = -1;
        EXPECT_EQ(engine->SearchSpatialIndex(table, 1, held, 0, 0, &count), E_INVALIDARG) << d.what;
        EXPECT_EQ(count, -1) << d.what;
        EXPECT_EQ(engine->SearchTokenIndex(table, 3, held, words, 0, &count), E_INVALIDARG) << d.what;
    }
    VARIANT prefix = Array<uint8_t>(VT_UI1, {1});
    EXPECT_EQ(engine->SearchTokenIndex(table, 3, prefix, words, 0, &count), E_INVALIDARG);
    // An index past the table's: the engine's failure, no prefix read.
    EXPECT_EQ(engine->SearchTokenIndex(table, 9, prefix, words, 0, &count), E_FAIL);
    VariantClear(&prefix);
    EXPECT_EQ(engine->SearchTokenIndex(table, 3, grid.value, words, 0, &count), E_INVALIDARG);
    prefix = Array<uint8_t>(VT_UI1, {});
    EXPECT_EQ(engine->SearchTokenIndex(table, 3, prefix, words, 0, &count), S_OK) << LastError();
    EXPECT_EQ(count, 2);
    VariantClear(&prefix);
    VariantClear(&words);
    ASSERT_EQ(engine->EndTransaction(), S_OK);
    engine->Release();
}

TEST_F(EngineObject, FieldMapsAndModesAreChecked) {
    IQuarnix* engine = NewEngine();
    const uint32_t table = ItemsWithFive(engine, "maps.qst");
    ITableSchema* schema = nullptr;
    ASSERT_EQ(engine->GetTableSchema(table, &schema), S_OK) << LastError();
    // One entry per field record: a one-entry map for two fields is refused, a map of VT_I8
    // entries is read as u32 entries when they fit.
    VARIANT shortMap = Array<int32_t>(VT_I4, {1});
    EXPECT_EQ(engine->SetTableSchema(table, schema, shortMap), E_INVALIDARG);
    VariantClear(&shortMap);
    VARIANT wideMap = Array<int64_t>(VT_I8, {0, int64_t{1} << 40});
    EXPECT_EQ(engine->SetTableSchema(table, schema, wideMap), DISP_E_OVERFLOW);
    VariantClear(&wideMap);
    MultiDimensional grid;
    EXPECT_EQ(engine->SetTableSchema(table, schema, grid.value), E_INVALIDARG);
    wideMap = Array<int64_t>(VT_I8, {0, 1});
    ASSERT_EQ(engine->SetTableSchema(table, schema, wideMap), S_OK) << LastError();
    VariantClear(&wideMap);
    schema->Release();
    EXPECT_EQ(TextOf(engine, table, 1), u"five");

    // Mode numbers beyond the engine's modes are refused with a text.
    IDatabaseObject* object = nullptr;
    EXPECT_EQ(engine->ReadObject(table, 0x10000 | kEqualTo, 0, I4(1), &object), E_FAIL);
    EXPECT_EQ(LastError(), "QuarnixLib.Quarnix.1|Invalid mode.");
    EXPECT_EQ(engine->BeginTransaction(0xFFFFFFFF, 0), E_FAIL);
    int64_t value = 0;
    EXPECT_EQ(engine->GetDatabaseParameter(0x80000000u, 0, &value), E_FAIL);
    EXPECT_EQ(LastError(), "QuarnixLib.Quarnix.1|Invalid parameter.");
    ASSERT_EQ(engine->EndTransaction(), S_OK);
    engine->Release();
}

// Another process holds the table's memory file without sharing it.  The engine opens that file
// on the table's first search, so ReadObject and DeleteObject meet Windows error 32
// (ERROR_SHARING_VIOLATION): an error with the engine's text, not "no object" with success.
// Once the file is free, an ID that matches nothing is the engine's own code 32: S_OK and no
// object.
TEST_F(EngineObject, ASharingViolationIsAnErrorWhereNoMatchIsNoObject) {
    IQuarnix* engine = NewEngine();
    const uint32_t table = ItemsWithFive(engine, "held.qst");
    ASSERT_EQ(engine->EndTransaction(), S_OK); // closes the engine's tables and their files

    // The child opens the memory file with no sharing, says so and holds it until told.
    const std::u16string held = Database("items.qsm");
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = process_test::Spawn([&] {
        HANDLE file = CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        const char opened = file != INVALID_HANDLE_VALUE ? 'y' : 'n';
        if (write(ready[1], &opened, 1) != 1 || opened != 'y') return 3;
        char go = 0;
        if (read(release[0], &go, 1) != 1) return 4;
        return CloseHandle(file) ? 0 : 5;
    });
    ASSERT_GT(child, 0);
    close(ready[1]);
    close(release[0]);
    char opened = 0;
    ASSERT_EQ(read(ready[0], &opened, 1), 1);
    close(ready[0]);
    ASSERT_EQ(opened, 'y');

    const std::string violation = "QuarnixLib.Quarnix.1|Unable to access file - \"" + U8(held) +
                                  "\".\r\nBecause it is being used by another process.";
    ASSERT_EQ(engine->BeginTransaction(kExclusive, 5000), S_OK) << LastError();
    ASSERT_EQ(engine->OpenTable(table), S_OK) << LastError();
    IDatabaseObject* object = nullptr;
    EXPECT_EQ(engine->ReadObject(table, kEqualTo, 0, I4(1), &object), E_FAIL);
    EXPECT_EQ(LastError(), violation);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(engine->DeleteObject(table, kEqualTo, 0, I4(1), &object), E_FAIL);
    EXPECT_EQ(LastError(), violation);
    EXPECT_EQ(object, nullptr);
    Var none;
    const Call late =
        Invoke(engine, u"ReadObject", DISPATCH_METHOD, {I4(table), I4(kEqualTo), I4(0), I4(1)}, &none);
    EXPECT_EQ(late.invoke, DISP_E_EXCEPTION);
    EXPECT_EQ(late.hr, E_FAIL);
    EXPECT_EQ(late.exception, violation);
    // The failed read left no current object behind.
    IDatabaseObject* current = nullptr;
    ASSERT_EQ(engine->GetObject(table, &current), S_OK) << LastError();
    Var value;
    EXPECT_EQ(current->Read(0, &value), E_FAIL);
    EXPECT_EQ(LastError(), "QuarnixLib.DatabaseObject.1|No valid Object within Database handle - use "
                           "ReadObject before this method.");
    current->Release();

    const char go = 'g';
    ASSERT_EQ(write(release[1], &go, 1), 1);
    close(release[1]);
    ASSERT_EQ(process_test::WaitChild(child), 0);

    // The file is free: no match is no object with success, and the stored object reads.
    EXPECT_EQ(engine->ReadObject(table, kEqualTo, 0, I4(2), &object), S_OK) << LastError();
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(engine->DeleteObject(table, kEqualTo, 0, I4(2), &object), S_OK) << LastError();
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(TextOf(engine, table, 1), u"five");
    ASSERT_EQ(engine->EndTransaction(), S_OK);
    engine->Release();
}

} // namespace
