// QuarnixLib for its clients: the dual interfaces of the automation server in slot order,
// with their dispatch IDs, and the identifiers of its classes (quarnixlib_ids.h).  A C++
// client includes this header, links the COM runtime (quarncom) only, creates the classes
// through CoCreateInstance and calls them early-bound; a late-bound client reaches the same
// members by name through IDispatch.
//
// C++ types of the automation types: UI1 uint8_t, UI2 uint16_t, UI4 uint32_t, I4 int32_t,
// I8 int64_t, BOOL VARIANT_BOOL (true when its lowest bit is set), BSTR, VARIANT (input by
// value), interfaces by pointer.  A property get is get_X(T* result), a put put_X(T value); a
// method takes its inputs and then its result as the last, out pointer.  Every member returns
// an HRESULT; a failure with a text sets the thread's error information (source: the class's
// ProgID, interface: its default interface) and returns E_FAIL.
//
// Collections number their items from 0: _NewEnum (dispid -4) enumerates the items as
// VT_DISPATCH, Item (dispid 0) takes a position (any integer VARIANT) or, for field and
// member lists, a name.
#pragma once

#include "com/comtypes.h"
#include "com/server/quarnixlib_ids.h"

class IDatabaseObject;
class ITransactionInfo;
class ITableSchema;
class IFieldList;
class IObjectField;
class IIndexList;
class IIndex;
class IIndexSegmentList;
class IIndexSegment;
class IDatabaseMemberList;
class IDatabaseMember;

