// An early-bound C++ client of QuarnixLib that links the COM runtime only and uses the client
// header: it creates the engine by ProgID, creates a database, builds a schema with the field
// and index collections, creates and opens a table, writes every field type, adds, commits and
// reads back by ID and by a B+Tree key of (INT32, ASTR, INT32) segments, checks the error
// information of failures, reads and writes a DATE and a FILETIME again unchanged in a zone
// far from UTC (Pacific/Kiritimati, UTC+14), reads with the new schema after SetTableSchema,
// and fills row 2 of an empty sub-table.
#include "client_support.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace clienttest;

// The fields of the test table: every type once (INT32 twice), fixed ones first.
struct FieldSpec {
    // The tests also reach a field by this name through ReadField and WriteField, and the match is
    // case-sensitive: "title" is found, "Title" is not.
    const char16_t* name;
    // In this table the fixed fields have odd codes and the variable ones even codes. Code 10
    // marks the field that BuildSchema gives a nested field list.
    uint32_t type;
    // Zero except for "bytes", whose 8 is why its value reads back as 8 bytes however few were
    // written.
    uint32_t length;
};
// An entry's position is its field number, which the tests write as literals (7 is "n", 20 is "m",
// 21 is "name"). Inserting or moving an entry shifts those numbers, the segment list in
// BuildSchema and the constants below.
const FieldSpec kFields[] = {
    {u"flag", 3, 0},   {u"c8", 5, 0},     {u"c16", 7, 0},    {u"i8", 9, 0},    {u"u8", 11, 0},
    {u"i16", 13, 0},   {u"u16", 15, 0},   {u"n", 17, 0},     {u"u32", 19, 0},  {u"i64", 21, 0},
    {u"u64", 23, 0},   {u"f32", 25, 0},   {u"f64", 27, 0},   {u"day", 31, 0},  {u"stamp", 33, 0},
    {u"oid", 35, 0},   {u"oid64", 43, 0}, {u"bytes", 37, 8}, {u"box", 39, 0},  {u"cube", 41, 0},
    {u"m", 17, 0},     {u"name", 2, 0},   {u"title", 4, 0},  {u"small", 6, 0}, {u"blob", 8, 0},
    {u"path2", 12, 0}, {u"path3", 14, 0}, {u"rows", 10, 0},
};
// 28 here. As numbering starts at 0 this is also the first number out of bounds, and the number a
// field appended to the schema gets.
constexpr uint32_t kFieldCount = sizeof kFields / sizeof kFields[0];
// Calls that count variable fields only take the field number less this one: "title" is 22 - 21 =
// 1 for ReadVariable.
constexpr uint32_t kFirstVariable = 21; // "name"
constexpr uint32_t kRows = 27;          // the SUB_TABLE, variable field 6
// The comparison passed to ReadObject by the key coercion test; the other tests ask the engine for
// theirs with get_EQUALTO.
constexpr uint32_t kEqualTo = 40;

// Turns calendar parts into an OLE date, days since 30 December 1899 with the time as the
// fraction, without any zone conversion: noon on 15 March 2024 gives 45366.5. The zero between
// month and day is the day of the week.
double LocalDate(int year, int month, int day, int hour, int minute, int second) {
    SYSTEMTIME time{static_cast<WORD>(year),
                    static_cast<WORD>(month),
                    0,
                    static_cast<WORD>(day),
                    static_cast<WORD>(hour),
                    static_cast<WORD>(minute),
                    static_cast<WORD>(second),
                    0};
    double date = 0;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(SystemTimeToVariantTime(&time, &date));
    return date;
}

