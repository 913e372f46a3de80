/*
 * Checks conversion between UTF-8 and UTF-16 for whole buffers, for single characters and over
 * exhaustive ranges of input. The routines take cursors by address and an end pointer or length,
 * so the tests verify the return code, how far each cursor moved and what was written. Two tables
 * drive the buffer conversions, with a guard element behind the output to expose an overrun. The
 * exhaustive tests encode and decode in turn, which proves that a code point survives the round
 * trip and that only shortest UTF-8 forms are accepted. Unpaired surrogates count as valid input
 * throughout.
 */
#include "shared/utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reported for malformed input, and also when a character does not fit into the remaining output.
constexpr uint32_t kNoTranslation = 1113;
// Reported when the text itself fitted but its terminator did not, and by Utf16DecodeChar when
// there is no input left.
constexpr uint32_t kInsufficientBuffer = 122;

struct Utf8ToUtf16Case {
    const char* name;
    Bytes input;     // the whole input buffer; the input end is its end
    size_t capacity; // output units
    uint32_t result;
    std::u16string output; // units written before the NUL (or before the failure)
    // Depends on the failure. A malformed sequence leaves the cursor at its first byte, so 'A',
    // 0xC3 gives 1. A character without room has already been read, so 'A' plus a four-byte emoji
    // in 2 units gives 5. A terminating NUL is not counted.
    size_t consumed;       // input bytes the cursor moved past
};

// The boundary row holds the lowest and highest code point of the multi-byte lengths: C2 80 is 2
// << 6 = U+0080, and F4 8F BF BF is U+10FFFF, or DBFF DFFF. Its 1 + 2 + 2 + 3 + 3 + 4 + 4 bytes
// make 19. Overlong rows spell a value in too many bytes: C0 AF carries 0x2F, which fits in one.
const Utf8ToUtf16Case kUtf8ToUtf16Cases[] = {
    {"emoji to surrogate pair", {0xF0, 0x9F, 0x98, 0x80}, 8, 0, u"\xD83D\xDE00", 4},
    {"unpaired surrogate form", {0xED, 0xA0, 0x80}, 8, 0, u"\xD800", 3},
    {"two-byte e acute", {0xC3, 0xA9}, 8, 0, u"\u00E9", 2},
    {"boundaries of each length",
     {0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF, 0xF0, 0x90, 0x80, 0x80, 0xF4, 0x8F,
      0xBF, 0xBF},
     16,
     0,
     u"\x007F\x0080\x07FF\x0800\xFFFF\xD800\xDC00\xDBFF\xDFFF",
     19},
    {"stops at the NUL", {'a', 0, 'b'}, 8, 0, u"a", 1},
    {"empty input, NUL first", {0, 'x'}, 4, 0, u"", 0},
    {"empty input, cursor at end", {}, 4, 0, u"", 0},
    {"lone lead byte at the end", {'A', 0xC3}, 8, kNoTranslation, u"A", 1},
    {"three-byte form cut short", {0xE2, 0x82}, 8, kNoTranslation, u"", 0},
    {"leading continuation byte", {0x80, 'A'}, 8, kNoTranslation, u"", 0},
    {"byte 0xFF", {'x', 0xFF}, 8, kNoTranslation, u"x", 1},
    {"NUL inside a sequence", {0xC3, 0x00, 'A'}, 8, kNoTranslation, u"", 0},
    {"ASCII inside a sequence", {0xE2, 0x82, 'A'}, 8, kNoTranslation, u"", 0},
    {"overlong NUL C0 80", {0xC0, 0x80}, 8, kNoTranslation, u"", 0},
    {"overlong slash C0 AF", {'a', 0xC0, 0xAF}, 8, kNoTranslation, u"a", 1},
    {"overlong C1 BF", {0xC1, 0xBF}, 8, kNoTranslation, u"", 0},
    {"overlong E0 80 80", {0xE0, 0x80, 0x80}, 8, kNoTranslation, u"", 0},
    {"overlong slash E0 80 AF", {0xE0, 0x80, 0xAF}, 8, kNoTranslation, u"", 0},
    {"overlong E0 9F BF", {0xE0, 0x9F, 0xBF}, 8, kNoTranslation, u"", 0},
    {"overlong F0 80 80 80", {0xF0, 0x80, 0x80, 0x80}, 8, kNoTranslation, u"", 0},
    {"overlong F0 8F BF BF", {0xF0, 0x8F, 0xBF, 0xBF}, 8, kNoTranslation, u"", 0},
    {"above U+10FFFF F4 90", {0xF4, 0x90, 0x80, 0x80}, 8, kNoTranslation, u"", 0},
    {"lead byte F5", {0xF5, 0x80, 0x80, 0x80}, 8, kNoTranslation, u"", 0},
    {"lead byte F7", {0xF7, 0xBF, 0xBF, 0xBF}, 8, kNoTranslation, u"", 0},
    {"lead byte F8", {0xF8, 0x88, 0x80, 0x80, 0x80}, 8, kNoTranslation, u"", 0},
    {"no room for the second unit of a pair", {'A', 0xF0, 0x9F, 0x98, 0x80}, 2, kNoTranslation, u"A", 5},
    {"no room for the terminator", {'A', 'B'}, 2, kInsufficientBuffer, u"AB", 2},
    {"no room at all", {0}, 0, kInsufficientBuffer, u"", 0},
};

