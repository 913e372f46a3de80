// Diagnostic texts: every message variant against its exact text, the scanner texts, parse
// errors and the scratch text's capacities and aliasing.
#include "script/value/diagnostics.h"
#include "script/value/scanner.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Copies each char into one char16_t without decoding, which is right for the ASCII texts in these
// tables. A row with UTF-8 text would come out as one unit per byte, so give such a row a UTF-16
// literal and another comparison.
std::u16string WidenText(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// One row is one call: the first five fields are passed on in this order and the last is the whole
// expected result. Adding a message means adding a row for each form the text can take, since a
// null string or a zero position often selects another wording.
struct Golden {
    // The number has a meaning only together with the function called. Code 2 is a doubly defined
    // variable in kScript but a file that cannot be found in kWindows, so a row must stay in its
    // own table.
    uint32_t code;
    // Null is passed on as a null pointer and means that the string is absent. Depending on the
    // code it drops a clause, picks a shorter sentence or prints (null).
    const char16_t* s1;
    // Where a message joins both strings, the row shows how. For script code 19, "NS" and "C" give
    // NS::C, while "C" with null here gives plain C and no separator.
    const char16_t* s2;
    // Together with i2 this decides whether a position is printed. For script code 3 the pair 0, 0
    // leaves the position out, but 0, 7 prints "line = 7, char = 0", so one value other than zero
    // is enough. Some codes use the number differently: 255 with code 21 appears as the
    // hexadecimal ff.
    int32_t i1;
    int32_t i2;
    // Compared in full, so spelling, punctuation and line breaks all count. Changing a message in
    // the program means changing its row here in the same way.
    const char* text;
};

// String1 is the file "F", String2 the token "T"; Integer1 5 (char), Integer2 3 (line).
const Golden kScript[] = {
    {1, u"F", u"T", 5, 3, "Use of named constant \"T\" in file F on line 3 and char 5.\r\nHas already been defined in a different context."},
    {1, u"F", u"T", 0, 0, "Use of named constant \"T\" in file F.\r\nHas already been defined in a different context."},
    {2, u"F", u"T", 5, 3, "Variable Name \"T\" has already been defined,\r\nin file F,\r\nline = 3, char = 5."},
    {2, nullptr, u"x", 5, 3, "Variable Name \"x\" has already been defined,\r\nline = 3, char = 5."},
    {2, u"F", u"T", 0, 0, "Variable Name \"T\" has already been defined,\r\nin file F."},
    {2, nullptr, u"x", 0, 0, "Variable Name \"x\" has already been defined."},
    {3, u"F", u"T", 5, 3, "Method \"T\" has already been defined,\r\nin file F,\r\nline = 3, char = 5."},
    {3, nullptr, u"T", 0, 7, "Method \"T\" has already been defined,\r\nline = 7, char = 0."},
    {3, u"F", u"T", 0, 0, "Method \"T\" has already been defined,\r\nin file F."},
    {3, nullptr, u"T", 0, 0, "Method \"T\" has already been defined."},
    {16, u"ns::m", nullptr, 2, 1, "Call to undefined id method:-\r\nns::m"},
    {16, nullptr, nullptr, -1, -1, "Call to undefined id method, input count = -1, output count = -1"},
    {16, nullptr, nullptr, 2, 1, "Call to undefined id method"},
    {17, u"S::m", nullptr, -1, -1, "Call to undefined static method:-\r\nS::m"},
    {17, u"S::m", nullptr, 2, 1, "Call to undefined static method:-\r\nS::m, input count = 2, output count = 1"},
    {17, nullptr, nullptr, 2, 1, "Call to undefined static method, input count = 2, output count = 1"},
    {18, u"m", nullptr, 0, 0, "Call to undefined named method:-\r\nm"},
    {18, nullptr, nullptr, -1, -1, "Call to undefined named method, input count = -1, output count = -1"},
    {18, nullptr, nullptr, 0, 0, "Call to undefined named method"},
    {19, u"NS", u"C", 42, 0, "Use of undefined named constant \"NS::C\", resourceID = 42"},
    {19, u"C", nullptr, 42, 0, "Use of undefined named constant \"C\", resourceID = 42"},
    {20, nullptr, nullptr, 0, 0, "Use of unknown resource"},
    {21, nullptr, nullptr, 255, 0, "Call to undefined C statement ff"},
    {22, u"v", nullptr, 0, 0, "Use of undefined variable \"v\""},
    {22, nullptr, nullptr, 0x4e, 0, "Use of undefined variable 0x4e"},
    {23, u"m", nullptr, 0, 0, "Attempting to use undefined named method m"},
    {24, u"F", u"T", 5, 3, "Missing paramater value at:- T.\r\nFound in file - F,\r\nline = 3, char = 5."},
    {25, u"F", u"T", 5, 3, "Missing left hand side paramater value for:- T.\r\nFound in file - F,\r\nline = 3, char = 5."},
    {26, u"F", u"T", 5, 3, "Missing right hand side paramater value for:- T.\r\nFound in file - F,\r\nline = 3, char = 5."},
    {27, u"m(x)", nullptr, 0, 0, "Call to undefined method parameter:-\r\nm(x)\r\nPlease double check parameter types"},
    {27, nullptr, nullptr, -1, -1, "Call to undefined named method, input count = -1, output count = -1\r\nPlease double check parameter types"},
    {27, nullptr, nullptr, 0, 0, "Call to undefined named method, please double check parameter types"},
    {28, u"F", u"T", 5, 3, "Attempting to use undefined static method T.\r\nFound in file - F,\r\nline = 3, char = 5."},
    {30, u"F", u"T", 5, 3, "Illegal Token \"T\".\r\nFound in file - F,\r\nline = 3, char = 5."},
    {31, u"F", u"T", 5, 3, "Illegal method syntax \"T\".\r\nFound in file - F,\r\nline = 3, char = 5."},
    {32, u"F", u"T", 5, 3, "Illegal property syntax \"T\".\r\nOnly a method that returns one and only one parameter my be used as a property.\r\nFound in file - F,\r\nline = 3, char = 5."},
    {33, u"P", nullptr, 0, 0, "Invalid permission to access \"P\"."},
    {35, nullptr, u"T", 0, 0, "Invalid Parameter for operation to complete."},
    {35, u"F", nullptr, 0, 0, "Invalid Parameter for operation to complete.\r\n\"F\""},
    {35, u"F", u"T", 5, 3, "Invalid Parameter for operation to complete \"T\".\r\nFound in file - F,\r\nline = 3, char = 5."},
    {36, u"F", u"T", 5, 3, "Syntax error, unable to find matching brace for \"T\".\r\nFound in file - F,\r\nline = 3, row = 5."},
    {37, u"F", u"T", 5, 3, "Operator is incomplete \"T\".\r\nFound in file - F,\r\nline = 3, char = 5."},
    {38, u"F", u"T", 5, 3, "Incorrect version request T.\r\nFound in file - F,\r\nline = 3, char = 5."},
    {39, u"L", nullptr, 0, 0, "Unable to link to L in order to complete operation."},
    {39, nullptr, nullptr, 0, 0, "Unable to link to required library in order to complete operation."},
    {40, u"L", nullptr, 0, 0, "Unable to link to library symbol L in order to complete operation."},
    {40, nullptr, nullptr, 0, 0, "Unable to link to required library symbol in order to complete operation."},
    {41, nullptr, nullptr, 0, 0, "Null Reference encountered - unable to assign value to null variable."},
    {43, u"F", u"T", 5, 3, "Declared TVariable is required for result - \"T\".\r\nFound in file - F,\r\nline = 3, char = 5."},
    {44, u"F", u"T", 5, 3, "Too many parameters for method call \"T\".\r\nFound in file - F,\r\nline = 3, char = 5."},
    {46, nullptr, nullptr, 0, 0, "Wendal has been shutdown externally from the executing script."},
    {0x1001, u"F", nullptr, 0, 0, "Parsing error - unexpected end of file \"F\""},
    {0x1001, u"F", u"T", 0, 0, "Parsing error - unexpected end of file \"T\" from:-\r\nF"},
    {0x1001, u"F", nullptr, 5, 3, "Parsing error - unexpected end of file \"F\",\r\nline = 3, char = 5."},
    {0x1001, u"F", u"T", 5, 3, "Parsing error - unexpected end of file \"T\" from:-\r\nF,\r\nline = 3, char = 5."},
    {0x1009, u"F", nullptr, 0, 0, "Parsing error - non terminated string \"F\""},
    {0x1009, u"F", u"T", 0, 0, "Parsing error - non terminated string \"T\" from:-\r\nF"},
    {0x1009, u"F", nullptr, 5, 3, "Parsing error - non terminated string \"F\",\r\nline = 3, char = 5."},
    {0x1009, u"F", u"T", 5, 3, "Parsing error - non terminated string \"T\" from:-\r\nF,\r\nline = 3, char = 5."},
    {0x100A, u"F", u"T", 5, 3, "Illegal string escape token \"T\".\r\nFound in file - F,\r\nline = 3, char = 5."},
    {0x100F, u"F", nullptr, 0, 0, "Parsing error - static constant not found \"F\""},
    {0x100F, u"F", u"T", 0, 0, "Parsing error - static constant not found \"T\" from:-\r\nF"},
    {0x100F, u"F", nullptr, 5, 3, "Parsing error - static constant not found \"F\",\r\nline = 3, char = 5."},
    {0x100F, u"F", u"T", 5, 3, "Parsing error - static constant not found \"T\" from:-\r\nF,\r\nline = 3, char = 5."},
    // A structure text that nests too deeply (or leaves an element open) names that cause.
    {0x100B, u"F", nullptr, 0, 0, "Parsing error - element not closed or nested too deeply \"F\""},
    {0x100B, u"F", u"T", 0, 0, "Parsing error - element not closed or nested too deeply \"T\" from:-\r\nF"},
    {0x100B, u"F", nullptr, 5, 3, "Parsing error - element not closed or nested too deeply \"F\",\r\nline = 3, char = 5."},
    {0x100B, u"F", u"T", 5, 3, "Parsing error - element not closed or nested too deeply \"T\" from:-\r\nF,\r\nline = 3, char = 5."},
    {4, nullptr, u"T", 1, 2, "Unknown Brannock Script error code 4.\r\nString1 = (null).\r\nString2 = T.\r\nInteger1 = 1, Integer2 = 2"},
    {29, u"F", nullptr, 0, 0, "Unknown Brannock Script error code 29.\r\nString1 = F.\r\nString2 = (null).\r\nInteger1 = 0, Integer2 = 0"},
    {45, nullptr, nullptr, 0, 0, "Unknown Brannock Script error code 45.\r\nString1 = (null).\r\nString2 = (null).\r\nInteger1 = 0, Integer2 = 0"},
    {8, nullptr, nullptr, 0, 0, "Unknown Brannock Script error code 8.\r\nString1 = (null).\r\nString2 = (null).\r\nInteger1 = 0, Integer2 = 0"},
    {0x1003, nullptr, nullptr, 0, 0, "Unknown Brannock Script error code 4099.\r\nString1 = (null).\r\nString2 = (null).\r\nInteger1 = 0, Integer2 = 0"},
    {0xFFFFFFFFu, nullptr, nullptr, 0, 0, "Unknown Brannock Script error code -1.\r\nString1 = (null).\r\nString2 = (null).\r\nInteger1 = 0, Integer2 = 0"},
};

// Same row layout as kScript, with Windows and WinSock error numbers as codes. Line breaks differ
// between messages: code 27 puts a lone \n before the string, while code 32 uses \r\n, and each
// row pins the one in use. The last row uses a code without a text of its own, 122, to pin the
// fallback that lists the code, both strings and both integers.
const Golden kWindows[] = {
    {2, u"a.qsc", nullptr, 0, 0, "The system cannot find file \"a.qsc\"."},
    {3, u"a.qsc", nullptr, 0, 0, "The directory path for file \"a.qsc\" does not exist."},
    {5, u"a.qsc", nullptr, 0, 0, "Unable to access file \"a.qsc\" - access denied."},
    {6, u"a.qsc", nullptr, 0, 0, "Invaild handle given for operation to complete.\r\nFile name: \"a.qsc\"."},
    {7, u"a.qsc", nullptr, 0, 0, "The storage control blocks were destroyed.\r\nFile \"a.qsc\" is corrupt.."},
    {8, nullptr, nullptr, 0, 0, "Unable to allocate enough memory to complete operation."},
    {27, u"d", nullptr, 0, 0, "The drive cannot find the sector requested.\nd"},
    {27, nullptr, nullptr, 0, 0, "The drive cannot find the sector requested."},
    {32, u"/d/", u"f", 0, 0, "Unable to access file - \"/d/f\".\r\nBecause it is being used by another process."},
    {32, u"/d/f", nullptr, 0, 0, "Unable to access file - \"/d/f\".\r\nBecause it is being used by another process."},
    {33, u"f", nullptr, 0, 0, "Unable to access file - \"f(null)\".\r\nFile is locked by another process."},
    {38, u"/d/", u"f", 0, 0, "Unexpected end of file in - \"/d/f\".\r\nPossible file corruption."},
    {80, u"f", nullptr, 0, 0, "Unable to create file f - file already exists."},
    {85, u"lbl", nullptr, 0, 0, "Unable to assign label lbl - it's already assigned."},
    {85, nullptr, nullptr, 0, 0, "Object already exists."},
    {87, u"CreateFile", nullptr, 0, 0, "Invaild parameter given to windows API functon:-\r\nCreateFile."},
    {87, nullptr, nullptr, 0, 0, "Invaild parameter given to windows API functon."},
    {112, nullptr, nullptr, 0, 0, "There is not enough space on the disk to complete the operation."},
    {127, u"p", nullptr, 0, 0, "Unable to find procedure \"p\"."},
    {131, u"/d/", u"f", 0, 0, "An attempt was made to move the file pointer\r\nbefore the beginning of file:- \"/d/f\"."},
    {158, nullptr, nullptr, 0, 0, "Unable to unlock segment, it is already unlocked."},
    {258, nullptr, nullptr, 0, 0, "Unable to complete operation, have timed out."},
    {1001, nullptr, nullptr, 0, 0, "Recursion too deep, the value is nested too deeply to complete operation."},
    {1113, u"x", nullptr, 0, 0, "Illegal UTF character found for transalation.\nx"},
    {1113, nullptr, nullptr, 0, 0, "Illegal UTF character found for transalation."},
    {1224, u"/d/", u"f", 0, 0, "The requested operation cannot be performed on \"/d/f\"\nwith a user-mapped section open."},
    {10038, nullptr, nullptr, 0, 0, "An operation was attempted on something that is not a socket."},
    {10043, u"h", u"80", 0, 0, "The requested protocol has not been configured into the system, or no implementation for it exists.\nURL:- h; port:- 80"},
    {10051, u"h", u"80", 0, 0, "A socket operation was attempted to an unreachable network.\nURL:- h; port:- 80"},
    {10053, nullptr, nullptr, 0, 0, "An established connection was aborted by the software in your host machine."},
    {10054, nullptr, nullptr, 0, 0, "An existing connection was forcibly closed by the remote host."},
    {10060, u"h", u"80", 0, 0, "A connection attempt failed because the connected party did not properly respond after a period of time,\nor established connection failed because connected host has failed to respond.\nURL:- h; port:- 80"},
    {10060, nullptr, u"80", 0, 0, "A connection attempt failed because the connected party did not properly respond after a period of time,\nor established connection failed because connected host has failed to respond."},
    {10061, u"h", u"80", 0, 0, "No connection could be made because the target machine actively refused it.\r\nURL:- h; port:- 80"},
    {10093, nullptr, nullptr, 0, 0, "Unable to use WinSock2 library as it has failed to initialize correctly."},
    {11001, u"h", nullptr, 0, 0, "DNS lookup error, host is unknown or unreachable - h."},
    {11001, nullptr, nullptr, 0, 0, "DNS lookup error, host is unknown or unreachable."},
    {11002, nullptr, nullptr, 0, 0, "This is usually a temporary error during hostname resolution and means that the local server did not receive a response from an authoritative server."},
    {122, u"a", u"b", -3, 4, "Unknown Windows error code 122.\r\nString1 = a.\r\nString2 = b.\r\nInteger1 = -3, Integer2 = 4"},
};

// Each row gets a fresh text from NewScriptErrorMessage, which is compared as a whole with the
// row's text. A mismatch doesn't end the loop, so one run reports all the wrong rows.
TEST(Diagnostics, EveryScriptMessage) {
    for (const Golden& g : kScript) {
        // The returned array belongs to the caller and is released with delete[], hence the array
        // form of unique_ptr. It is freed at the end of each pass.
        std::unique_ptr<char16_t[]> text(NewScriptErrorMessage(g.code, g.s1, g.s2, g.i1, g.i2));
        // Must stop the test here, because building a u16string from a null pointer on the next
        // line would be undefined behaviour.
        ASSERT_NE(text, nullptr);
        // Several rows share a code, so the code printed on failure names a group of rows. The two
        // texts in the failure output tell which of them it was.
        EXPECT_EQ(std::u16string(text.get()), WidenText(g.text)) << g.code;
    }
}

// Works like the script test but calls NewWindowsErrorMessage, whose parameters have the same
// order. That is why both tables can share the Golden type.
TEST(Diagnostics, EveryWindowsMessage) {
    for (const Golden& g : kWindows) {
        std::unique_ptr<char16_t[]> text(NewWindowsErrorMessage(g.code, g.s1, g.s2, g.i1, g.i2));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::u16string(text.get()), WidenText(g.text)) << g.code;
    }
}

