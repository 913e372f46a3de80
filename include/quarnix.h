// Quarnix: the embedded object database engine.
//
// One CQuarnix object stands for one open database in one process.  Every member returns a
// 64-bit result word: 0 for success, 0x1_0000_0000 + an engine code, or 0x2_0000_0000 + a
// Windows error code; the text of the last failure comes from GetErrorMessage.
//
// This header holds plain declarations only, so that it can be read by the scripting engine's
// header parser as well as by a C++ compiler.
#pragma once

class CQuarnix {
public:
    // Transaction modes, search modes and their flags.  The low 6 bits of a search mode word
    // hold the search mode, the bits above it are flags.  SearchIndex also reads 0x10 (merge
    // with the previous result) and 0x20 (lock the objects found).
    enum Mode {
        SHARED = 33,
        EXCLUSIVE = 34,
        LOCK_FREE = 35,
        EQUALTO = 40,
        LESS_THAN = 41,
        GREATER_THAN = 42,
        LESS_EQUALTO = 43,
        GREATER_EQUALTO = 44,
        FIRST = 45,
        LAST = 46,
        NEXT = 47,
        PREVIOUS = 48,
        NO_LOCK = 64,
        NO_WAIT = 128,
        SHORT_WAIT = 256
    };

    // Database and table parameters.
    enum Parameter {
        CYCLICAL_LOGGING = 1,
        CYCLICAL_LOG_SIZE = 2,
        CYCLICAL_LOG_HOURS = 3,
        CYCLICAL_CURR_MIN = 4,
        CYCLICAL_CURR_MAX = 5,
        OBJECT_ID_TOTAL = 6,
        OBJECT_TOTAL = 7,
        SKIP_ERRORING_OBJECTS = 1024
    };

    // Field types of a schema: odd codes are fixed-size fields, even codes variable-size ones.
    enum DataType {
        ASTR = 2,
        BOOL = 3,
        USTR = 4,
        CHAR8 = 5,
        SBSTR = 6,
        CHAR16 = 7,
        BSTR = 8,
        INT8 = 9,
        SUB_TABLE = 10,
        UINT8 = 11,
        PATTERN2D = 12,
        INT16 = 13,
        PATTERN3D = 14,
        UINT16 = 15,
        INT32 = 17,
        UINT32 = 19,
        INT64 = 21,
        UINT64 = 23,
        FLOAT32 = 25,
        FLOAT64 = 27,
        DATE = 31,
        FILETIME = 33,
        OBJECTID = 35,
        ARRAY = 37,
        RECT = 39,
        CUBE = 41,
        OBJECTID64 = 43
    };

    // Index kinds (SchemaIndex::type).
    enum IndexType { B_TREE = 0, S_TREE = 1, A_LIST = 2, W_LIST = 3, T_TREE = 4, PATTERN = 5 };

    // Index flag bits (SchemaIndex::flags), all set by the engine.
    enum IndexFlags { VARIABLE_KEY = 1, MULTI_ENTRY = 2, COMMIT_MAINTAINED = 4 };

    // Segment mode bits (SchemaSegment::mode).
    enum SegmentMode {
        NONE = 0,
        DESCENDING = 1,
        INVERTED = 2,
        TO_UPPER_CASE = 4,
        TO_LOWER_CASE = 8,
        TOKEN_FIELD = 16,
        REMOVE_WHITE_SPACES = 32,
        DIGITS_ONLY = 0x40,
        ALPHA_ONLY = 0x80,
        ALPHA_NUMERIC_ONLY = 0xC0,
        NATURALIZED_16BIT = 0x100,
        NATURALIZED_32BIT = 0x200,
        NATURALIZED_64BIT = 0x300
    };

    // Schema flag bits (Schema::flags).  PACK_MASK selects the packing of fixed fields:
    // 0x10 packs to 1 byte, 0x20 to 2, 0x30 to 4, any other value to 8.
    enum SchemaFlags { USE_64BIT_OBJECT_IDS = 1, INVERT_INDEX_ORDER = 2, PACK_MASK = 0xF0 };

    // The caller's descriptor of a table's current object (32 bytes).  The buffers belong to
    // the engine and stay valid until the next call that changes the table's current object.
    struct Object {
        unsigned short signature;
        unsigned int dataLength;
        long long objectId;
        unsigned char* data;
        unsigned char* variableData;
    };

    // One segment of an index key (8 bytes).  field: a position in the schema's field-record
    // array, -1 the object ID, -2 the row number of a multi-entry index.
    struct SchemaSegment {
        int field;
        unsigned int mode;
    };

