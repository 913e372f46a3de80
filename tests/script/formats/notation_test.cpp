// The engine's structure notation: writer layouts and keys, the readers' forms in both widths,
// errors with their messages, round trips of random trees, nesting bounds, SetStructure.
#include "format_support.h"

#include "script/value/notation.h"
#include "script/value/scanner.h"
#include "script/value/text_format.h"

#include <gtest/gtest.h>

#include <string>

using namespace format_test;

namespace {

// The writer allocates the buffer and the caller releases it with delete[]. The length leaves out
// the closing NUL, which is why buffer[length] can be read and must be 0.
std::string Write8(const TVariable& v) {
    unsigned char* buffer = nullptr;
    int64_t capacity = 0, length = 0;
    EXPECT_EQ(WriteNotation(&v, &buffer, &capacity, &length), 0u);
    std::string out(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
    EXPECT_EQ(buffer[length], 0);
    delete[] buffer;
    return out;
}

// The length is in bytes for this width too, so it is halved to get units: "[]" has length 4 and 2
// units.
std::u16string Write16(const TVariable& v) {
    unsigned char* buffer = nullptr;
    int64_t capacity = 0, length = 0;
    EXPECT_EQ(WriteNotationW(&v, &buffer, &capacity, &length), 0u);
    std::u16string out(reinterpret_cast<char16_t*>(buffer), static_cast<size_t>(length / 2));
    delete[] buffer;
    return out;
}

// Turns each byte into one unit, which is right for ASCII only; the two UTF-8 bytes of an accented
// letter would become two wrong units. Texts beyond ASCII need their own UTF-16 column, as in
// WriterScalars.
std::u16string Widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// The stop is reported as a byte offset, with SIZE_MAX when the reader set none, so that it cannot
// pass for a real position. The message is copied before its buffer is released.
Read Read8(const std::string& text, TVariable* target, EngineContext* engine = nullptr) {
    const auto* start = reinterpret_cast<const unsigned char*>(text.c_str());
    const unsigned char* stop = nullptr;
    char16_t* error = nullptr;
    Read r{ParseNotation(engine, nullptr, nullptr, 0, start, start + text.size(), &stop, target, &error), 0, u""};
    r.stop = stop ? static_cast<size_t>(stop - start) : SIZE_MAX;
    if (error) r.error = error;
    delete[] error;
    return r;
}

// The offset counts UTF-16 units. For ASCII texts it equals the byte offset from Read8, so one
// expected position serves both readers.
Read Read16(const std::u16string& text, TVariable* target, EngineContext* engine = nullptr, TVariable* slots = nullptr,
            int64_t slotCount = 0) {
    const char16_t* stop = nullptr;
    char16_t* error = nullptr;
    Read r{ParseNotationW(engine, nullptr, slots, slotCount, text.c_str(), text.c_str() + text.size(), &stop, target,
                          &error),
           0, u""};
    r.stop = stop ? static_cast<size_t>(stop - text.c_str()) : SIZE_MAX;
    if (error) r.error = error;
    delete[] error;
    return r;
}

TVariable Ints(std::initializer_list<std::pair<long long, long long>> elements) {
    TVariable s;
    // The cast comes first so that an empty list still gives a structure.
    s.Cast(TVariable::STRUCTURE);
    for (auto [index, value] : elements) s[index] = value;
    return s;
}

} // namespace

// The cases stand on both sides of the layout limits: seven plain values or three labels stay on
// one line, eight values or four labels get a line each, and so does a structure with another one
// inside. An index is written only where it is not the expected next one: in [10,20,5=>30] the
// third element would have been 2.
TEST(Notation, WriterLayoutsAndKeys) {
    TVariable empty;
    empty.Cast(TVariable::STRUCTURE);
    TVariable labelled;
    labelled[u"a"] = 1;
    labelled[u"b"] = 2;
    TVariable gap = Ints({{0, 1}});
    gap[u"x"] = 9;
    // Moves the labelled element to index 5. As 1 would have been next, the label alone does not
    // describe it and the writer adds "/5".
    gap.SetIndex(1, 5);
    TVariable seven, eight, threeLabels, fourLabels;
    for (int i = 0; i < 8; ++i) {
        // The two structures differ by one element, 7 against 8, which is where the layout
        // changes.
        if (i < 7) seven[static_cast<long long>(i)] = i + 1;
        eight[static_cast<long long>(i)] = i + 1;
    }
    for (const char16_t* l : {u"a", u"b", u"c"}) threeLabels[l] = 1, fourLabels[l] = 1;
    fourLabels[u"d"] = 1;
    TVariable nested = Ints({{0, 1}});
    // Indexing element 1 again makes it a structure, which is what spreads the outer one over
    // lines.
    nested[1LL][0LL] = 2;
    const struct {
        const TVariable* value;
        std::string text;
    } cases[] = {
        {&empty, "[]"},
        {new TVariable(Ints({{0, 1}, {1, 2}, {2, 3}})), "[1,2,3]"},
        {new TVariable(Ints({{0, 10}, {1, 20}, {5, 30}})), "[10,20,5=>30]"},
        {new TVariable(Ints({{-3, 1}})), "[-3=>1]"},
        {&labelled, "{\"a\"=>1,\"b\"=>2}"},
        {&gap, "{\t1,\r\n\t\"x\"/5=>9\r\n}"}, // next free index 6 with a label
        {&seven, "[1,2,3,4,5,6,7]"},
        {&eight, "[\t1,\r\n\t2,\r\n\t3,\r\n\t4,\r\n\t5,\r\n\t6,\r\n\t7,\r\n\t8\r\n]"},
        {&threeLabels, "{\"a\"=>1,\"b\"=>1,\"c\"=>1}"},
        {&fourLabels, "{\r\n\t\"a\"=>1,\r\n\t\"b\"=>1,\r\n\t\"c\"=>1,\r\n\t\"d\"=>1\r\n}"},
        {&nested, "[\t1,\r\n\t[2]\r\n]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Write8(*c.value), c.text);
        EXPECT_EQ(Write16(*c.value), Widen(c.text));
        // Only the entries made with new may be deleted; the others point to locals. A new local
        // put into the table has to be added to this condition too.
        if (c.value != &empty && c.value != &labelled && c.value != &gap && c.value != &seven && c.value != &eight &&
            c.value != &threeLabels && c.value != &fourLabels && c.value != &nested)
            delete c.value;
    }
}

// Each kind is written so that it can be told apart when read again: 1.0 keeps its ".0" and is no
// integer, a UTF-16 string gets the prefix u, and binary data without bytes is "Bx", not null.
TEST(Notation, WriterScalars) {
    TVariable none;
    const unsigned char bytes[] = {0x01, 0xAB};
    TVariable binary;
    binary.SetBinary(bytes, 2);
    TVariable emptyBinary;
    emptyBinary.SetBinary(bytes, 0);
    TVariable day;
    day.SetDate(738000u);
    TVariable text(u"w\"\\\t\u00e9");
    TVariable narrow;
    // Byte 1 has no short escape, so it is written in hex, with two digits in the 8-bit text and
    // four in the UTF-16 text. The accented letter passes through unescaped.
    narrow = reinterpret_cast<const unsigned char*>("a\"b\\c\n\x01\xC3\xA9");
    const struct {
        TVariable value;
        std::string text8;
        std::u16string text16;
    } cases[] = {
        {TVariable(true), "true", u"true"},
        {TVariable(-12LL), "-12", u"-12"},
        {TVariable(2.5), "2.5", u"2.5"},
        {TVariable(1.0), "1.0", u"1.0"},
        {TVariable(1.0 / 3), "0.3333333333333333", u"0.3333333333333333"},
        {TVariable(1e300), "1e300", u"1e300"},
        {TVariable(-2.5e-8), "-2.5e-08", u"-2.5e-08"},
        {TVariable(HUGE_VAL), "Infinity", u"Infinity"},
        {TVariable(std::nan("")), "NaN", u"NaN"},
        {binary, "Bx01ab", u"Bx01ab"},
        {emptyBinary, "Bx", u"Bx"},
        {day, "D738000", u"D738000"},
        {none, "null", u"null"},
        {text, "u\"w\\\"\\\\\\t\xC3\xA9\"", u"u\"w\\\"\\\\\\t\u00e9\""},
        {narrow, "\"a\\\"b\\\\c\\n\\x01\xC3\xA9\"", u"\"a\\\"b\\\\c\\n\\x0001\u00e9\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Write8(c.value), c.text8);
        EXPECT_EQ(Write16(c.value), c.text16) << c.text8;
    }
}

// The 8-bit result is checked as text and the UTF-16 result against the 8-bit tree, so one
// expected column covers both readers. Either bracket takes any element form, and the writer then
// picks braces when there is a label. Some forms are normalised: 'a' is its code 97, 0x10 is 16, a
// repeated label keeps the last value, and the odd digit count of Bx123 is filled up to 1230.
TEST(Notation, ReadersTakeEveryForm) {
    const struct {
        std::string text;
        std::string expected; // the 8-bit notation of what was read
    } cases[] = {
        {"[1,2,3]", "[1,2,3]"},
        {"{1,2,}", "[1,2]"},
        {"[10,20,5=>30]", "[10,20,5=>30]"},
        {"{10,20,5=>30}", "[10,20,5=>30]"},
        {"{ \"a\" => 1, \"x\"/2 => 2 }", "{\"a\"=>1,\"x\"/2=>2}"},
        {"{\"a\"=>1,\"a\"=>2}", "{\"a\"=>2}"},
        {"[\"q\\\"\"=>1]", "{\"q\\\"\"=>1}"},
        {"/* c */ [ // line\n 1 ]", "[1]"},
        {"{}", "[]"},
        {"null", "null"},
        {"[null,TRUE,false]", "[null,true,false]"},
        {"[1.5,-2,0x10,'a']", "[1.5,-2,16,97]"},
        {"[NaN,Infinity,-Infinity]", "[NaN,Infinity,-Infinity]"},
        {"[D12,T-5,T7]", "[D12,T-5,T7]"},
        {"[Bx01ab,BxAB,Bx 0 1 a b,Bx123,Bx]", "[Bx01ab,Bxab,Bx01ab,Bx1230,Bx]"},
        {"[u\"\\x41\",L\"x\",\"\\x41\"]", "[u\"A\",u\"x\",\"A\"]"},
        {"[[[1]],{\"k\"=>[]}]", "[\t[\r\n\t\t[1]\r\n\t],\r\n\t{\r\n\t\t\"k\"=>[]\r\n\t}\r\n]"},
        {"[-5=>1,\"a\"=>2,-4=>3]", "{-5=>1,-4=>3,\"a\"=>2}"},
    };
    for (const auto& c : cases) {
        TVariable a, w;
        const Read r8 = Read8(c.text, &a);
        const Read r16 = Read16(Widen(c.text), &w);
        ASSERT_EQ(r8.status, 0u) << c.text << " " << Utf8(r8.error);
        ASSERT_EQ(r16.status, 0u) << c.text << " " << Utf8(r16.error);
        EXPECT_EQ(r8.stop, c.text.size()) << c.text;
        EXPECT_EQ(Write8(a), c.expected) << c.text;
        EXPECT_TRUE(SameTree(a, w)) << c.text;
    }
    // The 8-bit reader takes a bare word as an 8-bit string; the UTF-16 reader without an
    // engine reads nothing there.
    TVariable a, w;
    EXPECT_EQ(Read8("word", &a).status, 0u);
    EXPECT_EQ(Write8(a), "\"word\"");
    const Read r = Read16(u"word", &w);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.stop, 0u);
    EXPECT_EQ(w.type, TVariable::NONE);
    // An empty text leaves the target alone.
    TVariable kept(5LL);
    EXPECT_EQ(Read8("  /* only a comment */ ", &kept).status, 0u);
    EXPECT_EQ(kept.type, TVariable::INTEGER);
}

// A wrong character is reported where it stands, an unclosed string or bad escape at its opening
// quote. A label that returns with a different index is refused at the second label: in the third
// text the second "a" starts at offset 10. A lone "=" is reported at the sign itself, as only "=>"
// joins key and value.
TEST(Notation, ReaderErrors) {
    const struct {
        std::string text;
        uint32_t status;
        size_t at;
    } cases[] = {
        {"{1 2}", SCAN_ELEMENT_NOT_CLOSED, 3},
        {"[1,2", SCAN_END_OF_TEXT, 4},
        {"[\"a\"/1=>1,\"a\"/2=>2]", 85, 10},
        {"[\"unclosed]", SCAN_END_OF_TEXT, 1},
        {"[\"bad\\q\"]", SCAN_BAD_ESCAPE, 1},
        {"[1}", SCAN_ELEMENT_NOT_CLOSED, 2},
        {"[\"k\"", SCAN_END_OF_TEXT, 4},
        {"[\"k\"=", SCAN_ELEMENT_NOT_CLOSED, 4},
    };
    for (const auto& c : cases) {
        TVariable a, w;
        const Read r8 = Read8(c.text, &a);
        const Read r16 = Read16(Widen(c.text), &w);
        EXPECT_EQ(r8.status, c.status) << c.text;
        EXPECT_EQ(r16.status, c.status) << c.text;
        EXPECT_EQ(r8.stop, c.at) << c.text;
        EXPECT_EQ(r16.stop, c.at) << c.text;
        // Both readers deliver UTF-16 messages, so they can be compared directly.
        EXPECT_EQ(r8.error, r16.error) << c.text;
        EXPECT_EQ(r8.error.rfind(u"Pass error ", 0), 0u) << Utf8(r8.error);
    }
    TVariable a;
    // The second line is " 2 3]" with its leading blank as column 1, so the 3 is in column 4. The
    // excerpt begins at that character.
    EXPECT_EQ(Read8("[1,\n 2 3]", &a).error,
              u"Pass error expected end of element not found - line 2, column 4:-\n3] \nError ID = 4107");
    // The excerpt is at most 100 units and never reaches past the text.
    const std::string longText = "[1 " + std::string(300, 'x') + "]";
    const Read r = Read8(longText, &a);
    EXPECT_EQ(r.error, u"Pass error expected end of element not found - line 1, column 4:-\n" +
                           std::u16string(100, u'x') + u" \nError ID = 4107");
}

// Writes one tree in both widths and reads each text with its own reader, so a difference points
// to one width. The stop check makes sure that nothing of the written text was left over.
TEST(Notation, RandomTreesRoundTripInBothWidths) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        TreeMaker maker(seed, kNotationModel);
        TVariable tree;
        maker.Fill(&tree, 0);
        const std::string text8 = Write8(tree);
        const std::u16string text16 = Write16(tree);
        TVariable back8, back16;
        const Read r8 = Read8(text8, &back8);
        const Read r16 = Read16(text16, &back16);
        ASSERT_EQ(r8.status, 0u) << seed << ": " << text8 << " " << Utf8(r8.error);
        ASSERT_EQ(r16.status, 0u) << seed << ": " << text8 << " " << Utf8(r16.error);
        ASSERT_TRUE(SameTree(tree, back8)) << seed << ": " << text8;
        ASSERT_TRUE(SameTree(tree, back16)) << seed << ": " << text8;
        ASSERT_EQ(r8.stop, text8.size());
        ASSERT_EQ(r16.stop, text16.size());
    }
}

