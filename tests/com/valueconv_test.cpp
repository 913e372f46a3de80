// Field values <-> VARIANTs of the database object: coercion of fixed values (refused values
// store nothing), the blocks that keep what a shorter array does not cover, the stored forms of
// variable values with their caps, and reads of stored forms that are cut off or too short.
// DATE values keep their calendar day in every time zone, written and searched alike.
#include "com/server/searchkeys.h"
#include "com/server/valueconv.h"
#include "engine/field_size_cases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Q = CQuarnix;

CQuarnix::SchemaField Field(uint32_t type, uint32_t length = 0) {
    CQuarnix::SchemaField field{};
    field.type = type;
    field.length = length;
    return field;
}

VARIANT Text(const char16_t* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}

VARIANT ByteArray(uint32_t count, uint8_t fill) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, count);
    std::memset(v.parray->pvData, fill, count);
    return v;
}

TEST(ValueConversion, FixedValuesAreCoercedOrRefused) {
    struct Case {
        uint32_t type;
        VARIANT value;
        HRESULT expected;
        std::vector<uint8_t> stored; // the 8-byte place afterwards (starting as 0xAA)
    };
    VARIANT i4;
    VariantInit(&i4);
    i4.vt = VT_I4;
    i4.lVal = 300;
    VARIANT yes;
    VariantInit(&yes);
    yes.vt = VT_BOOL;
    yes.boolVal = VARIANT_TRUE;
    VARIANT decimal;
    VariantInit(&decimal);
    decimal.decVal.Lo64 = 1225; // 12.25
    decimal.decVal.scale = 2;
    decimal.vt = VT_DECIMAL;
    std::vector<Case> cases = {
        {Q::INT32, Text(u"12"), S_OK, {12, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}},
        {Q::INT32, decimal, S_OK, {12, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}},
        {Q::FLOAT64, decimal, S_OK, {0, 0, 0, 0, 0, 0x80, 0x28, 0x40}},
        {Q::INT32, Text(u"abc"), DISP_E_TYPEMISMATCH, std::vector<uint8_t>(8, 0xAA)},
        {Q::UINT8, i4, DISP_E_OVERFLOW, std::vector<uint8_t>(8, 0xAA)},
        {Q::INT16, i4, S_OK, {0x2C, 0x01, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
        {Q::BOOL, yes, S_OK, {1, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
        {Q::ARRAY, ByteArray(3, 7), S_OK, {7, 7, 7, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
        {Q::ARRAY, Text(u"no array"), DISP_E_TYPEMISMATCH, std::vector<uint8_t>(8, 0xAA)},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<uint8_t> place(8, 0xAA);
        EXPECT_EQ(valueconv::StoreFixed(Field(cases[i].type, 8), cases[i].value, place.data()),
                  cases[i].expected)
            << "case " << i;
        EXPECT_EQ(place, cases[i].stored) << "case " << i;
        VariantClear(&cases[i].value);
    }
}

TEST(ValueConversion, VariableFormsAndTheirCaps) {
    std::vector<uint8_t> form;
    VARIANT large = ByteArray(70000, 1);
    ASSERT_EQ(valueconv::BuildVariableForm(Field(Q::SBSTR), large, &form), S_OK);
    EXPECT_EQ(form.size(), 2u + 65533u);
    EXPECT_EQ(form[0] | form[1] << 8, 0xFFFF);
    ASSERT_EQ(valueconv::BuildVariableForm(Field(Q::BSTR), large, &form), S_OK);
    EXPECT_EQ(form.size(), 4u + 70000u);
    VariantClear(&large);
    // ASTR takes the units up to 0xFF as bytes and refuses a text with any other unit.
    VARIANT latin = Text(u"a\u00E9b");
    ASSERT_EQ(valueconv::BuildVariableForm(Field(Q::ASTR), latin, &form), S_OK);
    EXPECT_EQ(form, (std::vector<uint8_t>{'a', 0xE9, 'b', 0}));
    VariantClear(&latin);
    VARIANT text = Text(u"a\u0100b\u0141");
    char32_t unit = 0;
    EXPECT_EQ(valueconv::BuildVariableForm(Field(Q::ASTR), text, &form, &unit), valueconv::kNoNarrowForm);
    EXPECT_EQ(unit, U'\u0100'); // the first one it cannot hold, for the message
    // A character beyond U+FFFF is named by the code point its surrogate pair joins to; a lone
    // surrogate by its unit.
    const struct {
        const char16_t* text;
        char32_t first;
        const char* named;
    } beyond[] = {
        {u"a\U0001F600b", U'\U0001F600', "U+1F600"},
        {u"\U0010FFFF", U'\U0010FFFF', "U+10FFFF"},
        {u"x\xD83D", 0xD83D, "U+D83D"},
        {u"\xDE00\xD83D", 0xDE00, "U+DE00"},
    };
    for (const auto& c : beyond) {
        VARIANT wide = Text(c.text);
        EXPECT_EQ(valueconv::BuildVariableForm(Field(Q::ASTR), wide, &form, &unit), valueconv::kNoNarrowForm);
        EXPECT_EQ(unit, c.first) << c.named;
        const std::u16string message = valueconv::NoNarrowFormText(u"The text", unit);
        EXPECT_EQ(message, u"The text holds the character " + std::u16string(c.named, c.named + std::strlen(c.named)) +
                               u", which 8-bit text (one byte a character, U+0000 to U+00FF) cannot hold.");
        VariantClear(&wide);
    }
    ASSERT_EQ(valueconv::BuildVariableForm(Field(Q::USTR), text, &form), S_OK);
    EXPECT_EQ(form, (std::vector<uint8_t>{'a', 0, 0, 1, 'b', 0, 0x41, 1, 0, 0}));
    EXPECT_EQ(valueconv::BuildVariableForm(Field(Q::PATTERN2D), text, &form), DISP_E_TYPEMISMATCH);
    VariantClear(&text);
    VARIANT empty;
    VariantInit(&empty);
    ASSERT_EQ(valueconv::BuildVariableForm(Field(Q::SUB_TABLE), empty, &form), S_OK);
    EXPECT_EQ(form, (std::vector<uint8_t>{4, 0, 0, 0}));
}

TEST(ValueConversion, ReadsOfShortAndCutOffStoredForms) {
    VARIANT out;
    VariantInit(&out);
    // A prefix smaller than itself is an empty value.
    const uint8_t small[] = {1, 0};
    ASSERT_EQ(valueconv::FieldToVariant(Field(Q::SBSTR), small, small + 2, &out), S_OK);
    EXPECT_EQ(out.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(out.parray->rgsabound[0].cElements, 0u);
    VariantClear(&out);
    // Values that do not lie wholly before the end are refused, out unchanged.
    const uint8_t cut[] = {'a', 'b'};
    EXPECT_EQ(valueconv::FieldToVariant(Field(Q::ASTR), cut, cut + 2, &out), E_UNEXPECTED);
    const uint8_t longer[] = {9, 0, 0, 0, 1};
    EXPECT_EQ(valueconv::FieldToVariant(Field(Q::BSTR), longer, longer + 5, &out), E_UNEXPECTED);
    EXPECT_EQ(valueconv::FieldToVariant(Field(Q::INT64), longer, longer + 5, &out), E_UNEXPECTED);
    EXPECT_EQ(valueconv::FieldToVariant(Field(29), longer, longer + 5, &out), E_INVALIDARG);
    EXPECT_EQ(out.vt, VT_EMPTY);
    // A stored true reads as VARIANT_TRUE.
    const uint8_t one[] = {1};
    ASSERT_EQ(valueconv::FieldToVariant(Field(Q::BOOL), one, one + 1, &out), S_OK);
    EXPECT_EQ(out.boolVal, VARIANT_TRUE);
}

TEST(ValueConversion, FixedSizeOfEveryTypeCode) {
    for (const field_sizes::SizeCase& c : field_sizes::SizeCases())
        EXPECT_EQ(valueconv::FixedSize(Field(c.type, field_sizes::kCaseLength)), c.size) << c.type;
}

} // namespace

namespace {

// Sets TZ for the life of the object and puts the old value back.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        setenv("TZ", zone, 1);
    }
    ~ZoneScope() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
    }

private:
    std::string old_;
    bool had_ = false;
};

VARIANT Date(DATE date) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DATE;
    v.date = date;
    return v;
}

TEST(ValueConversion, DatesKeepTheirDayInEveryZone) {
    // 15 March 2024 is automation date 45366 and day 154571 counted from 1 January 1601.
    constexpr DATE kDay = 45366.0;
    constexpr uint32_t kDayNumber = 154571;
    const char* zones[] = {"Europe/Berlin", "Asia/Tokyo", "America/New_York", "UTC", "Pacific/Kiritimati"};
    // Early morning, noon and late evening of that day.
    const double times[] = {0.5 / 24, 0.5, 23.5 / 24};
    for (const char* zone : zones) {
        ZoneScope scope(zone);
        for (double time : times) {
            SCOPED_TRACE(std::string(zone) + " at " + std::to_string(time * 24) + "h");
            VARIANT value = Date(kDay + time);
            uint8_t place[4] = {};
            ASSERT_EQ(valueconv::StoreFixed(Field(Q::DATE), value, place), S_OK);
            uint32_t stored = 0;
            std::memcpy(&stored, place, 4);
            EXPECT_EQ(stored, kDayNumber);
            // Read back: the same calendar day (noon UTC shown in local time, or noon local time
            // where that is another day).
            VARIANT read;
            ASSERT_EQ(valueconv::FieldToVariant(Field(Q::DATE), place, place + 4, &read), S_OK);
            EXPECT_EQ(static_cast<int64_t>(read.date), static_cast<int64_t>(kDay));
            // Written again, it stays.
            uint8_t again[4] = {};
            ASSERT_EQ(valueconv::StoreFixed(Field(Q::DATE), read, again), S_OK);
            EXPECT_EQ(std::memcmp(again, place, 4), 0);
            // A B+Tree key of a DATE segment built from the same VT_DATE holds the stored bytes.
            CQuarnix::SchemaField fields[1] = {Field(Q::DATE)};
            CQuarnix::SchemaSegment segment{};
            CQuarnix::SchemaIndex index{};
            index.type = Q::B_TREE;
            index.segmentTotal = 1;
            index.segments = &segment;
            CQuarnix::Schema schema{};
            schema.fieldTotal = 1;
            schema.fields = fields;
            schema.indexTotal = 1;
            schema.indexes = &index;
            SAFEARRAY* elements = SafeArrayCreateVector(VT_VARIANT, 0, 1);
            static_cast<VARIANT*>(elements->pvData)[0] = value;
            VARIANT key;
            VariantInit(&key);
            key.vt = VT_ARRAY | VT_VARIANT;
            key.parray = elements;
            size_t size = 0;
            auto built = BuildKeyFromVariant(&schema, 1, key, &size);
            ASSERT_TRUE(built);
            ASSERT_EQ(size, 4u);
            EXPECT_EQ(std::memcmp(built.get(), place, 4), 0);
            VariantClear(&key);
        }
    }
}

} // namespace
