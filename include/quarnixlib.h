// QuarnixLib for its clients: the dual interfaces of the automation server in slot order,
// with their dispatch IDs, and the identifiers of its classes.  A C++ client includes this
// header, links the COM runtime (quarncom) only, creates the classes through
// CoCreateInstance and calls them early-bound; a late-bound client reaches the same
// members by name through IDispatch.
//
// C++ types of the automation types: UI1 uint8_t, UI2 uint16_t, UI4 uint32_t, I4 int32_t,
// I8 int64_t, BOOL VARIANT_BOOL (true when its lowest bit is set), BSTR, VARIANT (input by
// value), interfaces by pointer.  A property get is get_X(T* result), a put put_X(T value); a
// method takes its inputs and then its result as the last, out pointer.  Every member returns
// an HRESULT; a failure with a text sets the thread's error information (source: the class's
// ProgID, interface: its default interface) and returns E_FAIL.
//
// The engine and database objects clear the thread's error information when a call begins:
// a failure without a text (E_POINTER, a coercion's DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW)
// leaves none, never an older message.  An argument that a member refuses with E_INVALIDARG
// (an array of another shape, count or element type than it takes) gets a text that names
// the argument and what it needs.  Through IDispatch::Invoke that refusal is DISP_E_EXCEPTION
// with the text in EXCEPINFO (scode E_INVALIDARG), and a value a member cannot convert is
// DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW with the argument's index in rgvarg in argErr, as
// for the arguments Invoke converts itself.
//
// Collections number their items from 0: _NewEnum (dispid -4) enumerates the items as
// VT_DISPATCH, Item (dispid 0) takes a position (any integer VARIANT) or, for field and
// member lists, a name.
//
// Field numbers.  IDatabaseObject::Read and Write number the top-level fields of the schema
// from 0 in their stored order, which puts the fixed-size fields (odd type codes) before the
// variable-size ones (even codes) whatever order the client gave; ReadVariable, WriteVariable,
// ReadSubTable and WriteSubTable number the variable fields from 0 (variable field v is
// top-level field F + v, F the count of fixed fields), and sub-fields and rows count from 0.
// An index segment's field (IIndexSegment::field) is a field-record number: 0 to fieldTotal - 1
// the top-level fields in stored order, then the sub-fields of each SUB_TABLE field in turn
// (fields A, B with sub-fields x and y, C: A 0, B 1, C 2, x 3, y 4); -1 is the object ID and -2
// the row number of an index over sub-fields.  ITableSchema::fieldTotal counts the records at
// every level (5 there).
//
// Keys (IQuarnix::ReadObject and DeleteObject, the key VARIANT; FIRST, LAST, NEXT and
// PREVIOUS take VT_NULL, NEXT and PREVIOUS going on from the current object; the other modes
// need a key):
//  - Index 0, the object ID: an integer VARIANT, or a VT_ARRAY of VT_VARIANT whose first
//    element is one.
//  - A B+Tree (indexes count from 1, in the order of ITableSchema::indexes): a one-dimensional
//    VT_ARRAY of VT_VARIANT, one element per segment in segment order; a missing element (past
//    the end, VT_EMPTY, VT_NULL) leaves its place zero.  Elements by the segment field's type:
//    a number for a number field (any integer type, VT_R4, VT_R8, VT_CY, VT_DECIMAL, when it
//    fits the field exactly, else DISP_E_OVERFLOW); VT_BOOL for BOOL; VT_DATE for DATE, or any
//    other number read as an automation date as IDatabaseObject::Write reads it (VT_I4 45366 is
//    15 March 2024); VT_DATE (or the FILETIME as VT_I8) for FILETIME; VT_BSTR for
//    USTR and ASTR (another scalar is taken as its text); a VT_ARRAY of VT_UI1 for ARRAY; an
//    integer for segment -1 (the object ID) and -2 (the row number).  ASTR text is 8-bit:
//    characters U+0000 to U+00FF only, one byte each (others: DISP_E_OVERFLOW).
//  - Spatial trees, temporal trees, spatial patterns and ASCII and wide lists are searched
//    first, with SearchSpatialIndex (key: the box x1, y1, x2, y2 or x1, y1, z1, x2, y2, z2, or
//    the start and the finish of a temporal tree, both required, as an integer array or a
//    VT_ARRAY of VT_VARIANT, of exactly that count in either form; a pattern's points as an
//    integer array; a key that is no array is refused) or SearchTokenIndex (binaryKey: the
//    leading segments' bytes as an integer array of exactly the index's binary length, or
//    VT_EMPTY; tokenKey: the search text); ReadObject on the index then walks the objects found
//    in object-ID order.
//  - A temporal tree over DATE fields reads integers by the form of the key: in an integer
//    array they are the engine's day numbers (days since 1 January 1601: 154000 is 22 August
//    2022), in a VT_ARRAY of VT_VARIANT automation dates, as for a B+Tree's DATE segment (VT_I4
//    45366 is 15 March 2024).  Over FILETIME fields integers are FILETIME values in both forms.
// ReadObject and DeleteObject answer S_OK and no object when nothing matches; with a search
// mode that needs a key (EQUALTO to GREATER_EQUALTO), a single value where the index takes an
// array is refused.  A text with a NUL character inside its length is refused with
// E_INVALIDARG wherever the engine would take it cut short at the NUL: field values, key
// texts, the search text, table names and a schema's names.
#pragma once

