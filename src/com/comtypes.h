// The COM base types of the automation layer: result codes, GUIDs, the core interfaces and
// the automation value types (BSTR, VARIANT, SAFEARRAY, DISPPARAMS, EXCEPINFO).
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
//    SafeArrayDestroy or VariantClear; all of them come from the runtime library quarncom, so
//    a client and a server loaded apart share one allocator;
//  - no exception crosses an interface: failures are HRESULTs.
#pragma once

#include <cstddef>
#include <cstdint>

// Fixes the binary contract that servers and clients built apart share: result codes, GUIDs, value
// layouts and vtables, with only small inline helpers of its own. A late-bound call turns a name
// into a DISPID through IDispatch::GetIDsOfNames, packs VARIANTs into DISPPARAMS and passes both
// to Invoke, which answers with an HRESULT and a result, an EXCEPINFO or an argument index.
// ITypeInfo describes the same kind of members, and the error interfaces carry the text behind a
// failure. Reordering virtual methods, resizing fields or renumbering constants breaks binaries
// that were not rebuilt together.
#define QUARN_COM_API __attribute__((visibility("default")))
// C linkage keeps the symbol name unmangled, so an entry point can be looked up by its plain name;
// it also rules out overloads.
#define QUARN_COM_EXPORT extern "C" __attribute__((visibility("default")))

// Must stay signed and 32 bits wide: SUCCEEDED and FAILED test only the sign, which is the top bit
// of the code.
typedef int32_t HRESULT;
typedef int32_t DISPID;
typedef int32_t MEMBERID;
typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef double DATE;
typedef uint32_t LCID;
typedef char16_t OLECHAR;
// Only a typedef, so the compiler accepts any char16_t pointer here. A plain literal or buffer has
// no length prefix and must not be passed where a BSTR is read or freed.
typedef OLECHAR* BSTR;
typedef const OLECHAR* LPCOLESTR;
typedef int32_t SCODE;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// Zero and values that already have the top bit set pass through unchanged, so converting twice is
// harmless. Otherwise the low 16 bits are kept under 0x8007: 5 becomes 0x80070005, which is
// E_ACCESSDENIED.
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t code) {
    return code == 0 || static_cast<int32_t>(code) < 0 ? static_cast<HRESULT>(code)
                                                       : static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}
// Pastes a u suffix onto the argument, so it must be a bare literal, not a name or an expression.
// The cast then turns 0x80004001 into a negative number, as FAILED requires.
#define QUARN_HR(value) static_cast<HRESULT>(value##u)

// Result codes.
constexpr HRESULT S_OK = 0;
// A success code: SUCCEEDED(S_FALSE) is true. Where it means "no" or "fewer", as in
// decimal::WholeNumber, callers must compare with S_OK before they use the outputs.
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
// IID and CLSID are the same type as GUID, so the compiler does not notice when one is passed for
// the other.
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

// Comparing raw bytes is exact because the fields (4 + 2 + 2 + 8 bytes) fill all 16 without
// padding. A new field that introduced padding would break this.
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
    // On success the caller receives a counted reference and owes one Release. These three methods
    // take the first three vtable slots of every interface derived from this one; a virtual
    // destructor would add slots and shift the rest, so objects are destroyed through Release
    // instead.
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    // Returns the count that is left. The call may have destroyed the object, so the pointer must
    // not be used afterwards unless the caller holds another reference.
    virtual uint32_t Release() = 0;
};

class IClassFactory : public IUnknown {
public:
    // A non-null outer asks for aggregation; CreateComObject then accepts only IID_IUnknown,
    // because the outer object needs the inner, non-delegating unknown.
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    // Nonzero takes a server lock and zero gives one back, so calls must be paired.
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
    // Flags combined with an element type rather than types of their own: an array of strings is
    // VT_ARRAY | VT_BSTR = 0x2008, and masking with VT_TYPEMASK gives back 8.
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

// All bits set, not 1: a C++ true stored in a VARIANT_BOOL becomes 1 and does not equal
// VARIANT_TRUE. Testing against VARIANT_FALSE works for either.
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Both views share the same eight bytes, low half first on this little-endian platform. 12.5 is
// stored as 125000; -0.0001 is int64 -1, so Hi is -1 and Lo is 0xFFFFFFFF.
union CY {
    struct {
        uint32_t Lo;
        int32_t Hi;
    } s;
    int64_t int64; // the value times 10000
};

// The value is the 96-bit integer Hi32:Lo64 divided by 10 to the power of scale, with the sign
// kept apart: -1.50 is Lo64 150, scale 2, sign 0x80. The 16 bytes overlay the start of a VARIANT,
// so field order matters.
struct DECIMAL {
    uint16_t wReserved;
    uint8_t scale;
    uint8_t sign; // 0x80 for negative
    uint32_t Hi32;
    uint64_t Lo64;
};

// Valid indexes run from lLbound to lLbound + cElements - 1: a lower bound of 1 with 3 elements
// gives 1 to 3. With cElements 0 there is no valid index.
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

// rgsabound is the start of a trailing array with one entry per dimension, so sizeof(SAFEARRAY)
// covers one dimension only and a copy by assignment loses the others.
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

// vt decides which union member may be read. Strings, interface pointers and arrays held by value
// are owned, so a plain struct copy makes two holders of one resource, of which only one may be
// cleared.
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
                // The pointer members go with VT_BYREF and refer to storage owned elsewhere: vt
                // 0x4003 (VT_BYREF | VT_I4) means plVal points at the caller's integer.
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
                // Two pointers, the widest member: they make the value 16 bytes and the whole
                // VARIANT 24.
                struct {
                    void* pvRecord;
                    void* pRecInfo;
                } brecord;
            };
        };
        // Starts at byte 0, so its wReserved lies over vt. Storing a DECIMAL overwrites the type
        // tag; set vt to VT_DECIMAL after the assignment, not before.
        DECIMAL decVal;
    };
};
typedef VARIANT VARIANTARG;
static_assert(sizeof(VARIANT) == 24, "VARIANT is 24 bytes");
static_assert(offsetof(VARIANT, llVal) == 8, "the value of a VARIANT starts at byte 8");

// Declared argument i of a purely positional call is at rgvarg[cArgs - 1 - i]: with three
// arguments the first is rgvarg[2]. Named arguments come first in rgvarg, and rgdispidNamedArgs[k]
// names rgvarg[k].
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
// The values equal the DISPATCH_ flags, so a member kind converts by a plain cast; keep both sets
// in step.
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

// cParamsOpt counts trailing arguments already included in cParams: with 3 and 1 a call may pass
// two or three.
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
    // The structure goes back through ReleaseTypeAttr on the same object, and a FUNCDESC through
    // ReleaseFuncDesc; neither is freed by the caller directly.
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

// Adds four slots after the three of IUnknown, so the first member of a dual interface is at
// vtable index 7.
class IDispatch : public IUnknown {
public:
    virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
    virtual HRESULT GetTypeInfo(uint32_t index, LCID lcid, ITypeInfo** typeInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID iid, LPCOLESTR* names, uint32_t count, LCID lcid, DISPID* ids) = 0;
    // argError receives an index into rgvarg, hence in reversed order: for the first of three
    // positional arguments it is 2.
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

// The writing side of an error object; readers see the same data through IErrorInfo.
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
    // S_FALSE means that fewer than count items were delivered, so read *fetched before using
    // items. The caller clears each item it received.
    virtual HRESULT Next(uint32_t count, VARIANT* items, uint32_t* fetched) = 0;
    virtual HRESULT Skip(uint32_t count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumVARIANT** copy) = 0;
};
