// The texts of the engine's result codes, every variant, byte for byte.
#include "core/messages.h"
#include "core/metadata.h"
#include "core/result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Decides which formatter a row goes through and which base its result word has: 0x100000000 for
// ENGINE, 0x200000000 for WINDOWS. The same number can occur in both kinds with unrelated texts,
// as 2 does, so a code means nothing without its kind.
enum Kind { ENGINE, WINDOWS };

// One call of a formatter together with the whole text it must leave in the record. The same rows
// also drive SelectMessage directly in the coverage test, so the inputs have to be the ones that
// pick the intended variant.
struct Row {
    Kind kind;
    // Held as a plain number rather than an EngineCode because Windows codes share the column, and
    // because the generic text is reached with values such as 0 and 0xFFFFFFFF.
    uint32_t code;
    // Null has two effects, depending on the code. It can pick a shorter variant, as with engine
    // code 27, which then leaves out the table, or it is printed as "(null)", as with engine code
    // 31. Percent signs in it are copied as they are: the search "a & %s" of code 63 comes out
    // unchanged.
    const char16_t* s1;
    // Either a second name, such as the field F in table T, or an ending joined to s1 with nothing
    // between: "C:\d\T" and ".qst" give "C:\d\T.qst". An ending without s1 is dropped from the
    // text of Windows code 1450, but the generic text prints it as String2.
    const char16_t* s2;
    // Signed, because the sign can choose the wording: for engine code 46, an i2 of -4 gives "4
    // bytes too short", 5 gives "5 bytes too long" and 0 gives "is incorrect". Index numbers are
    // passed counting from 0 and printed counting from 1, so an i2 of 4 reads "index 5" under code
    // 14. Only engine rows use i3.
    int64_t i1, i2, i3;
    // Compared as it stands, including the spelling and the choice between \n and \r\n, which
    // differs from text to text. A change to a message table therefore needs the same change here.
    // Some literals are split only for width; the compiler joins the pieces without adding
    // anything.
    const char16_t* expected;
};

// Short form of a null string argument, which keeps the rows below narrow.
constexpr const char16_t* N = nullptr;

