// Literal readers: 8-bit, UTF-16 and byte-string literals, their joining of pieces, their end
// positions, their errors as stored in the engine's error value, and buffer growth.
#include "script/compiler/literals.h"
#include "script/compiler/report.h"
#include "script/value/scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Holds the text under test and registers it with the engine, so a parse error can be traced back
// to a line and character. The engine keeps a pointer into text, so a Source has to outlive each
// parse and each error that uses it.
struct Source {
    explicit Source(ScriptEngine* e, std::u16string t) : engine(e), text(std::move(t)) {
        engine->sourceName = u"test.wd";
        // Taken from the member after the move. A pointer into the argument t would be left behind
        // by the move.
        engine->sourceStart = text.data();
    }
    const char16_t* begin() const { return text.data(); }
    const char16_t* end() const { return text.data() + text.size(); }
    ScriptEngine* engine;
    std::u16string text;
};

// An engine without an error text gives an empty string here, since building a u16string from a
// null pointer is undefined.
std::u16string ErrorText(const ScriptEngine& engine) {
    const TVariable& e = engine.lastError;
    return e.value.wideText ? std::u16string(e.value.wideText) : std::u16string();
}

TEST(Literals, EightBitStrings) {
    struct Case {
        std::u16string text;
        uint32_t status;
        // A std::string with its own size, so that the case a\0b can expect three bytes with a
        // zero among them.
        std::string bytes; // expected result (on success)
        // Counts UTF-16 units from the start of the text, leading blanks included. Two blanks,
        // "ab", a blank and "cd" give 2 + 4 + 1 + 4 = 11, and the semicolon after them is left
        // unread.
        size_t endOffset;  // expected end (on success)
    };
    const std::vector<Case> cases = {
        {u"\"abc\"", 0, "abc", 5},
        {u"  \"ab\" \"cd\";", 0, "abcd", 11},
        {u"\"ab\" /* note */ \"cd\" x", 0, "abcd", 20},
        {u"\"ab\"\r\n  // c\r\n  \"cd\"", 0, "abcd", 20},
        {u"\"a\\x41\\101\"", 0, "aAA", 11},
        {u"\"\\\"\\'\\?\\\\\\b\\n\\r\\t\"", 0, "\"'?\\\b\n\r\t", 18},
        {u"\"\\x414\"", 0, "A4", 7},            // \x takes two digits in 8-bit literals
        {u"\"caf\u00e9 \u20ac\"", 0, "caf\xc3\xa9 \xe2\x82\xac", 8}, // non-ASCII kept as UTF-8
        {u"\"\U0001F600\"", 0, "\xf0\x9f\x98\x80", 4},
        {u"\"a\\0b\"", 0, std::string("a\0b", 3), 6},
        {u"\"\"", 0, "", 2},
        {u"\"a\\q\"", SCAN_BAD_ESCAPE, "", 0},
        {u"\"a\\\u00e9\"", SCAN_BAD_ESCAPE, "", 0},
        {u"\"ab\ncd\"", SCAN_NEW_LINE_IN_STRING, "", 0},
        {u"\"abc", SCAN_END_OF_TEXT, "", 0},
        {u"abc", SCAN_NO_STRING, "", 0},
        {u"L\"abc\"", SCAN_NO_STRING, "", 0},
        {u"\"ab\" \"cd", SCAN_END_OF_TEXT, "", 0},
    };
    for (const Case& c : cases) {
        // A fresh engine for each case keeps the scratch buffer and the last error of one case out
        // of the next.
        ScriptEngine engine;
        Source s(&engine, c.text);
        const char16_t* end = nullptr;
        int64_t length = -1;
        const uint32_t status = ParseAStringLiteral(&engine, s.begin(), s.end(), &end, &length);
        ASSERT_EQ(status, c.status) << std::string(c.text.begin(), c.text.end());
        // A failing case ends here because the table holds no end or length for it. What counts is
        // that the engine stores the same code that the reader returned.
        if (status) {
            EXPECT_EQ(LastErrorCode(&engine), status);
            continue;
        }
        EXPECT_EQ(end - s.begin(), static_cast<ptrdiff_t>(c.endOffset));
        ASSERT_EQ(length, static_cast<int64_t>(c.bytes.size()));
        // One byte more than the text is compared, so the terminating zero is checked as well.
        // memcmp also goes on past a zero inside the text, where strcmp would stop.
        EXPECT_EQ(std::memcmp(engine.scratchText, c.bytes.data(), c.bytes.size() + 1), 0);
    }
}

