// BSTR, VARIANT, coercion, automation dates, SAFEARRAY and GUID texts.
#include "com/oleauto.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <cstring>
#include <string>

namespace {

std::u16string BstrText(BSTR text) {
    return std::u16string(text ? text : u"", SysStringLen(text));
}

// Only the type is set here. For a type that owns memory the caller must store the matching member
// before the VARIANT is read, copied or cleared.
VARIANT Make(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}

// The returned VARIANT owns the new BSTR. Passing the struct on by plain assignment copies just
// the pointer, so exactly one of the copies may be cleared.
VARIANT Str(const char16_t* text) {
    VARIANT v = Make(VT_BSTR);
    v.bstrVal = SysAllocString(text);
    return v;
}

VARIANT I4(int32_t value) {
    VARIANT v = Make(VT_I4);
    v.lVal = value;
    return v;
}

VARIANT R8(double value) {
    VARIANT v = Make(VT_R8);
    v.dblVal = value;
    return v;
}

TEST(Bstr, LengthPrefixTerminatorAndEmbeddedNul) {
    // The length is passed explicitly, since a search for the terminator would stop after "a" and
    // lose the last two units.
    BSTR s = SysAllocStringLen(u"a\0b", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    // The four bytes in front of the text hold its length in bytes without the terminator: 3 units
    // of 2 bytes give 6.
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(s) - 4), 6u);
    EXPECT_EQ(s[3], 0);
    // The text itself is aligned to 8 although its prefix takes 4 bytes, so the text cannot simply
    // start 4 bytes into an 8-aligned block.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % 8, 0u);
    SysFreeString(s);

    // Null behaves as the empty string; a null source with a length gives zeros.
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    // Without a length a null source gives a null BSTR; with a length, as in the next allocation,
    // it gives a real block.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(nullptr);
    BSTR zeros = SysAllocStringLen(nullptr, 2);
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(zeros[0], 0);
    EXPECT_EQ(zeros[2], 0);
    SysFreeString(zeros);

    // Odd byte lengths still end in a whole NUL unit.
    BSTR bytes = SysAllocStringByteLen("abc", 3);
    // Three bytes make one whole unit (3 / 2 = 1). The terminator follows the last byte directly,
    // so bytes 3 and 4 must both be zero even though it then starts at an odd offset.
    EXPECT_EQ(SysStringByteLen(bytes), 3u);
    EXPECT_EQ(SysStringLen(bytes), 1u);
    EXPECT_EQ(reinterpret_cast<const char*>(bytes)[3], 0);
    EXPECT_EQ(reinterpret_cast<const char*>(bytes)[4], 0);
    SysFreeString(bytes);

    // Lengths beyond the limit are refused instead of wrapping around.
    EXPECT_EQ(SysAllocStringLen(u"", 0x80000000u), nullptr);
    // In 32 bits, 0x80000000 units of 2 bytes would wrap to 0 bytes, and 0xFFFFFFFF bytes plus
    // prefix and terminator would wrap to a handful. Either would give a block far smaller than
    // the length it claims.
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(Bstr, ReallocateFromItsOwnText) {
    BSTR s = SysAllocString(u"hello world");
    // The source lies inside the string being replaced: s + 6 is "world". The five units must be
    // copied out before the old block is freed or overwritten, and s is then updated through its
    // address.
    ASSERT_TRUE(SysReAllocStringLen(&s, s + 6, 5));
    EXPECT_EQ(BstrText(s), u"world");
    ASSERT_TRUE(SysReAllocString(&s, u"x"));
    EXPECT_EQ(BstrText(s), u"x");
    SysFreeString(s);
}

TEST(Variant, ClearCopyAndReferences) {
    VARIANT a = Str(u"text");
    VARIANT b = I4(5);
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_EQ(b.vt, VT_BSTR);
    // Both VARIANTs are cleared later, so the copy needs a BSTR of its own; a shared pointer would
    // be freed twice.
    EXPECT_NE(b.bstrVal, a.bstrVal);
    EXPECT_EQ(BstrText(b.bstrVal), u"text");
    EXPECT_EQ(VariantCopy(&a, &a), S_OK); // copying onto itself keeps the value
    EXPECT_EQ(BstrText(a.bstrVal), u"text");

    // A reference is copied as a reference, and through it by VariantCopyInd.
    VARIANT ref = Make(VT_BSTR | VT_BYREF);
    // The reference borrows the slot inside a. It owns nothing, so ref is missing from the
    // clearing loop at the end, and a must stay alive while ref is used.
    ref.pbstrVal = &a.bstrVal;
    VARIANT c = Make(VT_EMPTY);
    ASSERT_EQ(VariantCopy(&c, &ref), S_OK);
    EXPECT_EQ(c.pbstrVal, &a.bstrVal);
    // c still holds the borrowed reference at this point. Replacing it must not free the string of
    // a, and the result must be a plain VT_BSTR with its own text.
    ASSERT_EQ(VariantCopyInd(&c, &ref), S_OK);
    EXPECT_EQ(c.vt, VT_BSTR);
    EXPECT_NE(c.bstrVal, a.bstrVal);
    EXPECT_EQ(BstrText(c.bstrVal), u"text");

    // VT_VARIANT | VT_BYREF to a VARIANT that holds an array.
    VARIANT arr = Make(VT_ARRAY | VT_I4);
    arr.parray = SafeArrayCreateVector(VT_I4, 0, 2);
    VARIANT vref = Make(VT_VARIANT | VT_BYREF);
    // Two steps are followed here: vref leads to arr, and arr holds the array. The target ends up
    // with a duplicate of that array under the type of arr, not with a reference.
    vref.pvarVal = &arr;
    VARIANT d = Make(VT_EMPTY);
    ASSERT_EQ(VariantCopyInd(&d, &vref), S_OK);
    EXPECT_EQ(d.vt, VT_ARRAY | VT_I4);
    EXPECT_NE(d.parray, arr.parray);

    // Bad types are refused and leave the target alone.
    VARIANT bad = Make(0x7F);
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantCopy(&c, &bad), DISP_E_BADVARTYPE);
    // After the refused copy c still owns its string, which the loop below releases.
    EXPECT_EQ(c.vt, VT_BSTR);
    VARIANT nullRef = Make(VT_EMPTY | VT_BYREF);
    // The by-reference flag needs a type for what is pointed at, and VT_EMPTY names none.
    EXPECT_EQ(VariantClear(&nullRef), DISP_E_BADVARTYPE);

    // These five own strings or arrays. The references ref and vref only borrow from a and arr, so
    // clearing them is not needed.
    for (VARIANT* v : {&a, &b, &c, &d, &arr})
        EXPECT_EQ(VariantClear(v), S_OK);
    EXPECT_EQ(a.vt, VT_EMPTY);
}

