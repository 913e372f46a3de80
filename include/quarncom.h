// The COM layer of Quarnstore++ (library quarncom) for its clients and servers: result codes,
// GUIDs, the core interfaces, the automation values (BSTR, VARIANT, SAFEARRAY) with their
// runtime functions, and the client side that creates objects of registered in-process
// servers.  A client includes this header (or quarnixlib.h, which includes it), links
// quarncom, and needs nothing else.
//
// Binary layout (Linux x86-64): interfaces are C++ classes with pure virtual members only, so
// an interface pointer points at a vtable in the declared slot order; VARIANT is 24 bytes
// (vt and three reserved words, then a 16-byte value union); a BSTR points at UTF-16 text
// preceded by its 32-bit byte length and followed by a NUL unit; VARIANT_BOOL is -1 / 0.
//
// Rules every object and caller follows:
//  - out pointers are set (to null on failure) by the callee; [in, out] values are freed by
//    the callee before it stores a new one;
//  - strings and arrays handed back belong to the caller, who frees them with SysFreeString,
//    SafeArrayDestroy or VariantClear; all of them come from quarncom, so a client and a
//    server loaded apart share one allocator, and the error information set by a server is
//    read by its client;
//  - no exception crosses an interface: failures are HRESULTs.
//
// BSTR: 4-byte byte length before the text, a NUL unit after it; a null BSTR is the empty
// string to every function here.  Lengths above 0x7FFFFFF0 bytes are refused (null result).
//
// Coercion (VariantChangeType) is locale-free: numbers print and parse in the C form ('.' as
// the decimal point, no grouping), dates as "MM/dd/yyyy HH:mm:ss" (a date outside the years
// 100 to 9999, or NaN, has no text: DISP_E_OVERFLOW) (ISO "yyyy-MM-dd" is read
// too), booleans as "-1"/"0" or, with VARIANT_ALPHABOOL, "True"/"False" (both read back, in
// any case).  Floating values go to integers rounded half to even; non-finite reals print as
// "INF", "-INF" and "NAN" and read back from those texts; out-of-range values (a digit text
// beyond the doubles too) give DISP_E_OVERFLOW, texts that are no number DISP_E_TYPEMISMATCH, VT_NULL to anything but
// VT_NULL / VT_EMPTY DISP_E_TYPEMISMATCH.  A VT_DISPATCH source is read through its value
// property (DISPID_VALUE) unless VARIANT_NOVALUEPROP is given.  VT_DECIMAL coerces like the
// other numbers: a whole decimal of 64 bits exactly, others through the nearest double, to
// and from texts exactly (at most 28 places, rounded half to even).
//
// SAFEARRAY: one dimension only (SafeArrayCreate with more gives null; an array of more
// dimensions built by hand is refused by the functions that copy, resize, free or index it,
// and by the servers' methods); element types
// VT_I1..VT_UI8, VT_INT, VT_UINT, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BOOL, VT_ERROR, VT_BSTR,
// VT_UNKNOWN, VT_DISPATCH, VT_VARIANT.  An array keeps its element type (FADF_HAVEVARTYPE).
// A locked array cannot be destroyed or resized (DISP_E_ARRAYISLOCKED).
// A hand-built array (a descriptor in the client's own memory, as for a stack array) is
// accepted when it has one dimension, pvData is not null unless cElements is 0, its last
// index (lLbound + cElements - 1) is a 32-bit number, and cbElements is the size of its
// element type; its element type is:
//  - with FADF_HAVEVARTYPE, the VARTYPE in the 4 bytes just before the descriptor (which the
//    client must provide; a VT_R8 there with 4-byte elements is refused, whatever the VARIANT
//    that holds the array says);
//  - otherwise the one its features name: FADF_BSTR (VT_BSTR), FADF_UNKNOWN, FADF_DISPATCH
//    (8-byte elements) or FADF_VARIANT (24-byte elements), at most one of them;
//  - otherwise none: SafeArrayGetVartype answers E_INVALIDARG, and a VARIANT holding it gives
//    the type (VT_ARRAY | VT_I4 holds 4-byte elements).  A VARIANT whose type does not match the
//    array's elements (size, or BSTR / interface / VARIANT elements against plain values) is
//    refused by VariantCopy and by every server method (E_INVALIDARG, DISP_E_TYPEMISMATCH
//    through IDispatch::Invoke).
// Any other array is refused with E_INVALIDARG and never read.  SafeArrayDestroy and
// SafeArrayRedim refuse a hand-built array (E_INVALIDARG; its memory stays the client's); a
// hand-built descriptor sets FADF_AUTO, FADF_STATIC or FADF_EMBEDDED, or leaves out
// FADF_HAVEVARTYPE, so that it is never taken for one made here.
//
// The client side: CoCreateInstance reads HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 in
// the registry's hive files, loads that library (once per process; later requests reuse it;
// E_ACCESSDENIED for a path that is not absolute, or a file or folder another user could
// change),
// calls its DllGetClassObject and asks the factory for the object.  A library stays loaded
// until CoFreeUnusedLibraries finds that its DllCanUnloadNow answers S_OK.  Only in-process
// servers exist (CLSCTX_INPROC_SERVER).  Apartments: a thread calls CoInitializeEx (or
// CoInitialize, the single-threaded apartment) before it creates objects
// (CO_E_NOTINITIALIZED otherwise); a second call answers S_FALSE, a call with the other model
// RPC_E_CHANGED_MODE; each successful call is paired with CoUninitialize.  Objects are
// created on the calling thread and belong to it.
#pragma once

