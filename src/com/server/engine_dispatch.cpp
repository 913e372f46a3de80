// The dispatch tables of IQuarnix and ITransactionInfo: names, dispatch IDs, types and the
// thunks that call the early-bound members with coerced arguments.
#include "com/server/engineobject.h"

namespace {

// A static_cast from void* adjusts nothing, so the pointer handed to a thunk must have been
// converted to void* from a CQuarnixImpl* itself. The address of one of its interface bases would
// give a wrong object wherever that base does not sit at the start.
CQuarnixImpl* Self(void* self) {
    return static_cast<CQuarnixImpl*>(self);
}

// The value and its type are template arguments, so each constant becomes a function of its own
// with the same signature as the Call thunks below, and a table row can point at it. Neither the
// object nor the arguments are read. For VT_UI1 the single byte bVal is written, otherwise the
// 32-bit ulVal, so that the member filled agrees with vt.
template <class T, T Value, VARTYPE Type> HRESULT Constant(void*, VARIANT*, VARIANT* result) {
    result->vt = Type;
    if constexpr (Type == VT_UI1)
        result->bVal = Value;
    else
        result->ulVal = Value;
    return S_OK;
}

// The size of the type alone decides: one byte gives VT_UI1, every other size VT_UI4. A constant
// added to the include file must therefore fit 32 bits.
template <class T> constexpr VARTYPE ConstantType() {
    return sizeof(T) == 1 ? VT_UI1 : VT_UI4;
}

// The interface a VT_DISPATCH argument stands for, or null.
template <class I> I* Argument(const VARIANT& value, REFIID iid) {
    // Stays null when the argument is of another type or holds a null pointer, and the caller then
    // passes the null on. A pointer that is returned carries the reference QueryInterface added,
    // which the caller has to release.
    I* object = nullptr;
    if (value.vt == VT_DISPATCH && value.pdispVal)
        value.pdispVal->QueryInterface(iid, reinterpret_cast<void**>(&object));
    return object;
}

// Calls member (which fills an interface pointer) and hands its result out as VT_DISPATCH.
template <class I, class Member> HRESULT DispatchResult(Member member, VARIANT* result) {
    I* object = nullptr;
    // The reference that member returns moves into result without an AddRef. The result is typed
    // VT_DISPATCH even when there is no object: a ReadObject that finds no key answers S_OK and
    // leaves the pointer null, and the client receives a null object.
    const HRESULT hr = member(&object);
    result->vt = VT_DISPATCH;
    result->pdispVal = object;
    return hr;
}

// Like the other thunks, this one reads the union member directly and does not look at vt. The
// element must already have the type that the row's type array declares, here VT_BOOL from kBool.
HRESULT CallAbort(void* self, VARIANT* a, VARIANT*) {
    return Self(self)->AbortTransaction(a[0].boolVal);
}
// The lambda captures by reference, which holds because DispatchResult calls it before returning
// and keeps no copy.
HRESULT CallAddObject(void* self, VARIANT* a, VARIANT* result) {
    return DispatchResult<IDatabaseObject>(
        [&](IDatabaseObject** out) { return Self(self)->AddObject(a[0].ulVal, a[1].llVal, out); }, result);
}
HRESULT CallAddTable(void* self, VARIANT* a, VARIANT*) {
    return Self(self)->AddTable(a[0].bstrVal, a[1].ulVal, a[2].bstrVal, a[3].ulVal);
}
// Passing a[3] by value copies the VARIANT structure but not the array it may point to. The
// argument array still owns that data, so the callee must not clear it.
HRESULT CallAppend(void* self, VARIANT* a, VARIANT*) {
    return Self(self)->AppendTransaction(a[0].ulVal, a[1].llVal, a[2].ulVal, a[3]);
}
HRESULT CallBegin(void* self, VARIANT* a, VARIANT*) {
    return Self(self)->BeginTransaction(a[0].ulVal, a[1].ulVal);
}
HRESULT CallCloseDatabase(void* self, VARIANT*, VARIANT*) {
    return Self(self)->CloseDatabase();
}
HRESULT CallCloseTable(void* self, VARIANT* a, VARIANT*) {
    return Self(self)->CloseTable(a[0].ulVal);
}
HRESULT CallCommit(void* self, VARIANT* a, VARIANT*) {
    return Self(self)->CommitTransaction(a[0].boolVal);
}
HRESULT CallCreateDatabase(void* self, VARIANT* a, VARIANT*) {
    return Self(self)->CreateDatabase(a[0].bstrVal);
}
// An argument that is not an ITableSchema arrives as a null schema, and CreateTable refuses it
// with its own error text. The type of the result is set here because the member fills in the bare
// number.
HRESULT CallCreateTable(void* self, VARIANT* a, VARIANT* result) {
    ITableSchema* schema = Argument<ITableSchema>(a[0], IID_ITableSchema);
    result->vt = VT_UI4;
    HRESULT hr = Self(self)->CreateTable(schema, &result->ulVal);
    // Gives back the reference that Argument obtained, whether or not the call succeeded. The
    // argument VARIANT keeps its own.
    if (schema) schema->Release();
    return hr;
}
HRESULT CallDeleteObject(void* self, VARIANT* a, VARIANT* result) {
    return DispatchResult<IDatabaseObject>(
        [&](IDatabaseObject** out) {
            return Self(self)->DeleteObject(a[0].ulVal, a[1].ulVal, a[2].ulVal, a[3], out);
        },
        result);
}
HRESULT CallEnd(void* self, VARIANT*, VARIANT*) {
    return Self(self)->EndTransaction();
}
HRESULT CallMembers(void* self, VARIANT*, VARIANT* result) {
    return DispatchResult<IDatabaseMemberList>(
        [&](IDatabaseMemberList** out) { return Self(self)->GetDatabaseMembers(out); }, result);
}
// The parameter comes first and the table ID second, the reverse of the order in most rows. Both
// are VT_UI4 and share kTwoUI4 with BeginTransaction, so the types would not reveal a swap; the
// order has to agree with nParameter.
HRESULT CallParameter(void* self, VARIANT* a, VARIANT* result) {
    result->vt = VT_I8;
    return Self(self)->GetDatabaseParameter(a[0].ulVal, a[1].ulVal, &result->llVal);
}
HRESULT CallGetObject(void* self, VARIANT* a, VARIANT* result) {
    return DispatchResult<IDatabaseObject>(
        [&](IDatabaseObject** out) { return Self(self)->GetObject(a[0].ulVal, out); }, result);
}
HRESULT CallGetSchema(void* self, VARIANT* a, VARIANT* result) {
    return DispatchResult<ITableSchema>(
        [&](ITableSchema** out) { return Self(self)->GetTableSchema(a[0].ulVal, out); }, result);
}
HRESULT CallNewObject(void* self, VARIANT* a, VARIANT* result) {
    return DispatchResult<IDatabaseObject>(
        [&](IDatabaseObject** out) { return Self(self)->NewObject(a[0].ulVal, out); }, result);
}
HRESULT CallOpenDatabase(void* self, VARIANT* a, VARIANT*) {
    return Self(self)->OpenDatabase(a[0].bstrVal);
}
HRESULT CallOpenTable(void* self, VARIANT* a, VARIANT*) {
    return Self(self)->OpenTable(a[0].ulVal);
}
HRESULT CallReadObject(void* self, VARIANT* a, VARIANT* result) {
    return DispatchResult<IDatabaseObject>(
        [&](IDatabaseObject** out) {
            return Self(self)->ReadObject(a[0].ulVal, a[1].ulVal, a[2].ulVal, a[3], out);
        },
        result);
}
HRESULT CallRemoveTable(void* self, VARIANT* a, VARIANT*) {
    return Self(self)->RemoveTable(a[0].ulVal, a[1].boolVal);
}
HRESULT CallRestore(void* self, VARIANT* a, VARIANT*) {
    return Self(self)->RestoreObject(a[0].ulVal, a[1].llVal, a[2].boolVal);
}
HRESULT CallRewrite(void* self, VARIANT* a, VARIANT* result) {
    return DispatchResult<IDatabaseObject>(
        [&](IDatabaseObject** out) { return Self(self)->RewriteObject(a[0].ulVal, out); }, result);
}
// The two keys are declared VT_VARIANT and go through in whatever form the client gave.
// SearchTokenIndex itself sorts out arrays, texts and objects.
HRESULT CallSearchToken(void* self, VARIANT* a, VARIANT* result) {
    result->vt = VT_I8;
    return Self(self)->SearchTokenIndex(a[0].ulVal, a[1].ulVal, a[2], a[3], a[4].ulVal, &result->llVal);
}
HRESULT CallSearchSpatial(void* self, VARIANT* a, VARIANT* result) {
    result->vt = VT_I8;
    return Self(self)->SearchSpatialIndex(a[0].ulVal, a[1].ulVal, a[2], a[3].ulVal, a[4].ulVal,
                                          &result->llVal);
}
// The schema is the second argument here, not the first as in CreateTable. A null schema is passed
// on and refused by SetTableSchema.
HRESULT CallSetSchema(void* self, VARIANT* a, VARIANT*) {
    ITableSchema* schema = Argument<ITableSchema>(a[1], IID_ITableSchema);
    HRESULT hr = Self(self)->SetTableSchema(a[0].ulVal, schema, a[2]);
    if (schema) schema->Release();
    return hr;
}
HRESULT CallWait(void* self, VARIANT* a, VARIANT* result) {
    return DispatchResult<ITransactionInfo>(
        [&](ITransactionInfo** out) {
            return Self(self)->WaitNextCommit(a[0].ulVal, a[1].llVal, a[2].ulVal, out);
        },
        result);
}

// Element i of a type array describes a[i] of the thunk. The arrays carry no length, so the
// argument count typed into the row of kMembers must equal the number of elements: kAddTable has
// four, and AddTable's row says 4. Rows with the same argument types share an array.
const VARTYPE kBool[] = {VT_BOOL};
const VARTYPE kTable[] = {VT_UI4};
const VARTYPE kTableId64[] = {VT_UI4, VT_I8};
const VARTYPE kAddTable[] = {VT_BSTR, VT_UI4, VT_BSTR, VT_UI4};
const VARTYPE kAppend[] = {VT_UI4, VT_I8, VT_UI4, VT_VARIANT};
const VARTYPE kTwoUI4[] = {VT_UI4, VT_UI4};
const VARTYPE kText[] = {VT_BSTR};
const VARTYPE kSchema[] = {VT_DISPATCH};
const VARTYPE kFind[] = {VT_UI4, VT_UI4, VT_UI4, VT_VARIANT};
const VARTYPE kTableBool[] = {VT_UI4, VT_BOOL};
const VARTYPE kRestore[] = {VT_UI4, VT_I8, VT_BOOL};
const VARTYPE kToken[] = {VT_UI4, VT_UI4, VT_VARIANT, VT_VARIANT, VT_UI4};
const VARTYPE kSpatial[] = {VT_UI4, VT_UI4, VT_VARIANT, VT_UI4, VT_UI4};
const VARTYPE kSetSchema[] = {VT_UI4, VT_DISPATCH, VT_VARIANT};
const VARTYPE kWait[] = {VT_UI4, VT_I8, VT_UI4};

// The name arrays run parallel to the type arrays, element by element, and follow the same count.
// They are shared by meaning rather than by type: BeginTransaction and GetDatabaseParameter use
// the same types but different names.
const char16_t* const nReleaseLocks[] = {u"releaseObjectLocks"};
const char16_t* const nAddObject[] = {u"tableId", u"Id64"};
const char16_t* const nAddTable[] = {u"tableName", u"tableId", u"indexPath", u"tableLockOrder"};
const char16_t* const nAppend[] = {u"logNumber", u"position", u"transactionID", u"buffer"};
const char16_t* const nBegin[] = {u"mode", u"milliseconds"};
const char16_t* const nTable[] = {u"tableId"};
const char16_t* const nFile[] = {u"controlFileName"};
const char16_t* const nCreateTable[] = {u"schema"};
const char16_t* const nFind[] = {u"tableId", u"mode", u"Index", u"key"};
const char16_t* const nParameter[] = {u"parameter", u"tableId"};
const char16_t* const nRemove[] = {u"tableId", u"deleteFiles"};
const char16_t* const nRestore[] = {u"tableId", u"Id64", u"releaseObjectLocks"};
const char16_t* const nToken[] = {u"tableId", u"Index", u"binaryKey", u"tokenKey", u"mode"};
const char16_t* const nSpatial[] = {u"tableId", u"Index", u"key", u"errorMargin", u"mode"};
const char16_t* const nSetSchema[] = {u"tableId", u"schema", u"fieldMapping"};
const char16_t* const nWait[] = {u"logNumber", u"position", u"milliseconds"};

constexpr uint16_t GET = DISPATCH_PROPERTYGET;
constexpr uint16_t M = DISPATCH_METHOD;

// The constants from the include file come first, then the methods with IDs 61 to 87. A client may
// have stored a dispatch ID, so existing numbers must stay and new rows need unused ones. The
// result type in a row must agree with what its thunk writes; a row with VT_EMPTY has a thunk that
// leaves result alone. The name needs two macros: the outer one turns it into a string literal,
// and the inner one then pastes the u prefix onto that literal.
const DispatchMember kMembers[] = {
#define QUARNIX_WIDE(text) u##text
#define QUARNIX_NAME(name) QUARNIX_WIDE(#name)
#define QUARNIX_CONSTANT(id, name, type, value)                                                              \
    {QUARNIX_NAME(name),                                                                                     \
     id,                                                                                                     \
     GET,                                                                                                    \
     ConstantType<type>(),                                                                                   \
     0,                                                                                                      \
     0,                                                                                                      \
     nullptr,                                                                                                \
     nullptr,                                                                                                \
     Constant<type, value, ConstantType<type>()>},
#include "com/server/engineconstants.inc"
#undef QUARNIX_CONSTANT
    {u"AbortTransaction", 61, M, VT_EMPTY, 1, 0, kBool, nReleaseLocks, CallAbort},
    {u"AddObject", 62, M, VT_DISPATCH, 2, 0, kTableId64, nAddObject, CallAddObject},
    {u"AddTable", 63, M, VT_EMPTY, 4, 0, kAddTable, nAddTable, CallAddTable},
    {u"AppendTransaction", 64, M, VT_EMPTY, 4, 0, kAppend, nAppend, CallAppend},
    {u"BeginTransaction", 65, M, VT_EMPTY, 2, 0, kTwoUI4, nBegin, CallBegin},
    {u"CloseDatabase", 66, M, VT_EMPTY, 0, 0, nullptr, nullptr, CallCloseDatabase},
    {u"CloseTable", 67, M, VT_EMPTY, 1, 0, kTable, nTable, CallCloseTable},
    {u"CommitTransaction", 68, M, VT_EMPTY, 1, 0, kBool, nReleaseLocks, CallCommit},
    {u"CreateDatabase", 69, M, VT_EMPTY, 1, 0, kText, nFile, CallCreateDatabase},
    {u"CreateTable", 70, M, VT_UI4, 1, 0, kSchema, nCreateTable, CallCreateTable},
    {u"DeleteObject", 71, M, VT_DISPATCH, 4, 0, kFind, nFind, CallDeleteObject},
    {u"EndTransaction", 72, M, VT_EMPTY, 0, 0, nullptr, nullptr, CallEnd},
    {u"GetDatabaseMembers", 73, M, VT_DISPATCH, 0, 0, nullptr, nullptr, CallMembers},
    {u"GetDatabaseParameter", 74, M, VT_I8, 2, 0, kTwoUI4, nParameter, CallParameter},
    {u"GetObject", 75, M, VT_DISPATCH, 1, 0, kTable, nTable, CallGetObject},
    {u"GetTableSchema", 76, M, VT_DISPATCH, 1, 0, kTable, nTable, CallGetSchema},
    {u"NewObject", 77, M, VT_DISPATCH, 1, 0, kTable, nTable, CallNewObject},
    {u"OpenDatabase", 78, M, VT_EMPTY, 1, 0, kText, nFile, CallOpenDatabase},
    {u"OpenTable", 79, M, VT_EMPTY, 1, 0, kTable, nTable, CallOpenTable},
    {u"ReadObject", 80, M, VT_DISPATCH, 4, 0, kFind, nFind, CallReadObject},
    {u"RemoveTable", 81, M, VT_EMPTY, 2, 0, kTableBool, nRemove, CallRemoveTable},
    {u"RestoreObject", 82, M, VT_EMPTY, 3, 0, kRestore, nRestore, CallRestore},
    {u"RewriteObject", 83, M, VT_DISPATCH, 1, 0, kTable, nTable, CallRewrite},
    {u"SearchTokenIndex", 84, M, VT_I8, 5, 0, kToken, nToken, CallSearchToken},
    {u"SearchSpatialIndex", 85, M, VT_I8, 5, 0, kSpatial, nSpatial, CallSearchSpatial},
    {u"SetTableSchema", 86, M, VT_EMPTY, 3, 0, kSetSchema, nSetSchema, CallSetSchema},
    {u"WaitNextCommit", 87, M, VT_DISPATCH, 3, 0, kWait, nWait, CallWait},
};

// ---- ITransactionInfo --------------------------------------------------------------------

CTransactionInfoImpl* Info(void* self) {
    // The rule for Self holds here as well: the void* must come from a CTransactionInfoImpl*
    // itself.
    return static_cast<CTransactionInfoImpl*>(self);
}
HRESULT CallLogNumber(void* self, VARIANT*, VARIANT* result) {
    result->vt = VT_UI4;
    return Info(self)->get_logNumber(&result->ulVal);
}
HRESULT CallPosition(void* self, VARIANT*, VARIANT* result) {
    result->vt = VT_I8;
    return Info(self)->get_position(&result->llVal);
}
HRESULT CallTransactionId(void* self, VARIANT*, VARIANT* result) {
    result->vt = VT_UI4;
    return Info(self)->get_transactionID(&result->ulVal);
}
// Sets no vt of its own, since get_buffer replaces the whole VARIANT. It clears the old content
// first, so result must be an initialised VARIANT when it comes in.
HRESULT CallBuffer(void* self, VARIANT*, VARIANT* result) {
    return Info(self)->get_buffer(result);
}

// These rows are property reads without arguments, hence the zero count and the null arrays.
const DispatchMember kInfoMembers[] = {
    {u"logNumber", 1, GET, VT_UI4, 0, 0, nullptr, nullptr, CallLogNumber},
    {u"position", 2, GET, VT_I8, 0, 0, nullptr, nullptr, CallPosition},
    {u"transactionID", 3, GET, VT_UI4, 0, 0, nullptr, nullptr, CallTransactionId},
    {u"buffer", 4, GET, VT_VARIANT, 0, 0, nullptr, nullptr, CallBuffer},
};

} // namespace

// The row count is computed from the array, so rows added to the table or to the included
// constants are counted without a change here.
const InterfaceTable kQuarnixTable = {&IID_IQuarnix, u"IQuarnix", kMembers,
                                      sizeof kMembers / sizeof kMembers[0]};
const InterfaceTable kTransactionInfoTable = {&IID_ITransactionInfo, u"ITransactionInfo", kInfoMembers,
                                              sizeof kInfoMembers / sizeof kInfoMembers[0]};