#include <quarncom.h>

// Identifiers of the type library, the application, the classes and their default interfaces.
inline constexpr GUID LIBID_QuarnixLib = {0x1344AC0A, 0x3E0F, 0x4636, {0xB9, 0xAB, 0x5A, 0xFC, 0x5A, 0x17, 0x8D, 0x7D}};
inline constexpr GUID APPID_QuarnixLib = {0xD1786532, 0x1B10, 0x4FF3, {0x8B, 0xBB, 0xB5, 0xA1, 0xE0, 0x26, 0x28, 0x1C}};

inline constexpr CLSID CLSID_Quarnix = {0x8B310E9B, 0x8E23, 0x45F8, {0x90, 0xF2, 0xCD, 0xB6, 0xD8, 0x42, 0xBC, 0xEA}};
inline constexpr CLSID CLSID_DatabaseMember = {0x231178B3, 0x39C0, 0x4F4C, {0x82, 0x0F, 0xDE, 0x99, 0x9D, 0x71, 0x96, 0x01}};
inline constexpr CLSID CLSID_DatabaseMemberList = {0xF98A8C81, 0x7BB2, 0x43BA, {0xAD, 0x0C, 0x48, 0x2A, 0x19, 0x1B, 0x30, 0xF1}};
inline constexpr CLSID CLSID_ObjectField = {0xA6905EB6, 0xB437, 0x4EB0, {0xA5, 0x47, 0xBF, 0x10, 0xE7, 0xAC, 0x48, 0xB1}};
inline constexpr CLSID CLSID_FieldList = {0xE2FA4317, 0xDEBA, 0x4B28, {0x8A, 0x67, 0x00, 0x8F, 0xB4, 0xFE, 0x10, 0x1B}};
inline constexpr CLSID CLSID_Index = {0x4BFE794C, 0x4B0E, 0x4E48, {0xA4, 0x78, 0x3F, 0x69, 0x98, 0xD8, 0x12, 0xA5}};
inline constexpr CLSID CLSID_IndexList = {0x1F10E6C3, 0xEE02, 0x4588, {0x95, 0xDD, 0x94, 0xF8, 0x88, 0x13, 0xB9, 0x70}};
inline constexpr CLSID CLSID_IndexSegment = {0x29F564D9, 0x32E7, 0x44FE, {0x8A, 0x22, 0x58, 0x0A, 0xB4, 0xB8, 0x4A, 0x7E}};
inline constexpr CLSID CLSID_IndexSegmentList = {0x003256F5, 0x952E, 0x453C, {0x87, 0x36, 0xB0, 0xDA, 0xAD, 0x8B, 0x78, 0x06}};
inline constexpr CLSID CLSID_TableSchema = {0xDBE48764, 0xB04C, 0x4584, {0xB4, 0x8B, 0x9E, 0x91, 0xF0, 0xE5, 0x26, 0x00}};
inline constexpr CLSID CLSID_DatabaseObject = {0xFBE1DEE2, 0xACC3, 0x4A4E, {0x92, 0x32, 0x1A, 0x58, 0x9E, 0x21, 0xF4, 0x9A}};
inline constexpr CLSID CLSID_TransactionInfo = {0xEFBA47C8, 0x696A, 0x4929, {0x95, 0x5C, 0x5A, 0xE4, 0xC6, 0x0E, 0x5C, 0x01}};

