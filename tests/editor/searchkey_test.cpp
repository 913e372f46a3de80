// The keys of the search index dialog and the checks of its numbers.
#include "editor/core/searchkey.h"
#include "quarnix.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Q = CQuarnix;

// The texts come as a minimum and a maximum per axis, while the key holds all minimums and then
// all maximums. The rectangle texts 10, 20, 30, 40 therefore become 10, 30, 20, 40, and the cube's
// three pairs become 1, 2, -3 and then 4, 5, 6.
TEST(SearchKeyTest, SpatialKeysPutTheMinimumCornerFirst) {
    std::u16string error;
    std::vector<int32_t> key;
    // Spaces around a number and a leading plus sign must be accepted.
    const std::u16string rect[4] = {u"10", u" 20", u"30 ", u"+40"};
    ASSERT_TRUE(BuildSpatialKey(Q::RECT, rect, &key, &error));
    EXPECT_EQ(key, (std::vector<int32_t>{10, 30, 20, 40}));
    const std::u16string cube[6] = {u"1", u"4", u"2", u"5", u"-3", u"6"};
    ASSERT_TRUE(BuildSpatialKey(Q::CUBE, cube, &key, &error));
    EXPECT_EQ(key, (std::vector<int32_t>{1, 2, -3, 4, 5, 6}));
    // The numeric case is one above INT32_MAX, and the last has a space between sign and digit.
    // Each bad text stands at index 2, so the message has to name that input.
    for (const char16_t* bad : {u"", u"abc", u"1x", u"2147483648", u"- 1"}) {
        const std::u16string texts[4] = {u"1", u"2", bad, u"4"};
        EXPECT_FALSE(BuildSpatialKey(Q::RECT, texts, &key, &error));
        // With position 0, rfind can match only at the start, which makes this a prefix test.
        EXPECT_EQ(error.rfind(u"Top: \"", 0), 0u);
    }
}

TEST(SearchKeyTest, BinaryPrefixPacksHexDigits) {
    std::vector<uint8_t> key;
    // Case and spaces do not matter. The fifth digit has no partner and becomes the low half of
    // its byte, 0x01.
    BuildBinaryPrefix(u"0a Ff 1", 3, &key);
    EXPECT_EQ(key, (std::vector<uint8_t>{0x0A, 0xFF, 0x01}));
    BuildBinaryPrefix(u"123456789", 2, &key); // leading digits only
    EXPECT_EQ(key, (std::vector<uint8_t>{0x12, 0x34}));
    // Characters that are not hex digits are skipped, and bytes the text does not reach are filled
    // with zero.
    BuildBinaryPrefix(u"zz-1", 2, &key);
    EXPECT_EQ(key, (std::vector<uint8_t>{0x01, 0x00}));
    EXPECT_EQ(BinaryPrefixText({0x0A, 0x00, 0xFF}), u"0A 00 FF");
    EXPECT_EQ(BinaryPrefixText({}), u"");
}

TEST(SearchKeyTest, TokenTextIsEightBitOrWide) {
    std::vector<uint8_t> key;
    std::u16string error;
    ASSERT_TRUE(BuildTokenText(u"caf\u00e9", true, &key, &error));
    // U+00E9 fits in one byte, and the terminator is counted in the key.
    EXPECT_EQ(key, (std::vector<uint8_t>{'c', 'a', 'f', 0xE9, 0}));
    // U+20AC does not fit in one byte here, so the build fails with a message instead of cutting
    // the character.
    EXPECT_FALSE(BuildTokenText(u"\u20ac5", true, &key, &error));
    EXPECT_FALSE(error.empty());
    ASSERT_TRUE(BuildTokenText(u"\u20ac5", false, &key, &error));
    // Wide units are stored low byte first, 0x20AC as AC 20, and end with a two-byte terminator.
    EXPECT_EQ(key, (std::vector<uint8_t>{0xAC, 0x20, '5', 0, 0, 0}));
}

