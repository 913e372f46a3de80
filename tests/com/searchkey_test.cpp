// Search keys from VARIANTs: their bytes for the object ID and the layout rules, and for every
// index kind a key that finds, through the engine, what the engine's own values find.
#include "schema_test_support.h"

#include "com/server/valueconv.h"

#include <cstring>
#include <set>

namespace {

using namespace schematest;
using Q = CQuarnix;

ComModuleLock gKeyLock;

// A one-dimensional VT_ARRAY|VT_VARIANT holding copies of the elements; cleared with Clear.
class KeyArray {
public:
    explicit KeyArray(const std::vector<VARIANT>& elements) {
        VariantInit(&value);
        value.vt = VT_ARRAY | VT_VARIANT;
        value.parray = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<uint32_t>(elements.size()));
        for (int32_t i = 0; i < static_cast<int32_t>(elements.size()); ++i)
            EXPECT_EQ(SafeArrayPutElement(value.parray, &i, const_cast<VARIANT*>(&elements[i])), S_OK);
    }
    ~KeyArray() { VariantClear(&value); }
    KeyArray(const KeyArray&) = delete;
    KeyArray& operator=(const KeyArray&) = delete;
    VARIANT value;
};

std::vector<unsigned char> KeyBytes(const Q::Schema* schema, unsigned index, const VARIANT& key,
                                    bool* present) {
    size_t size = 0;
    std::unique_ptr<unsigned char[]> built = BuildKeyFromVariant(schema, index, key, &size);
    *present = built != nullptr;
    return built ? std::vector<unsigned char>(built.get(), built.get() + size) : std::vector<unsigned char>();
}

std::vector<unsigned char> Bytes(std::initializer_list<int> bytes) {
    std::vector<unsigned char> out;
    for (int b : bytes) out.push_back(static_cast<unsigned char>(b));
    return out;
}

// A VT_DECIMAL of a 64-bit magnitude with the scale and sign bytes as given.
VARIANT Decimal(uint64_t magnitude, uint8_t scale, uint8_t sign) {
    VARIANT v;
    VariantInit(&v);
    v.decVal.Lo64 = magnitude;
    v.decVal.Hi32 = 0;
    v.decVal.scale = scale;
    v.decVal.sign = sign;
    v.vt = VT_DECIMAL; // the type word overlays the decimal's reserved word: set last
    return v;
}

