// The current object: blank objects, descriptors, variable-field look-ups, the replacement of
// variable values (growing in place and into a new buffer, shrinking, empty values, input that
// lies in the object buffer itself, malformed input) and the object signature.
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/schema_test_util.h"
#include "engine/table_test_util.h"
#include "table/objects.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

using namespace ctl_test;
using table_test::SchemaSpec;
using Q = CQuarnix;

// Table 1 "vars": u32, ASTR, ASTR, BSTR, USTR, SBSTR, SUB_TABLE (ASTR); table 2 "plain":
// one u64.
struct ObjectDatabase {
    explicit ObjectDatabase(const char* what) : folder(what), path(folder.Database()) {
        EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 0), 0u);
        SchemaSpec vars(u"vars", {{Q::UINT32, 0, u"n"},
                                  {Q::ASTR, 0, u"a"},
                                  {Q::ASTR, 0, u"b"},
                                  {Q::BSTR, 0, u"bin"},
                                  {Q::USTR, 0, u"w"},
                                  {Q::SBSTR, 0, u"s"},
                                  {Q::SUB_TABLE, 0, u"rows", {{Q::ASTR, 0, u"t"}}}});
        vars.schema.tableId = 1;
        EXPECT_EQ(q.CreateTable(&vars.schema, nullptr), 0u) << U8(LastError(q));
        SchemaSpec plain(u"plain", {{Q::UINT64, 0, u"v"}});
        plain.schema.tableId = 2;
        EXPECT_EQ(q.CreateTable(&plain.schema, nullptr), 0u) << U8(LastError(q));
    }
    ~ObjectDatabase() {
        q.CloseDatabase();
        for (const char* name : {"vars", "plain"})
            platform_test::RemoveNamedMutex(GlobalMutexName(folder.Path(std::string(name) + ".qst").c_str()).c_str());
    }
    Table* table(uint32_t id) { return Table::Find(CQuarnixAccess::Record(q)->openTables, id); }
    Bytes Variable(uint32_t id) {
        Table* t = table(id);
        return Bytes(t->object + t->variableOffset, t->object + t->objectLength);
    }
    Folder folder;
    std::u16string path;
    CQuarnix q;
};

Bytes B(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
    return out;
}
// The empty variable part of "vars": a, b, bin, w, s, rows.
const Bytes EMPTY = B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

