// A late-bound client of QuarnixLib that uses IDispatch only: member names, dispatch IDs, the
// engine's constants as properties, collections enumerated through DISPID_NEWENUM.  It runs the
// scenario of the early-bound client (schema, table, every kind of value, add, commit, read by
// ID and by key, delete) and checks DISP_E_EXCEPTION with the error source and text, and
// DISP_E_TYPEMISMATCH for values and arguments that cannot be converted.  A call whose first
// argument cannot be converted leaves the later argument slots alone, whatever the stack held;
// named arguments are placed by the positions GetIDsOfNames gives.  The members' own checks of
// their arguments name the argument (argErr, or a text in EXCEPINFO), an array argument is
// checked before it is read, and the type information gives each member one kind.
#include "client_support.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using namespace clienttest;

class LateBound : public QuarnixClient {
protected:
    void SetUp() override {
        QuarnixClient::SetUp();
        engine_ = Create<IDispatch>(u"QuarnixLib.Quarnix", IID_IDispatch);
        ASSERT_NE(engine_, nullptr);
    }
    void TearDown() override {
        if (engine_) engine_->Release();
        QuarnixClient::TearDown();
    }

    // A method call that must succeed; its result in *result (may be null).
    void Must(IDispatch* object, const char16_t* name, std::vector<VARIANT> arguments,
              VARIANT* result = nullptr) {
        Var ignored;
        Call call = Invoke(object, name, DISPATCH_METHOD, std::move(arguments), result ? result : &ignored);
        ASSERT_EQ(call.hr, S_OK) << U8(name) << ": " << call.exception;
    }
    uint32_t Constant(const char16_t* name) {
        Var value;
        EXPECT_EQ(Invoke(engine_, name, DISPATCH_PROPERTYGET, {}, &value).hr, S_OK) << U8(name);
        return value->vt == VT_UI1 ? value->bVal : value->ulVal;
    }
    IDispatch* Property(IDispatch* object, const char16_t* name) {
        Var value;
        EXPECT_EQ(Invoke(object, name, DISPATCH_PROPERTYGET, {}, &value).hr, S_OK) << U8(name);
        IDispatch* out = value->pdispVal;
        if (out) out->AddRef();
        return out;
    }
    static VARIANT Object(IDispatch* object) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_DISPATCH;
        v.pdispVal = object;
        if (object) object->AddRef();
        return v;
    }

    IDispatch* engine_ = nullptr;
};

// A hand-built one-dimensional array (the client's own memory) whose descriptor claims a
// million elements over the few it has: read before its count is checked, it is read past.
class ClaimedArray {
public:
    ClaimedArray(VARTYPE type, uint32_t elementSize, uint32_t held)
        : data_(std::make_unique<uint8_t[]>(size_t{elementSize} * held)), type_(type) {
        descriptor_.cDims = 1;
        descriptor_.fFeatures = FADF_AUTO;
        descriptor_.cbElements = elementSize;
        descriptor_.pvData = data_.get();
        descriptor_.rgsabound[0] = {1u << 20, 0};
    }
    // A VARIANT that refers to it (runtime functions refuse to free it).
    VARIANT Value() const {
        VARIANT v;
        VariantInit(&v);
        v.vt = static_cast<VARTYPE>(VT_ARRAY | type_);
        v.parray = const_cast<SAFEARRAY*>(&descriptor_);
        return v;
    }
    // Whether the client's memory stayed the client's.
    bool Untouched() const { return descriptor_.pvData == data_.get(); }

private:
    std::unique_ptr<uint8_t[]> data_;
    SAFEARRAY descriptor_{};
    VARTYPE type_;
};

// A text of `length` units that may hold NULs (owned: clear with VariantClear).
VARIANT TextOf(const char16_t* units, uint32_t length) {
    return MakeVariant(VT_BSTR, [&](VARIANT& v) { v.bstrVal = SysAllocStringLen(units, length); });
}

// An object that only counts the Release calls it gets: a VARIANT slot left holding it is a
// slot nobody filled.
class Forged final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override {
        ++releases;
        return 1;
    }
    int releases = 0;
};

// A copy of a forged object at an address whose low 16 bits read as VT_UNKNOWN, and a stretch
// of the stack below the caller filled with that address in every word: whatever the
// alignment of a later call's uninitialised VARIANT there, it reads as VT_UNKNOWN holding the
// forged object (whose use by the server fails under the sanitizers or counts a release).
class Paint {
public:
    Paint() : block_(static_cast<unsigned char*>(std::aligned_alloc(65536, 131072))) {
        std::memset(block_, 0, 131072);
        Forged model;
        std::memcpy(static_cast<void*>(block_ + VT_UNKNOWN), static_cast<const void*>(&model), sizeof model);
    }
    ~Paint() { std::free(block_); }
    int Releases() const {
        Forged copy;
        std::memcpy(static_cast<void*>(&copy), static_cast<const void*>(block_ + VT_UNKNOWN), sizeof copy);
        return copy.releases;
    }
    __attribute__((noinline)) void Stack() const {
        uintptr_t painted[3072];
        for (uintptr_t& word : painted) word = reinterpret_cast<uintptr_t>(block_ + VT_UNKNOWN);
        asm volatile("" : : "r"(painted) : "memory");
    }

private:
    unsigned char* block_;
};

