// The dispatch tables of the schema item objects and their collections: names, dispatch IDs,
// argument and result types, and the thunks that call the early-bound members.
#include "com/server/collections.h"
#include "com/server/schemadispatch.h"

namespace {

// ---- IObjectField --------------------------------------------------------------------------

using F = CFieldImpl;
const DispatchMember kObjectFieldMembers[] = {
    QUARN_DISPATCH_GET(F, u"type", 1, VT_UI4, ulVal, get_type),
    QUARN_DISPATCH_PUT(F, u"type", 1, VT_UI4, ulVal, put_type),
    QUARN_DISPATCH_GET(F, u"offset", 2, VT_UI4, ulVal, get_offset),
    QUARN_DISPATCH_PUT(F, u"offset", 2, VT_UI4, ulVal, put_offset),
    QUARN_DISPATCH_GET(F, u"length", 3, VT_UI4, ulVal, get_length),
    QUARN_DISPATCH_PUT(F, u"length", 3, VT_UI4, ulVal, put_length),
    QUARN_DISPATCH_GET(F, u"subFieldTotal", 4, VT_UI2, uiVal, get_subFieldTotal),
    QUARN_DISPATCH_GET(F, u"name", 5, VT_BSTR, bstrVal, get_name),
    QUARN_DISPATCH_PUT(F, u"name", 5, VT_BSTR, bstrVal, put_name),
    QUARN_DISPATCH_GET_OBJECT(F, u"subFields", 6, IFieldList, get_subFields),
    QUARN_DISPATCH_PUT_OBJECT(F, u"subFields", 6, IFieldList, put_subFields),
};

// ---- IIndex --------------------------------------------------------------------------------

using X = CIndexImpl;
const DispatchMember kIndexMembers[] = {
    QUARN_DISPATCH_GET(X, u"flags", 1, VT_UI1, bVal, get_flags),
    QUARN_DISPATCH_PUT(X, u"flags", 1, VT_UI1, bVal, put_flags),
    QUARN_DISPATCH_GET(X, u"type", 2, VT_UI1, bVal, get_type),
    QUARN_DISPATCH_PUT(X, u"type", 2, VT_UI1, bVal, put_type),
    QUARN_DISPATCH_GET(X, u"length", 3, VT_UI4, ulVal, get_length),
    QUARN_DISPATCH_GET(X, u"binaryLength", 4, VT_UI2, uiVal, get_binaryLength),
    QUARN_DISPATCH_PUT(X, u"binaryLength", 4, VT_UI2, uiVal, put_binaryLength),
    QUARN_DISPATCH_GET(X, u"maxObjects", 5, VT_UI2, uiVal, get_maxObjects),
    QUARN_DISPATCH_PUT(X, u"maxObjects", 5, VT_UI2, uiVal, put_maxObjects),
    QUARN_DISPATCH_GET_OBJECT(X, u"segments", 6, IIndexSegmentList, get_segments),
    QUARN_DISPATCH_PUT_OBJECT(X, u"segments", 6, IIndexSegmentList, put_segments),
};

// ---- IIndexSegment, IDatabaseMember --------------------------------------------------------

using S = CIndexSegmentImpl;
const DispatchMember kIndexSegmentMembers[] = {
    QUARN_DISPATCH_GET(S, u"field", 1, VT_I4, lVal, get_field),
    QUARN_DISPATCH_PUT(S, u"field", 1, VT_I4, lVal, put_field),
    QUARN_DISPATCH_GET(S, u"mode", 2, VT_UI4, ulVal, get_mode),
    QUARN_DISPATCH_PUT(S, u"mode", 2, VT_UI4, ulVal, put_mode),
};

using M = CDatabaseMemberImpl;
const DispatchMember kDatabaseMemberMembers[] = {
    QUARN_DISPATCH_GET(M, u"tableId", 1, VT_UI4, ulVal, get_tableId),
    QUARN_DISPATCH_GET(M, u"tableLockOrder", 2, VT_UI4, ulVal, get_tableLockOrder),
    QUARN_DISPATCH_GET(M, u"tableName", 3, VT_BSTR, bstrVal, get_tableName),
};

// ---- Collections ---------------------------------------------------------------------------

const VARTYPE kIndexArgument[] = {VT_VARIANT};
const char16_t* const kIndexName[] = {u"index"};
const VARTYPE kObjectArgument[] = {VT_DISPATCH};
const char16_t* const kItemName[] = {u"item"};

// _NewEnum, Item, Count (every collection), Append, Remove, Clear (the schema lists).
#define QUARN_COLLECTION_COMMON(C, ItemInterface)                                                            \
    {u"_NewEnum",                                                                                            \
     DISPID_NEWENUM,                                                                                         \
     DISPATCH_PROPERTYGET,                                                                                   \
     VT_UNKNOWN,                                                                                             \
     0,                                                                                                      \
     0,                                                                                                      \
     nullptr,                                                                                                \
     nullptr,                                                                                                \
     [](void* self, VARIANT*, VARIANT* result) -> HRESULT {                                                  \
         result->vt = VT_UNKNOWN;                                                                            \
         return static_cast<C*>(self)->get__NewEnum(&result->punkVal);                                       \
     }},                                                                                                     \
        {u"Item",                                                                                            \
         DISPID_VALUE,                                                                                       \
         DISPATCH_METHOD | DISPATCH_PROPERTYGET,                                                             \
         VT_DISPATCH,                                                                                        \
         1,                                                                                                  \
         0,                                                                                                  \
         kIndexArgument,                                                                                     \
         kIndexName,                                                                                         \
         [](void* self, VARIANT* arguments, VARIANT* result) -> HRESULT {                                    \
             ItemInterface* item = nullptr;                                                                  \
             HRESULT hr = static_cast<C*>(self)->Item(arguments[0], &item);                                  \
             result->vt = VT_DISPATCH;                                                                       \
             result->pdispVal = item;                                                                        \
             return hr;                                                                                      \
         }},                                                                                                 \
        QUARN_DISPATCH_GET(C, u"Count", 1, VT_I4, lVal, get_Count)

#define QUARN_COLLECTION_CHANGES(C, ItemInterface)                                                           \
    {u"Append",                                                                                              \
     3,                                                                                                      \
     DISPATCH_METHOD,                                                                                        \
     VT_EMPTY,                                                                                               \
     1,                                                                                                      \
     0,                                                                                                      \
     kObjectArgument,                                                                                        \
     kItemName,                                                                                              \
     [](void* self, VARIANT* arguments, VARIANT*) -> HRESULT {                                               \
         ItemInterface* item = nullptr;                                                                      \
         HRESULT hr = DispatchArgument(arguments[0], IID_##ItemInterface, &item);                            \
         if (FAILED(hr)) return hr;                                                                          \
         hr = static_cast<C*>(self)->Append(item);                                                           \
         if (item) item->Release();                                                                          \
         return hr;                                                                                          \
     }},                                                                                                     \
        {u"Remove",                                                                                          \
         4,                                                                                                  \
         DISPATCH_METHOD,                                                                                    \
         VT_EMPTY,                                                                                           \
         1,                                                                                                  \
         0,                                                                                                  \
         kIndexArgument,                                                                                     \
         kIndexName,                                                                                         \
         [](void* self, VARIANT* arguments, VARIANT*) -> HRESULT {                                           \
             return static_cast<C*>(self)->Remove(arguments[0]);                                             \
         }},                                                                                                 \
    {                                                                                                        \
        u"Clear", 5, DISPATCH_METHOD, VT_EMPTY, 0, 0, nullptr, nullptr,                                      \
            [](void* self, VARIANT*, VARIANT*) -> HRESULT { return static_cast<C*>(self)->Clear(); }         \
    }

const VARTYPE kFieldAddArguments[] = {VT_UI4, VT_UI4, VT_UI4, VT_BSTR, VT_DISPATCH};
const char16_t* const kFieldAddNames[] = {u"type", u"offset", u"length", u"name", u"subFields"};
const DispatchMember kFieldListMembers[] = {
    QUARN_COLLECTION_COMMON(CFieldList, IObjectField),
    {u"Add", 2, DISPATCH_METHOD, VT_DISPATCH, 5, 1, kFieldAddArguments, kFieldAddNames,
     [](void* self, VARIANT* a, VARIANT* result) -> HRESULT {
         IFieldList* sub = nullptr;
         HRESULT hr = DispatchArgument(a[4], IID_IFieldList, &sub);
         if (FAILED(hr)) return hr;
         IObjectField* field = nullptr;
         hr = static_cast<CFieldList*>(self)->Add(a[0].ulVal, a[1].ulVal, a[2].ulVal, a[3].bstrVal, sub,
                                                  &field);
         if (sub) sub->Release();
         result->vt = VT_DISPATCH;
         result->pdispVal = field;
         return hr;
     }},
    QUARN_COLLECTION_CHANGES(CFieldList, IObjectField),
};

const VARTYPE kIndexAddArguments[] = {VT_UI1, VT_UI1, VT_UI4, VT_UI2, VT_UI2, VT_DISPATCH};
const char16_t* const kIndexAddNames[] = {u"flags",        u"type",       u"length",
                                          u"binaryLength", u"maxObjects", u"segments"};
const DispatchMember kIndexListMembers[] = {
    QUARN_COLLECTION_COMMON(CIndexList, IIndex),
    {u"Add", 2, DISPATCH_METHOD, VT_DISPATCH, 6, 1, kIndexAddArguments, kIndexAddNames,
     [](void* self, VARIANT* a, VARIANT* result) -> HRESULT {
         IIndexSegmentList* segments = nullptr;
         HRESULT hr = DispatchArgument(a[5], IID_IIndexSegmentList, &segments);
         if (FAILED(hr)) return hr;
         IIndex* index = nullptr;
         hr = static_cast<CIndexList*>(self)->Add(a[0].bVal, a[1].bVal, a[2].ulVal, a[3].uiVal, a[4].uiVal,
                                                  segments, &index);
         if (segments) segments->Release();
         result->vt = VT_DISPATCH;
         result->pdispVal = index;
         return hr;
     }},
    QUARN_COLLECTION_CHANGES(CIndexList, IIndex),
};

const VARTYPE kSegmentAddArguments[] = {VT_I4, VT_UI4};
const char16_t* const kSegmentAddNames[] = {u"field", u"mode"};
const DispatchMember kIndexSegmentListMembers[] = {
    QUARN_COLLECTION_COMMON(CIndexSegmentList, IIndexSegment),
    {u"Add", 2, DISPATCH_METHOD, VT_DISPATCH, 2, 0, kSegmentAddArguments, kSegmentAddNames,
     [](void* self, VARIANT* a, VARIANT* result) -> HRESULT {
         IIndexSegment* segment = nullptr;
         HRESULT hr = static_cast<CIndexSegmentList*>(self)->Add(a[0].lVal, a[1].ulVal, &segment);
         result->vt = VT_DISPATCH;
         result->pdispVal = segment;
         return hr;
     }},
    QUARN_COLLECTION_CHANGES(CIndexSegmentList, IIndexSegment),
};

const DispatchMember kDatabaseMemberListMembers[] = {
    QUARN_COLLECTION_COMMON(CDatabaseMemberList, IDatabaseMember),
};

} // namespace

#define QUARN_TABLE(name, iid, text, members)                                                                \
    const InterfaceTable name = {&iid, text, members, sizeof members / sizeof members[0]}

QUARN_TABLE(kObjectFieldTable, IID_IObjectField, u"IObjectField", kObjectFieldMembers);
QUARN_TABLE(kIndexTable, IID_IIndex, u"IIndex", kIndexMembers);
QUARN_TABLE(kIndexSegmentTable, IID_IIndexSegment, u"IIndexSegment", kIndexSegmentMembers);
QUARN_TABLE(kDatabaseMemberTable, IID_IDatabaseMember, u"IDatabaseMember", kDatabaseMemberMembers);
QUARN_TABLE(kFieldListTable, IID_IFieldList, u"IFieldList", kFieldListMembers);
QUARN_TABLE(kIndexListTable, IID_IIndexList, u"IIndexList", kIndexListMembers);
QUARN_TABLE(kIndexSegmentListTable, IID_IIndexSegmentList, u"IIndexSegmentList", kIndexSegmentListMembers);
QUARN_TABLE(kDatabaseMemberListTable, IID_IDatabaseMemberList, u"IDatabaseMemberList",
            kDatabaseMemberListMembers);
