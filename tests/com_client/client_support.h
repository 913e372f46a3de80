// Helpers of the QuarnixLib client tests: owned BSTRs and VARIANTs, late-bound calls by name,
// the thread's error information, and a registered QuarnixLib with a database folder per test.
#pragma once

#include "com/oleauto.h"
#include "com/server/quarnixlib.h"
#include "com/com_test_support.h"
#include "platform/library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace clienttest {

using comtest::U16;
using comtest::U8;

class Bstr {
public:
    explicit Bstr(const char16_t* text) : text_(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(text_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return text_; }

private:
    BSTR text_;
};

class Var {
public:
    Var() { VariantInit(&v_); }
    ~Var() { VariantClear(&v_); }
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
    VARIANT* operator&() { return &v_; }
    VARIANT& operator*() { return v_; }
    const VARIANT* operator->() const { return &v_; }
    void Clear() { VariantClear(&v_); }

private:
    VARIANT v_;
};

inline VARIANT I4(int32_t value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}
inline VARIANT I8(int64_t value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I8;
    v.llVal = value;
    return v;
}
inline VARIANT R8(double value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = value;
    return v;
}
inline VARIANT Date(double value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DATE;
    v.date = value;
    return v;
}
inline VARIANT Bool(bool value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}
// Owns a new BSTR: clear with VariantClear.
inline VARIANT Text(const char16_t* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}
inline VARIANT Null() {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_NULL;
    return v;
}
// A one-dimensional array of elements of type vt (owned: clear with VariantClear).
template <class T> VARIANT Array(VARTYPE vt, const std::vector<T>& values) {
    VARIANT v;
    VariantInit(&v);
    v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    v.parray = SafeArrayCreateVector(vt, 0, static_cast<uint32_t>(values.size()));
    void* data = nullptr;
    SafeArrayAccessData(v.parray, &data);
    if (!values.empty()) std::memcpy(data, values.data(), values.size() * sizeof(T));
    SafeArrayUnaccessData(v.parray);
    return v;
}
// A VT_ARRAY of VT_VARIANT taking over the given VARIANTs.
inline VARIANT VariantArray(std::vector<VARIANT> items) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<uint32_t>(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
        int32_t index = static_cast<int32_t>(i);
        SafeArrayPutElement(v.parray, &index, &items[i]);
        VariantClear(&items[i]);
    }
    return v;
}
// The bytes of a one-dimensional array VARIANT.
inline std::vector<uint8_t> Bytes(const VARIANT& v) {
    std::vector<uint8_t> out;
    if (!(v.vt & VT_ARRAY) || !v.parray) return out;
    const size_t size = size_t{v.parray->rgsabound[0].cElements} * v.parray->cbElements;
    const auto* data = static_cast<const uint8_t*>(v.parray->pvData);
    out.assign(data, data + size);
    return out;
}

// The thread's error information: "source|description" ("<none>" when there is none).
inline std::string LastError() {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return "<none>";
    BSTR source = nullptr, description = nullptr;
    info->GetSource(&source);
    info->GetDescription(&description);
    std::string out = U8(source ? source : u"") + "|" + U8(description ? description : u"");
    SysFreeString(source);
    SysFreeString(description);
    info->Release();
    return out;
}

// A late-bound call: the member by name, arguments in order (taken over and cleared).
struct Call {
    HRESULT hr = S_OK;
    HRESULT invoke = S_OK; // Invoke's own result
    std::string exception; // "source|description" of DISP_E_EXCEPTION
    uint32_t argError = ~0u;
};

inline Call Invoke(IDispatch* object, const char16_t* name, uint16_t flags, std::vector<VARIANT> arguments,
                   VARIANT* result) {
    Call call;
    DISPID id = 0;
    LPCOLESTR names[] = {name};
    call.hr = object->GetIDsOfNames(GUID_NULL, names, 1, 0, &id);
    if (FAILED(call.hr)) {
        for (VARIANT& a : arguments) VariantClear(&a);
        return call;
    }
    std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.data(), flags == DISPATCH_PROPERTYPUT ? &named : nullptr,
                      static_cast<uint32_t>(reversed.size()), flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
    EXCEPINFO exception{};
    call.invoke = object->Invoke(id, GUID_NULL, 0, flags, &params, result, &exception, &call.argError);
    call.hr = call.invoke;
    if (call.invoke == DISP_E_EXCEPTION) {
        call.exception = U8(exception.bstrSource ? exception.bstrSource : u"") + "|" +
                         U8(exception.bstrDescription ? exception.bstrDescription : u"");
        call.hr = exception.scode;
    }
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    for (VARIANT& a : reversed) VariantClear(&a);
    return call;
}

// QuarnixLib registered for the machine in a hive folder of the test, COM initialised, and a
// fresh folder for the databases.
class QuarnixClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        HMODULE module = LoadLibraryW(U16(QUARNIXLIB_PATH).c_str());
        ASSERT_NE(module, nullptr);
        auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_NE(registerServer, nullptr);
        ASSERT_EQ(registerServer(), S_OK);
        FreeLibrary(module);
        folder_ = hives_.Path("db");
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        CoFreeUnusedLibraries();
        CoUninitialize();
    }
    std::u16string Database(const std::string& name) const { return U16(folder_ + "/" + name); }

    template <class I> I* Create(const char16_t* progid, REFIID iid) {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(progid, &clsid), S_OK);
        I* object = nullptr;
        EXPECT_EQ(
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&object)),
            S_OK);
        return object;
    }

    comtest::HiveFolder hives_;
    std::string folder_;
};

} // namespace clienttest