// A code has several rows where its arguments choose between variants. Engine code 7 without a
// table shows the pattern: 0 and 9 add nothing, 7 and 0 add "Parameter 1 is 7.", and 5 and -1 add
// both parameters, so i2 counts only when i1 isn't 0. Windows code 33 treats its range alike: 40
// and 4 give "from 40 for 4", while 0 and 4 give no range. The order of the rows doesn't matter to
// the tests, but a new variant in a message table needs a row here or the coverage test fails.
const Row rows[] = {
    {ENGINE, 2, u"C:\\db.qsc", N, 0, 0, 0,
     u"Unable to open C:\\db.qsc.\nFile is not located on local machine."},
    {ENGINE, 3, N, N, 0, 0, 0,
     u"A vaild database and transaction must be open before this operation can complete."},
    {ENGINE, 4, N, N, 0, 0, 0,
     u"This operation requires an unedited database, with exclusive transaction mode to complete."},
    {ENGINE, 5, N, N, 0, 0, 0,
     u"This operation requires an exclusive or shared transaction mode in order to complete."},
    {ENGINE, 6, N, N, 12, 0, 0, u"Table (ID = 12) is not currently open."},
    {ENGINE, 7, N, N, 0, 9, 0, u"One or more parameters is within an invalid range."},
    {ENGINE, 7, N, N, 7, 0, 0, u"One or more parameters is within an invalid range.\r\nParameter 1 is 7."},
    {ENGINE, 7, N, N, 5, -1, 0,
     u"One or more parameters is within an invalid range.\r\nParameter 1 is 5, and parameter 2 is -1."},
    {ENGINE, 7, u"T", N, 0, 9, 0, u"One or more parameters is within an invalid range for table \"T\"."},
    {ENGINE, 7, u"T", N, 5, 0, 0,
     u"One or more parameters is within an invalid range for table \"T\".\r\nParameter 1 is 5."},
    {ENGINE, 7, u"T", N, -3, 4, 0,
     u"One or more parameters is within an invalid range for table \"T\".\r\nParameter 1 is -3, and "
     u"parameter 2 "
     u"is 4."},
    {ENGINE, 8, N, N, 0, 0, 0, u"This method has been called in an incorrect context."},
    {ENGINE, 9, u"Orders", N, 0, 0, 0,
     u"Unable to use table name - \"Orders\".\r\nIt is either already in use or otherwise incorrect."},
    {ENGINE, 10, N, N, 3, 0, 0, u"Unable to use table ID 3.\nID is either in use or incorrect."},
    {ENGINE, 11, N, N, 4, 0, 0,
     u"Unable to use table lock order 4.\nLock order is either in use or incorrect."},
    {ENGINE, 12, N, N, 2, 99, 0,
     u"Unable to use table schema as it contains an invalid field.\r\nField 2 has type 99."},
    {ENGINE, 12, u"T", u"F", 1, 0, 0,
     u"Unable to use table schema as it contains an invalid field.\r\nTable \"T\", Field \"F\" has type 1."},
    {ENGINE, 12, u"T", N, 1, 0, 0,
     u"Unable to use table schema as it contains an invalid field.\r\nTable \"T\", Field \"(null)\" has type "
     u"1."},
    {ENGINE, 13, N, N, 3, 0, 0,
     u"Unable to use table schema as it contains an invalid field order.\r\nField 3 is of fixed type."},
    {ENGINE, 13, u"V", u"F", 0, 0, 0,
     u"Unable to use table schema as variable field V is before fixed field F."},
    {ENGINE, 14, N, N, 2, 0, 0,
     u"Unable to use table schema as it contains an invalid field ID.\r\nSegment 2 in index 1."},
    {ENGINE, 14, u"T", N, -3, 4, 0,
     u"Unable to use table schema for T, as it contains an invalid field ID.\r\nSegment -3 in index 5."},
    {ENGINE, 15, N, N, 1, 2, 0,
     u"Unable to use table schema as it contains an invalid field type.\r\nSegment 1 in index 3."},
    {ENGINE, 16, N, N, 0, 0, 0,
     u"Unable to use table schema as it contains an invalid segment mode.\r\nSegment 0 in index 1."},
    {ENGINE, 17, N, N, 0, 0, 0,
     u"Unable to use table schema as it contains an invalid segment count in index 1."},
    {ENGINE, 18, N, N, 56, 0, 0, u"Unable to complete read operation as search mode 56 is incorrect."},
    {ENGINE, 19, u"T", N, 0, 1, 0,
     u"Unable to use index 2 in table \"T\",\r\nas it is an invalid B+Tree index for this operation."},
    {ENGINE, 19, u"T", N, 1, 0, 0,
     u"Unable to use index 1 in table \"T\",\r\nas it is an invalid Spatial Tree index for this operation."},
    {ENGINE, 19, u"T", N, 2, 0, 0,
     u"Unable to use index 1 in table \"T\",\r\nas it is an invalid ASCII List index for this operation."},
    {ENGINE, 19, u"T", N, 3, 0, 0,
     u"Unable to use index 1 in table \"T\",\r\nas it is an invalid Wide List index for this operation."},
    {ENGINE, 19, u"T", N, 4, 0, 0,
     u"Unable to use index 1 in table \"T\",\r\nas it is an invalid Temporal Tree index for this operation."},
    {ENGINE, 19, u"T", N, 5, 0, 0,
     u"Unable to use index 1 in table \"T\",\r\nas it is an invalid Spatial Pattern index for this "
     u"operation."},
    {ENGINE, 19, u"T", N, 9, 0, 0,
     u"Unable to use index 1 in table \"T\",\r\nas it is an invalid unknown type of index for this "
     u"operation."},
    {ENGINE, 19, N, N, -1, 0, 0,
     u"Unable to use index 1 in table \"(null)\",\r\nas it is an invalid unknown type of index for this "
     u"operation."},
    {ENGINE, 20, N, N, 0, 51, 0,
     u"Unable to use table schema as it contains an\r\ninvalid maximum object count pow(2,51) in index 1."},
    {ENGINE, 21, N, N, 1, 3, 0,
     u"Control file version 1.3 is invalid.\r\nExpecting version 1.2 for this release."},
    {ENGINE, 22, N, N, 1, 4, 0,
     u"Table file version 1.4 is invalid. Use CQuarnix::SetTableSchema() to upgrade.\r\nExpecting version "
     u"1.5 for "
     u"this release."},
    {ENGINE, 23, N, N, 2, 0, 0,
     u"Index file version 2.0 is invalid.\r\nExpecting version 1.0 for this release."},
    {ENGINE, 24, N, N, -1, 2, 0,
     u"Log file version -1.2 is invalid.\r\nExpecting version 1.0 for this release."},
    {ENGINE, 25, N, N, 0, 0, 0, u"Unable to start transaction, timed out because the database is locked."},
    {ENGINE, 26, u"T", N, 0, 0, 0, u"Index lock order for table T, can only use B_TREE index or object IDs"},
    {ENGINE, 27, N, N, 5, 0, 0, u"Unable to gain lock on object 5."},
    {ENGINE, 27, u"T", N, 5, 0, 0, u"Unable to gain lock on object 5 in table T."},
    {ENGINE, 27, u"C:\\d\\T", u".qst", 5, 0, 0, u"Unable to gain lock on object 5 in table C:\\d\\T.qst."},
    {ENGINE, 28, N, N, 0, 0, 0, u"Unable to complete operation of different thread."},
    {ENGINE, 30, N, N, 77, 0, 0, u"Unable to find table with ID = 77."},
    {ENGINE, 31, u"T", N, 4, 0, 0, u"Unable to find object 4 in table T."},
    {ENGINE, 31, N, N, 4, 0, 0, u"Unable to find object 4 in table (null)."},
    {ENGINE, 31, u"T", u".qst", 4, 0, 0, u"Unable to find object 4 in table T.qst."},
    {ENGINE, 32, u"T", N, 6, 1, 0, u"Unable to find index key for object 6, within index 2 of table \"T\""},
    {ENGINE, 32, N, N, 0, 0, 0, u"Unable to find index key within index 1 of table \"(null)\""},
    {ENGINE, 33, N, N, 9, 0, 0, u"Unable to find log entry for transaction 9."},
    {ENGINE, 34, N, N, 0, 0, 0, u"CQuarnix is already in use."},
    {ENGINE, 35, N, N, 2, 0, 0, u"Table 2 must not be used before this operation."},
    {ENGINE, 36, u"T", N, 8, 0, 0,
     u"Unable to add object with requested ID into table T. ObjectID 8 already exists in table."},
    {ENGINE, 37, N, N, 5, 2, 7,
     u"Unable to add/edit/restore object.\r\nIndex key value already exists in index 3 with object 5."},
    {ENGINE, 37, u"T", N, 5, 0, 1,
     u"Unable to add/edit/restore object in T.\r\nIndex key value already exists in index 2 with object 5."},
    {ENGINE, 37, u"T", N, 5, 5, 0,
     u"Unable to add/edit/restore object in T.\r\nIndex key value already exists in index 1 with object 5 "
     u"and "
     u"itself."},
    {ENGINE, 37, u"T", N, 5, 6, 2,
     u"Unable to add/edit/restore object in T.\r\nIndex key value already exists in index 3 with object 5 "
     u"and 6."},
    {ENGINE, 38, N, N, 3, 0, 0, u"Unable to add log entry, transactionID (3) already in use."},
    {ENGINE, 39, N, N, 0, 0, 0, u"The table handle does not currently contain a valid object."},
    {ENGINE, 40, N, N, 0, 0, 0, u"SearchIndex() must be called before you are able to read on index 1."},
    {ENGINE, 41, N, N, 0, 0, 0, u"Transaction must be saved or aborted before operation can complete."},
    {ENGINE, 42, N, N, 3, -1, 0, u"Unable to use table schema as field 3 contains an invalid field name."},
    {ENGINE, 42, N, N, 3, 0, 0,
     u"Unable to use table schema as sub-field 0 of field 3 contains an invalid field .name"},
    {ENGINE, 43, u"T", u"F", 17, 0, 0, u"Unable to cast data for field \"F.\" in \"T.\" (data type = 17)"},
    {ENGINE, 44, u"T", N, 0, 0, 0,
     u"Index 1 of table \"T\" has become\r\ninconsistent with the underlining data."},
    {ENGINE, 44, u"T", N, 2, 42, 0,
     u"Index 3 of table \"T\" has become\r\nObject 42 is inconsistent with the underlining data."},
    {ENGINE, 45, u"T", N, 3, 4, 0,
     u"Within table \"T\",\r\nObject buffer is longer then processed length.\nObjectID 3 is 4 bytes too "
     u"long."},
    {ENGINE, 45, u"T", u"F", 3, 4, 0,
     u"Within table \"T\", field \"F\",\r\nObject buffer is longer then processed length.\nObjectID 3 is 4 "
     u"bytes "
     u"too long."},
    {ENGINE, 46, u"T", u"F", 3, -4, 0,
     u"Within table \"T\", the format of variable field \"F\" is invalid.\r\nObjectID 3 is 4 bytes too "
     u"short"},
    {ENGINE, 46, u"T", u"F", 3, 0, 0,
     u"Within table \"T\", the format of variable field \"F\" in ObjectID 3 is incorrect"},
    {ENGINE, 46, u"T", u"F", 3, 5, 0,
     u"Within table \"T\", the format of variable field \"F\" is invalid.\r\nObjectID 3 is 5 bytes too long"},
    {ENGINE, 47, u"T", N, 0, 0, 0, u"Table T has become corrupted.\r\nDelete ID list is no longer valid."},
    {ENGINE, 47, u"T", N, 9, 0, 0,
     u"Table T has become corrupted.\r\nDelete ID list is no longer valid.\r\nObject ID = 9"},
    {ENGINE, 48, N, N, 0, 0, 0, u"File has become corrupted - free space list is no longer valid."},
    {ENGINE, 50, u"T", N, 0, 0, 0,
     u"Index 1 of T has become corrupted.\r\nB+Tree variable leaf format is no longer valid."},
    {ENGINE, 51, u"T", N, 1, 0, 0, u"Index 2 of T has become corrupted.\r\nB+Tree is no longer valid."},
    {ENGINE, 52, u"T", N, 2, 0, 0, u"Index 3 of T has become corrupted.\r\nSpatial Tree is no longer valid."},
    {ENGINE, 53, u"T", N, 0, 0, 0,
     u"Unknown Quarnstore++ error code 53 (0x35).\r\nString1 = T.\r\nString2 = (null).\r\nInteger1 = 0, "
     u"Integer2 = "
     u"0, Integer3 = 0"},
    {ENGINE, 54, N, N, 0, 0, 0, u"Control file has become corrupted."},
    {ENGINE, 55, u"T", N, 0, 0, 0, u"Table T has become corrupted."},
    {ENGINE, 56, N, N, 0, 0, 0, u"Log file has become corrupted."},
    {ENGINE, 57, N, N, 0, 0, 0, u"Index file has become corrupt."},
    {ENGINE, 58, N, N, 0, 0, 0, u"Memory file has become corrupt."},
    {ENGINE, 59, u"a", N, -1, 2, 3,
     u"An unclassified error has occurred while executing operation.\r\nString1 = a.\r\nString2 = (null).\r\n"
     u"Integer1 = -1, Integer2 = 2, Integer3 = 3"},
    {ENGINE, 61, N, N, 1, 0, 0,
     u"Unable to use table schema as it contains an invalid multi-entry segment.\r\nSegment 1 in index 1."},
    {ENGINE, 62, u"T", u"x", 1, 2, 3,
     u"Unknown Quarnstore++ error code 62 (0x3E).\r\nString1 = T.\r\nString2 = x.\r\nInteger1 = 1, Integer2 "
     u"= 2, "
     u"Integer3 = 3"},
    {ENGINE, 63, u"a & %s", N, 0, 0, 0,
     u"Unable to complete operation as the search:-\n\"a & %s\"\r\nis invalid."},
    {ENGINE, 64, u"T", N, 0, 0, 0,
     u"Index 1 of T has become corrupted.\r\nTemporal Tree is no longer valid."},
    {ENGINE, 65, u"T", N, 0, 0, 0,
     u"Index 1 of T has become corrupted.\r\nSpatial Pattern Index is no longer valid."},
    {ENGINE, 66, u"T", u"F", 3, 0, 0,
     u"Within table \"T\", the format of variable field \"F\" in ObjectID 3 is invalid.\nField has an "
     u"invalid offset"},
    {ENGINE, 67, N, N, 2, 0, 0, u"Unable to gain lock on transaction 2."},
    {ENGINE, 68, N, N, 0x1a2b, 3, 0,
     u"Log position 1a2b in file 3 is invalid.\r\nYou need to re-synchronize your database."},
    {ENGINE, 69, N, N, 0, 0, 0, u"Transaction log entry is corrupted."},
    {ENGINE, 70, N, N, 3, 9, 0, u"Invalid CQuarnix version 3.9.\r\nExpecting version 4.8 for this release."},
    {ENGINE, 71, N, N, 12, 0, 0, u"Transaction 12 not found."},
    {ENGINE, 72, u"F", N, 0, 0, 0, u"Field mapping for field \"F\", is invalid."},
    {ENGINE, 72, u"F", u"S", 0, 0, 0, u"Field mapping for field \"S.F\", is invalid."},
    {ENGINE, 73, u"T", u"F", 3, -4, 0,
     u"For table \"T\", the format of input fields for \"F\" is invalid.\r\nObjectID 3 is 4 bytes too short"},
    {ENGINE, 73, u"T", u"F", 3, 0, 0,
     u"For table \"T\", the format of input fields for \"F\" in ObjectID 3 is incorrect"},
    {ENGINE, 73, u"T", u"F", 3, 5, 0,
     u"For table \"T\", the format of input fields for \"F\" is invalid.\r\nObjectID 3 is 5 bytes too long"},
    {ENGINE, 74, N, N, 0, 0, 0, u"This operation requires an editable object in order to complete."},
    {ENGINE, 0, N, N, 0, 0, 0,
     u"Unknown Quarnstore++ error code 0 (0x0).\r\nString1 = (null).\r\nString2 = (null).\r\nInteger1 = 0, "
     u"Integer2 "
     u"= 0, Integer3 = 0"},
    {ENGINE, 0xFFFFFFFF, N, N, 0, 0, 0,
     u"Unknown Quarnstore++ error code 4294967295 (0xFFFFFFFF).\r\nString1 = (null).\r\nString2 = (null).\r\n"
     u"Integer1 = 0, Integer2 = 0, Integer3 = 0"},

    {WINDOWS, 2, u"C:\\a.qsc", N, 0, 0, 0, u"The system cannot find file \"C:\\a.qsc\"."},
    {WINDOWS, 3, u"C:\\x\\a.qsc", N, 0, 0, 0,
     u"The directory path for file \"C:\\x\\a.qsc\" does not exist."},
    {WINDOWS, 5, u"R", N, 0, 0, 0, u"Unable to access resource \"R\" - access denied."},
    {WINDOWS, 6, N, N, 0, 0, 0, u"Invalid handle given for operation to complete.\r\nFile name: \"(null)\"."},
    {WINDOWS, 7, u"F", N, 0, 0, 0, u"The storage control blocks were destroyed.\r\nFile \"F\" is corrupt."},
    {WINDOWS, 4, N, N, 0, 0, 0, u"Unable to open a file, too many files are open."},
    {WINDOWS, 4, u"/data/db", N, 0, 0, 0, u"Unable to open file \"/data/db\",\r\ntoo many files are open."},
    {WINDOWS, 4, u"/data/a", u".qst", 0, 0, 0, u"Unable to open file \"/data/a.qst\",\r\ntoo many files are open."},
    {WINDOWS, 8, N, N, 0, 0, 0, u"Unable to allocate enough memory to complete operation."},
    {WINDOWS, 21, N, N, 0, 0, 0, u"The device is not ready."},
    {WINDOWS, 32, u"db", u".qsc", 0, 0, 0,
     u"Unable to access file - \"db.qsc\".\r\nBecause it is being used by another process."},
    {WINDOWS, 32, u"db", N, 7, 0, 0,
     u"Unable to access file 7.\nBecause it is being used by another process."},
    {WINDOWS, 32, u"db", N, 0, 0, 0,
     u"Unable to access file - \"db\".\r\nBecause it is being used by another process."},
    {WINDOWS, 33, N, N, 3, 0, 0, u"Unable to access file id - 3.\r\nFile is locked by another process."},
    {WINDOWS, 33, u"db", N, 0, 4, 0,
     u"Unable to access file - \"db\".\r\nFile is locked by another process."},
    {WINDOWS, 33, u"db", u".qsc", 0, 4, 0,
     u"Unable to access file - \"db.qsc\".\r\nFile is locked by another process."},
    {WINDOWS, 33, u"C:\\data\\db", u".qsc", 40, 4, 0,
     u"Unable to access file - \"C:\\data\\db.qsc\" from 40 for 4.\nFile is locked by another process."},
    {WINDOWS, 33, u"db", u".qsc", 40, 0, 0,
     u"Unable to access file - \"db.qsc\" from 40.\r\nFile is locked by another process."},
    {WINDOWS, 38, u"db", u".qst", 0, 0, 0,
     u"Unexpected end of file in \"db.qst\".\r\nPossible file corruption."},
    {WINDOWS, 38, N, N, 5, 0, 0, u"Unexpected end of file id - 5.\nPossible file corruption."},
    {WINDOWS, 38, u"db", N, 0, 0, 0, u"Unexpected end of file in \"db\".\r\nPossible file corruption."},
    {WINDOWS, 80, u"a.qsc", N, 0, 0, 0, u"Unable to create \"a.qsc\",\r\nFile already exists."},
    {WINDOWS, 87, N, N, 0, 0, 0, u"Invalid parameter given to windows API functon."},
    {WINDOWS, 112, N, N, 0, 0, 0, u"There is not enough space on the disk to complete the operation."},
    {WINDOWS, 122, N, N, 0, 0, 0, u"The data buffer passed to a system call is too small."},
    {WINDOWS, 131, u"db", u".qsl", 0, 0, 0,
     u"An attempt was made to move the file pointer\nbefore the beginning of file:- \"db.qsl\"."},
    {WINDOWS, 158, N, N, 0, 0, 0, u"Unable to unlock segment, it's already unlocked."},
    {WINDOWS, 183, u"M", N, 0, 0, 0, u"Unable to create \"M\", it already exists."},
    {WINDOWS, 258, N, N, 0, 0, 0, u"Unable to complete operation, have timed out."},
    {WINDOWS, 288, N, N, 0, 0, 0, u"Attempt to release mutex not owned by caller."},
    {WINDOWS, 998, N, N, 0, 0, 0, u"Internal error, attempt to access Invalid memory location."},
    {WINDOWS, 1224, u"db", u".qsm", 0, 0, 0,
     u"The requested operation cannot be performed on \"db.qsm\"\r\nwith a user-mapped section open."},
    {WINDOWS, 1392, u"db", u".qsi", 0, 0, 0,
     u"The file or directory is corrupted and unreadable.\r\n\"db.qsi\""},
    {WINDOWS, 1450, N, u".x", 0, 0, 0,
     u"Insufficient system resources exist to complete the requested service."},
    {WINDOWS, 1450, u"db", N, 0, 0, 0,
     u"Insufficient system resources exist to complete the requested service.\r\n\"db\""},
    {WINDOWS, 1450, u"db", u".qsc", 0, 0, 0,
     u"Insufficient system resources exist to complete the requested service.\r\n\"db.qsc\""},
    {WINDOWS, 170, N, u"x", -2, 9, 0,
     u"Unknown Windows error code 170 (0xAA).\r\nString1 = (null).\r\nString2 = x.\r\nInteger1 = -2, "
     u"Integer2 = 9"},
};

