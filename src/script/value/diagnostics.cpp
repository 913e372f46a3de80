// Diagnostic texts: message selection per code, formatting through the C-runtime layer, the
// scanner texts, parse-error texts and the scratch text.
#include "script/value/diagnostics.h"

#include "platform/crt.h"
#include "script/value/scanner.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string_view>

namespace {

// The arguments of a message, in the order its conversions take them.
enum Arg : uint8_t { END, S1, S2, I1, I2, CODE };

// One message text with the arguments its conversions take, in order. Slots left out of args are
// zero, which is END, so Build stops there; a message that fills all five has no END and Build
// stops at the end of the array. Nothing checks the format against args: a %s must meet S1 or S2,
// and a %d or %x must meet I1, I2 or CODE.
struct Message {
    const char16_t* format;
    Arg args[5];
};

// The caller's code, strings and numbers, gathered so that choosing a message and filling it in
// work from the same values. The strings are borrowed pointers and may be null; several messages
// are chosen by which of them is null.
struct Report {
    uint32_t code;
    const char16_t* s1;
    const char16_t* s2;
    int32_t i1;
    int32_t i2;
    bool Position() const { return i1 != 0 || i2 != 0; }
    bool BothMinusOne() const { return i1 == -1 && i2 == -1; }
};

// Tail shared by messages with a source position. It is a macro so that it joins the neighbouring
// literal at compile time. Its three conversions take the file, the line and the char, which
// Source supplies as S1, I2 and I1.
#define FOUND_IN u".\r\nFound in file - %s,\r\nline = %d, char = %d."
constexpr Message kSourceArgs{nullptr, {S2, S1, I2, I1}};

// Gives a message the argument order of a source error: the offending text (string2), the file
// (string1), the line (integer2), the char (integer1). With integer1 = 7 and integer2 = 42 the
// text ends in "line = 42, char = 7.". Use it only for formats with two %s followed by two %d.
constexpr Message Source(const char16_t* format) {
    return Message{format, {S2, S1, I2, I1}};
}

// The four forms of a "Parsing error" message.
struct ParsingForms {
    // The order of these members is the order in which PARSING_FORMS lists its initialisers, so
    // both must change together.
    Message plain, from, line, fromLine;
};
// The quoted text changes its source between the forms: with one string it is string1, but in the
// "from" forms it is string2 and string1 moves behind "from:-". The text parameter has to be a
// UTF-16 literal, because it is joined to the literals around it.
#define PARSING_FORMS(text)                                                                                  \
    ParsingForms {                                                                                           \
        {u"Parsing error - " text u" \"%s\"", {S1}}, {u"Parsing error - " text u" \"%s\" from:-\r\n%s", {S2, S1}}, \
            {u"Parsing error - " text u" \"%s\",\r\nline = %d, char = %d.", {S1, I2, I1}},                 \
            {u"Parsing error - " text u" \"%s\" from:-\r\n%s,\r\nline = %d, char = %d.", {S2, S1, I2, I1}}  \
    }
constexpr ParsingForms kEndOfFile = PARSING_FORMS(u"unexpected end of file");
constexpr ParsingForms kOpenString = PARSING_FORMS(u"non terminated string");
constexpr ParsingForms kNoConstant = PARSING_FORMS(u"static constant not found");
// The structured-text readers stop with this code at an element that is not closed and where
// the nesting goes deeper than they read (or than the thread's stack holds).
constexpr ParsingForms kNotClosed = PARSING_FORMS(u"element not closed or nested too deeply");

// The four forms of "already defined" (SCRIPT_VARIABLE_REDEFINED and SCRIPT_METHOD_REDEFINED).
struct DefinedForms {
    // Same rule as for the parsing forms: the members stand in the order in which DEFINED_FORMS
    // fills them.
    Message fileLine, line, file, plain;
};
// Here the defined name is string2 in all four forms and string1 is the file, so a caller without
// a file still passes the name as string2.
#define DEFINED_FORMS(what)                                                                                 \
    DefinedForms {                                                                                          \
        {what u" \"%s\" has already been defined,\r\nin file %s,\r\nline = %d, char = %d.", {S2, S1, I2, I1}}, \
            {what u" \"%s\" has already been defined,\r\nline = %d, char = %d.", {S2, I2, I1}},            \
            {what u" \"%s\" has already been defined,\r\nin file %s.", {S2, S1}},                           \
            {what u" \"%s\" has already been defined.", {S2}}                                               \
    }
constexpr DefinedForms kVariableDefined = DEFINED_FORMS(u"Variable Name");
constexpr DefinedForms kMethodDefined = DEFINED_FORMS(u"Method");

// The three forms of an undefined method called by id or name (SCRIPT_UNDEFINED_ID_METHOD and
// SCRIPT_UNDEFINED_NAMED_METHOD).
struct UndefinedForms {
    Message named, counts, plain;
};
#define UNDEFINED_FORMS(kind)                                                                               \
    UndefinedForms {                                                                                        \
        {u"Call to undefined " kind u" method:-\r\n%s", {S1}},                                              \
            {u"Call to undefined " kind u" method, input count = %d, output count = %d", {I1, I2}},         \
            {u"Call to undefined " kind u" method", {}}                                                     \
    }
constexpr UndefinedForms kUndefinedId = UNDEFINED_FORMS(u"id");
constexpr UndefinedForms kUndefinedNamed = UNDEFINED_FORMS(u"named");

// Fallback for a code without a case in ScriptMessage. It prints the code and all four arguments,
// so nothing the caller passed is lost. It is one of the two messages that use CODE and fill all
// five slots, and Build handles that order in its last branch.
const Message kUnknownScript{u"Unknown Brannock Script error code %d.\r\nString1 = %s.\r\nString2 = %s.\r\nInteger1 = "
                             u"%d, Integer2 = %d",
                             {CODE, S1, S2, I1, I2}};
const Message kUnknownWindows{u"Unknown Windows error code %d.\r\nString1 = %s.\r\nString2 = %s.\r\nInteger1 = %d, "
                              u"Integer2 = %d",
                              {CODE, S1, S2, I1, I2}};

// The presence of string2 decides between the forms with and without "from", and the position
// decides whether line and char are printed. For example, string2 null with integers 5 and 12
// gives the line form: "line = 12, char = 5.".
const Message& Pick(const ParsingForms& f, const Report& r) {
    if (!r.Position()) return r.s2 ? f.from : f.plain;
    return r.s2 ? f.fromLine : f.line;
}
// Unlike the parsing forms, the choice here hangs on string1, the file; string2, the name, is
// printed in each form.
const Message& Pick(const DefinedForms& f, const Report& r) {
    if (r.Position()) return r.s1 ? f.fileLine : f.line;
    return r.s1 ? f.file : f.plain;
}
const Message& Pick(const UndefinedForms& f, const Report& r) {
    if (r.s1) return f.named;
    return r.BothMinusOne() ? f.counts : f.plain;
}

// Maps a script error code to its message, and for some codes to a variant that suits the
// arguments present. It returns references, which is why the messages are static: they must
// outlive the call so that Build can read them.
const Message& ScriptMessage(const Report& r) {
    static const Message m1pos{u"Use of named constant \"%s\" in file %s on line %d and char %d.\r\nHas already been "
                               u"defined in a different context.",
                               {S2, S1, I2, I1}};
    static const Message m1{u"Use of named constant \"%s\" in file %s.\r\nHas already been defined in a different "
                            u"context.",
                            {S2, S1}};
    static const Message m17a{u"Call to undefined static method:-\r\n%s", {S1}};
    static const Message m17b{u"Call to undefined static method:-\r\n%s, input count = %d, output count = %d",
                              {S1, I1, I2}};
    static const Message m17c{u"Call to undefined static method, input count = %d, output count = %d", {I1, I2}};
    static const Message m19a{u"Use of undefined named constant \"%s::%s\", resourceID = %d", {S1, S2, I1}};
    static const Message m19b{u"Use of undefined named constant \"%s\", resourceID = %d", {S1, I1}};
    static const Message m20{u"Use of unknown resource", {}};
    static const Message m21{u"Call to undefined C statement %x", {I1}};
    static const Message m22a{u"Use of undefined variable \"%s\"", {S1}};
    // Used when the variable has no name to show: integer1 is printed in hexadecimal, so 255
    // appears as 0xff.
    static const Message m22b{u"Use of undefined variable 0x%x", {I1}};
    static const Message m23{u"Attempting to use undefined named method %s", {S1}};
    static const Message m24 = Source(u"Missing paramater value at:- %s" FOUND_IN);
    static const Message m25 = Source(u"Missing left hand side paramater value for:- %s" FOUND_IN);
    static const Message m26 = Source(u"Missing right hand side paramater value for:- %s" FOUND_IN);
    static const Message m27a{u"Call to undefined method parameter:-\r\n%s\r\nPlease double check parameter types",
                              {S1}};
    static const Message m27b{u"Call to undefined named method, input count = %d, output count = %d\r\nPlease double "
                              u"check parameter types",
                              {I1, I2}};
    static const Message m27c{u"Call to undefined named method, please double check parameter types", {}};
    static const Message m28 = Source(u"Attempting to use undefined static method %s" FOUND_IN);
    static const Message m30 = Source(u"Illegal Token \"%s\"" FOUND_IN);
    static const Message m31 = Source(u"Illegal method syntax \"%s\"" FOUND_IN);
    static const Message m32 = Source(u"Illegal property syntax \"%s\".\r\nOnly a method that returns one and only one "
                                      u"parameter my be used as a property.\r\nFound in file - %s,\r\nline = %d, char "
                                      u"= %d.");
    static const Message m33{u"Invalid permission to access \"%s\".", {S1}};
    static const Message m35a{u"Invalid Parameter for operation to complete.", {}};
    static const Message m35b{u"Invalid Parameter for operation to complete.\r\n\"%s\"", {S1}};
    static const Message m35c = Source(u"Invalid Parameter for operation to complete \"%s\"" FOUND_IN);
    static const Message m36 = Source(u"Syntax error, unable to find matching brace for \"%s\".\r\nFound in file - "
                                      u"%s,\r\nline = %d, row = %d.");
    static const Message m37 = Source(u"Operator is incomplete \"%s\"" FOUND_IN);
    static const Message m38 = Source(u"Incorrect version request %s" FOUND_IN);
    static const Message m39a{u"Unable to link to %s in order to complete operation.", {S1}};
    static const Message m39b{u"Unable to link to required library in order to complete operation.", {}};
    static const Message m40a{u"Unable to link to library symbol %s in order to complete operation.", {S1}};
    static const Message m40b{u"Unable to link to required library symbol in order to complete operation.", {}};
    static const Message m41{u"Null Reference encountered - unable to assign value to null variable.", {}};
    static const Message m43 = Source(u"Declared TVariable is required for result - \"%s\"" FOUND_IN);
    static const Message m44 = Source(u"Too many parameters for method call \"%s\"" FOUND_IN);
    static const Message m46{u"Wendal has been shutdown externally from the executing script.", {}};
    static const Message m100A = Source(u"Illegal string escape token \"%s\"" FOUND_IN);

    // The SCAN_ codes of the scanner share this switch with the plain numbers, so both form one
    // code space. A new scanner code equal to a number used here would be a duplicate case and
    // would not compile.
    switch (r.code) {
    case 1: return r.Position() ? m1pos : m1;
    case 2: return Pick(kVariableDefined, r);
    case 3: return Pick(kMethodDefined, r);
    case 16: return Pick(kUndefinedId, r);
    case 17: return r.BothMinusOne() ? m17a : r.s1 ? m17b : m17c;
    case 18: return Pick(kUndefinedNamed, r);
    // The qualified form "%s::%s" needs both parts, so it is taken only when string2 is there;
    // otherwise string1 alone is the name.
    case 19: return r.s2 ? m19a : m19b;
    case 20: return m20;
    case 21: return m21;
    case 22: return r.s1 ? m22a : m22b;
    case 23: return m23;
    case 24: return m24;
    case 25: return m25;
    case 26: return m26;
    case 27: return r.s1 ? m27a : r.BothMinusOne() ? m27b : m27c;
    case 28: return m28;
    case 30: return m30;
    case 31: return m31;
    case 32: return m32;
    case 33: return m33;
    // Three steps of detail: without string1 just the sentence, with string1 alone that text in
    // quotes, and with both strings the full source form. In that last form string2 is the quoted
    // text and string1 becomes the file.
    case 35: return !r.s1 ? m35a : !r.s2 ? m35b : m35c;
    case 36: return m36;
    case 37: return m37;
    case 38: return m38;
    case 39: return r.s1 ? m39a : m39b;
    case 40: return r.s1 ? m40a : m40b;
    case 41: return m41;
    case 43: return m43;
    case 44: return m44;
    case 46: return m46;
    case SCAN_END_OF_TEXT: return Pick(kEndOfFile, r);
    case SCAN_NEW_LINE_IN_STRING: return Pick(kOpenString, r);
    case SCAN_BAD_ESCAPE: return m100A;
    case SCAN_NO_CONSTANT: return Pick(kNoConstant, r);
    case SCAN_ELEMENT_NOT_CLOSED: return Pick(kNotClosed, r);
    default: return kUnknownScript;
    }
}

// Same scheme as ScriptMessage for Windows and Winsock codes, with the same need for static
// messages. The strings run in natural order here, string1 before string2; where a format holds
// "%s%s", the two are joined into one file name.
const Message& WindowsMessage(const Report& r) {
    static const Message w2{u"The system cannot find file \"%s\".", {S1}};
    static const Message w3{u"The directory path for file \"%s\" does not exist.", {S1}};
    static const Message w5{u"Unable to access file \"%s\" - access denied.", {S1}};
    static const Message w6{u"Invaild handle given for operation to complete.\r\nFile name: \"%s\".", {S1}};
    static const Message w7{u"The storage control blocks were destroyed.\r\nFile \"%s\" is corrupt..", {S1}};
    static const Message w8{u"Unable to allocate enough memory to complete operation.", {}};
    static const Message w27a{u"The drive cannot find the sector requested.\n%s", {S1}};
    static const Message w27b{u"The drive cannot find the sector requested.", {}};
    static const Message w32a{u"Unable to access file - \"%s%s\".\r\nBecause it is being used by another process.",
                              {S1, S2}};
    static const Message w32b{u"Unable to access file - \"%s\".\r\nBecause it is being used by another process.", {S1}};
    static const Message w33{u"Unable to access file - \"%s%s\".\r\nFile is locked by another process.", {S1, S2}};
    static const Message w38{u"Unexpected end of file in - \"%s%s\".\r\nPossible file corruption.", {S1, S2}};
    static const Message w80{u"Unable to create file %s - file already exists.", {S1}};
    static const Message w85a{u"Unable to assign label %s - it's already assigned.", {S1}};
    static const Message w85b{u"Object already exists.", {}};
    static const Message w87a{u"Invaild parameter given to windows API functon:-\r\n%s.", {S1}};
    static const Message w87b{u"Invaild parameter given to windows API functon.", {}};
    static const Message w112{u"There is not enough space on the disk to complete the operation.", {}};
    static const Message w127{u"Unable to find procedure \"%s\".", {S1}};
    static const Message w131{u"An attempt was made to move the file pointer\r\nbefore the beginning of file:- "
                              u"\"%s%s\".",
                              {S1, S2}};
    static const Message w158{u"Unable to unlock segment, it is already unlocked.", {}};
    static const Message w258{u"Unable to complete operation, have timed out.", {}};
    // ERROR_STACK_OVERFLOW: the writers and copies of values stop at their nesting bound, or
    // where the thread's stack runs short, with this code.
    static const Message w1001{u"Recursion too deep, the value is nested too deeply to complete operation.", {}};
    static const Message w1113a{u"Illegal UTF character found for transalation.\n%s", {S1}};
    static const Message w1113b{u"Illegal UTF character found for transalation.", {}};
    static const Message w1224{u"The requested operation cannot be performed on \"%s%s\"\nwith a user-mapped section "
                               u"open.",
                               {S1, S2}};
    static const Message s10038{u"An operation was attempted on something that is not a socket.", {}};
    static const Message s10043{u"The requested protocol has not been configured into the system, or no "
                                u"implementation for it exists.\nURL:- %s; port:- %s",
                                {S1, S2}};
    static const Message s10051{u"A socket operation was attempted to an unreachable network.\nURL:- %s; port:- %s",
                                {S1, S2}};
    static const Message s10053{u"An established connection was aborted by the software in your host machine.", {}};
    static const Message s10054{u"An existing connection was forcibly closed by the remote host.", {}};
// The two timeout messages share this text. It is a macro because the longer one appends the
// address line by joining literals, which a constant could not do.
#define TIMED_OUT                                                                                           \
    u"A connection attempt failed because the connected party did not properly respond after a period of " \
    u"time,\nor established connection failed because connected host has failed to respond."
    static const Message s10060a{TIMED_OUT u"\nURL:- %s; port:- %s", {S1, S2}};
    static const Message s10060b{TIMED_OUT, {}};
#undef TIMED_OUT
    static const Message s10061{u"No connection could be made because the target machine actively refused "
                                u"it.\r\nURL:- %s; port:- %s",
                                {S1, S2}};
    static const Message s10093{u"Unable to use WinSock2 library as it has failed to initialize correctly.", {}};
    static const Message s11001a{u"DNS lookup error, host is unknown or unreachable - %s.", {S1}};
    static const Message s11001b{u"DNS lookup error, host is unknown or unreachable.", {}};
    static const Message s11002{u"This is usually a temporary error during hostname resolution and means that the "
                                u"local server did not receive a response from an authoritative server.",
                                {}};
    switch (r.code) {
    case 2: return w2;
    case 3: return w3;
    case 5: return w5;
    case 6: return w6;
    case 7: return w7;
    case 8: return w8;
    case 27: return r.s1 ? w27a : w27b;
    // With string2 the file name is made of two joined parts, such as a folder and a name; without
    // it string1 is the whole name.
    case 32: return r.s2 ? w32a : w32b;
    case 33: return w33;
    case 38: return w38;
    case 80: return w80;
    case 85: return r.s1 ? w85a : w85b;
    case 87: return r.s1 ? w87a : w87b;
    case 112: return w112;
    case 127: return w127;
    case 131: return w131;
    case 158: return w158;
    case 258: return w258;
    case 1001: return w1001;
    case 1113: return r.s1 ? w1113a : w1113b;
    case 1224: return w1224;
    // Winsock codes lie in the 10000 range, apart from the system codes above, so one switch
    // serves both. The digits in the names of the s messages are the values of these constants.
    case WSAENOTSOCK: return s10038;
    case WSAEPROTONOSUPPORT: return s10043;
    case WSAENETUNREACH: return s10051;
    case WSAECONNABORTED: return s10053;
    case WSAECONNRESET: return s10054;
    case WSAETIMEDOUT: return r.s1 ? s10060a : s10060b;
    case WSAECONNREFUSED: return s10061;
    case WSANOTINITIALISED: return s10093;
    case WSAHOST_NOT_FOUND: return r.s1 ? s11001a : s11001b;
    case WSATRY_AGAIN: return s11002;
    default: return kUnknownWindows;
    }
}

// Formats a message into a new buffer sized from its format, its strings and room for five
// numbers and two "(null)" texts.
char16_t* Build(const Message& m, const Report& r) noexcept {
    // The 64 covers what the conversions add beyond the strings. At most three numbers occur, each
    // up to 11 characters ("-2147483648"), and two "(null)" texts of 6, which makes 33 + 12 = 45
    // and leaves room for the NUL.
    const size_t margin = crt::wcslen(m.format) + 64;
    const size_t size = (r.s1 ? crt::wcslen(r.s1) : 0) + (r.s2 ? crt::wcslen(r.s2) : 0) + margin;
    char16_t* text = new (std::nothrow) char16_t[size];
    if (text == nullptr) return nullptr;
    const char16_t* strings[2];
    int32_t numbers[3];
    // Records the kinds of the arguments in order, 's' for a string and 'i' for a number. C++
    // cannot build a variable argument list at run time, so this pattern selects a call with a
    // fixed argument list below.
    char types[6] = {};
    int ns = 0, ni = 0, nt = 0;
    for (const Arg a : m.args) {
        if (a == END) break;
        if (a == S1 || a == S2) {
            // Strings and numbers are collected apart, each in the order of args. For {S2, S1, I2,
            // I1} strings becomes string2, string1, numbers becomes integer2, integer1, and the
            // pattern is "ssii".
            strings[ns++] = a == S1 ? r.s1 : r.s2;
            types[nt++] = 's';
        } else {
            numbers[ni++] = a == I1 ? r.i1 : a == I2 ? r.i2 : static_cast<int32_t>(r.code);
            types[nt++] = 'i';
        }
    }
    // The patterns handled put strings before numbers, apart from the last branch. A message with
    // a new order of kinds needs its own branch here, or it would fall into that last call and
    // pass arguments that do not match its format or were never set.
    const std::string_view pattern(types, nt);
    const char16_t* f = m.format;
    if (pattern == "") crt::swprintf(text, size, f);
    else if (pattern == "s") crt::swprintf(text, size, f, strings[0]);
    else if (pattern == "i") crt::swprintf(text, size, f, numbers[0]);
    else if (pattern == "ss") crt::swprintf(text, size, f, strings[0], strings[1]);
    else if (pattern == "si") crt::swprintf(text, size, f, strings[0], numbers[0]);
    else if (pattern == "ii") crt::swprintf(text, size, f, numbers[0], numbers[1]);
    else if (pattern == "ssi") crt::swprintf(text, size, f, strings[0], strings[1], numbers[0]);
    else if (pattern == "sii") crt::swprintf(text, size, f, strings[0], numbers[0], numbers[1]);
    else if (pattern == "ssii") crt::swprintf(text, size, f, strings[0], strings[1], numbers[0], numbers[1]);
    else crt::swprintf(text, size, f, numbers[0], strings[0], strings[1], numbers[1], numbers[2]); // "issii"
    return text;
}

} // namespace