// Fixture that adds a fixed time zone and one engine object to the registered server of its base.
// Each test starts with no database, so it calls CreateTable first.
class EarlyBound : public QuarnixClient {
protected:
    // The zone is set before the base loads the server and before the engine exists, so no date
    // conversion runs in the zone of the machine.
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        // Copied at once, since setenv below may invalidate the pointer that getenv returned.
        savedZone_ = zone ? zone : "";
        // Tells an unset TZ from an empty one, which savedZone_ alone cannot, so that TearDown can
        // restore either.
        hadZone_ = zone != nullptr;
        setenv("TZ", "Pacific/Kiritimati", 1);
        // Makes the C library take up the changed TZ now.
        tzset();
        // Must come before Create, which needs COM initialised and the ProgID registered.
        QuarnixClient::SetUp();
        quarnix_ = Create<IQuarnix>(u"QuarnixLib.Quarnix", IID_IQuarnix);
        // A fatal failure here skips the test body but not TearDown, which is why TearDown checks
        // the pointer for null.
        ASSERT_NE(quarnix_, nullptr);
    }
    void TearDown() override {
        // The engine goes before the base's TearDown, because no COM object may be released after
        // CoUninitialize.
        if (quarnix_) quarnix_->Release();
        QuarnixClient::TearDown();
        if (hadZone_)
            setenv("TZ", savedZone_.c_str(), 1);
        else
            unsetenv("TZ");
        // Without this the C library could keep the test zone for later tests in the same process.
        tzset();
    }

    // The test table's schema: the fields above and a B+Tree over (n, name, m).
    ITableSchema* BuildSchema() {
        // The caller gets this reference and must release it. The checks are EXPECT because the
        // function returns a value.
        ITableSchema* schema = Create<ITableSchema>(u"QuarnixLib.TableSchema", IID_ITableSchema);
        EXPECT_EQ(schema->put_tableName(Bstr(u"things")), S_OK);
        // The field list belongs to the schema and is filled in place, so there is no call to put
        // it back. The reference from get_fields is released once the fields are in.
        IFieldList* fields = nullptr;
        EXPECT_EQ(schema->get_fields(&fields), S_OK);
        // The nested list is an object of its own, attached when the field of type 10 is added.
        // The order of its Add calls numbers the sub-fields: "x" is 0 and "label" is 1, as
        // WriteSubTable and ReadSubTable use them.
        IFieldList* rows = Create<IFieldList>(u"QuarnixLib.FieldList", IID_IFieldList);
        IObjectField* added = nullptr;
        EXPECT_EQ(rows->Add(17, 0, 0, Bstr(u"x"), nullptr, &added), S_OK);
        // Each Add hands out a reference to the new element. It is released before the variable is
        // used again, or it would leak.
        added->Release();
        EXPECT_EQ(rows->Add(4, 0, 0, Bstr(u"label"), nullptr, &added), S_OK);
        added->Release();
        for (const FieldSpec& f : kFields) {
            // Fields are added in table order, which makes array positions and field numbers
            // agree. Only "rows" passes the nested list; the rest pass null.
            EXPECT_EQ(fields->Add(f.type, 0, f.length, Bstr(f.name), f.type == 10 ? rows : nullptr, &added),
                      S_OK);
            added->Release();
        }
        rows->Release();
        int32_t count = 0;
        EXPECT_EQ(fields->get_Count(&count), S_OK);
        // Counts the top-level fields alone: 28, without the two sub-fields of "rows".
        EXPECT_EQ(count, static_cast<int32_t>(kFieldCount));
        fields->Release();

        IIndexSegmentList* segments =
            Create<IIndexSegmentList>(u"QuarnixLib.IndexSegmentList", IID_IIndexSegmentList);
        // This order is the order of the values in a key: n, then name, then m, although m (20)
        // has a lower field number than name (21). Key arrays in the tests must follow it.
        for (int32_t field : {7, 21, 20}) {
            IIndexSegment* segment = nullptr;
            EXPECT_EQ(segments->Add(field, 0, &segment), S_OK);
            segment->Release();
        }
        IIndexList* indexes = nullptr;
        EXPECT_EQ(schema->get_indexes(&indexes), S_OK);
        // Starts at a value other than the expected 0, so the check below fails if the call writes
        // nothing.
        uint8_t bTree = 99;
        EXPECT_EQ(quarnix_->get_B_TREE(&bTree), S_OK);
        EXPECT_EQ(bTree, 0);
        IIndex* index = nullptr;
        // The schema's first index. ReadObject addresses it as 1, because 0 there means a lookup
        // by ID.
        EXPECT_EQ(indexes->Add(0, bTree, 0, 0, 0, segments, &index), S_OK);
        index->Release();
        indexes->Release();
        segments->Release();
        return schema;
    }

    // Creates the database and the table (open, in an exclusive transaction).
    uint32_t CreateTable() {
        // Returns the table's ID and leaves the transaction running: the caller either works in it
        // or ends it before beginning another.
        uint32_t exclusive = 0;
        EXPECT_EQ(quarnix_->get_EXCLUSIVE(&exclusive), S_OK);
        EXPECT_EQ(quarnix_->CreateDatabase(Bstr(Database("early.qst").c_str())), S_OK) << LastError();
        EXPECT_EQ(quarnix_->BeginTransaction(exclusive, 5000), S_OK) << LastError();
        ITableSchema* schema = BuildSchema();
        uint32_t table = 0;
        // Creating a table does not open it, which the GetObject call below confirms before
        // OpenTable runs.
        EXPECT_EQ(quarnix_->CreateTable(schema, &table), S_OK) << LastError();
        schema->Release();
        IDatabaseObject* none = nullptr;
        EXPECT_EQ(quarnix_->GetObject(table, &none), E_FAIL); // not open through this object yet
        EXPECT_EQ(LastError(), "QuarnixLib.Quarnix.1|Table not open.");
        EXPECT_EQ(quarnix_->OpenTable(table), S_OK) << LastError();
        return table;
    }

    // Takes over the value: the parameter is a shallow copy that shares the caller's string or
    // array, and clearing it frees them. A caller must not use or clear the VARIANT afterwards,
    // nor pass a borrowed BSTR.
    void Write(IDatabaseObject* object, uint32_t field, VARIANT value) {
        EXPECT_EQ(object->Write(field, value), S_OK) << "field " << field << ": " << LastError();
        // Reached even when the write failed, since EXPECT does not leave the function.
        VariantClear(&value);
    }

    // Holds one reference, taken in SetUp and released in TearDown. Null when creation failed.
    IQuarnix* quarnix_ = nullptr;
    std::string savedZone_;
    bool hadZone_ = false;
};

