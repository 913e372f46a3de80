// Quarnix: the embedded object database engine.
//
// One CQuarnix object stands for one open database in one process.  Every member returns a
// 64-bit result word: 0 for success, QUARNIX_ENGINE_ERROR + an engine code (EngineErrorCode),
// or QUARNIX_WINDOWS_ERROR + a Windows error code (WindowsErrorCode lists those a caller acts
// on; a file or mutex call may pass on any other code the system gave); the text of the last
// failure comes from GetErrorMessage.  A few calls answer with a bare code (the low half
// alone), where their comments say so.  Typical tests:
//
//     r == QUARNIX_ENGINE_ERROR + CQuarnix::NOT_FOUND        no (further) object or key
//     r == QUARNIX_ENGINE_ERROR + CQuarnix::OBJECT_LOCKED    another transaction holds the object
//     r == QUARNIX_WINDOWS_ERROR + CQuarnix::WIN_WAIT_TIMEOUT
//
// The object buffer.  The current object of a table lives in a buffer that the engine owns;
// Object describes it.  The stored object starts with a header (u16 signature, then the object
// ID as u32, or as u64 with USE_64BIT_OBJECT_IDS: 6 or 10 bytes) that the engine writes;
// Object::data points just past it, and dataLength counts the bytes from there.  The fixed
// fields lie at data + SchemaField::offset, little-endian, in the sizes of their types:
//
//     BOOL, CHAR8, INT8, UINT8 1; CHAR16, INT16, UINT16 2; INT32, UINT32, FLOAT32, DATE,
//     OBJECTID 4; INT64, UINT64, FLOAT64, OBJECTID64, FILETIME 8; RECT 16 (four i32: left, top,
//     right, bottom); CUBE 24 (six i32); ARRAY its field's length.
//
// The variable fields follow the fixed ones in field order, back to back without padding,
// starting at variableData (null when the table has none).  Each is kept in its stored form,
// which is also the form PutVariableValues takes (values one after another):
//
//     ASTR       8-bit text including its terminating 0 byte ("abc" is 4 bytes; the empty
//                text is the single 0 byte): each byte is one character, U+0000 to U+00FF
//                (the byte's value is the character's code, Latin-1), never a UTF-8
//                sequence; "é" is the one byte E9, and a character beyond U+00FF has no
//                ASTR form.  The editor, the automation server and the script library
//                convert by this rule, and a change of the field to USTR keeps each character.
//     USTR       UTF-16 text including its terminating 0 unit (empty: 2 bytes)
//     SBSTR      u16 total length (itself included, at least 2), then the bytes
//     BSTR       u32 total length (itself included, at least 4), then the bytes
//     PATTERN2D  u32 total length, then points of two i32 (x, y)
//     PATTERN3D  u32 total length, then points of three i32 (x, y, z)
//     SUB_TABLE  u32 total length, then the rows back to back: each row is laid out like an
//                object without header (fixed sub-fields at their offsets from the row
//                start, variable sub-fields after the fixed part)
//
// Fixed fields are aligned to the smaller of their type's size (4 for FILETIME, RECT and CUBE,
// 1 for ARRAY) and the packing chosen by Schema::flags; the engine computes the offsets.
//
// This header holds plain declarations only, so that it can be read by the scripting engine's
// header parser as well as by a C++ compiler.
#pragma once

// The bases of the two failure classes of a result word.
#define QUARNIX_ENGINE_ERROR 0x100000000ULL
#define QUARNIX_WINDOWS_ERROR 0x200000000ULL