// The text is a new[] array that the caller owns; the result is null when memory runs out, since
// nothing here throws.
char16_t* NewScriptErrorMessage(uint32_t code, const char16_t* string1, const char16_t* string2, int32_t integer1,
                                int32_t integer2) noexcept {
    const Report r{code, string1, string2, integer1, integer2};
    return Build(ScriptMessage(r), r);
}

// Ownership and failure are as for NewScriptErrorMessage; just the message table differs, so the
// same number can mean different things in the two.
char16_t* NewWindowsErrorMessage(uint32_t code, const char16_t* string1, const char16_t* string2, int32_t integer1,
                                 int32_t integer2) noexcept {
    const Report r{code, string1, string2, integer1, integer2};
    return Build(WindowsMessage(r), r);
}

namespace {

// Room for the out-of-memory text and a trace of some thousand calls (each level copies the
// text so far twice); address space only, its pages are never touched.
constexpr size_t MEMORY_RESERVE_BYTES = size_t{4} << 20;
// Null while no reserve is held, which is so at the start and again after it was spent. The
// pointer owns its block.
std::atomic<char*> memoryReserve{nullptr};

} // namespace

// May be called repeatedly and from several threads: a held reserve is kept, and a spent one is
// allocated anew. A failed allocation is passed over silently and leaves the reserve empty.
void HoldMemoryReserve() noexcept {
    if (memoryReserve.load(std::memory_order_relaxed)) return;
    char* block = new (std::nothrow) char[MEMORY_RESERVE_BYTES];
    char* none = nullptr;
    // Two threads can both find the pointer null and allocate. The exchange lets one block in, and
    // the loser deletes its own, so nothing leaks and no block is replaced while held.
    if (block && !memoryReserve.compare_exchange_strong(none, block)) delete[] block;
}