// The engine object: the engine's constants as read-only properties (dispids 1-60), then the
// engine calls (dispids 61-87).
class IQuarnix : public IDispatch {
public:
    virtual HRESULT get_BOOL(uint32_t* result) = 0; // dispid 1: 3
    virtual HRESULT get_CHAR8(uint32_t* result) = 0; // dispid 2: 5
    virtual HRESULT get_CHAR16(uint32_t* result) = 0; // dispid 3: 7
    virtual HRESULT get_INT8(uint32_t* result) = 0; // dispid 4: 9
    virtual HRESULT get_UINT8(uint32_t* result) = 0; // dispid 5: 11
    virtual HRESULT get_INT16(uint32_t* result) = 0; // dispid 6: 13
    virtual HRESULT get_UINT16(uint32_t* result) = 0; // dispid 7: 15
    virtual HRESULT get_INT32(uint32_t* result) = 0; // dispid 8: 17
    virtual HRESULT get_UINT32(uint32_t* result) = 0; // dispid 9: 19
    virtual HRESULT get_INT64(uint32_t* result) = 0; // dispid 10: 21
    virtual HRESULT get_UINT64(uint32_t* result) = 0; // dispid 11: 23
    virtual HRESULT get_FLOAT32(uint32_t* result) = 0; // dispid 12: 25
    virtual HRESULT get_FLOAT64(uint32_t* result) = 0; // dispid 13: 27
    virtual HRESULT get_DATE(uint32_t* result) = 0; // dispid 14: 31
    virtual HRESULT get_FILETIME(uint32_t* result) = 0; // dispid 15: 33
    virtual HRESULT get_OBJECTID(uint32_t* result) = 0; // dispid 16: 35
    virtual HRESULT get_OBJECTID64(uint32_t* result) = 0; // dispid 17: 43
    virtual HRESULT get_ARRAY(uint32_t* result) = 0; // dispid 18: 37
    virtual HRESULT get_RECT(uint32_t* result) = 0; // dispid 19: 39
    virtual HRESULT get_CUBE(uint32_t* result) = 0; // dispid 20: 41
    virtual HRESULT get_ASTR(uint32_t* result) = 0; // dispid 21: 2
    virtual HRESULT get_USTR(uint32_t* result) = 0; // dispid 22: 4
    virtual HRESULT get_SBSTR(uint32_t* result) = 0; // dispid 23: 6
    virtual HRESULT get_BSTR(uint32_t* result) = 0; // dispid 24: 8
    virtual HRESULT get_PATTERN2D(uint32_t* result) = 0; // dispid 25: 12
    virtual HRESULT get_PATTERN3D(uint32_t* result) = 0; // dispid 26: 14
    virtual HRESULT get_SUB_TABLE(uint32_t* result) = 0; // dispid 27: 10
    virtual HRESULT get_B_TREE(uint8_t* result) = 0; // dispid 28: 0
    virtual HRESULT get_S_TREE(uint8_t* result) = 0; // dispid 29: 1
    virtual HRESULT get_T_TREE(uint8_t* result) = 0; // dispid 30: 4
    virtual HRESULT get_A_LIST(uint8_t* result) = 0; // dispid 31: 2
    virtual HRESULT get_W_LIST(uint8_t* result) = 0; // dispid 32: 3
    virtual HRESULT get_PATTERN(uint8_t* result) = 0; // dispid 33: 5
    virtual HRESULT get_NONE(uint32_t* result) = 0; // dispid 34: 0
    virtual HRESULT get_DESCENDING(uint32_t* result) = 0; // dispid 35: 1
    virtual HRESULT get_INVERTED(uint32_t* result) = 0; // dispid 36: 2
    virtual HRESULT get_TO_UPPER_CASE(uint32_t* result) = 0; // dispid 37: 4
    virtual HRESULT get_TO_LOWER_CASE(uint32_t* result) = 0; // dispid 38: 8
    virtual HRESULT get_TOKEN_FIELD(uint32_t* result) = 0; // dispid 39: 16
    virtual HRESULT get_REMOVE_WHITE_SPACES(uint32_t* result) = 0; // dispid 40: 32
    virtual HRESULT get_SHARED(uint32_t* result) = 0; // dispid 41: 33
    virtual HRESULT get_EXCLUSIVE(uint32_t* result) = 0; // dispid 42: 34
    virtual HRESULT get_LOCK_FREE(uint32_t* result) = 0; // dispid 43: 35
    virtual HRESULT get_EQUALTO(uint32_t* result) = 0; // dispid 44: 40
    virtual HRESULT get_LESS_THAN(uint32_t* result) = 0; // dispid 45: 41
    virtual HRESULT get_GREATER_THAN(uint32_t* result) = 0; // dispid 46: 42
    virtual HRESULT get_LESS_EQUALTO(uint32_t* result) = 0; // dispid 47: 43
    virtual HRESULT get_GREATER_EQUALTO(uint32_t* result) = 0; // dispid 48: 44
    virtual HRESULT get_FIRST(uint32_t* result) = 0; // dispid 49: 45
    virtual HRESULT get_LAST(uint32_t* result) = 0; // dispid 50: 46
    virtual HRESULT get_NEXT(uint32_t* result) = 0; // dispid 51: 47
    virtual HRESULT get_PREVIOUS(uint32_t* result) = 0; // dispid 52: 48
    virtual HRESULT get_NO_LOCK(uint32_t* result) = 0; // dispid 53: 64
    virtual HRESULT get_NO_WAIT(uint32_t* result) = 0; // dispid 54: 128
    virtual HRESULT get_SHORT_WAIT(uint32_t* result) = 0; // dispid 55: 256
    virtual HRESULT get_CYCLICAL_LOGGING(uint32_t* result) = 0; // dispid 56: 1
    virtual HRESULT get_CYCLICAL_LOG_SIZE(uint32_t* result) = 0; // dispid 57: 2
    virtual HRESULT get_CYCLICAL_LOG_HOURS(uint32_t* result) = 0; // dispid 58: 3
    virtual HRESULT get_CYCLICAL_CURR_MIN(uint32_t* result) = 0; // dispid 59: 4
    virtual HRESULT get_CYCLICAL_CURR_MAX(uint32_t* result) = 0; // dispid 60: 5
    virtual HRESULT AbortTransaction(VARIANT_BOOL releaseObjectLocks) = 0; // dispid 61
    virtual HRESULT AddObject(uint32_t tableId, int64_t Id64, IDatabaseObject** result) = 0; // dispid 62
    virtual HRESULT AddTable(BSTR tableName, uint32_t tableId, BSTR indexPath, uint32_t tableLockOrder) = 0; // 63
    virtual HRESULT AppendTransaction(uint32_t logNumber, int64_t position, uint32_t transactionID,
                                      VARIANT buffer) = 0; // dispid 64
    virtual HRESULT BeginTransaction(uint32_t mode, uint32_t milliseconds) = 0; // dispid 65
    virtual HRESULT CloseDatabase() = 0; // dispid 66
    virtual HRESULT CloseTable(uint32_t tableId) = 0; // dispid 67
    virtual HRESULT CommitTransaction(VARIANT_BOOL releaseObjectLocks) = 0; // dispid 68
    virtual HRESULT CreateDatabase(BSTR controlFileName) = 0; // dispid 69
    virtual HRESULT CreateTable(ITableSchema* schema, uint32_t* tableId) = 0; // dispid 70
    virtual HRESULT DeleteObject(uint32_t tableId, uint32_t mode, uint32_t Index, VARIANT key,
                                 IDatabaseObject** result) = 0; // dispid 71
    virtual HRESULT EndTransaction() = 0; // dispid 72
    virtual HRESULT GetDatabaseMembers(IDatabaseMemberList** result) = 0; // dispid 73
    virtual HRESULT GetDatabaseParameter(uint32_t parameter, uint32_t tableId, int64_t* value) = 0; // dispid 74
    virtual HRESULT GetObject(uint32_t tableId, IDatabaseObject** result) = 0; // dispid 75
    virtual HRESULT GetTableSchema(uint32_t tableId, ITableSchema** result) = 0; // dispid 76
    virtual HRESULT NewObject(uint32_t tableId, IDatabaseObject** result) = 0; // dispid 77
    virtual HRESULT OpenDatabase(BSTR controlFileName) = 0; // dispid 78
    virtual HRESULT OpenTable(uint32_t tableId) = 0; // dispid 79
    virtual HRESULT ReadObject(uint32_t tableId, uint32_t mode, uint32_t Index, VARIANT key,
                               IDatabaseObject** result) = 0; // dispid 80
    virtual HRESULT RemoveTable(uint32_t tableId, VARIANT_BOOL deleteFiles) = 0; // dispid 81
    virtual HRESULT RestoreObject(uint32_t tableId, int64_t Id64, VARIANT_BOOL releaseObjectLocks) = 0; // 82
    virtual HRESULT RewriteObject(uint32_t tableId, IDatabaseObject** result) = 0; // dispid 83
    virtual HRESULT SearchTokenIndex(uint32_t tableId, uint32_t Index, VARIANT binaryKey, VARIANT tokenKey,
                                     uint32_t mode, int64_t* objectCount) = 0; // dispid 84
    virtual HRESULT SearchSpatialIndex(uint32_t tableId, uint32_t Index, VARIANT key, uint32_t errorMargin,
                                       uint32_t mode, int64_t* objectCount) = 0; // dispid 85
    virtual HRESULT SetTableSchema(uint32_t tableId, ITableSchema* schema, VARIANT fieldMapping) = 0; // 86
    virtual HRESULT WaitNextCommit(uint32_t logNumber, int64_t position, uint32_t milliseconds,
                                   ITransactionInfo** result) = 0; // dispid 87
};

