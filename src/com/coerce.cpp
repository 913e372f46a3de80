// VARIANT coercion (VariantChangeType), without the process locale.
//
// A scalar source is first read as one of: a signed or unsigned 64-bit integer, a double, or
// a text (a decimal as an integer when it is a whole 64-bit number, else as a double, keeping
// its exact text); the target is then built from that.  Texts are parsed here (numbers through the
// locale-free C runtime, booleans and dates by their invariant spellings).
#include "com/oleauto.h"

#include "com/decimal.h"
#include "com/vardate.h"
#include "platform/crt.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace {

using vardate::kMaxDate;
using vardate::kMinDate;
using vardate::MakeDate;
using vardate::SplitDate;

struct Scalar {
    enum Kind { Signed, Unsigned, Real, Text } kind = Signed;
    int64_t s = 0;
    uint64_t u = 0;
    double r = 0;
    bool isDate = false; // a Real that came from a VT_DATE
    bool isBool = false; // a Signed that came from a VT_BOOL
    std::u16string_view text; // a BSTR's text: NUL-terminated behind its end
    std::u16string decimalText; // the exact text of a VT_DECIMAL source (empty otherwise)
};

std::u16string Widen(const char* text) {
    std::u16string out;
    while (*text)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text++)));
    return out;
}

std::u16string FormatDate(double date) {
    int64_t y;
    unsigned mo, d, h, mi, s;
    if (!SplitDate(date, &y, &mo, &d, &h, &mi, &s))
        return std::u16string();
    char buffer[48];
    bool hasDay = std::trunc(date) != 0;
    bool hasTime = h || mi || s;
    if (hasDay && hasTime)
        crt::snprintf(buffer, sizeof buffer, "%02u/%02u/%04lld %02u:%02u:%02u", mo, d, static_cast<long long>(y), h, mi, s);
    else if (hasTime)
        crt::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u", h, mi, s);
    else
        crt::snprintf(buffer, sizeof buffer, "%02u/%02u/%04lld", mo, d, static_cast<long long>(y));
    return Widen(buffer);
}

// Reads 1..4 digits; false when there are none.
bool ReadNumber(const char16_t*& p, unsigned maxDigits, unsigned* value) {
    unsigned n = 0, v = 0;
    while (n < maxDigits && *p >= u'0' && *p <= u'9')
        v = v * 10 + (*p++ - u'0'), ++n;
    *value = v;
    return n > 0;
}

// "yyyy-MM-dd", "MM/dd/yyyy", each optionally followed by " HH:mm[:ss]"; or "HH:mm[:ss]" alone.
bool ParseDate(std::u16string_view text, double* out) {
    const char16_t* p = text.data();
    while (crt::iswspace(*p))
        ++p;
    unsigned a = 0, b = 0, c = 0, h = 0, mi = 0, s = 0;
    int64_t y = 1899;
    unsigned mo = 12, d = 30;
    const char16_t* start = p;
    bool haveDate = false;
    if (ReadNumber(p, 4, &a) && (*p == u'-' || *p == u'/')) {
        char16_t separator = *p++;
        if (!ReadNumber(p, 2, &b) || *p++ != separator || !ReadNumber(p, 4, &c))
            return false;
        if (separator == u'-')
            y = a, mo = b, d = c;
        else
            mo = a, d = b, y = c;
        haveDate = true;
        while (*p == u' ' || *p == u'T')
            ++p;
    } else {
        p = start;
    }
    if (*p) {
        if (!ReadNumber(p, 2, &h) || *p++ != u':' || !ReadNumber(p, 2, &mi))
            return false;
        if (*p == u':' && (++p, !ReadNumber(p, 2, &s)))
            return false;
    } else if (!haveDate) {
        return false;
    }
    while (crt::iswspace(*p))
        ++p;
    return p == text.data() + text.size() && MakeDate(y, mo, d, h, mi, s, 0, out);
}