TEST(Notation, NestingIsBounded) {
    // Within the bound: read and written back.
    const int inner = value::MAX_TEXT_DEPTH - 1;
    const std::string ok = std::string(inner, '[') + "1" + std::string(inner, ']');
    TVariable a;
    ASSERT_EQ(Read8(ok, &a).status, 0u);
    TVariable back;
    ASSERT_EQ(Read8(Write8(a), &back).status, 0u);
    EXPECT_TRUE(SameTree(a, back));
    // 100 000 levels: a format error at the first bracket beyond the bound, in both widths.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    TVariable b, c;
    const Read r8 = Read8(deep, &b);
    // The notation reader reports excess depth as an element that is not closed, while the JSON
    // reader reports a wrong character.
    EXPECT_EQ(r8.status, SCAN_ELEMENT_NOT_CLOSED);
    EXPECT_EQ(r8.stop, static_cast<size_t>(value::MAX_TEXT_DEPTH));
    EXPECT_EQ(Read16(Widen(deep), &c).status, SCAN_ELEMENT_NOT_CLOSED);
    // A deeper tree built by the host is refused by the writers (empty text).
    TVariable tower;
    TVariable* level = &tower;
    // Each step creates element 0 of the current level and moves into it, giving a tower five
    // levels beyond the bound. No text is parsed here, so the reader's limit does not apply.
    for (int i = 0; i < value::MAX_TEXT_DEPTH + 5; ++i) level = &(*level)[0LL];
    *level = 1;
    unsigned char* buffer = nullptr;
    // The length starts at 7 so that the 0 expected afterwards must come from the writer.
    int64_t capacity = 0, length = 7;
    EXPECT_EQ(WriteNotation(&tower, &buffer, &capacity, &length), value::TEXT_TOO_DEEP);
    EXPECT_EQ(length, 0);
    // Deleting null does nothing, so this holds whether or not the writer had allocated before it
    // refused.
    delete[] buffer;
    // WString returns no status, so the refusal shows only as an empty text.
    EXPECT_EQ(std::u16string(tower.WString(0u)), u"");
}

