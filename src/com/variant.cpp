// VARIANT life cycle: init, clear, copy, copy through references.
#include "com/oleauto.h"

#include <cstring>

namespace {

// VT_VARIANT is absent on purpose of the rule in ValidType: it is accepted there as an array
// element or a reference target, not as a plain value.
bool KnownScalar(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
        return true;
    default:
        return false;
    }
}

// A type a VARIANT may hold: a known scalar, an array of one (or of VARIANTs), or a reference
// to either.
bool ValidType(VARTYPE vt) {
    VARTYPE base = vt & VT_TYPEMASK;
    // Any flag besides VT_ARRAY and VT_BYREF makes the type invalid.
    if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF))
        return false;
    // Tested before VT_BYREF, so a reference to an array is judged by its element type. VT_DECIMAL
    // is refused as an element, though a plain one or a reference to one passes.
    if (vt & VT_ARRAY)
        return base == VT_VARIANT || (KnownScalar(base) && base != VT_EMPTY && base != VT_NULL && base != VT_DECIMAL);
    if (vt & VT_BYREF)
        return base == VT_VARIANT || (KnownScalar(base) && base != VT_EMPTY && base != VT_NULL);
    return KnownScalar(base);
}

} // namespace

// Frees nothing, so it suits raw storage; a VARIANT that owns data goes through VariantClear.
void VariantInit(VARIANT* value) {
    value->vt = VT_EMPTY;
    value->wReserved1 = value->wReserved2 = value->wReserved3 = 0;
}

HRESULT VariantClear(VARIANT* value) {
    if (!value)
        return E_INVALIDARG;
    if (!ValidType(value->vt))
        return DISP_E_BADVARTYPE;
    // A reference does not own what it points to, so clearing it only drops the pointer.
    if (!(value->vt & VT_BYREF)) {
        if (value->vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(value->parray);
            // Returning before the memset leaves the array in the VARIANT, still owned by it.
            if (FAILED(hr))
                return hr;
        } else if (value->vt == VT_BSTR) {
            SysFreeString(value->bstrVal);
        } else if (value->vt == VT_DISPATCH || value->vt == VT_UNKNOWN) {
            if (value->punkVal)
                value->punkVal->Release();
        }
    }
    std::memset(value, 0, sizeof *value);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* target, const VARIANT* source) {
    if (!target || !source)
        return E_INVALIDARG;
    if (!ValidType(source->vt))
        return DISP_E_BADVARTYPE;
    if (target == source)
        return S_OK;
    // The duplicate is completed in a local first, so a failed allocation leaves the target with
    // its old value.
    VARIANT copy;
    std::memcpy(&copy, source, sizeof copy);
    if (!(source->vt & VT_BYREF)) {
        if (source->vt & VT_ARRAY) {
            HRESULT hr = SafeArrayCopyAs(source->parray, static_cast<VARTYPE>(source->vt & VT_TYPEMASK), &copy.parray);
            if (FAILED(hr))
                return hr;
        } else if (source->vt == VT_BSTR && source->bstrVal) {
            // Copying by byte length keeps NULs inside the text and an odd number of bytes. A null
            // BSTR stays null through the memcpy above.
            copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(source->bstrVal),
                                                 SysStringByteLen(source->bstrVal));
            if (!copy.bstrVal)
                return E_OUTOFMEMORY;
        } else if ((source->vt == VT_DISPATCH || source->vt == VT_UNKNOWN) && source->punkVal) {
            source->punkVal->AddRef();
        }
    }
    // The target refused to give up its old value, so the duplicate is released again rather than
    // leaked.
    HRESULT hr = VariantClear(target);
    if (FAILED(hr)) {
        VariantClear(&copy);
        return hr;
    }
    std::memcpy(target, &copy, sizeof copy);
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* target, const VARIANT* source) {
    if (!target || !source)
        return E_INVALIDARG;
    if (!ValidType(source->vt))
        return DISP_E_BADVARTYPE;
    if (!(source->vt & VT_BYREF))
        return VariantCopy(target, source);
    if (!source->byref)
        return E_INVALIDARG;
    VARTYPE base = source->vt & ~VT_BYREF;
    if (base == VT_VARIANT) {
        const VARIANT* inner = source->pvarVal;
        // This also bounds the recursion: the nested call can meet a plain value or a reference to
        // a scalar or array, but cannot enter this branch again.
        if (inner->vt == (VT_VARIANT | VT_BYREF))
            return E_INVALIDARG; // a reference to a reference to a VARIANT is not allowed
        VARIANT copy;
        VariantInit(&copy);
        HRESULT hr = VariantCopyInd(&copy, inner);
        if (FAILED(hr))
            return hr;
        // The target is cleared only once the copy exists, since it may be the source itself.
        VariantClear(target);
        std::memcpy(target, &copy, sizeof copy);
        return S_OK;
    }
    // Build the by-value VARIANT, then copy it (which duplicates owned data).
    VARIANT view;
    // The view borrows the referenced data and is never cleared; clearing it would free what the
    // caller still owns.
    VariantInit(&view);
    view.vt = base;
    // A DECIMAL fills the whole VARIANT and its first two bytes overlap vt, so they are skipped to
    // keep the type set above. For an array the reference points to an array pointer, hence the
    // eight bytes of VT_I8.
    if (base == VT_DECIMAL)
        std::memcpy(&view.decVal.scale, reinterpret_cast<const char*>(source->pdecVal) + 2, sizeof(DECIMAL) - 2);
    else
        std::memcpy(&view.llVal, source->byref, VarTypeSize((base & VT_ARRAY) ? static_cast<VARTYPE>(VT_I8) : base));
    // The target is a reference here and owns nothing, so it can be overwritten without clearing.
    if (target == source) {
        VARIANT copy;
        VariantInit(&copy);
        HRESULT hr = VariantCopy(&copy, &view);
        if (SUCCEEDED(hr))
            std::memcpy(target, &copy, sizeof copy);
        return hr;
    }
    return VariantCopy(target, &view);
}