// Fills one record in an exclusive transaction, commits it and ends the transaction, then reads it
// in a shared one, so the values checked are stored ones and not those left in the object that was
// written.
TEST_F(EarlyBound, WritesEveryFieldTypeAndReadsItBackByIdAndByKey) {
    const uint32_t table = CreateTable();
    IDatabaseObject* object = nullptr;
    ASSERT_EQ(quarnix_->NewObject(table, &object), S_OK) << LastError();

    // Goes into both "day" and "stamp": the first reads back with the time replaced by noon, the
    // second with 14:30:10 intact.
    const double stamp = LocalDate(2024, 3, 15, 14, 30, 10);
    // Built by hand because Typed takes a signed 64-bit value and this is the largest unsigned
    // one, 2^64 - 1.
    VARIANT u64;
    VariantInit(&u64);
    u64.vt = VT_UI8;
    u64.ullVal = 18446744073709551615ull;
    Write(object, 0, Bool(true));
    Write(object, 1, I4(65));
    // Does not fit a byte, so storing it as 8-bit text would show on reading.
    Write(object, 2, I4(0x263A));
    Write(object, 3, I4(-5));
    // Unsigned fields get values above the signed limit of their width (200 over 127, 60000 over
    // 32767, 4000000000 over 2147483647), so a read that took them as signed would come back
    // negative.
    Write(object, 4, I4(200));
    Write(object, 5, I4(-300));
    Write(object, 6, I4(60000));
    Write(object, 7, I4(7));
    Write(object, 8, I8(4000000000ll));
    Write(object, 9, I8(-1234567890123ll));
    Write(object, 10, u64);
    // 1.5 and 2.25 are exact in binary, so the reads can be compared with plain equality, even for
    // the 32-bit field.
    Write(object, 11, R8(1.5));
    Write(object, 12, R8(2.25));
    Write(object, 13, Date(stamp));
    Write(object, 14, Date(stamp));
    Write(object, 15, I4(123));
    Write(object, 16, I8(1ll << 40));
    // Three bytes for a fixed field of eight: the rest reads back as zeros. The variable byte
    // fields 23 and 24 keep the exact length they are given.
    Write(object, 17, Array<uint8_t>(VT_UI1, {1, 2, 3}));
    Write(object, 18, Array<int32_t>(VT_I4, {1, -2, 3, 4}));
    Write(object, 19, Array<int32_t>(VT_I4, {1, 2, 3, 4, 5, 6}));
    Write(object, 20, Text(u"9")); // a text that is a number is coerced
    Write(object, 21, Text(u"alpha"));
    Write(object, 22, Text(u"\u03A9mega"));
    Write(object, 23, Array<uint8_t>(VT_UI1, {9, 8, 7}));
    Write(object, 24, Array<uint8_t>(VT_UI1, {1, 2, 3, 4, 5}));
    Write(object, 25, Array<int32_t>(VT_I4, {10, 20, 30, 40}));
    Write(object, 26, Array<int32_t>(VT_I4, {1, 2, 3, 4, 5, 6}));
    // Row 2 of the empty sub-table: rows 0 and 1 are made with empty values.
    ASSERT_EQ(object->WriteSubTable(kRows - kFirstVariable, 2, 0, I4(77)), S_OK) << LastError();
    // Kept in a variable because WriteSubTable, unlike the Write helper, leaves its value for the
    // caller to clear.
    VARIANT label = Text(u"third");
    ASSERT_EQ(object->WriteSubTable(kRows - kFirstVariable, 2, 1, label), S_OK) << LastError();
    VariantClear(&label);

    // A failed coercion is refused and stores nothing.
    VARIANT notNumber = Text(u"abc");
    // Field 7 is an INT32 and already holds 7; the read of field 7 further down confirms that it
    // still does.
    EXPECT_EQ(object->Write(7, notNumber), DISP_E_TYPEMISMATCH);
    VariantClear(&notNumber);
    // Failures name the database object and its interface.
    Var out;
    // 28 is one past the last field, number 27.
    EXPECT_EQ(object->Read(kFieldCount, &out), E_FAIL);
    EXPECT_EQ(LastError(), "QuarnixLib.DatabaseObject.1|Field out of bounds");
    IErrorInfo* info = nullptr;
    // The failure is repeated because LastError above took the error information off the thread
    // with GetErrorInfo, leaving nothing to ask for the interface.
    EXPECT_EQ(object->Read(kFieldCount, &out), E_FAIL);
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    GUID iid{};
    info->GetGUID(&iid);
    EXPECT_TRUE(iid == IID_IDatabaseObject);
    info->Release();

    IDatabaseObject* added = nullptr;
    // Stores the record filled so far. The ID is read after this call, and the commit follows.
    ASSERT_EQ(quarnix_->AddObject(table, 0, &added), S_OK) << LastError();
    EXPECT_EQ(added, object); // the table's one database object
    // The same object, but the call returned a reference of its own, so it is released separately.
    added->Release();
    int64_t id = 0;
    ASSERT_EQ(object->get_Id64(&id), S_OK);
    EXPECT_GT(id, 0);
    // The commit does not end the transaction here: EndTransaction below still succeeds.
    ASSERT_EQ(quarnix_->CommitTransaction(VARIANT_TRUE), S_OK) << LastError();
    object->Release();
    ASSERT_EQ(quarnix_->EndTransaction(), S_OK);

    uint32_t shared = 0, equalTo = 0;
    quarnix_->get_SHARED(&shared);
    quarnix_->get_EQUALTO(&equalTo);
    ASSERT_EQ(quarnix_->BeginTransaction(shared, 5000), S_OK) << LastError();
    // The table is opened again for the new transaction before anything is read from it.
    ASSERT_EQ(quarnix_->OpenTable(table), S_OK) << LastError();

    // By ID.
    IDatabaseObject* read = nullptr;
    // Index 0 looks the record up by its ID. The cast suits the small IDs of a new database.
    ASSERT_EQ(quarnix_->ReadObject(table, equalTo, 0, I4(static_cast<int32_t>(id)), &read), S_OK)
        << LastError();
    ASSERT_NE(read, nullptr);
    // Checks the type before the value, since the union member that check reads is meaningful only
    // for that type. The lambda returns void, so a failed ASSERT leaves just this field and the
    // remaining ones are still checked.
    auto expect = [&](uint32_t field, VARTYPE vt, auto check) {
        Var v;
        ASSERT_EQ(read->Read(field, &v), S_OK) << "field " << field << ": " << LastError();
        ASSERT_EQ(v->vt, vt) << "field " << field;
        check(*v);
    };
    // The type read is the field's own, not that of the value written: fields 1 to 6 were written
    // as VT_I4 and come back as narrower types.
    expect(0, VT_BOOL, [](const VARIANT& v) { EXPECT_EQ(v.boolVal, VARIANT_TRUE); });
    expect(1, VT_UI1, [](const VARIANT& v) { EXPECT_EQ(v.bVal, 65); });
    expect(2, VT_UI2, [](const VARIANT& v) { EXPECT_EQ(v.uiVal, 0x263A); });
    expect(3, VT_I1, [](const VARIANT& v) { EXPECT_EQ(v.cVal, -5); });
    expect(4, VT_UI1, [](const VARIANT& v) { EXPECT_EQ(v.bVal, 200); });
    expect(5, VT_I2, [](const VARIANT& v) { EXPECT_EQ(v.iVal, -300); });
    expect(6, VT_UI2, [](const VARIANT& v) { EXPECT_EQ(v.uiVal, 60000); });
    expect(7, VT_I4, [](const VARIANT& v) { EXPECT_EQ(v.lVal, 7); });
    expect(8, VT_UI4, [](const VARIANT& v) { EXPECT_EQ(v.ulVal, 4000000000u); });
    expect(9, VT_I8, [](const VARIANT& v) { EXPECT_EQ(v.llVal, -1234567890123ll); });
    expect(10, VT_UI8, [](const VARIANT& v) { EXPECT_EQ(v.ullVal, 18446744073709551615ull); });
    expect(11, VT_R4, [](const VARIANT& v) { EXPECT_EQ(v.fltVal, 1.5f); });
    expect(12, VT_R8, [](const VARIANT& v) { EXPECT_EQ(v.dblVal, 2.25); });
    // A DATE reads as noon UTC of its day in local time, but here (UTC+14) that is the next
    // local day: it reads as noon local time of its day.
    expect(13, VT_DATE, [](const VARIANT& v) { EXPECT_EQ(v.date, LocalDate(2024, 3, 15, 12, 0, 0)); });
    // Compared for exact equality, so the trip through the stored time and back must not lose even
    // a second.
    expect(14, VT_DATE, [&](const VARIANT& v) { EXPECT_EQ(v.date, stamp); });
    expect(15, VT_UI4, [](const VARIANT& v) { EXPECT_EQ(v.ulVal, 123u); });
    expect(16, VT_I8, [](const VARIANT& v) { EXPECT_EQ(v.llVal, 1ll << 40); });
    expect(17, VT_ARRAY | VT_UI1, [](const VARIANT& v) {
        EXPECT_EQ(Bytes(v), (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));
    });
    expect(18, VT_ARRAY | VT_I4, [](const VARIANT& v) {
        // The temporary Var takes over the expected array and clears it at the end of the full
        // expression, after Bytes has copied the contents out.
        EXPECT_EQ(Bytes(v), Bytes(*Var() = Array<int32_t>(VT_I4, {1, -2, 3, 4})));
    });
    // Written as the text "9" and read as a number, so the coercion took place on writing.
    expect(20, VT_I4, [](const VARIANT& v) { EXPECT_EQ(v.lVal, 9); });
    expect(21, VT_BSTR, [](const VARIANT& v) { EXPECT_EQ(std::u16string(v.bstrVal), u"alpha"); });
    expect(22, VT_BSTR, [](const VARIANT& v) { EXPECT_EQ(std::u16string(v.bstrVal), u"\u03A9mega"); });
    expect(23, VT_ARRAY | VT_UI1, [](const VARIANT& v) {
        EXPECT_EQ(Bytes(v), (std::vector<uint8_t>{9, 8, 7}));
    });
    expect(24, VT_ARRAY | VT_UI1, [](const VARIANT& v) {
        EXPECT_EQ(Bytes(v), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    });
    // The array is flat: the four numbers written come back as four elements in one dimension. The
    // next field does the same with six.
    expect(25, VT_ARRAY | VT_I4, [](const VARIANT& v) { EXPECT_EQ(v.parray->rgsabound[0].cElements, 4u); });
    expect(26, VT_ARRAY | VT_I4, [](const VARIANT& v) { EXPECT_EQ(v.parray->rgsabound[0].cElements, 6u); });

    // Both field numberings and the names reach the same values.
    Var byVariable, byName, sub0, sub2, label0, label2;
    // Variable field 1 is field 22, "title", the same one that ReadField finds by name below.
    ASSERT_EQ(read->ReadVariable(1, &byVariable), S_OK);
    EXPECT_EQ(std::u16string(byVariable->bstrVal), u"\u03A9mega");
    ASSERT_EQ(read->ReadField(Bstr(u"title"), &byName), S_OK);
    EXPECT_EQ(std::u16string(byName->bstrVal), u"\u03A9mega");
    EXPECT_EQ(read->ReadField(Bstr(u"Title"), &byName), E_FAIL); // names compare exactly
    EXPECT_EQ(LastError(), "QuarnixLib.DatabaseObject.1|Unknown Field Name.");
    // Row 0 came into being when row 2 was written, so its number is 0 and, below, the text of row
    // 1 is empty.
    ASSERT_EQ(read->ReadSubTable(kRows - kFirstVariable, 0, 0, &sub0), S_OK) << LastError();
    EXPECT_EQ(sub0->lVal, 0);
    ASSERT_EQ(read->ReadSubField(Bstr(u"rows"), 2, Bstr(u"x"), &sub2), S_OK) << LastError();
    EXPECT_EQ(sub2->lVal, 77);
    ASSERT_EQ(read->ReadSubTable(kRows - kFirstVariable, 1, 1, &label0), S_OK) << LastError();
    EXPECT_EQ(label0->vt, VT_BSTR);
    // SysStringLen gives 0 for a null BSTR as well, so this accepts either form of an empty text.
    EXPECT_EQ(SysStringLen(label0->bstrVal), 0u);
    ASSERT_EQ(read->ReadSubField(Bstr(u"rows"), 2, Bstr(u"label"), &label2), S_OK) << LastError();
    EXPECT_EQ(std::u16string(label2->bstrVal), u"third");
    EXPECT_EQ(read->ReadSubField(Bstr(u"rows"), 2, Bstr(u"nope"), &label2), E_FAIL);
    EXPECT_EQ(LastError(), "QuarnixLib.DatabaseObject.1|Unknown Sub-Field Name.");
    read->Release();

    // By the B+Tree key (n, name, m).
    VARIANT key = VariantArray({I4(7), Text(u"alpha"), I4(9)});
    IDatabaseObject* byKey = nullptr;
    // Index 1 is the B+Tree. Its key matches because n is 7, name is "alpha" and m was coerced
    // from "9" to 9.
    ASSERT_EQ(quarnix_->ReadObject(table, equalTo, 1, key, &byKey), S_OK) << LastError();
    // Frees the array with its elements; VariantArray had already cleared the originals after
    // copying them in.
    VariantClear(&key);
    ASSERT_NE(byKey, nullptr);
    int64_t keyId = 0;
    byKey->get_Id64(&keyId);
    EXPECT_EQ(keyId, id);
    byKey->Release();
    // No match: success and no object.
    key = VariantArray({I4(7), Text(u"alpha"), I4(10)});
    // An address that is not null, so the check below proves that the call itself wrote null. It
    // must not be released or dereferenced.
    IDatabaseObject* missing = reinterpret_cast<IDatabaseObject*>(1);
    EXPECT_EQ(quarnix_->ReadObject(table, equalTo, 1, key, &missing), S_OK) << LastError();
    VariantClear(&key);
    EXPECT_EQ(missing, nullptr);
    IDatabaseObject* current = nullptr;
    // The search without a match also leaves the table's object without a record, so GetObject
    // still works but reading a field from it fails.
    ASSERT_EQ(quarnix_->GetObject(table, &current), S_OK);
    Var nothing;
    EXPECT_EQ(current->Read(0, &nothing), E_FAIL);
    EXPECT_EQ(LastError(), "QuarnixLib.DatabaseObject.1|No valid Object within Database handle - use "
                           "ReadObject before this method.");
    current->Release();
    EXPECT_EQ(quarnix_->EndTransaction(), S_OK);
}

// Reads both dates, writes the same values back and repeats, so that a shift too small or too rare
// to notice in one pass would add up.
TEST_F(EarlyBound, DateAndFileTimeReadAndWrittenAgainStayTheSame) {
    const uint32_t table = CreateTable();
    // Ends the exclusive transaction without a CommitTransaction call; the table made in it can
    // still be opened in the next one.
    ASSERT_EQ(quarnix_->EndTransaction(), S_OK);
    uint32_t shared = 0, equalTo = 0;
    quarnix_->get_SHARED(&shared);
    quarnix_->get_EQUALTO(&equalTo);
    // A shared transaction takes writes too: AddObject and RewriteObject below both succeed in it.
    ASSERT_EQ(quarnix_->BeginTransaction(shared, 5000), S_OK) << LastError();
    ASSERT_EQ(quarnix_->OpenTable(table), S_OK) << LastError();
    IDatabaseObject* object = nullptr;
    ASSERT_EQ(quarnix_->NewObject(table, &object), S_OK) << LastError();
    // The last second of a year, where a shift of the day also changes the month and the year.
    // Noon UTC of this day is already 02:00 on 1 January 2024 in the test zone.
    Write(object, 13, Date(LocalDate(2023, 12, 31, 23, 59, 59)));
    Write(object, 14, Date(LocalDate(2023, 12, 31, 23, 59, 59)));
    IDatabaseObject* again = nullptr;
    ASSERT_EQ(quarnix_->AddObject(table, 0, &again), S_OK) << LastError();
    again->Release();
    int64_t id = 0;
    object->get_Id64(&id);
    // Round 0 reads the values first added; rounds 1 and 2 read what the round before rewrote.
    for (int round = 0; round < 3; ++round) {
        IDatabaseObject* read = nullptr;
        ASSERT_EQ(quarnix_->ReadObject(table, equalTo, 0, I4(static_cast<int32_t>(id)), &read), S_OK)
            << LastError();
        Var day, stamp;
        ASSERT_EQ(read->Read(13, &day), S_OK);
        ASSERT_EQ(read->Read(14, &stamp), S_OK);
        EXPECT_EQ(day->date, LocalDate(2023, 12, 31, 12, 0, 0)) << round; // the day as written
        EXPECT_EQ(stamp->date, LocalDate(2023, 12, 31, 23, 59, 59)) << round;
        // The dates are passed on exactly as read, since adjusting them here would hide an error
        // of the conversion.
        ASSERT_EQ(read->Write(13, *day), S_OK);
        ASSERT_EQ(read->Write(14, *stamp), S_OK);
        IDatabaseObject* rewritten = nullptr;
        // Stores the current record again under its ID, so the next round finds it with the same
        // lookup.
        ASSERT_EQ(quarnix_->RewriteObject(table, &rewritten), S_OK) << LastError();
        rewritten->Release();
        read->Release();
    }
    object->Release();
    EXPECT_EQ(quarnix_->CommitTransaction(VARIANT_TRUE), S_OK) << LastError();
    EXPECT_EQ(quarnix_->EndTransaction(), S_OK);
}

TEST_F(EarlyBound, AnAstrFieldRefusesCharactersItCannotHoldNamingTheField) {
    const uint32_t table = CreateTable();
    // CreateTable has opened the table already; opening it once more succeeds.
    ASSERT_EQ(quarnix_->OpenTable(table), S_OK) << LastError();
    IDatabaseObject* object = nullptr;
    ASSERT_EQ(quarnix_->NewObject(table, &object), S_OK) << LastError();
    Write(object, kFirstVariable, Text(u"Z\u00FCrich")); // every unit fits a byte
    VARIANT wide = Text(u"Z\u00FCrich \u4E2D");
    // The text starts like the stored one and fails only at its last character, so a partial write
    // would show in the read at the end.
    EXPECT_EQ(object->Write(kFirstVariable, wide), E_FAIL);
    EXPECT_EQ(LastError(), "QuarnixLib.DatabaseObject.1|The text for ASTR field \"name\" holds the character "
                           "U+4E2D, which 8-bit text (one byte a character, U+0000 to U+00FF) cannot hold. "
                           "Nothing was stored.");
    // Writing by name refuses the same text as writing by number.
    EXPECT_EQ(object->WriteField(Bstr(u"name"), wide), E_FAIL);
    VariantClear(&wide);
    // A character beyond U+FFFF is named by its code point, not by its first surrogate.
    VARIANT emoji = Text(u"smile \U0001F600");
    // In UTF-16 this character is the pair D83D DE00. The message must give U+1F600, so the pair
    // has to be joined before it is named.
    EXPECT_EQ(object->Write(kFirstVariable, emoji), E_FAIL);
    EXPECT_EQ(LastError(), "QuarnixLib.DatabaseObject.1|The text for ASTR field \"name\" holds the character "
                           "U+1F600, which 8-bit text (one byte a character, U+0000 to U+00FF) cannot hold. "
                           "Nothing was stored.");
    VariantClear(&emoji);
    Var kept;
    // Reads from the object being filled, which has not been added to the table, and finds the
    // text from before the three refused writes.
    ASSERT_EQ(object->ReadField(Bstr(u"name"), &kept), S_OK) << LastError();
    EXPECT_EQ(std::u16string(kept->bstrVal), u"Z\u00FCrich");
    object->Release();
}

// Every failure of the engine and database objects leaves its own error information or none:
// after an unrelated failure with a text, a failure on a bad argument never lets the client
// read that older text.
TEST_F(EarlyBound, AFailureNeverLeavesAnOlderUnrelatedMessage) {
    const uint32_t table = CreateTable();
    IDatabaseObject* object = nullptr;
    ASSERT_EQ(quarnix_->NewObject(table, &object), S_OK) << LastError();
    ITableSchema* schema = nullptr;
    ASSERT_EQ(quarnix_->GetTableSchema(table, &schema), S_OK) << LastError();
    // A comparison that ReadObject rejects with E_FAIL, used to raise the unrelated error before
    // each probe.
    const uint32_t invalidMode = 0x10000;
    // One failing call with the result and the error text it must leave.
    struct Probe {
        const char* what;
        // The lambdas capture the table, schema and object by reference, so they must run before
        // those objects are released at the end of the test.
        std::function<HRESULT()> call;
        HRESULT expected;
        std::string message; // "<none>" when the failure raises no text of its own
    };
    const std::vector<Probe> probes = {
        {"a constant into null", [&] { return quarnix_->get_BOOL(nullptr); }, E_POINTER, "<none>"},
        {"a parameter into null", [&] { return quarnix_->GetDatabaseParameter(1, 0, nullptr); }, E_POINTER, "<none>"},
        {"an object into null", [&] { return quarnix_->GetObject(table, nullptr); }, E_POINTER, "<none>"},
        {"a table ID into null", [&] { return quarnix_->CreateTable(schema, nullptr); }, E_POINTER, "<none>"},
        {"a count into null",
         [&] {
             Var text;
             return quarnix_->SearchTokenIndex(table, 1, *text, *text, 0, nullptr);
         },
         E_POINTER, "<none>"},
        {"a commit into null", [&] { return quarnix_->WaitNextCommit(0, 0, 0, nullptr); }, E_POINTER, "<none>"},
        {"a field map of one entry",
         [&] {
             // One entry where 30 are needed: the 28 fields and the two sub-fields of "rows" count
             // alike.
             VARIANT map = Array<int32_t>(VT_I4, {0});
             // The result is held so that the array can be cleared before returning.
             const HRESULT hr = quarnix_->SetTableSchema(table, schema, map);
             VariantClear(&map);
             return hr;
         },
         E_INVALIDARG,
         "QuarnixLib.Quarnix.1|The argument fieldMapping holds 1 entries where the new schema has 30 field "
         "records."},
        {"an object's ID into null", [&] { return object->get_Id(nullptr); }, E_POINTER, "<none>"},
        {"an object's field into null", [&] { return object->Read(0, nullptr); }, E_POINTER, "<none>"},
        {"a text that is no number", [&] {
             VARIANT text = Text(u"abc");
             const HRESULT hr = object->Write(7, text);
             VariantClear(&text);
             return hr;
         },
         DISP_E_TYPEMISMATCH, "<none>"},
        {"a table not open", [&] {
             // The ID after the test table's is not that of an open table, so the probe gets a
             // text of its own in place of the older one.
             IDatabaseObject* other = nullptr;
             return quarnix_->GetObject(table + 1, &other);
         },
         E_FAIL,
         "QuarnixLib.Quarnix.1|Table not open."},
    };
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.what);
        // An unrelated failure first, whose text the client does not read.
        IDatabaseObject* none = nullptr;
        Var key;
        // Fatal on failure, because without this error the probe would prove nothing. Its text is
        // deliberately left on the thread: LastError would remove it.
        ASSERT_EQ(quarnix_->ReadObject(table, invalidMode, 0, *key, &none), E_FAIL);
        EXPECT_EQ(probe.call(), probe.expected);
        EXPECT_EQ(LastError(), probe.message);
    }
    schema->Release();
    object->Release();
}