TEST(Utf, Utf8ToUtf16Table) {
    for (const auto& c : kUtf8ToUtf16Cases) {
        SCOPED_TRACE(c.name);
        // The converter is told only about capacity units, so the guard must still be '#'
        // afterwards, even at capacity 0.
        std::u16string buffer(c.capacity + 1, u'#'); // one guard unit past the end
        // For an empty vector this may be null, so the end has to be compared before anything is
        // read.
        const uint8_t* in = c.input.data();
        const uint8_t* inEnd = in + c.input.size();
        char16_t* out = buffer.data();
        EXPECT_EQ(c.result, Utf8ToUtf16(&in, inEnd, &out, buffer.data() + c.capacity));
        EXPECT_EQ(c.consumed, static_cast<size_t>(in - c.input.data()));
        // A wrong length ends the test here, since comparing the contents would then only add
        // noise.
        ASSERT_EQ(c.output.size(), static_cast<size_t>(out - buffer.data()));
        EXPECT_EQ(c.output, buffer.substr(0, c.output.size()));
        if (c.result == 0) {
            // On success the cursor rests on the terminator rather than behind it, so the length
            // checked above excludes the NUL.
            EXPECT_EQ(u'\0', *out);
        }
        EXPECT_EQ(u'#', buffer[c.capacity]);
    }
}

// Mirrors the other table with the units swapped: capacity counts bytes and consumed counts UTF-16
// units.
struct Utf16ToUtf8Case {
    const char* name;
    std::u16string input;
    size_t capacity;
    uint32_t result;
    Bytes output;
    size_t consumed;
};

// The literal before the letter is split because a hex escape would otherwise swallow the A as
// another digit. The embedded NUL needs an explicit length of 3, or the string would end at it. In
// the third-byte row 'A' leaves 2 bytes of 3, too few for U+20AC, yet both units count as
// consumed.
const Utf16ToUtf8Case kUtf16ToUtf8Cases[] = {
    {"surrogate pair to emoji", u"\xD83D\xDE00", 8, 0, {0xF0, 0x9F, 0x98, 0x80}, 2},
    {"unpaired high surrogate", u"\xD800", 8, 0, {0xED, 0xA0, 0x80}, 1},
    {"high surrogate before a letter",
     u"\xD800"
     u"A",
     8,
     0,
     {0xED, 0xA0, 0x80, 'A'},
     2},
    {"unpaired low surrogate", u"\xDE00", 8, 0, {0xED, 0xB8, 0x80}, 1},
    {"e acute", u"\u00E9", 8, 0, {0xC3, 0xA9}, 1},
    {"stops at the NUL", std::u16string(u"a\0b", 3), 8, 0, {'a'}, 1},
    {"empty input", u"", 4, 0, {}, 0},
    {"no room for the third byte", u"A\u20AC", 3, kNoTranslation, {'A'}, 2},
    {"no room for the terminator", u"AB", 2, kInsufficientBuffer, {'A', 'B'}, 2},
};

TEST(Utf, Utf16ToUtf8Table) {
    for (const auto& c : kUtf16ToUtf8Cases) {
        SCOPED_TRACE(c.name);
        // Parentheses matter here: braces would build a two-element list instead of capacity + 1
        // guard bytes.
        Bytes buffer(c.capacity + 1, '#');
        const char16_t* in = c.input.data();
        uint8_t* out = buffer.data();
        EXPECT_EQ(c.result, Utf16ToUtf8(&in, in + c.input.size(), &out, buffer.data() + c.capacity));
        EXPECT_EQ(c.consumed, static_cast<size_t>(in - c.input.data()));
        ASSERT_EQ(c.output.size(), static_cast<size_t>(out - buffer.data()));
        EXPECT_EQ(c.output, Bytes(buffer.begin(), buffer.begin() + c.output.size()));
        if (c.result == 0) {
            EXPECT_EQ(0, *out);
        }
        EXPECT_EQ('#', buffer[c.capacity]);
    }
}