inline constexpr IID IID_IQuarnix = {0xC27DCC7D, 0x09E1, 0x45DA, {0xBC, 0xEF, 0x8B, 0x44, 0x6B, 0x4C, 0xC3, 0xA1}};
inline constexpr IID IID_IDatabaseMember = {0x7D014E03, 0xC74C, 0x4048, {0xAA, 0x08, 0x3C, 0xC3, 0x73, 0x21, 0x9F, 0xF2}};
inline constexpr IID IID_IDatabaseMemberList = {0x4696EB36, 0xEB2B, 0x4FE6, {0x81, 0xBF, 0x11, 0x3A, 0xC9, 0xEC, 0x8A, 0x71}};
inline constexpr IID IID_IObjectField = {0xF10759F2, 0x4ADC, 0x43B0, {0xA1, 0xE3, 0x52, 0xB9, 0xAD, 0xCA, 0xEF, 0xD7}};
inline constexpr IID IID_IFieldList = {0xD4248D8B, 0xEBA1, 0x41B6, {0x8A, 0x9B, 0x9F, 0x9C, 0x16, 0x77, 0xF6, 0xFF}};
inline constexpr IID IID_IIndex = {0xF073673B, 0x6689, 0x4D4D, {0x8C, 0x91, 0xC1, 0xCE, 0xA4, 0xB8, 0xE3, 0xCC}};
inline constexpr IID IID_IIndexList = {0x65283BCC, 0x272E, 0x4283, {0x8D, 0x90, 0x74, 0x50, 0x67, 0x1A, 0x2D, 0xA7}};
inline constexpr IID IID_IIndexSegment = {0x6FD3E279, 0x3F7A, 0x422B, {0x94, 0xB2, 0x50, 0xD7, 0xDE, 0x24, 0x74, 0x07}};
inline constexpr IID IID_IIndexSegmentList = {0xEB1FF780, 0xF3DC, 0x4D5B, {0x9C, 0xB3, 0xB8, 0xAC, 0x61, 0xD3, 0x82, 0x8E}};
inline constexpr IID IID_ITableSchema = {0x667EBF3E, 0x48C4, 0x499C, {0xAC, 0x3E, 0x0D, 0x0A, 0x9C, 0xD5, 0xA2, 0xDD}};
inline constexpr IID IID_IDatabaseObject = {0x84DEA112, 0x9F7F, 0x4A99, {0x86, 0xF6, 0xA1, 0xB0, 0x4D, 0x1E, 0xE4, 0xA3}};
inline constexpr IID IID_ITransactionInfo = {0x746BCC39, 0x5D87, 0x4E17, {0x82, 0x47, 0xE1, 0x37, 0x07, 0xCC, 0x6B, 0xE8}};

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

// The current object of one open table.  A value written as an object (VT_DISPATCH) is read
// through its value property once, before the write looks at the field and the object: what
// that property does with the engine object (read another object, end the transaction, close
// the table) is seen by the write, which then writes the object current by then or fails.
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
