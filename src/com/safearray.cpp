// One-dimensional SAFEARRAYs.  One allocation holds a 16-byte prefix (the element type in its
// last 4 bytes, FADF_HAVEVARTYPE), the descriptor, and then the elements.  An array of more
// dimensions (only a client can build one by hand) is refused by every function that would
// read its elements, copy, resize or free it (E_INVALIDARG, DISP_E_BADINDEX for its bounds).
//
// A client may also build a one-dimensional descriptor itself (a stack or static array).  The
// 4 bytes before a descriptor are read only when it says FADF_HAVEVARTYPE; otherwise its element
// type comes from its features (FADF_BSTR, FADF_UNKNOWN, FADF_DISPATCH, FADF_VARIANT) or, for a
// copy held in a VARIANT, from the VARIANT's type.  Every element read or copied lies inside
// cbElements x cElements bytes at pvData, cbElements must be the size of the element type and
// the last index (lLbound + cElements - 1) a 32-bit number (E_INVALIDARG otherwise), so a
// descriptor that lies about its elements is refused rather than read past.  Only arrays made here are freed or resized: ours say FADF_HAVEVARTYPE and
// none of FADF_AUTO, FADF_STATIC, FADF_EMBEDDED.
#include "com/oleauto.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

constexpr size_t kPrefix = 16;
constexpr uint32_t kMaxLocks = 0xFFFF;
constexpr uint16_t kOwningFeatures = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT;
constexpr uint16_t kClientStorage = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;

uint16_t FeaturesOf(VARTYPE vt) {
    switch (vt) {
    case VT_BSTR:
        return FADF_HAVEVARTYPE | FADF_BSTR;
    case VT_UNKNOWN:
        return FADF_HAVEVARTYPE | FADF_UNKNOWN;
    case VT_DISPATCH:
        return FADF_HAVEVARTYPE | FADF_DISPATCH;
    case VT_VARIANT:
        return FADF_HAVEVARTYPE | FADF_VARIANT;
    default:
        return FADF_HAVEVARTYPE;
    }
}

VARTYPE& StoredType(SAFEARRAY* array) {
    return *reinterpret_cast<VARTYPE*>(reinterpret_cast<char*>(array) - 4);
}

// The owning feature an element type needs (0 for plain values).
uint16_t OwningFeature(VARTYPE vt) {
    return static_cast<uint16_t>(FeaturesOf(vt) & kOwningFeatures);
}

// Whether the array was made here (its prefix and elements are ours to free and move).
bool IsOurs(const SAFEARRAY* array) {
    return array->cDims == 1 && (array->fFeatures & FADF_HAVEVARTYPE) && !(array->fFeatures & kClientStorage);
}

// Whether indices from lowerBound to its last one (lowerBound + count - 1) are 32-bit numbers.
bool BoundsFit(int32_t lowerBound, uint32_t count) {
    const int64_t last = static_cast<int64_t>(lowerBound) + count - 1;
    return count == 0 || last <= std::numeric_limits<int32_t>::max();
}

// The checks every reader of elements makes: one dimension, data behind a non-empty array, an
// upper bound that is a 32-bit number, at most one owning feature, and an element size that
// an owning feature agrees with.
bool SoundShape(const SAFEARRAY* array) {
    if (array->cDims != 1 || array->cbElements == 0)
        return false;
    if (!BoundsFit(array->rgsabound[0].lLbound, array->rgsabound[0].cElements))
        return false;
    if (array->rgsabound[0].cElements && !array->pvData)
        return false;
    const uint16_t owning = array->fFeatures & kOwningFeatures;
    if (owning & (owning - 1))
        return false; // more than one
    if (owning == FADF_VARIANT)
        return array->cbElements == sizeof(VARIANT);
    return owning == 0 || array->cbElements == sizeof(void*);
}

char* Element(SAFEARRAY* array, uint32_t index) {
    return static_cast<char*>(array->pvData) + static_cast<size_t>(index) * array->cbElements;
}