// The current object of one open table.
class IDatabaseObject : public IDispatch {
public:
    virtual HRESULT get_Id(uint32_t* result) = 0;          // dispid 1
    virtual HRESULT get_Id64(int64_t* result) = 0;         // dispid 2
    virtual HRESULT get_signature(uint16_t* result) = 0;   // dispid 3
    virtual HRESULT get_matchingRow(uint32_t* result) = 0; // dispid 4
    virtual HRESULT Read(uint32_t field, VARIANT* result) = 0;                // dispid 5
    virtual HRESULT Write(uint32_t field, VARIANT newVal) = 0;                // dispid 6
    virtual HRESULT ReadVariable(uint32_t field, VARIANT* result) = 0;        // dispid 7
    virtual HRESULT WriteVariable(uint32_t field, VARIANT newVal) = 0;        // dispid 8
    virtual HRESULT ReadSubTable(uint32_t subTable, uint32_t row, uint32_t field, VARIANT* result) = 0; // 9
    virtual HRESULT WriteSubTable(uint32_t subTable, uint32_t row, uint32_t field, VARIANT newVal) = 0; // 10
    virtual HRESULT ReadField(BSTR name, VARIANT* result) = 0;                // dispid 11
    virtual HRESULT WriteField(BSTR name, VARIANT newVal) = 0;                // dispid 12
    virtual HRESULT ReadSubField(BSTR name, uint32_t row, BSTR subName, VARIANT* result) = 0;  // dispid 13
    virtual HRESULT WriteSubField(BSTR name, uint32_t row, BSTR subName, VARIANT newVal) = 0;  // dispid 14
};

