// The message tables of the result codes: one row per text, read by FormatEngineError and
// FormatWindowsError (core/result.h) and by the golden message test.
//
// A code can have several texts; which one applies depends on which strings the caller gave
// and on the integers' values.  A code's rows stand together in the order they are tried; the
// first whose conditions all hold is used.  A code without rows takes the table's generic row.
//
// A text is a format with the conversions %s (a string), %d (int), %u, %x, %X (unsigned),
// %lld (long long) and %llu, %llX (unsigned long long); the row's arguments fill them in order,
// each converted to the type its conversion names.  Only the format's conversions are
// interpreted: a string argument is copied as it stands, whatever it holds.
#pragma once

#include <cstddef>
#include <cstdint>

// Conditions of a row (bits; a row without bits always applies).
enum MessageWhen : uint16_t {
    WHEN_ALWAYS = 0,
    WHEN_S1_ABSENT = 1 << 0,
    WHEN_S1_GIVEN = 1 << 1,
    WHEN_S2_ABSENT = 1 << 2,
    WHEN_S2_GIVEN = 1 << 3,
    WHEN_I1_ZERO = 1 << 4,
    WHEN_I1_NONZERO = 1 << 5,
    WHEN_I2_ZERO = 1 << 6,
    WHEN_I2_NONZERO = 1 << 7,
    WHEN_I2_NEGATIVE = 1 << 8,
    WHEN_I2_IS_I1 = 1 << 9,
    WHEN_I2_MINUS_ONE = 1 << 10,
};

// Where an argument of a text comes from.  Absent strings print as "(null)"; "plus one" shows
// an index counting from 1; the sums and the negation wrap instead of overflowing.
enum MessageArg : uint8_t {
    ARG_END = 0,
    ARG_S1,
    ARG_S2,
    ARG_I1,
    ARG_I2,
    ARG_I3,
    ARG_I1_PLUS_ONE,
    ARG_I2_PLUS_ONE,
    ARG_I3_PLUS_ONE,
    ARG_I2_NEGATED,
    ARG_I1_INDEX_KIND, // the name of index kind I1 ("B+Tree", ... "unknown type of")
    ARG_CODE,          // the code itself
};

constexpr size_t MESSAGE_MAX_ARGS = 7;

struct MessageRow {
    uint32_t code;
    uint16_t when; // MessageWhen bits
    const char16_t* text;
    MessageArg args[MESSAGE_MAX_ARGS]; // ARG_END after the last
};

struct MessageTable {
    const MessageRow* rows; // ordered by code
    size_t count;
    const MessageRow* generic; // the text of a code without rows
};

extern const MessageTable ENGINE_MESSAGES;
extern const MessageTable WINDOWS_MESSAGES;

// The row whose text a failure with these arguments gets (never null).
const MessageRow* SelectMessage(const MessageTable& table, uint32_t code, const char16_t* string1,
                                const char16_t* string2, int64_t integer1, int64_t integer2);

// The row's text with its arguments filled in, allocated with std::malloc (the caller frees
// it); null when the memory cannot be had.
char16_t* RenderMessage(const MessageRow& row, uint32_t code, const char16_t* string1, const char16_t* string2,
                        int64_t integer1, int64_t integer2, int64_t integer3);
