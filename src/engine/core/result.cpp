// The messages of engine and Windows codes.  Each formatter frees the record's previous text
// and stores the new one, allocated to fit.
#include "core/result.h"
#include "core/metadata.h"
#include "platform/crt.h"
#include "shared/utf.h"

#include <cstdlib>
#include <cstring>

namespace {

// The arguments as the conversions of the message texts take them.
using Int = long long;
using UInt = unsigned long long;

// Integer plus one without overflow: an index shown counting from 1.
Int Plus1(int64_t value) {
    return static_cast<Int>(static_cast<UInt>(value) + 1);
}
Int Negate(int64_t value) {
    return static_cast<Int>(0 - static_cast<UInt>(value));
}

// Formats into a heap text of the exact size and stores it in the record (no text when the
// memory cannot be had).
template <typename... Args> void Store(MetaData* record, const char16_t* format, Args... args) {
    char16_t local[512];
    char16_t* work = local;
    size_t capacity = sizeof(local) / sizeof(local[0]);
    int length = crt::swprintf(work, capacity, format, args...);
    while (length < 0) {
        if (work != local) std::free(work);
        capacity *= 2;
        work = static_cast<char16_t*>(std::malloc(capacity * sizeof(char16_t)));
        if (!work) return;
        length = crt::swprintf(work, capacity, format, args...);
    }
    char16_t* text =
        static_cast<char16_t*>(std::malloc((static_cast<size_t>(length) + 1) * sizeof(char16_t)));
    if (text) std::memcpy(text, work, (static_cast<size_t>(length) + 1) * sizeof(char16_t));
    if (work != local) std::free(work);
    record->SetErrorText(text);
}

const char16_t* IndexKindName(int64_t kind) {
    switch (kind) {
        case 0:
            return u"B+Tree";
        case 1:
            return u"Spatial Tree";
        case 2:
            return u"ASCII List";
        case 3:
            return u"Wide List";
        case 4:
            return u"Temporal Tree";
        case 5:
            return u"Spatial Pattern";
        default:
            return u"unknown type of";
    }
}

// Codes 46 and 73: a malformed variable field, too short (negative), wrong (0) or too long.
void StoreFieldFormat(MetaData* record, const char16_t* shortText, const char16_t* wrongText,
                      const char16_t* longText, const char16_t* s1, const char16_t* s2, Int i1, Int i2) {
    if (i2 < 0)
        Store(record, shortText, s1, s2, i1, Negate(i2));
    else if (i2 == 0)
        Store(record, wrongText, s1, s2, i1);
    else
        Store(record, longText, s1, s2, i1, i2);
}

} // namespace