// Checks that the buffer is sized from the strings passed in and not from a fixed maximum. Code 4
// has no text of its own, so its fallback prints both strings and both integers, which makes all
// four arguments add to the length.
TEST(Diagnostics, LongStringsFitTheirBuffer) {
    const std::u16string longText(5000, u'w');
    // INT32_MIN is the longest 32-bit value in decimal, with 11 characters including the sign.
    // Using it twice asks for the most room the two numbers can need.
    std::unique_ptr<char16_t[]> text(NewScriptErrorMessage(4, longText.c_str(), longText.c_str(), INT32_MIN, INT32_MIN));
    ASSERT_NE(text, nullptr);
    const std::u16string s(text.get());
    // The expected size is the two strings of 5000 characters plus the fixed text with both
    // strings left out. A text cut short anywhere changes the sum, so comparing lengths is enough
    // to notice it.
    EXPECT_EQ(s.size(), 10000 + WidenText("Unknown Brannock Script error code 4.\r\nString1 = .\r\nString2 = .\r\nInteger1 = "
                                      "-2147483648, Integer2 = -2147483648")
                                    .size());
}

// ScanErrorText has its own wording, separate from NewScriptErrorMessage. Code 0x1009 is a new
// line in a single line string here but a non terminated string there, 0x1003 has a text only
// here, and 0x100F only there. The rows run through 0x1001 to 0x1010 without a gap, so codes that
// must fall back to "unknown error code" are pinned too.
TEST(Diagnostics, ScanErrorTexts) {
    const struct {
        uint32_t code;
        const char* text;
    } cases[] = {{0x1001, "unexpected end of file"},
                 {0x1002, "expected method keyword not found"},
                 {0x1003, "expected character not found"},
                 {0x1004, "expected integer not found"},
                 {0x1005, "unknown error code"},
                 {0x1006, "unknown error code"},
                 {0x1007, "expected name not found"},
                 {0x1008, "expected string not found"},
                 {0x1009, "new line character found in single line string"},
                 {0x100A, "bad exscape character"},
                 {0x100B, "expected end of element not found"},
                 {0x100C, "unknown error code"},
                 {0x100D, "unknown error code"},
                 {0x100E, "unexpected characture in string"},
                 {0x100F, "unknown error code"},
                 {0x1010, "unknown error code"},
                 {0, "unknown error code"},
                 {2, "unknown error code"}};
    // The result is copied and not freed, unlike the texts from the two New functions, which the
    // caller owns.
    for (const auto& c : cases) EXPECT_EQ(std::u16string(ScanErrorText(c.code)), WidenText(c.text)) << c.code;
}

