// The test server's class: a widget with a value, a name, an adder, a failing method and a
// collection of numbers, on a dual interface.
#pragma once

#include <quarncom.h>

// {6A1D5E1E-4C2B-4E8F-9D3A-0B7C1E2F3A41}
constexpr CLSID CLSID_TestWidget = {0x6A1D5E1E, 0x4C2B, 0x4E8F, {0x9D, 0x3A, 0x0B, 0x7C, 0x1E, 0x2F, 0x3A, 0x41}};
// {6A1D5E1E-4C2B-4E8F-9D3A-0B7C1E2F3A42}
constexpr IID IID_ITestWidget = {0x6A1D5E1E, 0x4C2B, 0x4E8F, {0x9D, 0x3A, 0x0B, 0x7C, 0x1E, 0x2F, 0x3A, 0x42}};
// A class listed but not available yet: {6A1D5E1E-4C2B-4E8F-9D3A-0B7C1E2F3A43}
constexpr CLSID CLSID_TestMissing = {0x6A1D5E1E, 0x4C2B, 0x4E8F, {0x9D, 0x3A, 0x0B, 0x7C, 0x1E, 0x2F, 0x3A, 0x43}};

class ITestWidget : public IDispatch {
public:
    virtual HRESULT get_Value(int32_t* value) = 0;                    // dispid 0 (the value)
    virtual HRESULT put_Value(int32_t value) = 0;                     // dispid 0
    virtual HRESULT Add(int32_t a, int32_t b, int32_t* sum) = 0;       // dispid 2
    virtual HRESULT get_Name(BSTR* name) = 0;                         // dispid 3
    virtual HRESULT Fail(BSTR text) = 0;                              // dispid 4
    virtual HRESULT get__NewEnum(IUnknown** enumerator) = 0;          // dispid -4
    virtual HRESULT Scale(double factor, VARIANT offset, double* result) = 0; // dispid 5, offset optional
};
