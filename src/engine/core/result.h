// Result words of the engine and the two formatters that store the text of a failure in the
// database record (and, in debug builds, keep the place of the thread's last corruption exit).
//
// A result word is 0 for success, ENGINE_ERROR + an engine code, or WINDOWS_ERROR + a Windows
// system error code: the class in the high 32 bits, the code in the low 32 bits.
#pragma once

#include <cstdint>

struct MetaData;

constexpr uint64_t ENGINE_ERROR = 0x100000000ull;
constexpr uint64_t WINDOWS_ERROR = 0x200000000ull;

// The engine codes.  Every engine failure names its code here; the message of each code is
// in the message table of core/result.cpp.  ENGINE_CORRUPT_LIST, ENGINE_LIST_SEARCH and
// ENGINE_SEARCH_VALUE_TYPE have no text of their own and print the generic text of an unknown
// code.
enum EngineCode : uint32_t {
    ENGINE_NOT_LOCAL = 2,              // the database path is not on a local drive
    ENGINE_NO_TRANSACTION = 3,         // no open database or no transaction
    ENGINE_EXCLUSIVE_NEEDED = 4,       // exclusive transaction needed
    ENGINE_TRANSACTION_NEEDED = 5,     // exclusive or shared transaction needed
    ENGINE_TABLE_NOT_OPEN = 6,         // table not open
    ENGINE_INVALID_RANGE = 7,          // argument out of range
    ENGINE_WRONG_CONTEXT = 8,          // call in the wrong context
    ENGINE_TABLE_NAME = 9,             // table name in use or invalid
    ENGINE_TABLE_ID = 10,              // table ID in use or invalid
    ENGINE_TABLE_LOCK_ORDER = 11,      // table lock order in use or invalid
    ENGINE_FIELD_TYPE = 12,            // schema field of an invalid type
    ENGINE_FIELD_ORDER = 13,           // variable field before a fixed field
    ENGINE_SEGMENT_FIELD = 14,         // segment names no valid field
    ENGINE_SEGMENT_TYPE = 15,          // segment on a field of an unusable type
    ENGINE_SEGMENT_MODE = 16,          // invalid segment mode
    ENGINE_SEGMENT_COUNT = 17,         // invalid segment count
    ENGINE_SEARCH_MODE = 18,           // invalid search mode
    ENGINE_INVALID_INDEX = 19,         // index of the wrong kind for the operation
    ENGINE_LIST_CAPACITY = 20,         // invalid maximum object count of a list index
    ENGINE_CONTROL_VERSION = 21,       // control file version
    ENGINE_TABLE_VERSION = 22,         // table file version
    ENGINE_INDEX_VERSION = 23,         // index file version
    ENGINE_LOG_VERSION = 24,           // log file version
    ENGINE_LOCK_TIMEOUT = 25,          // transaction did not start in time
    ENGINE_INDEX_LOCK_ORDER = 26,      // index lock order names an unusable index
    ENGINE_OBJECT_LOCK = 27,           // object lock not gained
    ENGINE_OTHER_THREAD = 28,          // call from another thread than the transaction's
    ENGINE_NO_TABLE = 30,              // no table with that ID
    ENGINE_NO_OBJECT = 31,             // no object with that ID
    ENGINE_NO_KEY = 32,                // no index key found
    ENGINE_NO_LOG_ENTRY = 33,          // no log entry for the transaction
    ENGINE_IN_USE = 34,                // the object already has an open database
    ENGINE_TABLE_USED = 35,            // table must not have been used
    ENGINE_OBJECT_ID_IN_USE = 36,      // requested object ID already in use
    ENGINE_DUPLICATE_KEY = 37,         // duplicate key in a unique index
    ENGINE_LOG_ID_IN_USE = 38,         // transaction ID of a log entry already in use
    ENGINE_NO_CURRENT_OBJECT = 39,     // no current object in the table
    ENGINE_NOT_SEARCHED = 40,          // index read before SearchIndex
    ENGINE_PENDING_CHANGES = 41,       // pending changes must be committed or aborted first
    ENGINE_FIELD_NAME = 42,            // invalid field name
    ENGINE_CAST = 43,                  // value cannot be converted
    ENGINE_INDEX_INCONSISTENT = 44,    // index inconsistent with the data
    ENGINE_BUFFER_TOO_LONG = 45,       // object buffer longer than its fields
    ENGINE_FIELD_FORMAT = 46,          // malformed variable field in a stored object
    ENGINE_CORRUPT_DELETE_LIST = 47,   // deleted-ID list of a table corrupt
    ENGINE_CORRUPT_FREE_SPACE = 48,    // free-space list corrupt
    ENGINE_CORRUPT_VARIABLE_LEAF = 50, // variable-length B+Tree leaf corrupt
    ENGINE_CORRUPT_BTREE = 51,         // B+Tree corrupt
    ENGINE_CORRUPT_SPATIAL = 52,       // spatial tree corrupt
    ENGINE_CORRUPT_LIST = 53,          // list index tree damaged (generic text)
    ENGINE_CORRUPT_CONTROL = 54,       // control file corrupt
    ENGINE_CORRUPT_TABLE = 55,         // table file corrupt
    ENGINE_CORRUPT_LOG = 56,           // log file corrupt
    ENGINE_CORRUPT_INDEX_FILE = 57,    // index file corrupt
    ENGINE_CORRUPT_MEMORY_FILE = 58,   // memory file corrupt
    ENGINE_UNCLASSIFIED = 59,          // no database record, or an unclassified failure
    ENGINE_MULTI_ENTRY_SEGMENT = 61,   // invalid multi-entry segment
    ENGINE_LIST_SEARCH = 62,           // list search failure (generic text)
    ENGINE_INVALID_SEARCH = 63,        // invalid search expression
    ENGINE_CORRUPT_TEMPORAL = 64,      // temporal tree corrupt
    ENGINE_CORRUPT_PATTERN = 65,       // spatial pattern index corrupt
    ENGINE_FIELD_OFFSET = 66,          // variable field with an invalid offset
    ENGINE_TRANSACTION_LOCK = 67,      // transaction lock not gained
    ENGINE_LOG_POSITION = 68,          // invalid log position
    ENGINE_CORRUPT_LOG_ENTRY = 69,     // log entry corrupt
    ENGINE_WRONG_VERSION = 70,         // data written by another engine version
    ENGINE_TRANSACTION_NOT_FOUND = 71, // transaction not found
    ENGINE_FIELD_MAPPING = 72,         // invalid field mapping
    ENGINE_INPUT_FORMAT = 73,          // caller's input fields malformed
    ENGINE_NOT_EDITABLE = 74,          // editable object needed
    ENGINE_SEARCH_VALUE_TYPE = 76,     // search value on a field type a key cannot hold (generic text)
};