std::u16string Format(MetaData& record, const Row& row) {
    // FormatWindowsError gets no i3, and accordingly the generic Windows text ends with Integer2,
    // while the engine one goes on to Integer3.
    const uint64_t result = row.kind == ENGINE
                                ? FormatEngineError(&record, static_cast<EngineCode>(row.code), row.s1,
                                                    row.s2, row.i1, row.i2, row.i3)
                                : FormatWindowsError(&record, row.code, row.s1, row.s2, row.i1, row.i2);
    // The code fills the low 32 bits and the kind sits above them, so the sum can't carry from one
    // into the other: Windows code 258 gives 0x200000102, and engine code 0xFFFFFFFF gives
    // 0x1FFFFFFFF. EXPECT is used because the fatal ASSERT macros of GoogleTest can't stand in a
    // function that returns a value.
    EXPECT_EQ(result, (row.kind == ENGINE ? 0x100000000ull : 0x200000000ull) + row.code);
    // Returned as a copy, since the record's own text is replaced by the next failure. The
    // placeholder keeps a null errorText from reaching the string constructor and makes the
    // comparison fail with a readable cause.
    return record.errorText ? std::u16string(record.errorText) : std::u16string(u"<no text>");
}

TEST(CoreMessages, EveryVariantMatchesItsTextByteForByte) {
    // One record serves all rows, so each text is also written after a longer or shorter one, and
    // anything left over from the row before would show up in the comparison.
    MetaData record;
    for (const Row& row : rows) {
        const std::u16string text = Format(record, row);
        const std::u16string expected(row.expected);
        // The rows run in one loop, so without this trace a failed check below wouldn't tell which
        // kind and code it belongs to.
        SCOPED_TRACE(testing::Message() << (row.kind == ENGINE ? "engine " : "windows ") << row.code);
        // This has to be fatal and come first: the memcmp below reads expected.size() units from
        // both strings and would run past the end of a shorter text.
        ASSERT_EQ(text.size(), expected.size());
        // memcmp counts bytes, hence the factor: a text of 10 units is compared over 20 bytes.
        // Comparing only 10 would leave its second half unchecked.
        EXPECT_EQ(0, std::memcmp(text.data(), expected.data(), expected.size() * sizeof(char16_t)));
    }
}