TEST(CurrentObject, SignatureVectors) {
    Table t(0);
    uint8_t buffer[32] = {};
    t.object = buffer;
    const auto signature = [&](const Bytes& data, uint8_t headerByte) {
        std::memset(buffer, headerByte, 6);
        if (!data.empty()) std::memcpy(buffer + 6, data.data(), data.size());
        t.objectLength = static_cast<uint32_t>(6 + data.size());
        return ComputeObjectSignature(&t);
    };
    for (const uint8_t header : {0, 0x5A}) {
        EXPECT_EQ(signature({}, header), 0x2568);
        EXPECT_EQ(signature(Bytes(8, 0), header), 0x256C);
        EXPECT_EQ(signature(B({0x61, 0x62, 0x63}), header), 0x882E);
        EXPECT_EQ(signature(B({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), header),
                  signature(B({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), 0));
    }
    // A sum that folds to 0 gives 0xA5A5: the data word (plus its 1) cancels the start value's
    // quarters, and the carry out of the low quarter counts once more in the fold.
    const uint16_t start = 0x2568;
    const uint16_t cancel = static_cast<uint16_t>(0x10000 - start - 2);
    EXPECT_EQ(signature(B({cancel & 0xFF, cancel >> 8}), 0), 0xA5A5);
    // 64-bit object IDs: the header is 10 bytes.
    t.schema = schema_test::IndexOnlySchema({}, Q::USE_64BIT_OBJECT_IDS);
    std::memset(buffer, 0x77, 10);
    t.objectLength = 10;
    EXPECT_EQ(ComputeObjectSignature(&t), 0x2568);
}

TEST(CurrentObject, NewObjectAndDescriptors) {
    ObjectDatabase db("obj_new");
    Q::Object o{};
    EXPECT_EQ(db.q.NewObject(9, &o, 0), EngineResult(ENGINE_TABLE_NOT_OPEN));
    EXPECT_EQ(U8(LastError(db.q)), "Table (ID = 9) is not currently open.");
    std::thread([&] { EXPECT_EQ(db.q.NewObject(1, &o, 0), EngineResult(ENGINE_OTHER_THREAD)); }).join();
    // Before any object the look-ups have nothing to show.
    void* value = &o;
    EXPECT_EQ(db.q.GetVariableField(1, 0, &value, &o), EngineResult(ENGINE_NO_CURRENT_OBJECT));
    EXPECT_EQ(db.q.PutVariableValues(1, &o, 0), EngineResult(ENGINE_NO_CURRENT_OBJECT));

    Table* vars = db.table(1);
    ASSERT_EQ(db.q.NewObject(1, &o, 3), 0u);
    EXPECT_EQ(vars->objectLength, vars->minimumLength + 3);
    EXPECT_EQ(vars->minimumLength, vars->variableOffset + EMPTY.size());
    EXPECT_EQ(o.signature, 0);
    EXPECT_EQ(o.objectId, 0);
    EXPECT_EQ(o.data, vars->object + 6);
    EXPECT_EQ(o.dataLength, vars->objectLength - 6);
    EXPECT_EQ(o.variableData, vars->object + vars->variableOffset);
    Bytes expected = EMPTY;
    expected.insert(expected.end(), 3, 0);
    EXPECT_EQ(db.Variable(1), expected);
    EXPECT_EQ(vars->object, vars->objectStorage + 10);

    // Without variable fields extra is ignored and there is no variable part.
    Table* plain = db.table(2);
    ASSERT_EQ(db.q.NewObject(2, &o, 100), 0u);
    EXPECT_EQ(plain->objectLength, plain->variableOffset);
    EXPECT_EQ(o.variableData, nullptr);
    EXPECT_EQ(o.dataLength, plain->variableOffset - 6);
    EXPECT_EQ(plain->object, plain->objectStorage + 6);
    // The descriptor follows the buffer, header included.
    const uint32_t id = 77;
    std::memcpy(plain->object + 2, &id, 4);
    plain->object[0] = 0x34;
    plain->object[1] = 0x12;
    ASSERT_EQ(db.q.GetVariableField(2, 0, nullptr, &o), 0u);
    EXPECT_EQ(o.objectId, 77);
    EXPECT_EQ(o.signature, 0x1234);
    EXPECT_EQ(db.q.PutVariableValues(2, &o, 0), EngineResult(ENGINE_WRONG_CONTEXT));
    EXPECT_EQ(db.q.PutVariableValues(2, nullptr, 0, 0, 1, &o), EngineResult(ENGINE_WRONG_CONTEXT));
    // A new object clears the header again; extra beyond 32 bits is refused.
    ASSERT_EQ(db.q.NewObject(2, &o, 0), 0u);
    EXPECT_EQ(o.objectId, 0);
    EXPECT_EQ(db.q.NewObject(1, &o, 0xFFFFFFF0u), WindowsResult(ERROR_NOT_ENOUGH_MEMORY));
}

TEST(CurrentObject, VariableFieldLookUps) {
    ObjectDatabase db("obj_fields");
    Q::Object o{};
    ASSERT_EQ(db.q.NewObject(1, &o, 0), 0u);
    // a "xy", b "", bin 3 bytes, w u"", s empty, rows: ("p"), ("qr").
    const Bytes values = B({'x', 'y', 0, 0, 7, 0, 0, 0, 9, 8, 7, 0, 0, 2, 0, 9, 0, 0, 0, 'p', 0, 'q', 'r', 0});
    ASSERT_EQ(db.q.PutVariableValues(1, values.data(), static_cast<unsigned>(values.size()), 0, 6, &o), 0u)
        << U8(LastError(db.q));
    Table* vars = db.table(1);
    EXPECT_EQ(db.Variable(1), values);
    void* value = nullptr;
    ASSERT_EQ(db.q.GetVariableField(1, 2, &value, &o), 0u);
    EXPECT_EQ(value, vars->object + vars->variableOffset + 4);
    ASSERT_EQ(db.q.GetVariableField(1, 0, &value, nullptr), 0u);
    EXPECT_EQ(std::string(static_cast<char*>(value)), "xy");
    // Only a refresh for a field far out of range; with a value pointer, 7.
    EXPECT_EQ(db.q.GetVariableField(1, 1000, nullptr, &o), 0u);
    EXPECT_EQ(db.q.GetVariableField(1, 1000, &value, &o), EngineResult(ENGINE_INVALID_RANGE));
    EXPECT_EQ(db.q.GetVariableField(1, 1000, nullptr, nullptr), EngineResult(ENGINE_INVALID_RANGE));
    // Rows: sub-field 1 of row 1 is "qr"; a row beyond the value gives null.
    ASSERT_EQ(db.q.GetVariableField(1, 5, 0, 1, &value, &o), 0u);
    EXPECT_EQ(std::string(static_cast<char*>(value)), "qr");
    ASSERT_EQ(db.q.GetVariableField(1, 5, 0, 0, &value, &o), 0u);
    EXPECT_EQ(std::string(static_cast<char*>(value)), "p");
    value = &o;
    ASSERT_EQ(db.q.GetVariableField(1, 5, 0, 2, &value, &o), 0u);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(db.q.GetVariableField(1, 4, 0, 0, &value, &o), EngineResult(ENGINE_INVALID_RANGE)); // not a SUB_TABLE
    EXPECT_EQ(db.q.GetVariableField(1, 5, 1, 0, &value, &o), EngineResult(ENGINE_INVALID_RANGE));
    EXPECT_EQ(U8(LastError(db.q)),
              "One or more parameters is within an invalid range for table \"vars\".\r\nParameter 1 is 6, and "
              "parameter 2 is 1.");
    EXPECT_EQ(db.q.GetVariableField(2, 0, 0, 0, &value, &o), EngineResult(ENGINE_INVALID_RANGE));
    // Without variable fields: null, and a refresh.
    ASSERT_EQ(db.q.NewObject(2, nullptr, 0), 0u);
    ASSERT_EQ(db.q.GetVariableField(2, 0, &value, &o), 0u);
    EXPECT_EQ(value, nullptr);
}

TEST(CurrentObject, PutVariableValuesCases) {
    struct Case {
        const char* what;
        Bytes before;         // the variable part before (through a first call over every field)
        Bytes input;          // null input when empty and nullInput
        bool nullInput;
        unsigned dataLength;  // 0 = unbounded
        unsigned field, count;
        uint64_t result;
        Bytes after;          // empty = unchanged
    };
    const Bytes filled = B({'a', 'b', 0, 'c', 0, 6, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0});
    const Case cases[] = {
        {"every value emptied", filled, {}, true, 0, 0, 6, 0, EMPTY},
        {"at the minimum nothing changes", EMPTY, {}, true, 0, 0, 6, 0, EMPTY},
        {"count 0 only walks", filled, {}, true, 0, 2, 0, 0, filled},
        {"3-byte text replaced by a 7-byte one", filled, B({'u', 'v', 'w', 'x', 'y', 'z', 0}), false, 7, 0, 1, 0,
         B({'u', 'v', 'w', 'x', 'y', 'z', 0, 'c', 0, 6, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"unbounded text shrinks", filled, B({'k', 0}), false, 0, 0, 1, 0,
         B({'k', 0, 'c', 0, 6, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"text without its zero byte", filled, B({'u', 'v', 'w'}), false, 3, 0, 1,
         EngineResult(ENGINE_INPUT_FORMAT), {}},
        {"fewer values than count", filled, B({'u', 0}), false, 2, 0, 2, EngineResult(ENGINE_INPUT_FORMAT), {}},
        {"a length word past the input", filled, B({9, 0, 0}), false, 3, 2, 1, EngineResult(ENGINE_INPUT_FORMAT),
         {}},
        {"fields past the last", filled, {}, true, 0, 4, 3, EngineResult(ENGINE_INVALID_RANGE), {}},
        {"binary, wide text and short binary at once", filled,
         B({6, 0, 0, 0, 1, 2, 'h', 0, 0, 0, 3, 0, 5}), false, 0, 2, 3, 0,
         B({'a', 'b', 0, 'c', 0, 6, 0, 0, 0, 1, 2, 'h', 0, 0, 0, 3, 0, 5, 0, 0, 0, 0})},
        {"a stored length below its word counts as empty", EMPTY, B({1, 0, 0, 0}), false, 0, 2, 1, 0,
         B({0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        ObjectDatabase db("obj_put");
        Q::Object o{};
        ASSERT_EQ(db.q.NewObject(1, &o, 0), 0u);
        if (c.before != EMPTY) {
            ASSERT_EQ(db.q.PutVariableValues(1, c.before.data(), 0, 0, 6, &o), 0u) << c.what << U8(LastError(db.q));
        }
        ASSERT_EQ(db.Variable(1), c.before) << c.what;
        const void* data = c.nullInput ? nullptr : c.input.data();
        EXPECT_EQ(db.q.PutVariableValues(1, data, c.dataLength, c.field, c.count, &o), c.result)
            << c.what << " " << U8(LastError(db.q));
        EXPECT_EQ(db.Variable(1), c.after.empty() ? c.before : c.after) << c.what;
        Table* vars = db.table(1);
        EXPECT_EQ(o.dataLength, vars->objectLength - 6) << c.what;
    }
}

TEST(CurrentObject, PutVariableValuesBuffersAndOverlap) {
    ObjectDatabase db("obj_grow");
    Q::Object o{};
    ASSERT_EQ(db.q.NewObject(1, &o, 0), 0u);
    Table* vars = db.table(1);
    // A value far larger than the allocation: built in a new buffer, the fixed part kept.
    const uint32_t number = 0xA1B2C3D4;
    std::memcpy(o.data, &number, 4);
    Bytes big(20000, 'q');
    big.back() = 0;
    ASSERT_EQ(db.q.PutVariableValues(1, big.data(), 0, 1, 1, &o), 0u);
    EXPECT_EQ(vars->objectLength, vars->minimumLength + big.size() - 1);
    EXPECT_GE(vars->objectCapacity, vars->objectLength + 10);
    EXPECT_EQ(std::memcmp(o.data, &number, 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(o.variableData + 1)), std::string(19999, 'q'));
    // Input that lies in the buffer itself: value b copied into a (growing in place), then the
    // shortened a copied into b.
    ASSERT_EQ(db.q.PutVariableValues(1, nullptr, 0, 1, 1, &o), 0u); // b emptied, room stays
    const Bytes ab = B({'s', 'h', 'o', 'r', 't', 0, 'l', 'o', 'n', 'g', 'e', 'r', '!', 0});
    ASSERT_EQ(db.q.PutVariableValues(1, ab.data(), 0, 0, 2, &o), 0u);
    const uint32_t capacity = vars->objectCapacity;
    ASSERT_EQ(db.q.PutVariableValues(1, o.variableData + 6, 0, 0, 1, &o), 0u);
    EXPECT_EQ(vars->objectCapacity, capacity); // in place
    EXPECT_EQ(std::string(reinterpret_cast<char*>(o.variableData)), "longer!");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(o.variableData + 8)), "longer!");
    ASSERT_EQ(db.q.PutVariableValues(1, o.variableData + 8, 3, 0, 1, &o), EngineResult(ENGINE_INPUT_FORMAT));
    // The resize form: empty values plus extra zeros, the fixed part kept.
    ASSERT_EQ(db.q.PutVariableValues(1, &o, 4), 0u);
    EXPECT_EQ(vars->objectLength, vars->minimumLength + 4);
    EXPECT_EQ(std::memcmp(o.data, &number, 4), 0);
    Bytes expected = EMPTY;
    expected.insert(expected.end(), 4, 0);
    EXPECT_EQ(db.Variable(1), expected);
    EXPECT_LE(vars->objectCapacity, 2 * (vars->minimumLength + 4 + 10)); // the large buffer was given up
    EXPECT_EQ(db.q.PutVariableValues(1, &o, 0xFFFFFFF0u), WindowsResult(ERROR_NOT_ENOUGH_MEMORY));
}

} // namespace