TEST(Utf, SingleCharacterRoutines) {
    // Utf8DecodeBmpChar: one sequence from the start of a length-bounded buffer.
    const uint8_t eAcute[] = {0xC3, 0xA9};
    const uint8_t emoji[] = {0xF0, 0x9F, 0x98, 0x80};
    const uint8_t overlong[] = {0xC0, 0x80};
    char16_t unit = u'#';
    EXPECT_EQ(0u, Utf8DecodeBmpChar(&unit, eAcute, 2));
    EXPECT_EQ(u'\u00E9', unit);
    // This code point needs a surrogate pair, which a single output unit cannot hold.
    EXPECT_EQ(kNoTranslation, Utf8DecodeBmpChar(&unit, emoji, 4));
    EXPECT_EQ(kNoTranslation, Utf8DecodeBmpChar(&unit, eAcute, 1));
    EXPECT_EQ(kNoTranslation, Utf8DecodeBmpChar(&unit, eAcute, 0));
    EXPECT_EQ(kNoTranslation, Utf8DecodeBmpChar(&unit, overlong, 2));
    // Still the value from the first call, so the refusals in between left the output alone.
    EXPECT_EQ(u'\u00E9', unit);

    // Encoders write nothing without room or for values past U+10FFFF.
    uint8_t bytes[4] = {'#', '#', '#', '#'};
    uint8_t* b = bytes;
    // U+20AC takes three bytes and only two are offered. A partial sequence must not be written,
    // which the checks on b and bytes[0] confirm.
    EXPECT_EQ(kNoTranslation, Utf8EncodeChar(0x20AC, &b, bytes + 2));
    EXPECT_EQ(kNoTranslation, Utf8EncodeChar('a', &b, bytes));
    EXPECT_EQ(kNoTranslation, Utf8EncodeChar(0x110000, &b, bytes + 4));
    EXPECT_EQ(bytes, b);
    EXPECT_EQ('#', bytes[0]);
    char16_t units[2] = {u'#', u'#'};
    char16_t* u = units;
    // Room for one unit is not enough for a pair, and the high half must not be written alone.
    EXPECT_EQ(kNoTranslation, Utf16EncodeChar(0x1F600, &u, units + 1));
    EXPECT_EQ(kNoTranslation, Utf16EncodeChar(0x110000, &u, units + 2));
    EXPECT_EQ(kNoTranslation, Utf16EncodeChar('a', &u, units));
    EXPECT_EQ(units, u);
    EXPECT_EQ(u'#', units[0]);

    // Utf16DecodeChar: 122 at the end; a high surrogate as the last unit stands for itself.
    const char16_t pair[] = {0xD83D, 0xDE00};
    const char16_t* p = pair;
    uint32_t codePoint = 0;
    EXPECT_EQ(kInsufficientBuffer, Utf16DecodeChar(&p, pair, &codePoint));
    // With the end after the first unit, the low surrogate is out of reach, so 0xD83D is returned
    // as it is and the cursor moves by one.
    EXPECT_EQ(0u, Utf16DecodeChar(&p, pair + 1, &codePoint));
    EXPECT_EQ(0xD83Du, codePoint);
    EXPECT_EQ(pair + 1, p);
    p = pair;
    // The same start with both units in view combines them: 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    EXPECT_EQ(0u, Utf16DecodeChar(&p, pair + 2, &codePoint));
    EXPECT_EQ(0x1F600u, codePoint);
    EXPECT_EQ(pair + 2, p);

    // Utf8CharToUtf16: both lengths shrink by what the cursors moved.
    const uint8_t text[] = {0xF0, 0x9F, 0x98, 0x80, 'z'};
    const uint8_t* in = text;
    uint32_t inLength = 5;
    char16_t out[3] = {};
    char16_t* o = out;
    uint32_t outLength = 3;
    // Four bytes in and two units out reduce the lengths from 5 to 1 and from 3 to 1.
    EXPECT_EQ(0u, Utf8CharToUtf16(&o, &outLength, &in, &inLength));
    EXPECT_EQ(1u, inLength);
    EXPECT_EQ(1u, outLength);
    EXPECT_EQ(text + 4, in);
    EXPECT_EQ(std::u16string(u"\xD83D\xDE00"), std::u16string(out, 2));
    in = text;
    // Cuts the emoji to three of its four bytes. The output cursor and its remaining length carry
    // on from the previous call; input cursor and length must stay unchanged.
    inLength = 3;
    EXPECT_EQ(kNoTranslation, Utf8CharToUtf16(&o, &outLength, &in, &inLength));
    EXPECT_EQ(text, in);
    EXPECT_EQ(3u, inLength);
}