// One committed transaction block of a replicated database.
class ITransactionInfo : public IDispatch {
public:
    virtual HRESULT get_logNumber(uint32_t* result) = 0;     // dispid 1
    virtual HRESULT get_position(int64_t* result) = 0;       // dispid 2
    virtual HRESULT get_transactionID(uint32_t* result) = 0; // dispid 3
    virtual HRESULT get_buffer(VARIANT* result) = 0;         // dispid 4 (a copy)
};

// A table's schema: header values, fields and indexes.
class ITableSchema : public IDispatch {
public:
    virtual HRESULT get_indexLockOrder(uint16_t* result) = 0; // dispid 1
    virtual HRESULT put_indexLockOrder(uint16_t value) = 0;
    virtual HRESULT get_tableId(uint32_t* result) = 0;        // dispid 2
    virtual HRESULT put_tableId(uint32_t value) = 0;
    virtual HRESULT get_tableLockOrder(uint32_t* result) = 0; // dispid 3
    virtual HRESULT put_tableLockOrder(uint32_t value) = 0;
    virtual HRESULT get_flags(uint32_t* result) = 0;          // dispid 4
    virtual HRESULT put_flags(uint32_t value) = 0;
    virtual HRESULT get_fieldTotal(uint16_t* result) = 0;     // dispid 5
    virtual HRESULT get_tableName(BSTR* result) = 0;          // dispid 6
    virtual HRESULT put_tableName(BSTR value) = 0;
    virtual HRESULT get_indexPath(BSTR* result) = 0;          // dispid 7
    virtual HRESULT put_indexPath(BSTR value) = 0;
    virtual HRESULT get_fields(IFieldList** result) = 0;      // dispid 8
    virtual HRESULT put_fields(IFieldList* value) = 0;
    virtual HRESULT get_indexes(IIndexList** result) = 0;     // dispid 9
    virtual HRESULT put_indexes(IIndexList* value) = 0;
};

class IObjectField : public IDispatch {
public:
    virtual HRESULT get_type(uint32_t* result) = 0;         // dispid 1
    virtual HRESULT put_type(uint32_t value) = 0;
    virtual HRESULT get_offset(uint32_t* result) = 0;       // dispid 2
    virtual HRESULT put_offset(uint32_t value) = 0;
    virtual HRESULT get_length(uint32_t* result) = 0;       // dispid 3
    virtual HRESULT put_length(uint32_t value) = 0;
    virtual HRESULT get_subFieldTotal(uint16_t* result) = 0; // dispid 4
    virtual HRESULT get_name(BSTR* result) = 0;             // dispid 5
    virtual HRESULT put_name(BSTR value) = 0;
    virtual HRESULT get_subFields(IFieldList** result) = 0; // dispid 6
    virtual HRESULT put_subFields(IFieldList* value) = 0;
};