// Gives the block back to the heap so that the allocations that follow can succeed. The exchange
// hands the pointer to a single caller, so two threads cannot free it twice; for the others
// delete[] of null does nothing.
void SpendMemoryReserve() noexcept {
    delete[] memoryReserve.exchange(nullptr);
}

// Returns string literals, so it needs no memory and the result must not be freed. The wording for
// a code can differ from that of ScriptMessage, for instance for SCAN_ELEMENT_NOT_CLOSED.
const char16_t* ScanErrorText(uint32_t code) {
    switch (code) {
    case SCAN_END_OF_TEXT: return u"unexpected end of file";
    case SCAN_NO_METHOD_KEYWORD: return u"expected method keyword not found";
    case SCAN_CHAR_NOT_FOUND: return u"expected character not found";
    case SCAN_NO_INTEGER: return u"expected integer not found";
    case SCAN_NO_NAME: return u"expected name not found";
    case SCAN_NO_STRING: return u"expected string not found";
    case SCAN_NEW_LINE_IN_STRING: return u"new line character found in single line string";
    case SCAN_BAD_ESCAPE: return u"bad exscape character";
    case SCAN_ELEMENT_NOT_CLOSED: return u"expected end of element not found";
    case SCAN_BAD_STRING_CHAR: return u"unexpected characture in string";
    default: return u"unknown error code";
    }
}