    // One field record (32 bytes); the fields of a SUB_TABLE row are nested records.
    struct SchemaField {
        unsigned int type;
        unsigned int offset;
        unsigned int length;
        unsigned short subFieldTotal;
        unsigned short nestedFieldTotal;
        const char16_t* name;
        SchemaField* subFields;
    };

    // One index record (16 bytes).  length is the key length in 32-bit words (B+Tree,
    // spatial, temporal and pattern indexes); list indexes keep binaryLength and maxObjects
    // in its place.
    struct SchemaIndex {
        unsigned char flags;
        unsigned char type;
        unsigned short segmentTotal;
        union {
            unsigned int length;
            struct {
                unsigned short binaryLength;
                unsigned short maxObjects;
            };
        };
        SchemaSegment* segments;
    };

    // A table's schema (56 bytes).
    struct Schema {
        unsigned short indexLockOrder;
        unsigned short indexTotal;
        unsigned int tableId;
        unsigned int tableLockOrder;
        unsigned short fieldTotal;
        unsigned short nestedFieldTotal;
        unsigned int flags;
        const char16_t* tableName;
        const char16_t* indexPath;
        SchemaField* fields;
        SchemaIndex* indexes;
    };

    // One table of the database as GetDatabaseMembers lists it (16 bytes).
    struct DatabaseMember {
        unsigned int tableId;
        unsigned int tableLockOrder;
        const char16_t* tableName;
    };

    CQuarnix();
    ~CQuarnix();
    // Makes this object share the other object's database record; the record lives until the
    // last object that shares it is destroyed or assigned.
    CQuarnix& operator=(const CQuarnix& other);
    CQuarnix(const CQuarnix& other) = delete;

    // The engine's version word: major in bits 48-63, minor in bits 32-47 (4.8).
    static unsigned long long Version();
    unsigned long long GetErrorMessage(const char16_t** text);

    unsigned long long CreateDatabase(const char16_t* controlFileName);
    unsigned long long OpenDatabase(const char16_t* controlFileName);
    unsigned long long CloseDatabase();
    unsigned long long GetDatabaseMembers(DatabaseMember* members, unsigned int* count);
    unsigned long long GetDatabaseParameter(Parameter parameter, long long* value, unsigned int tableId);
    unsigned long long SetDatabaseParameter(Parameter parameter, long long value);

    // Transactions.  BeginTransaction takes SHARED, EXCLUSIVE, LOCK_FREE or EXCLUSIVE | NO_LOCK
    // (exclusive, holding the database until the end) and waits at most timeout milliseconds
    // (0xFFFFFFFF: no limit).  EndTransaction drops what is pending, closes the open tables and
    // gives up what the transaction holds; AbortTransaction drops what is pending (with
    // releaseLocks also the object locks) and keeps the transaction.  An object the aborted
    // transaction had changed is no longer the table's current object: read it again before
    // rewriting it (engine code 39 otherwise).
    unsigned long long BeginTransaction(Mode mode, unsigned int timeout);
    unsigned long long EndTransaction();
    unsigned long long AbortTransaction(bool releaseLocks);
    // Makes the transaction's changes durable and visible to the other processes; with
    // releaseLocks also gives up its object locks.
    unsigned long long CommitTransaction(bool releaseLocks);

    // Replication between a database with cyclical logging (the primary) and a copy of it (the
    // replica).  WaitNextCommit reads the primary's numbered log files and needs no transaction:
    // with *fileNumber 0xFFFFFFFF and no buffer it gives the position, transaction number and
    // length of the newest complete block of the current file (*offset 0: none); with a position
    // and no buffer it waits for the next block after it, going on to the next file at the end
    // of one; with a position and a buffer of *length bytes it copies that block (length field 0
    // when the block has no valid content; Windows code 122 and the size needed in *length when
    // the buffer is too small); with 0xFFFFFFFF and a buffer it copies the first block of the
    // oldest file.  It waits at most timeout milliseconds (0xFFFFFFFF: no limit; Windows code
    // 258 after that).  AppendTransaction, in an exclusive transaction of the replica, places a
    // block so read at the same file number and offset of the replica's log and applies it; the
    // bare value 71 when the block changed nothing.
    unsigned long long WaitNextCommit(unsigned int* fileNumber, long long* offset, unsigned int* transaction,
                                      long long* length, void* buffer, unsigned int timeout);
    unsigned long long AppendTransaction(unsigned int fileNumber, long long offset, unsigned int transaction,
                                         long long length, const void* buffer);

