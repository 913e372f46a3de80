// Building blocks of the QuarnixLib dispatch tables: property thunks for plain values and for
// interfaces, and the reading of an interface argument.
#pragma once

#include "com/comobject.h"

// The one argument type of a property put.
template <VARTYPE T> inline constexpr VARTYPE kPropertyType[1] = {T};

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

#define QUARN_DISPATCH_GET(C, name, id, VTYPE, field, method)                                                \
    DispatchMember {                                                                                         \
        name, id, DISPATCH_PROPERTYGET, VTYPE, 0, 0, nullptr, nullptr,                                       \
            [](void* self, VARIANT*, VARIANT* result) -> HRESULT {                                           \
                result->vt = VTYPE;                                                                          \
                return static_cast<C*>(self)->method(&result->field);                                        \
            }                                                                                                \
    }

#define QUARN_DISPATCH_PUT(C, name, id, VTYPE, field, method)                                                \
    DispatchMember {                                                                                         \
        name, id, DISPATCH_PROPERTYPUT, VT_EMPTY, 1, 0, kPropertyType<VTYPE>, nullptr,                       \
            [](void* self, VARIANT* arguments, VARIANT*) -> HRESULT {                                        \
                return static_cast<C*>(self)->method(arguments[0].field);                                    \
            }                                                                                                \
    }

#define QUARN_DISPATCH_GET_OBJECT(C, name, id, I, method)                                                    \
    DispatchMember {                                                                                         \
        name, id, DISPATCH_PROPERTYGET, VT_DISPATCH, 0, 0, nullptr, nullptr,                                 \
            [](void* self, VARIANT*, VARIANT* result) -> HRESULT {                                           \
                I* object = nullptr;                                                                         \
                HRESULT hr = static_cast<C*>(self)->method(&object);                                         \
                result->vt = VT_DISPATCH;                                                                    \
                result->pdispVal = object;                                                                   \
                return hr;                                                                                   \
            }                                                                                                \
    }

#define QUARN_DISPATCH_PUT_OBJECT(C, name, id, I, method)                                                    \
    DispatchMember {                                                                                         \
        name, id, DISPATCH_PROPERTYPUT, VT_EMPTY, 1, 0, kPropertyType<VT_DISPATCH>, nullptr,                 \
            [](void* self, VARIANT* arguments, VARIANT*) -> HRESULT {                                        \
                I* object = nullptr;                                                                         \
                HRESULT hr = DispatchArgument(arguments[0], IID_##I, &object);                               \
                if (FAILED(hr)) return hr;                                                                   \
                hr = static_cast<C*>(self)->method(object);                                                  \
                if (object) object->Release();                                                               \
                return hr;                                                                                   \
            }                                                                                                \
    }
