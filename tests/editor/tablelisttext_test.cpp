// Table list texts (table file sizes) and the table properties' name, path and number rules.
#include "editor/core/tablelisttext.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

TEST(TableListTextTest, TableSizes) {
    const struct {
        uint64_t size;
        std::u16string text;
    } cases[] = {
        {0, u"0 B"},
        {1024, u"1024 B"},
        {1025, u"1 KB"},          // 1.0009.. rounds to 1.00: zeros and the point go
        {1536, u"1.5 KB"},
        {1000000, u"976.56 KB"},  // decimal threshold, binary divisor
        {1000001, u"0.95 MB"},
        {1048576 * 3 / 2 + 1, u"1.5 MB"},
        {1000000000, u"953.67 MB"},
        {1000000001, u"0.93 GB"},
        {5ULL * 1073741824, u"5 GB"},
    };
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        // The texts never follow the process locale (a decimal comma would be wrong here).
        ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << "locale " << locale << " is needed";
        for (const auto& c : cases)
            EXPECT_EQ(FormatTableSize(c.size), c.text) << c.size;
    }
    std::setlocale(LC_ALL, "C");
}

TEST(TableListTextTest, TableNamesAndChosenPaths) {
    EXPECT_TRUE(IsAcceptableTableName(u"Orders 2024"));
    EXPECT_TRUE(IsAcceptableTableName(u"\u00e9t\u00e9"));
    for (const std::u16string& bad : std::initializer_list<std::u16string>{u"", u"a/b", u"a\\b", u"../x", u"tab\tname", std::u16string(u"nul\0x", 5), u"del\x7f"})
        EXPECT_FALSE(IsAcceptableTableName(bad));

    EXPECT_EQ(TableNameOfChosenFile(u"/data/Orders.QST"), u"Orders");
    EXPECT_EQ(TableNameOfChosenFile(u"/data/orders.qst.bak"), u"orders.qst.bak");
    EXPECT_EQ(TableNameOfChosenFile(u"orders"), u"orders");
    EXPECT_EQ(TableNameOfChosenFile(u".qst"), u".qst"); // not longer than the suffix: kept
    EXPECT_EQ(IndexPathOfChosenFolder(u"/idx"), u"/idx/");
    EXPECT_EQ(IndexPathOfChosenFolder(u"/idx/"), u"/idx/");

    // A number typed into a box of digits is read whole or refused, never clamped or cut.
    const struct {
        const char16_t* text;
        uint64_t high;
        bool read;
        uint64_t value;
    } bounded[] = {{u"", 0xFFFFFFFF, true, 0},           {u" 7 ", 0xFFFFFFFF, true, 7},
                   {u"4294967295", 0xFFFFFFFF, true, 0xFFFFFFFF}, {u"4294967296", 0xFFFFFFFF, false, 0},
                   {u"99999999999", 0xFFFFFFFF, false, 0}, {u"99999999999999999999999", UINT64_MAX, false, 0},
                   {u"18446744073709551615", UINT64_MAX, true, UINT64_MAX}, {u"65536", 0xFFFF, false, 0},
                   {u"12abc", 0xFFFF, false, 0},        {u"-1", 0xFFFF, false, 0}, {u"abc", 0xFFFF, false, 0}};
    for (const auto& b : bounded) {
        uint64_t value = 12345;
        EXPECT_EQ(ReadBoundedDecimal(b.text, b.high, &value), b.read) << b.value;
        if (b.read) {
            EXPECT_EQ(value, b.value);
        }
    }
    EXPECT_EQ(ReadDecimal(u"  42"), 42);
    EXPECT_EQ(ReadDecimal(u"12abc"), 12);
    EXPECT_EQ(ReadDecimal(u"abc"), 0);
    EXPECT_EQ(ReadDecimal(u""), 0);
    EXPECT_EQ(ReadDecimal(u"65536"), 65536);
}

} // namespace