#include <cstddef>
#include <cstdint>

#define QUARN_COM_API __attribute__((visibility("default")))
#define QUARN_COM_EXPORT extern "C" __attribute__((visibility("default")))

typedef int32_t HRESULT;
typedef int32_t DISPID;
typedef int32_t MEMBERID;
typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef double DATE;
typedef uint32_t LCID;
typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;
typedef const OLECHAR* LPCOLESTR;
typedef int32_t SCODE;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t code) {
    return code == 0 || static_cast<int32_t>(code) < 0 ? static_cast<HRESULT>(code)
                                                       : static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}
#define QUARN_HR(value) static_cast<HRESULT>(value##u)

// Result codes.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = QUARN_HR(0x80004001);
constexpr HRESULT E_NOINTERFACE = QUARN_HR(0x80004002);
constexpr HRESULT E_POINTER = QUARN_HR(0x80004003);
constexpr HRESULT E_ABORT = QUARN_HR(0x80004004);
constexpr HRESULT E_FAIL = QUARN_HR(0x80004005);
constexpr HRESULT E_UNEXPECTED = QUARN_HR(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = QUARN_HR(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = QUARN_HR(0x8007000E);
constexpr HRESULT E_INVALIDARG = QUARN_HR(0x80070057);
constexpr HRESULT STG_E_INSUFFICIENTMEMORY = QUARN_HR(0x80030008);
constexpr HRESULT CLASS_E_NOAGGREGATION = QUARN_HR(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = QUARN_HR(0x80040111);
constexpr HRESULT REGDB_E_READREGDB = QUARN_HR(0x80040150);
constexpr HRESULT REGDB_E_WRITEREGDB = QUARN_HR(0x80040151);
constexpr HRESULT REGDB_E_KEYMISSING = QUARN_HR(0x80040152);
constexpr HRESULT REGDB_E_CLASSNOTREG = QUARN_HR(0x80040154);
constexpr HRESULT CO_E_NOTINITIALIZED = QUARN_HR(0x800401F0);
constexpr HRESULT CO_E_CLASSSTRING = QUARN_HR(0x800401F3);
constexpr HRESULT CO_E_DLLNOTFOUND = QUARN_HR(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = QUARN_HR(0x800401F9);
constexpr HRESULT RPC_E_CHANGED_MODE = QUARN_HR(0x80010106);
constexpr HRESULT RPC_E_WRONG_THREAD = QUARN_HR(0x8001010E);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = QUARN_HR(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = QUARN_HR(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = QUARN_HR(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = QUARN_HR(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = QUARN_HR(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = QUARN_HR(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = QUARN_HR(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = QUARN_HR(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = QUARN_HR(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = QUARN_HR(0x8002000B);
constexpr HRESULT DISP_E_UNKNOWNLCID = QUARN_HR(0x8002000C);
constexpr HRESULT DISP_E_ARRAYISLOCKED = QUARN_HR(0x8002000D);
constexpr HRESULT DISP_E_BADPARAMCOUNT = QUARN_HR(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = QUARN_HR(0x8002000F);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = QUARN_HR(0x8002802B);
constexpr HRESULT SELFREG_E_TYPELIB = QUARN_HR(0x80040200);
constexpr HRESULT SELFREG_E_CLASS = QUARN_HR(0x80040201);

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool operator==(const GUID& a, const GUID& b) {
    return __builtin_memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }

// Interface identifiers of the core interfaces (the well-known values).
extern QUARN_COM_API const IID GUID_NULL;
extern QUARN_COM_API const IID IID_IUnknown;
extern QUARN_COM_API const IID IID_IClassFactory;
extern QUARN_COM_API const IID IID_IDispatch;
extern QUARN_COM_API const IID IID_ITypeInfo;
extern QUARN_COM_API const IID IID_IErrorInfo;
extern QUARN_COM_API const IID IID_ICreateErrorInfo;
extern QUARN_COM_API const IID IID_ISupportErrorInfo;
extern QUARN_COM_API const IID IID_IEnumVARIANT;

// ---- Interfaces ---------------------------------------------------------------------------

class IUnknown {
public:
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(int32_t lock) = 0;
};

// ---- Automation values --------------------------------------------------------------------

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

union CY {
    struct {
        uint32_t Lo;
        int32_t Hi;
    } s;
    int64_t int64; // the value times 10000
};

struct DECIMAL {
    uint16_t wReserved;
    uint8_t scale;
    uint8_t sign; // 0x80 for negative
    uint32_t Hi32;
    uint64_t Lo64;
};

struct SAFEARRAYBOUND {
    uint32_t cElements;
    int32_t lLbound;
};

// Array features.
constexpr uint16_t FADF_AUTO = 0x1;
constexpr uint16_t FADF_STATIC = 0x2;
constexpr uint16_t FADF_EMBEDDED = 0x4;
constexpr uint16_t FADF_FIXEDSIZE = 0x10;
constexpr uint16_t FADF_HAVEVARTYPE = 0x80;
constexpr uint16_t FADF_BSTR = 0x100;
constexpr uint16_t FADF_UNKNOWN = 0x200;
constexpr uint16_t FADF_DISPATCH = 0x400;
constexpr uint16_t FADF_VARIANT = 0x800;

struct SAFEARRAY {
    uint16_t cDims;
    uint16_t fFeatures;
    uint32_t cbElements;
    uint32_t cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};

class IDispatch;
struct VARIANT;

struct VARIANT {
    union {
        struct {
            VARTYPE vt;
            uint16_t wReserved1;
            uint16_t wReserved2;
            uint16_t wReserved3;
            union {
                int64_t llVal;
                int32_t lVal;
                uint8_t bVal;
                int16_t iVal;
                float fltVal;
                double dblVal;
                VARIANT_BOOL boolVal;
                SCODE scode;
                CY cyVal;
                DATE date;
                BSTR bstrVal;
                IUnknown* punkVal;
                IDispatch* pdispVal;
                SAFEARRAY* parray;
                uint8_t* pbVal;
                int16_t* piVal;
                int32_t* plVal;
                int64_t* pllVal;
                float* pfltVal;
                double* pdblVal;
                VARIANT_BOOL* pboolVal;
                SCODE* pscode;
                CY* pcyVal;
                DATE* pdate;
                BSTR* pbstrVal;
                IUnknown** ppunkVal;
                IDispatch** ppdispVal;
                SAFEARRAY** pparray;
                VARIANT* pvarVal;
                void* byref;
                int8_t cVal;
                uint16_t uiVal;
                uint32_t ulVal;
                uint64_t ullVal;
                int32_t intVal;
                uint32_t uintVal;
                DECIMAL* pdecVal;
                int8_t* pcVal;
                uint16_t* puiVal;
                uint32_t* pulVal;
                uint64_t* pullVal;
                int32_t* pintVal;
                uint32_t* puintVal;
                struct {
                    void* pvRecord;
                    void* pRecInfo;
                } brecord;
            };
        };
        DECIMAL decVal;
    };
};
typedef VARIANT VARIANTARG;
static_assert(sizeof(VARIANT) == 24, "VARIANT is 24 bytes");
static_assert(offsetof(VARIANT, llVal) == 8, "the value of a VARIANT starts at byte 8");

struct DISPPARAMS {
    VARIANTARG* rgvarg; // the arguments in reverse order
    DISPID* rgdispidNamedArgs;
    uint32_t cArgs;
    uint32_t cNamedArgs;
};

struct EXCEPINFO {
    uint16_t wCode;
    uint16_t wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    uint32_t dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr DISPID DISPID_NEWENUM = -4;

// Invoke kinds (IDispatch::Invoke flags and member kinds of the type information).
constexpr uint16_t DISPATCH_METHOD = 0x1;
constexpr uint16_t DISPATCH_PROPERTYGET = 0x2;
constexpr uint16_t DISPATCH_PROPERTYPUT = 0x4;
constexpr uint16_t DISPATCH_PROPERTYPUTREF = 0x8;

// ---- Type information ---------------------------------------------------------------------

enum TYPEKIND { TKIND_ENUM, TKIND_RECORD, TKIND_MODULE, TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS };
enum INVOKEKIND { INVOKE_FUNC = 1, INVOKE_PROPERTYGET = 2, INVOKE_PROPERTYPUT = 4, INVOKE_PROPERTYPUTREF = 8 };
constexpr uint16_t TYPEFLAG_FDUAL = 0x40;
constexpr uint16_t TYPEFLAG_FDISPATCHABLE = 0x1000;

// The parts of the type attributes and member descriptions that clients read.
struct TYPEATTR {
    GUID guid;
    TYPEKIND typekind;
    uint16_t cFuncs;
    uint16_t wTypeFlags;
    uint16_t wMajorVerNum;
    uint16_t wMinorVerNum;
};

struct FUNCDESC {
    MEMBERID memid;
    INVOKEKIND invkind;
    int16_t cParams;
    int16_t cParamsOpt;
    const VARTYPE* lprgvt;     // the argument types, cParams of them
    VARTYPE vtReturn;          // the result type (VT_EMPTY: none)
};

class ITypeInfo : public IUnknown {
public:
    virtual HRESULT GetTypeAttr(TYPEATTR** attributes) = 0;
    virtual HRESULT GetFuncDesc(uint32_t index, FUNCDESC** description) = 0;
    virtual HRESULT GetNames(MEMBERID id, BSTR* names, uint32_t maxNames, uint32_t* count) = 0;
    virtual HRESULT GetIDsOfNames(LPCOLESTR* names, uint32_t count, MEMBERID* ids) = 0;
    virtual HRESULT Invoke(void* instance, MEMBERID id, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* exception, uint32_t* argError) = 0;
    virtual HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* docString, uint32_t* helpContext,
                                     BSTR* helpFile) = 0;
    virtual void ReleaseTypeAttr(TYPEATTR* attributes) = 0;
    virtual void ReleaseFuncDesc(FUNCDESC* description) = 0;
};

class IDispatch : public IUnknown {
public:
    virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
    virtual HRESULT GetTypeInfo(uint32_t index, LCID lcid, ITypeInfo** typeInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID iid, LPCOLESTR* names, uint32_t count, LCID lcid, DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* exception, uint32_t* argError) = 0;
};

class IErrorInfo : public IUnknown {
public:
    virtual HRESULT GetGUID(GUID* guid) = 0;
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
    virtual HRESULT GetHelpContext(uint32_t* helpContext) = 0;
};

class ICreateErrorInfo : public IUnknown {
public:
    virtual HRESULT SetGUID(REFGUID guid) = 0;
    virtual HRESULT SetSource(LPCOLESTR source) = 0;
    virtual HRESULT SetDescription(LPCOLESTR description) = 0;
    virtual HRESULT SetHelpFile(LPCOLESTR helpFile) = 0;
    virtual HRESULT SetHelpContext(uint32_t helpContext) = 0;
};

class ISupportErrorInfo : public IUnknown {
public:
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;
};

class IEnumVARIANT : public IUnknown {
public:
    virtual HRESULT Next(uint32_t count, VARIANT* items, uint32_t* fetched) = 0;
    virtual HRESULT Skip(uint32_t count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumVARIANT** copy) = 0;
};

// ---- The automation runtime ------------------------------------------------------------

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

// ---- The client side -------------------------------------------------------------------

constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr uint32_t CLSCTX_INPROC_HANDLER = 0x2;
constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;
constexpr uint32_t CLSCTX_ALL = 0x17;
constexpr uint32_t COINIT_MULTITHREADED = 0x0;
constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;

extern "C" {
QUARN_COM_API HRESULT CoInitializeEx(void* reserved, uint32_t model);
QUARN_COM_API HRESULT CoInitialize(void* reserved);
QUARN_COM_API void CoUninitialize();
QUARN_COM_API HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* clsid);
QUARN_COM_API HRESULT CoGetClassObject(REFCLSID clsid, uint32_t context, void* server, REFIID iid, void** object);
QUARN_COM_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid, void** object);
QUARN_COM_API void CoFreeUnusedLibraries();
// How many server libraries this process holds loaded.
QUARN_COM_API uint32_t CoLoadedLibraryCount();
}