// Arrays of VARIANTs nested 100 000 deep, each level also holding a text: clearing the VARIANT
// that holds the outermost, or cutting it off by SafeArrayRedim, frees every level (the leak
// checker sees any left) within the stack of one level.
TEST(Variant, ClearOfArraysNestedDeepTakesTheStackOfOneLevel) {
    constexpr int kLevels = 100000;
    // Builds the chain from the inside out and returns the outermost array. Each pass wraps the
    // array of the pass before in slot 0, and the innermost keeps its slot 0 as created. That
    // makes 100000 arrays and as many strings, all reachable from the one result.
    auto nest = [] {
        SAFEARRAY* inner = nullptr;
        for (int level = 0; level < kLevels; ++level) {
            SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 2);
            // Slots are written directly through pvData, which moves ownership.
            // SafeArrayPutElement copies its value, so it would duplicate the whole inner chain at
            // each level.
            auto* slots = static_cast<VARIANT*>(array->pvData);
            if (inner) {
                slots[0].vt = VT_ARRAY | VT_VARIANT; // taken over, not copied
                slots[0].parray = inner;
            }
            slots[1] = Str(u"level");
            inner = array;
        }
        return inner;
    };
    VARIANT held = Make(VT_ARRAY | VT_VARIANT);
    held.parray = nest();
    // If clearing a VARIANT destroyed its array, which cleared its VARIANTs in turn by recursion,
    // this one call would nest 100000 levels deep and exhaust the stack.
    EXPECT_EQ(VariantClear(&held), S_OK);
    EXPECT_EQ(held.vt, VT_EMPTY);

    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    static_cast<VARIANT*>(outer->pvData)->vt = VT_ARRAY | VT_VARIANT;
    static_cast<VARIANT*>(outer->pvData)->parray = nest();
    // Zero elements drop the single slot, so the chain is released by the resize and not by
    // VariantClear. The outer array itself survives and is destroyed afterwards.
    SAFEARRAYBOUND none{0, 0};
    EXPECT_EQ(SafeArrayRedim(outer, &none), S_OK);
    EXPECT_EQ(SafeArrayDestroy(outer), S_OK);
}

// One coercion: source, flags, target type, expected result (S_OK: the expected text of the
// result, read back through VT_BSTR, or the expected number).
struct Coercion {
    // A plain function pointer, which the captureless lambdas in the table convert to. The source
    // is built only when its row runs, so an unused row owns no memory.
    VARIANT (*make)();
    VARTYPE to;
    HRESULT hr;
    double number;             // for numeric targets
    // A non-null text makes the row compare strings; null makes it compare number. Rows that
    // expect a failure use neither.
    const char16_t* text;      // for VT_BSTR targets
    // Being last with a default, it can be left out of a row; only the row that expects "True"
    // sets it.
    uint16_t flags = 0;
};

// Reads the union member that vt names and widens it to double, so one column can hold the
// expectation for all numeric targets. 64-bit values above 2^53 are rounded on the way. An
// unexpected type gives NAN, which equals nothing and so fails the comparison.
double NumberOf(const VARIANT& v) {
    switch (v.vt) {
    case VT_I1: return v.cVal;
    case VT_UI1: return v.bVal;
    case VT_I2: return v.iVal;
    case VT_UI2: return v.uiVal;
    case VT_I4: case VT_INT: return v.lVal;
    case VT_UI4: case VT_UINT: return v.ulVal;
    case VT_I8: return static_cast<double>(v.llVal);
    case VT_UI8: return static_cast<double>(v.ullVal);
    case VT_R4: return v.fltVal;
    case VT_R8: return v.dblVal;
    case VT_DATE: return v.date;
    // VARIANT_TRUE is -1, which is why the rows that end in a true VT_BOOL expect -1 and not 1.
    case VT_BOOL: return v.boolVal;
    // Currency is an integer count of ten-thousandths: a stored 12346 reads as 1.2346.
    case VT_CY: return static_cast<double>(v.cyVal.int64) / 10000.0;
    default: return NAN;
    }
}