class CQuarnix {
public:
    // Engine codes: a result is QUARNIX_ENGINE_ERROR + the code.
    enum EngineErrorCode {
        NOT_LOCAL_DRIVE = 2,          // the database path is not on a local drive
        NO_TRANSACTION = 3,           // no open database or no transaction
        EXCLUSIVE_NEEDED = 4,         // the call needs the exclusive transaction
        TRANSACTION_NEEDED = 5,       // the call needs an exclusive or shared transaction
        TABLE_NOT_OPEN = 6,           // the table is not open
        INVALID_RANGE = 7,            // an argument out of range (a null pointer among them)
        WRONG_CONTEXT = 8,            // the call in the wrong context
        BAD_TABLE_NAME = 9,           // table name in use or invalid
        BAD_TABLE_ID = 10,            // table ID in use or invalid
        BAD_TABLE_LOCK_ORDER = 11,    // table lock order in use or invalid
        BAD_FIELD_TYPE = 12,          // a schema field of an invalid type
        BAD_FIELD_ORDER = 13,         // a variable field before a fixed field
        BAD_SEGMENT_FIELD = 14,       // a segment names no valid field
        BAD_SEGMENT_TYPE = 15,        // a segment on a field of an unusable type
        BAD_SEGMENT_MODE = 16,        // an invalid segment mode
        BAD_SEGMENT_COUNT = 17,       // an invalid segment count
        BAD_SEARCH_MODE = 18,         // an invalid search mode
        WRONG_INDEX_KIND = 19,        // an index of the wrong kind for the operation
        BAD_LIST_CAPACITY = 20,       // a list index's maximum object count above 50
        CONTROL_FILE_VERSION = 21,    // the control file's version is not this engine's
        TABLE_FILE_VERSION = 22,      // the table file's version
        INDEX_FILE_VERSION = 23,      // the index file's version
        LOG_FILE_VERSION = 24,        // the log file's version
        TRANSACTION_TIMEOUT = 25,     // the transaction did not start within its time-out
        BAD_INDEX_LOCK_ORDER = 26,    // the index lock order names an unusable index
        OBJECT_LOCKED = 27,           // the object's lock was not gained (another transaction)
        OTHER_THREAD = 28,            // a call from another thread than the transaction's
        NO_SUCH_TABLE = 30,           // no table with that ID
        NO_SUCH_OBJECT = 31,          // no object with that ID
        NOT_FOUND = 32,               // no (further) key or object: the end of a read
        NO_LOG_ENTRY = 33,            // no log entry for the transaction
        DATABASE_IN_USE = 34,         // this object already has an open database
        TABLE_USED = 35,              // the table must not have been used in the transaction
        OBJECT_ID_IN_USE = 36,        // the requested object ID is in use
        DUPLICATE_KEY = 37,           // a duplicate key in a unique index
        LOG_ID_IN_USE = 38,           // the transaction ID of a log entry is in use
        NO_CURRENT_OBJECT = 39,       // the table has no current object
        NOT_SEARCHED = 40,            // an index read before SearchIndex on that index
        PENDING_CHANGES = 41,         // pending changes must be committed or aborted first
        BAD_FIELD_NAME = 42,          // an invalid field name
        CAST_FAILED = 43,             // a value that cannot be converted
        INDEX_INCONSISTENT = 44,      // an index inconsistent with the data
        BUFFER_TOO_LONG = 45,         // an object buffer longer than its fields
        BAD_FIELD_FORMAT = 46,        // a malformed variable field in an object
        CORRUPT_DELETE_LIST = 47,     // a table's deleted-ID list is corrupt
        CORRUPT_FREE_SPACE = 48,      // a free-space list is corrupt
        CORRUPT_VARIABLE_LEAF = 50,   // a variable-length B+Tree leaf is corrupt
        CORRUPT_BTREE = 51,           // a B+Tree is corrupt
        CORRUPT_SPATIAL = 52,         // a spatial tree is corrupt
        CORRUPT_LIST = 53,            // a list index is damaged
        CORRUPT_CONTROL = 54,         // the control file is corrupt
        CORRUPT_TABLE = 55,           // a table file is corrupt
        CORRUPT_LOG = 56,             // a log file is corrupt
        CORRUPT_INDEX_FILE = 57,      // an index file is corrupt
        CORRUPT_MEMORY_FILE = 58,     // a memory file is corrupt
        UNCLASSIFIED = 59,            // no database record, or an unclassified failure
        BAD_MULTI_ENTRY_SEGMENT = 61, // an invalid multi-entry segment
        LIST_SEARCH_FAILED = 62,      // a list search failed
        BAD_SEARCH_EXPRESSION = 63,   // an invalid search expression
        CORRUPT_TEMPORAL = 64,        // a temporal tree is corrupt
        CORRUPT_PATTERN = 65,         // a spatial pattern index is corrupt
        BAD_FIELD_OFFSET = 66,        // a variable field with an invalid length
        TRANSACTION_LOCKED = 67,      // the transaction lock was not gained
        BAD_LOG_POSITION = 68,        // an invalid log position
        CORRUPT_LOG_ENTRY = 69,       // a log entry is corrupt
        WRONG_VERSION = 70,           // data written by another engine version
        TRANSACTION_NOT_FOUND = 71,   // the transaction was not found (bare: nothing changed)
        BAD_FIELD_MAPPING = 72,       // an invalid field map
        BAD_INPUT_FORMAT = 73,        // the caller's input values are malformed
        NOT_EDITABLE = 74,            // the call needs an editable object
        BAD_SEARCH_VALUE_TYPE = 76    // a search value on a field type a key cannot hold
    };