// FormatParseError formats in the manner of printf into a new array and hands it back through the
// first parameter. The test frees the array with delete[] after each check, before the next call
// stores another pointer in the same variable.
TEST(Diagnostics, FormatParseError) {
    char16_t* text = nullptr;
    // A code other than zero is added after the message as a space, a line break and "Error ID = "
    // with the number in decimal. Here 4097 is the decimal form of 0x1001.
    EXPECT_EQ(FormatParseError(&text, 4097, u"Pass error %s - line %d, column %d.", u"xy", 3, 14), 0);
    EXPECT_EQ(std::u16string(text), u"Pass error xy - line 3, column 14. \nError ID = 4097");
    delete[] text;
    // Code 0 adds no trailer, so the text ends with the formatted message. A null argument for %s
    // is printed as (null), and %% gives a single percent sign.
    EXPECT_EQ(FormatParseError(&text, 0, u"%s at %.1f %% done", nullptr, 2.5), 0);
    EXPECT_EQ(std::u16string(text), u"(null) at 2.5 % done");
    delete[] text;
    // With an empty format the trailer stands alone, without the space and line break that
    // otherwise separate it from a message.
    EXPECT_EQ(FormatParseError(&text, 4101, u""), 0);
    EXPECT_EQ(std::u16string(text), u"Error ID = 4101");
    delete[] text;
    // A null format is accepted and gives the same result as an empty one, so a caller with
    // nothing but a code can use this function.
    EXPECT_EQ(FormatParseError(&text, 4101, nullptr), 0);
    EXPECT_EQ(std::u16string(text), u"Error ID = 4101");
    delete[] text;
    // Here %s takes UTF-16 text, while %hs and %S both take 8-bit text. The number needs more than
    // 32 bits, so %lld must read a full 64-bit argument; reading less would also put the string
    // arguments after it out of step.
    EXPECT_EQ(FormatParseError(&text, 0, u"%lld %hs %S", 1234567890123LL, "n", "m"), 0);
    EXPECT_EQ(std::u16string(text), u"1234567890123 n m");
    delete[] text;
}

