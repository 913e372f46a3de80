// Diagnostics of the scripting engine: the message texts of script error codes (1-46),
// scanner codes (0x1001-0x1010) and Windows and WinSock codes, the short scanner texts, the
// parse-error texts of the structured-text readers, and the scratch text.
//
// Contract:
//  - Messages are built with the platform layer's UTF-16 printf (crt::swprintf); an absent
//    string prints as "(null)".  Each message is formatted once into one buffer sized before
//    formatting from the lengths of the two strings and the message's own margin.
//  - A "position is known" when Integer1 or Integer2 is not zero.  In the messages with
//    "Found in file - %s", String1 is the source name, String2 the text at the fault, Integer1
//    the character and Integer2 the line (both 1-based).
//  - NewScriptErrorMessage / NewWindowsErrorMessage return a new[] text that the caller
//    delete[]s, or null when out of memory (no exception leaves them).  The reporters that
//    store the text in the engine's last-error value are built on them.
//  - The out-of-memory reserve: a block of memory held while scripts run and given back to the
//    allocator just before running out of memory is reported, so that the error's text and the
//    trace of its calls can be built when the failed work has left nothing free.  One for the
//    process; each run takes it again when it is not held.
//  - ScanErrorText returns a constant text and never fails.
//  - FormatParseError returns 0 and a new[] text (caller delete[]s), null when out of memory.
//  - ScratchText: one reusable UTF-16 buffer, NUL-terminated after every successful operation,
//    valid until the next operation.  Its capacity is a multiple of 64 characters, except
//    after SetFromSource, which may make it exactly as large as its text.  Text handed to Set
//    or Append may lie inside the buffer itself.  Out of memory: the buffer is released and
//    forgotten and the operation returns null; the next one allocates afresh.
#pragma once

#include <cstddef>
#include <cstdint>

// Scanner codes are in scanner.h; the script error codes:
enum ScriptErrorCode : uint32_t {
    SCRIPT_CONSTANT_REDEFINED = 1,
    SCRIPT_VARIABLE_REDEFINED = 2,
    SCRIPT_METHOD_REDEFINED = 3,
    SCRIPT_UNDEFINED_ID_METHOD = 16,
    SCRIPT_UNDEFINED_STATIC_METHOD = 17,
    SCRIPT_UNDEFINED_NAMED_METHOD = 18,
    SCRIPT_UNDEFINED_CONSTANT = 19,
    SCRIPT_UNKNOWN_RESOURCE = 20,
    SCRIPT_UNKNOWN_STATEMENT = 21,
    SCRIPT_UNDEFINED_VARIABLE = 22,
    SCRIPT_UNDEFINED_METHOD_NAME = 23,
    SCRIPT_MISSING_PARAMETER = 24,
    SCRIPT_MISSING_LEFT_OPERAND = 25,
    SCRIPT_MISSING_RIGHT_OPERAND = 26,
    SCRIPT_NO_MATCHING_OVERLOAD = 27,
    SCRIPT_UNDEFINED_STATIC_IN_SOURCE = 28,
    SCRIPT_ILLEGAL_TOKEN = 30,
    SCRIPT_ILLEGAL_METHOD_SYNTAX = 31,
    SCRIPT_ILLEGAL_PROPERTY_SYNTAX = 32,
    SCRIPT_PERMISSION_REFUSED = 33,
    SCRIPT_INVALID_PARAMETER = 35,
    SCRIPT_UNMATCHED_BRACE = 36,
    SCRIPT_INCOMPLETE_OPERATOR = 37,
    SCRIPT_VERSION_NOT_MET = 38,
    SCRIPT_LIBRARY_NOT_LOADED = 39,
    SCRIPT_SYMBOL_NOT_BOUND = 40,
    SCRIPT_NULL_REFERENCE = 41,
    SCRIPT_RESULT_NEEDS_VARIABLE = 43,
    SCRIPT_TOO_MANY_PARAMETERS = 44,
    SCRIPT_STOPPED_BY_HOST = 46,
};

// WinSock codes with texts of their own.
constexpr uint32_t WSAENOTSOCK = 10038;
constexpr uint32_t WSAEPROTONOSUPPORT = 10043;
constexpr uint32_t WSAENETUNREACH = 10051;
constexpr uint32_t WSAECONNABORTED = 10053;
constexpr uint32_t WSAECONNRESET = 10054;
constexpr uint32_t WSAETIMEDOUT = 10060;
constexpr uint32_t WSAECONNREFUSED = 10061;
constexpr uint32_t WSANOTINITIALISED = 10093;
constexpr uint32_t WSAHOST_NOT_FOUND = 11001;
constexpr uint32_t WSATRY_AGAIN = 11002;

char16_t* NewScriptErrorMessage(uint32_t code, const char16_t* string1, const char16_t* string2, int32_t integer1,
                                int32_t integer2) noexcept;
char16_t* NewWindowsErrorMessage(uint32_t code, const char16_t* string1, const char16_t* string2, int32_t integer1,
                                 int32_t integer2) noexcept;

// Takes the out-of-memory reserve when it is not held (nothing when memory is short).
void HoldMemoryReserve() noexcept;
// Gives the reserve back to the allocator (nothing when it is not held).
void SpendMemoryReserve() noexcept;

const char16_t* ScanErrorText(uint32_t code);

// printf-style (crt::vswprintf) message for the structured-text readers; with a code other
// than 0, " \n" (only after a non-empty text) and "Error ID = <code>" follow.
int FormatParseError(char16_t** text, uint32_t code, const char16_t* format, ...);

class ScratchText {
public:
    ScratchText() = default;
    ScratchText(const ScratchText&) = delete;
    ScratchText& operator=(const ScratchText&) = delete;
    ~ScratchText();

    // count 0 means the whole NUL-terminated text.
    char16_t* Set(const char16_t* text, size_t count);
    // An absent text changes nothing and returns the current buffer.
    char16_t* Append(const char16_t* text, size_t count);
    // count > 0: count characters from position, fewer when end comes first; count 0: up to
    // the first CR or LF, end, or 32 characters.
    char16_t* SetFromSource(const char16_t* position, const char16_t* end, size_t count);
    // Room for at least count characters and a terminator; the text is kept when the buffer
    // is large enough, else the new buffer holds the empty text.
    char16_t* Reserve(size_t count);

    char16_t* Buffer() const { return buffer_; }
    size_t Capacity() const { return capacity_; }

private:
    char16_t* Replace(size_t capacity); // a new buffer (the old one stays); null when out of memory
    char16_t* Fail();

    char16_t* buffer_ = nullptr; // null until first used
    size_t capacity_ = 0;        // in characters
};