// Every text of the message tables is checked above: each row is the one chosen for at least one
// case, and the cases of codes without rows get the generic text.
TEST(CoreMessages, EveryRowOfTheTablesHasACase) {
    for (const MessageTable* table : {&ENGINE_MESSAGES, &WINDOWS_MESSAGES}) {
        // The table is recognised by its address, so the loop has to go over pointers to the real
        // tables and not over copies of them.
        const Kind kind = table == &ENGINE_MESSAGES ? ENGINE : WINDOWS;
        // One flag for each row of the table and one more at the end for the generic text. A table
        // of 3 rows gets flags 0 to 3, with 3 standing for the generic one.
        std::vector<bool> chosen(table->count + 1);
        for (const Row& row : rows) {
            if (row.kind != kind) continue;
            // Asks for the chosen row itself instead of comparing texts, so two rows with the same
            // wording still count separately. The call takes no i3, so that value can fill a place
            // in a text but can't decide which text is used.
            const MessageRow* m = SelectMessage(*table, row.code, row.s1, row.s2, row.i1, row.i2);
            ASSERT_NE(m, nullptr);
            // The generic row is tested first because it has its own flag at table->count. For
            // other rows the distance from the start of the table is the index, which is valid
            // only while SelectMessage returns a pointer into table->rows and not to a copy.
            chosen[m == table->generic ? table->count : static_cast<size_t>(m - table->rows)] = true;
        }
        // A flag still false here means that no case above reaches that row, either because the
        // case is missing or because another row is chosen before it. The message gives the row
        // and its code, which shows what arguments to add.
        for (size_t i = 0; i < table->count; ++i)
            EXPECT_TRUE(chosen[i]) << (kind == ENGINE ? "engine " : "windows ") << "row " << i << ", code "
                                   << table->rows[i].code;
        // Both tables need a code without a row of its own to get here: 53 and 62 are such codes
        // for the engine, and 170 for Windows.
        EXPECT_TRUE(chosen[table->count]);
        // The rows must be in ascending order of code. Equal neighbours are allowed because the
        // variants of a code stand next to each other. Starting at 1 keeps i - 1 within the table.
        for (size_t i = 1; i < table->count; ++i) EXPECT_LE(table->rows[i - 1].code, table->rows[i].code);
    }
}

