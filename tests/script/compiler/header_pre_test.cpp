// The header preprocessor: the condition and expansion table, skipped sections with nested
// conditionals, macros that live on in the engine, and the errors with their places.
#include "compile_support.h"
#include "script/compiler/header_pre.h"
#include "script/value/diagnostics.h"
#include "script/value/scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace compile_test;

// Runs PreprocessHeader on small in-memory sources and compares its status, output text and error
// places with fixed expectations. The fixture owns an engine, a copy of the source and the output
// buffer; Run resets source and output on each call, while the macros stay in the engine and carry
// over to the next Run. Table tests therefore build a fresh fixture per row, and the persistence
// test reuses one. Out wraps Run for sources that must succeed, and Squeezed evens out white space
// before the comparison.
struct Header {
    ScriptEngine engine;
    std::u16string text;
    char16_t* output = nullptr;
    uint32_t capacity = 0, written = 0;

    explicit Header(std::initializer_list<const char16_t*> predefined = {u"_LINUX"}) {
        for (const char16_t* name : predefined) {
            const size_t n = std::char_traits<char16_t>::length(name);
            // The copy includes the terminator, hence n + 1. The fixture keeps no pointer to the
            // key or to the CppDefined, and its destructor frees only the output.
            char16_t* key = new char16_t[n + 1];
            std::memcpy(key, name, (n + 1) * sizeof(char16_t));
            new CppDefined(&engine.macros, key);
        }
    }
    ~Header() { delete[] output; }
    Header(const Header&) = delete;
    Header& operator=(const Header&) = delete;

    // Preprocesses the text; the output (or the error code) for comparison.
    uint32_t Run(const std::u16string& source, std::u16string* out = nullptr) {
        // The copy must come before sourceStart is set, because assigning text can move its
        // buffer. It is a member so that the pointer still holds when a test asks for the error
        // text after Run has returned.
        text = source;
        engine.sourceName = u"test.h";
        engine.sourceStart = text.c_str();
        delete[] output;
        capacity = static_cast<uint32_t>(text.size());
        // PreprocessHeader takes the addresses of output and capacity, so it may put a larger
        // buffer in place; this one comes from new[] to match the delete[] here and in the
        // destructor.
        output = new char16_t[capacity + 1];
        written = 0;
        const char16_t* stop = nullptr;
        const uint32_t status =
            PreprocessHeader(&engine, &output, &capacity, &written, text.c_str(), text.c_str() + text.size(), &stop);
        // The length comes from written, not from a terminator. On an error, out is left
        // untouched.
        if (status == 0 && out) *out = std::u16string(output, written);
        return status;
    }
    std::u16string Out(const std::u16string& source) {
        std::u16string out;
        // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a
        // value.
        EXPECT_EQ(Run(source, &out), 0u) << Narrow(source) << ": " << Narrow(ErrorText(engine));
        return out;
    }
};

