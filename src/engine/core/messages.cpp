// The message tables of the engine and Windows codes, and the rendering of a row.
#include "core/messages.h"

#include "platform/crt.h"

#include <cstdlib>
#include <cstring>

namespace {

// Shorthands of the rows below.
constexpr uint16_t S1_ABSENT = WHEN_S1_ABSENT, S1_GIVEN = WHEN_S1_GIVEN, S2_ABSENT = WHEN_S2_ABSENT,
                   S2_GIVEN = WHEN_S2_GIVEN, I1_ZERO = WHEN_I1_ZERO, I1_NONZERO = WHEN_I1_NONZERO,
                   I2_ZERO = WHEN_I2_ZERO, I2_NONZERO = WHEN_I2_NONZERO, I2_NEGATIVE = WHEN_I2_NEGATIVE,
                   I2_IS_I1 = WHEN_I2_IS_I1, I2_MINUS_ONE = WHEN_I2_MINUS_ONE, ALWAYS = WHEN_ALWAYS;
// A P suffix marks an argument shown one higher than the caller's integer, so an index that code
// counts from 0 reads as counted from 1: I1P with integer1 = 0 prints 1. I2N turns a negative
// difference into a positive count for the "too short" texts.
constexpr MessageArg S1 = ARG_S1, S2 = ARG_S2, I1 = ARG_I1, I2 = ARG_I2, I3 = ARG_I3, I1P = ARG_I1_PLUS_ONE,
                     I2P = ARG_I2_PLUS_ONE, I3P = ARG_I3_PLUS_ONE, I2N = ARG_I2_NEGATED,
                     KIND = ARG_I1_INDEX_KIND, CODE = ARG_CODE;

// Rows must stay in ascending code order, because SelectMessage stops at the first higher code.
// Within a code the narrower conditions come first and an ALWAYS row closes the group, so a listed
// code never falls through to the generic text. Code 7 without string1, with integer1 = 5 and
// integer2 = 0, fails the I1_ZERO row and takes the next one: "Parameter 1 is 5." The arguments
// must stand in the order of the text's conversions and fit their kinds, %s for strings and the
// rest for integers; unused places are zero, which is ARG_END.
const MessageRow engineRows[] = {
    {2, ALWAYS, u"Unable to open %s.\nFile is not located on local machine.", {S1}},
    {3, ALWAYS, u"A vaild database and transaction must be open before this operation can complete.", {}},
    {4, ALWAYS, u"This operation requires an unedited database, with exclusive transaction mode to complete.",
     {}},
    {5, ALWAYS, u"This operation requires an exclusive or shared transaction mode in order to complete.", {}},
    {6, ALWAYS, u"Table (ID = %d) is not currently open.", {I1}},
    {7, S1_ABSENT | I1_ZERO, u"One or more parameters is within an invalid range.", {}},
    {7, S1_ABSENT | I2_ZERO, u"One or more parameters is within an invalid range.\r\nParameter 1 is %lld.", {I1}},
    {7, S1_ABSENT,
     u"One or more parameters is within an invalid range.\r\nParameter 1 is %lld, and parameter 2 is %lld.",
     {I1, I2}},
    {7, I1_ZERO, u"One or more parameters is within an invalid range for table \"%s\".", {S1}},
    {7, I2_ZERO,
     u"One or more parameters is within an invalid range for table \"%s\".\r\nParameter 1 is %lld.",
     {S1, I1}},
    {7, ALWAYS,
     u"One or more parameters is within an invalid range for table \"%s\".\r\nParameter 1 is %lld, and "
     u"parameter 2 is %lld.",
     {S1, I1, I2}},
    {8, ALWAYS, u"This method has been called in an incorrect context.", {}},
    {9, ALWAYS, u"Unable to use table name - \"%s\".\r\nIt is either already in use or otherwise incorrect.",
     {S1}},
    {10, ALWAYS, u"Unable to use table ID %lld.\nID is either in use or incorrect.", {I1}},
    {11, ALWAYS, u"Unable to use table lock order %lld.\nLock order is either in use or incorrect.", {I1}},
    {12, S1_ABSENT | S2_ABSENT,
     u"Unable to use table schema as it contains an invalid field.\r\nField %lld has type %lld.", {I1, I2}},
    {12, ALWAYS,
     u"Unable to use table schema as it contains an invalid field.\r\nTable \"%s\", Field \"%s\" has type %lld.",
     {S1, S2, I1}},
    {13, S1_ABSENT | S2_ABSENT,
     u"Unable to use table schema as it contains an invalid field order.\r\nField %lld is of fixed type.",
     {I1}},
    {13, ALWAYS, u"Unable to use table schema as variable field %s is before fixed field %s.", {S1, S2}},
    {14, S1_ABSENT,
     u"Unable to use table schema as it contains an invalid field ID.\r\nSegment %lld in index %lld.",
     {I1, I2P}},
    {14, ALWAYS,
     u"Unable to use table schema for %s, as it contains an invalid field ID.\r\nSegment %lld in index %lld.",
     {S1, I1, I2P}},
    {15, ALWAYS,
     u"Unable to use table schema as it contains an invalid field type.\r\nSegment %lld in index %lld.",
     {I1, I2P}},
    {16, ALWAYS,
     u"Unable to use table schema as it contains an invalid segment mode.\r\nSegment %lld in index %lld.",
     {I1, I2P}},
    {17, ALWAYS, u"Unable to use table schema as it contains an invalid segment count in index %lld.", {I1P}},
    {18, ALWAYS, u"Unable to complete read operation as search mode %lld is incorrect.", {I1}},
    {19, ALWAYS,
     u"Unable to use index %lld in table \"%s\",\r\nas it is an invalid %s index for this operation.",
     {I2P, S1, KIND}},
    {20, ALWAYS,
     u"Unable to use table schema as it contains an\r\ninvalid maximum object count pow(2,%lld) in index %lld.",
     {I2, I1P}},
    {21, ALWAYS, u"Control file version %llu.%llu is invalid.\r\nExpecting version 1.2 for this release.",
     {I1, I2}},
    {22, ALWAYS,
     u"Table file version %llu.%llu is invalid. Use CQuarnix::SetTableSchema() to upgrade.\r\nExpecting "
     u"version 1.5 for this release.",
     {I1, I2}},
    {23, ALWAYS, u"Index file version %llu.%llu is invalid.\r\nExpecting version 1.0 for this release.",
     {I1, I2}},
    {24, ALWAYS, u"Log file version %lld.%lld is invalid.\r\nExpecting version 1.0 for this release.", {I1, I2}},
    {25, ALWAYS, u"Unable to start transaction, timed out because the database is locked.", {}},
    {26, ALWAYS, u"Index lock order for table %s, can only use B_TREE index or object IDs", {S1}},
    {27, S1_ABSENT, u"Unable to gain lock on object %lld.", {I1}},
    {27, S2_ABSENT, u"Unable to gain lock on object %lld in table %s.", {I1, S1}},
    {27, ALWAYS, u"Unable to gain lock on object %lld in table %s%s.", {I1, S1, S2}},
    {28, ALWAYS, u"Unable to complete operation of different thread.", {}},
    {30, ALWAYS, u"Unable to find table with ID = %lld.", {I1}},
    {31, S2_ABSENT, u"Unable to find object %lld in table %s.", {I1, S1}},
    {31, ALWAYS, u"Unable to find object %lld in table %s%s.", {I1, S1, S2}},
    {32, I1_NONZERO, u"Unable to find index key for object %lld, within index %lld of table \"%s\"",
     {I1, I2P, S1}},
    {32, ALWAYS, u"Unable to find index key within index %lld of table \"%s\"", {I2P, S1}},
    {33, ALWAYS, u"Unable to find log entry for transaction %lld.", {I1}},
    {34, ALWAYS, u"CQuarnix is already in use.", {}},
    {35, ALWAYS, u"Table %lld must not be used before this operation.", {I1}},
    {36, ALWAYS,
     u"Unable to add object with requested ID into table %s. ObjectID %lld already exists in table.",
     {S1, I1}},
    {37, S1_ABSENT,
     u"Unable to add/edit/restore object.\r\nIndex key value already exists in index %lld with object %lld.",
     {I2P, I1}},
    {37, I2_ZERO,
     u"Unable to add/edit/restore object in %s.\r\nIndex key value already exists in index %lld with object "
     u"%lld.",
     {S1, I3P, I1}},
    {37, I2_IS_I1,
     u"Unable to add/edit/restore object in %s.\r\nIndex key value already exists in index %lld with object "
     u"%lld and itself.",
     {S1, I3P, I1}},
    {37, ALWAYS,
     u"Unable to add/edit/restore object in %s.\r\nIndex key value already exists in index %lld with object "
     u"%lld and %lld.",
     {S1, I3P, I1, I2}},
    {38, ALWAYS, u"Unable to add log entry, transactionID (%lld) already in use.", {I1}},
    {39, ALWAYS, u"The table handle does not currently contain a valid object.", {}},
    {40, ALWAYS, u"SearchIndex() must be called before you are able to read on index %d.", {I1P}},
    {41, ALWAYS, u"Transaction must be saved or aborted before operation can complete.", {}},
    {42, I2_MINUS_ONE, u"Unable to use table schema as field %lld contains an invalid field name.", {I1}},
    {42, ALWAYS,
     u"Unable to use table schema as sub-field %lld of field %lld contains an invalid field .name", {I2, I1}},
    {43, ALWAYS, u"Unable to cast data for field \"%s.\" in \"%s.\" (data type = %d)", {S2, S1, I1}},
    {44, I2_ZERO, u"Index %d of table \"%s\" has become\r\ninconsistent with the underlining data.", {I1P, S1}},
    {44, ALWAYS,
     u"Index %d of table \"%s\" has become\r\nObject %lld is inconsistent with the underlining data.",
     {I1P, S1, I2}},
    {45, S2_ABSENT,
     u"Within table \"%s\",\r\nObject buffer is longer then processed length.\nObjectID %lld is %lld bytes "
     u"too long.",
     {S1, I1, I2}},
    {45, ALWAYS,
     u"Within table \"%s\", field \"%s\",\r\nObject buffer is longer then processed length.\nObjectID %lld "
     u"is %lld bytes too long.",
     {S1, S2, I1, I2}},
    {46, I2_NEGATIVE,
     u"Within table \"%s\", the format of variable field \"%s\" is invalid.\r\nObjectID %lld is %lld bytes "
     u"too short",
     {S1, S2, I1, I2N}},
    {46, I2_ZERO, u"Within table \"%s\", the format of variable field \"%s\" in ObjectID %lld is incorrect",
     {S1, S2, I1}},
    {46, ALWAYS,
     u"Within table \"%s\", the format of variable field \"%s\" is invalid.\r\nObjectID %lld is %lld bytes "
     u"too long",
     {S1, S2, I1, I2}},
    {47, I1_ZERO, u"Table %s has become corrupted.\r\nDelete ID list is no longer valid.", {S1}},
    {47, ALWAYS, u"Table %s has become corrupted.\r\nDelete ID list is no longer valid.\r\nObject ID = %lld",
     {S1, I1}},
    {48, ALWAYS, u"File has become corrupted - free space list is no longer valid.", {}},
    {50, ALWAYS, u"Index %lld of %s has become corrupted.\r\nB+Tree variable leaf format is no longer valid.",
     {I1P, S1}},
    {51, ALWAYS, u"Index %lld of %s has become corrupted.\r\nB+Tree is no longer valid.", {I1P, S1}},
    {52, ALWAYS, u"Index %lld of %s has become corrupted.\r\nSpatial Tree is no longer valid.", {I1P, S1}},
    {54, ALWAYS, u"Control file has become corrupted.", {}},
    {55, ALWAYS, u"Table %s has become corrupted.", {S1}},
    {56, ALWAYS, u"Log file has become corrupted.", {}},
    {57, ALWAYS, u"Index file has become corrupt.", {}},
    {58, ALWAYS, u"Memory file has become corrupt.", {}},
    {59, ALWAYS,
     u"An unclassified error has occurred while executing operation.\r\nString1 = %s.\r\nString2 = "
     u"%s.\r\nInteger1 = %lld, Integer2 = %lld, Integer3 = %lld",
     {S1, S2, I1, I2, I3}},
    {61, ALWAYS,
     u"Unable to use table schema as it contains an invalid multi-entry segment.\r\nSegment %lld in index "
     u"%lld.",
     {I1, I2P}},
    {63, ALWAYS, u"Unable to complete operation as the search:-\n\"%s\"\r\nis invalid.", {S1}},
    {64, ALWAYS, u"Index %lld of %s has become corrupted.\r\nTemporal Tree is no longer valid.", {I1P, S1}},
    {65, ALWAYS, u"Index %lld of %s has become corrupted.\r\nSpatial Pattern Index is no longer valid.",
     {I1P, S1}},
    {66, ALWAYS,
     u"Within table \"%s\", the format of variable field \"%s\" in ObjectID %lld is invalid.\nField has an "
     u"invalid offset",
     {S1, S2, I1}},
    {67, ALWAYS, u"Unable to gain lock on transaction %lld.", {I1}},
    {68, ALWAYS, u"Log position %x in file %x is invalid.\r\nYou need to re-synchronize your database.",
     {I1, I2}},
    {69, ALWAYS, u"Transaction log entry is corrupted.", {}},
    {70, ALWAYS, u"Invalid CQuarnix version %llu.%llu.\r\nExpecting version 4.8 for this release.", {I1, I2}},
    {71, ALWAYS, u"Transaction %d not found.", {I1}},
    {72, S2_ABSENT, u"Field mapping for field \"%s\", is invalid.", {S1}},
    {72, ALWAYS, u"Field mapping for field \"%s.%s\", is invalid.", {S2, S1}},
    {73, I2_NEGATIVE,
     u"For table \"%s\", the format of input fields for \"%s\" is invalid.\r\nObjectID %lld is %lld bytes "
     u"too short",
     {S1, S2, I1, I2N}},
    {73, I2_ZERO, u"For table \"%s\", the format of input fields for \"%s\" in ObjectID %lld is incorrect",
     {S1, S2, I1}},
    {73, ALWAYS,
     u"For table \"%s\", the format of input fields for \"%s\" is invalid.\r\nObjectID %lld is %lld bytes "
     u"too long",
     {S1, S2, I1, I2}},
    {74, ALWAYS, u"This operation requires an editable object in order to complete.", {}},
};

// SelectMessage returns this row without testing its code or conditions, so both are placeholders.
// CODE stands twice because the text shows it in decimal and in hexadecimal: 100 gives "100
// (0x64)". The seven arguments fill the array completely and leave no ARG_END behind them, so the
// text must keep exactly seven conversions; an eighth would read past the array.
const MessageRow engineGeneric = {
    0, ALWAYS,
    u"Unknown Quarnstore++ error code %lld (0x%X).\r\nString1 = %s.\r\nString2 = %s.\r\nInteger1 = %lld, "
    u"Integer2 = %lld, Integer3 = %lld",
    {CODE, CODE, S1, S2, I1, I2, I3}};

// The same order rules hold here as for the engine's rows. Code 33 shows why the order within a
// group matters: the two S2_ABSENT rows come first, so the later ones can rely on both name parts.
// With string2 given, integer1 = 4096 and integer2 = 10 the text says "from 4096 for 10"; with
// integer2 = 0 the last row drops the length and says "from 4096".
const MessageRow windowsRows[] = {
    {2, ALWAYS, u"The system cannot find file \"%s\".", {S1}},
    {3, ALWAYS, u"The directory path for file \"%s\" does not exist.", {S1}},
    // Too many open files (the process's or the system's file handles are used up).
    {4, S1_ABSENT, u"Unable to open a file, too many files are open.", {}},
    {4, S2_ABSENT, u"Unable to open file \"%s\",\r\ntoo many files are open.", {S1}},
    {4, ALWAYS, u"Unable to open file \"%s%s\",\r\ntoo many files are open.", {S1, S2}},
    {5, ALWAYS, u"Unable to access resource \"%s\" - access denied.", {S1}},
    {6, ALWAYS, u"Invalid handle given for operation to complete.\r\nFile name: \"%s\".", {S1}},
    {7, ALWAYS, u"The storage control blocks were destroyed.\r\nFile \"%s\" is corrupt.", {S1}},
    {8, ALWAYS, u"Unable to allocate enough memory to complete operation.", {}},
    {21, ALWAYS, u"The device is not ready.", {}},
    {32, S2_GIVEN, u"Unable to access file - \"%s%s\".\r\nBecause it is being used by another process.",
     {S1, S2}},
    {32, I1_NONZERO, u"Unable to access file %lld.\nBecause it is being used by another process.", {I1}},
    {32, ALWAYS, u"Unable to access file - \"%s\".\r\nBecause it is being used by another process.", {S1}},
    {33, S2_ABSENT | I1_NONZERO, u"Unable to access file id - %lld.\r\nFile is locked by another process.",
     {I1}},
    {33, S2_ABSENT, u"Unable to access file - \"%s\".\r\nFile is locked by another process.", {S1}},
    {33, I1_ZERO, u"Unable to access file - \"%s%s\".\r\nFile is locked by another process.", {S1, S2}},
    {33, I2_NONZERO,
     u"Unable to access file - \"%s%s\" from %lld for %lld.\nFile is locked by another process.",
     {S1, S2, I1, I2}},
    {33, ALWAYS, u"Unable to access file - \"%s%s\" from %lld.\r\nFile is locked by another process.",
     {S1, S2, I1}},
    {38, S2_GIVEN, u"Unexpected end of file in \"%s%s\".\r\nPossible file corruption.", {S1, S2}},
    {38, I1_NONZERO, u"Unexpected end of file id - %lld.\nPossible file corruption.", {I1}},
    {38, ALWAYS, u"Unexpected end of file in \"%s\".\r\nPossible file corruption.", {S1}},
    {80, ALWAYS, u"Unable to create \"%s\",\r\nFile already exists.", {S1}},
    {87, ALWAYS, u"Invalid parameter given to windows API functon.", {}},
    {112, ALWAYS, u"There is not enough space on the disk to complete the operation.", {}},
    {122, ALWAYS, u"The data buffer passed to a system call is too small.", {}},
    {131, ALWAYS, u"An attempt was made to move the file pointer\nbefore the beginning of file:- \"%s%s\".",
     {S1, S2}},
    {158, ALWAYS, u"Unable to unlock segment, it's already unlocked.", {}},
    {183, ALWAYS, u"Unable to create \"%s\", it already exists.", {S1}},
    {258, ALWAYS, u"Unable to complete operation, have timed out.", {}},
    {288, ALWAYS, u"Attempt to release mutex not owned by caller.", {}},
    {998, ALWAYS, u"Internal error, attempt to access Invalid memory location.", {}},
    {1224, ALWAYS,
     u"The requested operation cannot be performed on \"%s%s\"\r\nwith a user-mapped section open.",
     {S1, S2}},
    {1392, ALWAYS, u"The file or directory is corrupted and unreadable.\r\n\"%s%s\"", {S1, S2}},
    {1450, S1_ABSENT, u"Insufficient system resources exist to complete the requested service.", {}},
    {1450, S2_ABSENT, u"Insufficient system resources exist to complete the requested service.\r\n\"%s\"",
     {S1}},
    {1450, ALWAYS, u"Insufficient system resources exist to complete the requested service.\r\n\"%s%s\"",
     {S1, S2}},
};

// This text has no place for integer3, so a value given there is not shown. The code is widened
// from 32 unsigned bits before it is printed, so a code with its top bit set stays positive:
// 0xFFFFFFFF prints as 4294967295 (0xFFFFFFFF).
const MessageRow windowsGeneric = {
    0, ALWAYS,
    u"Unknown Windows error code %lld (0x%llX).\r\nString1 = %s.\r\nString2 = %s.\r\nInteger1 = %lld, "
    u"Integer2 = %lld",
    {CODE, CODE, S1, S2, I1, I2}};

// The bits of a row are joined by "and": one condition that is set in when but does not hold
// rejects the row. Alternatives need rows of their own.
bool Holds(uint16_t when, const char16_t* s1, const char16_t* s2, int64_t i1, int64_t i2) {
    // The position of each entry is the bit number of its MessageWhen flag, so the two lists must
    // change together. S1_ABSENT | I2_ZERO is 1 + 64 = 65 and looks at entries 0 and 6 alone. An
    // empty string counts as given, since just the pointer is tested.
    const bool conditions[] = {!s1, s1 != nullptr, !s2, s2 != nullptr, i1 == 0, i1 != 0,
                               i2 == 0, i2 != 0, i2 < 0, i2 == i1, i2 == -1};
    // The bound follows the array, so a bit beyond its last entry is not looked at and would not
    // restrict its row.
    for (uint32_t bit = 0; bit < sizeof conditions / sizeof conditions[0]; ++bit)
        if ((when & (1u << bit)) && !conditions[bit]) return false;
    // WHEN_ALWAYS is 0, so no entry is consulted for it and the row is accepted here.
    return true;
}

// Gives the word for the KIND argument of engine code 19, whose text continues with "index". The
// result points to static text, so nobody frees it.
const char16_t* IndexKindName(int64_t kind) {
    // The position in this list is the index kind's number: kind 0 is "B+Tree" and kind 5 "Spatial
    // Pattern". Reordering the names would change the text of existing kinds.
    static const char16_t* const names[] = {u"B+Tree",    u"Spatial Tree",  u"ASCII List",
                                            u"Wide List", u"Temporal Tree", u"Spatial Pattern"};
    // The kind comes from the caller's integer and may be anything, so both ends are checked
    // before it is used as a subscript. The 6 is the number of names and must grow with the list.
    return kind >= 0 && kind < 6 ? names[kind] : u"unknown type of";
}

// A text growing in a heap buffer; after a failed allocation it stays failed.
class Text {
public:
    // Frees the buffer when it was not handed out, which is the case after a failed allocation;
    // after a successful Release the pointer is null and free does nothing.
    ~Text() { std::free(data_); }
    // Takes a length instead of looking for a terminator, so RenderMessage can pass a run from the
    // middle of a row's text. The source must not lie in this object's own buffer, which realloc
    // may move before the copy.
    void Append(const char16_t* s, size_t n) {
        // Once one piece is lost the text would have a gap, so later pieces are ignored and
        // Release reports the failure. This lets RenderMessage append without checking each call.
        if (failed_) return;
        // The extra unit keeps room for the terminating 0 at all times: a capacity of 128 holds at
        // most 127 units of text.
        if (length_ + n + 1 > capacity_) {
            // Starts at 128 units and doubles until the piece fits, so many short pieces cause few
            // reallocations. With 100 units held and 200 to add, 301 are needed: 128 becomes 256,
            // then 512.
            size_t want = capacity_ ? capacity_ : 128;
            while (want < length_ + n + 1) want *= 2;
            // The result goes into a separate pointer because realloc leaves the old block
            // allocated when it fails; assigning it straight to data_ would lose that block. On
            // the first call data_ is null and realloc acts like malloc.
            auto* grown = static_cast<char16_t*>(std::realloc(data_, want * sizeof(char16_t)));
            if (!grown) {
                failed_ = true;
                return;
            }
            data_ = grown;
            capacity_ = want;
        }
        // The buffer exists by now even for n = 0, since the first call always needs at least one
        // unit and the capacity starts at 0.
        std::memcpy(data_ + length_, s, n * sizeof(char16_t));
        length_ += n;
    }
    // Ends the text and passes its ownership to the caller, who frees it with std::free. It must
    // be the last call on the object: the length and capacity are not reset, so a later Append
    // would take the buffer for still present.
    char16_t* Release() {
        // An empty piece adds no characters but allocates the buffer when nothing was appended
        // before, so that the terminator has a place and an empty text comes back as an empty
        // string, not as null.
        Append(u"", 0);
        if (failed_) return nullptr;
        data_[length_] = 0;
        char16_t* out = data_;
        // Without this the destructor would free the buffer that the caller now owns.
        data_ = nullptr;
        return out;
    }

private:
    char16_t* data_ = nullptr;
    // Counted in char16_t units, without the terminating 0, which is written only by Release.
    size_t length_ = 0;
    // Also in char16_t units, not bytes; the size given to realloc is multiplied accordingly.
    size_t capacity_ = 0;
    bool failed_ = false;
};

// Counts the units before the terminating 0. The pointer must not be null; RenderMessage puts
// "(null)" in its place first.
size_t Length(const char16_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

} // namespace

// The count comes from the array, so an added row needs no other change. The extern declaration in
// the header is what gives this const object external linkage; without it the name would be local
// to its source.
const MessageTable ENGINE_MESSAGES = {engineRows, sizeof engineRows / sizeof engineRows[0], &engineGeneric};
const MessageTable WINDOWS_MESSAGES = {windowsRows, sizeof windowsRows / sizeof windowsRows[0],
                                       &windowsGeneric};

// Scans from the front and returns the first row that matches both code and conditions. The result
// points into the static tables, so it stays valid and is not freed.
const MessageRow* SelectMessage(const MessageTable& table, uint32_t code, const char16_t* string1,
                                const char16_t* string2, int64_t integer1, int64_t integer2) {
    // The ascending order lets the scan end early: engine code 29 has no row, so the loop stops
    // when it meets code 30.
    for (size_t i = 0; i < table.count && table.rows[i].code <= code; ++i)
        if (table.rows[i].code == code && Holds(table.rows[i].when, string1, string2, integer1, integer2))
            return &table.rows[i];
    return table.generic;
}

// Alternates between copying literal text and filling one conversion. For engine code 44 with
// string1 "Orders", integer1 = 0 and integer2 = 0, it copies "Index ", prints 1 for %d from I1P,
// copies " of table " and the opening quote, inserts Orders, and copies the rest.
char16_t* RenderMessage(const MessageRow& row, uint32_t code, const char16_t* string1, const char16_t* string2,
                        int64_t integer1, int64_t integer2, int64_t integer3) {
    // Adds in unsigned arithmetic, because signed overflow is undefined: the largest int64_t plus
    // 1 becomes the smallest instead.
    const auto wrap = [](int64_t value, uint64_t add) {
        return static_cast<int64_t>(static_cast<uint64_t>(value) + add);
    };
    Text out;
    const MessageArg* arg = row.args;
    const char16_t* p = row.text;
    while (*p) {
        const char16_t* literal = p;
        while (*p && *p != u'%') ++p;
        // The run may be empty, as when a text starts with a conversion or two conversions touch;
        // Append accepts a length of 0.
        out.Append(literal, static_cast<size_t>(p - literal));
        if (!*p) break;
        // A conversion: %, up to two l, one letter.
        const char16_t* spec = p++;
        uint32_t longs = 0;
        while (*p == u'l' && longs < 2) ++p, ++longs;
        // When the text ends inside a conversion, p stays on the terminating 0 so that the outer
        // loop ends there, and the unfinished conversion prints as a percent sign.
        const char16_t letter = *p ? *p++ : u'%';
        // A doubled percent sign prints one and uses up no argument, so the following conversions
        // keep theirs.
        if (letter == u'%') {
            out.Append(u"%", 1);
            continue;
        }
        // The pointer does not move past ARG_END, so surplus conversions all see ARG_END and print
        // "(null)" or 0.
        const MessageArg source = *arg != ARG_END ? *arg++ : ARG_END;
        // Strings bypass the fixed number buffer and swprintf, so a name of any length fits and a
        // percent sign within it is not taken for a conversion.
        if (letter == u's') {
            const char16_t* s = source == ARG_S1                ? string1
                                : source == ARG_S2              ? string2
                                : source == ARG_I1_INDEX_KIND   ? IndexKindName(integer1)
                                                                : nullptr;
            // Covers an absent string as well as a %s whose argument is not a string source.
            if (!s) s = u"(null)";
            out.Append(s, Length(s));
            continue;
        }
        int64_t value = 0;
        switch (source) {
            case ARG_I1: value = integer1; break;
            case ARG_I2: value = integer2; break;
            case ARG_I3: value = integer3; break;
            case ARG_I1_PLUS_ONE: value = wrap(integer1, 1); break;
            case ARG_I2_PLUS_ONE: value = wrap(integer2, 1); break;
            case ARG_I3_PLUS_ONE: value = wrap(integer3, 1); break;
            // Negates modulo 2^64: -3 becomes 3, while the smallest int64_t, which has no positive
            // counterpart, stays as it is.
            case ARG_I2_NEGATED: value = wrap(0, 0 - static_cast<uint64_t>(integer2)); break;
            case ARG_CODE: value = code; break;
            default: break;
        }
        // Holds the one conversion as a format of its own, such as "%lld". The zero fill supplies
        // the terminator, and the copy below stops at seven units to keep the last one 0.
        char16_t format[8] = {};
        const size_t specLength = static_cast<size_t>(p - spec);
        for (size_t k = 0; k < specLength && k < 7; ++k) format[k] = spec[k];
        // The longest result is 20 characters, a 64-bit value in decimal with its sign if it has
        // one, so it fits with its terminator.
        char16_t number[32];
        int n = 0;
        // A variadic call does not convert its arguments, so the cast must match the conversion
        // exactly. Plain %d keeps the low 32 bits: 4294967297 prints as 1. A text should write
        // either no l or two, since any l leads to the 64-bit branches.
        if (letter == u'd' && longs == 0)
            n = crt::swprintf(number, 32, format, static_cast<int>(value));
        else if (longs == 0)
            n = crt::swprintf(number, 32, format, static_cast<unsigned>(value));
        else if (letter == u'd')
            n = crt::swprintf(number, 32, format, static_cast<long long>(value));
        else
            n = crt::swprintf(number, 32, format, static_cast<unsigned long long>(value));
        // A negative result means that formatting failed; cast to size_t it would become a huge
        // length, so the number is left out instead.
        if (n > 0) out.Append(number, static_cast<size_t>(n));
    }
    // Null if any append above ran out of memory, so the caller gets the whole text or none.
    return out.Release();
}
