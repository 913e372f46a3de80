// The conversion of stored objects between two schemas: the cast of every pair of field types,
// the mapping of fields by map and by position, nesting, SUB_TABLE rows, and the size bound.
// Converted objects are written into exact-size heap buffers so that ASan sees any write past
// the bound.
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"
#include "key_test_support.h"
#include "table/fieldconvert.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Q = CQuarnix;
using key_test::Astr;
using key_test::FieldSpec;
using key_test::Fixed;
using key_test::Rows;
using key_test::Ustr;
using key_test::Value;

// The second list is left empty because the conversion works from the fields alone.
std::unique_ptr<Table> Schema(const std::vector<FieldSpec>& fields) {
    return key_test::MakeTable(fields, {});
}

// The data of an object (without its header) of the table with the top-level values.
std::vector<uint8_t> Data(const Table& table, const std::vector<Value>& values) {
    std::vector<uint8_t> out;
    key_test::EncodeElement(table.schema->fields, table.schema->fieldTotal, values, out);
    return out;
}

// Wraps bytes as they are stored; nothing checks them against the type of the field they are given
// to.
Value Bytes(std::vector<uint8_t> bytes) {
    Value v;
    v.bytes = std::move(bytes);
    return v;
}

// A length-prefixed value (prefix 2 for SBSTR, else 4) with the content.
Value Prefixed(uint32_t prefix, const std::vector<uint8_t>& content) {
    // The stated length includes the prefix itself: the content {1, 2} with prefix 4 becomes 6, 0,
    // 0, 0, 1, 2. memcpy takes the low bytes of total on a little-endian machine, so with prefix 2
    // the content can have at most 65533 bytes.
    std::vector<uint8_t> bytes(prefix, 0);
    const uint32_t total = static_cast<uint32_t>(prefix + content.size());
    std::memcpy(bytes.data(), &total, prefix);
    bytes.insert(bytes.end(), content.begin(), content.end());
    return Bytes(bytes);
}

std::vector<uint8_t> Words32(std::initializer_list<int32_t> words) {
    std::vector<uint8_t> out;
    for (int32_t w : words) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&w);
        out.insert(out.end(), p, p + 4);
    }
    return out;
}

struct Outcome {
    uint64_t result = 0;
    std::vector<uint8_t> data; // the converted object's data
    uint64_t bound = 0;
};

// Converts data of table from into table to through map (null: by position), in a buffer of
// exactly the estimated size.
Outcome Convert(const Table& from, const Table& to, const uint32_t* map, const std::vector<uint8_t>& data,
                MetaData* record = nullptr, uint64_t extra = 0) {
    const Q::Schema& o = *from.schema;
    const Q::Schema& n = *to.schema;
    std::vector<FieldMapEntry> entries(n.nestedFieldTotal + 1);
    // The mapping has one entry for each new field at every level, and the returned count must
    // equal that total, or the two later steps would read entries nobody filled.
    EXPECT_EQ(BuildFieldMapping(n.fields, n.fieldTotal, map, o.fields, o.nestedFieldTotal, entries.data(), 0, 0),
              n.nestedFieldTotal);
    Outcome out;
    auto copy = std::make_unique<uint8_t[]>(data.size() + 1);
    std::memcpy(copy.get(), data.data(), data.size());
    const uint8_t* start = copy.get();
    // The estimate runs over the same mapping and data before the conversion and can fail by
    // itself; then no buffer exists to convert into. Its bound is the exact size of the buffer,
    // unless extra adds room.
    out.result = EstimateConvertedSize(record, n.fields, n.fieldTotal, entries.data(), o.fields, o.fieldTotal,
                                       o.nestedFieldTotal, start, start + data.size(), &out.bound, 0, nullptr);
    if (out.result) return out;
    const uint64_t size = out.bound + extra;
    // At least one byte is allocated, so an object that converts to nothing still has a buffer to
    // point at. Zeroing makes bytes the conversion skips read the same each time.
    auto buffer = std::make_unique<uint8_t[]>(size ? size : 1);
    std::memset(buffer.get(), 0, size ? size : 1);
    uint8_t* cursor = buffer.get();
    out.result = ConvertObjectFields(record, u"T", 9, n.fields, n.fieldTotal, entries.data(), o.fields, o.fieldTotal,
                                     o.nestedFieldTotal, &cursor, buffer.get() + size, start,
                                     start + data.size(), 0);
    // The conversion moves cursor behind the last byte it wrote, so the length of the data comes
    // from it and not from the bound, which can be larger. After a failure this is the part
    // written so far.
    out.data.assign(buffer.get(), cursor);
    return out;
}

// ----- Every pair of types ---------------------------------------------------------------------

constexpr uint32_t ALL_TYPES[] = {Q::BOOL,    Q::CHAR8,     Q::CHAR16,   Q::INT8,  Q::UINT8, Q::INT16,  Q::UINT16,
                                  Q::INT32,   Q::UINT32,    Q::INT64,    Q::UINT64, Q::FLOAT32, Q::FLOAT64, Q::DATE,
                                  Q::FILETIME, Q::OBJECTID, Q::OBJECTID64, Q::ARRAY, Q::RECT,  Q::CUBE,   Q::ASTR,
                                  Q::USTR,    Q::SBSTR,     Q::BSTR,     Q::PATTERN2D, Q::PATTERN3D};