    // Tables.  CreateTable, AddTable and RemoveTable need the exclusive transaction; the new or
    // attached table is open.  GetTableSchema with a null schema stores the size it needs in
    // *size; with a buffer it copies the schema there (pointers into the buffer) and stores the
    // bytes used.
    unsigned long long CreateTable(const Schema* schema, unsigned int* tableId);
    unsigned long long AddTable(const char16_t* tableName, unsigned int tableId, const char16_t* indexPath,
                                unsigned int lockOrder);
    unsigned long long OpenTable(unsigned int tableId);
    unsigned long long CloseTable(unsigned int tableId);
    unsigned long long RemoveTable(unsigned int tableId, bool deleteFiles);
    unsigned long long GetTableSchema(unsigned int tableId, Schema* schema, unsigned int* size);
    // Changes the schema of an open table in the exclusive transaction: every object is carried
    // into the new layout (fieldMap: per field record of the new schema, in block order, the old
    // record that feeds it; any number past the old records for none; null maps by position) and
    // the indexes are built again.  A null schema rebuilds the table under its own schema (and
    // upgrades an older table file).  SKIP_ERRORING_OBJECTS leaves out an object whose key clashes
    // in a unique index.  The table is open afterwards under its new ID.
    unsigned long long SetTableSchema(unsigned int tableId, const Schema* schema, const unsigned int* fieldMap,
                                      Parameter parameter);

    // Searches.  SearchIndex finds the objects that match in one index (from 1) of an open table
    // and keeps their IDs as the table's search result, which reads through that index walk;
    // count (may be null) receives the number found.  Mode bit 0x10 merges the new result into
    // the kept one, bit 0x20 locks the objects found.
    //   By two values: Spatial Tree (the box as four or six int values), Temporal Tree (two DATE
    //   or two FILETIME values), ASCII List and Wide List (the binary key or null, then the
    //   search text), B+Tree (after a list search: the search text, matched against its keys).
    //   By a value and a number: Spatial Tree and Temporal Tree as above (the number is not
    //   used), Spatial Pattern (the pattern value: its u32 length, then the points; the number
    //   is the error margin).
    unsigned long long SearchIndex(unsigned int tableId, unsigned int index, const void* firstValue,
                                   const void* secondValue, Mode mode, long long* count);
    unsigned long long SearchIndex(unsigned int tableId, unsigned int index, const void* value,
                                   unsigned int number, Mode mode, long long* count);

    // The current object of an open table.  NewObject makes it a blank object of the minimum
    // size plus extra zero bytes.  GetVariableField finds variable field `field` (counted from
    // 0 among the variable fields), or one sub-field of one row of a SUB_TABLE field, inside
    // it.  PutVariableValues replaces the whole variable part by empty values and extra zero
    // bytes, or replaces count variable values from `field` on by the values in data (stored
    // form, one after another; dataLength 0: unbounded; data null: empty values), moving the
    // values behind them.  Each refreshes the descriptor when one is given.
    unsigned long long NewObject(unsigned int tableId, Object* object, unsigned int extra);
    unsigned long long GetVariableField(unsigned int tableId, unsigned int field, void** value, Object* object);
    unsigned long long GetVariableField(unsigned int tableId, unsigned int field, unsigned int subField,
                                        unsigned int row, void** value, Object* object);
    unsigned long long PutVariableValues(unsigned int tableId, Object* object, unsigned int extra);
    unsigned long long PutVariableValues(unsigned int tableId, const void* data, unsigned int dataLength,
                                         unsigned int field, unsigned int count, Object* object);

    // Objects.  ReadObject finds one object through index `index` (from 1; 0: by object ID)
    // with a search mode and flags, locks it unless NO_LOCK, and makes it the current object;
    // matchingRow receives the row of the matched key of a multi-entry index.  DeleteObject
    // finds and locks an object the same way and deletes it for the transaction.  AddObject
    // stores the current object as a new object (requestedId 0: the engine chooses the ID);
    // RewriteObject stores it as the new version of the object it holds; RestoreObject takes
    // back the transaction's change to one object (0: the current object), with release also
    // its lock.
    unsigned long long ReadObject(unsigned int tableId, Mode mode, Object* object, unsigned int index,
                                  const void* key, unsigned int* matchingRow);
    unsigned long long ReadObject(unsigned int tableId, long long objectId, Object* object);
    unsigned long long ReadObject(unsigned int tableId, long long objectId, Mode flags, Object* object);
    unsigned long long DeleteObject(unsigned int tableId, Mode mode, Object* object, unsigned int index,
                                    const void* key, unsigned int* matchingRow);
    unsigned long long DeleteObject(unsigned int tableId, long long objectId, Object* object);
    unsigned long long AddObject(unsigned int tableId, Object* object, long long requestedId);
    unsigned long long RewriteObject(unsigned int tableId, Object* object);
    unsigned long long RestoreObject(unsigned int tableId, long long objectId, bool release);

private:
    friend struct CQuarnixAccess;

    // The database record and the root of the open-table tree; both belong to the engine.
    void* metaData;
    void* openTables;
};
