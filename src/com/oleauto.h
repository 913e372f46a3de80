// The automation runtime of the COM layer: BSTR, VARIANT, one-dimensional SAFEARRAY, type
// coercion, automation dates, GUID texts and the thread's error information.  These live in
// the shared library quarncom, which servers and clients both link, so that a string or an
// array allocated on one side is freed on the other and the error information set by a server
// is read by its client.
//
// BSTR: 4-byte byte length before the text, a NUL unit after it; a null BSTR is the empty
// string to every function here.  Lengths above 0x7FFFFFF0 bytes are refused (null result).
//
// Coercion (VariantChangeType) is locale-free: numbers print and parse in the C form ('.' as
// the decimal point, no grouping), dates as "MM/dd/yyyy HH:mm:ss" (ISO "yyyy-MM-dd" is read
// too), booleans as "-1"/"0" or, with VARIANT_ALPHABOOL, "True"/"False" (both read back, in
// any case).  Floating values go to integers rounded half to even; out-of-range values give
// DISP_E_OVERFLOW, texts that are no number DISP_E_TYPEMISMATCH, VT_NULL to anything but
// VT_NULL / VT_EMPTY DISP_E_TYPEMISMATCH.  A VT_DISPATCH source is read through its value
// property (DISPID_VALUE) unless VARIANT_NOVALUEPROP is given.  VT_DECIMAL values are copied
// and cleared but not coerced (DISP_E_TYPEMISMATCH).
//
// SAFEARRAY: one dimension only (SafeArrayCreate with more gives null); element types
// VT_I1..VT_UI8, VT_INT, VT_UINT, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BOOL, VT_ERROR, VT_BSTR,
// VT_UNKNOWN, VT_DISPATCH, VT_VARIANT.  An array keeps its element type (FADF_HAVEVARTYPE).
// A locked array cannot be destroyed or resized (DISP_E_ARRAYISLOCKED).
#pragma once

#include "com/comtypes.h"
#include "platform/winapi.h"

// VariantChangeType flags.
constexpr uint16_t VARIANT_NOVALUEPROP = 0x1;
constexpr uint16_t VARIANT_ALPHABOOL = 0x2;
constexpr uint16_t VARIANT_NOUSEROVERRIDE = 0x4;
constexpr uint16_t VARIANT_LOCALBOOL = 0x10;

extern "C" {
// BSTR
QUARN_COM_API BSTR SysAllocString(LPCOLESTR text);
QUARN_COM_API BSTR SysAllocStringLen(LPCOLESTR text, uint32_t length);
QUARN_COM_API BSTR SysAllocStringByteLen(const char* bytes, uint32_t length);
QUARN_COM_API int32_t SysReAllocString(BSTR* target, LPCOLESTR text);
QUARN_COM_API int32_t SysReAllocStringLen(BSTR* target, LPCOLESTR text, uint32_t length);
QUARN_COM_API void SysFreeString(BSTR text);
QUARN_COM_API uint32_t SysStringLen(BSTR text);
QUARN_COM_API uint32_t SysStringByteLen(BSTR text);

// VARIANT
QUARN_COM_API void VariantInit(VARIANT* value);
QUARN_COM_API HRESULT VariantClear(VARIANT* value);
QUARN_COM_API HRESULT VariantCopy(VARIANT* target, const VARIANT* source);
QUARN_COM_API HRESULT VariantCopyInd(VARIANT* target, const VARIANT* source);
QUARN_COM_API HRESULT VariantChangeType(VARIANT* target, const VARIANT* source, uint16_t flags, VARTYPE vt);
QUARN_COM_API HRESULT VariantChangeTypeEx(VARIANT* target, const VARIANT* source, LCID lcid, uint16_t flags,
                                          VARTYPE vt);

// Automation dates: days since 30 December 1899, the time as the fraction (for negative
// dates the fraction counts forward from the day as well).
QUARN_COM_API int32_t SystemTimeToVariantTime(const SYSTEMTIME* time, double* date);
QUARN_COM_API int32_t VariantTimeToSystemTime(double date, SYSTEMTIME* time);

// SAFEARRAY
QUARN_COM_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t dims, SAFEARRAYBOUND* bounds);
QUARN_COM_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t count);
QUARN_COM_API HRESULT SafeArrayDestroy(SAFEARRAY* array);
QUARN_COM_API HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);
QUARN_COM_API HRESULT SafeArrayRedim(SAFEARRAY* array, SAFEARRAYBOUND* bound);
QUARN_COM_API uint32_t SafeArrayGetDim(SAFEARRAY* array);
QUARN_COM_API uint32_t SafeArrayGetElemsize(SAFEARRAY* array);
QUARN_COM_API HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
QUARN_COM_API HRESULT SafeArrayGetLBound(SAFEARRAY* array, uint32_t dim, int32_t* bound);
QUARN_COM_API HRESULT SafeArrayGetUBound(SAFEARRAY* array, uint32_t dim, int32_t* bound);
QUARN_COM_API HRESULT SafeArrayLock(SAFEARRAY* array);
QUARN_COM_API HRESULT SafeArrayUnlock(SAFEARRAY* array);
QUARN_COM_API HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
QUARN_COM_API HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
QUARN_COM_API HRESULT SafeArrayGetElement(SAFEARRAY* array, int32_t* indices, void* value);
QUARN_COM_API HRESULT SafeArrayPutElement(SAFEARRAY* array, int32_t* indices, void* value);

// The size of one value of a scalar type as an array element or behind a reference (0 for
// types that have none).
QUARN_COM_API uint32_t VarTypeSize(VARTYPE vt);

// GUID texts: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (39 units with the NUL).
QUARN_COM_API int32_t StringFromGUID2(REFGUID guid, OLECHAR* buffer, int32_t capacity);
QUARN_COM_API HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
QUARN_COM_API HRESULT IIDFromString(LPCOLESTR text, IID* iid);

// Error information of the calling thread (reserved must be 0).  SetErrorInfo keeps a
// reference (null clears); GetErrorInfo hands it over and clears it (S_FALSE and null when
// there is none).
QUARN_COM_API HRESULT CreateErrorInfo(ICreateErrorInfo** info);
QUARN_COM_API HRESULT SetErrorInfo(uint32_t reserved, IErrorInfo* info);
QUARN_COM_API HRESULT GetErrorInfo(uint32_t reserved, IErrorInfo** info);
}