// Whether each source (row) casts into each target (column), in the order of ALL_TYPES: '.'
// the value is cast, 'x' code 43.
const char* const CAST_MATRIX[26] = {
    /* BOOL       */ ".............xx...xx....xx",
    /* CHAR8      */ ".............xx...xx....xx",
    /* CHAR16     */ ".............xx...xx....xx",
    /* INT8       */ ".............xx...xx....xx",
    /* UINT8      */ ".............xx...xx....xx",
    /* INT16      */ ".............xx...xx....xx",
    /* UINT16     */ ".............xx...xx....xx",
    /* INT32      */ "..............x...xx....xx",
    /* UINT32     */ "..............x...xx....xx",
    /* INT64      */ "..................xx....xx",
    /* UINT64     */ "..................xx....xx",
    /* FLOAT32    */ ".............xx...xx....xx",
    /* FLOAT64    */ ".............xx...xx....xx",
    /* DATE       */ "..................xx....xx",
    /* FILETIME   */ "..................xx....xx",
    /* OBJECTID   */ ".............xx...xx....xx",
    /* OBJECTID64 */ ".............xx...xx....xx",
    /* ARRAY      */ "..................xx....xx",
    /* RECT       */ "xxxxxxxxxxxxxxxxxx..xxxxxx",
    /* CUBE       */ "xxxxxxxxxxxxxxxxxx..xxxxxx",
    /* ASTR       */ ".............xx...xx....xx",
    /* USTR       */ ".............xx...xx....xx",
    /* SBSTR      */ ".............xx...xx......",
    /* BSTR       */ ".............xx...xx......",
    /* PATTERN2D  */ ".............xx...xxxx....",
    /* PATTERN3D  */ ".............xx...xxxx....",
};

// A typical stored value of each type (ARRAY of 3 bytes).
Value Sample(uint32_t type) {
    // The texts are digits so that they also read as numbers. The patterns hold two points each, 2
    // x 8 bytes and 2 x 12 bytes, and the byte strings have eight bytes, enough for the widest
    // number.
    switch (type) {
        case Q::ASTR:
            return Astr("12");
        case Q::USTR:
            return Ustr(u"12");
        case Q::SBSTR:
            return Prefixed(2, {1, 2, 3, 4, 5, 6, 7, 8});
        case Q::BSTR:
            return Prefixed(4, {1, 2, 3, 4, 5, 6, 7, 8});
        case Q::PATTERN2D:
            return Prefixed(4, Words32({1, 2, 3, 4}));
        case Q::PATTERN3D:
            return Prefixed(4, Words32({1, 2, 3, 4, 5, 6}));
        case Q::RECT:
            return Bytes(Words32({1, 2, 3, 4}));
        case Q::CUBE:
            return Bytes(Words32({1, 2, 3, 4, 5, 6}));
        case Q::ARRAY:
            return Bytes({7, 8, 9});
        default: {
            FieldSpec spec{type};
            // A first byte of 5 and zeros behind it is the number 5 for the integer types; SizeOf
            // gives the width, so each fixed type fits.
            std::vector<uint8_t> bytes(key_test::SizeOf(spec), 0);
            bytes[0] = 5;
            return Bytes(bytes);
        }
    }
}

FieldSpec Spec(uint32_t type) {
    // The length is given for ARRAY alone and is 3 to agree with the bytes Sample returns for it.
    return FieldSpec{type, {}, type == Q::ARRAY ? 3u : 0u, u"f"};
}

TEST(FieldConvert, EveryPairCastsOrFailsWith43AndEachTypeKeepsItsValue) {
    const uint32_t map[] = {0};
    for (size_t s = 0; s < std::size(ALL_TYPES); ++s) {
        auto from = Schema({Spec(ALL_TYPES[s])});
        const std::vector<uint8_t> data = Data(*from, {Sample(ALL_TYPES[s])});
        for (size_t t = 0; t < std::size(ALL_TYPES); ++t) {
            auto to = Schema({Spec(ALL_TYPES[t])});
            const Outcome out = Convert(*from, *to, map, data);
            // The row is the source and the column the target. A character of the table moved by
            // one place would make a wrong pair look expected, so ALL_TYPES and the table must
            // change together.
            const bool casts = CAST_MATRIX[s][t] == '.';
            EXPECT_EQ(out.result, casts ? 0 : EngineResult(ENGINE_CAST))
                << "source " << ALL_TYPES[s] << " target " << ALL_TYPES[t];
            // A type into itself keeps the stored value (the rebuild of a table relies on it).
            if (s == t) {
                EXPECT_EQ(out.data, data) << "type " << ALL_TYPES[s];
            }
        }
    }
}

// ----- Values cast ----------------------------------------------------------------------------

struct CastCase {
    uint32_t source;
    // Stored bytes of the source; for an ARRAY their count also sets the length of the field.
    Value in;
    uint32_t target;
    Value out; // the stored target value (fixed: its bytes)
};

// The type argument fixes how many bytes are stored, so it has to agree with the width of the
// field's type: int16_t gives two bytes.
template <class T> Value V(T value) {
    return Fixed(value);
}

const double NaN = std::nan("");

