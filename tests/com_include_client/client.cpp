// An early-bound client of QuarnixLib that sees the project's public headers only: it includes
// <quarnixlib.h>, links quarncom, and reaches the server through the registry as an outside
// client does.
//
//   com_include_client FOLDER       the scenario below, with its database in FOLDER
//   com_include_client --absent      QuarnixLib must not be registered
//
// The scenario: create a database and a table {n INT32, name USTR} with a B+Tree index on n,
// add an object, commit, read it back by key, and read the error information of a failed call.
// Exit status 0 when every check holds; each failed check is printed.
#include <quarnixlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int gFailures = 0;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "com_include_client: %s\n", what);
        ++gFailures;
    }
}

void CheckOk(HRESULT hr, const char* what) {
    if (FAILED(hr)) {
        std::fprintf(stderr, "com_include_client: %s failed (0x%08X)\n", what, static_cast<unsigned>(hr));
        ++gFailures;
    }
}

std::u16string Wide(const char* text) {
    std::u16string out;
    for (; *text; ++text) out.push_back(static_cast<unsigned char>(*text)); // ASCII folders
    return out;
}

// An owned BSTR.
class Text {
public:
    explicit Text(const char16_t* text) : value_(SysAllocString(text)) {}
    ~Text() { SysFreeString(value_); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    operator BSTR() const { return value_; }

private:
    BSTR value_;
};

VARIANT Integer(int32_t value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

// The table {n INT32, name USTR} with a B+Tree index on n; its ID.
uint32_t MakeTable(IQuarnix* engine) {
    ITableSchema* schema = nullptr;
    CheckOk(CoCreateInstance(CLSID_TableSchema, nullptr, CLSCTX_INPROC_SERVER, IID_ITableSchema,
                             reinterpret_cast<void**>(&schema)),
            "creating a TableSchema");
    if (!schema) return 0;
    CheckOk(schema->put_tableName(Text(u"people")), "put_tableName");
    IFieldList* fields = nullptr;
    CheckOk(schema->get_fields(&fields), "get_fields");
    uint32_t int32 = 0, ustr = 0;
    engine->get_INT32(&int32);
    engine->get_USTR(&ustr);
    IObjectField* field = nullptr;
    CheckOk(fields->Add(int32, 0, 0, Text(u"n"), nullptr, &field), "adding n");
    if (field) field->Release();
    CheckOk(fields->Add(ustr, 0, 0, Text(u"name"), nullptr, &field), "adding name");
    if (field) field->Release();
    fields->Release();
    IIndexList* indexes = nullptr;
    CheckOk(schema->get_indexes(&indexes), "get_indexes");
    uint8_t bTree = 1;
    engine->get_B_TREE(&bTree);
    IIndex* index = nullptr;
    CheckOk(indexes->Add(0, bTree, 0, 0, 0, nullptr, &index), "adding the index");
    if (index) {
        IIndexSegmentList* segments = nullptr;
        CheckOk(index->get_segments(&segments), "get_segments");
        IIndexSegment* segment = nullptr;
        CheckOk(segments->Add(0, 0, &segment), "adding the segment");
        if (segment) segment->Release();
        segments->Release();
        index->Release();
    }
    indexes->Release();
    uint32_t table = 0;
    CheckOk(engine->CreateTable(schema, &table), "CreateTable");
    schema->Release();
    return table;
}

void Scenario(IQuarnix* engine, const std::u16string& folder) {
    const std::u16string file = folder + u"/people.qst";
    CheckOk(engine->CreateDatabase(Text(file.c_str())), "CreateDatabase");
    uint32_t exclusive = 0, equalTo = 0;
    engine->get_EXCLUSIVE(&exclusive);
    engine->get_EQUALTO(&equalTo);
    CheckOk(engine->BeginTransaction(exclusive, 5000), "BeginTransaction");
    const uint32_t table = MakeTable(engine);
    CheckOk(engine->OpenTable(table), "OpenTable");

    IDatabaseObject* object = nullptr;
    CheckOk(engine->NewObject(table, &object), "NewObject");
    if (!object) return;
    CheckOk(object->Write(0, Integer(42)), "writing n");
    VARIANT name;
    VariantInit(&name);
    name.vt = VT_BSTR;
    name.bstrVal = SysAllocString(u"Ada");
    CheckOk(object->WriteField(Text(u"name"), name), "writing name");
    VariantClear(&name);
    IDatabaseObject* added = nullptr;
    CheckOk(engine->AddObject(table, 0, &added), "AddObject");
    if (added) added->Release();
    object->Release();
    CheckOk(engine->CommitTransaction(VARIANT_TRUE), "CommitTransaction");

    // Read back through the index: the key is an array of VARIANTs, one per segment.
    VARIANT key;
    VariantInit(&key);
    key.vt = VT_ARRAY | VT_VARIANT;
    key.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    static_cast<VARIANT*>(key.parray->pvData)[0] = Integer(42);
    IDatabaseObject* found = nullptr;
    CheckOk(engine->ReadObject(table, equalTo, 1, key, &found), "ReadObject by key");
    VariantClear(&key);
    Check(found != nullptr, "the object is found by its key");
    if (found) {
        VARIANT read;
        VariantInit(&read);
        CheckOk(found->ReadField(Text(u"name"), &read), "reading name");
        Check(read.vt == VT_BSTR && read.bstrVal && std::u16string(read.bstrVal) == u"Ada", "name reads back");
        VariantClear(&read);
        found->Release();
    }

    // A failure carries its text as error information of the engine object.
    ISupportErrorInfo* support = nullptr;
    CheckOk(engine->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)), "ISupportErrorInfo");
    if (support) {
        Check(support->InterfaceSupportsErrorInfo(IID_IQuarnix) == S_OK, "IQuarnix reports error information");
        support->Release();
    }
    IDatabaseObject* none = nullptr;
    Check(engine->GetObject(table + 1000, &none) == E_FAIL, "GetObject of a table not open fails");
    IErrorInfo* info = nullptr;
    Check(GetErrorInfo(0, &info) == S_OK && info, "the failure sets error information");
    if (info) {
        BSTR description = nullptr, source = nullptr;
        info->GetDescription(&description);
        info->GetSource(&source);
        Check(description && std::u16string(description) == u"Table not open.", "the error text");
        Check(source && std::u16string(source) == u"QuarnixLib.Quarnix.1", "the error source");
        SysFreeString(description);
        SysFreeString(source);
        info->Release();
    }
    CheckOk(engine->EndTransaction(), "EndTransaction");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: com_include_client FOLDER | --absent\n", stderr);
        return 2;
    }
    CheckOk(CoInitialize(nullptr), "CoInitialize");
    CLSID clsid{};
    const HRESULT found = CLSIDFromProgID(u"QuarnixLib.Quarnix", &clsid);
    if (std::strcmp(argv[1], "--absent") == 0) {
        Check(found == CO_E_CLASSSTRING, "QuarnixLib is still registered");
    } else {
        CheckOk(found, "CLSIDFromProgID");
        Check(clsid == CLSID_Quarnix, "the ProgID names the Quarnix class");
        IQuarnix* engine = nullptr;
        CheckOk(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IQuarnix, reinterpret_cast<void**>(&engine)),
                "CoCreateInstance");
        if (engine) {
            Scenario(engine, Wide(argv[1]));
            engine->Release();
        }
        CoFreeUnusedLibraries();
    }
    CoUninitialize();
    return gFailures == 0 ? 0 : 1;
}
