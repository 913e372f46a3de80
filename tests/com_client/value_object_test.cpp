// A client's value object whose value property (DISPID_VALUE) calls the engine object back in
// the middle of a write of the database object: it reads another object, ends the transaction,
// removes or closes the table, or closes the database.  The write takes the value first and
// only then finds the field, the schema and the object's buffer: nothing lands in memory the
// callback freed (the sanitizers see every such write), and the write reports what it finds
// afterwards, through either binding.
#include "client_support.h"

#include <functional>
#include <string>

namespace valueobjecttest {

using namespace clienttest;

// A value object: its value property runs the callback once, then answers the value.
class ValueObject final : public IDispatch {
public:
    ValueObject(std::function<HRESULT()> callback, VARIANT value) : callback_(std::move(callback)), value_(value) {}
    ~ValueObject() { VariantClear(&value_); }
    ValueObject(const ValueObject&) = delete;
    ValueObject& operator=(const ValueObject&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override {
        *object = iid == IID_IUnknown || iid == IID_IDispatch ? this : nullptr;
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return ++references_; }
    uint32_t Release() override { return --references_; } // lives on the test's stack
    HRESULT GetTypeInfoCount(uint32_t* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPCOLESTR*, uint32_t, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID id, REFIID, LCID, uint16_t flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                   uint32_t*) override {
        if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || !result) return DISP_E_MEMBERNOTFOUND;
        ++reads;
        callbackResult = callback_();
        if (FAILED(callbackResult)) callbackError = LastError();
        return VariantCopy(result, &value_);
    }

    int reads = 0;
    HRESULT callbackResult = E_UNEXPECTED;
    std::string callbackError;
    uint32_t references_ = 1;

private:
    std::function<HRESULT()> callback_;
    VARIANT value_;
};

// The table: n INT32, day DATE, name ASTR, title USTR, rows SUB_TABLE {x INT32}.
constexpr uint32_t kInt32 = 17, kDate = 31, kAstr = 2, kUstr = 4, kSubTable = 10;
constexpr uint32_t kFirst = 45;
constexpr const char* kNoObject =
    "QuarnixLib.DatabaseObject.1|No valid Object within Database handle - use ReadObject before this method.";
constexpr const char* kOutOfBounds = "QuarnixLib.DatabaseObject.1|Field out of bounds";

class ValueObjectCallback : public QuarnixClient {
public: // the callbacks' reopen steps use the engine object, the table and its database
    // A fresh engine object and database with the table open in an exclusive transaction and
    // one object stored and committed (n 1).
    void Open(const std::string& name) {
        name_ = name;
        path_ = Database(name);
        quarnix_ = Create<IQuarnix>(u"QuarnixLib.Quarnix", IID_IQuarnix);
        ASSERT_NE(quarnix_, nullptr);
        ASSERT_EQ(quarnix_->CreateDatabase(Bstr(Database(name).c_str())), S_OK) << LastError();
        ASSERT_EQ(quarnix_->BeginTransaction(kExclusive, 5000), S_OK) << LastError();
        ITableSchema* schema = Create<ITableSchema>(u"QuarnixLib.TableSchema", IID_ITableSchema);
        ASSERT_EQ(schema->put_tableName(Bstr(U16(name).c_str())), S_OK); // its files lie beside the others
        IFieldList* fields = nullptr;
        ASSERT_EQ(schema->get_fields(&fields), S_OK);
        IFieldList* rows = Create<IFieldList>(u"QuarnixLib.FieldList", IID_IFieldList);
        IObjectField* added = nullptr;
        ASSERT_EQ(rows->Add(kInt32, 0, 0, Bstr(u"x"), nullptr, &added), S_OK);
        added->Release();
        const std::pair<uint32_t, const char16_t*> made[] = {
            {kInt32, u"n"}, {kDate, u"day"}, {kAstr, u"name"}, {kUstr, u"title"}, {kSubTable, u"rows"}};
        for (auto [type, field] : made) {
            ASSERT_EQ(fields->Add(type, 0, 0, Bstr(field), type == kSubTable ? rows : nullptr, &added), S_OK);
            added->Release();
        }
        rows->Release();
        fields->Release();
        ASSERT_EQ(quarnix_->CreateTable(schema, &table_), S_OK) << LastError();
        schema->Release();
        ASSERT_EQ(quarnix_->OpenTable(table_), S_OK) << LastError();
        IDatabaseObject* stored = nullptr;
        ASSERT_EQ(quarnix_->NewObject(table_, &stored), S_OK) << LastError();
        VARIANT one = I4(1);
        ASSERT_EQ(stored->Write(0, one), S_OK) << LastError();
        stored->Release();
        ASSERT_EQ(quarnix_->AddObject(table_, 0, &stored), S_OK) << LastError();
        stored->Release();
        ASSERT_EQ(quarnix_->CommitTransaction(VARIANT_TRUE), S_OK) << LastError();
    }
    void TearDown() override {
        if (object_) object_->Release();
        if (quarnix_) quarnix_->Release();
        QuarnixClient::TearDown();
    }