TEST(Coercion, Table) {
    // Some rows worked out: 2.5 and 3.5 both lie halfway and go to the even neighbours 2 and 4.
    // For currency, 1.23455 scales to 12345.5 and becomes 12346, while "-0.00005" scales to -0.5
    // and becomes 0. Date 45292.75 is 1 January 2024 plus three quarters of a day, so 18:00. Date
    // -1.25 is the day before day zero with a quarter day counted forwards, so 06:00 on 29
    // December 1899.
    const Coercion cases[] = {
        // Rounding half to even from floating values.
        {[] { return R8(2.5); }, VT_I4, S_OK, 2, nullptr},
        {[] { return R8(3.5); }, VT_I4, S_OK, 4, nullptr},
        {[] { return R8(-2.5); }, VT_I2, S_OK, -2, nullptr},
        {[] { return R8(-0.4); }, VT_UI1, S_OK, 0, nullptr},
        {[] { return R8(255.5); }, VT_UI1, DISP_E_OVERFLOW, 0, nullptr},
        {[] { return R8(NAN); }, VT_I4, DISP_E_OVERFLOW, 0, nullptr},
        {[] { return R8(9.3e18); }, VT_I8, DISP_E_OVERFLOW, 0, nullptr},
        {[] { return R8(1e300); }, VT_R4, DISP_E_OVERFLOW, 0, nullptr},
        // Integer ranges.
        {[] { return I4(128); }, VT_I1, DISP_E_OVERFLOW, 0, nullptr},
        {[] { return I4(-128); }, VT_I1, S_OK, -128, nullptr},
        {[] { return I4(-1); }, VT_UI4, DISP_E_OVERFLOW, 0, nullptr},
        {[] { return I4(65535); }, VT_UI2, S_OK, 65535, nullptr},
        {[] { VARIANT v = Make(VT_UI8); v.ullVal = UINT64_MAX; return v; }, VT_I8, DISP_E_OVERFLOW, 0, nullptr},
        {[] { VARIANT v = Make(VT_UI4); v.ulVal = 0xFFFFFFFFu; return v; }, VT_I4, DISP_E_OVERFLOW, 0, nullptr},
        // Booleans: TRUE is -1 and keeps its bits in unsigned targets; numbers become TRUE.
        {[] { VARIANT v = Make(VT_BOOL); v.boolVal = VARIANT_TRUE; return v; }, VT_I4, S_OK, -1, nullptr},
        {[] { VARIANT v = Make(VT_BOOL); v.boolVal = VARIANT_TRUE; return v; }, VT_UI1, S_OK, 255, nullptr},
        {[] { return R8(0.1); }, VT_BOOL, S_OK, -1, nullptr},
        {[] { return I4(0); }, VT_BOOL, S_OK, 0, nullptr},
        // Texts to numbers, locale-free; no "inf", "nan" or grouping.
        {[] { return Str(u"  42 "); }, VT_I4, S_OK, 42, nullptr},
        {[] { return Str(u"-1.5e2"); }, VT_R8, S_OK, -150, nullptr},
        {[] { return Str(u"2.5"); }, VT_I4, S_OK, 2, nullptr},
        {[] { return Str(u"&HFF"); }, VT_I2, S_OK, 255, nullptr},
        {[] { return Str(u"18446744073709551615"); }, VT_UI8, S_OK, 18446744073709551615.0, nullptr},
        {[] { return Str(u"1,5"); }, VT_R8, DISP_E_TYPEMISMATCH, 0, nullptr},
        {[] { return Str(u"inf"); }, VT_R8, DISP_E_TYPEMISMATCH, 0, nullptr},
        {[] { return Str(u""); }, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {[] { return Str(u"12x"); }, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {[] { VARIANT v = Make(VT_BSTR); v.bstrVal = SysAllocStringLen(u"12\0x", 4); return v; }, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {[] { VARIANT v = Make(VT_BSTR); v.bstrVal = SysAllocStringLen(u"True\0", 5); return v; }, VT_BOOL, DISP_E_TYPEMISMATCH, 0, nullptr},
        {[] { return Str(u"1e999"); }, VT_R8, DISP_E_OVERFLOW, 0, nullptr},
        // Digits beyond 64 bits: the nearest double, and beyond the doubles an overflow.
        {[] { return Str(u"100000000000000000000"); }, VT_R8, S_OK, 1e20, nullptr},
        {[] { return Str((u"1" + std::u16string(309, u'0')).c_str()); }, VT_R8, DISP_E_OVERFLOW, 0, nullptr},
        {[] { return Str((u"-1" + std::u16string(309, u'0')).c_str()); }, VT_I8, DISP_E_OVERFLOW, 0, nullptr},
        // The non-finite texts the coercion writes read back.
        {[] { return R8(HUGE_VAL); }, VT_BSTR, S_OK, 0, u"INF"},
        {[] { return R8(-HUGE_VAL); }, VT_BSTR, S_OK, 0, u"-INF"},
        {[] { return Str(u" INF"); }, VT_R8, S_OK, HUGE_VAL, nullptr},
        {[] { return Str(u"-INF"); }, VT_R8, S_OK, -HUGE_VAL, nullptr},
        {[] { return Str(u"INF"); }, VT_I4, DISP_E_OVERFLOW, 0, nullptr},
        {[] { return Str(u"70000"); }, VT_I2, DISP_E_OVERFLOW, 0, nullptr},
        {[] { return Str(u"true"); }, VT_BOOL, S_OK, -1, nullptr},
        {[] { return Str(u" False "); }, VT_BOOL, S_OK, 0, nullptr},
        {[] { return Str(u"7"); }, VT_BOOL, S_OK, -1, nullptr},
        // Currency: four decimal places, rounded half to even.
        {[] { return R8(1.23455); }, VT_CY, S_OK, 1.2346, nullptr},
        {[] { return Str(u"-0.00005"); }, VT_CY, S_OK, 0, nullptr},
        // Numbers to texts.
        {[] { return I4(-7); }, VT_BSTR, S_OK, 0, u"-7"},
        {[] { return R8(0.1); }, VT_BSTR, S_OK, 0, u"0.1"},
        {[] { return R8(1e20); }, VT_BSTR, S_OK, 0, u"1E+20"},
        {[] { return R8(1.0 / 3.0); }, VT_BSTR, S_OK, 0, u"0.333333333333333"},
        {[] { VARIANT v = Make(VT_R4); v.fltVal = 0.1f; return v; }, VT_BSTR, S_OK, 0, u"0.1"},
        {[] { VARIANT v = Make(VT_UI8); v.ullVal = UINT64_MAX; return v; }, VT_BSTR, S_OK, 0, u"18446744073709551615"},
        {[] { VARIANT v = Make(VT_BOOL); v.boolVal = VARIANT_TRUE; return v; }, VT_BSTR, S_OK, 0, u"-1"},
        {[] { VARIANT v = Make(VT_BOOL); v.boolVal = VARIANT_TRUE; return v; }, VT_BSTR, S_OK, 0, u"True", VARIANT_ALPHABOOL},
        {[] { VARIANT v = Make(VT_CY); v.cyVal.int64 = 12345; return v; }, VT_BSTR, S_OK, 0, u"1.2345"},
        // Dates: invariant texts both ways.
        {[] { VARIANT v = Make(VT_DATE); v.date = 45292.75; return v; }, VT_BSTR, S_OK, 0, u"01/01/2024 18:00:00"},
        {[] { VARIANT v = Make(VT_DATE); v.date = 45292; return v; }, VT_BSTR, S_OK, 0, u"01/01/2024"},
        {[] { VARIANT v = Make(VT_DATE); v.date = 0.5; return v; }, VT_BSTR, S_OK, 0, u"12:00:00"},
        {[] { VARIANT v = Make(VT_DATE); v.date = -1.25; return v; }, VT_BSTR, S_OK, 0, u"12/29/1899 06:00:00"},
        {[] { return Str(u"2024-01-01 18:00"); }, VT_DATE, S_OK, 45292.75, nullptr},
        {[] { return Str(u"01/31/2024"); }, VT_DATE, S_OK, 45322, nullptr},
        {[] { return Str(u"2023-02-29"); }, VT_DATE, DISP_E_TYPEMISMATCH, 0, nullptr},
        {[] { return R8(3e6); }, VT_DATE, DISP_E_OVERFLOW, 0, nullptr},
        // Empty, null, unknown targets.
        {[] { return Make(VT_EMPTY); }, VT_I4, S_OK, 0, nullptr},
        {[] { return Make(VT_EMPTY); }, VT_BSTR, S_OK, 0, u""},
        {[] { return Make(VT_NULL); }, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {[] { return Make(VT_NULL); }, VT_BSTR, DISP_E_TYPEMISMATCH, 0, nullptr},
        {[] { return I4(1); }, VT_NULL, DISP_E_TYPEMISMATCH, 0, nullptr},
        {[] { return I4(1); }, VT_VOID, DISP_E_BADVARTYPE, 0, nullptr},
        {[] { return I4(1); }, VT_ARRAY | VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
    };
    int row = 0;
    for (const Coercion& c : cases) {
        // The label is the zero-based position in the table, so inserting a row shifts the numbers
        // of those after it.
        SCOPED_TRACE("row " + std::to_string(row++));
        VARIANT source = c.make();
        // Starting from VT_EMPTY makes it visible below whether a failed coercion touched the
        // target.
        VARIANT target = Make(VT_EMPTY);
        HRESULT hr = VariantChangeType(&target, &source, c.flags, c.to);
        EXPECT_EQ(hr, c.hr);
        // The value is looked at only when the call succeeded and the row expects success.
        // Otherwise the union might hold no BSTR to read, or the row has no expected value.
        if (SUCCEEDED(hr) && c.hr == S_OK) {
            EXPECT_EQ(target.vt, c.to);
            if (c.text) {
                std::u16string got = BstrText(target.bstrVal);
                // The narrowed copy only serves the failure message. It keeps the low byte of each
                // unit, which is enough for the ASCII texts in the table.
                EXPECT_TRUE(got == c.text) << std::string(got.begin(), got.end());
            } else {
                EXPECT_DOUBLE_EQ(NumberOf(target), c.number);
            }
        }
        if (FAILED(hr)) {
            EXPECT_EQ(target.vt, VT_EMPTY); // left as it was
        }
        // Both are cleared on success and failure alike: the source may own a BSTR, and so may the
        // target after a coercion to text.
        VariantClear(&target);
        VariantClear(&source);
    }
}

// The value is (hi * 2^64 + lo) / 10^scale, with the sign kept apart: lo 125 with scale 1 is 12.5.
// The scale is not checked, which lets a row build one of 29, past the limit of 28.
VARIANT Decimal(uint32_t hi, uint64_t lo, uint8_t scale, bool negative) {
    VARIANT v = Make(VT_EMPTY);
    v.decVal.Hi32 = hi;
    v.decVal.Lo64 = lo;
    v.decVal.scale = scale;
    v.decVal.sign = negative ? 0x80 : 0;
    v.vt = VT_DECIMAL; // after decVal, whose first word is the vt
    return v;
}

TEST(Coercion, DecimalsCoerceLikeTheOtherNumbers) {
    // Sources are held by value because a decimal owns no memory, so the loop clears only the
    // target. Rounding is again half to even: 12.5 gives 12 and -13.5 gives -14. A value of 150
    // with scale 2 prints as "1.5", without the trailing zero, and the longest text is 2^96 - 1.
    struct Case {
        VARIANT source;
        VARTYPE to;
        HRESULT hr;
        double number;
        const char16_t* text;
    } cases[] = {
        {Decimal(0, 125, 1, false), VT_I4, S_OK, 12, nullptr}, // 12.5, half to even
        {Decimal(0, 135, 1, true), VT_I2, S_OK, -14, nullptr},
        {Decimal(0, 125, 1, false), VT_R8, S_OK, 12.5, nullptr},
        {Decimal(0, 7, 0, false), VT_UI1, S_OK, 7, nullptr},
        {Decimal(0, 300, 0, false), VT_UI1, DISP_E_OVERFLOW, 0, nullptr},
        {Decimal(1, 5, 0, false), VT_I8, DISP_E_OVERFLOW, 0, nullptr}, // 2^64 + 5
        {Decimal(1, 0, 0, false), VT_R8, S_OK, 18446744073709551616.0, nullptr},
        {Decimal(0, 9223372036854775808ull, 0, true), VT_I8, S_OK, -9223372036854775808.0, nullptr},
        {Decimal(0, 150, 2, false), VT_BSTR, S_OK, 0, u"1.5"},
        {Decimal(0, 5, 3, true), VT_BSTR, S_OK, 0, u"-0.005"},
        {Decimal(0xFFFFFFFF, UINT64_MAX, 0, false), VT_BSTR, S_OK, 0, u"79228162514264337593543950335"},
        {Decimal(0, 1, 29, false), VT_I4, E_INVALIDARG, 0, nullptr},
    };
    for (Case& c : cases) {
        // The label names the target type and the low 64 bits of the source, not the scale or
        // sign.
        SCOPED_TRACE(std::to_string(c.to) + " from " + std::to_string(c.source.decVal.Lo64));
        VARIANT target = Make(VT_EMPTY);
        EXPECT_EQ(VariantChangeType(&target, &c.source, 0, c.to), c.hr);
        if (c.hr == S_OK && c.text) {
            EXPECT_TRUE(BstrText(target.bstrVal) == c.text);
        } else if (c.hr == S_OK) {
            EXPECT_DOUBLE_EQ(NumberOf(target), c.number);
        }
        VariantClear(&target);
    }
    // Into decimals: integers exactly, texts exactly, reals by their 15 digits.
    struct Into {
        // Unlike the decimals above, several of these sources own a BSTR, so the loop clears the
        // source as well as the target.
        VARIANT source;
        HRESULT hr;
        uint32_t hi;
        uint64_t lo;
        uint8_t scale;
        bool negative;
    } into[] = {
        {I4(-42), S_OK, 0, 42, 0, true},
        {Str(u" -1234.5678 "), S_OK, 0, 12345678, 4, true},
        {Str(u"1.5e3"), S_OK, 0, 1500, 0, false},
        // 28 places at most: 0.1234567890123456789012345679, rounded.
        {Str(u"0.1234567890123456789012345678901"), S_OK, 66926059, 7888470988696384335ull, 28, false},
        {R8(0.1), S_OK, 0, 1, 1, false},
        {Str(u"1e30"), DISP_E_OVERFLOW, 0, 0, 0, false},
        {Str(u"12x"), DISP_E_TYPEMISMATCH, 0, 0, 0, false},
    };
    // Expected parts worked out: " -1234.5678 " is 12345678 / 10^4 with the sign set, and "1.5e3"
    // folds its exponent in to give 1500 with scale 0. In the long fraction the digits past the
    // 28th are 901, so the last kept digit rises from 8 to 9. "1e30" exceeds 2^96 - 1, about
    // 7.9e28, and no scale can make it fit.
    for (Into& c : into) {
        VARIANT target = Make(VT_EMPTY);
        ASSERT_EQ(VariantChangeType(&target, &c.source, 0, VT_DECIMAL), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(target.vt, VT_DECIMAL);
            EXPECT_EQ(target.decVal.Hi32, c.hi);
            EXPECT_EQ(target.decVal.Lo64, c.lo);
            EXPECT_EQ(target.decVal.scale, c.scale);
            // The sign is a byte that holds 0x80 for negative values, so it is reduced to a yes or
            // no before comparing.
            EXPECT_EQ(target.decVal.sign != 0, c.negative);
        }
        VariantClear(&target);
        VariantClear(&c.source);
    }
}

TEST(Coercion, InPlaceAndThroughReferences) {
    VARIANT v = Str(u"12");
    // Source and target are the same VARIANT, so the text must be parsed before the old BSTR is
    // freed and vt is overwritten. Afterwards v holds a plain integer and needs no clearing.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I2), S_OK);
    EXPECT_EQ(v.vt, VT_I2);
    EXPECT_EQ(v.iVal, 12);

    int32_t stored = 300;
    VARIANT ref = Make(VT_I4 | VT_BYREF);
    ref.plVal = &stored;
    VARIANT out = Make(VT_EMPTY);
    // 300 does not fit the 0 to 255 of VT_UI1. The failure leaves out empty, so it can be used
    // again for the next call.
    EXPECT_EQ(VariantChangeType(&out, &ref, 0, VT_UI1), DISP_E_OVERFLOW);
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_R8), S_OK);
    EXPECT_EQ(out.dblVal, 300.0);
    // The coercion reads through the reference but writes only to out.
    EXPECT_EQ(stored, 300);

    // A failed in-place change leaves the value as it was.
    VARIANT text = Str(u"abc");
    // With source and target the same, the old value may be given up only once the parse has
    // succeeded. The text remains owned here and is cleared below.
    EXPECT_EQ(VariantChangeType(&text, &text, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(text.vt, VT_BSTR);
    EXPECT_EQ(BstrText(text.bstrVal), u"abc");
    VariantClear(&text);
}

TEST(AutomationDate, SystemTimeRoundTrips) {
    struct Case {
        SYSTEMTIME time;
        double date;
    };
    // SYSTEMTIME puts the day of the week before the day, so {1899, 12, 6, 30} is Saturday 30
    // December, day zero. For negative dates the whole part counts days and the size of the
    // fraction is the time: -1.25 is day -1 at 06:00, not 18:00 of the day before. The last two
    // rows are the first day of year 100 and the last day of 9999, the ends of the range.
    const Case cases[] = {
        {{1899, 12, 6, 30, 0, 0, 0, 0}, 0.0},
        {{1900, 1, 1, 1, 0, 0, 0, 0}, 2.0},
        {{2024, 1, 1, 1, 18, 0, 0, 0}, 45292.75},
        {{1899, 12, 5, 29, 6, 0, 0, 0}, -1.25},
        {{100, 1, 5, 1, 0, 0, 0, 0}, -657434.0},
        {{9999, 12, 5, 31, 0, 0, 0, 0}, 2958465.0},
    };
    for (const Case& c : cases) {
        double date = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&c.time, &date));
        EXPECT_DOUBLE_EQ(date, c.date);
        SYSTEMTIME back{};
        // Converts the expected number and not the one just computed, so an error in one direction
        // cannot hide an equal error in the other.
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &back));
        EXPECT_EQ(back.wYear, c.time.wYear);
        EXPECT_EQ(back.wMonth, c.time.wMonth);
        EXPECT_EQ(back.wDay, c.time.wDay);
        EXPECT_EQ(back.wDayOfWeek, c.time.wDayOfWeek);
        EXPECT_EQ(back.wHour, c.time.wHour);
    }
    // The zero is the day of the week, so this is 29 February 2023, a day that year does not have.
    SYSTEMTIME bad = {2023, 2, 0, 29, 0, 0, 0, 0};
    double date = 0;
    EXPECT_FALSE(SystemTimeToVariantTime(&bad, &date));
    SYSTEMTIME out{};
    // 3000000 lies past 2958465, the last day of 9999.
    EXPECT_FALSE(VariantTimeToSystemTime(3e6, &out));
    // NAN compares false with both ends of the range, so a check that only asks "too small or too
    // large" would let it through.
    EXPECT_FALSE(VariantTimeToSystemTime(NAN, &out));
    // Rounding to the second carries into the next day.
    ASSERT_TRUE(VariantTimeToSystemTime(45292.999999999, &out));
    // The value is about 86 microseconds short of midnight. Rounded to whole seconds the time is
    // 24:00:00, which has to become hour 0 of 2 January and not hour 24 of the first.
    EXPECT_EQ(out.wDay, 2);
    EXPECT_EQ(out.wHour, 0);
}

TEST(SafeArray, BoundsLocksAndOwnedElements) {
    // The lower bound is -1 with three elements, so the valid indices are -1, 0 and 1.
    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, -1, 3);
    ASSERT_NE(a, nullptr);
    VARTYPE vt = 0;
    ASSERT_EQ(SafeArrayGetVartype(a, &vt), S_OK);
    EXPECT_EQ(vt, VT_BSTR);
    EXPECT_EQ(SafeArrayGetDim(a), 1u);
    // The elements are pointers, 8 bytes each on a 64-bit platform.
    EXPECT_EQ(SafeArrayGetElemsize(a), 8u);
    int32_t low = 0, high = 0;
    ASSERT_EQ(SafeArrayGetLBound(a, 1, &low), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(a, 1, &high), S_OK);
    EXPECT_EQ(low, -1);
    EXPECT_EQ(high, 1);
    // Dimensions are counted from 1, so 2 is already past the end of a vector.
    EXPECT_EQ(SafeArrayGetLBound(a, 2, &low), DISP_E_BADINDEX);

    BSTR value = SysAllocString(u"x");
    // For BSTR elements the put call takes the BSTR itself, while the get call further down takes
    // the address of one. Each slot receives its own copy, so the test still frees value once.
    for (int32_t i : {-1, 0, 1})
        ASSERT_EQ(SafeArrayPutElement(a, &i, value), S_OK); // copies
    SysFreeString(value);
    // 2 and then -2 are the nearest indices outside the bounds on either side.
    int32_t outside = 2;
    EXPECT_EQ(SafeArrayPutElement(a, &outside, nullptr), DISP_E_BADINDEX);
    outside = -2;
    BSTR got = nullptr;
    EXPECT_EQ(SafeArrayGetElement(a, &outside, &got), DISP_E_BADINDEX);
    int32_t first = -1;
    ASSERT_EQ(SafeArrayGetElement(a, &first, &got), S_OK);
    EXPECT_EQ(BstrText(got), u"x");
    // The get call hands out a copy, which the caller frees; the element in the array is not
    // affected.
    SysFreeString(got);

    // Locked arrays are neither destroyed nor resized; unlocking below zero fails.
    void* data = nullptr;
    // Access takes a lock and returns the element memory itself, not a copy. That pointer is what
    // the two refusals below protect.
    ASSERT_EQ(SafeArrayAccessData(a, &data), S_OK);
    EXPECT_EQ(data, a->pvData);
    EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
    // The fields are the element count and then the lower bound: one element at index -1.
    SAFEARRAYBOUND bound = {1, -1};
    EXPECT_EQ(SafeArrayRedim(a, &bound), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(a), S_OK);
    // The unaccess call above already brought the lock count back to zero, so one more unlock has
    // nothing to release.
    EXPECT_EQ(SafeArrayUnlock(a), E_UNEXPECTED);

    // Shrinking frees the dropped strings; growing adds empty ones.
    ASSERT_EQ(SafeArrayRedim(a, &bound), S_OK);
    // The lower bound stays -1, so four elements cover -1 to 2. The strings at 0 and 1 went with
    // the shrink, and index 2 is a slot the array never had before.
    bound.cElements = 4;
    ASSERT_EQ(SafeArrayRedim(a, &bound), S_OK);
    int32_t last = 2;
    ASSERT_EQ(SafeArrayGetElement(a, &last, &got), S_OK);
    // got still held the address of a freed string, so null here shows that the call wrote the
    // empty element out.
    EXPECT_EQ(got, nullptr);

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(a, &copy), S_OK);
    // Index -1 survived both resizes, and its text must be in the copy as a separate string, since
    // copy and original are destroyed one after the other.
    ASSERT_EQ(SafeArrayGetElement(copy, &first, &got), S_OK);
    EXPECT_EQ(BstrText(got), u"x");
    SysFreeString(got);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
    EXPECT_EQ(SafeArrayDestroy(a), S_OK);
}

