// Array arguments (see arrayargs.h).
#include "com/server/arrayargs.h"

#include <cstring>

namespace {

// An integer element as 64 bits and whether its type is signed; false for other types.
bool ReadInteger(VARTYPE type, const uint8_t* p, uint64_t* value, bool* isSigned, uint32_t* width) {
    // Elements are copied out with memcpy, so the pointer needs no alignment. The argument of load
    // only picks the type, and its value is not used.
    auto load = [p](auto sample) {
        decltype(sample) v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    *isSigned = type == VT_I1 || type == VT_I2 || type == VT_I4 || type == VT_I8 || type == VT_INT;
    switch (type) {
        // Signed types are widened through int64_t so that the sign reaches the high bits. A VT_I1
        // byte 0xFF becomes 0xFFFFFFFFFFFFFFFF, which Fits reads back as -1 and whose low bytes
        // are -1 at each width.
        case VT_I1: *value = static_cast<uint64_t>(static_cast<int64_t>(load(int8_t{}))), *width = 1; return true;
        case VT_UI1: *value = load(uint8_t{}), *width = 1; return true;
        case VT_I2: *value = static_cast<uint64_t>(static_cast<int64_t>(load(int16_t{}))), *width = 2; return true;
        case VT_UI2: *value = load(uint16_t{}), *width = 2; return true;
        case VT_I4:
        case VT_INT: *value = static_cast<uint64_t>(static_cast<int64_t>(load(int32_t{}))), *width = 4; return true;
        case VT_UI4:
        case VT_UINT: *value = load(uint32_t{}), *width = 4; return true;
        case VT_I8:
        case VT_UI8: *value = load(uint64_t{}), *width = 8; return true;
        default: return false;
    }
}

// Whether the value (signed or not) lies in the range of a `width`-byte integer.
bool Fits(uint64_t value, bool isSigned, uint32_t width, bool targetSigned) {
    const int bits = static_cast<int>(width) * 8;
    // A negative value never fits an unsigned target. For a signed one the lowest value is -(1 <<
    // (bits - 1)), so width 1 gives -128. Eight bytes are let through first, because that shift
    // and negation would overflow int64_t.
    if (isSigned && static_cast<int64_t>(value) < 0)
        return targetSigned && (bits >= 64 || static_cast<int64_t>(value) >= -(int64_t{1} << (bits - 1)));
    // With width 2 the limit is 32767 signed and 65535 unsigned. Eight bytes take constants, since
    // shifting a 64-bit number by 64 is undefined.
    const uint64_t max = bits >= 64 ? (targetSigned ? uint64_t{INT64_MAX} : UINT64_MAX)
                                    : (uint64_t{1} << (bits - (targetSigned ? 1 : 0))) - 1;
    return value <= max;
}

// The owning feature that elements of a type need.
uint16_t OwningFeature(VARTYPE type) {
    // ArrayHolds compares this for equality, so 0 means that none of the four owning flags may be
    // set.
    switch (type) {
        case VT_BSTR: return FADF_BSTR;
        case VT_UNKNOWN: return FADF_UNKNOWN;
        case VT_DISPATCH: return FADF_DISPATCH;
        case VT_VARIANT: return FADF_VARIANT;
        default: return 0;
    }
}

} // namespace

bool ArrayHolds(const SAFEARRAY* array, VARTYPE type) {
    constexpr uint16_t kOwning = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT;
    const uint32_t size = VarTypeSize(type);
    if (!(array && array->cDims == 1 && size != 0 && array->cbElements == size &&
          (array->rgsabound[0].cElements == 0 || array->pvData) &&
          (array->fFeatures & kOwning) == OwningFeature(type)))
        return false;
    // The descriptor's own element type, when it names one, must agree with its element size,
    // and its upper bound must be a 32-bit number: the runtime's checks of every array it reads.
    VARTYPE stored = VT_EMPTY;
    if ((array->fFeatures & FADF_HAVEVARTYPE) && FAILED(SafeArrayGetVartype(const_cast<SAFEARRAY*>(array), &stored)))
        return false;
    // The sum is taken in 64 bits: a lower bound of 2147483647 with two elements gives 2147483648,
    // which is refused instead of wrapping. An empty array passes with any lower bound.
    const int64_t last = static_cast<int64_t>(array->rgsabound[0].lLbound) + array->rgsabound[0].cElements - 1;
    return array->rgsabound[0].cElements == 0 || last <= INT32_MAX;
}

HRESULT ViewArgument(const VARIANT& value, ArrayArgument* array) {
    *array = ArrayArgument{};
    const VARIANT* v = &value;
    if (v->vt == (VT_BYREF | VT_VARIANT)) {
        if (!v->pvarVal) return S_OK;
        v = v->pvarVal;
    }
    if (!(v->vt & VT_ARRAY)) return S_OK;
    // A by-reference array is a pointer to the SAFEARRAY pointer, so either of the two may be
    // null. Both cases end as a present array without elements.
    const SAFEARRAY* sa = (v->vt & VT_BYREF) ? (v->pparray ? *v->pparray : nullptr) : v->parray;
    array->present = true;
    array->type = static_cast<VARTYPE>(v->vt & VT_TYPEMASK);
    if (!sa) return S_OK; // a null array: no elements
    if (!ArrayHolds(sa, array->type)) return E_INVALIDARG;
    array->count = sa->rgsabound[0].cElements;
    array->data = sa->pvData;
    return S_OK;
}

bool MayHoldIntegers(const ArrayArgument& array) {
    uint64_t value = 0;
    bool isSigned = false;
    uint32_t width = 0;
    // As wide as the widest load in ReadInteger, which is run here only for its verdict on the
    // type, so the accepted types are listed in one place.
    const uint8_t zero[8] = {};
    return array.type == VT_VARIANT || ReadInteger(array.type, zero, &value, &isSigned, &width);
}

HRESULT ConvertIntegers(const ArrayArgument& array, uint32_t width, bool targetSigned, std::vector<uint8_t>* out) {
    // The cast comes before the product: 0x20000000 elements of 8 bytes would wrap to 0 in 32
    // bits. When a later element is refused, the output keeps this size with only its first
    // elements filled.
    out->assign(static_cast<size_t>(array.count) * width, 0);
    const uint8_t* p = static_cast<const uint8_t*>(array.data);
    const uint32_t step = VarTypeSize(array.type);
    for (uint32_t i = 0; i < array.count; ++i, p += step) {
        VARTYPE type = array.type;
        const uint8_t* at = p;
        if (type == VT_VARIANT) {
            const VARIANT* element = reinterpret_cast<const VARIANT*>(p);
            // Such an element holds a pointer in its union, which must not be read as an integer.
            if (element->vt & VT_BYREF) return E_INVALIDARG;
            type = element->vt;
            // The integer members of the union share one address, so ReadInteger can load any
            // width from here.
            at = reinterpret_cast<const uint8_t*>(&element->llVal);
        }
        uint64_t value = 0;
        bool isSigned = false;
        uint32_t sourceWidth = 0;
        if (!ReadInteger(type, at, &value, &isSigned, &sourceWidth)) return E_INVALIDARG;
        if (sourceWidth != width && !Fits(value, isSigned, width, targetSigned)) return DISP_E_OVERFLOW;
        std::memcpy(out->data() + static_cast<size_t>(i) * width, &value, width); // the low bytes
    }
    return S_OK;
}
