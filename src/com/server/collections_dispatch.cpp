// The dispatch tables of the schema item objects and their collections: names, dispatch IDs,
// argument and result types, and the thunks that call the early-bound members.
#include "com/server/collections.h"
#include "com/server/schemadispatch.h"

namespace {

// ---- Items --------------------------------------------------------------------------------

using F = CFieldImpl;
const DispatchMember kObjectFieldMembers[] = {
    QUARN_DISPATCH_PROPERTY(F, type, 1, VT_UI4, ulVal),
    QUARN_DISPATCH_PROPERTY(F, offset, 2, VT_UI4, ulVal),
    QUARN_DISPATCH_PROPERTY(F, length, 3, VT_UI4, ulVal),
    QUARN_DISPATCH_GET(F, subFieldTotal, 4, VT_UI2, uiVal),
    QUARN_DISPATCH_PROPERTY(F, name, 5, VT_BSTR, bstrVal),
    QUARN_DISPATCH_OBJECT_PROPERTY(F, subFields, 6, IFieldList),
};

using X = CIndexImpl;
const DispatchMember kIndexMembers[] = {
    QUARN_DISPATCH_PROPERTY(X, flags, 1, VT_UI1, bVal),
    QUARN_DISPATCH_PROPERTY(X, type, 2, VT_UI1, bVal),
    QUARN_DISPATCH_GET(X, length, 3, VT_UI4, ulVal),
    QUARN_DISPATCH_PROPERTY(X, binaryLength, 4, VT_UI2, uiVal),
    QUARN_DISPATCH_PROPERTY(X, maxObjects, 5, VT_UI2, uiVal),
    QUARN_DISPATCH_OBJECT_PROPERTY(X, segments, 6, IIndexSegmentList),
};

using S = CIndexSegmentImpl;
const DispatchMember kIndexSegmentMembers[] = {
    QUARN_DISPATCH_PROPERTY(S, field, 1, VT_I4, lVal),
    QUARN_DISPATCH_PROPERTY(S, mode, 2, VT_UI4, ulVal),
};

using M = CDatabaseMemberImpl;
const DispatchMember kDatabaseMemberMembers[] = {
    QUARN_DISPATCH_GET(M, tableId, 1, VT_UI4, ulVal),
    QUARN_DISPATCH_GET(M, tableLockOrder, 2, VT_UI4, ulVal),
    QUARN_DISPATCH_GET(M, tableName, 3, VT_BSTR, bstrVal),
};

// ---- Collections ---------------------------------------------------------------------------

const VARTYPE kIndexArgument[] = {VT_VARIANT};
const char16_t* const kIndexName[] = {u"index"};
const VARTYPE kObjectArgument[] = {VT_DISPATCH};
const char16_t* const kItemName[] = {u"item"};

// The members every collection C of items on ItemInterface has: _NewEnum, Item, Count; and
// those of the schema lists: Append, Remove, Clear.
#define QUARN_COLLECTION_NEWENUM(C)                                                                          \
    DispatchMember {                                                                                         \
        u"_NewEnum", DISPID_NEWENUM, DISPATCH_PROPERTYGET, VT_UNKNOWN, 0, 0, nullptr, nullptr,               \
            [](void* self, VARIANT*, VARIANT* result) -> HRESULT {                                           \
                result->vt = VT_UNKNOWN;                                                                     \
                return static_cast<C*>(self)->get__NewEnum(&result->punkVal);                                \
            }                                                                                                \
    }

#define QUARN_COLLECTION_ITEM(C, ItemInterface)                                                              \
    DispatchMember {                                                                                         \
        u"Item", DISPID_VALUE, DISPATCH_METHOD | DISPATCH_PROPERTYGET, VT_DISPATCH, 1, 0, kIndexArgument,    \
            kIndexName, [](void* self, VARIANT* arguments, VARIANT* result) -> HRESULT {                     \
                return DispatchResult<ItemInterface>(result, [&](ItemInterface** item) {                     \
                    return static_cast<C*>(self)->Item(arguments[0], item);                                  \
                });                                                                                          \
            }                                                                                                \
    }

#define QUARN_COLLECTION_APPEND(C, ItemInterface)                                                            \
    DispatchMember {                                                                                         \
        u"Append", 3, DISPATCH_METHOD, VT_EMPTY, 1, 0, kObjectArgument, kItemName,                           \
            [](void* self, VARIANT* arguments, VARIANT*) -> HRESULT {                                        \
                return WithDispatchArgument<ItemInterface>(                                                  \
                    arguments[0], IID_##ItemInterface,                                                       \
                    [self](ItemInterface* item) { return static_cast<C*>(self)->Append(item); });            \
            }                                                                                                \
    }

#define QUARN_COLLECTION_REMOVE(C)                                                                           \
    DispatchMember {                                                                                         \
        u"Remove", 4, DISPATCH_METHOD, VT_EMPTY, 1, 0, kIndexArgument, kIndexName,                           \
            [](void* self, VARIANT* arguments, VARIANT*) -> HRESULT {                                        \
                return static_cast<C*>(self)->Remove(arguments[0]);                                          \
            }                                                                                                \
    }

#define QUARN_COLLECTION_CLEAR(C)                                                                            \
    DispatchMember {                                                                                         \
        u"Clear", 5, DISPATCH_METHOD, VT_EMPTY, 0, 0, nullptr, nullptr,                                      \
            [](void* self, VARIANT*, VARIANT*) -> HRESULT { return static_cast<C*>(self)->Clear(); }         \
    }

#define QUARN_COLLECTION_COMMON(C, ItemInterface)                                                            \
    QUARN_COLLECTION_NEWENUM(C), QUARN_COLLECTION_ITEM(C, ItemInterface),                                    \
        QUARN_DISPATCH_GET(C, Count, 1, VT_I4, lVal)

#define QUARN_COLLECTION_CHANGES(C, ItemInterface)                                                           \
    QUARN_COLLECTION_APPEND(C, ItemInterface), QUARN_COLLECTION_REMOVE(C), QUARN_COLLECTION_CLEAR(C)

const VARTYPE kFieldAddArguments[] = {VT_UI4, VT_UI4, VT_UI4, VT_BSTR, VT_DISPATCH};
const char16_t* const kFieldAddNames[] = {u"type", u"offset", u"length", u"name", u"subFields"};
const DispatchMember kFieldListMembers[] = {
    QUARN_COLLECTION_COMMON(CFieldList, IObjectField),
    {u"Add", 2, DISPATCH_METHOD, VT_DISPATCH, 5, 1, kFieldAddArguments, kFieldAddNames,
     [](void* self, VARIANT* a, VARIANT* result) -> HRESULT {
         return WithDispatchArgument<IFieldList>(a[4], IID_IFieldList, [&](IFieldList* sub) {
             return DispatchResult<IObjectField>(result, [&](IObjectField** field) {
                 return static_cast<CFieldList*>(self)->Add(a[0].ulVal, a[1].ulVal, a[2].ulVal, a[3].bstrVal,
                                                            sub, field);
             });
         });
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
         return WithDispatchArgument<IIndexSegmentList>(
             a[5], IID_IIndexSegmentList, [&](IIndexSegmentList* segments) {
                 return DispatchResult<IIndex>(result, [&](IIndex** index) {
                     return static_cast<CIndexList*>(self)->Add(a[0].bVal, a[1].bVal, a[2].ulVal, a[3].uiVal,
                                                                a[4].uiVal, segments, index);
                 });
             });
     }},
    QUARN_COLLECTION_CHANGES(CIndexList, IIndex),
};

const VARTYPE kSegmentAddArguments[] = {VT_I4, VT_UI4};
const char16_t* const kSegmentAddNames[] = {u"field", u"mode"};
const DispatchMember kIndexSegmentListMembers[] = {
    QUARN_COLLECTION_COMMON(CIndexSegmentList, IIndexSegment),
    {u"Add", 2, DISPATCH_METHOD, VT_DISPATCH, 2, 0, kSegmentAddArguments, kSegmentAddNames,
     [](void* self, VARIANT* a, VARIANT* result) -> HRESULT {
         return DispatchResult<IIndexSegment>(result, [&](IIndexSegment** segment) {
             return static_cast<CIndexSegmentList*>(self)->Add(a[0].lVal, a[1].ulVal, segment);
         });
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
