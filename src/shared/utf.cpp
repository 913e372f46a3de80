/*
 * Converts between UTF-8 and UTF-16 one character at a time, in buffers the caller owns and
 * without shared state. Each conversion goes through a 32-bit code point: a decoder reads it from
 * one encoding and an encoder writes it in the other. The four single-character coders work on a
 * local copy of the cursor and store it back only on success, so a failed call leaves its cursor
 * in place. The string conversions repeat such a pair until a NUL or the input end and then add
 * the closing NUL.
 */
#include "shared/utf.h"

namespace {

constexpr uint32_t kNoTranslation = 1113;     // ERROR_NO_UNICODE_TRANSLATION
constexpr uint32_t kInsufficientBuffer = 122; // ERROR_INSUFFICIENT_BUFFER
// Also the highest value a surrogate pair can express: 0x10000 + 0xFFFFF.
constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// High and low surrogates have 1024 values each, so each half of a pair carries 10 bits.
bool IsHighSurrogate(uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

uint32_t Utf8DecodeChar(const uint8_t** cursor, const uint8_t* end, uint32_t* codePoint) {
    const uint8_t* p = *cursor;
    if (p >= end) return kNoTranslation;
    const uint32_t b0 = p[0];
    if (b0 < 0x80) {
        *codePoint = b0;
        *cursor = p + 1;
        return 0;
    }
    // The length of the form, the value bits of its first byte and the smallest code point that
    // needs this many bytes (anything below is an overlong form).
    uint32_t count;
    uint32_t value;
    uint32_t minimum;
    if ((b0 & 0xE0) == 0xC0) {
        // For E2 82 AC the first byte gives 2, the second makes it 0x82 and the third 0x20AC.
        count = 2, value = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        count = 3, value = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        count = 4, value = b0 & 0x07, minimum = 0x10000;
    } else {
        return kNoTranslation; // 10xxxxxx or 11111xxx cannot begin a sequence
    }
    // Checked before the loop, so no byte past the end is read.
    if (static_cast<uint64_t>(end - p) < count) return kNoTranslation;
    for (uint32_t i = 1; i < count; ++i) {
        if ((p[i] & 0xC0) != 0x80) return kNoTranslation;
        value = (value << 6) | (p[i] & 0x3F);
    }
    // C0 AF would give 0x2F, below the minimum 0x80, and is refused. The upper limit is needed
    // because four bytes can hold more: F4 90 80 80 gives 0x110000.
    if (value < minimum || value > kMaxCodePoint) return kNoTranslation;
    *codePoint = value;
    *cursor = p + count;
    return 0;
}

uint32_t Utf8DecodeBmpChar(char16_t* unit, const uint8_t* bytes, uint32_t length) {
    const uint8_t* cursor = bytes;
    uint32_t codePoint;
    // Bytes after the first sequence are ignored, and the caller does not learn how many were
    // used.
    if (uint32_t rc = Utf8DecodeChar(&cursor, bytes + length, &codePoint)) return rc;
    if (codePoint > 0xFFFF) return kNoTranslation;
    *unit = static_cast<char16_t>(codePoint);
    return 0;
}

uint32_t Utf8EncodeChar(uint32_t codePoint, uint8_t** cursor, uint8_t* end) {
    if (codePoint > kMaxCodePoint) return kNoTranslation;
    const uint32_t count = codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint <= 0xFFFF ? 3 : 4;
    uint8_t* p = *cursor;
    // Room for the whole sequence is checked first, so a character is never written in part.
    if (p >= end || static_cast<uint64_t>(end - p) < count) return kNoTranslation;
    switch (count) {
        case 1:
            p[0] = static_cast<uint8_t>(codePoint);
            break;
        case 2:
            p[0] = static_cast<uint8_t>(0xC0 | codePoint >> 6);
            p[1] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
            break;
        case 3:
            // U+20AC splits into 2, 2 and 0x2C, which gives E2 82 AC.
            p[0] = static_cast<uint8_t>(0xE0 | codePoint >> 12);
            p[1] = static_cast<uint8_t>(0x80 | (codePoint >> 6 & 0x3F));
            p[2] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
            break;
        default:
            p[0] = static_cast<uint8_t>(0xF0 | codePoint >> 18);
            p[1] = static_cast<uint8_t>(0x80 | (codePoint >> 12 & 0x3F));
            p[2] = static_cast<uint8_t>(0x80 | (codePoint >> 6 & 0x3F));
            p[3] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
            break;
    }
    *cursor = p + count;
    return 0;
}

uint32_t Utf16DecodeChar(const char16_t** cursor, const char16_t* end, uint32_t* codePoint) {
    const char16_t* p = *cursor;
    if (p >= end) return kInsufficientBuffer;
    const uint32_t unit = p[0];
    // The distance is tested before p[1] is read, so a high surrogate as the last unit stands for
    // itself.
    if (IsHighSurrogate(unit) && end - p >= 2 && IsLowSurrogate(p[1])) {
        *codePoint = 0x10000 + ((unit & 0x3FF) << 10) + (p[1] & 0x3FFu);
        *cursor = p + 2;
        return 0;
    }
    *codePoint = unit;
    *cursor = p + 1;
    return 0;
}

uint32_t Utf16EncodeChar(uint32_t codePoint, char16_t** cursor, char16_t* end) {
    if (codePoint > kMaxCodePoint) return kNoTranslation;
    char16_t* p = *cursor;
    if (codePoint <= 0xFFFF) {
        if (p >= end) return kNoTranslation;
        p[0] = static_cast<char16_t>(codePoint);
        *cursor = p + 1;
        return 0;
    }
    if (p >= end || end - p < 2) return kNoTranslation;
    // At most 0xFFFFF, which is 20 bits. U+1F600 leaves 0xF600, whose upper bits 0x3D and lower
    // bits 0x200 give D83D DE00.
    const uint32_t offset = codePoint - 0x10000;
    p[0] = static_cast<char16_t>(0xD800 + (offset >> 10 & 0x3FF));
    p[1] = static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
    *cursor = p + 2;
    return 0;
}

uint32_t Utf8CharToUtf16(char16_t** outCursor, uint32_t* outLength, const uint8_t** inCursor,
                         uint32_t* inLength) {
    const uint8_t* inStart = *inCursor;
    uint32_t codePoint;
    // On failure neither the input cursor nor its length has changed.
    if (uint32_t rc = Utf8DecodeChar(inCursor, inStart + *inLength, &codePoint)) return rc;
    *inLength -= static_cast<uint32_t>(*inCursor - inStart);
    char16_t* outStart = *outCursor;
    // The input length was already reduced, so it still matches the input cursor if the output has
    // no room.
    if (uint32_t rc = Utf16EncodeChar(codePoint, outCursor, outStart + *outLength)) return rc;
    *outLength -= static_cast<uint32_t>(*outCursor - outStart);
    return 0;
}

uint32_t Utf16ToUtf8(const char16_t** inCursor, const char16_t* inEnd, uint8_t** outCursor, uint8_t* outEnd) {
    while (*inCursor < inEnd && **inCursor != 0) {
        uint32_t codePoint;
        Utf16DecodeChar(inCursor, inEnd, &codePoint); // cannot fail before the end
        // Room for the NUL is not reserved here. "ab" into 2 bytes passes the loop and gives 122
        // below; into 1 byte it gives 1113 at the 'b'.
        if (uint32_t rc = Utf8EncodeChar(codePoint, outCursor, outEnd)) return rc;
    }
    // The cursor stays on the NUL, so a following conversion can overwrite it and append.
    if (*outCursor >= outEnd) return kInsufficientBuffer;
    **outCursor = 0;
    return 0;
}

uint32_t Utf8ToUtf16(const uint8_t** inCursor, const uint8_t* inEnd, char16_t** outCursor, char16_t* outEnd) {
    while (*inCursor < inEnd && **inCursor != 0) {
        uint32_t codePoint;
        // A malformed sequence stops the conversion with the input cursor still on it, so the
        // caller can locate it.
        if (uint32_t rc = Utf8DecodeChar(inCursor, inEnd, &codePoint)) return rc;
        if (uint32_t rc = Utf16EncodeChar(codePoint, outCursor, outEnd)) return rc;
    }
    if (*outCursor >= outEnd) return kInsufficientBuffer;
    **outCursor = 0;
    return 0;
}
