// The order property of numeric key material: for every numeric field type, keys compared word
// by word as unsigned numbers order as the values do, ascending and, inverted, descending.
#include "core/keytree.h"
#include "key_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using namespace key_test;

// A value of one type as the test orders it: integers by their signed or unsigned value,
// floats by value with -0.0 just below +0.0 (their keys differ, and nothing lies between).
struct Sample {
    std::vector<uint8_t> bytes;
    long double number;
    bool negativeZero;
};

int CompareSamples(const Sample& a, const Sample& b) {
    if (a.number != b.number) return a.number < b.number ? -1 : 1;
    return a.negativeZero == b.negativeZero ? 0 : a.negativeZero ? -1 : 1;
}

template <class T> Sample Make(T value) {
    Sample s;
    s.bytes.resize(sizeof(T));
    std::memcpy(s.bytes.data(), &value, sizeof(T));
    s.number = static_cast<long double>(value);
    s.negativeZero = std::is_floating_point_v<T> && value == 0 && std::signbit(value);
    return s;
}

// Random values of T with the extremes, zeros and (for floats) infinities and subnormals.
template <class T> std::vector<Sample> Samples(std::mt19937_64& random, int count) {
    using L = std::numeric_limits<T>;
    std::vector<Sample> out;
    std::vector<T> special = {L::lowest(), L::max(), T(0), T(1)};
    if constexpr (std::is_signed_v<T>) special.push_back(T(-1));
    if constexpr (std::is_floating_point_v<T>)
        for (T v :
             {-T(0), L::infinity(), -L::infinity(), L::denorm_min(), -L::denorm_min(), L::min(), T(-2), T(2)})
            special.push_back(v);
    for (T v : special) out.push_back(Make(v));
    for (int i = 0; i < count; ++i) {
        T value;
        if constexpr (std::is_floating_point_v<T>) {
            // Random bit patterns cover every exponent; NaNs have no order and are skipped.
            do {
                const uint64_t bits = random();
                std::memcpy(&value, &bits, sizeof(T));
            } while (std::isnan(value));
        } else {
            value = static_cast<T>(random());
        }
        out.push_back(Make(value));
        if (i % 8 == 0) out.push_back(Make(value)); // equal values give equal keys
    }
    return out;
}

void CheckOrder(uint32_t type, std::vector<Sample> samples) {
    for (uint32_t mode : {0u, static_cast<uint32_t>(Q::DESCENDING)}) {
        SCOPED_TRACE(mode ? "descending" : "ascending");
        std::unique_ptr<Table> table = MakeTable({{type}}, {{Q::B_TREE, {{0, mode}}}});
        const uint32_t words = table->schema->indexes[0].length;
        std::sort(samples.begin(), samples.end(),
                  [](const Sample& a, const Sample& b) { return CompareSamples(a, b) < 0; });
        std::vector<std::vector<uint32_t>> keys;
        for (const Sample& s : samples) {
            std::vector<std::vector<uint32_t>> one;
            ASSERT_TRUE(ObjectKeys(*table, 0, MakeObject(*table, {Value{s.bytes, {}}}), &one));
            ASSERT_EQ(one.size(), 1u);
            keys.push_back(one[0]);
        }
        for (size_t i = 1; i < samples.size(); ++i) {
            const int values = CompareSamples(samples[i - 1], samples[i]);
            const int order = CompareKeyWords(keys[i - 1].data(), keys[i].data(), words);
            EXPECT_EQ(order, mode ? -values : values)
                << "values " << static_cast<double>(samples[i - 1].number) << " and "
                << static_cast<double>(samples[i].number);
        }
    }
}

TEST(KeyOrder, NumericKeysOrderAsTheirValues) {
    std::mt19937_64 random(20240917);
    const int n = 200;
    struct Case {
        const char* name;
        uint32_t type;
        std::vector<Sample> samples;
    };
    std::vector<Case> cases = {
        {"BOOL", Q::BOOL, {Make(uint8_t{0}), Make(uint8_t{1})}},
        {"CHAR8", Q::CHAR8, Samples<uint8_t>(random, n)},
        {"UINT8", Q::UINT8, Samples<uint8_t>(random, n)},
        {"INT8", Q::INT8, Samples<int8_t>(random, n)},
        {"CHAR16", Q::CHAR16, Samples<uint16_t>(random, n)},
        {"UINT16", Q::UINT16, Samples<uint16_t>(random, n)},
        {"INT16", Q::INT16, Samples<int16_t>(random, n)},
        {"UINT32", Q::UINT32, Samples<uint32_t>(random, n)},
        {"DATE", Q::DATE, Samples<uint32_t>(random, n)},
        {"OBJECTID", Q::OBJECTID, Samples<uint32_t>(random, n)},
        {"INT32", Q::INT32, Samples<int32_t>(random, n)},
        {"UINT64", Q::UINT64, Samples<uint64_t>(random, n)},
        {"FILETIME", Q::FILETIME, Samples<uint64_t>(random, n)},
        {"INT64", Q::INT64, Samples<int64_t>(random, n)},
        {"OBJECTID64", Q::OBJECTID64, Samples<int64_t>(random, n)},
        {"FLOAT32", Q::FLOAT32, Samples<float>(random, n)},
        {"FLOAT64", Q::FLOAT64, Samples<double>(random, n)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        CheckOrder(c.type, std::move(c.samples));
    }
}

} // namespace