TEST(SafeArray, VariantElementsAndRefusals) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    ASSERT_NE(a, nullptr);
    VARIANT text = Str(u"inner");
    int32_t i = 0;
    ASSERT_EQ(SafeArrayPutElement(a, &i, &text), S_OK);
    // The array took a copy, so the test clears its own VARIANT at once and the element must still
    // hold "inner".
    VariantClear(&text);
    // Putting an element onto itself keeps its value.
    VARIANT* slot = static_cast<VARIANT*>(a->pvData);
    // Source and destination are the same slot, so the new copy has to be made before the old
    // content is released.
    ASSERT_EQ(SafeArrayPutElement(a, &i, slot), S_OK);
    // Not initialised before the call, so SafeArrayGetElement must write over it without first
    // clearing what it seems to hold.
    VARIANT got;
    ASSERT_EQ(SafeArrayGetElement(a, &i, &got), S_OK);
    EXPECT_EQ(BstrText(got.bstrVal), u"inner");
    VariantClear(&got);

    VARIANT holder = Make(VT_ARRAY | VT_VARIANT);
    holder.parray = a;
    // Ownership of a passed to holder with the plain pointer assignment, so a must not be used or
    // destroyed after this.
    EXPECT_EQ(VariantClear(&holder), S_OK); // destroys the array and its strings

    SAFEARRAYBOUND two[2] = {{1, 0}, {1, 0}};
    // More than one dimension is refused at creation, and so are the element types VT_EMPTY and
    // VT_DECIMAL below.
    EXPECT_EQ(SafeArrayCreate(VT_I4, 2, two), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_DECIMAL, 0, 1), nullptr);
    SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 5, 0);
    ASSERT_NE(bytes, nullptr);
    int32_t high = 0;
    ASSERT_EQ(SafeArrayGetUBound(bytes, 1, &high), S_OK);
    // With no elements the upper bound is 5 + 0 - 1 = 4, one below the lower bound. No index is
    // valid then, not even 5 itself.
    EXPECT_EQ(high, 4);
    uint8_t byte = 1;
    int32_t five = 5;
    EXPECT_EQ(SafeArrayPutElement(bytes, &five, &byte), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(bytes), S_OK);

    // An array of two dimensions built by hand is refused, never read, copied or freed.
    alignas(SAFEARRAY) unsigned char storage[sizeof(SAFEARRAY) + sizeof(SAFEARRAYBOUND)] = {};
    // The descriptor type has room for one bound, so the storage is larger by a second one, which
    // is copied in directly behind it below.
    SAFEARRAY* grid = reinterpret_cast<SAFEARRAY*>(storage);
    int32_t cells[4] = {1, 2, 3, 4};
    grid->cDims = 2;
    grid->cbElements = 4;
    // The elements live on the stack, so any call that freed or resized them would corrupt memory.
    grid->pvData = cells;
    grid->rgsabound[0] = {2, 0};
    const SAFEARRAYBOUND second{2, 0};
    std::memcpy(storage + sizeof(SAFEARRAY), &second, sizeof second);
    SAFEARRAY* copy = nullptr;
    EXPECT_EQ(SafeArrayCopy(grid, &copy), E_INVALIDARG);
    EXPECT_EQ(copy, nullptr);
    int32_t bound = 0;
    EXPECT_EQ(SafeArrayGetLBound(grid, 1, &bound), DISP_E_BADINDEX);
    int32_t at[2] = {0, 0}, cell = 0;
    // Only the failure is required here, not a particular code.
    EXPECT_NE(SafeArrayGetElement(grid, at, &cell), S_OK);
    SAFEARRAYBOUND bigger{3, 0};
    EXPECT_EQ(SafeArrayRedim(grid, &bigger), E_INVALIDARG);
    EXPECT_EQ(SafeArrayDestroy(grid), E_INVALIDARG);
    VARIANT held = Make(VT_EMPTY);
    held.vt = VT_ARRAY | VT_I4;
    held.parray = grid;
    VARIANT copied = Make(VT_EMPTY);
    // held is never cleared, as it merely borrows the descriptor on the stack; the refused copy
    // owns nothing either.
    EXPECT_EQ(VariantCopy(&copied, &held), E_INVALIDARG);
}