// Every code point encodes to its shortest form and decodes back, in UTF-8 and in UTF-16.
TEST(Utf, EveryCodePointRoundTrips) {
    // The range includes the surrogates D800 to DFFF, which take three bytes in UTF-8. ASSERT ends
    // the test at the first bad value instead of reporting up to 1,114,112 of them.
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        uint8_t bytes[4];
        uint8_t* b = bytes;
        ASSERT_EQ(0u, Utf8EncodeChar(cp, &b, bytes + 4)) << cp;
        // The limits are the first values that need one more byte: 0x7FF still fits in two, 0x800
        // takes three.
        const size_t expected = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        ASSERT_EQ(expected, static_cast<size_t>(b - bytes)) << cp;
        const uint8_t* in = bytes;
        // Starts at a value outside the code point range, so a decoder that reports success
        // without storing anything is noticed.
        uint32_t decoded = ~0u;
        ASSERT_EQ(0u, Utf8DecodeChar(&in, b, &decoded)) << cp;
        ASSERT_EQ(cp, decoded);
        ASSERT_EQ(b, in);

        char16_t units[2];
        char16_t* u = units;
        ASSERT_EQ(0u, Utf16EncodeChar(cp, &u, units + 2)) << cp;
        const char16_t* ui = units;
        ASSERT_EQ(0u, Utf16DecodeChar(&ui, u, &decoded));
        ASSERT_EQ(u, ui);
        // A surrogate code point is a single unit that may pair with nothing after it.
        ASSERT_EQ(cp, decoded) << cp;
    }
}

// Every two- and three-byte sequence either is refused with the cursor unmoved, or is the one
// shortest encoding of what it decodes to; no other text can pass the decoder.
TEST(Utf, DecoderAcceptsOnlyShortestForms) {
    // An ASSERT in here returns from the lambda only, so the loops go on to the next sequence
    // after a failure.
    auto check = [](const uint8_t* seq, size_t length) {
        const uint8_t* in = seq;
        uint32_t cp = 0;
        const uint32_t rc = Utf8DecodeChar(&in, seq + length, &cp);
        if (rc != 0) {
            ASSERT_EQ(kNoTranslation, rc);
            ASSERT_EQ(seq, in);
            return;
        }
        uint8_t again[4];
        uint8_t* a = again;
        ASSERT_EQ(0u, Utf8EncodeChar(cp, &a, again + 4));
        // This is what catches overlong forms: if C0 80 were decoded to 0, encoding 0 again would
        // give one byte instead of two.
        ASSERT_EQ(static_cast<size_t>(in - seq), static_cast<size_t>(a - again));
        for (ptrdiff_t i = 0; i < a - again; ++i) ASSERT_EQ(seq[i], again[i]);
    };
    uint8_t seq[4];
    for (uint32_t b0 = 0xC0; b0 <= 0xFF; ++b0) {
        for (uint32_t b1 = 0; b1 <= 0xFF; ++b1) {
            seq[0] = static_cast<uint8_t>(b0), seq[1] = static_cast<uint8_t>(b1);
            check(seq, 2);
            // Only leads E0 to EF start three-byte forms, so the inner loop runs for those 16
            // values; for them the two-byte check above sees a sequence cut short.
            if (b0 < 0xE0 || b0 > 0xEF) continue;
            for (uint32_t b2 = 0; b2 <= 0xFF; ++b2) {
                seq[2] = static_cast<uint8_t>(b2);
                check(seq, 3);
            }
        }
    }
    for (uint32_t b0 = 0xF0; b0 <= 0xFF; ++b0) {
        for (uint32_t b1 = 0; b1 <= 0xFF; ++b1) {
            // The last two bytes are fixed, valid continuation bytes, so acceptance depends on the
            // first two: F0 8F is overlong, and F4 90 lies above U+10FFFF.
            seq[0] = static_cast<uint8_t>(b0), seq[1] = static_cast<uint8_t>(b1), seq[2] = 0x80,
            seq[3] = 0xBF;
            check(seq, 4);
        }
    }
}

} // namespace