TEST(SearchKeyTest, PatternKeysCountStartedPoints) {
    std::vector<int32_t> key;
    std::u16string error;
    ASSERT_TRUE(BuildPatternKey(u"1,2 3;-4 5", Q::PATTERN2D, &key, &error));
    // The first element is the key's size in bytes, itself included. Five numbers start three 2D
    // points, so the last coordinate is filled with 0: (1 + 6) * 4 = 28.
    EXPECT_EQ(key, (std::vector<int32_t>{28, 1, 2, 3, -4, 5, 0}));
    // A minus sign followed by a space is a separator, so the 8 stays positive.
    ASSERT_TRUE(BuildPatternKey(u"7 - 8", Q::PATTERN2D, &key, &error));
    EXPECT_EQ(key, (std::vector<int32_t>{12, 7, 8}));
    ASSERT_TRUE(BuildPatternKey(u"(1,2,3)\n(4,5", Q::PATTERN3D, &key, &error));
    // In 3D, five numbers start two points, which again gives six coordinates and 28 bytes.
    EXPECT_EQ(key, (std::vector<int32_t>{28, 1, 2, 3, 4, 5, 0}));
    ASSERT_TRUE(BuildPatternKey(u"none", Q::PATTERN2D, &key, &error));
    // A text without numbers still succeeds and leaves just the size element.
    EXPECT_EQ(key, (std::vector<int32_t>{4}));
    ASSERT_TRUE(BuildPatternKey(u"-2147483648 2147483647", Q::PATTERN2D, &key, &error));
    EXPECT_EQ(key[1], INT32_MIN);
    EXPECT_FALSE(BuildPatternKey(u"1 2147483648", Q::PATTERN2D, &key, &error));
    // This number exceeds 64 bits too, so the range check must hold while digits are still being
    // gathered.
    EXPECT_FALSE(BuildPatternKey(u"99999999999999999999999", Q::PATTERN2D, &key, &error));
}

TEST(SearchKeyTest, TemporalKeys) {
    // The third field is the day of the week, which SystemTimeToFileTime ignores, so 0 will do.
    SYSTEMTIME start{2024, 3, 0, 5, 23, 59, 0, 0};
    SYSTEMTIME finish{2024, 3, 0, 5, 1, 0, 0, 0};
    std::vector<uint8_t> key;
    std::u16string error;
    // DATE: the time does not matter; same day, same day number.
    ASSERT_TRUE(BuildTemporalKey(Q::DATE, start, finish, false, &key, &error));
    uint32_t days[2];
    ASSERT_EQ(key.size(), 8u);
    std::memcpy(days, key.data(), 8);
    EXPECT_EQ(days[0], days[1]);
    FILETIME noon{};
    SYSTEMTIME day{2024, 3, 0, 5, 12, 0, 0, 0};
    ASSERT_TRUE(SystemTimeToFileTime(&day, &noon));
    // A FILETIME counts 100 ns units, 864000000000 to a day, so the division gives the whole days
    // since its epoch.
    EXPECT_EQ(days[0], ((uint64_t{noon.dwHighDateTime} << 32 | noon.dwLowDateTime) / 864000000000ull));
    // The two times are swapped to put 01:00 before 23:59. The unsigned difference below is then
    // 22 hours and 59 minutes.
    ASSERT_TRUE(BuildTemporalKey(Q::FILETIME, finish, start, false, &key, &error));
    uint64_t times[2];
    ASSERT_EQ(key.size(), 16u);
    std::memcpy(times, key.data(), 16);
    EXPECT_EQ(times[1] - times[0], 22ull * 36000000000ull + 59ull * 600000000ull);
    // 30 February cannot be converted, and the message must say which of the two times failed.
    SYSTEMTIME bad{2024, 2, 0, 30, 0, 0, 0, 0};
    EXPECT_FALSE(BuildTemporalKey(Q::FILETIME, bad, finish, false, &key, &error));
    EXPECT_EQ(error.rfind(u"Start:", 0), 0u);
}

TEST(SearchKeyTest, ExponentAndMarginAreChecked) {
    // The start value lies outside the accepted range of 0 to 50, so a parse that stored nothing
    // would show up in the next check.
    uint16_t exponent = 99;
    uint32_t margin = 0;
    std::u16string error;
    EXPECT_TRUE(ParseObjectExponent(u"0", &exponent, &error));
    EXPECT_EQ(exponent, 0);
    EXPECT_TRUE(ParseObjectExponent(u" 50 ", &exponent, &error));
    EXPECT_EQ(exponent, 50);
    // 65536 would wrap to 0 in the 16-bit store.
    for (const char16_t* bad : {u"51", u"65536", u"-1", u"", u"7a"}) EXPECT_FALSE(ParseObjectExponent(bad, &exponent, &error));
    // A refused text leaves the last accepted value in place.
    EXPECT_EQ(exponent, 50);
    // The margin may use the full unsigned 32-bit range; one more is refused and must not wrap to
    // 0.
    EXPECT_TRUE(ParseErrorMargin(u"4294967295", &margin, &error));
    EXPECT_EQ(margin, 4294967295u);
    EXPECT_FALSE(ParseErrorMargin(u"4294967296", &margin, &error));
    EXPECT_FALSE(ParseErrorMargin(u"ten", &margin, &error));
}

} // namespace