// A descriptor that a client builds itself, on the heap so that the sanitizers see any read
// outside it; `stored` is the element type in the 4 bytes before the descriptor, which only
// FADF_HAVEVARTYPE makes the layer read.
struct HandBuilt {
    // Fills the first four bytes so that stored lands at offset 4 and array at offset 8, which
    // also suits the alignment of its pointer.
    uint32_t reserved = 0;
    VARTYPE stored = VT_EMPTY;
    uint16_t unused = 0;
    SAFEARRAY array{};
};
// If the fields were reordered or padded differently, the layer would read some other bytes as the
// element type, and the rows about stored types would test nothing.
static_assert(offsetof(HandBuilt, array) - offsetof(HandBuilt, stored) == 4, "the type just before the descriptor");

TEST(SafeArray, HandBuiltDescriptorsAreReadWithinTheirBounds) {
    // This data belongs to the test for the whole run. The descriptors below only point at it, and
    // the strings are released once, after the last row.
    int32_t numbers[3] = {7, -8, 9};
    BSTR texts[2] = {SysAllocString(u"one"), SysAllocString(u"two")};
    VARIANT variants[2] = {I4(5), Str(u"five")};
    double reals[2] = {1.5, -2.5};
    struct Case {
        const char* what;
        uint16_t features;
        uint32_t elementSize;
        uint32_t count;
        void* data;
        VARTYPE stored;     // the type in front of the descriptor
        VARTYPE holder;     // the element type of the VARIANT that holds the array
        HRESULT vartype;    // what SafeArrayGetVartype answers
        VARTYPE typeRead;   // and the type it gives
        HRESULT copied;     // what VariantCopy of the holder answers
        // Independent of the vartype column: elements can be read as raw bytes of the stated size
        // even when no valid type can be named.
        bool readable;      // SafeArrayGetElement reads its first element
    };
    // The element type comes from an owning feature or from the stored type under its flag;
    // otherwise it is refused, whatever lies in front. A copy also needs the holder to agree with
    // the descriptor. Three 2-byte elements under a VT_I4 holder would be read as 12 bytes where 6
    // are described. VT_BSTR or VT_VARIANT holders over unmarked elements would treat plain bytes
    // as pointers, even where the sizes match.
    const Case cases[] = {
        {"plain integers, a BSTR type in front", FADF_AUTO, 4, 3, numbers, VT_BSTR, VT_I4, E_INVALIDARG, VT_EMPTY, S_OK, true},
        {"plain integers, a VARIANT type in front", FADF_STATIC, 4, 3, numbers, VT_VARIANT, VT_I4, E_INVALIDARG, VT_EMPTY, S_OK, true},
        {"BSTR elements by their feature", FADF_AUTO | FADF_BSTR, 8, 2, texts, VT_I1, VT_BSTR, S_OK, VT_BSTR, S_OK, true},
        {"VARIANT elements by their feature", FADF_AUTO | FADF_VARIANT, 24, 2, variants, VT_UI1, VT_VARIANT, S_OK, VT_VARIANT, S_OK, true},
        {"a type that the client stored", FADF_STATIC | FADF_HAVEVARTYPE, 8, 2, reals, VT_R8, VT_R8, S_OK, VT_R8, S_OK, true},
        {"a stored type the element size does not match", FADF_AUTO | FADF_HAVEVARTYPE, 4, 2, reals, VT_R8, VT_R8, E_INVALIDARG, VT_EMPTY, E_INVALIDARG, true},
        {"a stored BSTR type without its feature", FADF_AUTO | FADF_HAVEVARTYPE, 8, 2, texts, VT_BSTR, VT_BSTR, E_INVALIDARG, VT_EMPTY, E_INVALIDARG, true},
        {"BSTR feature with 4-byte elements", FADF_AUTO | FADF_BSTR, 4, 2, texts, VT_EMPTY, VT_BSTR, E_INVALIDARG, VT_EMPTY, E_INVALIDARG, false},
        {"VARIANT feature with 8-byte elements", FADF_AUTO | FADF_VARIANT, 8, 2, variants, VT_EMPTY, VT_VARIANT, E_INVALIDARG, VT_EMPTY, E_INVALIDARG, false},
        {"two owning features", FADF_AUTO | FADF_BSTR | FADF_UNKNOWN, 8, 2, texts, VT_EMPTY, VT_BSTR, E_INVALIDARG, VT_EMPTY, E_INVALIDARG, false},
        {"a holder whose elements are larger than the array's", FADF_AUTO, 2, 3, numbers, VT_EMPTY, VT_I4, E_INVALIDARG, VT_EMPTY, E_INVALIDARG, true},
        {"a VARIANT holder over plain elements", FADF_AUTO, 24, 1, variants, VT_EMPTY, VT_VARIANT, E_INVALIDARG, VT_EMPTY, E_INVALIDARG, true},
        {"a BSTR holder over plain elements", FADF_AUTO, 8, 2, reals, VT_EMPTY, VT_BSTR, E_INVALIDARG, VT_EMPTY, E_INVALIDARG, true},
        {"no data behind three elements", FADF_AUTO, 4, 3, nullptr, VT_EMPTY, VT_I4, E_INVALIDARG, VT_EMPTY, E_INVALIDARG, false},
        {"no data behind no elements", FADF_AUTO, 4, 0, nullptr, VT_EMPTY, VT_I4, E_INVALIDARG, VT_EMPTY, S_OK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without FADF_HAVEVARTYPE the descriptor stands alone as well, with nothing in front.
        for (bool framed : {true, false}) {
            // With the flag set the layer reads the 4 bytes in front, which a lone descriptor does
            // not have.
            if (!framed && (c.features & FADF_HAVEVARTYPE)) continue;
            auto frame = std::make_unique<HandBuilt>();
            auto alone = std::make_unique<SAFEARRAY>();
            // Both are allocated on each pass but just one is used. Nothing lies in front of the
            // lone one, so a sanitizer reports any read there.
            SAFEARRAY* array = framed ? &frame->array : alone.get();
            frame->stored = c.stored;
            array->cDims = 1;
            array->fFeatures = c.features;
            array->cbElements = c.elementSize;
            array->pvData = c.data;
            // A lower bound of 1 lets the check on the copy tell a kept bound from one reset to
            // zero.
            array->rgsabound[0] = {c.count, 1};

            // A value no row expects, so VT_EMPTY in the refused rows shows that the call wrote
            // its output even when it failed.
            VARTYPE vt = 0xFFFF;
            EXPECT_EQ(SafeArrayGetVartype(array, &vt), c.vartype);
            EXPECT_EQ(vt, c.typeRead);
            VARIANT holder = Make(static_cast<VARTYPE>(VT_ARRAY | c.holder));
            // The holder only borrows the descriptor and is never cleared; the copy made from it
            // is the one that owns memory.
            holder.parray = array;
            VARIANT copy = Make(VT_EMPTY);
            ASSERT_EQ(VariantCopy(&copy, &holder), c.copied);
            if (SUCCEEDED(c.copied)) {
                // The copy is one of ours: typed, the same bounds, its own elements.
                ASSERT_NE(copy.parray, nullptr);
                ASSERT_EQ(SafeArrayGetVartype(copy.parray, &vt), S_OK);
                EXPECT_EQ(vt, c.holder);
                EXPECT_EQ(copy.parray->cbElements, c.elementSize);
                int32_t low = 0;
                EXPECT_EQ(SafeArrayGetLBound(copy.parray, 1, &low), S_OK);
                EXPECT_EQ(low, 1);
                if (c.holder == VT_BSTR) {
                    BSTR first = static_cast<BSTR*>(copy.parray->pvData)[0];
                    // A new pointer with the same text shows that the string was duplicated and
                    // not shared with the client.
                    EXPECT_NE(first, texts[0]);
                    EXPECT_EQ(BstrText(first), u"one");
                } else if (c.holder == VT_VARIANT) {
                    // The second element is checked because it is the one that owns a string; the
                    // first is a plain integer.
                    EXPECT_EQ(BstrText(static_cast<VARIANT*>(copy.parray->pvData)[1].bstrVal), u"five");
                } else if (c.count) {
                    // The count is widened first so that the product is computed as size_t. Rows
                    // with no elements have no data pointer to compare and skip this.
                    EXPECT_EQ(std::memcmp(copy.parray->pvData, c.data, size_t{c.count} * c.elementSize), 0);
                }
                EXPECT_EQ(VariantClear(&copy), S_OK);
            }
            // Elements are read within the descriptor's own bounds, or refused.
            int32_t first = 1;
            // 24 bytes, the size of a VARIANT, is the largest element size in the table, so any
            // element read fits.
            alignas(VARIANT) unsigned char element[sizeof(VARIANT)] = {};
            const HRESULT got = SafeArrayGetElement(array, &first, element);
            EXPECT_EQ(SUCCEEDED(got), c.readable);
            // Only elements whose feature marks them as owned were duplicated on reading. Without
            // the feature the bytes were copied raw, and freeing them here would release the
            // client's own string.
            if (SUCCEEDED(got) && (c.features & FADF_BSTR)) SysFreeString(*reinterpret_cast<BSTR*>(element));
            if (SUCCEEDED(got) && (c.features & FADF_VARIANT)) VariantClear(reinterpret_cast<VARIANT*>(element));
            // The client's memory is never freed or moved here.
            SAFEARRAYBOUND bigger{8, 0};
            // Resizing and destroying are refused for both kinds of descriptor, including the
            // well-formed ones, and the data pointer must come through unchanged.
            EXPECT_EQ(SafeArrayRedim(array, &bigger), E_INVALIDARG);
            EXPECT_EQ(SafeArrayDestroy(array), E_INVALIDARG);
            EXPECT_EQ(array->pvData, c.data);
        }
    }
    // Had any call above freed the client's strings, these would be second frees. The first
    // VARIANT holds an integer and needs no clearing.
    SysFreeString(texts[0]);
    SysFreeString(texts[1]);
    VariantClear(&variants[1]);
}

// An upper bound (lLbound + cElements - 1) past the last 32-bit index is no bound: such an
// array is neither made nor read, and its bound is not answered wrapped.
TEST(SafeArray, AnUpperBoundPastThirtyTwoBitsIsRefused) {
    // 0x7FFFFFFF + 2 - 1 is 0x80000000, which as a signed 32-bit value would wrap to the lowest
    // index. With one element the bound is exactly 0x7FFFFFFF and still fits.
    EXPECT_EQ(SafeArrayCreateVector(VT_I4, 0x7FFFFFFF, 2), nullptr);
    SAFEARRAY* last = SafeArrayCreateVector(VT_I4, 0x7FFFFFFF, 1);
    ASSERT_NE(last, nullptr);
    int32_t upper = 0;
    EXPECT_EQ(SafeArrayGetUBound(last, 1, &upper), S_OK);
    EXPECT_EQ(upper, 0x7FFFFFFF);
    SAFEARRAYBOUND beyond{2, 0x7FFFFFFF};
    // The refused resize leaves the array with its single element, so it can be destroyed
    // normally.
    EXPECT_EQ(SafeArrayRedim(last, &beyond), E_INVALIDARG);
    EXPECT_EQ(SafeArrayDestroy(last), S_OK);
    int32_t numbers[3] = {7, 8, 9};
    auto frame = std::make_unique<HandBuilt>();
    frame->array.cDims = 1;
    frame->array.fFeatures = FADF_AUTO;
    frame->array.cbElements = 4;
    frame->array.pvData = numbers;
    frame->array.rgsabound[0] = {3, 0x7FFFFFFF};
    // Reset because it still holds the bound from above; the zero afterwards shows that the failed
    // call wrote nothing.
    upper = 0;
    EXPECT_EQ(SafeArrayGetUBound(&frame->array, 1, &upper), E_INVALIDARG);
    EXPECT_EQ(upper, 0);
    // This index equals the lower bound and would be valid by itself. It is refused because the
    // bounds as a whole are not representable.
    int32_t first = 0x7FFFFFFF;
    int32_t element = 0;
    EXPECT_EQ(SafeArrayGetElement(&frame->array, &first, &element), E_INVALIDARG);
    VARIANT holder = Make(static_cast<VARTYPE>(VT_ARRAY | VT_I4));
    holder.parray = &frame->array;
    VARIANT copy = Make(VT_EMPTY);
    EXPECT_EQ(VariantCopy(&copy, &holder), E_INVALIDARG);
}

TEST(Guid, TextRoundTripAndRefusals) {
    const GUID g = {0x8B310E9B, 0x8E23, 0x45F8, {0x90, 0xF2, 0xCD, 0xB6, 0xD8, 0x42, 0xBC, 0xEA}};
    char16_t text[39];
    // The text has 38 characters, braces and hyphens included, and the returned 39 counts the
    // terminator too. A buffer of 38 is therefore one short and gives 0.
    ASSERT_EQ(StringFromGUID2(g, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{8B310E9B-8E23-45F8-90F2-CDB6D842BCEA}");
    EXPECT_EQ(StringFromGUID2(g, text, 38), 0);
    GUID back{};
    // Lower-case digits are read as well, although the text written above is upper case.
    ASSERT_EQ(CLSIDFromString(u"{8b310e9b-8e23-45f8-90f2-cdb6d842bcea}", &back), S_OK);
    EXPECT_EQ(back, g);
    // In order: no braces, one digit short, a character after the closing brace, a missing hyphen,
    // a lone brace and an empty text. The whole text has to match, not just its beginning.
    for (const char16_t* bad : {u"8B310E9B-8E23-45F8-90F2-CDB6D842BCEA", u"{8B310E9B-8E23-45F8-90F2-CDB6D842BCE}",
                                u"{8B310E9B-8E23-45F8-90F2-CDB6D842BCEA}x", u"{8B310E9B-8E23-45F8-90F2CDB6D842BCEA}",
                                u"{", u""})
        EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING);
    // The same malformed text gives a different code here than from CLSIDFromString, so callers
    // cannot share one check for both.
    EXPECT_EQ(IIDFromString(u"{", &back), E_INVALIDARG);
}

TEST(ErrorInfo, ThreadLocalHandOver) {
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetSource(u"Src");
    create->SetDescription(u"Went wrong");
    IErrorInfo* info = nullptr;
    // The second interface brings its own reference, so releasing create next leaves the object
    // alive through info.
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    create->Release();
    ASSERT_EQ(SetErrorInfo(0, info), S_OK);
    // The thread's slot keeps a reference of its own, so the object outlives this release and can
    // be fetched below.
    info->Release();
    IErrorInfo* got = nullptr;
    // Fetching moves the reference from the slot to got and empties the slot, which is why the
    // second fetch answers S_FALSE.
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    BSTR description = nullptr;
    got->GetDescription(&description);
    EXPECT_EQ(BstrText(description), u"Went wrong");
    SysFreeString(description);
    got->Release();
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE); // taken
    // got still held the address of the released object, so the call has to null it even when
    // there is nothing to hand over.
    EXPECT_EQ(got, nullptr);
    // The first argument is reserved and must be 0.
    EXPECT_EQ(SetErrorInfo(1, nullptr), E_INVALIDARG);
}

} // namespace
