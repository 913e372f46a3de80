// VT_DECIMAL values (see decimal.h).
#include "com/decimal.h"

#include "platform/crt.h"

namespace decimal {

namespace {

// Converts automation decimals to and from text and integers, with 128-bit arithmetic on a 96-bit
// magnitude and a separate decimal scale and sign. Parse gathers digits and an exponent, shortens
// the digits until magnitude and scale fit, and builds the result through Make, as FromInteger
// does; Format and WholeNumber read values back through Magnitude. No state is kept between calls.
// Valid is a separate check that the readers do not make themselves.
typedef unsigned __int128 Wide;

constexpr uint8_t kNegative = 0x80;
constexpr uint8_t kMaxScale = 28;
constexpr Wide kMaxMagnitude = (Wide{1} << 96) - 1;

Wide Magnitude(const DECIMAL& value) {
    return (Wide{value.Hi32} << 64) | value.Lo64;
}

Wide Power(unsigned exponent) {
    Wide out = 1;
    while (exponent--) out *= 10;
    return out;
}

DECIMAL Make(Wide magnitude, unsigned scale, bool negative) {
    DECIMAL out{};
    out.Lo64 = static_cast<uint64_t>(magnitude);
    out.Hi32 = static_cast<uint32_t>(magnitude >> 64);
    out.scale = static_cast<uint8_t>(scale);
    // Zero never carries a sign, so a parsed "-0" equals a plain zero.
    out.sign = negative && magnitude ? kNegative : 0;
    return out;
}

} // namespace

bool Valid(const DECIMAL& value) {
    return value.scale <= kMaxScale && (value.sign == 0 || value.sign == kNegative);
}

std::u16string Format(const DECIMAL& value) {
    Wide magnitude = Magnitude(value);
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude);
    const size_t scale = value.scale;
    // Pads so that at least one digit stands before the point: magnitude 5 with scale 3 becomes
    // "0005", then "0.005".
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), u'0');
    if (scale) {
        digits.insert(digits.size() - scale, 1, u'.');
        while (digits.back() == u'0') digits.pop_back();
        if (digits.back() == u'.') digits.pop_back();
    }
    if ((value.sign & kNegative) && digits != u"0") digits.insert(0, 1, u'-');
    return digits;
}

HRESULT WholeNumber(const DECIMAL& value, uint64_t* magnitude, bool* negative) {
    // Relies on a scale of at most 28, as Valid demands; 10^28 fits easily in 128 bits.
    const Wide divisor = Power(value.scale);
    const Wide whole = Magnitude(value) / divisor;
    // Magnitude 1500 with scale 2 gives 15; 150 with scale 2 is 1.5 and answers S_FALSE. Both
    // outputs are left untouched then.
    if (Magnitude(value) % divisor != 0 || whole > UINT64_MAX) return S_FALSE;
    *magnitude = static_cast<uint64_t>(whole);
    *negative = (value.sign & kNegative) != 0 && whole != 0;
    return S_OK;
}

HRESULT Parse(std::u16string_view text, DECIMAL* value) {
    size_t i = 0, end = text.size();
    while (i < end && crt::iswspace(text[i])) ++i;
    while (end > i && crt::iswspace(text[end - 1])) --end;
    bool negative = false;
    if (i < end && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
    // The significant digits, and how many of them stand after the point.
    std::u16string digits;
    long long fraction = 0;
    bool point = false, any = false;
    for (; i < end; ++i) {
        const char16_t c = text[i];
        if (c >= u'0' && c <= u'9') {
            any = true;
            // Leading zeros are dropped but still counted as places after the point: "0.05" gives
            // digits "5" and fraction 2. A non-empty digits therefore starts with a nonzero digit,
            // which the scaling below relies on.
            if (!(digits.empty() && c == u'0')) digits.push_back(c);
            if (point) ++fraction;
        } else if (c == u'.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!any) return DISP_E_TYPEMISMATCH;
    long long exponent = 0;
    if (i < end && (text[i] == u'e' || text[i] == u'E')) {
        ++i;
        bool minus = false;
        if (i < end && (text[i] == u'-' || text[i] == u'+')) minus = text[i++] == u'-';
        if (i >= end) return DISP_E_TYPEMISMATCH;
        // Stops accumulating once the exponent reaches 100000, so a long run of digits cannot
        // overflow it, yet still consumes them.
        for (; i < end && text[i] >= u'0' && text[i] <= u'9'; ++i)
            if (exponent < 100000) exponent = exponent * 10 + (text[i] - u'0');
        exponent = minus ? -exponent : exponent;
    }
    if (i != end) return DISP_E_TYPEMISMATCH;
    if (digits.empty()) {
        *value = Make(0, 0, false);
        return S_OK;
    }
    // value = digits * 10^(-scale); drop digits (rounding half to even) until it fits.
    long long scale = fraction - exponent;
    size_t kept = digits.size();
    // Tells whether the first count digits at scale s fit 96 bits and 28 places. The limit of 29
    // digits keeps m within 128 bits, and a negative s is tried by multiplying, with a check
    // before each step.
    auto fits = [&](size_t count, long long s) {
        if (s > kMaxScale) return false;
        if (count > 29) return false;
        Wide m = 0;
        for (size_t k = 0; k < count; ++k) m = m * 10 + static_cast<unsigned>(digits[k] - u'0');
        if (s < 0) {
            for (long long k = 0; k < -s; ++k) {
                if (m > kMaxMagnitude / 10) return false;
                m *= 10;
            }
        }
        return m <= kMaxMagnitude;
    };
    // Each dropped digit lowers the scale by one. Once no places are left after the point,
    // dropping more would lose whole digits, so the number is too large.
    while (kept > 0 && !fits(kept, scale - static_cast<long long>(digits.size() - kept))) {
        if (scale - static_cast<long long>(digits.size() - kept) <= 0) return DISP_E_OVERFLOW;
        --kept;
    }
    if (kept == 0) { // smaller than the smallest place
        *value = Make(0, 0, false);
        return S_OK;
    }
    const long long finalScale = scale - static_cast<long long>(digits.size() - kept);
    Wide m = 0;
    for (size_t k = 0; k < kept; ++k) m = m * 10 + static_cast<unsigned>(digits[k] - u'0');
    // Half to even on the dropped digits.
    if (kept < digits.size()) {
        const char16_t first = digits[kept];
        const bool rest = digits.find_first_not_of(u'0', kept + 1) != std::u16string::npos;
        // "15e-29" keeps 1 and drops 5; 1 is odd, so it becomes 2 at scale 28. "25e-29" keeps the
        // even 2.
        if (first > u'5' || (first == u'5' && (rest || (m & 1)))) ++m;
        if (m > kMaxMagnitude) return DISP_E_OVERFLOW;
    }
    // Happens only when no digit was dropped: "15e3" has scale -3 and is stored as 15000 with
    // scale 0. fits has already checked this product.
    if (finalScale < 0) m *= Power(static_cast<unsigned>(-finalScale));
    *value = Make(m, static_cast<unsigned>(finalScale < 0 ? 0 : finalScale), negative);
    return S_OK;
}

DECIMAL FromInteger(uint64_t magnitude, bool negative) {
    return Make(magnitude, 0, negative);
}

} // namespace decimal
