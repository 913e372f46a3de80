// A small in-process server for the COM layer's tests: one working class (a widget on a
// dual interface with error information) and one class that is listed but not available.
#include "com/module.h"
#include "test_widget.h"

namespace {

class CTestWidget;
// The class takes the table as a template argument, while the table's handlers need the complete
// class. The table is therefore declared here and defined after them.
extern const InterfaceTable kWidgetTable;

class CTestWidget final : public ComObjectRoot,
                          public DispatchImpl<CTestWidget, ITestWidget, kWidgetTable>,
                          public ISupportErrorInfo {
public:
    CTestWidget(ComModuleLock* module, IUnknown* outer) : ComObjectRoot(module, outer) {}
    QUARN_COM_IUNKNOWN

    HRESULT get_Value(int32_t* value) override {
        // The apartment check comes first, so its failure is returned even when the pointer is
        // null, and value_ is not touched.
        if (HRESULT hr = CheckApartment(); FAILED(hr))
            return hr;
        if (!value)
            return E_POINTER;
        *value = value_;
        return S_OK;
    }
    HRESULT put_Value(int32_t value) override {
        if (HRESULT hr = CheckApartment(); FAILED(hr))
            return hr;
        value_ = value;
        return S_OK;
    }
    HRESULT Add(int32_t a, int32_t b, int32_t* sum) override {
        if (!sum)
            return E_POINTER;
        *sum = a + b;
        return S_OK;
    }
    HRESULT get_Name(BSTR* name) override {
        if (!name)
            return E_POINTER;
        *name = SysAllocString(u"widget");
        // SysAllocString gives null when memory runs out. On success the string belongs to the
        // caller, who frees it.
        return *name ? S_OK : E_OUTOFMEMORY;
    }
    // A null BSTR counts as an empty string by COM convention, so it is replaced before it is
    // passed on.
    HRESULT Fail(BSTR text) override { return Error(u"TestServer.TestWidget.1", IID_ITestWidget, text ? text : u""); }
    HRESULT get__NewEnum(IUnknown** enumerator) override {
        if (!enumerator)
            return E_POINTER;
        VARIANT items[3];
        for (int i = 0; i < 3; ++i) {
            VariantInit(&items[i]);
            items[i].vt = VT_I4;
            // The items are multiples of the value at the time of the call: a value of 7 gives 7,
            // 14 and 21.
            items[i].lVal = (i + 1) * value_;
        }
        return CreateVariantEnumerator(ModuleLock(), Controlling(), items, 3,
                                       reinterpret_cast<IEnumVARIANT**>(enumerator));
    }
    HRESULT Scale(double factor, VARIANT offset, double* result) override {
        // An offset of another type, such as the VT_ERROR that marks an omitted argument, leaves
        // this at 0. With a value of 3, a factor of 2.5 and a VT_I4 offset of 1 the result is 8.5.
        double add = 0;
        if (offset.vt == VT_R8)
            add = offset.dblVal;
        else if (offset.vt == VT_I4)
            add = offset.lVal;
        *result = value_ * factor + add;
        return S_OK;
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override { return iid == IID_ITestWidget ? S_OK : S_FALSE; }

protected:
    // The result is an untyped pointer, so each cast must first select the base that was asked
    // for; the two interfaces lie at different addresses in the object. An interface not named
    // here gives null.
    void* FindInterface(REFIID iid) override {
        if (iid == IID_ITestWidget || iid == IID_IDispatch)
            return static_cast<ITestWidget*>(this);
        if (iid == IID_ISupportErrorInfo)
            return static_cast<ISupportErrorInfo*>(this);
        return nullptr;
    }

private:
    int32_t value_ = 0;
};

// A cast from void* adjusts nothing, so self must be the address of the CTestWidget itself and not
// of one of its interfaces.
CTestWidget* Widget(void* self) {
    return static_cast<CTestWidget*>(self);
}

HRESULT CallGetValue(void* self, VARIANT*, VARIANT* result) {
    // The type is set first, and the getter then writes straight into the matching member of the
    // VARIANT.
    result->vt = VT_I4;
    return Widget(self)->get_Value(&result->lVal);
}
HRESULT CallPutValue(void* self, VARIANT* arguments, VARIANT*) {
    // The argument's vt is not looked at here. The handler relies on the type its table row
    // declares, VT_I4 from kInt.
    return Widget(self)->put_Value(arguments[0].lVal);
}
HRESULT CallAdd(void* self, VARIANT* arguments, VARIANT* result) {
    result->vt = VT_I4;
    // Arguments arrive in the order of the declaration, a before b, unlike the reversed order of
    // DISPPARAMS.
    return Widget(self)->Add(arguments[0].lVal, arguments[1].lVal, &result->lVal);
}
HRESULT CallGetName(void* self, VARIANT*, VARIANT* result) {
    result->vt = VT_BSTR;
    return Widget(self)->get_Name(&result->bstrVal);
}
HRESULT CallFail(void* self, VARIANT* arguments, VARIANT*) {
    return Widget(self)->Fail(arguments[0].bstrVal);
}
HRESULT CallNewEnum(void* self, VARIANT*, VARIANT* result) {
    result->vt = VT_UNKNOWN;
    return Widget(self)->get__NewEnum(&result->punkVal);
}
HRESULT CallScale(void* self, VARIANT* arguments, VARIANT* result) {
    result->vt = VT_R8;
    // The offset is passed on as a whole VARIANT, as its VT_VARIANT entry in kScale declares, and
    // Scale itself sorts out the type.
    return Widget(self)->Scale(arguments[0].dblVal, arguments[1], &result->dblVal);
}

const VARTYPE kInt[] = {VT_I4};
const VARTYPE kTwoInts[] = {VT_I4, VT_I4};
const VARTYPE kText[] = {VT_BSTR};
const VARTYPE kScale[] = {VT_R8, VT_VARIANT};
const char16_t* const kAddNames[] = {u"a", u"b"};
const char16_t* const kScaleNames[] = {u"factor", u"offset"};

// Both "Value" rows share one dispid and differ in the property flag. The first number after the
// result type is the count of parameters and must match the length of the type array; the second
// is how many of them are optional, 1 for Scale.
const DispatchMember kWidgetMembers[] = {
    {u"Value", DISPID_VALUE, DISPATCH_PROPERTYGET, VT_I4, 0, 0, nullptr, nullptr, CallGetValue},
    {u"Value", DISPID_VALUE, DISPATCH_PROPERTYPUT, VT_EMPTY, 1, 0, kInt, nullptr, CallPutValue},
    {u"Add", 2, DISPATCH_METHOD, VT_I4, 2, 0, kTwoInts, kAddNames, CallAdd},
    {u"Name", 3, DISPATCH_PROPERTYGET, VT_BSTR, 0, 0, nullptr, nullptr, CallGetName},
    {u"Fail", 4, DISPATCH_METHOD, VT_EMPTY, 1, 0, kText, nullptr, CallFail},
    {u"_NewEnum", DISPID_NEWENUM, DISPATCH_PROPERTYGET, VT_UNKNOWN, 0, 0, nullptr, nullptr, CallNewEnum},
    {u"Scale", 5, DISPATCH_METHOD, VT_R8, 2, 1, kScale, kScaleNames, CallScale},
};

const InterfaceTable kWidgetTable = {&IID_ITestWidget, u"ITestWidget", kWidgetMembers,
                                     sizeof kWidgetMembers / sizeof kWidgetMembers[0]};

// A null creator marks the class that is listed but cannot be made.
const CoClassEntry kClasses[] = {
    {&CLSID_TestWidget, u"TestWidget", &IID_ITestWidget, u"ITestWidget", CreateComObject<CTestWidget>},
    {&CLSID_TestMissing, u"TestMissing", &IID_ITestWidget, u"ITestWidget", nullptr},
};
// {6A1D5E1E-4C2B-4E8F-9D3A-0B7C1E2F3A44}, {6A1D5E1E-4C2B-4E8F-9D3A-0B7C1E2F3A45}
const GUID kLibid = {0x6A1D5E1E, 0x4C2B, 0x4E8F, {0x9D, 0x3A, 0x0B, 0x7C, 0x1E, 0x2F, 0x3A, 0x44}};
const GUID kAppid = {0x6A1D5E1E, 0x4C2B, 0x4E8F, {0x9D, 0x3A, 0x0B, 0x7C, 0x1E, 0x2F, 0x3A, 0x45}};
// The closing 2 is the number of rows in kClasses and has to be changed along with them.
const ServerDescription kServer = {u"TestServer", &kLibid, 1, 0, &kAppid, kClasses, 2};

ServerModule gModule(kServer);

} // namespace

QUARN_COM_SERVER_EXPORTS(gModule)

// The widget's member table, for the test of the early-bound declarations.
QUARN_COM_EXPORT const InterfaceTable* TestWidgetTable() {
    // The table is static data of this library, so the pointer must not be freed and is good only
    // while the library stays loaded.
    return &kWidgetTable;
}