// Frees what elements [first, end) own and zeroes them.
void ReleaseElements(SAFEARRAY* array, uint32_t first, uint32_t end) {
    for (uint32_t i = first; i < end; ++i) {
        char* slot = Element(array, i);
        if (array->fFeatures & FADF_BSTR)
            SysFreeString(*reinterpret_cast<BSTR*>(slot));
        else if (array->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
            if (IUnknown* unknown = *reinterpret_cast<IUnknown**>(slot))
                unknown->Release();
        } else if (array->fFeatures & FADF_VARIANT)
            VariantClear(reinterpret_cast<VARIANT*>(slot));
    }
    if (end > first)
        std::memset(Element(array, first), 0, static_cast<size_t>(end - first) * array->cbElements);
}

// Copies one element value (the form SafeArrayPutElement takes) into an empty slot.
HRESULT CopyIn(SAFEARRAY* array, char* slot, const void* value) {
    if (array->fFeatures & FADF_BSTR) {
        BSTR source = static_cast<BSTR>(const_cast<void*>(value));
        BSTR copy = nullptr;
        if (source && !(copy = SysAllocStringByteLen(reinterpret_cast<const char*>(source), SysStringByteLen(source))))
            return E_OUTOFMEMORY;
        *reinterpret_cast<BSTR*>(slot) = copy;
    } else if (array->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        IUnknown* unknown = static_cast<IUnknown*>(const_cast<void*>(value));
        if (unknown)
            unknown->AddRef();
        *reinterpret_cast<IUnknown**>(slot) = unknown;
    } else if (array->fFeatures & FADF_VARIANT) {
        VariantInit(reinterpret_cast<VARIANT*>(slot));
        return VariantCopy(reinterpret_cast<VARIANT*>(slot), static_cast<const VARIANT*>(value));
    } else {
        std::memcpy(slot, value, array->cbElements);
    }
    return S_OK;
}

bool IndexOf(SAFEARRAY* array, const int32_t* indices, uint32_t* index) {
    if (array->cDims != 1)
        return false;
    int64_t offset = static_cast<int64_t>(indices[0]) - array->rgsabound[0].lLbound;
    if (offset < 0 || offset >= array->rgsabound[0].cElements)
        return false;
    *index = static_cast<uint32_t>(offset);
    return true;
}

} // namespace

HRESULT SafeArrayElementType(SAFEARRAY* array, VARTYPE hint, VARTYPE* vt) {
    if (!array || !vt || !SoundShape(array))
        return E_INVALIDARG;
    const uint16_t owning = array->fFeatures & kOwningFeatures;
    VARTYPE type = VT_EMPTY;
    if (array->fFeatures & FADF_HAVEVARTYPE)
        type = StoredType(array);
    else if (owning == FADF_BSTR)
        type = VT_BSTR;
    else if (owning == FADF_UNKNOWN)
        type = VT_UNKNOWN;
    else if (owning == FADF_DISPATCH)
        type = VT_DISPATCH;
    else if (owning == FADF_VARIANT)
        type = VT_VARIANT;
    else
        type = hint;
    if (type == VT_EMPTY || type == VT_DECIMAL || VarTypeSize(type) != array->cbElements ||
        OwningFeature(type) != owning)
        return E_INVALIDARG;
    // The VARIANT that holds the array must agree with its elements.
    if (hint != VT_EMPTY && (VarTypeSize(hint) != array->cbElements || OwningFeature(hint) != owning))
        return E_INVALIDARG;
    *vt = type;
    return S_OK;
}

uint32_t VarTypeSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return 8;
    case VT_VARIANT:
        return sizeof(VARIANT);
    case VT_DECIMAL:
        return sizeof(DECIMAL);
    default:
        return 0;
    }
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t count) {
    uint32_t size = vt == VT_DECIMAL ? 0 : VarTypeSize(vt);
    if (size == 0 || !BoundsFit(lowerBound, count))
        return nullptr;
    size_t bytes = static_cast<size_t>(count) * size;
    if (bytes > std::numeric_limits<size_t>::max() - kPrefix - sizeof(SAFEARRAY))
        return nullptr;
    char* block = static_cast<char*>(std::calloc(1, kPrefix + sizeof(SAFEARRAY) + bytes));
    if (!block)
        return nullptr;
    SAFEARRAY* array = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
    array->cDims = 1;
    array->fFeatures = FeaturesOf(vt);
    array->cbElements = size;
    array->pvData = block + kPrefix + sizeof(SAFEARRAY);
    array->rgsabound[0] = {count, lowerBound};
    StoredType(array) = vt;
    return array;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t dims, SAFEARRAYBOUND* bounds) {
    if (dims != 1 || !bounds)
        return nullptr;
    return SafeArrayCreateVector(vt, bounds[0].lLbound, bounds[0].cElements);
}

