// Building blocks shared by the QuarnixLib schema classes: the apartment check of their
// members, text and value getters and setters (and the definitions of plain properties made
// of them), interface identity and hand-out, walking a client's collection, interface
// arguments and results of dispatch thunks, and the dispatch-table members of properties.
#pragma once

#include "com/comobject.h"
#include "com/oleauto.h"

// Returns RPC_E_WRONG_THREAD from a member called on another thread than its object's, and
// clears the thread's error information (ComObjectRoot::EnterCall): a collection's refusal
// leaves its own error information, never an older one.
#define QUARN_APARTMENT_CHECK()                                                                              \
    if (HRESULT apartment = this->EnterCall(); FAILED(apartment)) return apartment

// A text getter: a copy of `text` (null stays null); E_POINTER, E_OUTOFMEMORY.
inline HRESULT CopyText(BSTR text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!text) return S_OK;
    *out = SysAllocStringLen(text, SysStringLen(text));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// A text setter: `target` becomes a copy of `text` (null stays null); E_OUTOFMEMORY leaves it.
inline HRESULT KeepText(BSTR text, BSTR* target) {
    BSTR copy = nullptr;
    if (text && !(copy = SysAllocStringLen(text, SysStringLen(text)))) return E_OUTOFMEMORY;
    SysFreeString(*target);
    *target = copy;
    return S_OK;
}

// A value getter.
template <class T> HRESULT Get(const T& field, T* out) {
    if (!out) return E_POINTER;
    *out = field;
    return S_OK;
}

// Definitions of the plain properties of a schema class C, kept in its member `member`: the
// getter (a copy of the value or text) and, for a writable property, the setter; each checks
// the apartment first.
#define QUARN_VALUE_GETTER(C, property, T, member)                                                           \
    HRESULT C::get_##property(T* value) {                                                                    \
        QUARN_APARTMENT_CHECK();                                                                             \
        return Get(member, value);                                                                           \
    }
#define QUARN_VALUE_PROPERTY(C, property, T, member)                                                         \
    QUARN_VALUE_GETTER(C, property, T, member)                                                               \
    HRESULT C::put_##property(T value) {                                                                     \
        QUARN_APARTMENT_CHECK();                                                                             \
        member = value;                                                                                      \
        return S_OK;                                                                                         \
    }
#define QUARN_TEXT_GETTER(C, property, member)                                                               \
    HRESULT C::get_##property(BSTR* value) {                                                                 \
        QUARN_APARTMENT_CHECK();                                                                             \
        return CopyText(member, value);                                                                      \
    }
#define QUARN_TEXT_PROPERTY(C, property, member)                                                             \
    QUARN_TEXT_GETTER(C, property, member)                                                                   \
    HRESULT C::put_##property(BSTR value) {                                                                  \
        QUARN_APARTMENT_CHECK();                                                                             \
        return KeepText(value, &member);                                                                     \
    }

// Hands out `item` through its interface I with a new reference.
template <class I, class T> HRESULT HandOut(T* item, I** out) {
    I* face = static_cast<I*>(item);
    face->AddRef();
    *out = face;
    return S_OK;
}

// Whether two interface pointers belong to one object.
inline bool SameObject(IUnknown* a, IUnknown* b) {
    if (!a || !b) return false;
    IUnknown* x = nullptr;
    IUnknown* y = nullptr;
    const bool same = SUCCEEDED(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&x))) &&
                      SUCCEEDED(b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&y))) && x == y;
    if (x) x->Release();
    if (y) y->Release();
    return same;
}

// Releases an interface pointer at the end of a scope.
template <class I> struct Held {
    I* p = nullptr;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (p) p->Release();
    }
};

// Calls visit(item, position) for each item of a client's collection, read through Count and
// Item with a VT_I4 position; stops at the first failure.  A count the caller refuses
// (limit) fails with E_FAIL.
template <class IItem, class IList, class Visit>
HRESULT ForEachItem(IList* list, uint32_t limit, Visit&& visit) {
    int32_t count = 0;
    HRESULT hr = list->get_Count(&count);
    if (FAILED(hr)) return hr;
    if (count < 0 || static_cast<uint32_t>(count) > limit) return E_FAIL;
    for (int32_t i = 0; i < count; ++i) {
        VARIANT position;
        VariantInit(&position);
        position.vt = VT_I4;
        position.lVal = i;
        Held<IItem> item;
        hr = list->Item(position, &item.p);
        if (SUCCEEDED(hr) && !item.p) hr = E_POINTER;
        if (FAILED(hr) || FAILED(hr = visit(item.p, static_cast<uint32_t>(i)))) return hr;
    }
    return S_OK;
}