    static constexpr uint32_t kExclusive = 34;
    IQuarnix* quarnix_ = nullptr;
    IDatabaseObject* object_ = nullptr;
    uint32_t table_ = 0;
    std::string name_;
    std::u16string path_;
};

TEST_F(ValueObjectCallback, AWriteFindsItsFieldAndBufferAfterTheValuePropertyRan) {
    // Each callback, what the write answers after it ("": S_OK, else the error information),
    // and how the table is made open again in a running transaction for the next write.
    struct Callback {
        const char* what;
        HRESULT (*call)(IQuarnix* quarnix, uint32_t table);
        const char* answer;
        HRESULT (*reopen)(ValueObjectCallback* test);
    } callbacks[] = {
        {"a plain read",
         [](IQuarnix* q, uint32_t t) {
             IDatabaseObject* read = nullptr;
             VARIANT none = Null();
             const HRESULT hr = q->ReadObject(t, kFirst, 0, none, &read);
             if (read) read->Release();
             return hr;
         },
         "", [](ValueObjectCallback*) { return S_OK; }},
        {"EndTransaction", [](IQuarnix* q, uint32_t) { return q->EndTransaction(); }, kNoObject,
         [](ValueObjectCallback* test) {
             HRESULT hr = test->quarnix_->BeginTransaction(kExclusive, 5000);
             return SUCCEEDED(hr) ? test->quarnix_->OpenTable(test->table_) : hr;
         }},
        {"RemoveTable", [](IQuarnix* q, uint32_t t) { return q->RemoveTable(t, VARIANT_FALSE); }, kOutOfBounds,
         [](ValueObjectCallback* test) {
             return test->quarnix_->AddTable(Bstr(U16(test->name_).c_str()), test->table_, nullptr, 0);
         }},
        {"CloseTable", [](IQuarnix* q, uint32_t t) { return q->CloseTable(t); }, kOutOfBounds,
         [](ValueObjectCallback* test) { return test->quarnix_->OpenTable(test->table_); }},
        {"CloseDatabase", [](IQuarnix* q, uint32_t) { return q->CloseDatabase(); }, kOutOfBounds,
         [](ValueObjectCallback* test) {
             HRESULT hr = test->quarnix_->OpenDatabase(Bstr(test->path_.c_str()));
             if (SUCCEEDED(hr)) hr = test->quarnix_->BeginTransaction(kExclusive, 5000);
             return SUCCEEDED(hr) ? test->quarnix_->OpenTable(test->table_) : hr;
         }},
    };
    // The writes: the member, its leading arguments (a field number or name, and for the
    // sub-table forms the row and the sub-field), the value the object answers, and the read
    // that gives it back.
    struct Write {
        const char* what;
        const char16_t* member;
        std::vector<VARIANT> (*arguments)();
        VARIANT (*value)();
        HRESULT (*early)(IDatabaseObject* o, VARIANT value);
        HRESULT (*readBack)(IDatabaseObject* o, VARIANT* result);
    } writes[] = {
        {"INT32 by Write", u"Write", [] { return std::vector<VARIANT>{I4(0)}; }, [] { return I4(7); },
         [](IDatabaseObject* o, VARIANT v) { return o->Write(0, v); },
         [](IDatabaseObject* o, VARIANT* r) { return o->Read(0, r); }},
        {"DATE by Write", u"Write", [] { return std::vector<VARIANT>{I4(1)}; }, [] { return Date(45366); },
         [](IDatabaseObject* o, VARIANT v) { return o->Write(1, v); },
         [](IDatabaseObject* o, VARIANT* r) { return o->Read(1, r); }},
        {"ASTR by Write", u"Write", [] { return std::vector<VARIANT>{I4(2)}; }, [] { return Text(u"cb"); },
         [](IDatabaseObject* o, VARIANT v) { return o->Write(2, v); },
         [](IDatabaseObject* o, VARIANT* r) { return o->Read(2, r); }},
        {"USTR by Write", u"Write", [] { return std::vector<VARIANT>{I4(3)}; }, [] { return Text(u"cb"); },
         [](IDatabaseObject* o, VARIANT v) { return o->Write(3, v); },
         [](IDatabaseObject* o, VARIANT* r) { return o->Read(3, r); }},
        {"ASTR by WriteVariable", u"WriteVariable", [] { return std::vector<VARIANT>{I4(0)}; },
         [] { return Text(u"cb"); }, [](IDatabaseObject* o, VARIANT v) { return o->WriteVariable(0, v); },
         [](IDatabaseObject* o, VARIANT* r) { return o->ReadVariable(0, r); }},
        {"USTR by WriteVariable", u"WriteVariable", [] { return std::vector<VARIANT>{I4(1)}; },
         [] { return Text(u"cb"); }, [](IDatabaseObject* o, VARIANT v) { return o->WriteVariable(1, v); },
         [](IDatabaseObject* o, VARIANT* r) { return o->ReadVariable(1, r); }},
        {"INT32 by WriteField", u"WriteField", [] { return std::vector<VARIANT>{Text(u"n")}; },
         [] { return I4(7); }, [](IDatabaseObject* o, VARIANT v) { return o->WriteField(Bstr(u"n"), v); },
         [](IDatabaseObject* o, VARIANT* r) { return o->Read(0, r); }},
        {"a sub-field by WriteSubTable", u"WriteSubTable",
         [] { return std::vector<VARIANT>{I4(2), I4(0), I4(0)}; }, [] { return I4(7); },
         [](IDatabaseObject* o, VARIANT v) { return o->WriteSubTable(2, 0, 0, v); },
         [](IDatabaseObject* o, VARIANT* r) { return o->ReadSubTable(2, 0, 0, r); }},
        {"a sub-field by WriteSubField", u"WriteSubField",
         [] { return std::vector<VARIANT>{Text(u"rows"), I4(0), Text(u"x")}; }, [] { return I4(7); },
         [](IDatabaseObject* o, VARIANT v) { return o->WriteSubField(Bstr(u"rows"), 0, Bstr(u"x"), v); },
         [](IDatabaseObject* o, VARIANT* r) { return o->ReadSubTable(2, 0, 0, r); }},
    };
    int made = 0;
    for (const Callback& callback : callbacks) {
        Open("callback" + std::to_string(made++));
        for (const Write& write : writes)
            for (bool late : {false, true}) {
                const std::string what =
                    std::string(write.what) + " calling " + callback.what + (late ? ", late-bound" : ", early-bound");
                SCOPED_TRACE(what);
                ASSERT_EQ(quarnix_->NewObject(table_, &object_), S_OK) << LastError();
                IQuarnix* quarnix = quarnix_;
                const uint32_t table = table_;
                ValueObject value([&] { return callback.call(quarnix, table); }, write.value());
                VARIANT given;
                VariantInit(&given);
                given.vt = VT_DISPATCH;
                given.pdispVal = &value;
                HRESULT hr;
                std::string error;
                if (late) {
                    std::vector<VARIANT> arguments = write.arguments();
                    value.AddRef();
                    arguments.push_back(given); // taken over and released by Invoke
                    Var ignored;
                    IDispatch* dispatch = nullptr;
                    ASSERT_EQ(object_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
                    const Call call = Invoke(dispatch, write.member, DISPATCH_METHOD, std::move(arguments), &ignored);
                    dispatch->Release();
                    hr = call.hr;
                    error = call.exception;
                    EXPECT_TRUE(call.invoke == S_OK || call.invoke == DISP_E_EXCEPTION) << call.invoke;
                } else {
                    hr = write.early(object_, given);
                    error = FAILED(hr) ? LastError() : "";
                }
                EXPECT_EQ(value.reads, 1);
                EXPECT_EQ(value.callbackResult, S_OK) << value.callbackError;
                EXPECT_EQ(value.references_, 1u); // every reference the server took is given back
                if (*callback.answer) {
                    EXPECT_EQ(hr, E_FAIL);
                    EXPECT_EQ(error, callback.answer);
                } else {
                    // The write went to the object the callback read.
                    ASSERT_EQ(hr, S_OK) << error;
                    Var back;
                    ASSERT_EQ(write.readBack(object_, &back), S_OK) << LastError();
                    VARIANT expected = write.value();
                    if (expected.vt == VT_BSTR) {
                        EXPECT_EQ(U8(back->vt == VT_BSTR ? back->bstrVal : u"?"), U8(expected.bstrVal));
                    } else if (expected.vt == VT_DATE) { // a DATE field keeps the day
                        EXPECT_EQ(back->vt == VT_DATE ? static_cast<int64_t>(back->date) : -1, 45366);
                    } else {
                        EXPECT_EQ(back->vt == VT_I4 ? back->lVal : -1, expected.lVal);
                    }
                    VariantClear(&expected);
                }
                object_->Release();
                object_ = nullptr;
                ASSERT_EQ(callback.reopen(this), S_OK) << LastError();
            }
        quarnix_->Release();
        quarnix_ = nullptr;
    }
}

} // namespace valueobjecttest
