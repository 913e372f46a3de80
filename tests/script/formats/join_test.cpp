// Join: separators from the options, the texts of every kind, flattening, hex dumps, elements
// joined alone, and long decimals staying inside the buffer.
#include "format_support.h"

#include "script/value/join.h"
#include "script/value/notation.h"

#include <gtest/gtest.h>

#include <string>

using namespace format_test;

namespace {

std::u16string Join(const TVariable& v, TVariable* options) {
    unsigned char* buffer = nullptr;
    int64_t capacity = 0, length = 0;
    EXPECT_EQ(WriteJoin(&v, options, &buffer, &capacity, &length), 0u);
    std::u16string out(reinterpret_cast<char16_t*>(buffer), static_cast<size_t>(length / 2));
    EXPECT_EQ(reinterpret_cast<char16_t*>(buffer)[length / 2], 0);
    delete[] buffer;
    return out;
}

} // namespace

TEST(Join, SeparatorsAndTexts) {
    const TVariable values = FromNotation("[1,2.5,\"a\"]");
    TVariable comma;
    comma[u"fieldSeperator"] = u", ";
    TVariable other;
    other[u"x"] = 1LL;
    TVariable none;
    TVariable bar(u"|");
    TVariable first = FromNotation("[\"/\"]");
    EXPECT_EQ(Join(values, &comma), u"1, 2.5, a");
    EXPECT_EQ(Join(values, &other), u"1; 2.5; a");
    EXPECT_EQ(Join(values, nullptr), u"1; 2.5; a");
    EXPECT_EQ(Join(values, &none), u"12.5a");
    EXPECT_EQ(Join(values, &bar), u"1|2.5|a");
    EXPECT_EQ(Join(values, &first), u"1/2.5/a");
    EXPECT_EQ(Join(FromNotation("[1,[2,3],4]"), nullptr), u"1; 2; 3; 4");
    EXPECT_EQ(Join(FromNotation("[\"\",null,u\"\",1,Bx,true]"), nullptr), u"1; true");
    EXPECT_EQ(Join(FromNotation("[2.0,0.3333333333333333,\"caf\xC3\xA9\"]"), nullptr), u"2.0; 0.333333333333; caf\u00e9");
    EXPECT_EQ(Join(FromNotation("[Bx0102030405060708090a0b0c0d]"), nullptr),
              u"01 02 03 04 05 06 07 08  09 0a 0b 0c\n0d ");
    // An element alone, without its neighbours in the structure.
    TVariable s = FromNotation("{\"a\"=>1,\"b\"=>[2,3],\"c\"=>4}");
    EXPECT_EQ(Join(s[u"b"], nullptr), u"2; 3");
    EXPECT_EQ(Join(FromNotation("[]"), nullptr), u"");
    // A decimal far longer than its bound stays inside the buffer.
    TVariable big = FromNotation("[1e300,-1e300,2.0]");
    const std::u16string text = Join(big, nullptr);
    ASSERT_GT(text.size(), 600u);
    EXPECT_EQ(text.substr(0, 5), u"10000");
    EXPECT_NE(text.find(u"; -10000"), std::u16string::npos);
    EXPECT_EQ(text.substr(text.size() - 5), u"; 2.0");
    TVariable options;
    TVariable joined = big.ToString(17u, options);
    EXPECT_EQ(joined.type, TVariable::WSTRING);
}