// Values the server coerces or refuses: a date without a text for a text field; key values of
// VT_INT, VT_DECIMAL and VT_CY that hold the key's number exactly, and numbers for a text
// segment (as their text); a temporal search with one bound; a path with a NUL inside.
TEST_F(EarlyBound, CoercionsOfDatesKeysAndPaths) {
    const uint32_t table = CreateTable();
    IDatabaseObject* object = nullptr;
    ASSERT_EQ(quarnix_->NewObject(table, &object), S_OK) << LastError();
    // These three writes make the only key in the B+Tree, (5, "42", 7), which the key cases below
    // search for.
    Write(object, 7, I4(5));
    Write(object, 20, I4(7));
    Write(object, 21, Text(u"42"));
    Write(object, 22, Text(u"kept"));
    // A date outside the calendar has no text: refused, the field keeps its text.
    for (double date : {std::nan(""), 1e9, -1e9}) {
        // Tried on the USTR field 22 and the ASTR field 21. OLE dates end at 2958465, 31 December
        // 9999, so a billion days either way is outside, and NaN is no date.
        EXPECT_EQ(object->Write(22, Date(date)), DISP_E_OVERFLOW) << date;
        EXPECT_EQ(object->Write(21, Date(date)), DISP_E_OVERFLOW) << date;
    }
    Var kept;
    ASSERT_EQ(object->Read(22, &kept), S_OK) << LastError();
    EXPECT_EQ(std::u16string(kept->bstrVal), u"kept");
    IDatabaseObject* added = nullptr;
    ASSERT_EQ(quarnix_->AddObject(table, 0, &added), S_OK) << LastError();
    added->Release();
    object->Release();
    // The same transaction goes on after this commit, and the searches and the second table below
    // run in it.
    ASSERT_EQ(quarnix_->CommitTransaction(VARIANT_TRUE), S_OK) << LastError();

    // Builds value / 10^scale, so (2, 500) is 5.00 and (1, 55) is 5.5. The type is set last
    // because a DECIMAL overlays the whole VARIANT, including the place of vt.
    auto decimal = [](uint8_t scale, uint64_t value, bool negative) {
        VARIANT v;
        VariantInit(&v);
        v.decVal.scale = scale;
        v.decVal.sign = negative ? 0x80 : 0;
        v.decVal.Lo64 = value;
        v.vt = VT_DECIMAL;
        return v;
    };
    // Currency counts ten-thousandths: 50000 is exactly 5, while 50001 is 5.0001 and cannot be an
    // INT32 key.
    auto currency = [](int64_t units) {
        VARIANT v = Typed(VT_CY, 0);
        v.cyVal.int64 = units;
        return v;
    };
    // Holds the three key values until the loop hands them to VariantArray, which clears them, so
    // a case can be run once.
    struct KeyCase {
        const char* what;
        VARIANT n, name, m;
        HRESULT expected;
        // Separate from expected because a valid key may match nothing: -5 fits an INT32, so that
        // search succeeds and returns no object, whereas 2^40 does not fit and is refused.
        bool found;
    };
    std::vector<KeyCase> cases = {
        {"VT_INT", Typed(VT_INT, 5), Text(u"42"), Typed(VT_UINT, 7), S_OK, true},
        {"VT_DECIMAL", decimal(2, 500, false), Text(u"42"), decimal(0, 7, false), S_OK, true},
        {"VT_CY", currency(50000), Text(u"42"), currency(70000), S_OK, true},
        {"a number for the text", I4(5), I4(42), I4(7), S_OK, true},
        {"a real for the text", I4(5), R8(42), I4(7), S_OK, true},
        {"a decimal with a fraction", decimal(1, 55, false), Text(u"42"), I4(7), DISP_E_OVERFLOW, false},
        {"currency with a fraction", currency(50001), Text(u"42"), I4(7), DISP_E_OVERFLOW, false},
        {"a negative decimal for an INT32", decimal(0, 5, true), Text(u"42"), I4(7), S_OK, false},
        {"a decimal beyond INT32", decimal(0, 1ull << 40, false), Text(u"42"), I4(7), DISP_E_OVERFLOW, false},
        {"an array for the text", I4(5), Array<int32_t>(VT_I4, {4, 2}), I4(7), DISP_E_TYPEMISMATCH, false},
    };
    for (KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The struct's VARIANTs are shallow copies of what is given away here, so c.n, c.name and
        // c.m must not be used after this line.
        VARIANT key = VariantArray({c.n, c.name, c.m});
        IDatabaseObject* found = nullptr;
        EXPECT_EQ(quarnix_->ReadObject(table, kEqualTo, 1, key, &found), c.expected) << LastError();
        // Checked for refused keys as well: they must leave the pointer null.
        EXPECT_EQ(found != nullptr, c.found);
        if (found) found->Release();
        VariantClear(&key);
    }

    // A temporal tree over two DATE fields: a search needs both bounds.
    ITableSchema* spans = Create<ITableSchema>(u"QuarnixLib.TableSchema", IID_ITableSchema);
    ASSERT_EQ(spans->put_tableName(Bstr(u"spans")), S_OK);
    IFieldList* fields = nullptr;
    ASSERT_EQ(spans->get_fields(&fields), S_OK);
    IObjectField* field = nullptr;
    for (const char16_t* name : {u"start", u"finish"}) {
        // Type 31 is that of "day" in the test table. The two fields get the numbers 0 and 1,
        // which the segments below refer to.
        ASSERT_EQ(fields->Add(31, 0, 0, Bstr(name), nullptr, &field), S_OK);
        field->Release();
    }
    fields->Release();
    IIndexSegmentList* segments = Create<IIndexSegmentList>(u"QuarnixLib.IndexSegmentList", IID_IIndexSegmentList);
    for (int32_t number : {0, 1}) {
        IIndexSegment* segment = nullptr;
        ASSERT_EQ(segments->Add(number, 0, &segment), S_OK);
        segment->Release();
    }
    IIndexList* indexes = nullptr;
    ASSERT_EQ(spans->get_indexes(&indexes), S_OK);
    IIndex* index = nullptr;
    // The 4 stands where BuildSchema passes the B+Tree's 0, and selects the temporal tree.
    ASSERT_EQ(indexes->Add(0, 4, 0, 0, 0, segments, &index), S_OK);
    index->Release();
    indexes->Release();
    segments->Release();
    uint32_t spanTable = 0;
    ASSERT_EQ(quarnix_->CreateTable(spans, &spanTable), S_OK) << LastError();
    spans->Release();
    ASSERT_EQ(quarnix_->OpenTable(spanTable), S_OK) << LastError();
    const double day = LocalDate(2024, 1, 1, 12, 0, 0);
    int64_t count = -1;
    // OLE dates count days, so the second bound is noon on 31 January 2024.
    VARIANT both = VariantArray({Date(day), Date(day + 30)});
    EXPECT_EQ(quarnix_->SearchSpatialIndex(spanTable, 1, both, 0, 0, &count), S_OK) << LastError();
    VariantClear(&both);
    VARIANT one = VariantArray({Date(day)});
    EXPECT_EQ(quarnix_->SearchSpatialIndex(spanTable, 1, one, 0, 0, &count), E_INVALIDARG);
    VariantClear(&one);
    VARIANT missing = VariantArray({Date(day), Null()});
    // Two elements, but the second has no value: the bounds themselves are checked, not just the
    // length of the array.
    EXPECT_EQ(quarnix_->SearchSpatialIndex(spanTable, 1, missing, 0, 0, &count), E_INVALIDARG);
    VariantClear(&missing);
    ASSERT_EQ(quarnix_->EndTransaction(), S_OK) << LastError();
    // Closed so that the path checks below start without an open database.
    ASSERT_EQ(quarnix_->CloseDatabase(), S_OK) << LastError();

    // A path with a NUL inside is refused, not cut short.
    const std::u16string path = Database("early.qst");
    // The NUL is added as a counted string, because a literal containing it would end there when
    // converted.
    const std::u16string cut = path + std::u16string(1, u'\0') + u"more";
    // The length is given explicitly; SysAllocString, and so the Bstr helper, would stop at the
    // NUL.
    BSTR withNul = SysAllocStringLen(cut.data(), static_cast<uint32_t>(cut.size()));
    // The part before the NUL names the existing database, so a path cut short would open it and
    // return S_OK.
    EXPECT_EQ(quarnix_->OpenDatabase(withNul), E_INVALIDARG);
    EXPECT_EQ(LastError(), "QuarnixLib.Quarnix.1|The argument controlFileName holds a text with a NUL character "
                           "inside it, which the engine would take cut short at the NUL.");
    EXPECT_EQ(quarnix_->CreateDatabase(withNul), E_INVALIDARG);
    SysFreeString(withNul);
    // The existing database still opens, so the refused calls have not damaged it.
    EXPECT_EQ(quarnix_->OpenDatabase(Bstr(path.c_str())), S_OK) << LastError();
    ASSERT_EQ(quarnix_->CloseDatabase(), S_OK) << LastError();
}

