// Field values <-> VARIANTs of the database object: coercion of fixed values (refused values
// store nothing), the blocks that keep what a shorter array does not cover, the stored forms of
// variable values with their caps, and reads of stored forms that are cut off or too short.
#include "com/server/valueconv.h"
#include "engine/field_size_cases.h"

#include <gtest/gtest.h>

#include <cstring>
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

VARIANT Bytes(uint32_t count, uint8_t fill) {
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
    std::vector<Case> cases = {
        {Q::INT32, Text(u"12"), S_OK, {12, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}},
        {Q::INT32, Text(u"abc"), DISP_E_TYPEMISMATCH, std::vector<uint8_t>(8, 0xAA)},
        {Q::UINT8, i4, DISP_E_OVERFLOW, std::vector<uint8_t>(8, 0xAA)},
        {Q::INT16, i4, S_OK, {0x2C, 0x01, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
        {Q::BOOL, yes, S_OK, {1, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
        {Q::ARRAY, Bytes(3, 7), S_OK, {7, 7, 7, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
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
    VARIANT large = Bytes(70000, 1);
    ASSERT_EQ(valueconv::BuildVariableForm(Field(Q::SBSTR), large, &form), S_OK);
    EXPECT_EQ(form.size(), 2u + 65533u);
    EXPECT_EQ(form[0] | form[1] << 8, 0xFFFF);
    ASSERT_EQ(valueconv::BuildVariableForm(Field(Q::BSTR), large, &form), S_OK);
    EXPECT_EQ(form.size(), 4u + 70000u);
    VariantClear(&large);
    VARIANT text = Text(u"a\u0100b");
    ASSERT_EQ(valueconv::BuildVariableForm(Field(Q::ASTR), text, &form), S_OK);
    EXPECT_EQ(form, (std::vector<uint8_t>{'a', '?', 'b', 0}));
    ASSERT_EQ(valueconv::BuildVariableForm(Field(Q::USTR), text, &form), S_OK);
    EXPECT_EQ(form, (std::vector<uint8_t>{'a', 0, 0, 1, 'b', 0, 0, 0}));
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
