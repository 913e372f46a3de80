// VARIANT and BSTR helpers shared by the COM tests and the QuarnixLib client tests: owned BSTRs
// and VARIANTs, VARIANTs of each kind of value, arrays, and the bytes of an array.  Only the
// COM layer is needed, so programs that link nothing else include it too.
#pragma once

#include "com/oleauto.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace comtest {

// A BSTR freed at the end of the scope.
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

// A VARIANT cleared at the end of the scope.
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

// A VARIANT of type vt whose value `set` stores.
template <class Set> VARIANT MakeVariant(VARTYPE vt, Set set) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    set(v);
    return v;
}

// A VARIANT of an integer type (the narrower types read the low bytes of the value).
inline VARIANT Typed(VARTYPE vt, int64_t value) {
    return MakeVariant(vt, [&](VARIANT& v) { v.llVal = value; });
}
inline VARIANT I4(int32_t value) {
    return MakeVariant(VT_I4, [&](VARIANT& v) { v.lVal = value; });
}
inline VARIANT I8(int64_t value) {
    return MakeVariant(VT_I8, [&](VARIANT& v) { v.llVal = value; });
}
inline VARIANT R8(double value) {
    return MakeVariant(VT_R8, [&](VARIANT& v) { v.dblVal = value; });
}
inline VARIANT Date(double value) {
    return MakeVariant(VT_DATE, [&](VARIANT& v) { v.date = value; });
}
inline VARIANT Bool(bool value) {
    return MakeVariant(VT_BOOL, [&](VARIANT& v) { v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE; });
}
// Owns a new BSTR: clear with VariantClear.
inline VARIANT Text(const char16_t* text) {
    return MakeVariant(VT_BSTR, [&](VARIANT& v) { v.bstrVal = SysAllocString(text); });
}
// Refers to the caller's BSTR (not to be cleared).
inline VARIANT BorrowedText(BSTR text) {
    return MakeVariant(VT_BSTR, [&](VARIANT& v) { v.bstrVal = text; });
}
inline VARIANT Null() {
    return MakeVariant(VT_NULL, [](VARIANT&) {});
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

} // namespace comtest