// The texts a non-finite real is written as ("INF", "-INF", "NAN", "-NAN", with white space
// around), read back as that value.
bool IsNonFiniteText(std::u16string_view text, Scalar* out) {
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        const char16_t* text;
        double value;
    } words[] = {{u"INF", infinity}, {u"-INF", -infinity}, {u"NAN", std::numeric_limits<double>::quiet_NaN()},
                 {u"-NAN", -std::numeric_limits<double>::quiet_NaN()}};
    while (!text.empty() && crt::iswspace(text.back()))
        text.remove_suffix(1);
    while (!text.empty() && crt::iswspace(text.front()))
        text.remove_prefix(1);
    for (const auto& word : words)
        if (text == word.text) {
            out->kind = Scalar::Real;
            out->r = word.value;
            return true;
        }
    return false;
}

// A number text: optional white space, a decimal integer (kept exact) or a decimal floating
// number, optional white space.  Also "&H" hexadecimal and "&O" octal integers.
HRESULT ParseNumber(std::u16string_view text, Scalar* out) {
    const char16_t* p = text.data();
    const char16_t* const last = text.data() + text.size();
    const char16_t* end = nullptr;
    while (crt::iswspace(*p))
        ++p;
    if (p[0] == u'&' && (p[1] == u'H' || p[1] == u'h' || p[1] == u'O' || p[1] == u'o')) {
        int base = (p[1] == u'H' || p[1] == u'h') ? 16 : 8;
        const char16_t* digits = p + 2;
        if (*digits == u'-' || *digits == u'+' || crt::iswspace(*digits))
            return DISP_E_TYPEMISMATCH;
        uint64_t v = crt::wcstoull(digits, &end, base);
        if (end == digits)
            return DISP_E_TYPEMISMATCH;
        p = end;
        while (crt::iswspace(*p))
            ++p;
        if (p != last)
            return DISP_E_TYPEMISMATCH;
        out->kind = Scalar::Unsigned;
        out->u = v;
        return S_OK;
    }
    const char16_t* q = p + (*p == u'-' || *p == u'+');
    bool integral = *q >= u'0' && *q <= u'9';
    for (const char16_t* r = q; integral && *r && !crt::iswspace(*r); ++r)
        integral = *r >= u'0' && *r <= u'9';
    if (integral) {
        errno = 0;
        if (*p == u'-') {
            int64_t v = crt::wcstoll(p, &end, 10);
            out->kind = Scalar::Signed, out->s = v;
        } else {
            uint64_t v = crt::wcstoull(p, &end, 10);
            out->kind = Scalar::Unsigned, out->u = v;
        }
        if (errno == ERANGE) {
            // Beyond 64 bits: the nearest double, and beyond the doubles an overflow.
            out->kind = Scalar::Real;
            out->r = crt::wcstod(p, &end);
            if (!std::isfinite(out->r))
                return DISP_E_OVERFLOW;
        }
    } else if (IsNonFiniteText(text, out)) {
        return S_OK;
    } else {
        // Only digits, one point, an exponent and a sign are numbers here (the non-finite words
        // were taken above; no other spelling of them).
        for (const char16_t* r = q; *r && !crt::iswspace(*r); ++r)
            if (!((*r >= u'0' && *r <= u'9') || *r == u'.' || *r == u'e' || *r == u'E' || *r == u'-' || *r == u'+'))
                return DISP_E_TYPEMISMATCH;
        double v = crt::wcstod(p, &end);
        if (end == p || !std::isfinite(v))
            return end == p ? DISP_E_TYPEMISMATCH : DISP_E_OVERFLOW;
        out->kind = Scalar::Real, out->r = v;
    }
    p = end;
    while (crt::iswspace(*p))
        ++p;
    return p != last ? DISP_E_TYPEMISMATCH : S_OK;
}