// Invokes the method with the arguments (taken over and cleared) right after painting the
// stack, with nothing called in between.
HRESULT PaintedCall(IDispatch* object, const char16_t* name, std::vector<VARIANT> arguments, const Paint& paint) {
    DISPID id = 0;
    LPCOLESTR names[] = {name};
    HRESULT hr = object->GetIDsOfNames(GUID_NULL, names, 1, 0, &id);
    std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<uint32_t>(reversed.size()), 0};
    VARIANT result;
    VariantInit(&result);
    if (SUCCEEDED(hr)) {
        paint.Stack();
        hr = object->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    }
    VariantClear(&result);
    for (VARIANT& a : reversed) VariantClear(&a);
    return hr;
}

TEST_F(LateBound, RunsTheScenarioThroughIDispatchOnly) {
    EXPECT_EQ(Constant(u"S_TREE"), 1u);
    EXPECT_EQ(Constant(u"b_tree"), 0u); // names without regard to case
    EXPECT_EQ(Constant(u"OBJECTID64"), 43u);
    EXPECT_EQ(Constant(u"CYCLICAL_CURR_MAX"), 5u);
    Must(engine_, u"CreateDatabase", {Text(Database("late.qst").c_str())});
    Must(engine_, u"BeginTransaction", {I4(static_cast<int32_t>(Constant(u"EXCLUSIVE"))), I4(5000)});

    // Schema: n INT32, flag BOOL, stamp FILETIME, m INT32, name ASTR, title USTR, rows SUB_TABLE
    // {x INT32, label USTR}; a B+Tree over (n, name, m).
    IDispatch* schema = Create<IDispatch>(u"QuarnixLib.TableSchema", IID_IDispatch);
    ASSERT_EQ(Invoke(schema, u"tableName", DISPATCH_PROPERTYPUT, {Text(u"late")}, nullptr).hr, S_OK);
    IDispatch* rows = Create<IDispatch>(u"QuarnixLib.FieldList", IID_IDispatch);
    Must(rows, u"Add", {I4(Constant(u"INT32")), I4(0), I4(0), Text(u"x"), Object(nullptr)});
    Must(rows, u"Add", {I4(Constant(u"USTR")), I4(0), I4(0), Text(u"label"), Object(nullptr)});
    IDispatch* fields = Property(schema, u"fields");
    const struct {
        const char16_t* type;
        const char16_t* name;
    } spec[] = {{u"INT32", u"n"},   {u"BOOL", u"flag"},  {u"FILETIME", u"stamp"}, {u"INT32", u"m"},
                {u"ASTR", u"name"}, {u"USTR", u"title"}, {u"SUB_TABLE", u"rows"}};
    for (const auto& f : spec)
        Must(fields, u"Add",
             {I4(Constant(f.type)), I4(0), I4(0), Text(f.name),
              Object(std::u16string(f.type) == u"SUB_TABLE" ? rows : nullptr)});
    rows->Release();
    // The list enumerates its fields in order through DISPID_NEWENUM.
    {
        Var enumerator;
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        ASSERT_EQ(fields->Invoke(DISPID_NEWENUM, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &enumerator,
                                 nullptr, nullptr),
                  S_OK);
        IEnumVARIANT* items = nullptr;
        ASSERT_EQ(enumerator->punkVal->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&items)),
                  S_OK);
        std::string names;
        VARIANT item;
        VariantInit(&item);
        uint32_t fetched = 0;
        while (items->Next(1, &item, &fetched) == S_OK && fetched == 1) {
            Var name;
            EXPECT_EQ(Invoke(item.pdispVal, u"name", DISPATCH_PROPERTYGET, {}, &name).hr, S_OK);
            names += U8(name->bstrVal) + " ";
            VariantClear(&item);
        }
        items->Release();
        EXPECT_EQ(names, "n flag stamp m name title rows ");
    }
    fields->Release();
    IDispatch* segments = Create<IDispatch>(u"QuarnixLib.IndexSegmentList", IID_IDispatch);
    for (int32_t field : {0, 4, 3}) Must(segments, u"Add", {I4(field), I4(0)});
    IDispatch* indexes = Property(schema, u"indexes");
    Must(indexes, u"Add", {I4(0), I4(Constant(u"B_TREE")), I4(0), I4(0), I4(0), Object(segments)});
    indexes->Release();
    segments->Release();
    Var tableId;
    Must(engine_, u"CreateTable", {Object(schema)}, &tableId);
    schema->Release();
    const int32_t table = tableId->lVal;

    // Before OpenTable: DISP_E_EXCEPTION with the engine object's source and text.
    Var nothing;
    Call notOpen = Invoke(engine_, u"NewObject", DISPATCH_METHOD, {I4(table)}, &nothing);
    EXPECT_EQ(notOpen.invoke, DISP_E_EXCEPTION);
    EXPECT_EQ(notOpen.hr, E_FAIL);
    EXPECT_EQ(notOpen.exception, "QuarnixLib.Quarnix.1|Table not open.");
    // An argument that is no number: DISP_E_TYPEMISMATCH and its position.
    Call badArgument = Invoke(engine_, u"OpenTable", DISPATCH_METHOD, {Text(u"seven")}, &nothing);
    EXPECT_EQ(badArgument.invoke, DISP_E_TYPEMISMATCH);
    EXPECT_EQ(badArgument.argError, 0u);

    Must(engine_, u"OpenTable", {I4(table)});
    Var created;
    Must(engine_, u"NewObject", {I4(table)}, &created);
    IDispatch* object = created->pdispVal;
    ASSERT_NE(object, nullptr) << created->vt;
    Must(object, u"Write", {I4(0), I4(7)});
    Must(object, u"WriteField", {Text(u"flag"), I4(1)});
    Must(object, u"WriteField", {Text(u"stamp"), Date(45366.5)});
    Must(object, u"Write", {I4(3), Text(u"9")});
    Must(object, u"WriteVariable", {I4(0), Text(u"late name")});
    Must(object, u"WriteField", {Text(u"title"), Text(u"\u00C9t\u00E9")});
    Must(object, u"WriteSubField", {Text(u"rows"), I4(2), Text(u"x"), I4(77)});
    // A value that cannot be coerced: DISP_E_TYPEMISMATCH, nothing stored.
    Call badValue = Invoke(object, u"Write", DISPATCH_METHOD, {I4(0), Text(u"abc")}, &nothing);
    EXPECT_EQ(badValue.invoke, DISP_E_TYPEMISMATCH);
    // A database object failure names the database object.
    Call outOfBounds = Invoke(object, u"Read", DISPATCH_METHOD, {I4(7)}, &nothing);
    EXPECT_EQ(outOfBounds.invoke, DISP_E_EXCEPTION);
    EXPECT_EQ(outOfBounds.exception, "QuarnixLib.DatabaseObject.1|Field out of bounds");
    Var added;
    Must(engine_, u"AddObject", {I4(table), I8(0)}, &added);
    EXPECT_EQ(added->pdispVal, object);
    Var id;
    ASSERT_EQ(Invoke(object, u"Id64", DISPATCH_PROPERTYGET, {}, &id).hr, S_OK);
    Must(engine_, u"CommitTransaction", {Bool(true)});

    // Read back by ID.
    const int32_t equalTo = static_cast<int32_t>(Constant(u"EQUALTO"));
    Var byId;
    Must(engine_, u"ReadObject", {I4(table), I4(equalTo), I4(0), I8(id->llVal)}, &byId);
    ASSERT_EQ(byId->vt, VT_DISPATCH);
    ASSERT_NE(byId->pdispVal, nullptr);
    Var n, flag, stamp, m, name, title, x;
    Must(byId->pdispVal, u"Read", {I4(0)}, &n);
    Must(byId->pdispVal, u"ReadField", {Text(u"flag")}, &flag);
    Must(byId->pdispVal, u"ReadField", {Text(u"stamp")}, &stamp);
    Must(byId->pdispVal, u"Read", {I4(3)}, &m);
    Must(byId->pdispVal, u"ReadVariable", {I4(0)}, &name);
    Must(byId->pdispVal, u"Read", {I4(5)}, &title);
    Must(byId->pdispVal, u"ReadSubTable", {I4(2), I4(2), I4(0)}, &x);
    EXPECT_EQ(n->lVal, 7);
    EXPECT_EQ(flag->vt, VT_BOOL);
    EXPECT_EQ(flag->boolVal, VARIANT_TRUE);
    EXPECT_EQ(stamp->date, 45366.5);
    EXPECT_EQ(m->lVal, 9);
    EXPECT_EQ(std::u16string(name->bstrVal), u"late name");
    EXPECT_EQ(std::u16string(title->bstrVal), u"\u00C9t\u00E9");
    EXPECT_EQ(x->lVal, 77);
    // The sub-table holds rows 0 and 1 as the engine's empty rows (x 0, label empty) and row 2.
    Var raw, subFields, labelField, labelOffset;
    Must(byId->pdispVal, u"ReadField", {Text(u"rows")}, &raw);
    Var schemaRead;
    Must(engine_, u"GetTableSchema", {I4(table)}, &schemaRead);
    IDispatch* readFields = Property(schemaRead->pdispVal, u"fields");
    Must(readFields, u"Item", {I4(8)}, &labelField); // the second sub-field of "rows"
    readFields->Release();
    ASSERT_EQ(Invoke(labelField->pdispVal, u"offset", DISPATCH_PROPERTYGET, {}, &labelOffset).hr, S_OK);
    const size_t row = labelOffset->ulVal + 2;
    std::vector<uint8_t> expected(3 * row, 0);
    expected[2 * row] = 77;
    EXPECT_EQ(Bytes(*raw), expected);

    // By the B+Tree key, then deleted by it: a read finds nothing afterwards (S_OK, no object).
    Must(engine_, u"EndTransaction", {});
    Must(engine_, u"BeginTransaction", {I4(static_cast<int32_t>(Constant(u"SHARED"))), I4(5000)});
    Must(engine_, u"OpenTable", {I4(table)});
    Var byKey;
    Must(engine_, u"ReadObject",
         {I4(table), I4(equalTo), I4(1), VariantArray({I4(7), Text(u"late name"), I4(9)})}, &byKey);
    ASSERT_NE(byKey->pdispVal, nullptr);
    Var keyId;
    ASSERT_EQ(Invoke(byKey->pdispVal, u"Id64", DISPATCH_PROPERTYGET, {}, &keyId).hr, S_OK);
    EXPECT_EQ(keyId->llVal, id->llVal);
    Var deleted;
    Must(engine_, u"DeleteObject",
         {I4(table), I4(equalTo), I4(1), VariantArray({I4(7), Text(u"late name"), I4(9)})}, &deleted);
    Must(engine_, u"CommitTransaction", {Bool(true)});
    Var gone;
    Must(engine_, u"ReadObject", {I4(table), I4(equalTo), I4(0), I8(id->llVal)}, &gone);
    EXPECT_EQ(gone->pdispVal, nullptr);
    Must(engine_, u"EndTransaction", {});
}

} // namespace

