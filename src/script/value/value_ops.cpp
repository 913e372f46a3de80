// Shared helpers of the value operators and conversions (value_ops.h).
#include "script/value/value_ops.h"

#include "platform/crt.h"
#include "shared/utf.h"

namespace value {

// Reads C strings as numbers, converts between UTF-8 and UTF-16, builds fresh values of a given
// kind, changes existing values in place and formats doubles. The number readers hand a non-null
// text to the C runtime and widen the result, so callers need no null check. The Make functions
// work on new values, while SetInteger and SetDecimal go through BecomeKind, which clears the
// contents of another kind before the payload is written.
int64_t TextInt32(const char* text) {
    return text ? crt::atoi(text) : 0;
}
int64_t TextInt32(const char16_t* text) {
    return text ? crt::_wtoi(text) : 0;
}
int64_t TextInt64(const char* text) {
    return text ? crt::atoll(text) : 0;
}
int64_t TextInt64(const char16_t* text) {
    return text ? crt::_wtoi64(text) : 0;
}
double TextDouble(const char* text) {
    return text ? crt::atof(text) : 0.0;
}
double TextDouble(const char16_t* text) {
    return text ? crt::_wtof(text) : 0.0;
}

// One UTF-8 byte never yields more than one UTF-16 unit, so bytes + 1 units are enough room; the
// string is then cut to where the cursor stopped.
std::u16string Widen(const char* text, int64_t bytes) {
    std::u16string out;
    if (!text || bytes <= 0) return out;
    out.resize(static_cast<size_t>(bytes) + 1);
    const uint8_t* in = reinterpret_cast<const uint8_t*>(text);
    char16_t* cursor = out.data();
    Utf8ToUtf16(&in, in + bytes, &cursor, out.data() + out.size());
    out.resize(static_cast<size_t>(cursor - out.data()));
    return out;
}

std::string Narrow(const char16_t* text, int64_t units) {
    std::string out;
    if (!text || units <= 0) return out;
    // Three bytes per unit cover the worst case: a single unit takes up to three, and a surrogate
    // pair takes four for its two units.
    out.resize(static_cast<size_t>(units) * 3 + 1);
    uint8_t* begin = reinterpret_cast<uint8_t*>(out.data());
    uint8_t* cursor = begin;
    Utf16ToUtf8(&text, text + units, &cursor, begin + out.size());
    out.resize(static_cast<size_t>(cursor - begin));
    return out;
}

TVariable MakeInteger(int64_t n) {
    return TVariable(static_cast<long long>(n));
}
TVariable MakeDecimal(double x) {
    return TVariable(x);
}
TVariable MakeBoolean(bool b) {
    return TVariable(b);
}
TVariable MakeDate(uint32_t day) {
    TVariable v;
    v.SetDate(day);
    return v;
}
TVariable MakeUtcTime(int64_t ticks) {
    TVariable v;
    v.type = TVariable::UTC_TIME;
    v.value.integer = ticks;
    return v;
}
TVariable MakePointer(uint64_t address) {
    TVariable v;
    v.type = TVariable::POINTER;
    v.value.bits = address;
    return v;
}
TVariable MakeText(uint32_t kind, const void* data, int64_t bytes) {
    TVariable v;
    StoreData(&v, kind, data, bytes, true);
    return v;
}

void BecomeKind(TVariable* v, uint32_t kind) {
    // A value already of this kind is left untouched, so the caller must overwrite the payload
    // itself.
    if (v->type != kind) {
        ClearValue(v, true);
        v->type = kind;
    }
}
void SetInteger(TVariable* v, int64_t n) {
    BecomeKind(v, TVariable::INTEGER);
    v->value.integer = n;
}
void SetDecimal(TVariable* v, double x) {
    BecomeKind(v, TVariable::DECIMAL);
    v->value.decimal = x;
}

// With precision 7 and zeroRun 3, 1.2000034 prints as "1.2000034", is cut to "1.2000" and ends as
// "1.2".
std::string DoubleText(double x, int precision, bool bigThreshold, int zeroRun) {
    // The longest "%.*f" text: sign, 309 integer digits, point, the decimals, NUL.
    std::string text(static_cast<size_t>(precision) + 320, '\0');
    int n = bigThreshold && x > 576460752303423488.0 ? crt::snprintf(text.data(), text.size(), "%f", x)
                                                     : crt::snprintf(text.data(), text.size(), "%.*f", precision, x);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    size_t point = text.find('.');
    if (point == std::string::npos || zeroRun < 0) return text; // inf, nan, or kept as printed
    if (zeroRun > 0) {
        int zeros = 0;
        for (size_t i = point + 1; i < text.size(); ++i) {
            zeros = text[i] == '0' ? zeros + 1 : 0;
            if (zeros == zeroRun) {
                text.resize(i + 1);
                break;
            }
        }
    }
    while (text.size() > point + 1 && text.back() == '0') text.pop_back();
    // The stripping loop stops at the point, so integer zeros survive: "100.000" becomes "100."
    // and then "100".
    if (text.back() == '.') text.pop_back();
    return text;
}

} // namespace value