// A decimal as an exact integer when it is a whole number of 64 bits, else as the nearest
// double; its exact text is kept for a conversion to text.
HRESULT ReadDecimal(const DECIMAL& value, Scalar* out) {
    if (!decimal::Valid(value))
        return E_INVALIDARG;
    out->decimalText = decimal::Format(value);
    uint64_t magnitude = 0;
    bool negative = false;
    if (decimal::WholeNumber(value, &magnitude, &negative) == S_OK) {
        if (!negative) {
            out->kind = Scalar::Unsigned, out->u = magnitude;
            return S_OK;
        }
        if (magnitude <= uint64_t{1} << 63) {
            out->kind = Scalar::Signed, out->s = static_cast<int64_t>(0 - magnitude);
            return S_OK;
        }
    }
    out->kind = Scalar::Real;
    out->r = crt::wcstod(out->decimalText.c_str(), nullptr);
    return S_OK;
}

// Reads a by-value scalar source.
HRESULT ReadScalar(const VARIANT& v, Scalar* out) {
    switch (v.vt) {
    case VT_EMPTY: out->kind = Scalar::Signed, out->s = 0; return S_OK;
    case VT_I1: out->kind = Scalar::Signed, out->s = v.cVal; return S_OK;
    case VT_I2: out->kind = Scalar::Signed, out->s = v.iVal; return S_OK;
    case VT_I4:
    case VT_INT: out->kind = Scalar::Signed, out->s = v.lVal; return S_OK;
    case VT_I8: out->kind = Scalar::Signed, out->s = v.llVal; return S_OK;
    case VT_BOOL: out->kind = Scalar::Signed, out->s = v.boolVal ? -1 : 0, out->isBool = true; return S_OK;
    case VT_UI1: out->kind = Scalar::Unsigned, out->u = v.bVal; return S_OK;
    case VT_UI2: out->kind = Scalar::Unsigned, out->u = v.uiVal; return S_OK;
    case VT_UI4:
    case VT_UINT: out->kind = Scalar::Unsigned, out->u = v.ulVal; return S_OK;
    case VT_UI8: out->kind = Scalar::Unsigned, out->u = v.ullVal; return S_OK;
    case VT_R4: out->kind = Scalar::Real, out->r = v.fltVal; return S_OK;
    case VT_R8: out->kind = Scalar::Real, out->r = v.dblVal; return S_OK;
    case VT_DATE: out->kind = Scalar::Real, out->r = v.date, out->isDate = true; return S_OK;
    case VT_CY: out->kind = Scalar::Real, out->r = static_cast<double>(v.cyVal.int64) / 10000.0; return S_OK;
    case VT_BSTR:
        out->kind = Scalar::Text;
        out->text = std::u16string_view(v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal));
        return S_OK;
    case VT_DECIMAL:
        return ReadDecimal(v.decVal, out);
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

// Rounds half to even, as the automation conversions do.
double RoundEven(double x) {
    double floor = std::floor(x);
    double diff = x - floor;
    if (diff > 0.5 || (diff == 0.5 && std::fmod(floor, 2.0) != 0.0))
        floor += 1.0;
    return floor;
}

// The value as a signed integer in [low, high]; as unsigned when high exceeds INT64_MAX.
HRESULT ToSigned(const Scalar& v, int64_t low, int64_t high, int64_t* out) {
    switch (v.kind) {
    case Scalar::Signed:
        if (v.s < low || v.s > high)
            return DISP_E_OVERFLOW;
        *out = v.s;
        return S_OK;
    case Scalar::Unsigned:
        if (v.u > static_cast<uint64_t>(high))
            return DISP_E_OVERFLOW;
        *out = static_cast<int64_t>(v.u);
        return S_OK;
    case Scalar::Real: {
        double r = RoundEven(v.r);
        // 2^63 is the first double above INT64_MAX.
        if (!(r >= static_cast<double>(low) && r < 9223372036854775808.0 && r <= static_cast<double>(high)))
            return DISP_E_OVERFLOW;
        *out = static_cast<int64_t>(r);
        if (*out < low || *out > high)
            return DISP_E_OVERFLOW;
        return S_OK;
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

HRESULT ToUnsigned(const Scalar& v, uint64_t high, uint64_t* out) {
    switch (v.kind) {
    case Scalar::Signed:
        // A boolean TRUE keeps its bits (all ones of the target's width).
        if (v.isBool && v.s == -1) {
            *out = high;
            return S_OK;
        }
        if (v.s < 0 || static_cast<uint64_t>(v.s) > high)
            return DISP_E_OVERFLOW;
        *out = static_cast<uint64_t>(v.s);
        return S_OK;
    case Scalar::Unsigned:
        if (v.u > high)
            return DISP_E_OVERFLOW;
        *out = v.u;
        return S_OK;
    case Scalar::Real: {
        double r = RoundEven(v.r);
        if (!(r >= 0 && r < 18446744073709551616.0 && r <= static_cast<double>(high)))
            return DISP_E_OVERFLOW;
        *out = static_cast<uint64_t>(r);
        if (*out > high)
            return DISP_E_OVERFLOW;
        return S_OK;
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

double ToDouble(const Scalar& v) {
    switch (v.kind) {
    case Scalar::Signed: return static_cast<double>(v.s);
    case Scalar::Unsigned: return static_cast<double>(v.u);
    default: return v.r;
    }
}

// The text, without the white space around it, equals the word without regard to ASCII case.
bool IEquals(std::u16string_view text, const char16_t* word) {
    while (!text.empty() && crt::iswspace(text.back()))
        text.remove_suffix(1);
    while (!text.empty() && crt::iswspace(text.front()))
        text.remove_prefix(1);
    size_t i = 0;
    for (; i < text.size() && word[i]; ++i)
        if (crt::towlower(text[i]) != crt::towlower(word[i]))
            return false;
    return i == text.size() && word[i] == 0;
}

std::u16string FormatScalar(const Scalar& v, uint16_t flags, VARTYPE sourceType) {
    char buffer[64];
    if (v.isBool && (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)))
        return v.s ? u"True" : u"False";
    if (v.isDate)
        return FormatDate(v.r);
    switch (v.kind) {
    case Scalar::Signed:
        crt::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(v.s));
        break;
    case Scalar::Unsigned:
        crt::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(v.u));
        break;
    default:
        crt::snprintf(buffer, sizeof buffer, sourceType == VT_R4 ? "%.7G" : "%.15G", v.r);
        break;
    }
    return Widen(buffer);
}

// Turns a text into the scalar the target type reads.
HRESULT ParseFor(VARTYPE vt, Scalar* v) {
    if (v->text.find(u'\0') != std::u16string_view::npos)
        return DISP_E_TYPEMISMATCH; // no number, date or word holds a NUL
    if (vt == VT_BOOL) {
        if (IEquals(v->text, u"True")) {
            v->kind = Scalar::Signed, v->s = -1;
            return S_OK;
        }
        if (IEquals(v->text, u"False")) {
            v->kind = Scalar::Signed, v->s = 0;
            return S_OK;
        }
    }
    if (vt == VT_DATE) {
        double date = 0;
        if (ParseDate(v->text, &date)) {
            v->kind = Scalar::Real, v->r = date;
            return S_OK;
        }
    }
    return ParseNumber(v->text, v);
}

// A scalar as a decimal: integers exactly, reals by their 15 significant digits, texts as
// decimal numbers.
HRESULT WriteDecimal(const Scalar& v, DECIMAL* out) {
    switch (v.kind) {
    case Scalar::Signed:
        *out = decimal::FromInteger(v.s < 0 ? 0 - static_cast<uint64_t>(v.s) : static_cast<uint64_t>(v.s), v.s < 0);
        return S_OK;
    case Scalar::Unsigned:
        *out = decimal::FromInteger(v.u, false);
        return S_OK;
    case Scalar::Real: {
        if (!std::isfinite(v.r))
            return DISP_E_OVERFLOW;
        char buffer[40];
        crt::snprintf(buffer, sizeof buffer, "%.15G", v.r);
        return decimal::Parse(Widen(buffer), out);
    }
    default:
        return decimal::Parse(v.text, out);
    }
}

HRESULT WriteScalar(const Scalar& source, VARTYPE vt, uint16_t flags, VARTYPE sourceType, VARIANT* out) {
    Scalar v = source;
    if (v.kind == Scalar::Text && vt != VT_BSTR && vt != VT_DECIMAL) {
        HRESULT hr = ParseFor(vt, &v);
        if (FAILED(hr))
            return hr;
    }
    int64_t s = 0;
    uint64_t u = 0;
    HRESULT hr = S_OK;
    VariantInit(out);
    switch (vt) {
    case VT_I1: hr = ToSigned(v, INT8_MIN, INT8_MAX, &s); out->cVal = static_cast<int8_t>(s); break;
    case VT_I2: hr = ToSigned(v, INT16_MIN, INT16_MAX, &s); out->iVal = static_cast<int16_t>(s); break;
    case VT_I4:
    case VT_INT: hr = ToSigned(v, INT32_MIN, INT32_MAX, &s); out->lVal = static_cast<int32_t>(s); break;
    case VT_I8: hr = ToSigned(v, INT64_MIN, INT64_MAX, &s); out->llVal = s; break;
    case VT_UI1: hr = ToUnsigned(v, UINT8_MAX, &u); out->bVal = static_cast<uint8_t>(u); break;
    case VT_UI2: hr = ToUnsigned(v, UINT16_MAX, &u); out->uiVal = static_cast<uint16_t>(u); break;
    case VT_UI4:
    case VT_UINT: hr = ToUnsigned(v, UINT32_MAX, &u); out->ulVal = static_cast<uint32_t>(u); break;
    case VT_UI8: hr = ToUnsigned(v, UINT64_MAX, &u); out->ullVal = u; break;
    case VT_BOOL:
        out->boolVal = (v.kind == Scalar::Signed ? v.s != 0 : v.kind == Scalar::Unsigned ? v.u != 0 : v.r != 0)
                           ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    case VT_R4: {
        double d = ToDouble(v);
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
            hr = DISP_E_OVERFLOW;
        out->fltVal = static_cast<float>(d);
        break;
    }
    case VT_R8: out->dblVal = ToDouble(v); break;
    case VT_DATE: {
        double d = ToDouble(v);
        if (!(d > kMinDate - 1 && d < kMaxDate))
            hr = DISP_E_OVERFLOW;
        out->date = d;
        break;
    }
    case VT_CY: {
        double scaled = ToDouble(v) * 10000.0;
        if (v.kind != Scalar::Real && (v.kind == Scalar::Signed ? (v.s > INT64_MAX / 10000 || v.s < INT64_MIN / 10000)
                                                                : v.u > static_cast<uint64_t>(INT64_MAX / 10000)))
            hr = DISP_E_OVERFLOW;
        else if (v.kind != Scalar::Real)
            out->cyVal.int64 = (v.kind == Scalar::Signed ? v.s : static_cast<int64_t>(v.u)) * 10000;
        else if (!(scaled > -9223372036854775808.0 && scaled < 9223372036854775808.0))
            hr = DISP_E_OVERFLOW;
        else
            out->cyVal.int64 = static_cast<int64_t>(RoundEven(scaled));
        break;
    }
    case VT_DECIMAL: {
        DECIMAL made{};
        hr = WriteDecimal(v, &made);
        out->decVal = made; // the vt word is set below
        break;
    }
    case VT_BSTR: {
        // A date outside the calendar (NaN, or beyond years 100 to 9999) has no text.
        if (v.isDate && !(v.r > kMinDate - 1 && v.r < kMaxDate)) {
            hr = DISP_E_OVERFLOW;
            break;
        }
        std::u16string text = v.kind == Scalar::Text ? std::u16string(v.text)
                              : !v.decimalText.empty() ? v.decimalText
                              : sourceType == VT_EMPTY ? std::u16string() : FormatScalar(v, flags, sourceType);
        out->bstrVal = SysAllocStringLen(text.c_str(), static_cast<uint32_t>(text.size()));
        if (!out->bstrVal)
            hr = E_OUTOFMEMORY;
        break;
    }
    default:
        return DISP_E_BADVARTYPE;
    }
    if (FAILED(hr)) {
        VariantInit(out);
        return hr;
    }
    out->vt = vt;
    return S_OK;
}

bool CoercibleTarget(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
    case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BOOL: case VT_BSTR: case VT_DECIMAL:
        return true;
    default:
        return false;
    }
}

// The conversion into a fresh VARIANT `out` (owned by the caller on success).
HRESULT Convert(const VARIANT& source, uint16_t flags, VARTYPE vt, VARIANT* out, int depth) {
    VariantInit(out);
    if (source.vt == vt)
        return VariantCopy(out, &source);
    if (vt == VT_EMPTY)
        return S_OK;
    if (vt == VT_NULL)
        return source.vt == VT_EMPTY ? (out->vt = VT_NULL, S_OK) : DISP_E_TYPEMISMATCH;
    if ((source.vt & VT_ARRAY) || (vt & VT_ARRAY))
        return DISP_E_TYPEMISMATCH;
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        if (source.vt != VT_UNKNOWN && source.vt != VT_DISPATCH)
            return DISP_E_TYPEMISMATCH;
        if (!source.punkVal) {
            out->vt = vt;
            out->punkVal = nullptr;
            return S_OK;
        }
        void* object = nullptr;
        if (FAILED(source.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &object)))
            return DISP_E_TYPEMISMATCH;
        out->vt = vt;
        out->byref = object;
        return S_OK;
    }
    if (!CoercibleTarget(vt))
        return DISP_E_BADVARTYPE;
    if (source.vt == VT_DISPATCH || source.vt == VT_UNKNOWN) {
        // An object converts through its value property.
        if ((flags & VARIANT_NOVALUEPROP) || !source.punkVal || depth >= kValuePropertyChain)
            return DISP_E_TYPEMISMATCH;
        VARIANT value;
        VariantInit(&value);
        HRESULT hr = InvokeValueProperty(source.punkVal, &value);
        if (FAILED(hr))
            return DISP_E_TYPEMISMATCH;
        hr = Convert(value, flags, vt, out, depth + 1);
        VariantClear(&value);
        return hr;
    }
    Scalar scalar;
    HRESULT hr = ReadScalar(source, &scalar);
    if (FAILED(hr))
        return hr;
    return WriteScalar(scalar, vt, flags, source.vt, out);
}

} // namespace

HRESULT VariantChangeType(VARIANT* target, const VARIANT* source, uint16_t flags, VARTYPE vt) {
    if (!target || !source)
        return E_INVALIDARG;
    VARIANT value; // the source by value, when it is a reference
    VariantInit(&value);
    HRESULT hr = S_OK;
    if (source->vt & VT_BYREF) {
        hr = VariantCopyInd(&value, source);
        if (FAILED(hr))
            return hr;
    }
    VARIANT result;
    hr = Convert((source->vt & VT_BYREF) ? value : *source, flags, vt, &result, 0);
    VariantClear(&value);
    if (FAILED(hr))
        return hr;
    hr = VariantClear(target);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    std::memcpy(target, &result, sizeof result);
    return S_OK;
}

HRESULT VariantChangeTypeEx(VARIANT* target, const VARIANT* source, LCID, uint16_t flags, VARTYPE vt) {
    return VariantChangeType(target, source, flags, vt);
}