namespace {

TEST_F(LateBound, AFailedConversionClearsOnlyTheSlotsItFilled) {
    Paint paint;
    // Ordinary script mistakes: a text or a negative number where a table ID goes, a text
    // where a mode goes.
    struct Case {
        const char16_t* member;
        std::vector<VARIANT> (*arguments)();
        HRESULT expected;
    } cases[] = {
        {u"ReadObject", [] { return std::vector<VARIANT>{Text(u"x"), I4(40), I4(0), I4(1)}; }, DISP_E_TYPEMISMATCH},
        {u"ReadObject", [] { return std::vector<VARIANT>{I4(-1), I4(40), I4(0), I4(1)}; }, DISP_E_OVERFLOW},
        {u"DeleteObject", [] { return std::vector<VARIANT>{Text(u"x"), I4(40), I4(0), I4(1)}; }, DISP_E_TYPEMISMATCH},
        {u"BeginTransaction", [] { return std::vector<VARIANT>{Text(u"x"), I4(0)}; }, DISP_E_TYPEMISMATCH},
    };
    for (Case& c : cases) {
        EXPECT_EQ(PaintedCall(engine_, c.member, c.arguments(), paint), c.expected) << U8(c.member);
        EXPECT_EQ(paint.Releases(), 0) << U8(c.member);
    }
    // The database object's Write with a field number that is no number.
    Must(engine_, u"CreateDatabase", {Text(Database("painted.qst").c_str())});
    Var object;
    ASSERT_EQ(Invoke(engine_, u"GetObject", DISPATCH_METHOD, {I4(1)}, &object).hr, E_FAIL);
    IDispatch* alone = Create<IDispatch>(u"QuarnixLib.DatabaseObject", IID_IDispatch);
    EXPECT_EQ(PaintedCall(alone, u"Write", {Text(u"x"), I4(1)}, paint), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(paint.Releases(), 0);
    alone->Release();
}

TEST_F(LateBound, NamedArgumentsArePlacedByTheirPositions) {
    Must(engine_, u"CreateDatabase", {Text(Database("named.qst").c_str())});
    LPCOLESTR names[] = {u"BeginTransaction", u"milliseconds", u"mode"};
    DISPID ids[3] = {};
    ASSERT_EQ(engine_->GetIDsOfNames(GUID_NULL, names, 3, 0, ids), S_OK);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 0);
    // BeginTransaction(milliseconds:=5000, mode:=EXCLUSIVE): named arguments in any order.
    VARIANT args[2] = {I4(5000), I4(34)};
    DISPID named[2] = {ids[1], ids[2]};
    DISPPARAMS params{args, named, 2, 2};
    Var result;
    uint32_t argError = 0;
    ASSERT_EQ(engine_->Invoke(ids[0], GUID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, &argError), S_OK);
    Must(engine_, u"EndTransaction", {});
    // A positional mode and a named time-out.
    VARIANT mixed[2] = {I4(5000), I4(34)};
    DISPID timeout = ids[1];
    DISPPARAMS mixedParams{mixed, &timeout, 2, 1};
    ASSERT_EQ(engine_->Invoke(ids[0], GUID_NULL, 0, DISPATCH_METHOD, &mixedParams, &result, nullptr, &argError),
              S_OK);
    Must(engine_, u"EndTransaction", {});
    // An unknown position, the same argument twice, and a required argument left out.
    DISPID unknown[2] = {7, ids[2]};
    DISPPARAMS unknownParams{args, unknown, 2, 2};
    EXPECT_EQ(engine_->Invoke(ids[0], GUID_NULL, 0, DISPATCH_METHOD, &unknownParams, &result, nullptr, &argError),
              DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(argError, 0u);
    DISPID twice = ids[2];
    DISPPARAMS twiceParams{mixed, &twice, 2, 1};
    EXPECT_EQ(engine_->Invoke(ids[0], GUID_NULL, 0, DISPATCH_METHOD, &twiceParams, &result, nullptr, &argError),
              DISP_E_PARAMNOTFOUND);
    DISPPARAMS onlyTimeout{args, &timeout, 1, 1};
    EXPECT_EQ(engine_->Invoke(ids[0], GUID_NULL, 0, DISPATCH_METHOD, &onlyTimeout, &result, nullptr, &argError),
              DISP_E_PARAMNOTOPTIONAL);
}

} // namespace

namespace {

// A table for the argument checks: n INT32, box RECT, start and finish DATE, text ASTR, title
// USTR, with a B+Tree on n (index 1), a spatial tree on box (2), a temporal tree on start and
// finish (3), an ASCII word list on text (4) and a B+Tree on text (5); it is open in an
// exclusive transaction.
class ArgumentChecks : public LateBound {
protected:
    void SetUp() override {
        LateBound::SetUp();
        Must(engine_, u"CreateDatabase", {Text(Database("arguments.qst").c_str())});
        Must(engine_, u"BeginTransaction", {I4(static_cast<int32_t>(Constant(u"EXCLUSIVE"))), I4(5000)});
        IDispatch* schema = Create<IDispatch>(u"QuarnixLib.TableSchema", IID_IDispatch);
        ASSERT_EQ(Invoke(schema, u"tableName", DISPATCH_PROPERTYPUT, {Text(u"arguments")}, nullptr).hr, S_OK);
        IDispatch* fields = Property(schema, u"fields");
        for (auto [type, name] : {std::pair<const char16_t*, const char16_t*>{u"INT32", u"n"},
                                  {u"RECT", u"box"},
                                  {u"DATE", u"start"},
                                  {u"DATE", u"finish"},
                                  {u"ASTR", u"text"},
                                  {u"USTR", u"title"}})
            Must(fields, u"Add", {I4(Constant(type)), I4(0), I4(0), Text(name), Object(nullptr)});
        fields->Release();
        IDispatch* indexes = Property(schema, u"indexes");
        const struct {
            const char16_t* kind;
            std::vector<std::pair<int32_t, int32_t>> segments; // field, mode
        } made[] = {{u"B_TREE", {{0, 0}}},
                    {u"S_TREE", {{1, 0}}},
                    {u"T_TREE", {{2, 0}, {3, 0}}},
                    {u"A_LIST", {{4, 16}}},
                    {u"B_TREE", {{4, 0}}}};
        for (const auto& index : made) {
            IDispatch* segments = Create<IDispatch>(u"QuarnixLib.IndexSegmentList", IID_IDispatch);
            for (auto [field, mode] : index.segments) Must(segments, u"Add", {I4(field), I4(mode)});
            Must(indexes, u"Add", {I4(0), I4(Constant(index.kind)), I4(0), I4(0), I4(0), Object(segments)});
            segments->Release();
        }
        indexes->Release();
        Var tableId;
        Must(engine_, u"CreateTable", {Object(schema)}, &tableId);
        schema->Release();
        table_ = tableId->lVal;
        Must(engine_, u"OpenTable", {I4(table_)});
    }