// Integers keep their low bytes, so 70000 becomes 70000 - 65536 = 4464. Characters depend on the
// target: CHAR8 0xE9 is sign-extended to -23 for INT32 but widened to 0xE9 for CHAR16. The text
// -99999999999 comes out as the signed minimum even for UINT32, 0x80000000. UINT64 into FLOAT64
// reads the value as signed, which turns all bits set into -1.0, and 16777217 loses its last bit
// in the 24-bit precision of FLOAT32.
std::vector<CastCase> CastCases() {
    // A DATE counts days from 1601-01-01 and a FILETIME has 864000000000 units a day, so three
    // days and 5 units give DATE 3. Day 154561 prints as 2024-03-5, without a zero before the day,
    // and 45296789 milliseconds print as 12:34:56.789. Patterns are cut to whole points, so 13
    // bytes leave 12 for PATTERN3D and 8 for PATTERN2D. Going from two to three dimensions puts a
    // zero after each pair; going back drops each third word.
    return {
        // Integers cut and extended.
        {Q::INT32, V<int32_t>(70000), Q::INT16, V<int16_t>(4464)},
        {Q::INT8, V<int8_t>(-2), Q::UINT32, V<uint32_t>(0xFFFFFFFE)},
        {Q::UINT8, V<uint8_t>(200), Q::INT64, V<int64_t>(200)},
        {Q::CHAR8, V<uint8_t>(0xE9), Q::INT32, V<int32_t>(-23)},
        {Q::CHAR8, V<uint8_t>(0xE9), Q::CHAR16, V<uint16_t>(0xE9)},
        {Q::INT8, V<int8_t>(-23), Q::CHAR16, V<uint16_t>(0xFFE9)},
        {Q::CHAR16, V<uint16_t>(0x100), Q::CHAR8, V<uint8_t>(0)},
        {Q::CHAR16, V<uint16_t>(0xFC), Q::CHAR8, V<uint8_t>(0xFC)},
        {Q::BOOL, V<uint8_t>(1), Q::CHAR8, V<uint8_t>('t')},
        {Q::BOOL, V<uint8_t>(0), Q::CHAR8, V<uint8_t>('f')},
        {Q::BOOL, V<uint8_t>(7), Q::BOOL, V<uint8_t>(7)},
        {Q::INT64, V<int64_t>(0x100000000), Q::BOOL, V<uint8_t>(1)},
        // Negative integers are true.
        {Q::INT8, V<int8_t>(-1), Q::BOOL, V<uint8_t>(1)},
        {Q::INT32, V<int32_t>(-5), Q::BOOL, V<uint8_t>(1)},
        {Q::INT64, V<int64_t>(INT64_MIN), Q::BOOL, V<uint8_t>(1)},
        {Q::UINT64, V<uint64_t>(~0ull), Q::DATE, V<int32_t>(-1)},
        // Floating values truncated.
        {Q::FLOAT64, V<double>(-3.9), Q::INT16, V<int16_t>(-3)},
        {Q::FLOAT64, V<double>(1e20), Q::UINT32, V<uint32_t>(0)},
        {Q::FLOAT64, V<double>(1e20), Q::INT32, V<int32_t>(INT32_MIN)},
        {Q::FLOAT64, V<double>(NaN), Q::INT64, V<int64_t>(INT64_MIN)},
        {Q::FLOAT64, V<double>(NaN), Q::BOOL, V<uint8_t>(1)},
        {Q::FLOAT64, V<double>(1.5e19), Q::UINT64, V<uint64_t>(15000000000000000000ull)},
        {Q::FLOAT64, V<double>(2e19), Q::UINT64, V<uint64_t>(0x8000000000000000ull)},
        {Q::FLOAT32, V<float>(65.7f), Q::CHAR8, V<uint8_t>('A')},
        {Q::FLOAT64, V<double>(0.1), Q::FLOAT32, V<float>(0.1f)},
        {Q::UINT64, V<uint64_t>(~0ull), Q::FLOAT64, V<double>(-1.0)},
        {Q::INT32, V<int32_t>(16777217), Q::FLOAT32, V<float>(16777216.0f)},
        // Texts read as numbers and truth values.
        {Q::ASTR, Astr("  42abc"), Q::INT16, V<int16_t>(42)},
        {Q::ASTR, Astr("99999999999"), Q::INT32, V<int32_t>(INT32_MAX)},
        {Q::ASTR, Astr("-99999999999"), Q::UINT32, V<uint32_t>(0x80000000)},
        {Q::ASTR, Astr("99999999999"), Q::INT64, V<int64_t>(99999999999)},
        {Q::USTR, Ustr(u"\t-7x"), Q::INT8, V<int8_t>(-7)},
        {Q::ASTR, Astr("2.5e3"), Q::FLOAT64, V<double>(2500.0)},
        {Q::USTR, Ustr(u" 0.1"), Q::FLOAT32, V<float>(0.1f)},
        {Q::ASTR, Astr("TRUE"), Q::BOOL, V<uint8_t>(1)},
        {Q::ASTR, Astr("T"), Q::BOOL, V<uint8_t>(1)},
        {Q::ASTR, Astr("yes"), Q::BOOL, V<uint8_t>(0)},
        {Q::ASTR, Astr("1"), Q::BOOL, V<uint8_t>(0)},
        {Q::USTR, Ustr(u"tRuE"), Q::BOOL, V<uint8_t>(1)},
        {Q::ASTR, Astr("\xE9t"), Q::CHAR16, V<uint16_t>(0xE9)},
        {Q::USTR, Ustr(u"\u0101"), Q::CHAR8, V<uint8_t>(0)},
        {Q::ASTR, Astr(""), Q::CHAR8, V<uint8_t>(0)},
        // Contents and arrays as raw bytes.
        {Q::BSTR, Prefixed(4, {1, 2}), Q::INT32, V<int32_t>(0x0201)},
        {Q::BSTR, Prefixed(4, {0, 0, 0}), Q::BOOL, V<uint8_t>(0)},
        {Q::SBSTR, Prefixed(2, {0, 0, 1}), Q::BOOL, V<uint8_t>(1)},
        {Q::BSTR, Prefixed(4, {0x41, 0, 0x42, 0}), Q::CHAR16, V<uint16_t>(0x41)},
        {Q::BSTR, Prefixed(4, {0x41, 0, 0, 0}), Q::CHAR16, V<uint16_t>(0)},
        {Q::ARRAY, Bytes({1, 2, 3}), Q::INT32, V<int32_t>(0x030201)},
        {Q::ARRAY, Bytes({1, 2, 3}), Q::FILETIME, V<uint64_t>(0x030201)},
        // Dates and file times.
        {Q::FILETIME, V<uint64_t>(3 * 864000000000ull + 5), Q::DATE, V<int32_t>(3)},
        {Q::DATE, V<int32_t>(3), Q::FILETIME, V<uint64_t>(3 * 864000000000ull)},
        {Q::DATE, V<int32_t>(154362), Q::ASTR, Astr("2023-08-19")},
        {Q::DATE, V<int32_t>(154561), Q::ASTR, Astr("2024-03-5")},
        {Q::DATE, V<int32_t>(0), Q::USTR, Ustr(u"1601-01-1")},
        {Q::DATE, V<int32_t>(-1), Q::ASTR, Astr("")},
        {Q::DATE, V<int32_t>(10675200), Q::ASTR, Astr("")},
        {Q::FILETIME, V<uint64_t>(154561 * 864000000000ull + 45296789ull * 10000), Q::ASTR,
         Astr("2024-03-5 12:34:56.789")},
        {Q::FILETIME, V<uint64_t>(0x8000000000000000ull), Q::ASTR, Astr("")},
        {Q::FILETIME, V<uint64_t>(0x7FFFFFFFFFFFFFFFull), Q::ASTR, Astr("30828-09-14 2:48:05.477")},
        // Numbers and characters as text.
        {Q::BOOL, V<uint8_t>(1), Q::ASTR, Astr("true")},
        {Q::BOOL, V<uint8_t>(0), Q::USTR, Ustr(u"false")},
        {Q::INT16, V<int16_t>(-5), Q::ASTR, Astr("-5")},
        {Q::UINT32, V<uint32_t>(4000000000u), Q::ASTR, Astr("4000000000")},
        {Q::INT64, V<int64_t>(INT64_MIN), Q::USTR, Ustr(u"-9223372036854775808")},
        {Q::INT32, V<int32_t>(INT32_MIN), Q::USTR, Ustr(u"-2147483648")},
        {Q::UINT64, V<uint64_t>(~0ull), Q::ASTR, Astr("18446744073709551615")},
        {Q::FLOAT64, V<double>(1234567.0), Q::ASTR, Astr("1.23457e+06")},
        {Q::FLOAT32, V<float>(0.5f), Q::USTR, Ustr(u"0.5")},
        {Q::FLOAT64, V<double>(-2.5), Q::USTR, Ustr(u"-2.5")},
        {Q::CHAR16, V<uint16_t>(0x263A), Q::ASTR, Astr("")},
        {Q::CHAR16, V<uint16_t>(0x263A), Q::USTR, Ustr(u"")},
        {Q::CHAR8, V<uint8_t>(0xE9), Q::USTR, Ustr(u"\u00E9")},
        // Texts between widths.
        {Q::USTR, Ustr(u"ab\u00FC"), Q::ASTR, Astr("ab\xFC")},
        {Q::USTR, Ustr(u"a\u0101b"), Q::ASTR, Astr("")},
        {Q::ASTR, Astr("a\xFC"), Q::USTR, Ustr(u"a\u00FC")},
        {Q::BSTR, Prefixed(4, {'h', 'i', 0, 'x'}), Q::ASTR, Astr("hi")},
        {Q::BSTR, Prefixed(4, {'h', 0, 'i', 0, 0, 0, 'x', 0}), Q::USTR, Ustr(u"hi")},
        {Q::BSTR, Prefixed(4, {'h', 0, 'i'}), Q::USTR, Ustr(u"h")},
        {Q::ARRAY, Bytes({'a', 'b', 'c'}), Q::ASTR, Astr("abc")},
        // Byte strings.
        {Q::ASTR, Astr("ab"), Q::SBSTR, Prefixed(2, {'a', 'b'})},
        {Q::USTR, Ustr(u"a"), Q::BSTR, Prefixed(4, {'a', 0})},
        {Q::INT32, V<int32_t>(0x01020304), Q::BSTR, Prefixed(4, {4, 3, 2, 1})},
        {Q::BSTR, Prefixed(4, {1, 2, 3}), Q::SBSTR, Prefixed(2, {1, 2, 3})},
        {Q::BSTR, Prefixed(4, std::vector<uint8_t>(65533, 7)), Q::SBSTR, Prefixed(2, std::vector<uint8_t>(65533, 7))},
        {Q::PATTERN2D, Prefixed(4, Words32({1, 2})), Q::BSTR, Prefixed(4, Words32({1, 2}))},
        // Patterns.
        {Q::PATTERN2D, Prefixed(4, Words32({1, 2, 3, 4, 5, 6})), Q::PATTERN3D,
         Prefixed(4, Words32({1, 2, 0, 3, 4, 0, 5, 6, 0}))},
        {Q::PATTERN3D, Prefixed(4, Words32({1, 2, 9, 3, 4, 9, 5, 6, 9})), Q::PATTERN2D,
         Prefixed(4, Words32({1, 2, 3, 4, 5, 6}))},
        {Q::BSTR, Prefixed(4, std::vector<uint8_t>(13, 1)), Q::PATTERN3D, Prefixed(4, std::vector<uint8_t>(12, 1))},
        {Q::SBSTR, Prefixed(2, std::vector<uint8_t>(13, 1)), Q::PATTERN2D, Prefixed(4, std::vector<uint8_t>(8, 1))},
        // Arrays (3 bytes) and geometry.
        {Q::INT32, V<int32_t>(0x04030201), Q::ARRAY, Bytes({1, 2, 3})},
        {Q::ASTR, Astr("a"), Q::ARRAY, Bytes({'a', 0, 0})},
        {Q::BSTR, Prefixed(4, {9, 8, 7, 6}), Q::ARRAY, Bytes({9, 8, 7})},
        {Q::CUBE, Bytes(Words32({1, 2, 3, 4, 5, 6})), Q::RECT, Bytes(Words32({1, 2, 4, 5}))},
        {Q::RECT, Bytes(Words32({1, 2, 4, 5})), Q::CUBE, Bytes(Words32({1, 2, 0, 4, 5, 0}))},
    };
}