TEST(CoreMessages, NullRecordStoresNothingAndReturnsTheWord) {
    // The word is made from the code alone, so a caller with no record still gets a full result:
    // 59 is 0x3B, 258 is 0x102 and 63 is 0x3F. The strings passed here have nowhere to go and
    // don't change it.
    EXPECT_EQ(FormatEngineError(nullptr, ENGINE_UNCLASSIFIED), 0x10000003Bull);
    EXPECT_EQ(FormatWindowsError(nullptr, 258, u"x"), 0x200000102ull);
    EXPECT_EQ(FormatEngineErrorNarrow(nullptr, ENGINE_INVALID_SEARCH, "x", nullptr), 0x10000003Full);
}

TEST(CoreMessages, EachFailureReplacesThePreviousText) {
    MetaData record;
    FormatEngineError(&record, ENGINE_CORRUPT_TABLE, u"First");
    FormatWindowsError(&record, 2, u"Second");
    EXPECT_EQ(std::u16string(record.errorText), u"The system cannot find file \"Second\".");
    // Freeing must also reset the pointer, because null is how the record says that it has no
    // text, and readers such as Format test for it.
    record.FreeErrorText();
    EXPECT_EQ(record.errorText, nullptr);
}

#ifndef NDEBUG
// A corruption exit keeps its place (the caller's file and line) apart from the text, which
// names no place; other codes leave the last corruption exit as it was.
TEST(CoreMessages, CorruptionExitsKeepTheirPlaceOutsideTheText) {
    MetaData record;
    // The call to be recorded must stay on the very next line. Anything put between the two, even
    // a comment or a blank line, moves the call and makes the check of site.line fail.
    const int line = __LINE__ + 1;
    FormatEngineError(&record, ENGINE_CORRUPT_TABLE, u"items");
    // Copied before the next two failures, which replace the text in the record; the copy is what
    // gets searched for a file name further down.
    const std::u16string text = record.errorText;
    // Neither an engine code that reports no corruption nor a Windows code may move the stored
    // place, so the site read next must still be that of ENGINE_CORRUPT_TABLE.
    FormatEngineError(&record, ENGINE_UNCLASSIFIED);
    FormatWindowsError(&record, 2, u"x");
    const CorruptionSite site = LastCorruptionSite();
    ASSERT_NE(site.file, nullptr);
    // Compares the characters and not the pointers, since two uses of __FILE__ needn't share one
    // literal.
    EXPECT_STREQ(site.file, __FILE__);
    EXPECT_EQ(site.line, line);
    EXPECT_EQ(site.code, ENGINE_CORRUPT_TABLE);
    EXPECT_EQ(text.find(u"core_messages_test"), std::u16string::npos) << "the text names the place";
    // As above, the call has to follow on the next line. It passes a null record, which shows that
    // the place is kept outside the record and that the narrow form passes on its caller's line
    // rather than one of its own.
    const int narrowLine = __LINE__ + 1;
    FormatEngineErrorNarrow(nullptr, ENGINE_CORRUPT_LOG, "x", nullptr);
    EXPECT_EQ(LastCorruptionSite().line, narrowLine);
    EXPECT_EQ(LastCorruptionSite().code, ENGINE_CORRUPT_LOG);
}
#endif