// Bare answers: u32 values that routines below the exported methods return without a message,
// for their callers to turn into a result (or to act on).
constexpr uint32_t KEY_ABSENT = 32;     // a key or entry is not in the tree
constexpr uint32_t MEMBER_LIVE = 33;    // a live member holds the member slot (ERROR_LOCK_VIOLATION)
constexpr uint32_t NO_SPLIT = 59;       // the spatial split found no valid distribution
constexpr uint32_t PAGE_CORRUPT = 1392; // a damaged page (ERROR_FILE_CORRUPT)
constexpr uint32_t PAGE_NO_ROOM = 122;  // a page lacks the room asked for (ERROR_INSUFFICIENT_BUFFER)

constexpr uint64_t EngineResult(EngineCode code) {
    return ENGINE_ERROR + code;
}
constexpr uint64_t WindowsResult(uint32_t code) {
    return WINDOWS_ERROR + code;
}
// The code in the low 32 bits of a result (engine or Windows code, or a bare code).
constexpr uint32_t ResultCode(uint64_t result) {
    return static_cast<uint32_t>(result);
}
constexpr bool IsEngineResult(uint64_t result, EngineCode code) {
    return result == EngineResult(code);
}
constexpr bool IsWindowsResult(uint64_t result, uint32_t code) {
    return result == WindowsResult(code);
}

// Builds the message of an engine code into the record's error text (replacing the previous
// one) and returns EngineResult(code).  Absent strings print as "(null)"; several codes have
// shorter texts that are chosen when a string is absent or an integer is 0.  With a null
// record nothing is stored.  Never fails: when the text cannot be allocated the record keeps
// no text.  file and line are the caller's place (the defaults take it): builds without NDEBUG
// keep it for a corruption code (LastCorruptionSite below).
uint64_t FormatEngineError(MetaData* record, EngineCode code, const char16_t* string1 = nullptr,
                           const char16_t* string2 = nullptr, int64_t integer1 = 0, int64_t integer2 = 0,
                           int64_t integer3 = 0, const char* file = __builtin_FILE(),
                           int line = __builtin_LINE());

// The same for 8-bit (UTF-8) message strings.
uint64_t FormatEngineErrorNarrow(MetaData* record, EngineCode code, const char* string1, const char* string2,
                                 int64_t integer1 = 0, int64_t integer2 = 0, int64_t integer3 = 0,
                                 const char* file = __builtin_FILE(), int line = __builtin_LINE());

// Whether a code reports damaged stored bytes (the ENGINE_CORRUPT_* codes).
bool IsCorruptionCode(EngineCode code);

// Whether a result says that stored bytes are damaged: an engine corruption code, an index or a
// stored field that disagrees with its data (44, 46, 66), files that disagree with each other or
// with a log block (59, the unclassified code), or the system's damaged-page and
// short-file codes (1392, 38).  Not a failure that goes away by itself (a lock held by another
// process, a time-out, a full disk, memory).
bool IsDamageResult(uint64_t result);

#ifndef NDEBUG
// The last corruption exit of the calling thread: its code and the source file and line of the
// formatter's caller (file null while there was none).  Kept apart from the message text, which
// is the same in every build.  Builds without NDEBUG only.
struct CorruptionSite {
    const char* file = nullptr;
    int line = 0;
    EngineCode code{};
};
CorruptionSite LastCorruptionSite();
#endif

// Builds the message of a Windows code and returns WindowsResult(code).  Callers that touch a
// file pass its folder or base name as string1 and its extension as string2 ("%s%s" prints
// the file's name), or a full path as string1 alone.
uint64_t FormatWindowsError(MetaData* record, uint32_t code, const char16_t* string1 = nullptr,
                            const char16_t* string2 = nullptr, int64_t integer1 = 0, int64_t integer2 = 0);