// Works in two passes over the arguments: the first walks the format to measure the space, the
// second prints. The result is 0 even when memory runs out, so a caller has to test *text for
// null. The text is a new[] array owned by the caller; with a null text pointer it is deleted
// again.
int FormatParseError(char16_t** text, uint32_t code, const char16_t* format, ...) {
    // Size: 32 for the code line, the format, and per conversion its string (5 for null),
    // 128 for %f and %g, 32 for any other; "%%" takes no argument.
    size_t size = code != 0 ? 32 : 0;
    va_list args;
    if (format != nullptr) {
        size += crt::wcslen(format);
        va_start(args, format);
        for (const char16_t* p = format; *p != 0; ++p) {
            if (*p != '%') continue;
            ++p;
            // p already stands on the second '%', so the step of the loop moves past the pair and
            // no argument is taken.
            if (*p == '%') continue;
            bool narrow = false, wide64 = false;
            // One loop skips flags, width, precision and size prefixes. The test for 0 has to come
            // first, because wcschr also finds the terminating NUL of its set and would let p run
            // past the end of the format.
            for (; *p != 0 && crt::wcschr(u"-+ #0123456789.*hlIjzt", *p) != nullptr; ++p) {
                // A '*' takes an int of its own from the list. Skipping it here keeps the
                // following va_arg calls in step with the arguments.
                if (*p == '*') (void)va_arg(args, int);
                if (*p == 'h') narrow = true;
                // Notes the 64-bit prefixes such as ll and I64, so that the argument is later
                // taken as long long. A single l stays an int, as long has 32 bits on Windows.
                if ((*p == 'l' && p[1] == 'l') || (*p == '6' && p[1] == '4') || *p == 'z' || *p == 'j' || *p == 't')
                    wide64 = true;
            }
            // The format ended inside a conversion, as in "50%". Leaving here matters, since the
            // ++p of the loop would otherwise step over the NUL.
            if (*p == 0) break;
            // Arguments are taken in order so that string lengths can be measured.
            if (*p == 's' || *p == 'S') {
                // %hs and %S take 8-bit text, a plain %s takes UTF-16. The narrow length in bytes
                // is enough, as no character widens to more units than it has bytes.
                if (narrow || *p == 'S') {
                    const char* s = va_arg(args, const char*);
                    size += s ? std::strlen(s) : 5;
                } else {
                    const char16_t* s = va_arg(args, const char16_t*);
                    // "(null)" has 6 characters; 5 suffice because the two characters of "%s" are
                    // already counted with the format.
                    size += s ? crt::wcslen(s) : 5;
                }
            } else if (*p == 'f' || *p == 'g' || *p == 'F' || *p == 'G' || *p == 'e' || *p == 'E') {
                (void)va_arg(args, double);
                size += 128;
            } else if (*p == 'p') {
                (void)va_arg(args, void*);
                size += 32;
            } else {
                if (wide64) {
                    (void)va_arg(args, long long);
                } else {
                    (void)va_arg(args, int);
                }
                size += 32;
            }
        }
        va_end(args);
    }
    char16_t* out = new (std::nothrow) char16_t[size + 1];
    // Stored before the test for null, so that on failure the caller finds null there and not an
    // old pointer.
    if (text) *text = out;
    if (out == nullptr) return 0;
    out[0] = 0;
    size_t length = 0;
    if (format != nullptr) {
        // The measuring pass has used up the argument list, so it must be started afresh for
        // printing.
        va_start(args, format);
        const int n = crt::vswprintf(out, size + 1, format, args);
        va_end(args);
        // A negative count gives no length, so it is taken from what stands in the buffer; out[0]
        // was set to 0 before printing.
        length = n < 0 ? crt::wcslen(out) : static_cast<size_t>(n);
    }
    if (code != 0) {
        // The separator is added only behind a text. "bad tag" with code 5 gives "bad tag \nError
        // ID = 5", while code 5 alone gives "Error ID = 5". The added part is at most 2 + 11 + 11
        // = 24 characters, within the 32 set aside.
        if (length != 0) crt::wcscat(out, u" \n");
        const size_t used = crt::wcslen(out);
        crt::swprintf(out + used, size + 1 - used, u"Error ID = %d", static_cast<int>(code));
    }
    if (text == nullptr) delete[] out;
    return 0;
}