    // Windows codes the calls return: a result is QUARNIX_WINDOWS_ERROR + the code.
    enum WindowsErrorCode {
        WIN_FILE_NOT_FOUND = 2,        // a database file is missing
        WIN_PATH_NOT_FOUND = 3,        // its folder is missing
        WIN_ACCESS_DENIED = 5,         // no permission for a file or a named mutex
        WIN_INVALID_HANDLE = 6,        // a file is not open
        WIN_NOT_ENOUGH_MEMORY = 8,     // memory ran out inside the call
        WIN_SHARING_VIOLATION = 32,    // another process holds a file in a way that excludes this use
        WIN_LOCK_VIOLATION = 33,       // another process holds a byte-range lock
        WIN_HANDLE_EOF = 38,           // a file ends before a record it should hold
        WIN_FILE_EXISTS = 80,          // CreateDatabase over an existing control file
        WIN_INVALID_PARAMETER = 87,    // an argument the system refused
        WIN_DISK_FULL = 112,           // no room on the drive
        WIN_INSUFFICIENT_BUFFER = 122, // the caller's buffer is too small (the size needed is stored)
        WIN_ALREADY_EXISTS = 183,      // a file to be created exists
        WIN_WAIT_TIMEOUT = 258,        // a wait ran out of time
        WIN_FILE_CORRUPT = 1392        // a damaged page
    };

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

    // One segment of an index key (8 bytes), all input.  field: a field number (the top-level
    // fields 0 to fieldTotal - 1; after them, for each top-level SUB_TABLE in field order, its
    // sub-fields followed by the sub-fields of its own SUB_TABLE sub-fields, and so on), -1 the
    // object ID, -2 the row number of a multi-entry index; mode: SegmentMode bits (CreateTable
    // sets it to 0 in spatial, temporal and pattern indexes).
    struct SchemaSegment {
        int field;
        unsigned int mode;
    };

    // One field record (32 bytes); the fields of a SUB_TABLE row are nested records.
    //   Inputs:  type, name, length (ARRAY: its size in bytes; a variable field: the size
    //            expected on average, at least the minimum), and for SUB_TABLE subFieldTotal
    //            and subFields.
    //   Outputs: offset (a fixed field: from Object::data, or from the row start inside a
    //            SUB_TABLE; a variable field: where the variable part begins), length (the
    //            fixed size; a variable field's length rounded as the engine keeps it) and
    //            nestedFieldTotal (SUB_TABLE: the field numbers its sub-fields take, every
    //            depth); a field that is no SUB_TABLE gets subFieldTotal 0 and subFields null.
    struct SchemaField {
        unsigned int type;
        unsigned int offset;
        unsigned int length;
        unsigned short subFieldTotal;
        unsigned short nestedFieldTotal;
        const char16_t* name;
        SchemaField* subFields;
    };

