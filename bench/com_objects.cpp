// Adding and reading objects through the automation server against SQLite through its C API.
// One iteration adds an object {INT32 n, USTR text} and reads its text back by object ID,
// all inside one open transaction (no commit in the measured loop).
//   BM_ComDispatchAddRead   IDispatch::Invoke by dispatch ID: NewObject, Write x2, AddObject,
//                           ReadObject, Read (what a late-bound client does after its lookups)
//   BM_ComEarlyAddRead      the same calls through the early-bound interfaces
//   BM_EngineAddRead        the same engine calls without the automation layer
//   BM_SqliteAddRead        the peer: a prepared INSERT and a prepared SELECT by rowid
#include "com/server/engineobject.h"
#include "com/server/schemaobject.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <vector>
#include <string>
#include <unistd.h>

namespace {

// Setup gives the three engine benchmarks a fresh folder with a database and one table, and
// removes it when it goes out of scope. The two automation benchmarks work through its engine
// object, BM_EngineAddRead closes that session and opens the same database directly, and the
// SQLite peer shares only Folder. In each loop the ID of the object just added is the key of the
// read that follows, and the table grows by one object a round.
ComModuleLock gModule;

// The process ID keeps concurrent runs apart. Process IDs recur, so whatever an earlier run left
// under the same name is deleted first.
std::string Folder(const char* name) {
    const std::string path = "/tmp/quarn-bench-com-" + std::to_string(getpid()) + "-" + name;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

// The variant holds a plain number and owns nothing, so temporaries made here need no
// VariantClear.
VARIANT Int(int32_t value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

// An engine object with a database and an open table {INT32 n, USTR text} in a shared
// transaction.
struct Setup {
    explicit Setup(const char* name) : folder(Folder(name)) {
        CreateComObject<CQuarnixImpl>(&gModule, nullptr, IID_IQuarnix, reinterpret_cast<void**>(&engine));
        // Widens the path character by character, which is right only while the folder name is
        // plain ASCII.
        const std::u16string path = std::u16string(folder.begin(), folder.end()) + u"/bench.qst";
        BSTR file = SysAllocString(path.c_str());
        engine->CreateDatabase(file);
        SysFreeString(file);
        // The table is created in an exclusive transaction of its own, which ends before the
        // shared one begins. The shared one stays open until the destructor, so the measured loops
        // contain no commit.
        engine->BeginTransaction(CQuarnix::EXCLUSIVE, 5000);
        ITableSchema* schema = nullptr;
        CreateComObject<CTableSchemaImpl>(&gModule, nullptr, IID_ITableSchema,
                                          reinterpret_cast<void**>(&schema));
        BSTR tableName = SysAllocString(u"objects");
        schema->put_tableName(tableName);
        SysFreeString(tableName);
        IFieldList* fields = nullptr;
        schema->get_fields(&fields);
        // The order gives the field numbers: n is 0 and text is 1, the numbers that Write and Read
        // use below.
        for (auto [type, name] :
             {std::pair<uint32_t, const char16_t*>{CQuarnix::INT32, u"n"}, {CQuarnix::USTR, u"text"}}) {
            BSTR fieldName = SysAllocString(name);
            IObjectField* field = nullptr;
            fields->Add(type, 0, 0, fieldName, nullptr, &field);
            // Add hands out a reference to the new field; nothing more is set on it, so it is
            // given up at once.
            field->Release();
            SysFreeString(fieldName);
        }
        fields->Release();
        engine->CreateTable(schema, &table);
        schema->Release();
        engine->EndTransaction();
        engine->BeginTransaction(CQuarnix::SHARED, 5000);
        engine->OpenTable(table);
    }
    // The transaction ends before the database closes, and the folder goes last, when the engine
    // object has been released.
    ~Setup() {
        engine->EndTransaction();
        engine->CloseDatabase();
        engine->Release();
        std::filesystem::remove_all(folder);
    }
    std::string folder;
    IQuarnix* engine = nullptr;
    uint32_t table = 0;
};

// IDispatch::Invoke by dispatch ID with arguments in call order.
HRESULT InvokeId(IDispatch* object, DISPID id, std::initializer_list<VARIANT> arguments, VARIANT* result) {
    VARIANT reversed[6];
    size_t n = 0;
    for (auto it = std::rbegin(arguments); it != std::rend(arguments); ++it) reversed[n++] = *it;
    DISPPARAMS params{reversed, nullptr, static_cast<uint32_t>(n), 0};
    return object->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
}

void BM_ComDispatchAddRead(benchmark::State& state) {
    Setup setup("dispatch");
    IDispatch* engine = setup.engine;
    // Fixed IDs spare the loop the name lookups. The first three belong to the engine object,
    // write and read to the objects it returns.
    const DISPID newObject = 77, addObject = 62, readObject = 80, write = 6, read = 5;
    BSTR text = SysAllocString(u"a text of some thirty characters");
    VARIANT textValue;
    VariantInit(&textValue);
    textValue.vt = VT_BSTR;
    textValue.bstrVal = text;
    VARIANT table = Int(static_cast<int32_t>(setup.table));
    int32_t n = 0;
    for (auto _ : state) {
        VARIANT object, added, found, value;
        VariantInit(&object);
        VariantInit(&added);
        VariantInit(&found);
        VariantInit(&value);
        InvokeId(engine, newObject, {table}, &object);
        InvokeId(object.pdispVal, write, {Int(0), Int(++n)}, nullptr);
        InvokeId(object.pdispVal, write, {Int(1), textValue}, nullptr);
        // AddObject is told the table but not the object, so NewObject and both writes have to
        // come before it.
        InvokeId(engine, addObject, {table, Int(0)}, &added);
        VARIANT id;
        VariantInit(&id);
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        // The object ID is a property, hence the direct Invoke: InvokeId passes DISPATCH_METHOD.
        added.pdispVal->Invoke(2, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &id, nullptr, nullptr);
        InvokeId(engine, readObject, {table, Int(CQuarnix::EQUALTO), Int(0), id}, &found);
        InvokeId(found.pdispVal, read, {Int(1)}, &value);
        benchmark::DoNotOptimize(value.bstrVal);
        // VariantClear frees the string in value and releases the objects in the other three;
        // without it each round would leave them all behind.
        VariantClear(&value);
        VariantClear(&found);
        VariantClear(&added);
        VariantClear(&object);
    }
    // textValue only borrows this string, so it is freed once here and textValue is not cleared.
    SysFreeString(text);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComDispatchAddRead);

void BM_ComEarlyAddRead(benchmark::State& state) {
    Setup setup("early");
    IQuarnix* engine = setup.engine;
    BSTR text = SysAllocString(u"a text of some thirty characters");
    VARIANT textValue;
    VariantInit(&textValue);
    textValue.vt = VT_BSTR;
    textValue.bstrVal = text;
    int32_t n = 0;
    for (auto _ : state) {
        IDatabaseObject* object = nullptr;
        engine->NewObject(setup.table, &object);
        object->Write(0, Int(++n));
        object->Write(1, textValue);
        IDatabaseObject* added = nullptr;
        engine->AddObject(setup.table, 0, &added);
        int64_t id = 0;
        added->get_Id64(&id);
        VARIANT key;
        // The 64-bit ID has to be wrapped in a variant by hand, since ReadObject takes its key as
        // a VARIANT.
        VariantInit(&key);
        key.vt = VT_I8;
        key.llVal = id;
        IDatabaseObject* found = nullptr;
        engine->ReadObject(setup.table, CQuarnix::EQUALTO, 0, key, &found);
        VARIANT value;
        VariantInit(&value);
        found->Read(1, &value);
        benchmark::DoNotOptimize(value.bstrVal);
        VariantClear(&value);
        // NewObject, AddObject and ReadObject each handed out a reference, and each is given up
        // here before the next round.
        found->Release();
        added->Release();
        object->Release();
    }
    SysFreeString(text);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComEarlyAddRead);

void BM_EngineAddRead(benchmark::State& state) {
    Setup setup("engine");
    // Setup serves only to create the database and table. Its session is closed so that q can open
    // the same file; q is declared after setup and so is destroyed before the folder is removed.
    setup.engine->EndTransaction();
    setup.engine->CloseDatabase();
    CQuarnix q;
    const std::u16string path = std::u16string(setup.folder.begin(), setup.folder.end()) + u"/bench.qst";
    q.OpenDatabase(path.c_str());
    q.BeginTransaction(CQuarnix::SHARED, 5000);
    q.OpenTable(setup.table);
    CQuarnix::Schema* schema = nullptr;
    unsigned size = 0;
    // The first call passes no buffer and obtains the size, the second fills the block. schema
    // points into block, which must outlive it.
    q.GetTableSchema(setup.table, nullptr, &size);
    std::vector<unsigned char> block(size);
    schema = reinterpret_cast<CQuarnix::Schema*>(block.data());
    q.GetTableSchema(setup.table, schema, &size);
    const uint32_t offset = schema->fields[0].offset;
    const std::u16string text = u"a text of some thirty characters";
    int32_t n = 0;
    for (auto _ : state) {
        CQuarnix::Object o{};
        q.NewObject(setup.table, &o, 0);
        ++n;
        // The number is written straight into the object's data at the field's byte offset; memcpy
        // works whatever the alignment of that address.
        std::memcpy(o.data + offset, &n, 4);
        // The size is in bytes and includes the terminator: 32 characters make 32 * 2 + 2 = 66.
        q.PutVariableValues(setup.table, text.c_str(), static_cast<unsigned>(text.size() * 2 + 2), 0, 1, &o);
        q.AddObject(setup.table, &o, 0);
        CQuarnix::Object r{};
        q.ReadObject(setup.table, o.objectId, &r);
        void* value = nullptr;
        // The text is number 0 here although it is field 1 in the automation calls: these two
        // calls count the variable-length fields alone.
        q.GetVariableField(setup.table, 0, &value, &r);
        benchmark::DoNotOptimize(value);
    }
    q.EndTransaction();
    q.CloseDatabase();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineAddRead);

void BM_SqliteAddRead(benchmark::State& state) {
    const std::string folder = Folder("sqlite");
    sqlite3* db = nullptr;
    sqlite3_open((folder + "/bench.db").c_str(), &db);
    // BEGIN leaves the transaction open up to the COMMIT after the loop, so this peer commits
    // nothing in the measured part either.
    sqlite3_exec(db, "CREATE TABLE objects(n INTEGER, text TEXT); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO objects(n, text) VALUES(?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT text FROM objects WHERE rowid = ?", -1, &select, nullptr);
    const std::u16string text = u"a text of some thirty characters";
    int32_t n = 0;
    for (auto _ : state) {
        sqlite3_bind_int(insert, 1, ++n);
        // The length is in bytes without a terminator, 64 here. SQLITE_STATIC makes SQLite use the
        // buffer without copying it, so text must stay unchanged while it is bound.
        sqlite3_bind_text16(insert, 2, text.data(), static_cast<int>(text.size() * 2), SQLITE_STATIC);
        sqlite3_step(insert);
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(insert);
        sqlite3_bind_int64(select, 1, sqlite3_last_insert_rowid(db));
        sqlite3_step(select);
        // The returned pointer is valid only until the statement is stepped, reset or finalized,
        // so it is used before the reset.
        benchmark::DoNotOptimize(sqlite3_column_text16(select, 0));
        sqlite3_reset(select);
    }
    // Both statements are finalized before the close, because sqlite3_close refuses a connection
    // that still has prepared statements.
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::filesystem::remove_all(folder);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteAddRead);

} // namespace

BENCHMARK_MAIN();