uint64_t FormatEngineError(MetaData* record, EngineCode code, const char16_t* string1,
                           const char16_t* string2, int64_t integer1, int64_t integer2, int64_t integer3) {
    const uint64_t result = EngineResult(code);
    if (!record) return result;
    record->FreeErrorText();
    const char16_t* s1 = string1 ? string1 : u"(null)";
    const char16_t* s2 = string2 ? string2 : u"(null)";
    const Int i1 = integer1, i2 = integer2, i3 = integer3;
    MetaData* r = record;
    switch (code) {
        case 2:
            Store(r, u"Unable to open %s.\nFile is not located on local machine.", s1);
            break;
        case 3:
            Store(r, u"A vaild database and transaction must be open before this operation can complete.");
            break;
        case 4:
            Store(r, u"This operation requires an unedited database, with exclusive transaction mode to "
                     u"complete.");
            break;
        case 5:
            Store(r,
                  u"This operation requires an exclusive or shared transaction mode in order to complete.");
            break;
        case 6:
            Store(r, u"Table (ID = %d) is not currently open.", static_cast<int>(i1));
            break;
        case 7:
            if (!string1) {
                if (i1 == 0)
                    Store(r, u"One or more parameters is within an invalid range.");
                else if (i2 == 0)
                    Store(r, u"One or more parameters is within an invalid range.\r\nParameter 1 is %lld.",
                          i1);
                else
                    Store(r,
                          u"One or more parameters is within an invalid range.\r\nParameter 1 is %lld, and "
                          u"parameter 2 is %lld.",
                          i1, i2);
            } else {
                if (i1 == 0)
                    Store(r, u"One or more parameters is within an invalid range for table \"%s\".", s1);
                else if (i2 == 0)
                    Store(
                        r,
                        u"One or more parameters is within an invalid range for table \"%s\".\r\nParameter 1 "
                        u"is %lld.",
                        s1, i1);
                else
                    Store(
                        r,
                        u"One or more parameters is within an invalid range for table \"%s\".\r\nParameter 1 "
                        u"is %lld, and parameter 2 is %lld.",
                        s1, i1, i2);
            }
            break;
        case 8:
            Store(r, u"This method has been called in an incorrect context.");
            break;
        case 9:
            Store(
                r,
                u"Unable to use table name - \"%s\".\r\nIt is either already in use or otherwise incorrect.",
                s1);
            break;
        case 10:
            Store(r, u"Unable to use table ID %lld.\nID is either in use or incorrect.", i1);
            break;
        case 11:
            Store(r, u"Unable to use table lock order %lld.\nLock order is either in use or incorrect.", i1);
            break;
        case 12:
            if (!string1 && !string2)
                Store(r,
                      u"Unable to use table schema as it contains an invalid field.\r\nField %lld has type "
                      u"%lld.",
                      i1, i2);
            else
                Store(r,
                      u"Unable to use table schema as it contains an invalid field.\r\nTable \"%s\", Field "
                      u"\"%s\" "
                      u"has type %lld.",
                      s1, s2, i1);
            break;
        case 13:
            if (!string1 && !string2)
                Store(
                    r,
                    u"Unable to use table schema as it contains an invalid field order.\r\nField %lld is of "
                    u"fixed type.",
                    i1);
            else
                Store(r, u"Unable to use table schema as variable field %s is before fixed field %s.", s1,
                      s2);
            break;
        case 14:
            if (!string1)
                Store(r,
                      u"Unable to use table schema as it contains an invalid field ID.\r\nSegment %lld in "
                      u"index "
                      u"%lld.",
                      i1, Plus1(i2));
            else
                Store(
                    r,
                    u"Unable to use table schema for %s, as it contains an invalid field ID.\r\nSegment %lld "
                    u"in index %lld.",
                    s1, i1, Plus1(i2));
            break;
        case 15:
            Store(r,
                  u"Unable to use table schema as it contains an invalid field type.\r\nSegment %lld in "
                  u"index %lld.",
                  i1, Plus1(i2));
            break;
        case 16:
            Store(r,
                  u"Unable to use table schema as it contains an invalid segment mode.\r\nSegment %lld in "
                  u"index "
                  u"%lld.",
                  i1, Plus1(i2));
            break;
        case 17:
            Store(r, u"Unable to use table schema as it contains an invalid segment count in index %lld.",
                  Plus1(i1));
            break;
        case 18:
            Store(r, u"Unable to complete read operation as search mode %lld is incorrect.", i1);
            break;
        case 19:
            Store(r,
                  u"Unable to use index %lld in table \"%s\",\r\nas it is an invalid %s index for this "
                  u"operation.",
                  Plus1(i2), s1, IndexKindName(i1));
            break;
        case 20:
            Store(r,
                  u"Unable to use table schema as it contains an\r\ninvalid maximum object count pow(2,%lld) "
                  u"in "
                  u"index %lld.",
                  i2, Plus1(i1));
            break;
        case 21:
            Store(r, u"Control file version %llu.%llu is invalid.\r\nExpecting version 1.2 for this release.",
                  static_cast<UInt>(i1), static_cast<UInt>(i2));
            break;
        case 22:
            Store(r,
                  u"Table file version %llu.%llu is invalid. Use CQuarnix::SetTableSchema() to "
                  u"upgrade.\r\nExpecting version 1.5 for this release.",
                  static_cast<UInt>(i1), static_cast<UInt>(i2));
            break;
        case 23:
            Store(r, u"Index file version %llu.%llu is invalid.\r\nExpecting version 1.0 for this release.",
                  static_cast<UInt>(i1), static_cast<UInt>(i2));
            break;
        case 24:
            Store(r, u"Log file version %lld.%lld is invalid.\r\nExpecting version 1.0 for this release.", i1,
                  i2);
            break;
        case 25:
            Store(r, u"Unable to start transaction, timed out because the database is locked.");
            break;
        case 26:
            Store(r, u"Index lock order for table %s, can only use B_TREE index or object IDs", s1);
            break;
        case 27:
            if (!string1)
                Store(r, u"Unable to gain lock on object %lld.", i1);
            else if (!string2)
                Store(r, u"Unable to gain lock on object %lld in table %s.", i1, s1);
            else
                Store(r, u"Unable to gain lock on object %lld in table %s%s.", i1, s1, s2);
            break;
        case 28:
            Store(r, u"Unable to complete operation of different thread.");
            break;
        case 30:
            Store(r, u"Unable to find table with ID = %lld.", i1);
            break;
        case 31:
            if (!string2)
                Store(r, u"Unable to find object %lld in table %s.", i1, s1);
            else
                Store(r, u"Unable to find object %lld in table %s%s.", i1, s1, s2);
            break;
        case 32:
            if (i1 != 0)
                Store(r, u"Unable to find index key for object %lld, within index %lld of table \"%s\"", i1,
                      Plus1(i2), s1);
            else
                Store(r, u"Unable to find index key within index %lld of table \"%s\"", Plus1(i2), s1);
            break;
        case 33:
            Store(r, u"Unable to find log entry for transaction %lld.", i1);
            break;
        case 34:
            Store(r, u"CQuarnix is already in use.");
            break;
        case 35:
            Store(r, u"Table %lld must not be used before this operation.", i1);
            break;
        case 36:
            Store(r,
                  u"Unable to add object with requested ID into table %s. ObjectID %lld already exists in "
                  u"table.",
                  s1, i1);
            break;
        case 37:
            if (!string1)
                Store(r,
                      u"Unable to add/edit/restore object.\r\nIndex key value already exists in index %lld "
                      u"with "
                      u"object %lld.",
                      Plus1(i2), i1);
            else if (i2 == 0)
                Store(r,
                      u"Unable to add/edit/restore object in %s.\r\nIndex key value already exists in index "
                      u"%lld "
                      u"with object %lld.",
                      s1, Plus1(i3), i1);
            else if (i2 == i1)
                Store(r,
                      u"Unable to add/edit/restore object in %s.\r\nIndex key value already exists in index "
                      u"%lld "
                      u"with object %lld and itself.",
                      s1, Plus1(i3), i1);
            else
                Store(r,
                      u"Unable to add/edit/restore object in %s.\r\nIndex key value already exists in index "
                      u"%lld "
                      u"with object %lld and %lld.",
                      s1, Plus1(i3), i1, i2);
            break;
        case 38:
            Store(r, u"Unable to add log entry, transactionID (%lld) already in use.", i1);
            break;
        case 39:
            Store(r, u"The table handle does not currently contain a valid object.");
            break;
        case 40:
            Store(r, u"SearchIndex() must be called before you are able to read on index %d.",
                  static_cast<int>(Plus1(i1)));
            break;
        case 41:
            Store(r, u"Transaction must be saved or aborted before operation can complete.");
            break;
        case 42:
            if (i2 == -1)
                Store(r, u"Unable to use table schema as field %lld contains an invalid field name.", i1);
            else
                Store(r,
                      u"Unable to use table schema as sub-field %lld of field %lld contains an invalid field "
                      u".name",
                      i2, i1);
            break;
        case 43:
            Store(r, u"Unable to cast data for field \"%s.\" in \"%s.\" (data type = %d)", s2, s1,
                  static_cast<int>(i1));
            break;
        case 44:
            if (i2 == 0)
                Store(r, u"Index %d of table \"%s\" has become\r\ninconsistent with the underlining data.",
                      static_cast<int>(Plus1(i1)), s1);
            else
                Store(r,
                      u"Index %d of table \"%s\" has become\r\nObject %lld is inconsistent with the "
                      u"underlining data.",
                      static_cast<int>(Plus1(i1)), s1, i2);
            break;
        case 45:
            if (!string2)
                Store(r,
                      u"Within table \"%s\",\r\nObject buffer is longer then processed length.\nObjectID "
                      u"%lld is "
                      u"%lld bytes too long.",
                      s1, i1, i2);
            else
                Store(r,
                      u"Within table \"%s\", field \"%s\",\r\nObject buffer is longer then processed "
                      u"length.\nObjectID %lld is %lld bytes too long.",
                      s1, s2, i1, i2);
            break;
        case 46:
            StoreFieldFormat(
                r,
                u"Within table \"%s\", the format of variable field \"%s\" is invalid.\r\nObjectID %lld "
                u"is %lld bytes too short",
                u"Within table \"%s\", the format of variable field \"%s\" in ObjectID %lld is incorrect",
                u"Within table \"%s\", the format of variable field \"%s\" is invalid.\r\nObjectID %lld "
                u"is %lld bytes too long",
                s1, s2, i1, i2);
            break;
        case 47:
            if (i1 == 0)
                Store(r, u"Table %s has become corrupted.\r\nDelete ID list is no longer valid.", s1);
            else
                Store(r,
                      u"Table %s has become corrupted.\r\nDelete ID list is no longer valid.\r\nObject ID = "
                      u"%lld",
                      s1, i1);
            break;
        case 48:
            Store(r, u"File has become corrupted - free space list is no longer valid.");
            break;
        case 50:
            Store(
                r,
                u"Index %lld of %s has become corrupted.\r\nB+Tree variable leaf format is no longer valid.",
                Plus1(i1), s1);
            break;
        case 51:
            Store(r, u"Index %lld of %s has become corrupted.\r\nB+Tree is no longer valid.", Plus1(i1), s1);
            break;
        case 52:
            Store(r, u"Index %lld of %s has become corrupted.\r\nSpatial Tree is no longer valid.", Plus1(i1),
                  s1);
            break;
        case 54:
            Store(r, u"Control file has become corrupted.");
            break;
        case 55:
            Store(r, u"Table %s has become corrupted.", s1);
            break;
        case 56:
            Store(r, u"Log file has become corrupted.");
            break;
        case 57:
            Store(r, u"Index file has become corrupt.");
            break;
        case 58:
            Store(r, u"Memory file has become corrupt.");
            break;
        case 59:
            Store(r,
                  u"An unclassified error has occurred while executing operation.\r\nString1 = "
                  u"%s.\r\nString2 = "
                  u"%s.\r\nInteger1 = %lld, Integer2 = %lld, Integer3 = %lld",
                  s1, s2, i1, i2, i3);
            break;
        case 61:
            Store(r,
                  u"Unable to use table schema as it contains an invalid multi-entry segment.\r\nSegment "
                  u"%lld in "
                  u"index %lld.",
                  i1, Plus1(i2));
            break;
        case 63:
            Store(r, u"Unable to complete operation as the search:-\n\"%s\"\r\nis invalid.", s1);
            break;
        case 64:
            Store(r, u"Index %lld of %s has become corrupted.\r\nTemporal Tree is no longer valid.",
                  Plus1(i1), s1);
            break;
        case 65:
            Store(r, u"Index %lld of %s has become corrupted.\r\nSpatial Pattern Index is no longer valid.",
                  Plus1(i1), s1);
            break;
        case 66:
            Store(r,
                  u"Within table \"%s\", the format of variable field \"%s\" in ObjectID %lld is "
                  u"invalid.\nField "
                  u"has an invalid offset",
                  s1, s2, i1);
            break;
        case 67:
            Store(r, u"Unable to gain lock on transaction %lld.", i1);
            break;
        case 68:
            Store(r, u"Log position %x in file %x is invalid.\r\nYou need to re-synchronize your database.",
                  static_cast<unsigned>(i1), static_cast<unsigned>(i2));
            break;
        case 69:
            Store(r, u"Transaction log entry is corrupted.");
            break;
        case 70:
            Store(r, u"Invalid CQuarnix version %llu.%llu.\r\nExpecting version %u.%u for this release.",
                  static_cast<UInt>(i1), static_cast<UInt>(i2), 4u, 8u);
            break;
        case 71:
            Store(r, u"Transaction %d not found.", static_cast<int>(i1));
            break;
        case 72:
            if (!string2)
                Store(r, u"Field mapping for field \"%s\", is invalid.", s1);
            else
                Store(r, u"Field mapping for field \"%s.%s\", is invalid.", s2, s1);
            break;
        case 73:
            StoreFieldFormat(
                r,
                u"For table \"%s\", the format of input fields for \"%s\" is invalid.\r\nObjectID %lld "
                u"is %lld bytes too short",
                u"For table \"%s\", the format of input fields for \"%s\" in ObjectID %lld is incorrect",
                u"For table \"%s\", the format of input fields for \"%s\" is invalid.\r\nObjectID %lld "
                u"is %lld bytes too long",
                s1, s2, i1, i2);
            break;
        case 74:
            Store(r, u"This operation requires an editable object in order to complete.");
            break;
        default:
            Store(r,
                  u"Unknown Quarnstore++ error code %lld (0x%X).\r\nString1 = %s.\r\nString2 = "
                  u"%s.\r\nInteger1 = "
                  u"%lld, Integer2 = %lld, Integer3 = %lld",
                  static_cast<Int>(code), static_cast<unsigned>(code), s1, s2, i1, i2, i3);
            break;
    }
    return result;
}

