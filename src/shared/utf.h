// UTF-8 <-> UTF-16 conversion without allocation or locale services.
//
// A cursor is advanced past what a routine read or wrote; an end is the first position past the
// buffer (bytes for UTF-8, 16-bit units for UTF-16).
//
// Results: 0; 1113 (ERROR_NO_UNICODE_TRANSLATION) when the input ends inside a sequence, a byte
// cannot begin a sequence, a sequence is malformed or the output has no room for the next
// character; 122 (ERROR_INSUFFICIENT_BUFFER) when a UTF-16 input cursor is already at its end or
// the terminating NUL of a string conversion does not fit.
//
// UTF-8 input is decoded strictly: following bytes must have the form 10xxxxxx, overlong forms
// (C0 80, E0 80 80, ...) and values above U+10FFFF are refused with 1113 and the cursor stays
// on the sequence, so a '/' or NUL can never hide inside a longer form.  Surrogate code points
// pass both ways (ED A0 80 <-> D800), so unpaired surrogates survive a round trip.  Code points
// above U+10FFFF cannot be encoded (1113, nothing written).
//
// On 1113 for lack of output room, the input cursor of the string conversions (and of
// Utf8CharToUtf16) has already moved past the character that did not fit.  What was written
// before a failure stays in the output, which is then not NUL-terminated.
#pragma once

#include <cstdint>

// Decodes one UTF-8 sequence at the cursor and advances the cursor past it.
uint32_t Utf8DecodeChar(const uint8_t** cursor, const uint8_t* end, uint32_t* codePoint);
// Decodes the one sequence at the start of `length` bytes into a single UTF-16 unit; a code point
// above U+FFFF gives 1113.
uint32_t Utf8DecodeBmpChar(char16_t* unit, const uint8_t* bytes, uint32_t length);
// Writes one code point as 1 to 4 UTF-8 bytes.
uint32_t Utf8EncodeChar(uint32_t codePoint, uint8_t** cursor, uint8_t* end);
// Reads one unit or a surrogate pair and advances the cursor past it; unpaired surrogates stand
// for themselves.
uint32_t Utf16DecodeChar(const char16_t** cursor, const char16_t* end, uint32_t* codePoint);
// Writes one code point as one unit or a surrogate pair.
uint32_t Utf16EncodeChar(uint32_t codePoint, char16_t** cursor, char16_t* end);
// Utf8DecodeChar on the input followed by Utf16EncodeChar into the output; the lengths count
// from the cursors and shrink as they advance.
uint32_t Utf8CharToUtf16(char16_t** outCursor, uint32_t* outLength, const uint8_t** inCursor,
                         uint32_t* inLength);
// Converts a UTF-16 string, up to its NUL or the input end, into a NUL-terminated UTF-8 string;
// the output cursor is left on the NUL.
uint32_t Utf16ToUtf8(const char16_t** inCursor, const char16_t* inEnd, uint8_t** outCursor, uint8_t* outEnd);
// Converts a UTF-8 string, up to its NUL or the input end, into a NUL-terminated UTF-16 string;
// the output cursor is left on the NUL.
uint32_t Utf8ToUtf16(const uint8_t** inCursor, const uint8_t* inEnd, char16_t** outCursor, char16_t* outEnd);
