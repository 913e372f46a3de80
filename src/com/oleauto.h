// The automation dates of the COM layer, in the platform's SYSTEMTIME (vardate.cpp: compiled
// into the runtime and into the server framework, an interface of neither library), the
// runtime's array checks, and the reading of an object's value property that the runtime's
// coercions and the servers' writes share (the rest of the runtime is declared in quarncom.h).
#pragma once

#include "platform/winapi.h"

#include <quarncom.h>

extern "C" {
// Automation dates: days since 30 December 1899, the time as the fraction (for negative
// dates the fraction counts forward from the day as well).
int32_t SystemTimeToVariantTime(const SYSTEMTIME* time, double* date);
int32_t VariantTimeToSystemTime(double date, SYSTEMTIME* time);

}

// The element type of a one-dimensional array (see safearray.cpp): the stored one with
// FADF_HAVEVARTYPE, else the one its owning feature names, else `hint` (the type of the VARIANT
// that holds it, VT_EMPTY for none); E_INVALIDARG when there is none, the element size does not
// match it, or the hint disagrees with the elements.
HRESULT SafeArrayElementType(SAFEARRAY* array, VARTYPE hint, VARTYPE* vt);
// SafeArrayCopy of an array held in a VARIANT of element type `hint`.
HRESULT SafeArrayCopyAs(SAFEARRAY* array, VARTYPE hint, SAFEARRAY** copy);

// An object stands for the value of its value property (DISPID_VALUE), which may itself be an
// object: a chain is read at most this many objects deep.
constexpr int kValuePropertyChain = 5;

// Reads the value property of an object into *value (empty; left so on failure):
// DISP_E_TYPEMISMATCH for an object without IDispatch, else what Invoke answers.  This runs the
// object's own code.
inline HRESULT InvokeValueProperty(IUnknown* object, VARIANT* value) {
    IDispatch* dispatch = nullptr;
    if (!object || FAILED(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))) || !dispatch)
        return DISP_E_TYPEMISMATCH;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    const HRESULT hr = dispatch->Invoke(DISPID_VALUE, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, value, nullptr, nullptr);
    dispatch->Release();
    return hr;
}