TEST(CoreMessages, LongStringsAreStoredWhole) {
    MetaData record;
    // 5000 units are far more than the other cases use, so a text cut to a fixed size would no
    // longer equal the expected one.
    const std::u16string path(5000, u'p');
    FormatWindowsError(&record, 2, path.c_str());
    EXPECT_EQ(std::u16string(record.errorText), u"The system cannot find file \"" + path + u"\".");
}

TEST(CoreMessages, NarrowStringsAreReadAsUtf8) {
    MetaData record;
    // The input covers three cases. The bytes C3 A9 form one character, U+00E9. The four bytes
    // from F0 form U+1F600, which takes two UTF-16 units. The lone FF can't occur in UTF-8 and is
    // carried over as the character of the same value, U+00FF, so bad input neither fails the call
    // nor cuts the text. The spaces also end the hex escapes before them.
    EXPECT_EQ(
        FormatEngineErrorNarrow(&record, ENGINE_INVALID_SEARCH, "caf\xC3\xA9 \xF0\x9F\x98\x80 \xFF", nullptr),
        0x10000003Full);
    EXPECT_EQ(
        std::u16string(record.errorText),
        u"Unable to complete operation as the search:-\n\"caf\u00e9 \U0001F600 \u00ff\"\r\nis invalid.");
    // A null narrow string must stay null and not become an empty string: code 27 then picks the
    // variant without a table, as it does for the wide form.
    FormatEngineErrorNarrow(&record, ENGINE_OBJECT_LOCK, nullptr, nullptr, 4);
    EXPECT_EQ(std::u16string(record.errorText), u"Unable to gain lock on object 4.");
}

TEST(CoreMessages, ExtremeIntegersDoNotOverflow) {
    MetaData record;
    // A negative i2 is printed without its sign, as -4 becomes "4 bytes too short". INT64_MIN has
    // no positive counterpart in 64 bits, so it's expected to come out unchanged, with its minus
    // sign.
    FormatEngineError(&record, ENGINE_FIELD_FORMAT, u"T", u"F", 1, INT64_MIN);
    EXPECT_EQ(std::u16string(record.errorText),
              u"Within table \"T\", the format of variable field \"F\" is invalid.\r\nObjectID 1 is "
              u"-9223372036854775808 bytes too short");
    // The index is printed as i1 + 1, so 0 reads "index 1". For INT64_MAX the sum doesn't fit, and
    // the expected text is the value wrapped round to the lowest one.
    FormatEngineError(&record, ENGINE_SEGMENT_COUNT, nullptr, nullptr, INT64_MAX);
    EXPECT_EQ(
        std::u16string(record.errorText),
        u"Unable to use table schema as it contains an invalid segment count in index -9223372036854775808.");
}

} // namespace