// Squeezes runs of white space to one blank and trims, so that the table reads plainly.
std::string Squeezed(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        const bool space = c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
        if (space) {
            // No blank goes in before the first visible character, so "\n a \n\n b\n" gives "a b"
            // once the last blank is popped.
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += static_cast<char>(c);
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

TEST(HeaderPreprocessor, ConditionAndExpansionTable) {
    // Some rows pin less obvious results: 0x10 comes out in decimal, a name is replaced even
    // inside a number (1e5 becomes 1E), and a stray #endif ends the output without an error.
    const struct {
        const char16_t* source;
        const char* output;
    } cases[] = {
        {u"#ifdef _LINUX\nyes\n#endif\n", "yes"},
        {u"#if defined(_LINUX)\nyes\n#else\nno\n#endif\n", "yes"},
        {u"#if _LINUX\nyes\n#else\nno\n#endif\n", "no"}, // no value counts 0
        {u"#ifndef _LINUX\nyes\n#else\nno\n#endif\n", "no"},
        {u"#define V 3\n#if V == 3\na\n#endif\n#if V >= 3\nb\n#endif\n#if V > 2\nc\n#endif\n", "a b c"},
        {u"#define V 3\n#if V == 4\na\n#elif V < 3\nb\n#elif V\nc\n#else\nd\n#endif\n", "c"},
        {u"#define T abc\nx T y\n#if T == 3\nthree\n#endif\n", "x abc y three"},
        {u"#define H 0x10\nH;\n", "16 ;"},
        {u"#define N -7 trailing\nN\n", "-7"},
        {u"#define E\nE x E\n", "x"},
        {u"#define A 0\n#define B 1\n#if !A && B\nyes\n#endif\n", "yes"},
        {u"#define A 0\n#define C 1\n#if A && 0 || C\nyes\n#endif\n", "yes"}, // && before ||, as in C
        {u"#if !(1 && 0) && !0\nyes\n#endif\n", "yes"},
        {u"#if UNKNOWN == 0\nyes\n#endif\n", "yes"},
        {u"#define e5 E\n#define F G\n1e5 0x1f 0x1F 2.5F\n", "1E 0x1f 0x1G 2.5G"},
        {u"#ifdef _LINUX\n#if 0\na\n#elif 0\nb\n#endif\nc\n#else\nd\n#endif\n", "c"},
        {u"#if 0\n#if 1\na\n#else\nb\n#endif\nc\n#else\nd\n#endif\n", "d"},
        {u"#if 0\n#elseif 1\ne\n#endif\n", "e"},
        {u"before\n#endif\nafter\n", "before"},
        {u"#pragma once\nint x; // k\n", "int x; // k"},
        {u"#if 1 // why\nx\n#endif\n", "// why x"},
        {u"#define S struct\nS A::B {};\n", "struct A::B {};"},
    };
    for (const auto& c : cases) {
        // Rows define V or A again, which would be a redefinition error in a shared engine.
        Header header;
        EXPECT_EQ(Squeezed(header.Out(c.source)), c.output) << Narrow(c.source);
    }
}

// Macros stay in the engine: a later header sees them, and defining one again is error 1.
TEST(HeaderPreprocessor, MacrosLiveInTheEngine) {
    Header header;
    EXPECT_EQ(Squeezed(header.Out(u"#define SIZE 4\n")), "");
    EXPECT_EQ(Squeezed(header.Out(u"#if SIZE == 4\nfour\n#endif\n")), "four");
    EXPECT_EQ(header.Run(u"\n#define SIZE 5\n"), SCRIPT_CONSTANT_REDEFINED);
    EXPECT_TRUE(PlacedAt(Narrow(ErrorText(header.engine)), 2, 9)) << Narrow(ErrorText(header.engine));
    // The output grows past the capacity the caller gave.
    std::u16string big = u"#define W " + std::u16string(72, u'w') + u"\n";
    // The source has 10 + 72 + 1 + 4000 = 4083 characters, which is the starting capacity, against
    // 148001 written.
    for (int i = 0; i < 2000; ++i) big += u"W ";
    std::u16string out;
    ASSERT_EQ(header.Run(big, &out), 0u);
    EXPECT_EQ(out.size(), 1u + 2000 * (72 + 2)); // the line break, then each expansion, its space and a blank
}

TEST(HeaderPreprocessor, Errors) {
    const struct {
        const char16_t* source;
        uint32_t code;
        int line, column; // 0: no place in the message
    } cases[] = {
        {u"int a;\n#include <x.h>\n", SCRIPT_ILLEGAL_TOKEN, 2, 2},
        {u"#pragma pack(1)\n", SCRIPT_ILLEGAL_TOKEN, 1, 9},
        {u"#undef X\n", SCRIPT_ILLEGAL_TOKEN, 1, 2},
        {u"#define LAST 1", SCAN_END_OF_TEXT, 1, 9},
        {u"#if (1\n#endif\n", SCAN_BAD_STRING_CHAR, 0, 0},
        {u"#if X ==\n#endif\n", SCAN_BAD_STRING_CHAR, 0, 0},
        {u"#if 0\nopen\n", SCRIPT_ILLEGAL_TOKEN, 0, 0},
        {u"#if 1\nopen\n", SCAN_END_OF_TEXT, 0, 0},
        {u"#if 1\n#else\n#if 0\n", SCRIPT_ILLEGAL_TOKEN, 0, 0},
        {u"x #", SCAN_END_OF_TEXT, 0, 0},
    };
    for (const auto& c : cases) {
        Header header;
        EXPECT_EQ(header.Run(c.source), c.code) << Narrow(c.source);
        if (c.line) {
            EXPECT_TRUE(PlacedAt(Narrow(ErrorText(header.engine)), c.line, c.column))
                << Narrow(c.source) << ": " << Narrow(ErrorText(header.engine));
        }
    }
    // Conditionals nest to a bound, not without end.
    std::u16string deep;
    for (int i = 0; i < MAX_HEADER_NESTING + 10; ++i) deep += u"#if 1\n";
    Header header;
    // A taken section left open gives SCAN_END_OF_TEXT in the table above, so this code shows that
    // the bound was hit first.
    EXPECT_EQ(header.Run(deep), SCRIPT_ILLEGAL_TOKEN);
    std::u16string skipped = u"#if 0\n";
    // Here the openings all lie inside the skipped #if 0 section.
    for (int i = 0; i < MAX_HEADER_NESTING + 10; ++i) skipped += u"#if 1\n";
    EXPECT_EQ(header.Run(skipped), SCRIPT_ILLEGAL_TOKEN);
}

} // namespace