TEST(Literals, WideStrings) {
    struct Case {
        std::u16string text;
        uint32_t status;
        std::u16string result;
        size_t endOffset;
    };
    // Pieces with L, with u and without a prefix may be joined in one literal, while another
    // letter such as x is refused. The end offset counts the prefixes: L"ab" "cd" takes 5 + 1 + 4
    // = 10 units.
    const std::vector<Case> cases = {
        {u"L\"ab\" L\"cd\"", 0, u"abcd", 11},
        {u"L\"ab\" \"cd\"", 0, u"abcd", 10},
        {u"u\"ab\" L\"cd\"", 0, u"abcd", 11},
        {u"\"ab\"\n\"cd\" ,", 0, u"abcd", 9},
        {u"L\"\\x4142\\101\"", 0, u"\u4142A", 13}, // \x takes four digits in UTF-16 literals
        {u"u\"\u00e9\U0001F600\"", 0, u"\u00e9\U0001F600", 6},
        {u"L\"a\\q\"", SCAN_BAD_ESCAPE, u"", 0},
        {u"x\"a\"", SCAN_NO_STRING, u"", 0},
        {u"L\"ab\" L\"c\nd\"", SCAN_NEW_LINE_IN_STRING, u"", 0},
    };
    for (const Case& c : cases) {
        ScriptEngine engine;
        Source s(&engine, c.text);
        const char16_t* end = nullptr;
        int64_t length = -1;
        const uint32_t status = ParseWStringLiteral(&engine, s.begin(), s.end(), &end, &length);
        ASSERT_EQ(status, c.status) << std::string(c.text.begin(), c.text.end());
        if (status) continue;
        EXPECT_EQ(end - s.begin(), static_cast<ptrdiff_t>(c.endOffset));
        // This constructor reads up to the first zero, so it relies on the reader ending its
        // result with one.
        EXPECT_EQ(std::u16string(engine.scratchText), c.result);
        // The length is in UTF-16 units, not characters: the accented letter and the emoji
        // together make 1 + 2 = 3.
        EXPECT_EQ(length, static_cast<int64_t>(c.result.size()));
        // The capacity is expected to be a multiple of 64 whatever the length of the result.
        EXPECT_EQ(engine.scratchCapacity % 64, 0);
    }
}

TEST(Literals, ErrorsCarryTheSourcePosition) {
    ScriptEngine engine;
    Source s(&engine, u"x = 1;\r\n  y = \"a\\qb\";\r\n");
    const char16_t* end = nullptr;
    // Offset 13 is the blank before the literal. The second line starts at offset 8 and the
    // opening quote is at 14, so the reported character is 14 - 8 + 1 = 7: the quote, neither the
    // blank nor the bad escape.
    ASSERT_EQ(ParseAStringLiteral(&engine, s.begin() + 13, s.end(), &end), SCAN_BAD_ESCAPE);
    EXPECT_NE(ErrorText(engine).find(u"test.wd"), std::u16string::npos);
    EXPECT_NE(ErrorText(engine).find(u"\"a\\qb\";"), std::u16string::npos);
    EXPECT_NE(ErrorText(engine).find(u"line = 2, char = 7"), std::u16string::npos);
    // A further UTF-16 piece that fails to scan is reported without file or position.
    ScriptEngine other;
    Source t(&other, u"L\"ab\" L\"cd");
    ASSERT_EQ(ParseWStringLiteral(&other, t.begin(), t.end(), &end), SCAN_END_OF_TEXT);
    EXPECT_EQ(ErrorText(other).find(u"test.wd"), std::u16string::npos);
}

TEST(Literals, PiecesGrowTheScratchBuffer) {
    // Many pieces: the buffer grows while keeping what was produced.
    ScriptEngine engine;
    std::u16string text;
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        text += u"\"piece\u00e9\u4e2d\" ";
        expected += "piece\xc3\xa9\xe4\xb8\xad";
    }
    Source s(&engine, text);
    const char16_t* end = nullptr;
    int64_t length = 0;
    ASSERT_EQ(ParseAStringLiteral(&engine, s.begin(), s.end(), &end, &length), 0u);
    // Compared before the next parse, because that one puts its result into the same scratch
    // buffer.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(engine.scratchText), length), expected);
    // A long run of characters above 127 in one piece needs three bytes each.
    std::u16string cjk = u"\"" + std::u16string(1000, u'\u4e2d') + u"\"";
    Source c(&engine, cjk);
    ASSERT_EQ(ParseAStringLiteral(&engine, c.begin(), c.end(), &end, &length), 0u);
    EXPECT_EQ(length, 3000);
    // The first text is read again as UTF-16 on the same engine, whose buffer has just served
    // 8-bit results. A piece now counts 5 letters and 2 other characters, 7 units, where UTF-8
    // needed 10 bytes.
    ASSERT_EQ(ParseWStringLiteral(&engine, s.begin(), s.end(), &end, &length), 0u);
    EXPECT_EQ(length, 300 * 7);
}

TEST(Literals, ByteStrings) {
    struct Case {
        std::u16string text;
        // The block begins with its total size as a little-endian 32-bit number that includes
        // these four bytes, so three data bytes give 7. Blanks may stand between the two digits of
        // a byte, and a digit left without a partner yields no byte: 0 1 2 gives just 01, though
        // the end lies behind the 2.
        std::vector<uint8_t> block;
        size_t endOffset;
    };
    const std::vector<Case> cases = {
        {u"BX 01 ab CD", {7, 0, 0, 0, 0x01, 0xAB, 0xCD}, 11},
        {u"BX 0 1 2", {5, 0, 0, 0, 0x01}, 8},
        {u"BX;", {4, 0, 0, 0}, 2},
        {u"Bx 01 ff abc;", {7, 0, 0, 0, 0x01, 0xFF, 0xAB}, 12},
        {u"Bx0\t1\n2\r3", {6, 0, 0, 0, 0x01, 0x23}, 9},
        {u"0102", {6, 0, 0, 0, 0x01, 0x02}, 4}, // without the prefix
        {u"BXg", {4, 0, 0, 0}, 2},
    };
    for (const Case& c : cases) {
        ScriptEngine engine;
        Source s(&engine, c.text);
        const char16_t* end = nullptr;
        // There is no length to pass out, as the block carries its own size.
        ASSERT_EQ(ParseBStringLiteral(&engine, s.begin(), s.end(), &end), 0u);
        EXPECT_EQ(end - s.begin(), static_cast<ptrdiff_t>(c.endOffset)) << std::string(c.text.begin(), c.text.end());
        EXPECT_EQ(std::memcmp(engine.scratchText, c.block.data(), c.block.size()), 0)
            << std::string(c.text.begin(), c.text.end());
    }
}

} // namespace