// ---- Scratch text -------------------------------------------------------------------------

namespace {

// Being greater than n and not merely equal, the result leaves a place for the NUL: 0 and 63 give
// 64, and 64 gives 128.
size_t RoundUp64(size_t n) {
    return (n / 64 + 1) * 64; // the smallest multiple of 64 greater than n
}

} // namespace

ScratchText::~ScratchText() {
    delete[] buffer_;
}

// Allocates and nothing more: the members stay as they are and the new characters are unset.
// Callers copy from the old buffer first and then delete and swap, because the source text may lie
// in it.
char16_t* ScratchText::Replace(size_t capacity) {
    return new (std::nothrow) char16_t[capacity];
}

// Common end of a failed allocation: the old text is dropped too, so the object is empty but
// usable, and the next call allocates afresh. Pointers got earlier from the object are dead
// afterwards.
char16_t* ScratchText::Fail() {
    delete[] buffer_;
    buffer_ = nullptr;
    capacity_ = 0;
    return nullptr;
}

// A count of 0 means up to the NUL, so a counted empty text cannot be asked for. The returned
// pointer belongs to the object and holds until a later call replaces the buffer.
char16_t* ScratchText::Set(const char16_t* text, size_t count) {
    if (text == nullptr) text = u"";
    const size_t n = count != 0 ? count : crt::wcslen(text);
    // Strictly greater, since n characters need n + 1 places. memmove is needed here because the
    // text may be part of this same buffer.
    if (buffer_ != nullptr && capacity_ > n) {
        std::memmove(buffer_, text, n * sizeof(char16_t));
    } else {
        const size_t capacity = RoundUp64(n);
        char16_t* fresh = Replace(capacity);
        if (fresh == nullptr) return Fail();
        std::memcpy(fresh, text, n * sizeof(char16_t)); // the text may lie in the old buffer
        delete[] buffer_;
        buffer_ = fresh;
        capacity_ = capacity;
    }
    buffer_[n] = 0;
    return buffer_;
}