class IFieldList : public IDispatch {
public:
    virtual HRESULT get__NewEnum(IUnknown** result) = 0;              // dispid -4
    virtual HRESULT Item(VARIANT index, IObjectField** result) = 0;   // dispid 0
    virtual HRESULT get_Count(int32_t* result) = 0;                   // dispid 1
    virtual HRESULT Add(uint32_t type, uint32_t offset, uint32_t length, BSTR name, IFieldList* subFields,
                        IObjectField** result) = 0;                  // dispid 2
    virtual HRESULT Append(IObjectField* item) = 0;                   // dispid 3
    virtual HRESULT Remove(VARIANT index) = 0;                        // dispid 4
    virtual HRESULT Clear() = 0;                                      // dispid 5
};

class IIndex : public IDispatch {
public:
    virtual HRESULT get_flags(uint8_t* result) = 0;          // dispid 1
    virtual HRESULT put_flags(uint8_t value) = 0;
    virtual HRESULT get_type(uint8_t* result) = 0;           // dispid 2
    virtual HRESULT put_type(uint8_t value) = 0;
    virtual HRESULT get_length(uint32_t* result) = 0;        // dispid 3
    virtual HRESULT get_binaryLength(uint16_t* result) = 0;  // dispid 4
    virtual HRESULT put_binaryLength(uint16_t value) = 0;
    virtual HRESULT get_maxObjects(uint16_t* result) = 0;    // dispid 5
    virtual HRESULT put_maxObjects(uint16_t value) = 0;
    virtual HRESULT get_segments(IIndexSegmentList** result) = 0; // dispid 6
    virtual HRESULT put_segments(IIndexSegmentList* value) = 0;
};

class IIndexList : public IDispatch {
public:
    virtual HRESULT get__NewEnum(IUnknown** result) = 0;         // dispid -4
    virtual HRESULT Item(VARIANT index, IIndex** result) = 0;    // dispid 0
    virtual HRESULT get_Count(int32_t* result) = 0;              // dispid 1
    virtual HRESULT Add(uint8_t flags, uint8_t type, uint32_t length, uint16_t binaryLength, uint16_t maxObjects,
                        IIndexSegmentList* segments, IIndex** result) = 0; // dispid 2
    virtual HRESULT Append(IIndex* item) = 0;                    // dispid 3
    virtual HRESULT Remove(VARIANT index) = 0;                   // dispid 4
    virtual HRESULT Clear() = 0;                                 // dispid 5
};

class IIndexSegment : public IDispatch {
public:
    virtual HRESULT get_field(int32_t* result) = 0; // dispid 1
    virtual HRESULT put_field(int32_t value) = 0;
    virtual HRESULT get_mode(uint32_t* result) = 0; // dispid 2
    virtual HRESULT put_mode(uint32_t value) = 0;
};

class IIndexSegmentList : public IDispatch {
public:
    virtual HRESULT get__NewEnum(IUnknown** result) = 0;                 // dispid -4
    virtual HRESULT Item(VARIANT index, IIndexSegment** result) = 0;     // dispid 0
    virtual HRESULT get_Count(int32_t* result) = 0;                      // dispid 1
    virtual HRESULT Add(int32_t field, uint32_t mode, IIndexSegment** result) = 0; // dispid 2
    virtual HRESULT Append(IIndexSegment* item) = 0;                     // dispid 3
    virtual HRESULT Remove(VARIANT index) = 0;                           // dispid 4
    virtual HRESULT Clear() = 0;                                         // dispid 5
};

// One table of a database (read-only).
class IDatabaseMember : public IDispatch {
public:
    virtual HRESULT get_tableId(uint32_t* result) = 0;        // dispid 1
    virtual HRESULT get_tableLockOrder(uint32_t* result) = 0; // dispid 2
    virtual HRESULT get_tableName(BSTR* result) = 0;          // dispid 3
};

class IDatabaseMemberList : public IDispatch {
public:
    virtual HRESULT get__NewEnum(IUnknown** result) = 0;               // dispid -4
    virtual HRESULT Item(VARIANT index, IDatabaseMember** result) = 0; // dispid 0
    virtual HRESULT get_Count(int32_t* result) = 0;                    // dispid 1
};
