// TVariable::Date of every kind (free-form texts in both month orders, zone offsets, the
// 12-hour clock, month names, "utc", yyyymmdd, no date) and TVariable::Cast between kinds.
#include "wendal.h"

#include "platform/winapi.h"
#include "script/value/datetime.h"

#include "day_number.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

uint32_t Today() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<uint32_t>(((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / TICKS_PER_DAY);
}

TEST(ValueDate, TextsInBothWidths) {
    const struct {
        const char* text;
        bool monthFirst;
        uint32_t day;
    } cases[] = {
        {"2024-03-15 18:00:00+0200", false, DayOf(2024, 3, 15)},
        {"2024-03-15 00:30:00+0200", false, DayOf(2024, 3, 14)},
        {"20240315", false, DayOf(2024, 3, 15)},
        {"15/03/2024", true, DayOf(2024, 3, 15)},
        {"03/04/2024", false, DayOf(2024, 4, 3)},
        {"03/04/2024", true, DayOf(2024, 3, 4)},
        {"2024-03-15 11:30 pm -0100", false, DayOf(2024, 3, 16)},
        {"5 Sept 2024", false, DayOf(2024, 9, 5)},
        {"2024-01-01 00:30 utc", false, DayOf(2024, 1, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TVariable narrow(c.text);
        EXPECT_EQ(narrow.Date(c.monthFirst), c.day);
        const std::string s = c.text;
        const std::u16string w(s.begin(), s.end());
        TVariable wide(w.c_str());
        EXPECT_EQ(wide.Date(c.monthFirst), c.day);
        EXPECT_EQ(narrow.type, unsigned(TVariable::ASTRING)); // the value itself is unchanged
    }
    // No valid date: today in UTC, without failing.
    for (const char* text : {"hello", "", "2024-02-30", "1/2"}) {
        TVariable v(text);
        const uint32_t before = Today();
        const uint32_t day = v.Date(false);
        EXPECT_TRUE(day == before || day == Today()) << text;
    }
}

TEST(ValueDate, OtherKinds) {
    TVariable v;
    v = 1234567LL;
    EXPECT_EQ(v.Date(false), 1234567u);
    v = (1LL << 32) + 5;
    EXPECT_EQ(v.Date(false), 5u);
    v = 150000.9;
    EXPECT_EQ(v.Date(false), 150000u);
    TVariable none;
    EXPECT_EQ(none.Date(false), Today());
    TVariable s;
    s[0] = 1LL;
    EXPECT_EQ(s.Date(false), Today());
}

TEST(ValueCast, Table) {
    TVariable big("3000000000");
    big.Cast(TVariable::INTEGER);
    EXPECT_EQ(big.type, unsigned(TVariable::INTEGER));
    EXPECT_EQ(big.value.integer, 2147483647);
    TVariable negative(u"  -42xyz");
    negative.Cast(TVariable::INTEGER);
    EXPECT_EQ(negative.value.integer, -42);

    // Byte strings of 1, 2, 4 and 8 bytes are little-endian signed numbers; other lengths 0.
    const unsigned char bytes[8] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (const auto& c : {std::pair<long long, long long>{1, -2}, {2, -2}, {4, -2}, {8, -2}, {3, 0}}) {
        TVariable b(bytes, c.first);
        b.Cast(TVariable::INTEGER);
        EXPECT_EQ(b.value.integer, c.second) << c.first;
    }
    const float f = 1.5f;
    TVariable four(&f, 4);
    four.Cast(TVariable::DECIMAL);
    EXPECT_EQ(four.value.decimal, 1.5);
    const double d = -2.25;
    TVariable eight(&d, 8);
    eight.Cast(TVariable::DECIMAL);
    EXPECT_EQ(eight.value.decimal, -2.25);

    TVariable dec;
    dec = 1e300;
    dec.Cast(TVariable::INTEGER);
    EXPECT_EQ(dec.value.integer, INT64_MIN);
    TVariable truncated;
    truncated = -7.9;
    truncated.Cast(TVariable::INTEGER);
    EXPECT_EQ(truncated.value.integer, -7);
    TVariable integer;
    integer = 12LL;
    integer.Cast(TVariable::DECIMAL);
    EXPECT_EQ(integer.value.decimal, 12.0);
    TVariable text("2.5e1");
    text.Cast(TVariable::DECIMAL);
    EXPECT_EQ(text.value.decimal, 25.0);

    // Byte strings become texts of the same length, terminated; inline or moved to the heap.
    TVariable ab("AB", 2);
    ab.Cast(TVariable::ASTRING);
    EXPECT_EQ(ab.type, unsigned(TVariable::ASTRING));
    EXPECT_EQ(ab.length, 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(ab.value.bytes), "AB");
    TVariable full("12345678", 8);
    full.Cast(TVariable::ASTRING);
    EXPECT_EQ(full.length, 8);
    EXPECT_STREQ(reinterpret_cast<const char*>(full.value.bytes), "12345678");
    const char16_t wide[] = u"wide text";
    TVariable w(wide, 18);
    w.Cast(TVariable::WSTRING);
    EXPECT_EQ(w.length, 18);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(w.value.bytes)), u"wide text");
    TVariable seven(wide, 6);
    seven.Cast(TVariable::WSTRING);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(seven.value.bytes)), u"wid");

    // Texts keep their bytes as byte strings.
    TVariable wtext(u"xy");
    wtext.Cast(TVariable::BSTRING);
    EXPECT_EQ(wtext.type, unsigned(TVariable::BSTRING));
    EXPECT_EQ(wtext.length, 4);
    EXPECT_EQ(std::memcmp(wtext.value.bytes, u"xy", 4), 0);

    // Other kinds give the empty value of the target.
    TVariable i;
    i = 5LL;
    i.Cast(TVariable::ASTRING);
    EXPECT_EQ(i.length, 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(i.value.bytes), "");
    TVariable b;
    b = 5LL;
    b.Cast(TVariable::BOOLEAN);
    EXPECT_FALSE(b.value.boolean);

    // Dates: texts through the date parser with its default format.
    TVariable date("20240229");
    date.Cast(TVariable::DATE);
    EXPECT_EQ(date.value.day, DayOf(2024, 2, 29));
    TVariable bad(u"20230229");
    bad.Cast(TVariable::DATE);
    EXPECT_EQ(bad.value.day, 0u);
}

TEST(ValueCast, StructuresLoseTheirElements) {
    TVariable s;
    s[0] = "an element with a long text that lives on the heap";
    s[u"label"] = 2LL;
    s.Cast(TVariable::INTEGER); // the sanitizer reports the elements if they leak
    EXPECT_EQ(s.type, unsigned(TVariable::INTEGER));
    EXPECT_EQ(s.value.integer, 0);
    TVariable t;
    t[1] = 1LL;
    t.Cast(TVariable::DECIMAL);
    EXPECT_EQ(t.value.decimal, 0.0);
    // Same kind: only the type word changes (a script class of the same elements).
    TVariable u;
    u[1] = 1LL;
    u.Cast(static_cast<TVariable::VariableType>(2 * 64 + 14));
    EXPECT_EQ(u.type, 2u * 64 + 14);
    EXPECT_EQ(u.FirstIndex(), 1);
    u.Cast(TVariable::NONE);
    EXPECT_EQ(u.type, 0u);
}

} // namespace
