// Helpers of the QuarnixLib client tests: late-bound calls by name, the thread's error
// information, and a registered QuarnixLib with a database folder per test (owned BSTRs and
// VARIANTs come from com/variant_support.h).
#pragma once

#include "com/com_test_support.h"
#include "com/oleauto.h"
#include <quarnixlib.h>
#include "com/variant_support.h"
#include "platform/library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace clienttest {

// The VARIANT and BSTR helpers, UTF-16 texts and the hive folder.
using namespace comtest;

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
