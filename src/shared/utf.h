// UTF-8 <-> UTF-16 conversion without allocation or locale services.
// Results: 0, 1113 (ERROR_NO_UNICODE_TRANSLATION) for a truncated or invalid sequence or no
// room for the next character, 122 (ERROR_INSUFFICIENT_BUFFER) for a UTF-16 cursor already
// at its end or no room for the terminating NUL.  Overlong UTF-8 forms and values above
// U+10FFFF are refused with 1113.
#pragma once

#include <cstdint>

uint32_t Utf8DecodeChar(const uint8_t** cursor, const uint8_t* end, uint32_t* codePoint);
uint32_t Utf8DecodeBmpChar(char16_t* unit, const uint8_t* bytes, uint32_t length);
uint32_t Utf8EncodeChar(uint32_t codePoint, uint8_t** cursor, uint8_t* end);
uint32_t Utf16DecodeChar(const char16_t** cursor, const char16_t* end, uint32_t* codePoint);
uint32_t Utf16EncodeChar(uint32_t codePoint, char16_t** cursor, char16_t* end);
uint32_t Utf8CharToUtf16(char16_t** outCursor, uint32_t* outLength, const uint8_t** inCursor,
                         uint32_t* inLength);
uint32_t Utf16ToUtf8(const char16_t** inCursor, const char16_t* inEnd, uint8_t** outCursor, uint8_t* outEnd);
uint32_t Utf8ToUtf16(const uint8_t** inCursor, const uint8_t* inEnd, char16_t** outCursor, char16_t* outEnd);