// The type information of the server's objects gives the type library's version.
TEST_F(EarlyBound, TypeInformationGivesTheLibrarysVersion) {
    ITypeInfo* info = nullptr;
    ASSERT_EQ(quarnix_->GetTypeInfo(0, 0, &info), S_OK);
    // The structure belongs to the type information and goes back through ReleaseTypeAttr before
    // that object is released.
    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
    EXPECT_EQ(attributes->wMajorVerNum, 4);
    EXPECT_EQ(attributes->wMinorVerNum, 7);
    info->ReleaseTypeAttr(attributes);
    info->Release();
}

// 8-bit text holds U+0000 to U+00FF, one byte each: the ASCII list search refuses other
// characters, naming the first of them, where it searched for '?' in their place.
TEST_F(EarlyBound, AnAsciiListSearchRefusesCharactersBeyondEightBits) {
    const uint32_t table = CreateTable();
    ITableSchema* schema = nullptr;
    // The schema is fetched, extended in place and then set again; the change takes effect with
    // SetTableSchema.
    ASSERT_EQ(quarnix_->GetTableSchema(table, &schema), S_OK) << LastError();
    IIndexList* indexes = nullptr;
    ASSERT_EQ(schema->get_indexes(&indexes), S_OK);
    IIndexSegmentList* segments = Create<IIndexSegmentList>(u"QuarnixLib.IndexSegmentList", IID_IIndexSegmentList);
    IIndexSegment* segment = nullptr;
    ASSERT_EQ(segments->Add(kFirstVariable, 16, &segment), S_OK); // the ASTR "name" as its words
    segment->Release();
    IIndex* index = nullptr;
    // The schema's second index, after the B+Tree, which is why the searches below pass 2.
    ASSERT_EQ(indexes->Add(0, 2, 0, 0, 0, segments, &index), S_OK);
    index->Release();
    segments->Release();
    indexes->Release();
    // Left empty: no field map is given, and the fields themselves do not change.
    Var map;
    ASSERT_EQ(quarnix_->SetTableSchema(table, schema, *map), S_OK) << LastError();
    schema->Release();
    // The table is closed and opened again before the new index is searched.
    ASSERT_EQ(quarnix_->CloseTable(table), S_OK) << LastError();
    ASSERT_EQ(quarnix_->OpenTable(table), S_OK) << LastError();
    Var none;
    int64_t count = -1;
    VARIANT latin = Text(u"Z\u00FCrich");
    // Accepted because U+00FC fits a byte. The table holds no records, so the test looks at the
    // result and not at the count.
    EXPECT_EQ(quarnix_->SearchTokenIndex(table, 2, *none, latin, 0, &count), S_OK) << LastError();
    VariantClear(&latin);
    VARIANT euro = Text(u"caf\u00E9 \u20AC");
    // The text also holds U+00E9, which fits a byte, so the message must pass over it and name
    // U+20AC.
    EXPECT_EQ(quarnix_->SearchTokenIndex(table, 2, *none, euro, 0, &count), E_FAIL);
    VariantClear(&euro);
    EXPECT_EQ(LastError(), "QuarnixLib.Quarnix.1|The search text holds the character U+20AC, which 8-bit text "
                           "(one byte a character, U+0000 to U+00FF) cannot hold.");
    VARIANT emoji = Text(u"caf\u00E9 \U0001F600");
    EXPECT_EQ(quarnix_->SearchTokenIndex(table, 2, *none, emoji, 0, &count), E_FAIL);
    VariantClear(&emoji);
    EXPECT_EQ(LastError(), "QuarnixLib.Quarnix.1|The search text holds the character U+1F600, which 8-bit text "
                           "(one byte a character, U+0000 to U+00FF) cannot hold.");
}