namespace {

// A UTF-8 message string as UTF-16; bytes that are no valid UTF-8 are taken one to one.
char16_t* WidenMessageString(const char* text) {
    if (!text) return nullptr;
    const size_t length = std::strlen(text);
    char16_t* wide = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
    if (!wide) return nullptr;
    const uint8_t* in = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* end = in + length;
    char16_t* out = wide;
    while (in < end) {
        const uint8_t* next = in;
        uint32_t codePoint = 0;
        if (Utf8DecodeChar(&next, end, &codePoint) == 0 &&
            Utf16EncodeChar(codePoint, &out, wide + length) == 0) {
            in = next;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
    return wide;
}

} // namespace

uint64_t FormatEngineErrorNarrow(MetaData* record, EngineCode code, const char* string1, const char* string2,
                                 int64_t integer1, int64_t integer2, int64_t integer3) {
    if (!record) return EngineResult(code);
    char16_t* wide1 = WidenMessageString(string1);
    char16_t* wide2 = WidenMessageString(string2);
    const uint64_t result = FormatEngineError(record, code, string1 && !wide1 ? u"" : wide1,
                                              string2 && !wide2 ? u"" : wide2, integer1, integer2, integer3);
    std::free(wide1);
    std::free(wide2);
    return result;
}

uint64_t FormatWindowsError(MetaData* record, uint32_t code, const char16_t* string1, const char16_t* string2,
                            int64_t integer1, int64_t integer2) {
    const uint64_t result = WindowsResult(code);
    if (!record) return result;
    record->FreeErrorText();
    const char16_t* s1 = string1 ? string1 : u"(null)";
    const char16_t* s2 = string2 ? string2 : u"(null)";
    const Int i1 = integer1, i2 = integer2;
    MetaData* r = record;
    switch (code) {
        case 2:
            Store(r, u"The system cannot find file \"%s\".", s1);
            break;
        case 3:
            Store(r, u"The directory path for file \"%s\" does not exist.", s1);
            break;
        case 5:
            Store(r, u"Unable to access resource \"%s\" - access denied.", s1);
            break;
        case 6:
            Store(r, u"Invalid handle given for operation to complete.\r\nFile name: \"%s\".", s1);
            break;
        case 7:
            Store(r, u"The storage control blocks were destroyed.\r\nFile \"%s\" is corrupt.", s1);
            break;
        case 8:
            Store(r, u"Unable to allocate enough memory to complete operation.");
            break;
        case 21:
            Store(r, u"The device is not ready.");
            break;
        case 32:
            if (string2)
                Store(r, u"Unable to access file - \"%s%s\".\r\nBecause it is being used by another process.",
                      s1, s2);
            else if (i1 != 0)
                Store(r, u"Unable to access file %lld.\nBecause it is being used by another process.", i1);
            else
                Store(r, u"Unable to access file - \"%s\".\r\nBecause it is being used by another process.",
                      s1);
            break;
        case 33:
            if (!string2 && i1 != 0)
                Store(r, u"Unable to access file id - %lld.\r\nFile is locked by another process.", i1);
            else if (!string2)
                Store(r, u"Unable to access file - \"%s\".\r\nFile is locked by another process.", s1);
            else if (i1 == 0)
                Store(r, u"Unable to access file - \"%s%s\".\r\nFile is locked by another process.", s1, s2);
            else if (i2 != 0)
                Store(r,
                      u"Unable to access file - \"%s%s\" from %lld for %lld.\nFile is locked by another "
                      u"process.",
                      s1, s2, i1, i2);
            else
                Store(r, u"Unable to access file - \"%s%s\" from %lld.\r\nFile is locked by another process.",
                      s1, s2, i1);
            break;
        case 38:
            if (string2)
                Store(r, u"Unexpected end of file in \"%s%s\".\r\nPossible file corruption.", s1, s2);
            else if (i1 != 0)
                Store(r, u"Unexpected end of file id - %lld.\nPossible file corruption.", i1);
            else
                Store(r, u"Unexpected end of file in \"%s\".\r\nPossible file corruption.", s1);
            break;
        case 80:
            Store(r, u"Unable to create \"%s\",\r\nFile already exists.", s1);
            break;
        case 87:
            Store(r, u"Invalid parameter given to windows API functon.");
            break;
        case 112:
            Store(r, u"There is not enough space on the disk to complete the operation.");
            break;
        case 122:
            Store(r, u"The data buffer passed to a system call is too small.");
            break;
        case 131:
            Store(r,
                  u"An attempt was made to move the file pointer\nbefore the beginning of file:- \"%s%s\".",
                  s1, s2);
            break;
        case 158:
            Store(r, u"Unable to unlock segment, it's already unlocked.");
            break;
        case 183:
            Store(r, u"Unable to create \"%s\", it already exists.", s1);
            break;
        case 258:
            Store(r, u"Unable to complete operation, have timed out.");
            break;
        case 288:
            Store(r, u"Attempt to release mutex not owned by caller.");
            break;
        case 998:
            Store(r, u"Internal error, attempt to access Invalid memory location.");
            break;
        case 1224:
            Store(r,
                  u"The requested operation cannot be performed on \"%s%s\"\r\nwith a user-mapped section "
                  u"open.",
                  s1, s2);
            break;
        case 1392:
            Store(r, u"The file or directory is corrupted and unreadable.\r\n\"%s%s\"", s1, s2);
            break;
        case 1450:
            if (!string1)
                Store(r, u"Insufficient system resources exist to complete the requested service.");
            else if (!string2)
                Store(r, u"Insufficient system resources exist to complete the requested service.\r\n\"%s\"",
                      s1);
            else
                Store(r,
                      u"Insufficient system resources exist to complete the requested service.\r\n\"%s%s\"",
                      s1, s2);
            break;
        default:
            Store(r,
                  u"Unknown Windows error code %lld (0x%llX).\r\nString1 = %s.\r\nString2 = %s.\r\nInteger1 "
                  u"= %lld, "
                  u"Integer2 = %lld",
                  static_cast<Int>(code), static_cast<UInt>(code), s1, s2, i1, i2);
            break;
    }
    return result;
}