template <class T> std::vector<unsigned char> BytesOf(const T& value) {
    std::vector<unsigned char> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// The object ID key from every integer type, for 32- and 64-bit IDs.
TEST(SearchKeys, ObjectIdFromEachVariantType) {
    Q::Schema narrow{};
    Q::Schema wide{};
    wide.flags = Q::USE_64BIT_OBJECT_IDS;
    KeyArray first({Typed(VT_I8, 42), Typed(VT_I4, 7)});
    KeyArray signedByte({Typed(VT_I1, -1)});
    KeyArray none({});
    struct Case {
        const char* what;
        const Q::Schema* schema;
        VARIANT key;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {"I4 5", &narrow, Typed(VT_I4, 5), Bytes({5, 0, 0, 0})},
        {"I2 -1 keeps 16 bits", &narrow, Typed(VT_I2, -1), Bytes({0xFF, 0xFF, 0, 0})},
        {"UI2", &narrow, Typed(VT_UI2, 0xFFFF), Bytes({0xFF, 0xFF, 0, 0})},
        {"I1 -1 sign-extended", &narrow, Typed(VT_I1, -1), Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {"UI1", &narrow, Typed(VT_UI1, 200), Bytes({200, 0, 0, 0})},
        {"I8 within 32 bits", &narrow, Typed(VT_I8, 7), Bytes({7, 0, 0, 0})},
        {"I8 past 32 bits is refused", &narrow, Typed(VT_I8, (int64_t{1} << 32) + 7), {}},
        {"R8 whole number", &narrow, R8(3.0), Bytes({3, 0, 0, 0})},
        {"R8 with a fraction is refused", &narrow, R8(2.5), {}},
        {"wide R8 whole number", &wide, R8(-2.0), Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"array element I8", &narrow, first.value, Bytes({42, 0, 0, 0})},
        {"array element I1", &narrow, signedByte.value, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {"empty array", &narrow, none.value, Bytes({0, 0, 0, 0})},
        {"wide I4 -1", &wide, Typed(VT_I4, -1), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"wide I1 -1", &wide, Typed(VT_I1, -1), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"wide I2 -2", &wide, Typed(VT_I2, -2), Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"wide UI4 zero-extended", &wide, Typed(VT_UI4, 0xFFFFFFFF),
         Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0})},
        {"wide UI1 zero-extended", &wide, Typed(VT_UI1, 200), Bytes({200, 0, 0, 0, 0, 0, 0, 0})},
        {"wide I8 all 64 bits", &wide, Typed(VT_I8, (int64_t{1} << 40) + 3), Bytes({3, 0, 0, 0, 0, 1, 0, 0})},
        {"wide array element", &wide, first.value, Bytes({42, 0, 0, 0, 0, 0, 0, 0})},
        {"DECIMAL 5", &narrow, Decimal(5, 0, 0), Bytes({5, 0, 0, 0})},
        // A sign or scale byte that no decimal holds is refused, as the coercions refuse it.
        {"DECIMAL with sign byte 0x7F is refused", &narrow, Decimal(5, 0, 0x7F), {}},
        {"DECIMAL with scale 29 is refused", &wide, Decimal(50, 29, 0), {}},
    };
    // A reference is followed once; a VARIANT that refers to itself is no value (ID 0).
    VARIANT self;
    VariantInit(&self);
    self.vt = VT_BYREF | VT_VARIANT;
    self.pvarVal = &self;
    VARIANT five = Typed(VT_I4, 5);
    VARIANT toFive;
    VariantInit(&toFive);
    toFive.vt = VT_BYREF | VT_VARIANT;
    toFive.pvarVal = &five;
    VARIANT chain;
    VariantInit(&chain);
    chain.vt = VT_BYREF | VT_VARIANT;
    chain.pvarVal = &toFive;
    bool followed = false;
    EXPECT_EQ(KeyBytes(&narrow, 0, toFive, &followed), Bytes({5, 0, 0, 0}));
    EXPECT_EQ(KeyBytes(&narrow, 0, self, &followed), Bytes({0, 0, 0, 0}));
    EXPECT_EQ(KeyBytes(&narrow, 0, chain, &followed), Bytes({0, 0, 0, 0}));
    for (const Case& c : cases) {
        bool present = false;
        EXPECT_EQ(KeyBytes(c.schema, 0, c.key, &present), c.bytes) << c.what;
        EXPECT_EQ(present, !c.bytes.empty()) << c.what; // an empty expectation: refused
    }
    bool present = true;
    KeyBytes(nullptr, 0, Typed(VT_I4, 1), &present);
    EXPECT_FALSE(present) << "no schema, no key";
}

// ---- Against the engine --------------------------------------------------------------------

using valueconv::kTicksPerDay;

// An automation date's number for a day number (days since 1 January 1601): 30 December 1899
// is day 109205.
int32_t Serial(uint32_t day) {
    return static_cast<int32_t>(day) - 109205;
}

// The table "keys": fixed fields of many types, a RECT, an ASTR and a USTR, with a B+Tree
// (INT32, ASTR, INT32), a B+Tree over the other scalar types, a spatial tree, and temporal
// trees over two DATE and two FILETIME fields.
enum Field : int32_t {
    N,
    M,
    FLAG,
    SMALL,
    U16_FIELD,
    BIG,
    REAL,
    DAY,
    WHEN,
    UNTIL,
    START,
    FINISH,
    BOX,
    CODE,
    REAL4,
    U64,
    NAME,
    WIDE
};

struct Row {
    int32_t n, m;
    bool flag;
    int16_t small;
    uint16_t u16;
    int64_t big;
    double real;
    uint32_t day;
    uint64_t when, until;
    uint32_t start, finish;
    int32_t box[4];
    uint8_t code;
    float real4;
    uint64_t u64;
    std::string name; // 8-bit
    std::u16string wide;
};

Row MakeRow(int i) {
    Row r;
    r.n = 10 * i;
    r.m = -i;
    r.flag = (i & 1) != 0;
    r.small = static_cast<int16_t>(-100 * i);
    r.u16 = static_cast<uint16_t>(60000 + i);
    r.big = -(int64_t{1} << 40) * i;
    r.real = 1.5 * i;
    r.day = 154000 + i;
    r.when = (uint64_t{154000} + i) * kTicksPerDay + 3600ull * 10000000 * i;
    r.until = r.when + kTicksPerDay;
    r.start = 154000 + 10 * i;
    r.finish = r.start + 5;
    r.box[0] = -10 * i;
    r.box[1] = -10 * i;
    r.box[2] = -10 * i + 3;
    r.box[3] = -10 * i + 3;
    r.code = static_cast<uint8_t>(i);
    r.real4 = 0.25f * i;
    r.u64 = 0xF000000000000000ull + i;
    r.name = "n\xE4me" + std::to_string(i);
    r.wide = u"w\u00EFde\u4E00" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    return r;
}

class KeyTable {
public:
    KeyTable() : db("keys") {
        EXPECT_EQ(db.q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        Ref<ITableSchema> schema;
        MakeSchema(&gKeyLock, u"keys",
                   {{Q::INT32, u"n", {}},
                    {Q::INT32, u"m", {}},
                    {Q::BOOL, u"flag", {}},
                    {Q::INT16, u"small", {}},
                    {Q::UINT16, u"u16", {}},
                    {Q::INT64, u"big", {}},
                    {Q::FLOAT64, u"real", {}},
                    {Q::DATE, u"day", {}},
                    {Q::FILETIME, u"when", {}},
                    {Q::FILETIME, u"until", {}},
                    {Q::DATE, u"start", {}},
                    {Q::DATE, u"finish", {}},
                    {Q::RECT, u"box", {}},
                    {Q::UINT8, u"code", {}},
                    {Q::FLOAT32, u"real4", {}},
                    {Q::UINT64, u"u64", {}},
                    {Q::ASTR, u"name", {}},
                    {Q::USTR, u"wide", {}}},
                   {{Q::B_TREE, {{N, 0}, {NAME, 0}, {M, 0}}},
                    {Q::B_TREE,
                     {{FLAG, 0},
                      {SMALL, 0},
                      {U16_FIELD, 0},
                      {BIG, 0},
                      {REAL, 0},
                      {DAY, 0},
                      {WHEN, 0},
                      {CODE, 0},
                      {REAL4, 0},
                      {U64, 0},
                      {WIDE, 0}}},
                    {Q::S_TREE, {{BOX, 0}}},
                    {Q::T_TREE, {{START, 0}, {FINISH, 0}}},
                    {Q::T_TREE, {{WHEN, 0}, {UNTIL, 0}}}},
                   0, &schema);
        SchemaBlock block;
        EXPECT_TRUE(BuildSchemaFromTableSchema(schema.get(), block));
        EXPECT_EQ(db.q.CreateTable(block.Get(), &tableId), 0u) << db.Error();
        stored = db.Schema(tableId);
        for (int i = 1; i <= 3; ++i) ids.push_back(Add(MakeRow(i)));
        EXPECT_EQ(db.q.CommitTransaction(false), 0u) << db.Error();
        EXPECT_EQ(db.q.EndTransaction(), 0u) << db.Error();
    }

    const Q::Schema* Schema() const { return AsSchema(stored); }

    template <class T> void Put(unsigned char* data, Field field, const T& value) {
        std::memcpy(data + Schema()->fields[field].offset, &value, sizeof value);
    }

    long long Add(const Row& r) {
        Q::Object o{};
        EXPECT_EQ(db.q.NewObject(tableId, &o, 0), 0u) << db.Error();
        Put(o.data, N, r.n);
        Put(o.data, M, r.m);
        Put(o.data, FLAG, static_cast<uint8_t>(r.flag));
        Put(o.data, SMALL, r.small);
        Put(o.data, U16_FIELD, r.u16);
        Put(o.data, BIG, r.big);
        Put(o.data, REAL, r.real);
        Put(o.data, DAY, r.day);
        Put(o.data, WHEN, r.when);
        Put(o.data, UNTIL, r.until);
        Put(o.data, START, r.start);
        Put(o.data, FINISH, r.finish);
        Put(o.data, BOX, r.box);
        Put(o.data, CODE, r.code);
        Put(o.data, REAL4, r.real4);
        Put(o.data, U64, r.u64);
        std::vector<unsigned char> variable(r.name.begin(), r.name.end());
        variable.push_back(0);
        for (char16_t unit : r.wide) {
            variable.push_back(static_cast<unsigned char>(unit & 0xFF));
            variable.push_back(static_cast<unsigned char>(unit >> 8));
        }
        variable.push_back(0);
        variable.push_back(0);
        EXPECT_EQ(db.q.PutVariableValues(tableId, variable.data(), static_cast<unsigned>(variable.size()), 0,
                                         2, &o),
                  0u)
            << db.Error();
        EXPECT_EQ(db.q.AddObject(tableId, &o, 0), 0u) << db.Error();
        return o.objectId;
    }

    // The object an equal-key read finds through the index, or 0.
    long long ReadEqual(unsigned index, const void* key) {
        Q::Object o{};
        const uint64_t r =
            db.q.ReadObject(tableId, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_LOCK), &o, index, key, nullptr);
        return r == 0 ? o.objectId : 0;
    }

    // The IDs a search by two values... given as one buffer finds.
    std::set<long long> Search(unsigned index, const void* values) {
        long long count = -1;
        EXPECT_EQ(db.q.SearchIndex(tableId, index, values, 0u, Q::EQUALTO, &count), 0u) << db.Error();
        std::set<long long> found;
        Q::Object o{};
        for (Q::Mode mode = Q::FIRST; db.q.ReadObject(tableId, static_cast<Q::Mode>(mode | Q::NO_LOCK), &o,
                                                      index, nullptr, nullptr) == 0;
             mode = Q::NEXT)
            found.insert(o.objectId);
        EXPECT_EQ(found.size(), static_cast<size_t>(count));
        return found;
    }

    Database db;
    unsigned tableId = 0;
    std::vector<unsigned char> stored;
    std::vector<long long> ids;
};

// A stored FILETIME as the database object reads it (a local-time VT_DATE).
DATE AsDate(uint64_t fileTime) {
    DATE date = 0;
    EXPECT_TRUE(valueconv::FileTimeToDate(fileTime, &date));
    return date;
}

// A stored DATE day as the database object reads it (noon UTC of that day, in local time).
DATE DayAsDate(uint32_t day) {
    return AsDate(uint64_t{day} * kTicksPerDay + kTicksPerDay / 2);
}

TEST(SearchKeys, BTreeKeysFindWhatTheEngineStored) {
    KeyTable t;
    ASSERT_EQ(t.db.q.BeginTransaction(Q::SHARED, 1000), 0u);
    ASSERT_EQ(t.db.q.OpenTable(t.tableId), 0u) << t.db.Error();
    const Row r = MakeRow(2);
    std::u16string name16; // 8-bit units as UTF-16
    for (unsigned char c : r.name) name16.push_back(c);
    Bstr name(name16.c_str()), wide(r.wide.c_str());

    // (INT32, ASTR, INT32): the value record is 4 + text + 1 + 4 bytes.
    KeyArray first({Typed(VT_I4, r.n), BorrowedText(name), Typed(VT_I4, r.m)});
    bool present = false;
    std::vector<unsigned char> bytes = KeyBytes(t.Schema(), 1, first.value, &present);
    std::vector<unsigned char> expected = BytesOf(r.n);
    expected.insert(expected.end(), r.name.begin(), r.name.end());
    expected.push_back(0);
    const std::vector<unsigned char> m = BytesOf(r.m);
    expected.insert(expected.end(), m.begin(), m.end());
    EXPECT_EQ(bytes, expected);
    std::unique_ptr<unsigned char[]> key = BuildKeyFromVariant(t.Schema(), 1, first.value);
    EXPECT_EQ(t.ReadEqual(1, key.get()), t.ids[1]);

    // Every other scalar type, dates as VT_DATE.
    VARIANT flag = Typed(VT_BOOL, 0);
    flag.boolVal = r.flag ? -1 : 0;
    VARIANT real4;
    VariantInit(&real4);
    real4.vt = VT_R4;
    real4.fltVal = r.real4;
    const DATE day = DayAsDate(r.day);
    const DATE when = AsDate(r.when);
    KeyArray second({flag, Typed(VT_I2, r.small), Typed(VT_UI2, r.u16), Typed(VT_I8, r.big), R8(r.real),
                     Date(day), Date(when), Typed(VT_UI1, r.code), real4,
                     Typed(VT_UI8, static_cast<int64_t>(r.u64)), BorrowedText(wide)});
    key = BuildKeyFromVariant(t.Schema(), 2, second.value);
    EXPECT_EQ(t.ReadEqual(2, key.get()), t.ids[1]);
    // The same with the dates as integers: the DATE an automation date's number, as a write
    // takes it, the FILETIME as it stands.
    KeyArray integers({flag, Typed(VT_I2, r.small), Typed(VT_UI2, r.u16), Typed(VT_I8, r.big), R8(r.real),
                       Typed(VT_I4, Serial(r.day)), Typed(VT_I8, static_cast<int64_t>(r.when)),
                       Typed(VT_UI1, r.code), real4, Typed(VT_UI8, static_cast<int64_t>(r.u64)),
                       BorrowedText(wide)});
    key = BuildKeyFromVariant(t.Schema(), 2, integers.value);
    EXPECT_EQ(t.ReadEqual(2, key.get()), t.ids[1]);

    // Numbers of another width or kind take their place when they fit exactly: an INT16 given
    // VT_I4, an INT64 given VT_R8, a FLOAT32 given VT_R8 that it holds exactly.
    KeyArray coerced({flag, Typed(VT_I4, r.small), Typed(VT_I4, r.u16), R8(static_cast<double>(r.big)),
                      R8(r.real), Typed(VT_I8, Serial(r.day)), Typed(VT_I8, static_cast<int64_t>(r.when)),
                      Typed(VT_I4, r.code), R8(r.real4), Typed(VT_UI8, static_cast<int64_t>(r.u64)),
                      BorrowedText(wide)});
    HRESULT refused = E_FAIL;
    key = BuildKeyFromVariant(t.Schema(), 2, coerced.value, nullptr, &refused);
    EXPECT_EQ(refused, S_OK);
    EXPECT_EQ(t.ReadEqual(2, key.get()), t.ids[1]);
    // The INT32 places of index 1 given VT_I8 and VT_R8.
    KeyArray widths({Typed(VT_I8, r.n), BorrowedText(name), R8(r.m)});
    key = BuildKeyFromVariant(t.Schema(), 1, widths.value, nullptr, &refused);
    EXPECT_EQ(refused, S_OK);
    EXPECT_EQ(t.ReadEqual(1, key.get()), t.ids[1]);
    // A value that does not fit its place is refused, not cut: no key.
    struct Refusal {
        VARIANT element;
        HRESULT expected;
    } refusals[] = {
        {Typed(VT_I8, int64_t{1} << 40), DISP_E_OVERFLOW},
        {R8(0.5), DISP_E_OVERFLOW},
        {R8(3e10), DISP_E_OVERFLOW},
        {Typed(VT_UI4, 0x80000000), DISP_E_OVERFLOW},
        {BorrowedText(name), DISP_E_TYPEMISMATCH},
        {Decimal(20, 0, 0x7F), E_INVALIDARG},
        {Decimal(200, 29, 0), E_INVALIDARG},
    };
    for (const Refusal& c : refusals) {
        KeyArray bad({c.element, BorrowedText(name), Typed(VT_I4, r.m)});
        key = BuildKeyFromVariant(t.Schema(), 1, bad.value, nullptr, &refused);
        EXPECT_EQ(refused, c.expected) << c.element.vt;
        EXPECT_FALSE(key);
    }
    // An array of VARIANTs in two dimensions is refused, not taken as a missing key.
    alignas(SAFEARRAY) unsigned char storage[sizeof(SAFEARRAY) + sizeof(SAFEARRAYBOUND)] = {};
    SAFEARRAY* grid = reinterpret_cast<SAFEARRAY*>(storage);
    VARIANT cells[4] = {Typed(VT_I4, r.n), Typed(VT_I4, r.n), Typed(VT_I4, r.m), Typed(VT_I4, r.m)};
    grid->cDims = 2;
    grid->cbElements = sizeof(VARIANT);
    grid->pvData = cells;
    grid->rgsabound[0] = {2, 0};
    const SAFEARRAYBOUND rows{2, 0};
    std::memcpy(storage + sizeof(SAFEARRAY), &rows, sizeof rows);
    VARIANT gridKey;
    VariantInit(&gridKey);
    gridKey.vt = VT_ARRAY | VT_VARIANT;
    gridKey.parray = grid;
    key = BuildKeyFromVariant(t.Schema(), 1, gridKey, nullptr, &refused);
    EXPECT_EQ(refused, E_INVALIDARG);
    EXPECT_FALSE(key);

    // A short array fills the first places and leaves the rest zero: 4 + 1 + 4 bytes.
    KeyArray shortKey({Typed(VT_I4, r.n)});
    bytes = KeyBytes(t.Schema(), 1, shortKey.value, &present);
    EXPECT_EQ(bytes, Bytes({20, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The first place, compared alone, finds the object.
    Q::Object o{};
    key = BuildKeyFromVariant(t.Schema(), 1, shortKey.value);
    ASSERT_EQ(t.db.q.ReadObject(t.tableId, static_cast<Q::Mode>(Q::GREATER_EQUALTO | Q::NO_LOCK), &o, 1,
                                key.get(), nullptr),
              0u)
        << t.db.Error();
    EXPECT_EQ(o.objectId, t.ids[1]);

    // No key: index past the last, a plain value for a B+Tree, no schema.
    KeyBytes(t.Schema(), 6, first.value, &present);
    EXPECT_FALSE(present);
    KeyBytes(t.Schema(), 1, Typed(VT_I4, 20), &present);
    EXPECT_FALSE(present);
    // An array whose type word claims VARIANT elements it does not hold is not read.
    VARIANT mislabelled;
    VariantInit(&mislabelled);
    mislabelled.vt = VT_ARRAY | VT_VARIANT;
    mislabelled.parray = SafeArrayCreateVector(VT_I4, 0, 3);
    KeyBytes(t.Schema(), 1, mislabelled, &present);
    EXPECT_FALSE(present);
    SafeArrayDestroy(mislabelled.parray);
    EXPECT_EQ(t.db.q.EndTransaction(), 0u);
}

TEST(SearchKeys, SpatialAndTemporalKeysSearchLikeTheEnginesValues) {
    KeyTable t;
    ASSERT_EQ(t.db.q.BeginTransaction(Q::SHARED, 1000), 0u);
    ASSERT_EQ(t.db.q.OpenTable(t.tableId), 0u) << t.db.Error();
    const Row r = MakeRow(2);
    bool present = false;

    // A box given with VT_I2, VT_I4 and VT_I1 values (negative coordinates sign-extended).
    KeyArray box(
        {Typed(VT_I2, r.box[0]), Typed(VT_I4, r.box[1]), Typed(VT_I1, r.box[2]), Typed(VT_I8, r.box[3])});
    std::vector<unsigned char> bytes = KeyBytes(t.Schema(), 3, box.value, &present);
    EXPECT_EQ(bytes, BytesOf(r.box));
    std::unique_ptr<unsigned char[]> key = BuildKeyFromVariant(t.Schema(), 3, box.value);
    const std::set<long long> byKey = t.Search(3, key.get());
    EXPECT_EQ(byKey, t.Search(3, r.box));
    EXPECT_TRUE(byKey.count(t.ids[1]));

    // Two DATE bounds, as a VT_DATE and as an automation date's number.
    const uint32_t days[2] = {r.start, r.finish};
    KeyArray dates({Date(DayAsDate(r.start)), Typed(VT_I4, Serial(r.finish))});
    EXPECT_EQ(KeyBytes(t.Schema(), 4, dates.value, &present), BytesOf(days));
    key = BuildKeyFromVariant(t.Schema(), 4, dates.value);
    EXPECT_EQ(t.Search(4, key.get()), t.Search(4, days));
    EXPECT_TRUE(t.Search(4, days).count(t.ids[1]));

    // Two FILETIME bounds.
    const uint64_t times[2] = {r.when, r.until};
    KeyArray fileTimes(
        {Typed(VT_I8, static_cast<int64_t>(r.when)), Typed(VT_UI8, static_cast<int64_t>(r.until))});
    EXPECT_EQ(KeyBytes(t.Schema(), 5, fileTimes.value, &present), BytesOf(times));
    key = BuildKeyFromVariant(t.Schema(), 5, fileTimes.value);
    EXPECT_EQ(t.Search(5, key.get()), t.Search(5, times));
    EXPECT_TRUE(t.Search(5, times).count(t.ids[1]));
    EXPECT_EQ(t.db.q.EndTransaction(), 0u);
}

// A number on a DATE place means the day that IDatabaseObject::Write stores for it: VT_I4
// 45366 is 15 March 2024 (an automation date), in a B+Tree key and in a temporal key alike.
TEST(SearchKeys, ANumberOnADateKeyIsTheDayAWriteStores) {
    Q::SchemaField day{};
    day.type = Q::DATE;
    std::vector<uint8_t> written(4);
    VARIANT given = Typed(VT_I4, 45366);
    ASSERT_EQ(valueconv::StoreFixed(day, given, written.data()), S_OK);
    uint32_t stored = 0;
    std::memcpy(&stored, written.data(), 4);
    Q::SchemaField fields[1] = {day};
    Q::SchemaSegment segment{0, 0};
    Q::SchemaSegment bounds[2] = {{0, 0}, {0, 0}};
    Q::SchemaIndex indexes[2] = {};
    indexes[0].type = Q::B_TREE;
    indexes[0].segmentTotal = 1;
    indexes[0].segments = &segment;
    indexes[1].type = Q::T_TREE;
    indexes[1].segmentTotal = 2;
    indexes[1].length = 2;
    indexes[1].segments = bounds;
    Q::Schema schema{};
    schema.fieldTotal = 1;
    schema.fields = fields;
    schema.indexTotal = 2;
    schema.indexes = indexes;
    for (VARIANT number : {Typed(VT_I4, 45366), Typed(VT_UI4, 45366), Typed(VT_I8, 45366), R8(45366.0),
                           Date(45366.75)}) {
        KeyArray key({number});
        bool present = false;
        EXPECT_EQ(KeyBytes(&schema, 1, key.value, &present), BytesOf(stored)) << number.vt;
        KeyArray both({number, number});
        const uint32_t twice[2] = {stored, stored};
        EXPECT_EQ(KeyBytes(&schema, 2, both.value, &present), BytesOf(twice)) << number.vt;
    }
    // 15 March 2024 counted from 1 January 1601.
    EXPECT_EQ(stored, 45366u + 109205u);
}

// Dates a month apart (converted as writes convert them); list and pattern indexes take no key; sub-field
// segments follow the engine's field-record numbering at every level.
TEST(SearchKeys, DatesListIndexesAndSubFieldNumbers) {
    Q::SchemaSegment dateSegments[2] = {{0, 0}, {1, 0}};
    Q::SchemaIndex indexes[4] = {};
    indexes[0].type = Q::T_TREE;
    indexes[0].segmentTotal = 2;
    indexes[0].length = 2;
    indexes[0].segments = dateSegments;
    indexes[1].type = Q::A_LIST;
    indexes[2].type = Q::W_LIST;
    indexes[3].type = Q::PATTERN;
    Q::Schema schema{};
    schema.indexTotal = 4;
    schema.indexes = indexes;
    SYSTEMTIME january1{2024, 1, 1, 1, 12, 0, 0, 0}, january31{2024, 1, 3, 31, 12, 0, 0, 0};
    DATE a = 0, b = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&january1, &a));
    ASSERT_TRUE(SystemTimeToVariantTime(&january31, &b));
    KeyArray month({Date(a), Date(b)});
    bool present = false;
    std::vector<unsigned char> bytes = KeyBytes(&schema, 1, month.value, &present);
    ASSERT_EQ(bytes.size(), 8u);
    uint32_t days[2];
    std::memcpy(days, bytes.data(), 8);
    EXPECT_EQ(days[1] - days[0], 30u);
    uint64_t written = 0;
    ASSERT_TRUE(valueconv::DateToFileTime(a, &written));
    EXPECT_EQ(days[0], written / kTicksPerDay) << "the day a write of the same date stores";
    for (unsigned index = 2; index <= 4; ++index) {
        KeyBytes(&schema, index, month.value, &present);
        EXPECT_FALSE(present) << index;
    }

    // A: INT32, S: SUB_TABLE {x: INT16, T: SUB_TABLE {p: INT64}}, B: SUB_TABLE {y: UINT8}.
    Database db("subfields");
    ASSERT_EQ(db.q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
    Ref<ITableSchema> nested;
    MakeSchema(&gKeyLock, u"nested",
               {{Q::INT32, u"A", {}},
                {Q::SUB_TABLE, u"S", {{Q::INT16, u"x", {}}, {Q::SUB_TABLE, u"T", {{Q::INT64, u"p", {}}}}}},
                {Q::SUB_TABLE, u"B", {{Q::UINT8, u"y", {}}}}},
               {{Q::B_TREE, {{0, 0}}}}, 0, &nested);
    SchemaBlock block;
    ASSERT_TRUE(BuildSchemaFromTableSchema(nested.get(), block));
    unsigned tableId = 0;
    ASSERT_EQ(db.q.CreateTable(block.Get(), &tableId), 0u) << db.Error();
    std::vector<unsigned char> stored = db.Schema(tableId);
    Q::Schema copy = *AsSchema(stored);
    // Numbers: 0 A, 1 S, 2 B, 3 x, 4 T, 5 p, 6 y, 7 none.
    Q::SchemaSegment segments[4] = {{6, 0}, {5, 0}, {3, 0}, {7, 0}};
    Q::SchemaIndex index{};
    index.type = Q::B_TREE;
    index.segmentTotal = 4;
    index.segments = segments;
    copy.indexTotal = 1;
    copy.indexes = &index;
    KeyArray values({Typed(VT_UI1, 9), Typed(VT_I8, -2), Typed(VT_I2, 3), Typed(VT_I4, 4)});
    bytes = KeyBytes(&copy, 1, values.value, &present);
    EXPECT_EQ(bytes, Bytes({9, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0}));
}

} // namespace