// Stores a record under the old schema, appends a field and reads the record again without closing
// the table.
TEST_F(EarlyBound, ReadsUseTheNewSchemaAfterSetTableSchema) {
    const uint32_t table = CreateTable();
    IDatabaseObject* object = nullptr;
    ASSERT_EQ(quarnix_->NewObject(table, &object), S_OK) << LastError();
    Write(object, 7, I4(5));
    Write(object, 21, Text(u"kept"));
    IDatabaseObject* added = nullptr;
    ASSERT_EQ(quarnix_->AddObject(table, 0, &added), S_OK) << LastError();
    added->Release();
    int64_t id = 0;
    object->get_Id64(&id);
    ASSERT_EQ(quarnix_->CommitTransaction(VARIANT_TRUE), S_OK) << LastError();

    // A USTR field "note" appended to the schema, the old fields kept by position.
    ITableSchema* schema = nullptr;
    ASSERT_EQ(quarnix_->GetTableSchema(table, &schema), S_OK) << LastError();
    BSTR path = nullptr;
    ASSERT_EQ(schema->get_indexPath(&path), S_OK);
    EXPECT_NE(path, nullptr); // the empty text, not a null string
    EXPECT_EQ(SysStringLen(path), 0u);
    SysFreeString(path);
    IFieldList* fields = nullptr;
    ASSERT_EQ(schema->get_fields(&fields), S_OK);
    IObjectField* note = nullptr;
    // Appended last, so it takes number 28 and the existing numbers stay as they are.
    ASSERT_EQ(fields->Add(4, 0, 0, Bstr(u"note"), nullptr, &note), S_OK);
    note->Release();
    fields->Release();
    // An empty VARIANT in place of a field map, which keeps the old fields by position.
    VARIANT noMap;
    VariantInit(&noMap);
    ASSERT_EQ(quarnix_->SetTableSchema(table, schema, noMap), S_OK) << LastError();
    schema->Release();

    uint32_t equalTo = 0;
    quarnix_->get_EQUALTO(&equalTo);
    IDatabaseObject* read = nullptr;
    ASSERT_EQ(quarnix_->ReadObject(table, equalTo, 0, I4(static_cast<int32_t>(id)), &read), S_OK)
        << LastError();
    Var kept, fresh, byNumber;
    ASSERT_EQ(read->ReadField(Bstr(u"name"), &kept), S_OK) << LastError();
    EXPECT_EQ(std::u16string(kept->bstrVal), u"kept");
    // The record was stored before the field existed, so the field reads as an empty text and not
    // as a failure.
    ASSERT_EQ(read->ReadField(Bstr(u"note"), &fresh), S_OK) << LastError();
    EXPECT_EQ(fresh->vt, VT_BSTR);
    EXPECT_EQ(SysStringLen(fresh->bstrVal), 0u);
    // The number that the first test finds out of bounds is now that of "note".
    ASSERT_EQ(read->Read(kFieldCount, &byNumber), S_OK) << LastError();
    read->Release();
    object->Release();
    EXPECT_EQ(quarnix_->EndTransaction(), S_OK);
}

} // namespace