FieldSpec SpecFor(uint32_t type, const Value& value) {
    // An ARRAY field takes its length from the value's bytes, so {1, 2, 3} stands for a length of
    // 3; for other types the length stays 0.
    return FieldSpec{type, {}, type == Q::ARRAY ? static_cast<uint32_t>(value.bytes.size()) : 0u, u"f"};
}

void ExpectCasts() {
    const uint32_t map[] = {0};
    for (const CastCase& c : CastCases()) {
        auto from = Schema({SpecFor(c.source, c.in)});
        auto to = Schema({SpecFor(c.target, c.out)});
        const Outcome out = Convert(*from, *to, map, Data(*from, {c.in}));
        EXPECT_EQ(out.result, 0u) << c.source << " -> " << c.target;
        // The object has one field, so its whole data are the bytes of that value, prefix or
        // terminator included.
        EXPECT_EQ(out.data, c.out.bytes) << c.source << " -> " << c.target;
    }
}

TEST(FieldConvert, ValuesCastAsStored) {
    ExpectCasts();
}

// The casts read and print texts the same way whatever locale the process runs in.
TEST(FieldConvert, ValuesCastAlikeInAnotherLocale) {
    // A null locale only queries the current one. The returned string can be overwritten by the
    // next setlocale call, so it is copied before the switch.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    // German writes a comma as its decimal mark. Functions that follow the locale would read 2.5e3
    // as 2 and print 0.5 as 0,5, and the rows for these values would fail.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is needed";
    ExpectCasts();
    // The locale belongs to the whole process, so later tests depend on its being put back.
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(FieldConvert, FailuresAndTheirMessages) {
    MetaData record;
    const uint32_t map[] = {0};
    // An SBSTR cannot state more than 65533 content bytes.
    auto from = Schema({Spec(Q::BSTR)});
    auto to = Schema({Spec(Q::SBSTR)});
    // 65534 content bytes and the prefix of 2 make 65536, one more than the u16 length can state.
    Outcome out = Convert(*from, *to, map, Data(*from, {Prefixed(4, std::vector<uint8_t>(65534, 1))}), &record);
    EXPECT_EQ(out.result, EngineResult(ENGINE_CAST));
    ASSERT_NE(record.errorText, nullptr);
    EXPECT_EQ(std::u16string(record.errorText), u"Unable to cast data for field \"f.\" in \"T.\" (data type = 8)");
    // A source outside the target's level: a sub-field fed from a top-level record.
    auto top = Schema({{Q::INT32, {}, 0, u"a"}, {Q::SUB_TABLE, {{Q::INT32, {}, 0, u"x"}}, 0, u"s"}});
    auto nested = Schema({{Q::SUB_TABLE, {{Q::INT32, {}, 0, u"f"}}, 0, u"s"}});
    // Old records are numbered with the top level first: 0 a, 1 s, 2 s.x. The map feeds the new s
    // from s but its sub-field from a. Inside a sub-table that has a source, a sub-field has to
    // come from that source's own rows, so the mapping is refused.
    const uint32_t wrongLevel[] = {1, 0};
    out = Convert(*top, *nested, wrongLevel, Data(*top, {V<int32_t>(1), Rows({{V<int32_t>(2)}})}), &record);
    EXPECT_EQ(out.result, EngineResult(ENGINE_FIELD_MAPPING));
    EXPECT_EQ(std::u16string(record.errorText), u"Field mapping for field \"s.f\", is invalid.");
}

// An over-long SBSTR is refused in the message of its own field, wherever it stands among
// other byte strings that fit.
TEST(FieldConvert, OverLongShortByteStringNamesItsOwnField) {
    const std::vector<uint8_t> fits(3, 1), tooLong(65534, 1);
    // In one case the first byte string fails and in the other the second, so a message built from
    // a fixed or a neighbouring field would show.
    const struct {
        std::vector<uint8_t> b, c;
        const char16_t* message;
    } cases[] = {
        {tooLong, fits, u"Unable to cast data for field \"b.\" in \"T.\" (data type = 8)"},
        {fits, tooLong, u"Unable to cast data for field \"c.\" in \"T.\" (data type = 8)"},
    };
    auto from = Schema({{Q::INT32, {}, 0, u"a"}, {Q::BSTR, {}, 0, u"b"}, {Q::BSTR, {}, 0, u"c"}});
    auto to = Schema({{Q::INT32, {}, 0, u"a"}, {Q::SBSTR, {}, 0, u"b"}, {Q::SBSTR, {}, 0, u"c"}});
    const uint32_t map[] = {0, 1, 2};
    for (const auto& c : cases) {
        MetaData record;
        const Outcome out =
            Convert(*from, *to, map, Data(*from, {V<int32_t>(1), Prefixed(4, c.b), Prefixed(4, c.c)}), &record);
        EXPECT_EQ(out.result, EngineResult(ENGINE_CAST));
        ASSERT_NE(record.errorText, nullptr);
        EXPECT_EQ(std::u16string(record.errorText), c.message);
    }
}

// ----- Fields mapped, nested, reordered, dropped and added ------------------------------------

TEST(FieldConvert, WithoutMapTheSameSchemaMapsEveryFieldToItself) {
    // The schema has a sub-table inside a sub-table, and the data below include an empty byte
    // string, an empty text and an inner sub-table without rows, where a length of zero content
    // could go wrong.
    auto table = Schema({{Q::INT32, {}, 0, u"a"},
                         {Q::ARRAY, {}, 5, u"b"},
                         {Q::ASTR, {}, 0, u"c"},
                         {Q::SUB_TABLE, {{Q::INT16}, {Q::USTR}, {Q::SUB_TABLE, {{Q::BSTR}}}}, 0, u"d"},
                         {Q::PATTERN2D, {}, 0, u"e"}});
    const std::vector<uint8_t> data =
        Data(*table, {V<int32_t>(5), Bytes({1, 2, 3, 4, 5}), Astr("x"),
                      Rows({{V<int16_t>(1), Ustr(u"r1"), Rows({{Prefixed(4, {1})}, {Prefixed(4, {})}})},
                            {V<int16_t>(2), Ustr(u""), Rows({})}}),
                      Prefixed(4, Words32({1, 2}))});
    const Outcome out = Convert(*table, *table, nullptr, data);
    ASSERT_EQ(out.result, 0u);
    EXPECT_EQ(out.data, data);
}

TEST(FieldConvert, PositionalMappingSkipsBetweenFixedAndVariable) {
    // Old: INT32, INT16, ASTR, BSTR.  New: INT64 (from INT32), ASTR (old INT16 is fixed, so the
    // walk of variable fields skips to the old ASTR), USTR (from the BSTR), SBSTR (nothing left).
    auto from = Schema({{Q::INT32}, {Q::INT16}, {Q::ASTR}, {Q::BSTR}});
    auto to = Schema({{Q::INT64}, {Q::ASTR}, {Q::USTR}, {Q::SBSTR}});
    const Outcome out = Convert(*from, *to, nullptr,
                                Data(*from, {V<int32_t>(-4), V<int16_t>(3), Astr("hey"), Prefixed(4, {'o', 0})}));
    ASSERT_EQ(out.result, 0u);
    // -4 is widened with its sign, the old INT16 is used by no new field, and the SBSTR without a
    // source is just its prefix, the bytes 2, 0.
    std::vector<uint8_t> expected = Data(*to, {V<int64_t>(-4), Astr("hey"), Ustr(u"o"), Prefixed(2, {})});
    EXPECT_EQ(out.data, expected);
}

TEST(FieldConvert, ReorderDropAddAndNest) {
    // Old: a INT32, b ASTR, s SUB_TABLE {x INT16, y ASTR}, c USTR.
    auto from = Schema({{Q::INT32, {}, 0, u"a"},
                        {Q::ASTR, {}, 0, u"b"},
                        {Q::SUB_TABLE, {{Q::INT16, {}, 0, u"x"}, {Q::ASTR, {}, 0, u"y"}}, 0, u"s"},
                        {Q::USTR, {}, 0, u"c"}});
    // Old records: 0 a, 1 b, 2 s, 3 c, 4 s.x, 5 s.y.
    const std::vector<uint8_t> data =
        Data(*from, {V<int32_t>(12), Astr("bee"), Rows({{V<int16_t>(7), Astr("r0")}, {V<int16_t>(8), Astr("r1")}}),
                     Ustr(u"sea")});
    // New: n INT16 (added), c ASTR (from c), a ASTR (from a, retyped), t SUB_TABLE {x INT64, z INT8 (added),
    // y USTR} from s, u SUB_TABLE {w INT32 from s.x, q ASTR from b}: sourceless, one row from the top level
    // and the first row of s.  Records: 0 n, 1 c, 2 a, 3 t, 4 u, 5 t.x, 6 t.z, 7 t.y, 8 u.w, 9 u.q.
    auto to = Schema({{Q::INT16, {}, 0, u"n"},
                      {Q::ASTR, {}, 0, u"c"},
                      {Q::ASTR, {}, 0, u"a"},
                      {Q::SUB_TABLE, {{Q::INT64, {}, 0, u"x"}, {Q::INT8, {}, 0, u"z"}, {Q::USTR, {}, 0, u"y"}}, 0, u"t"},
                      {Q::SUB_TABLE, {{Q::INT32, {}, 0, u"w"}, {Q::ASTR, {}, 0, u"q"}}, 0, u"u"}});
    // Entry i names the old record that feeds new record i. Entries 5 and 7 take t.x and t.y from
    // the rows of s, while entry 8 takes u.w from s.x and entry 9 takes u.q from b.
    const uint32_t map[] = {FIELD_NO_SOURCE, 3, 0, 2, FIELD_NO_SOURCE, 4, FIELD_NO_SOURCE, 5, 4, 1};
    const Outcome out = Convert(*from, *to, map, data);
    ASSERT_EQ(out.result, 0u);
    // t has the two rows of its source. u has no source, so its single row takes w from the first
    // row of s, 7 and not 8. Added fields are zero, and the INT32 12 is printed as text for a.
    const std::vector<uint8_t> expected =
        Data(*to, {V<int16_t>(0), Astr("sea"), Astr("12"),
                   Rows({{V<int64_t>(7), V<int8_t>(0), Ustr(u"r0")}, {V<int64_t>(8), V<int8_t>(0), Ustr(u"r1")}}),
                   Rows({{V<int32_t>(7), Astr("bee")}})});
    EXPECT_EQ(out.data, expected);
}

TEST(FieldConvert, SubTables) {
    auto from = Schema({{Q::SUB_TABLE, {{Q::INT32}, {Q::ASTR}}, 0, u"s"}});
    const std::vector<uint8_t> data = Data(*from, {Rows({{V<int32_t>(1), Astr("a")}, {V<int32_t>(2), Astr("bc")}})});
    // Two encodings of no rows appear in this test. An unchanged sub-table without rows comes out
    // as the u32 0, while a sourceless one further down comes out as 4, the size of its own length
    // field.
    const std::vector<uint8_t> empty = Data(*from, {Rows({})});
    // Unchanged sub-fields: copied byte for byte (also an empty one, as the u32 0).
    {
        auto to = Schema({{Q::SUB_TABLE, {{Q::INT32}, {Q::ASTR}}, 0, u"s"}});
        const uint32_t map[] = {0, 1, 2};
        EXPECT_EQ(Convert(*from, *to, map, data).data, data);
        EXPECT_EQ(Convert(*from, *to, map, empty).data, (std::vector<uint8_t>{0, 0, 0, 0}));
    }
    // Swapped sub-fields of the same shape are converted, not copied.
    {
        auto two = Schema({{Q::SUB_TABLE, {{Q::ASTR}, {Q::ASTR}}, 0, u"s"}});
        const std::vector<uint8_t> twoData = Data(*two, {Rows({{Astr("a"), Astr("b")}})});
        // The shapes are equal, so a test of types alone would choose the byte copy. The map
        // crosses the two texts, new first from record 2 and new second from record 1, and the row
        // a, b becomes b, a.
        const uint32_t map[] = {0, 2, 1};
        EXPECT_EQ(Convert(*two, *two, map, twoData).data, Data(*two, {Rows({{Astr("b"), Astr("a")}})}));
    }
    // An added sub-field converts every row.
    {
        auto to = Schema({{Q::SUB_TABLE, {{Q::INT32}, {Q::ASTR}, {Q::USTR}}, 0, u"s"}});
        // The added USTR has no source and becomes an empty text, so each row grows by its
        // two-byte terminator and the rows cannot be copied whole.
        const uint32_t map[] = {0, 1, 2, FIELD_NO_SOURCE};
        EXPECT_EQ(Convert(*from, *to, map, data).data,
                  Data(*to, {Rows({{V<int32_t>(1), Astr("a"), Ustr(u"")}, {V<int32_t>(2), Astr("bc"), Ustr(u"")}})}));
    }
    // A byte string holding rows of the new layout is copied row by row; another type fails.
    {
        auto rows = Schema({{Q::INT32, {}, 0, u"i"}, {Q::BSTR, {}, 0, u"b"}});
        auto to = Schema({{Q::SUB_TABLE, {{Q::INT32}, {Q::ASTR}}, 0, u"s"}});
        // The first four bytes are the length of the sub-table; what is left are the rows as they
        // would stand in it.
        std::vector<uint8_t> content(data.begin() + 4, data.end());
        // Record 1 is the byte string. Its content has no field records of its own, so the
        // sub-fields are given no source.
        const uint32_t map[] = {1, FIELD_NO_SOURCE, FIELD_NO_SOURCE};
        EXPECT_EQ(Convert(*rows, *to, map, Data(*rows, {V<int32_t>(0), Prefixed(4, content)})).data, data);
        const uint32_t fromInt[] = {0, FIELD_NO_SOURCE, FIELD_NO_SOURCE};
        EXPECT_EQ(Convert(*rows, *to, fromInt, Data(*rows, {V<int32_t>(0), Prefixed(4, content)})).result,
                  EngineResult(ENGINE_CAST));
        // Rows cut short: code 46.
        content.pop_back();
        // The missing byte is the last one of the second row, the end of its text bc, so the row
        // runs past the content.
        EXPECT_EQ(Convert(*rows, *to, map, Data(*rows, {V<int32_t>(0), Prefixed(4, content)})).result,
                  EngineResult(ENGINE_FIELD_FORMAT));
    }
    // A sourceless SUB_TABLE whose sub-fields find nothing is the empty sub-table; its values are
    // cast when they are found.
    {
        auto flat = Schema({{Q::INT32}, {Q::ASTR}});
        auto to = Schema({{Q::SUB_TABLE, {{Q::INT16}, {Q::USTR}}, 0, u"s"}});
        const uint32_t none[] = {FIELD_NO_SOURCE, FIELD_NO_SOURCE, FIELD_NO_SOURCE};
        const std::vector<uint8_t> flatData = Data(*flat, {V<int32_t>(70000), Astr("hi")});
        EXPECT_EQ(Convert(*flat, *to, none, flatData).data, (std::vector<uint8_t>{4, 0, 0, 0}));
        // A sourceless sub-table whose sub-fields do find values makes one row of them; 70000 is
        // cut to 4464 as INT16.
        const uint32_t cast[] = {FIELD_NO_SOURCE, 0, 1};
        EXPECT_EQ(Convert(*flat, *to, cast, flatData).data, Data(*to, {Rows({{V<int16_t>(4464), Ustr(u"hi")}})}));
    }
}

// ----- The size bound -------------------------------------------------------------------------

// Random schemas of up to two levels and random values; every new field mapped from a random old
// record (or none).  The conversion into a buffer of exactly the bound gives what a conversion
// into a far larger buffer gives (a shortfall would show as 46 or 122; ASan sees any write past
// the bound).
TEST(FieldConvert, SizeBoundIsNeverBelowTheConvertedSize) {
    // The fixed seed makes a round number in a failure message lead back to the same schemas and
    // values in one build.
    std::mt19937 random(26);
    auto pickType = [&](bool allowSub) {
        const uint32_t type = ALL_TYPES[random() % std::size(ALL_TYPES)];
        // SUB_TABLE is not in ALL_TYPES and comes in here, for about one field in six where it is
        // allowed.
        return allowSub && random() % 6 == 0 ? static_cast<uint32_t>(Q::SUB_TABLE) : type;
    };
    // A std::function is used because the body calls itself. Fields at depths 0 and 1 can be
    // sub-tables and those at depth 2 cannot, which ends the recursion.
    std::function<std::vector<FieldSpec>(int)> makeFields = [&](int depth) {
        // Odd type numbers mark fixed types. Those fields are put before the variable ones, the
        // order the written-out schemas here keep too.
        std::vector<FieldSpec> fixed, variable;
        const int count = 1 + random() % 4;
        for (int i = 0; i < count; ++i) {
            FieldSpec spec{pickType(depth < 2), {}, 0, u"f"};
            if (spec.type == Q::ARRAY) spec.length = random() % 9;
            if (spec.type == Q::SUB_TABLE) spec.subs = makeFields(depth + 1);
            (spec.type & 1 ? fixed : variable).push_back(spec);
        }
        fixed.insert(fixed.end(), variable.begin(), variable.end());
        return fixed;
    };
    std::function<Value(const Q::SchemaField&)> makeValue = [&](const Q::SchemaField& f) -> Value {
        std::vector<uint8_t> bytes;
        switch (f.type) {
            case Q::ASTR:
                // Content bytes are 1 to 255, since a zero would end the text early; one zero is
                // then added as the terminator.
                for (int n = random() % 12; n > 0; --n) bytes.push_back(static_cast<uint8_t>(1 + random() % 255));
                bytes.push_back(0);
                return Bytes(bytes);
            case Q::USTR:
                for (int n = random() % 12; n > 0; --n) {
                    // About half the units are ASCII and the rest can be up to 0xFFFE, so
                    // conversions to ASTR meet both texts that fit and texts that do not.
                    const uint16_t u = static_cast<uint16_t>(1 + random() % (random() % 2 ? 0x7F : 0xFFFE));
                    bytes.push_back(u & 0xFF);
                    bytes.push_back(u >> 8);
                }
                bytes.insert(bytes.end(), {0, 0});
                return Bytes(bytes);
            case Q::SUB_TABLE: {
                std::vector<std::vector<Value>> rows(random() % 3);
                for (auto& row : rows)
                    for (uint32_t i = 0; i < f.subFieldTotal; ++i) row.push_back(makeValue(f.subFields[i]));
                return Rows(rows);
            }
            default:
                if (f.type & 1) {
                    for (uint32_t i = 0; i < f.length; ++i) bytes.push_back(static_cast<uint8_t>(random()));
                    // Random bits seldom give an ordinary magnitude. About half the values are
                    // replaced by a random integer times a power of two with an exponent from -100
                    // to 99, whose printed texts vary in length.
                    if (f.type == Q::FLOAT64 && random() % 2) {
                        const double d = std::ldexp(static_cast<double>(random()), static_cast<int>(random() % 200) - 100);
                        std::memcpy(bytes.data(), &d, 8);
                    }
                    return Bytes(bytes);
                }
                const size_t points = f.type == Q::PATTERN3D ? 12 : 8;
                // Patterns get 0 to 4 whole points of 8 or 12 bytes, byte strings 0 to 12 bytes in
                // steps of 3. The zeros put in below, about one byte in three, end a text inside
                // the content when it is cast to one.
                std::vector<uint8_t> content((random() % 5) * (f.type >= Q::PATTERN2D ? points : 3));
                for (auto& b : content) b = static_cast<uint8_t>(random() % 3 ? random() : 0);
                return Prefixed(f.type == Q::SBSTR ? 2 : 4, content);
        }
    };
    for (int round = 0; round < 400; ++round) {
        auto from = Schema(makeFields(0));
        auto to = Schema(makeFields(0));
        const Q::Schema& o = *from->schema;
        std::vector<Value> values;
        for (uint32_t i = 0; i < o.fieldTotal; ++i) values.push_back(makeValue(o.fields[i]));
        std::vector<uint32_t> map(to->schema->nestedFieldTotal);
        // A source is drawn from all levels and types, so a round may fail with a cast or mapping
        // code. Such rounds count too, because both conversions must fail alike.
        for (uint32_t& m : map) m = random() % 4 == 0 ? FIELD_NO_SOURCE : random() % o.nestedFieldTotal;
        // One round in five, on average, maps by position.
        const uint32_t* chosen = random() % 5 ? map.data() : nullptr;
        const std::vector<uint8_t> data = Data(*from, values);
        const Outcome out = Convert(*from, *to, chosen, data);
        // The second conversion has 65536 spare bytes and shows what the result is when room does
        // not matter. A bound that is too small would make the two differ in code or data.
        const Outcome roomy = Convert(*from, *to, chosen, data, nullptr, 1 << 16);
        EXPECT_EQ(out.result, roomy.result) << "round " << round;
        EXPECT_EQ(out.data, roomy.data) << "round " << round;
        EXPECT_NE(out.result, WindowsResult(122)) << "round " << round;
        if (out.result == 0) {
            EXPECT_LE(out.data.size(), out.bound);
        }
    }
}

TEST(FieldConvert, ShortBufferAnswers122ForTextsAnd46ForOthers) {
    const uint32_t map[] = {0};
    auto from = Schema({Spec(Q::INT64)});
    const std::vector<uint8_t> data = Data(*from, {V<int64_t>(-123456789)});
    // The text -123456789 needs 11 bytes with its terminator, 22 in UTF-16, and the byte string 4
    // + 8 = 12, so none fits into the five bytes below.
    for (const auto& [target, expected] : {std::pair{Q::ASTR, WindowsResult(122)}, std::pair{Q::USTR, WindowsResult(122)},
                                           std::pair{Q::BSTR, EngineResult(ENGINE_FIELD_FORMAT)}}) {
        auto to = Schema({Spec(target)});
        std::vector<FieldMapEntry> entries(2);
        // The estimate is skipped here, since its bound would give a buffer large enough.
        BuildFieldMapping(to->schema->fields, 1, map, from->schema->fields, 1, entries.data(), 0, 0);
        auto buffer = std::make_unique<uint8_t[]>(5);
        std::memset(buffer.get(), 0, 5);
        uint8_t* cursor = buffer.get();
        EXPECT_EQ(ConvertObjectFields(nullptr, u"T", 1, to->schema->fields, 1, entries.data(), from->schema->fields,
                                      1, 1, &cursor, buffer.get() + 5, data.data(), data.data() + data.size(), 0),
                  expected);
    }
}

} // namespace
