// Index keys built from objects and from caller values: one table of golden keys, run under
// the C locale and again under a German UTF-8 locale with identical results, and the failures
// of the builders.
#include "core/result.h"
#include "key_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <functional>

namespace {

using namespace key_test;

using Words = std::vector<uint32_t>;

Q::SchemaSegment Seg(int32_t field, uint32_t mode = 0) {
    return Q::SchemaSegment{field, mode};
}

// One golden case: a table of the fields with one index, one object, and the keys it gives
// (one per row combination).
struct Golden {
    const char* name;
    std::vector<FieldSpec> fields;
    IndexSpec index;
    std::vector<Value> values;
    std::vector<Words> keys;
    uint32_t flags = 0;
    uint64_t objectId = 1;
};

// A single-text B+Tree case over an ASTR field.
Golden Text8(const char* name, const std::string& text, uint32_t mode, Words key) {
    return {name, {{Q::ASTR}}, {Q::B_TREE, {Seg(0, mode)}}, {Astr(text)}, {key}};
}

Golden Text16(const char* name, const std::u16string& text, uint32_t mode, Words key) {
    return {name, {{Q::USTR}}, {Q::B_TREE, {Seg(0, mode)}}, {Ustr(text)}, {key}};
}

template <class T> Golden Number(const char* name, uint32_t type, T value, uint32_t mode, Words key) {
    return {name, {{type}}, {Q::B_TREE, {Seg(0, mode)}}, {Fixed(value)}, {key}};
}

std::vector<Golden> GoldenCases() {
    const uint32_t D = Q::DESCENDING;
    const uint32_t INV = Q::INVERTED;
    std::vector<Golden> cases = {
        // Integers: big-endian, signed types with the top bit inverted, descending inverted.
        Number("Int32MinusOne", Q::INT32, int32_t{-1}, 0, {0x7FFFFFFF}),
        Number("Int32Zero", Q::INT32, int32_t{0}, 0, {0x80000000}),
        Number("Int32MinusOneDescending", Q::INT32, int32_t{-1}, D, {0x80000000}),
        Number("Int8", Q::INT8, int8_t{-128}, 0, {0x00000000}),
        Number("UInt16", Q::UINT16, uint16_t{0x1234}, 0, {0x12340000}),
        Number("Int16Descending", Q::INT16, int16_t{0x1234}, D, {0x6DCB0000}),
        Number("UInt64", Q::UINT64, uint64_t{0x0102030405060708}, 0, {0x01020304, 0x05060708}),
        Number("ObjectId64IsSigned", Q::OBJECTID64, uint64_t{1}, 0, {0x80000000, 0x00000001}),
        Number("Date", Q::DATE, uint32_t{0xA1B2C3D4}, 0, {0xA1B2C3D4}),
        // Floats: positive values get the sign bit, negative ones are inverted whole.
        Number("Float64MinusTwo", Q::FLOAT64, -2.0, 0, {0x3FFFFFFF, 0xFFFFFFFF}),
        Number("Float64PlusTwo", Q::FLOAT64, 2.0, 0, {0xC0000000, 0x00000000}),
        Number("Float32MinusOne", Q::FLOAT32, -1.0f, 0, {0x407FFFFF}),
        Number("Float32OneDescending", Q::FLOAT32, 1.0f, D, {0x407FFFFF}),
        // Classes: the leading comma dropped, two spaces one separator, the trailing full stop a
        // separator removed at the end.  The length pass counts 7 bytes: 3 words.
        Text8("AlphaOnly", ",ab  cd.", Q::ALPHA_ONLY, {3, 0x61622063, 0x64000000}),
        Text8("DigitsOnlyDropsCommaAndStop", "1,000.50", Q::DIGITS_ONLY, {3, 0x31303030, 0x35300000}),
        // Naturalised numbers, forward and inverted.
        Text8("Naturalized16Forward", "a-5b", Q::NATURALIZED_16BIT, {3, 0x61FFFB62, 0x00000000}),
        Text8("Naturalized16InvertedKeepsMinus", "a-5b", Q::NATURALIZED_16BIT | INV, {3, 0x62000561, 0}),
        Text8("Naturalized16InvertedNegates", "a5b", Q::NATURALIZED_16BIT | INV, {3, 0x62FFFB61, 0}),
        Text8("Naturalized32Descending", "7", Q::NATURALIZED_32BIT | D, {3, 0x7FFFFFF8, 0xFF000000}),
        Text8("Naturalized64", "x12", Q::NATURALIZED_64BIT, {4, 0x78000000, 0x00000000, 0x0C000000}),
        // Number arithmetic wraps: forward in 64 bits; backward with 32-bit weights and
        // products, each product added as a signed 32-bit number.
        Text8("ForwardWrapsAt64Bits", "18446744073709551617", Q::NATURALIZED_64BIT, {4, 0, 1, 0}),
        Text8("ForwardBeyond31Bits", "3000000000", Q::NATURALIZED_64BIT, {4, 0, 0xB2D05E00, 0}),
        Text8("BackwardProductSignExtended", "3000000000", Q::NATURALIZED_64BIT | INV, {4, 0, 0x4D2FA200, 0}),
        Text8("BackwardWeightWraps", "12345678901", Q::NATURALIZED_64BIT | INV,
              {4, 0xFFFFFFFF, 0x2023E3CB, 0}),
        Text8("Naturalized16KeepsLowBits", "65537", Q::NATURALIZED_16BIT, {2, 0x00010000}),
        Text8("NumberLeavesTheLeadingMark", "12,ab", Q::ALPHA_ONLY | Q::NATURALIZED_16BIT,
              {3, 0x000C2061, 0x62000000}),
        // Inverted classes: the trailing mark drops what ends the text, the first character
        // is dropped with a separator before it, runs merge only ascending.
        Text8("InvertedAlphaOnly", ",ab  cd.", Q::ALPHA_ONLY | INV, {3, 0x64632062, 0x61000000}),
        Text8("InvertedTrailingMark", "ab,", Q::ALPHA_ONLY | INV, {2, 0x62610000}),
        Text8("InvertedFirstCharacterTakesItsSeparator", ",,ab", Q::ALPHA_ONLY | INV, {2, 0x62610000}),
        Text8("InvertedDescending", "a,b", Q::ALPHA_ONLY | INV | D, {2, 0x9DDF9EFF}),
        Text8("ClassWithoutSeparators", "a b,c", Q::ALPHA_ONLY | Q::REMOVE_WHITE_SPACES, {2, 0x61626300}),
        // UTF-16 pairs: a low unit followed by a high one is one character, later unit first;
        // a proper pair is two characters in stored order.
        Text16("WideReversedPair", u"\xDE00\xD83D", 0, {3, 0xD83DDE00, 0}),
        Text16("WideProperPair", u"\xD83D\xDE00", 0, {3, 0xD83DDE00, 0}),
        // Variable keys: the count word, then the packed content.
        Text8("TwoLetters", "ab", 0, {2, 0x61620000}),
        Text8("ThreeLetters", "abc", 0, {2, 0x61626300}),
        Text8("Descending", "ab", D, {2, 0x9E9DFF00}),
        Text8("Inverted", "abc", INV, {2, 0x63626100}),
        Text8("RemoveWhiteSpaces", "a b\tc", Q::REMOVE_WHITE_SPACES, {2, 0x61626300}),
        Text8("UpperCase", "aZ1", Q::TO_UPPER_CASE, {2, 0x415A3100}),
        Text8("LowerCase", "aZ1", Q::TO_LOWER_CASE, {2, 0x617A3100}),
        // Multi-byte UTF-8 characters have no class and keep their case; a Latin-1 byte has no
        // class either.
        Text8("MultiByteNotConverted",
              "\xC3\xA9"
              "a",
              Q::TO_UPPER_CASE, {2, 0xC3A94100}),
        Text8("MultiByteOutsideClass",
              "a\xC3\xA9"
              "b",
              Q::ALPHA_ONLY, {2, 0x61206200}),
        Text8("Latin1ByteOutsideClass", "a\xC4z", Q::ALPHA_ONLY, {2, 0x61207A00}),
        Text8("InvertedKeepsCharacterBytes", "a\xC3\xA9", INV, {2, 0xC3A96100}),
        // UTF-16: units high byte first, the separator as 20 00, case ASCII-only.
        Text16("WideSeparator", u"a b", Q::ALPHA_ONLY, {3, 0x00612000, 0x00620000}),
        Text16("WideLowerCaseAsciiOnly", u"A\u00C4", Q::TO_LOWER_CASE, {3, 0x006100C4, 0x00000000}),
        Text16("WideLetterClassIsUnicode", u"\u00C4-b", Q::ALPHA_ONLY, {3, 0x00C42000, 0x00620000}),
        Text16("WideDescending", u"a", D, {2, 0xFF9EFFFF}),
        // A descending text writes a separator per character outside its class; the length
        // pass counts one per run (4 bytes: 2 words), so the key gets its exact length.
        Text8("DescendingRunsGetExactLength", "a,,,,b", Q::ALPHA_ONLY | D, {3, 0x9EDFDFDF, 0xDF9DFF00}),
        // Boxes and intervals are ordered.
        {"Rect",
         {{Q::RECT}},
         {Q::S_TREE, {Seg(0)}},
         {Fixed(std::array<int32_t, 4>{10, 5, 0, 20})},
         {{0, 5, 10, 20}}},
        {"Cube",
         {{Q::CUBE}},
         {Q::S_TREE, {Seg(0)}},
         {Fixed(std::array<int32_t, 6>{1, -2, 3, -4, 5, -6})},
         {{static_cast<uint32_t>(-4), static_cast<uint32_t>(-2), static_cast<uint32_t>(-6), 1, 5, 3}}},
        {"DateInterval",
         {{Q::DATE}, {Q::DATE}},
         {Q::T_TREE, {Seg(0), Seg(1)}},
         {Fixed(9u), Fixed(3u)},
         {{3, 9}}},
        {"FileTimeIntervalUnsigned",
         {{Q::FILETIME}, {Q::FILETIME}},
         {Q::T_TREE, {Seg(0), Seg(1)}},
         {Fixed(uint64_t{0x8000000000000001}), Fixed(uint64_t{2})},
         {{2, 0, 1, 0x80000000}}},
        // Object IDs: 4 bytes, or 8 with 64-bit object IDs.
        {"ObjectId32",
         {{Q::UINT8}},
         {Q::B_TREE, {Seg(0), Seg(-1)}},
         {Fixed(uint8_t{7})},
         {{0x07000012, 0x34000000}},
         0,
         0x1234},
        {"ObjectId64Descending",
         {{Q::UINT8}},
         {Q::B_TREE, {Seg(-1, D)}},
         {Fixed(uint8_t{7})},
         {{0xFFFFFFFF, 0xFFFFEDCB}},
         Q::USE_64BIT_OBJECT_IDS,
         0x1234},
        // A multi-entry index: one key per row with the row number, none without rows.
        {"MultiEntryRows",
         {{Q::UINT8}, {Q::SUB_TABLE, {{Q::INT32}}}},
         {Q::B_TREE, {Seg(-2), Seg(2)}},
         {Fixed(uint8_t{0}), Rows({{Fixed(int32_t{5})}, {Fixed(int32_t{-5})}, {Fixed(int32_t{0})}})},
         {{0, 0x80000005}, {1, 0x7FFFFFFB}, {2, 0x80000000}}},
        {"MultiEntryNoRows",
         {{Q::UINT8}, {Q::SUB_TABLE, {{Q::INT32}}}},
         {Q::B_TREE, {Seg(-2), Seg(2)}},
         {Fixed(uint8_t{0}), Rows({})},
         {}},
        {"MultiEntryText",
         {{Q::SUB_TABLE, {{Q::UINT8}, {Q::ASTR}}}},
         {Q::B_TREE, {Seg(2, Q::TO_UPPER_CASE), Seg(1)}},
         {Rows({{Fixed(uint8_t{1}), Astr("ab")}, {Fixed(uint8_t{2}), Astr("")}})},
         {{2, 0x41420001}, {2, 0x00020000}}},
    };
    return cases;
}

class KeyGolden : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (std::setlocale(LC_ALL, GetParam()) == nullptr)
            GTEST_FAIL() << "locale " << GetParam() << " is not installed (scripts/setup-deps.sh makes it)";
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

// The value record of the B+Tree segments of an object without sub-tables.
std::vector<uint8_t> ValueRecord(const Golden& g) {
    std::vector<uint8_t> record;
    for (const Q::SchemaSegment& s : g.index.segments) {
        if (s.field == -1) {
            Value id = Fixed(g.objectId);
            id.bytes.resize(g.flags & Q::USE_64BIT_OBJECT_IDS ? 8 : 4);
            Pack(record, id);
        } else {
            Pack(record, g.values[static_cast<size_t>(s.field)]);
        }
    }
    return record;
}

TEST_P(KeyGolden, KeysMatchTheTable) {
    for (const Golden& g : GoldenCases()) {
        SCOPED_TRACE(g.name);
        std::unique_ptr<Table> table = MakeTable(g.fields, {g.index}, g.flags);
        std::vector<Words> keys;
        ASSERT_TRUE(ObjectKeys(*table, 0, MakeObject(*table, g.values, g.objectId), &keys, g.objectId));
        EXPECT_EQ(keys, g.keys);

        // Caller values give the same key (boxes and intervals as their values, B+Tree keys
        // without sub-tables from the value record).
        const bool multi = table->schema->indexes[0].flags & Q::MULTI_ENTRY;
        if (multi || g.keys.empty()) continue;
        std::vector<uint8_t> values;
        if (g.index.type == Q::B_TREE)
            values = ValueRecord(g);
        else
            for (const Value& v : g.values) Pack(values, v);
        Words words;
        ASSERT_TRUE(SearchKey(*table, 0, values, &words));
        EXPECT_EQ(words, g.keys[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, KeyGolden, ::testing::Values("C", "de_DE.UTF-8"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "C" ? "CLocale" : "GermanLocale";
                         });

TEST(KeySearch, BoxesAndIntervalsFromValues) {
    struct Case {
        const char* name;
        std::vector<FieldSpec> fields;
        IndexSpec index;
        std::vector<uint8_t> values;
        Words key;
    };
    auto bytes = [](auto array) {
        std::vector<uint8_t> out(sizeof(array));
        std::memcpy(out.data(), &array, sizeof(array));
        return out;
    };
    const std::vector<Case> cases = {
        {"RectSwapped",
         {{Q::RECT}},
         {Q::S_TREE, {Seg(0)}},
         bytes(std::array<int32_t, 4>{10, 20, 0, 5}),
         {0, 5, 10, 20}},
        {"RectNegativeSigned",
         {{Q::RECT}},
         {Q::S_TREE, {Seg(0)}},
         bytes(std::array<int32_t, 4>{-1, 1, 1, -1}),
         {static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), 1, 1}},
        {"DateSwapped",
         {{Q::DATE}, {Q::DATE}},
         {Q::T_TREE, {Seg(0), Seg(1)}},
         bytes(std::array<uint32_t, 2>{9, 3}),
         {3, 9}},
        {"DateEqual",
         {{Q::DATE}, {Q::DATE}},
         {Q::T_TREE, {Seg(0), Seg(1)}},
         bytes(std::array<uint32_t, 2>{4, 4}),
         {4, 4}},
        {"FileTimeTopBit",
         {{Q::FILETIME}, {Q::FILETIME}},
         {Q::T_TREE, {Seg(0), Seg(1)}},
         bytes(std::array<uint64_t, 2>{0x8000000000000000, 1}),
         {1, 0, 0, 0x80000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Table> table = MakeTable(c.fields, {c.index});
        Words words;
        ASSERT_TRUE(SearchKey(*table, 0, c.values, &words));
        EXPECT_EQ(words, c.key);
    }
}

TEST(KeySearch, FiveBytesOfMaterialTakeThreeWords) {
    std::unique_ptr<Table> table = MakeTable({{Q::ASTR}}, {{Q::B_TREE, {Seg(0)}}});
    Words words;
    ASSERT_TRUE(SearchKey(*table, 0, Astr("abcd").bytes, &words));
    EXPECT_EQ(words, (Words{3, 0x61626364, 0x00000000}));
}

// ----- Failures --------------------------------------------------------------------------------

struct Failure {
    const char* name;
    std::function<void(Q::Schema&)> corrupt; // turns a valid schema into the failing one
    std::vector<FieldSpec> fields;
    IndexSpec index;
    std::vector<Value> values;
    uint64_t objectResult;
    uint64_t searchResult;
};

TEST(KeyBuild, FailuresLeaveNoKey) {
    const std::vector<Failure> failures = {
        {"ListIndexKind",
         nullptr,
         {{Q::ASTR}},
         {Q::A_LIST, {Seg(0)}},
         {Astr("a")},
         EngineResult(ENGINE_INVALID_RANGE),
         EngineResult(ENGINE_INVALID_RANGE)},
        {"PatternKind",
         nullptr,
         {{Q::PATTERN2D}},
         {Q::PATTERN, {Seg(0)}},
         {Value{{4, 0, 0, 0}, {}}},
         EngineResult(ENGINE_INVALID_RANGE),
         EngineResult(ENGINE_INVALID_RANGE)},
        {"FixedLengthZero",
         [](Q::Schema& s) { s.indexes[0].length = 0; },
         {{Q::INT32}},
         {Q::B_TREE, {Seg(0)}},
         {Fixed(int32_t{1})},
         EngineResult(ENGINE_INVALID_INDEX),
         EngineResult(ENGINE_INVALID_INDEX)},
        {"FixedKeyTooShort",
         [](Q::Schema& s) { s.indexes[0].length = 1; },
         {{Q::INT64}},
         {Q::B_TREE, {Seg(0)}},
         {Fixed(int64_t{1})},
         WindowsResult(122),
         WindowsResult(122)},
        {"VariableKeyOnBox",
         [](Q::Schema& s) { s.indexes[0].segments[1].field = 1; },
         {{Q::ASTR}, {Q::RECT}},
         {Q::B_TREE, {Seg(0), Seg(0)}},
         {Astr("a"), Fixed(std::array<int32_t, 4>{})},
         EngineResult(ENGINE_UNCLASSIFIED),
         EngineResult(ENGINE_SEARCH_VALUE_TYPE)},
        {"VariableKeyWithoutContent",
         [](Q::Schema& s) { s.indexes[0].segmentTotal = 0; },
         {{Q::ASTR}},
         {Q::B_TREE, {Seg(0)}},
         {Astr("a")},
         EngineResult(ENGINE_NO_CURRENT_OBJECT),
         EngineResult(ENGINE_NO_CURRENT_OBJECT)},
        {"SpatialTooShortForBox",
         [](Q::Schema& s) { s.indexes[0].length = 5; },
         {{Q::CUBE}},
         {Q::S_TREE, {Seg(0)}},
         {Fixed(std::array<int32_t, 6>{})},
         EngineResult(ENGINE_INVALID_INDEX),
         EngineResult(ENGINE_INVALID_INDEX)},
        {"SpatialCubeFromRect",
         [](Q::Schema& s) { s.indexes[0].length = 6; },
         {{Q::RECT}},
         {Q::S_TREE, {Seg(0)}},
         {Fixed(std::array<int32_t, 4>{})},
         EngineResult(ENGINE_INVALID_INDEX),
         0},
        {"TemporalFileTimesFromDates",
         [](Q::Schema& s) { s.indexes[0].length = 4; },
         {{Q::DATE}, {Q::DATE}},
         {Q::T_TREE, {Seg(0), Seg(1)}},
         {Fixed(1u), Fixed(2u)},
         EngineResult(ENGINE_INVALID_INDEX),
         0},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        std::unique_ptr<Table> table = MakeTable(f.fields, {f.index});
        if (f.corrupt) f.corrupt(*table->schema);
        const std::vector<uint8_t> object = MakeObject(*table, f.values);
        MetaData record;
        ObjectFieldCursor cursor;
        ASSERT_EQ(cursor.Begin(&record, table.get(), 0, object.data(), object.data() + object.size()), 0u);
        uint32_t* key = reinterpret_cast<uint32_t*>(1);
        EXPECT_EQ(BuildIndexKeys(&record, table.get(), 0, &cursor, 1, &key), f.objectResult);
        EXPECT_EQ(key, nullptr);
        if (f.objectResult != 0) {
            EXPECT_NE(record.errorText, nullptr);
        }

        std::vector<uint8_t> values;
        for (const Value& v : f.values) Pack(values, v);
        values.resize(values.size() + 32, 0);
        key = reinterpret_cast<uint32_t*>(1);
        const uint64_t search = BuildSearchKey(&record, table.get(), values.data(), 0, &key);
        EXPECT_EQ(search, f.searchResult);
        if (search == 0)
            ReturnKey(*table, 0, key);
        else
            EXPECT_EQ(key, nullptr);
    }
}

TEST(KeyBuild, MessagesNameTheIndex) {
    std::unique_ptr<Table> table = MakeTable({{Q::INT32}}, {{Q::B_TREE, {Seg(0)}}});
    table->schema->indexes[0].length = 0;
    const std::vector<uint8_t> object = MakeObject(*table, {Fixed(int32_t{1})});
    MetaData record;
    ObjectFieldCursor cursor;
    ASSERT_EQ(cursor.Begin(&record, table.get(), 0, object.data(), object.data() + object.size()), 0u);
    uint32_t* key = nullptr;
    ASSERT_EQ(BuildIndexKeys(&record, table.get(), 0, &cursor, 1, &key), EngineResult(ENGINE_INVALID_INDEX));
    EXPECT_EQ(
        std::u16string(record.errorText),
        u"Unable to use index 1 in table \"keys\",\r\nas it is an invalid B+Tree index for this operation.");
}

TEST(KeyBuild, MultiEntryWithoutContentHasNoKey) {
    std::unique_ptr<Table> table = MakeTable({{Q::SUB_TABLE, {{Q::ASTR}}}}, {{Q::B_TREE, {Seg(1)}}});
    table->schema->indexes[0].segmentTotal = 0;
    const std::vector<uint8_t> object = MakeObject(*table, {Rows({{Astr("a")}})});
    MetaData record;
    ObjectFieldCursor cursor;
    ASSERT_EQ(cursor.Begin(&record, table.get(), 0, object.data(), object.data() + object.size()), 0u);
    uint32_t* key = nullptr;
    EXPECT_EQ(BuildIndexKeys(&record, table.get(), 0, &cursor, 1, &key), 0u);
    EXPECT_EQ(key, nullptr);
}

// A key taken from a pool that held an older, longer key carries no bytes of it.
TEST(KeyBuild, ReusedBuffersAreCleared) {
    std::unique_ptr<Table> table = MakeTable({{Q::ASTR}}, {{Q::B_TREE, {Seg(0)}}});
    std::vector<Words> keys;
    ASSERT_TRUE(ObjectKeys(*table, 0, MakeObject(*table, {Astr("zzzzzzzzzzzz")}), &keys));
    ASSERT_TRUE(ObjectKeys(*table, 0, MakeObject(*table, {Astr("a")}), &keys));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], (Words{2, 0x61000000}));
}

} // namespace