namespace {

// The arrays that the SafeArrayDestroy running on this thread (the outermost one) has still to
// free: one destroyed while another is being freed (an array held by a VARIANT element, at any
// depth) joins them instead of being freed inside its owner, so that freeing arrays nested to
// any depth takes the stack of one level.  Null while no SafeArrayDestroy runs.
thread_local std::vector<SAFEARRAY*>* tToFree = nullptr;

// Frees what the elements own (arrays held by VARIANT elements join tToFree), then the array.
void Free(SAFEARRAY* array) {
    ReleaseElements(array, 0, array->rgsabound[0].cElements);
    char* block = reinterpret_cast<char*>(array) - kPrefix;
    if (array->pvData != block + kPrefix + sizeof(SAFEARRAY))
        std::free(array->pvData); // moved out by SafeArrayRedim
    std::free(block);
}

} // namespace

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
    if (!array)
        return S_OK;
    if (!IsOurs(array))
        return E_INVALIDARG; // the client's own memory, never freed here

    if (array->cLocks)
        return DISP_E_ARRAYISLOCKED;
    if (tToFree) {
        try {
            tToFree->push_back(array);
        } catch (const std::bad_alloc&) {
            Free(array); // one level more of the stack instead
        }
        return S_OK;
    }
    std::vector<SAFEARRAY*> toFree;
    tToFree = &toFree;
    for (SAFEARRAY* next = array; next;) {
        Free(next);
        next = nullptr;
        if (!toFree.empty()) {
            next = toFree.back();
            toFree.pop_back();
        }
    }
    tToFree = nullptr;
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) {
    return SafeArrayCopyAs(array, VT_EMPTY, copy);
}

HRESULT SafeArrayCopyAs(SAFEARRAY* array, VARTYPE hint, SAFEARRAY** copy) {
    if (!copy)
        return E_INVALIDARG;
    *copy = nullptr;
    if (!array)
        return S_OK;
    VARTYPE type = VT_EMPTY;
    if (FAILED(SafeArrayElementType(array, hint, &type)))
        return E_INVALIDARG;
    SAFEARRAY* fresh = SafeArrayCreateVector(type, array->rgsabound[0].lLbound,
                                             array->rgsabound[0].cElements);
    if (!fresh)
        return E_OUTOFMEMORY;
    for (uint32_t i = 0; i < array->rgsabound[0].cElements; ++i) {
        const char* from = Element(array, i);
        const void* value = from;
        if (array->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH))
            value = *reinterpret_cast<void* const*>(from);
        HRESULT hr = CopyIn(fresh, Element(fresh, i), value);
        if (FAILED(hr)) {
            SafeArrayDestroy(fresh);
            return hr;
        }
    }
    *copy = fresh;
    return S_OK;
}

HRESULT SafeArrayRedim(SAFEARRAY* array, SAFEARRAYBOUND* bound) {
    if (!array || !bound || !IsOurs(array))
        return E_INVALIDARG;
    if (array->cLocks)
        return DISP_E_ARRAYISLOCKED;
    if (!BoundsFit(bound->lLbound, bound->cElements))
        return E_INVALIDARG;
    uint32_t oldCount = array->rgsabound[0].cElements;
    uint32_t newCount = bound->cElements;
    size_t bytes = static_cast<size_t>(newCount) * array->cbElements;
    void* data = std::calloc(1, bytes ? bytes : 1);
    if (!data)
        return E_OUTOFMEMORY;
    if (newCount < oldCount)
        ReleaseElements(array, newCount, oldCount);
    std::memcpy(data, array->pvData, static_cast<size_t>(newCount < oldCount ? newCount : oldCount) * array->cbElements);
    char* block = reinterpret_cast<char*>(array) - kPrefix;
    if (array->pvData != block + kPrefix + sizeof(SAFEARRAY))
        std::free(array->pvData);
    array->pvData = data;
    array->rgsabound[0] = *bound;
    return S_OK;
}

uint32_t SafeArrayGetDim(SAFEARRAY* array) {
    return array ? array->cDims : 0;
}