// The one argument type of a property put.
template <VARTYPE T> [[gnu::visibility("hidden")]] inline constexpr VARTYPE kPropertyType[1] = {T};

// An interface argument (VT_DISPATCH or VT_UNKNOWN, null allowed; a missing optional
// argument counts as null) asked for the interface iid; DISP_E_TYPEMISMATCH when the object
// does not have it.
template <class I> HRESULT DispatchArgument(const VARIANT& value, REFIID iid, I** out) {
    *out = nullptr;
    if (value.vt == VT_ERROR && value.scode == DISP_E_PARAMNOTFOUND) return S_OK;
    if (value.vt != VT_DISPATCH && value.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
    if (!value.punkVal) return S_OK;
    return SUCCEEDED(value.punkVal->QueryInterface(iid, reinterpret_cast<void**>(out))) ? S_OK
                                                                                        : DISP_E_TYPEMISMATCH;
}

// Calls call(object) with an interface argument (see DispatchArgument) and releases it after;
// a refused argument fails without the call.
template <class I, class Call> HRESULT WithDispatchArgument(const VARIANT& value, REFIID iid, Call&& call) {
    I* object = nullptr;
    HRESULT hr = DispatchArgument(value, iid, &object);
    if (FAILED(hr)) return hr;
    hr = call(object);
    if (object) object->Release();
    return hr;
}

// Calls call(&object) and stores the interface it gives (null too) as a VT_DISPATCH result.
template <class I, class Call> HRESULT DispatchResult(VARIANT* result, Call&& call) {
    I* object = nullptr;
    HRESULT hr = call(&object);
    result->vt = VT_DISPATCH;
    result->pdispVal = object;
    return hr;
}

// Dispatch-table members of the property `property` of class C (named as it is spelled, calling
// get_<property> and put_<property>): a plain value of type VTYPE in the VARIANT member
// `field`, or an interface I.  _PROPERTY gives the getter and the setter.
#define QUARN_DISPATCH_GET(C, property, id, VTYPE, field)                                                    \
    DispatchMember {                                                                                         \
        u"" #property, id, DISPATCH_PROPERTYGET, VTYPE, 0, 0, nullptr, nullptr,                              \
            [](void* self, VARIANT*, VARIANT* result) -> HRESULT {                                           \
                result->vt = VTYPE;                                                                          \
                return static_cast<C*>(self)->get_##property(&result->field);                                \
            }                                                                                                \
    }

#define QUARN_DISPATCH_PUT(C, property, id, VTYPE, field)                                                    \
    DispatchMember {                                                                                         \
        u"" #property, id, DISPATCH_PROPERTYPUT, VT_EMPTY, 1, 0, kPropertyType<VTYPE>, nullptr,              \
            [](void* self, VARIANT* arguments, VARIANT*) -> HRESULT {                                        \
                return static_cast<C*>(self)->put_##property(arguments[0].field);                            \
            }                                                                                                \
    }

#define QUARN_DISPATCH_PROPERTY(C, property, id, VTYPE, field)                                               \
    QUARN_DISPATCH_GET(C, property, id, VTYPE, field), QUARN_DISPATCH_PUT(C, property, id, VTYPE, field)

#define QUARN_DISPATCH_GET_OBJECT(C, property, id, I)                                                        \
    DispatchMember {                                                                                         \
        u"" #property, id, DISPATCH_PROPERTYGET, VT_DISPATCH, 0, 0, nullptr, nullptr,                        \
            [](void* self, VARIANT*, VARIANT* result) -> HRESULT {                                           \
                return DispatchResult<I>(                                                                    \
                    result, [self](I** out) { return static_cast<C*>(self)->get_##property(out); });         \
            }                                                                                                \
    }

#define QUARN_DISPATCH_PUT_OBJECT(C, property, id, I)                                                        \
    DispatchMember {                                                                                         \
        u"" #property, id, DISPATCH_PROPERTYPUT, VT_EMPTY, 1, 0, kPropertyType<VT_DISPATCH>, nullptr,        \
            [](void* self, VARIANT* arguments, VARIANT*) -> HRESULT {                                        \
                return WithDispatchArgument<I>(arguments[0], IID_##I, [self](I* object) {                    \
                    return static_cast<C*>(self)->put_##property(object);                                    \
                });                                                                                          \
            }                                                                                                \
    }

#define QUARN_DISPATCH_OBJECT_PROPERTY(C, property, id, I)                                                   \
    QUARN_DISPATCH_GET_OBJECT(C, property, id, I), QUARN_DISPATCH_PUT_OBJECT(C, property, id, I)
