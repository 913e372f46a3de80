// Result words of the engine and the two formatters that store the text of a failure in the
// database record.
//
// A result word is 0 for success, ENGINE_ERROR + an engine code, or WINDOWS_ERROR + a Windows
// system error code: the class in the high 32 bits, the code in the low 32 bits.
#pragma once

#include <cstdint>

struct MetaData;

constexpr uint64_t ENGINE_ERROR = 0x100000000ull;
constexpr uint64_t WINDOWS_ERROR = 0x200000000ull;

constexpr uint64_t EngineResult(uint32_t code) {
    return ENGINE_ERROR + code;
}
constexpr uint64_t WindowsResult(uint32_t code) {
    return WINDOWS_ERROR + code;
}
// The code in the low 32 bits of a result (engine or Windows code, or a bare code).
constexpr uint32_t ResultCode(uint64_t result) {
    return static_cast<uint32_t>(result);
}
constexpr bool IsEngineResult(uint64_t result, uint32_t code) {
    return result == EngineResult(code);
}
constexpr bool IsWindowsResult(uint64_t result, uint32_t code) {
    return result == WindowsResult(code);
}

// Builds the message of an engine code into the record's error text (replacing the previous
// one) and returns EngineResult(code).  Absent strings print as "(null)"; several codes have
// shorter texts that are chosen when a string is absent or an integer is 0.  With a null
// record nothing is stored.  Never fails: when the text cannot be allocated the record keeps
// no text.
uint64_t FormatEngineError(MetaData* record, uint32_t code, const char16_t* string1 = nullptr,
                           const char16_t* string2 = nullptr, int64_t integer1 = 0, int64_t integer2 = 0,
                           int64_t integer3 = 0);

// The same for 8-bit (UTF-8) message strings.
uint64_t FormatEngineErrorNarrow(MetaData* record, uint32_t code, const char* string1, const char* string2,
                                 int64_t integer1 = 0, int64_t integer2 = 0, int64_t integer3 = 0);

// Builds the message of a Windows code and returns WindowsResult(code).  Callers that touch a
// file pass its folder or base name as string1 and its extension as string2 ("%s%s" prints
// the file's name), or a full path as string1 alone.
uint64_t FormatWindowsError(MetaData* record, uint32_t code, const char16_t* string1 = nullptr,
                            const char16_t* string2 = nullptr, int64_t integer1 = 0, int64_t integer2 = 0);