    // One index record (16 bytes).
    //   Inputs:  type, segmentTotal, segments, and for list indexes maxObjects (0 to 50).
    //   Outputs: flags (IndexFlags), and length, the key length in 32-bit words (B+Tree,
    //            spatial, temporal and pattern indexes), or for list indexes binaryLength (the
    //            bytes of the fixed segments in front of the word segments).
    //
    // The key a caller passes to ReadObject and DeleteObject (`key`), by index kind:
    //   index 0 (by object ID): the object ID, u32, or u64 with USE_64BIT_OBJECT_IDS.
    //   B_TREE: one value per segment in segment order, back to back without padding: the
    //           object ID (segment -1) 4 or 8 bytes as above, a row number (-2) 4 bytes, a
    //           fixed field its size as stored (an ARRAY its length), ASTR and USTR their text
    //           with the terminator.  FIRST, LAST, NEXT and PREVIOUS take no key; NEXT and
    //           PREVIOUS go on from the current object's key.
    //   S_TREE, T_TREE, PATTERN, A_LIST, W_LIST: these indexes are read through the result of
    //           the last SearchIndex on the same index (NOT_SEARCHED otherwise), in object-ID
    //           order; the key is an object ID as for index 0, the reference of EQUALTO to
    //           GREATER_EQUALTO (null for NEXT and PREVIOUS, which go on from the current
    //           object).
    // Every search mode but FIRST, LAST, NEXT and PREVIOUS needs a key (INVALID_RANGE).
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
    //   Inputs:  tableName; indexPath (the folder of the table's index and memory files, null
    //            for the database folder); tableId and tableLockOrder (0: the engine chooses;
    //            the chosen ID is returned through CreateTable's tableId); indexLockOrder (the
    //            index, from 1, whose key order object locks follow; 0 none); flags
    //            (SchemaFlags); fieldTotal, fields; indexTotal, indexes.
    //   Ignored by CreateTable: nestedFieldTotal (GetTableSchema fills it with the number of
    //            field records at every depth).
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

    // The first time the engine maps a database's file into memory (once a database is open and
    // used) it installs a SIGBUS handler, which turns an access to a mapped file that someone
    // cut meanwhile into a failure of the call instead of the end of the process, and hands
    // every other SIGBUS to the handler it replaced.  A host that installs its own SIGBUS
    // handler after that must hand the signals it does not handle itself to the handler it
    // replaces (the one sigaction reports), or such an access ends the process.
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
    // rewriting it (engine code 39 otherwise).  A begin first recovers every member that died
    // with its transaction open (it replays or drops what that member left); when the recovery
    // has to read past an object lock that a live member holds, the begin tries again and waits
    // for that lock for up to 10 seconds, within timeout and also without a limit, and then
    // answers the time-out code 25, leaving the dead member for a later begin.
    unsigned long long BeginTransaction(Mode mode, unsigned int timeout);
    unsigned long long EndTransaction();
    unsigned long long AbortTransaction(bool releaseLocks);
    // Makes the transaction's changes durable and visible to the other processes; with
    // releaseLocks also gives up its object locks.  A commit whose changes are logged has
    // happened, and answers 0, even when applying them to the table files fails otherwise than
    // on damage (a full disk, a file-size limit, another process's lock held past the
    // retries): GetErrorMessage then gives that failure, the next begin of any process applies
    // the logged changes, and the transaction goes on as a LOCK_FREE one with its tables open:
    // it reads, and its writes and commits answer code 5.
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
    // attached table is open.  CreateTable checks the schema and writes its outputs into the
    // field, index and segment records it points to (the caller's arrays, which must be
    // writable); the Schema record itself is only read, hence the const.  GetTableSchema with a null schema stores the size it needs in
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