// Capacity() counts characters including the terminator, and Set rounds it up to a multiple of 64.
// A text of 63 characters needs 64 places and fits the first step; one of 64 needs 65 and gets
// 128. The second argument of Set and Append is a length, where 0 means up to the terminator.
TEST(ScratchText, Capacities) {
    ScratchText s;
    // A new object owns no buffer, and appending null doesn't create one. Callers can therefore
    // get null from Buffer() until some text has been set.
    EXPECT_EQ(s.Buffer(), nullptr);
    EXPECT_EQ(s.Append(nullptr, 0), nullptr);
    const std::u16string t64(64, u'a'), t63(63, u'b');
    ASSERT_NE(s.Set(t64.c_str(), 0), nullptr);
    EXPECT_EQ(s.Capacity(), 128u);
    ScratchText small;
    ASSERT_NE(small.Set(t63.c_str(), 0), nullptr);
    EXPECT_EQ(small.Capacity(), 64u);
    // Setting an empty string still allocates the first step of 64 and writes the terminator.
    // Buffer() then gives a valid empty string, unlike that of a new object.
    ScratchText empty;
    ASSERT_NE(empty.Set(u"", 0), nullptr);
    EXPECT_EQ(empty.Capacity(), 64u);
    EXPECT_EQ(empty.Buffer()[0], 0);

    // Building a qualified name grows in steps of 64 and then reuses the buffer.
    ScratchText name;
    name.Set(u"ns", 0);
    // The pointer is kept to prove that the next Append works in place: "ns::name" needs 9 places
    // of 64. It must not be used after the later Append of 63 characters, which may move the text.
    char16_t* first = name.Append(u"::", 0);
    EXPECT_EQ(name.Append(u"name", 0), first);
    EXPECT_EQ(std::u16string(first), u"ns::name");
    // 8 characters present, 63 added and the terminator make 72, which is over 64 and so moves to
    // the next step of 128. The returned pointer is the one to use from here on.
    char16_t* grown = name.Append(t63.c_str(), 0);
    EXPECT_EQ(grown, name.Buffer());
    EXPECT_EQ(name.Capacity(), 128u);
    // Appending null changes nothing and returns the current buffer.
    EXPECT_EQ(name.Append(nullptr, 0), name.Buffer());
    EXPECT_EQ(std::u16string(name.Set(u"abcdef", 3)), u"abc");

    // From source: up to the line end or 32 characters; an exact buffer when it must grow.
    ScratchText src;
    // The first \r ends the text, so "abc" is taken and "xyz" is left. The buffer gets 4 places,
    // three characters and the terminator, because this path doesn't round up to 64.
    const std::u16string line = u"abc\r\nxyz";
    EXPECT_EQ(std::u16string(src.SetFromSource(line.data(), line.data() + line.size(), 0)), u"abc");
    EXPECT_EQ(src.Capacity(), 4u);
    const std::u16string forty(40, u'q');
    // A length of 0 means the limit of 32 here, so 32 of the 40 characters are copied. That needs
    // 33 places, and the buffer of 4 is replaced by one of exactly 33.
    EXPECT_EQ(std::u16string(src.SetFromSource(forty.data(), forty.data() + 40, 0)), std::u16string(32, u'q'));
    EXPECT_EQ(src.Capacity(), 33u);
    // Nine characters are asked for, but the end pointer allows five and wins. They fit the buffer
    // of 33, which is kept and does not shrink.
    EXPECT_EQ(std::u16string(src.SetFromSource(forty.data(), forty.data() + 5, 9)), u"qqqqq");
    EXPECT_EQ(src.Capacity(), 33u);

    // Reserve keeps the text only while the buffer is large enough. Ten characters fit the 64
    // places that Set made, so "keep" survives; 64 characters plus the terminator need 128, and
    // the new buffer starts empty. Code that needs the old text must save it before such a call.
    ScratchText r;
    r.Set(u"keep", 0);
    EXPECT_EQ(std::u16string(r.Reserve(10)), u"keep");
    char16_t* big = r.Reserve(64);
    EXPECT_EQ(r.Capacity(), 128u);
    EXPECT_EQ(big[0], 0);
}