    int32_t table_ = 0;
};

// Checks made inside a member name the argument they refuse: a coercion failure by its index
// in rgvarg (argErr), any other failure by a text in EXCEPINFO that names it and says what it
// needs, with the engine object as the source.  Among them: a box or bounds of another count
// in either form, a binary prefix counted before it is read, and a text with a NUL inside
// wherever the engine would take it cut short (field values, key texts, the search text, a
// table name, a schema's field names).
TEST_F(ArgumentChecks, LateBoundRefusalsNameTheArgument) {
    const int32_t equalTo = static_cast<int32_t>(Constant(u"EQUALTO"));
    Var created;
    Must(engine_, u"NewObject", {I4(table_)}, &created);
    IDispatch* object = created->pdispVal;
    struct Case {
        const char* what;
        IDispatch* target;
        const char16_t* member;
        std::vector<VARIANT> arguments;
        HRESULT invoke;       // what Invoke answers
        HRESULT scode;        // DISP_E_EXCEPTION: the scode
        uint32_t argError;    // DISP_E_TYPEMISMATCH and DISP_E_OVERFLOW: the index in rgvarg
        std::string exception; // DISP_E_EXCEPTION: "source|description"
    };
    const std::string source = "QuarnixLib.Quarnix.1|";
    const std::string nulInside =
        " holds a text with a NUL character inside it, which the engine would take cut short at the NUL.";
    const std::string segmentsNeeded = "The argument key must be a one-dimensional array of VARIANTs, one a "
                                       "segment (both bounds for a temporal index), whose elements match it.";
    const std::string nulInValue = "QuarnixLib.DatabaseObject.1|The argument newVal holds a text with a NUL "
                                   "character inside it, which a text field cannot hold (its value ends at the "
                                   "first NUL). Nothing was stored.";
    // A binary prefix whose descriptor claims a million bytes over one: refused by its count
    // before a byte of it is read.
    const ClaimedArray claimed(VT_UI1, 1, 1);
    const VARIANT claimedBytes = claimed.Value();
    // A schema with the fields "a\0b" and "a": two fields of one name to the engine.
    IDispatch* nulSchema = Create<IDispatch>(u"QuarnixLib.TableSchema", IID_IDispatch);
    ASSERT_EQ(Invoke(nulSchema, u"tableName", DISPATCH_PROPERTYPUT, {Text(u"nul")}, nullptr).hr, S_OK);
    IDispatch* nulFields = Property(nulSchema, u"fields");
    Must(nulFields, u"Add", {I4(Constant(u"INT32")), I4(0), I4(0), TextOf(u"a\0b", 3), Object(nullptr)});
    Must(nulFields, u"Add", {I4(Constant(u"INT32")), I4(0), I4(0), Text(u"a"), Object(nullptr)});
    nulFields->Release();
    // The collections: an empty field list, index list and segment list, and the member list
    // of the database (one table).
    IDispatch* fieldList = Create<IDispatch>(u"QuarnixLib.FieldList", IID_IDispatch);
    IDispatch* indexList = Create<IDispatch>(u"QuarnixLib.IndexList", IID_IDispatch);
    IDispatch* segmentList = Create<IDispatch>(u"QuarnixLib.IndexSegmentList", IID_IDispatch);
    Var members;
    Must(engine_, u"GetDatabaseMembers", {}, &members);
    IDispatch* memberList = members->pdispVal;
    Case cases[] = {
        {"a field list's position past its fields", fieldList, u"Item", {I4(5)}, DISP_E_EXCEPTION, E_INVALIDARG, ~0u,
         "QuarnixLib.FieldList.1|The argument index holds the position 5, where the list has no field (positions "
         "count from 0)."},
        {"a field list's unknown name", fieldList, u"Item", {Text(u"zz")}, DISP_E_EXCEPTION, E_FAIL, ~0u,
         "QuarnixLib.FieldList.1|The argument index names no field of the list (names compare exactly)."},
        {"a field list's real position", fieldList, u"Remove", {R8(1.5)}, DISP_E_EXCEPTION, E_INVALIDARG, ~0u,
         "QuarnixLib.FieldList.1|The argument index must be a position (an integer, counted from 0) or the name of "
         "a field."},
        {"an index list's negative position", indexList, u"Remove", {I4(-1)}, DISP_E_EXCEPTION, E_FAIL, ~0u,
         "QuarnixLib.IndexList.1|The argument index holds a negative position; positions count from 0."},
        {"an index list given a name", indexList, u"Item", {Text(u"x")}, DISP_E_EXCEPTION, E_FAIL, ~0u,
         "QuarnixLib.IndexList.1|The argument index must be a position (an integer, counted from 0)."},
        {"a segment list given nothing", segmentList, u"Item", {VARIANT{}}, DISP_E_EXCEPTION, E_FAIL, ~0u,
         "QuarnixLib.IndexSegmentList.1|The argument index is empty; it must be a position (an integer, counted "
         "from 0)."},
        {"a member list's unknown table", memberList, u"Item", {Text(u"none")}, DISP_E_EXCEPTION, E_FAIL, ~0u,
         "QuarnixLib.DatabaseMemberList.1|The argument index names no table of the list (names compare exactly)."},
        {"a member list's position past its tables", memberList, u"Item", {I4(1)}, DISP_E_EXCEPTION, E_INVALIDARG,
         ~0u,
         "QuarnixLib.DatabaseMemberList.1|The argument index holds the position 1, where the list has no table "
         "(positions count from 0)."},
        {"a one-coordinate box", engine_, u"SearchSpatialIndex",
         {I4(table_), I4(2), Array<int32_t>(VT_I4, {0}), I4(0), I4(0)}, DISP_E_EXCEPTION, E_INVALIDARG, ~0u,
         source + "The argument key holds 1 coordinates where the spatial index takes 4."},
        {"a temporal search given one DATE", engine_, u"SearchSpatialIndex",
         {I4(table_), I4(3), VariantArray({Date(45366)}), I4(0), I4(0)}, DISP_E_EXCEPTION, E_INVALIDARG, ~0u,
         source + "The argument key holds 1 bounds where a temporal search takes 2 (start and finish)."},
        {"a temporal search given three DATEs", engine_, u"SearchSpatialIndex",
         {I4(table_), I4(3), VariantArray({Date(45366), Date(45367), Date(45368)}), I4(0), I4(0)}, DISP_E_EXCEPTION,
         E_INVALIDARG, ~0u, source + "The argument key holds 3 bounds where a temporal search takes 2 (start and finish)."},
        {"a box of three VARIANTs", engine_, u"SearchSpatialIndex",
         {I4(table_), I4(2), VariantArray({I4(0), I4(0), I4(10)}), I4(0), I4(0)}, DISP_E_EXCEPTION, E_INVALIDARG, ~0u,
         source + "The argument key holds 3 coordinates where the spatial index takes 4."},
        {"a box of five VARIANTs", engine_, u"SearchSpatialIndex",
         {I4(table_), I4(2), VariantArray({I4(0), I4(0), I4(10), I4(10), I4(10)}), I4(0), I4(0)}, DISP_E_EXCEPTION,
         E_INVALIDARG, ~0u, source + "The argument key holds 5 coordinates where the spatial index takes 4."},
        {"a box given as one number", engine_, u"SearchSpatialIndex", {I4(table_), I4(2), I4(5), I4(0), I4(0)},
         DISP_E_EXCEPTION, E_INVALIDARG, ~0u,
         source + "The argument key must be an array: the box's coordinates for a spatial index, the start and the "
                  "finish for a temporal index, the points for a pattern index."},
        {"a box given as one number, on a B+Tree", engine_, u"SearchSpatialIndex",
         {I4(table_), I4(1), I4(5), I4(0), I4(0)}, DISP_E_EXCEPTION, E_INVALIDARG, ~0u,
         source + "The argument key must be an array: the box's coordinates for a spatial index, the start and the "
                  "finish for a temporal index, the points for a pattern index."},
        {"one number for a B+Tree key", engine_, u"ReadObject", {I4(table_), I4(equalTo), I4(1), I4(5)},
         DISP_E_EXCEPTION, E_INVALIDARG, ~0u, source + segmentsNeeded},
        {"one number for a B+Tree key to delete by", engine_, u"DeleteObject",
         {I4(table_), I4(equalTo), I4(1), I4(5)}, DISP_E_EXCEPTION, E_INVALIDARG, ~0u, source + segmentsNeeded},
        {"one date for a temporal key", engine_, u"ReadObject", {I4(table_), I4(equalTo), I4(3), Date(45366)},
         DISP_E_EXCEPTION, E_INVALIDARG, ~0u, source + segmentsNeeded},
        {"a binary prefix that claims more bytes than it holds", engine_, u"SearchTokenIndex",
         {I4(table_), I4(4), claimedBytes, Text(u"x"), I4(0)}, DISP_E_EXCEPTION, E_INVALIDARG, ~0u,
         source + "The argument binaryKey holds 1048576 bytes where the list index's binary prefix takes 0."},
        {"an ASTR text with a NUL inside", object, u"Write", {I4(4), TextOf(u"ab\0cd", 5)}, DISP_E_EXCEPTION,
         E_INVALIDARG, ~0u, nulInValue},
        {"a USTR text with a NUL inside", object, u"Write", {I4(5), TextOf(u"ab\0cd", 5)}, DISP_E_EXCEPTION,
         E_INVALIDARG, ~0u, nulInValue},
        {"a USTR text with a NUL inside by name", object, u"WriteField", {Text(u"title"), TextOf(u"ab\0", 3)},
         DISP_E_EXCEPTION, E_INVALIDARG, ~0u, nulInValue},
        {"a B+Tree key text with a NUL inside", engine_, u"ReadObject",
         {I4(table_), I4(equalTo), I4(5), VariantArray({TextOf(u"hello world\0zz", 14)})}, DISP_E_EXCEPTION,
         E_INVALIDARG, ~0u, source + "The argument key" + nulInside},
        {"a search text with a NUL inside", engine_, u"SearchTokenIndex",
         {I4(table_), I4(4), Null(), TextOf(u"hel\0lo", 6), I4(0)}, DISP_E_EXCEPTION, E_INVALIDARG, ~0u,
         source + "The argument tokenKey" + nulInside},
        {"a table name with a NUL inside", engine_, u"AddTable",
         {TextOf(u"tt\0x", 4), I4(0), Text(u""), I4(0)}, DISP_E_EXCEPTION, E_INVALIDARG, ~0u,
         source + "The argument tableName" + nulInside},
        {"an index path with a NUL inside", engine_, u"AddTable",
         {Text(u"tt"), I4(0), TextOf(u"/tmp\0/x", 7), I4(0)}, DISP_E_EXCEPTION, E_INVALIDARG, ~0u,
         source + "The argument indexPath" + nulInside},
        {"a schema with a field name with a NUL inside", engine_, u"CreateTable", {Object(nulSchema)},
         DISP_E_EXCEPTION, E_INVALIDARG, ~0u,
         source + "The argument schema holds the field name \"a\" with a NUL character inside it, which the engine "
                  "would take cut short at the NUL."},
        {"a new schema with a field name with a NUL inside", engine_, u"SetTableSchema",
         {I4(table_), Object(nulSchema), VARIANT{}}, DISP_E_EXCEPTION, E_INVALIDARG, ~0u,
         source + "The argument schema holds the field name \"a\" with a NUL character inside it, which the engine "
                  "would take cut short at the NUL."},
        {"a temporal integer array of one bound", engine_, u"SearchSpatialIndex",
         {I4(table_), I4(3), Array<int32_t>(VT_I4, {154000}), I4(0), I4(0)}, DISP_E_EXCEPTION, E_INVALIDARG, ~0u,
         source + "The argument key holds 1 bounds where a temporal search takes 2 (start and finish)."},
        {"a box coordinate beyond 32 bits", engine_, u"SearchSpatialIndex",
         {I4(table_), I4(2), Array<int64_t>(VT_I8, {0, 0, int64_t{1} << 40, 20}), I4(0), I4(0)}, DISP_E_OVERFLOW,
         DISP_E_OVERFLOW, 2, ""},
        {"a binary prefix the word list does not take", engine_, u"SearchTokenIndex",
         {I4(table_), I4(4), Array<uint8_t>(VT_UI1, {1}), Text(u"x"), I4(0)}, DISP_E_EXCEPTION, E_INVALIDARG, ~0u,
         source + "The argument binaryKey holds 1 bytes where the list index's binary prefix takes 0."},
        {"a binary prefix of reals", engine_, u"SearchTokenIndex",
         {I4(table_), I4(4), Array<double>(VT_R8, {1}), Text(u"x"), I4(0)}, DISP_E_EXCEPTION, E_INVALIDARG, ~0u,
         source + "The argument binaryKey must be a one-dimensional array of integers (or of VARIANTs holding "
                  "integers)."},
        {"a fraction on an INT32 key", engine_, u"ReadObject",
         {I4(table_), I4(equalTo), I4(1), VariantArray({R8(5.5)})}, DISP_E_OVERFLOW, DISP_E_OVERFLOW, 0, ""},
        {"a text on an INT32 key", engine_, u"ReadObject",
         {I4(table_), I4(equalTo), I4(1), VariantArray({Text(u"x")})}, DISP_E_TYPEMISMATCH, DISP_E_TYPEMISMATCH, 0,
         ""},
        {"a text on an INT32 key to delete by", engine_, u"DeleteObject",
         {I4(table_), I4(equalTo), I4(1), VariantArray({Text(u"x")})}, DISP_E_TYPEMISMATCH, DISP_E_TYPEMISMATCH, 0,
         ""},
        {"a text for an INT32 field", object, u"Write", {I4(0), Text(u"x")}, DISP_E_TYPEMISMATCH,
         DISP_E_TYPEMISMATCH, 0, ""},
        {"a text for an INT32 field by name", object, u"WriteField", {Text(u"n"), Text(u"x")}, DISP_E_TYPEMISMATCH,
         DISP_E_TYPEMISMATCH, 0, ""},
    };
    for (Case& c : cases) {
        Var result;
        const Call call = Invoke(c.target, c.member, DISPATCH_METHOD, std::move(c.arguments), &result);
        EXPECT_EQ(call.invoke, c.invoke) << c.what;
        if (call.invoke != c.invoke) ADD_FAILURE() << call.exception;
        EXPECT_EQ(call.hr, c.scode) << c.what;
        if (c.invoke == DISP_E_EXCEPTION) {
            EXPECT_EQ(call.exception, c.exception) << c.what;
        } else {
            EXPECT_EQ(call.argError, c.argError) << c.what;
        }
    }
    nulSchema->Release();
    for (IDispatch* list : {fieldList, indexList, segmentList}) list->Release();
    EXPECT_TRUE(claimed.Untouched());
}

// An array argument is checked against what the member takes before anything of it is read:
// a descriptor that claims a million elements over four is refused, never copied whole.
TEST_F(ArgumentChecks, AnArrayArgumentsCountIsCheckedBeforeItIsRead) {
    const ClaimedArray claimed(VT_I4, 4, 4);
    Var result;
    const Call call = Invoke(engine_, u"SearchSpatialIndex", DISPATCH_METHOD,
                             {I4(table_), I4(2), claimed.Value(), I4(0), I4(0)}, &result);
    EXPECT_EQ(call.invoke, DISP_E_EXCEPTION);
    EXPECT_EQ(call.hr, E_INVALIDARG);
    EXPECT_EQ(call.exception, "QuarnixLib.Quarnix.1|The argument key holds 1048576 coordinates where the spatial "
                              "index takes 4.");
    EXPECT_TRUE(claimed.Untouched());
}

// The type information describes each member with one kind, as the interface declares it: a
// collection's Item is a method (which dispatch also takes as a property get).
TEST_F(LateBound, TypeInformationGivesItemOneKind) {
    for (const char16_t* collection : {u"QuarnixLib.FieldList", u"QuarnixLib.IndexList",
                                       u"QuarnixLib.IndexSegmentList", u"QuarnixLib.DatabaseMemberList"}) {
        IDispatch* list = Create<IDispatch>(collection, IID_IDispatch);
        ASSERT_NE(list, nullptr) << U8(collection);
        ITypeInfo* info = nullptr;
        ASSERT_EQ(list->GetTypeInfo(0, 0, &info), S_OK);
        TYPEATTR* attributes = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
        const uint16_t count = attributes->cFuncs;
        info->ReleaseTypeAttr(attributes);
        int items = 0;
        for (uint32_t i = 0; i < count; ++i) {
            FUNCDESC* function = nullptr;
            ASSERT_EQ(info->GetFuncDesc(i, &function), S_OK);
            const int kind = function->invkind;
            EXPECT_TRUE(kind == INVOKE_FUNC || kind == INVOKE_PROPERTYGET || kind == INVOKE_PROPERTYPUT ||
                        kind == INVOKE_PROPERTYPUTREF)
                << U8(collection) << " member " << function->memid << " kind " << kind;
            if (function->memid == DISPID_VALUE) {
                ++items;
                EXPECT_EQ(kind, INVOKE_FUNC) << U8(collection);
            }
            info->ReleaseFuncDesc(function);
        }
        EXPECT_EQ(items, 1) << U8(collection);
        info->Release();
        // Dispatch still takes Item either way.
        Var viaMethod, viaGet;
        EXPECT_NE(Invoke(list, u"Item", DISPATCH_METHOD, {I4(0)}, &viaMethod).invoke, DISP_E_MEMBERNOTFOUND);
        EXPECT_NE(Invoke(list, u"Item", DISPATCH_PROPERTYGET, {I4(0)}, &viaGet).invoke, DISP_E_MEMBERNOTFOUND);
        list->Release();
    }
}

} // namespace