uint32_t SafeArrayGetElemsize(SAFEARRAY* array) {
    return array ? array->cbElements : 0;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
    if (!vt)
        return E_INVALIDARG;
    *vt = VT_EMPTY;
    return SafeArrayElementType(array, VT_EMPTY, vt);
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, uint32_t dim, int32_t* bound) {
    if (!array || !bound)
        return E_INVALIDARG;
    if (dim != 1 || array->cDims != 1)
        return DISP_E_BADINDEX;
    *bound = array->rgsabound[0].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, uint32_t dim, int32_t* bound) {
    if (!array || !bound)
        return E_INVALIDARG;
    if (dim != 1 || array->cDims != 1)
        return DISP_E_BADINDEX;
    if (!BoundsFit(array->rgsabound[0].lLbound, array->rgsabound[0].cElements))
        return E_INVALIDARG; // a hand-built bound past the last 32-bit index
    *bound = static_cast<int32_t>(static_cast<int64_t>(array->rgsabound[0].lLbound) + array->rgsabound[0].cElements - 1);
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* array) {
    if (!array)
        return E_INVALIDARG;
    if (array->cLocks >= kMaxLocks)
        return E_UNEXPECTED;
    ++array->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array) {
    if (!array)
        return E_INVALIDARG;
    if (array->cLocks == 0)
        return E_UNEXPECTED;
    --array->cLocks;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
    if (data)
        *data = nullptr;
    if (!array || !data || !SoundShape(array))
        return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(array);
    *data = SUCCEEDED(hr) ? array->pvData : nullptr;
    return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
    return SafeArrayUnlock(array);
}

HRESULT SafeArrayGetElement(SAFEARRAY* array, int32_t* indices, void* value) {
    uint32_t index = 0;
    if (!array || !indices || !value)
        return E_INVALIDARG;
    if (!IndexOf(array, indices, &index))
        return DISP_E_BADINDEX;
    if (!SoundShape(array))
        return E_INVALIDARG;
    const char* slot = Element(array, index);
    if (array->fFeatures & FADF_BSTR) {
        BSTR source = *reinterpret_cast<BSTR const*>(slot);
        BSTR copy = nullptr;
        if (source && !(copy = SysAllocStringByteLen(reinterpret_cast<const char*>(source), SysStringByteLen(source))))
            return E_OUTOFMEMORY;
        *static_cast<BSTR*>(value) = copy;
    } else if (array->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        IUnknown* unknown = *reinterpret_cast<IUnknown* const*>(slot);
        if (unknown)
            unknown->AddRef();
        *static_cast<IUnknown**>(value) = unknown;
    } else if (array->fFeatures & FADF_VARIANT) {
        VariantInit(static_cast<VARIANT*>(value));
        return VariantCopy(static_cast<VARIANT*>(value), reinterpret_cast<const VARIANT*>(slot));
    } else {
        std::memcpy(value, slot, array->cbElements);
    }
    return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, int32_t* indices, void* value) {
    uint32_t index = 0;
    if (!array || !indices)
        return E_INVALIDARG;
    if (!value && !(array->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH)))
        return E_INVALIDARG;
    if (!IndexOf(array, indices, &index))
        return DISP_E_BADINDEX;
    if (!SoundShape(array))
        return E_INVALIDARG;
    if (array->fFeatures & FADF_VARIANT) {
        // Copied aside first: the value may be the element itself or refer to it.
        VARIANT copy;
        VariantInit(&copy);
        HRESULT hr = VariantCopy(&copy, static_cast<const VARIANT*>(value));
        if (FAILED(hr))
            return hr;
        ReleaseElements(array, index, index + 1);
        std::memcpy(Element(array, index), &copy, sizeof copy);
        return S_OK;
    }
    if (!(array->fFeatures & kOwningFeatures)) {
        std::memmove(Element(array, index), value, array->cbElements);
        return S_OK;
    }
    // A pointer element: the new reference is taken before the old one is released.
    char fresh[sizeof(void*)] = {};
    SAFEARRAY probe = *array;
    probe.pvData = fresh;
    HRESULT hr = CopyIn(&probe, fresh, value);
    if (FAILED(hr))
        return hr;
    ReleaseElements(array, index, index + 1);
    std::memcpy(Element(array, index), fresh, sizeof fresh);
    return S_OK;
}