TEST(Notation, SlotsAndConstants) {
    // Slot keys and values (compiled structure literals); slots out of range read as NONE.
    TVariable slots[3];
    // Slot 0 is text and serves as a label. Slot 1 is an integer and is used on both sides of
    // "=>", giving element 4 the value 4.
    slots[0] = u"key";
    slots[1] = 4LL;
    slots[2] = 2.5;
    TVariable s;
    // With a count of 3, @0 to @2 are valid. @9 and @1073741821 are beyond it, yet the read as a
    // whole still succeeds.
    ASSERT_EQ(Read16(u"{@0=>@2, @1=>@1, 7=>@9, 8=>@1073741821}", &s, nullptr, slots, 3).status, 0u);
    EXPECT_DOUBLE_EQ(s[u"key"].value.decimal, 2.5);
    EXPECT_EQ(s[4LL].value.integer, 4);
    EXPECT_EQ(s[7LL].type, TVariable::NONE);
    EXPECT_EQ(s[8LL].type, TVariable::NONE);
}

TEST(Notation, SetStructureAndConversions) {
    TVariable v;
    TVariable error(3LL);
    // Format code 0 selects the notation, for reading here and for the text forms below.
    v.SetStructure(reinterpret_cast<const unsigned char*>("{\"a\"=>[1,2]}"), 0, error, nullptr);
    EXPECT_EQ(error.type, TVariable::INTEGER); // untouched on success
    // The inner structure puts the outer element on a line of its own, while [1,2] holds only
    // plain values and stays on one line.
    EXPECT_EQ(std::u16string(v.WString(0u)), u"{\r\n\t\"a\"=>[1,2]\r\n}");
    EXPECT_EQ(std::string(v.AString(0u)), "{\r\n\t\"a\"=>[1,2]\r\n}");
    TVariable options;
    TVariable text = v.ToString(0u, options);
    // Code 0 gives a UTF-16 string, whereas ToString with the JSON code 16 gives an 8-bit one.
    EXPECT_EQ(text.type, TVariable::WSTRING);
    EXPECT_EQ(std::u16string(text.value.wideText), u"{\r\n\t\"a\"=>[1,2]\r\n}");
    // XML_CANONICAL (14) reads the notation too; a failure leaves NONE and the error value.
    v.SetStructure(reinterpret_cast<const unsigned char*>("[1 2]"), 14, error, nullptr);
    EXPECT_EQ(v.type, TVariable::NONE);
    EXPECT_EQ(error.type, TVariable::ERROR_MSG);
    // The error value holds the reader's status as its number and the message as its text.
    EXPECT_EQ(error.inlineBuffer.integer, SCAN_ELEMENT_NOT_CLOSED);
    EXPECT_EQ(std::u16string(error.value.wideText).rfind(u"Pass error", 0), 0u);
    // The UTF-16 form reads the notation whatever the format code.
    v.SetStructure(u"[1,2]", 16u);
    EXPECT_EQ(std::u16string(v.WString(0u)), u"[1,2]");
}