// A null text changes nothing and returns the current buffer, which may itself be null. The end of
// the old text is found by its NUL, so characters placed behind an embedded NUL would be
// overwritten.
char16_t* ScratchText::Append(const char16_t* text, size_t count) {
    if (text == nullptr) return buffer_;
    const size_t n = count != 0 ? count : crt::wcslen(text);
    const size_t old = buffer_ ? crt::wcslen(buffer_) : 0;
    // With a capacity of 64 and 60 characters held, 3 more fit in place (63 and the NUL). Adding 4
    // gives 64, which needs the larger buffer of 128.
    if (buffer_ == nullptr || old + n >= capacity_) {
        const size_t capacity = RoundUp64(old + n);
        char16_t* fresh = Replace(capacity);
        if (fresh == nullptr) return Fail();
        if (old != 0) std::memcpy(fresh, buffer_, old * sizeof(char16_t));
        std::memcpy(fresh + old, text, n * sizeof(char16_t)); // before the old buffer goes
        delete[] buffer_;
        buffer_ = fresh;
        capacity_ = capacity;
    } else {
        std::memmove(buffer_ + old, text, n * sizeof(char16_t));
    }
    buffer_[old + n] = 0;
    return buffer_;
}

// Copies a piece of source text that need not end in a NUL. With a count it takes that many
// characters, cut at end; with 0 it takes at most 32 and stops before a line break, which yields a
// short excerpt of one line.
char16_t* ScratchText::SetFromSource(const char16_t* position, const char16_t* end, size_t count) {
    size_t n = 0;
    if (count != 0) {
        n = end > position ? static_cast<size_t>(end - position) : 0;
        if (n > count) n = count;
    } else {
        while (n < 32 && position + n < end && position[n] != '\r' && position[n] != '\n') ++n;
    }
    if (buffer_ == nullptr || capacity_ <= n) {
        // Sized exactly, without rounding to 64, so a longer text set or appended afterwards
        // allocates again.
        char16_t* fresh = Replace(n + 1);
        if (fresh == nullptr) return Fail();
        std::memcpy(fresh, position, n * sizeof(char16_t));
        delete[] buffer_;
        buffer_ = fresh;
        capacity_ = n + 1;
    } else {
        std::memmove(buffer_, position, n * sizeof(char16_t));
    }
    buffer_[n] = 0;
    return buffer_;
}

// Makes room for count characters and a NUL. A buffer that is large enough is returned with its
// text intact; otherwise the old text is discarded, not copied, and the new buffer starts empty.
char16_t* ScratchText::Reserve(size_t count) {
    if (buffer_ != nullptr && capacity_ > count) return buffer_;
    // Freed before the new allocation, as nothing is carried over. The members are cleared at
    // once, so that a failure below leaves no dangling pointer for the destructor to delete again.
    delete[] buffer_;
    buffer_ = nullptr;
    capacity_ = 0;
    const size_t capacity = RoundUp64(count);
    char16_t* fresh = Replace(capacity);
    if (fresh == nullptr) return nullptr;
    fresh[0] = 0;
    buffer_ = fresh;
    capacity_ = capacity;
    return buffer_;
}