// The source pointer may point into the object's own buffer, so the text has to be read before
// that buffer is released or overwritten. The cases cover growing, moving text to the front, a
// limited append and SetFromSource.
TEST(ScratchText, TextInsideTheBufferIsCopiedFirst) {
    ScratchText s;
    // 60 characters fit the first buffer of 64, but doubling them needs 121 places. Growth is thus
    // certain, and the source lies in the buffer being replaced.
    const std::u16string t60(60, u'z');
    s.Set(t60.c_str(), 0);
    // Appending the buffer to itself forces a new buffer; the text must still come across.
    char16_t* grown = s.Append(s.Buffer(), 0);
    EXPECT_EQ(std::u16string(grown), std::u16string(120, u'z'));
    s.Set(u"hello world", 0);
    // The source starts 6 characters into the buffer that receives it, so "world" moves to the
    // front of its own storage.
    EXPECT_EQ(std::u16string(s.Set(s.Buffer() + 6, 0)), u"world");
    // The length limits what is taken from the source, not the size of the result: three
    // characters of "world" are added to all five.
    EXPECT_EQ(std::u16string(s.Append(s.Buffer(), 3)), u"worldwor");
    std::u16string wide(300, u'k');
    s.Set(wide.c_str(), 0);
    // Both pointers lie in the buffer that is being set. The four characters between them must
    // come through although the target is the same storage.
    EXPECT_EQ(std::u16string(s.SetFromSource(s.Buffer() + 1, s.Buffer() + 5, 0)), u"kkkk");
}

} // namespace
