// TVariable::Boolean, TVariable::Integer and TVariable::Decimal: a value read as a Boolean, a
// 64-bit integer or a double without changing it.  Texts are read through their "number text":
// the digits, a '-' when it is the first character kept and the first '.', so "$1,234.50" reads
// as 1234.50 and "1e5" as 15.
#include "script/value/format_codes.h"
#include "script/value/value_ops.h"

#include "platform/crt.h"

#include <cmath>

using namespace value;

namespace {

// Reads 8-bit and 16-bit texts alike and ends at a NUL or after `units` units, whichever comes
// first. Other characters are skipped and do not end the text, so "a-5" gives "-5" and "12-3"
// gives "123".
template <class Unit> std::string NumberText(const Unit* text, int64_t units) {
    std::string out;
    if (!text) return out;
    bool point = false;
    for (int64_t i = 0; i < units && text[i]; ++i) {
        const Unit c = text[i];
        if (c >= '0' && c <= '9') out.push_back(static_cast<char>(c));
        else if (c == '-' && out.empty()) out.push_back('-');
        else if (c == '.') {
            // A second point ends the text: "1.2.3" gives "1.2", not "1.23".
            if (point) break;
            point = true;
            out.push_back('.');
        }
    }
    return out;
}

// length counts bytes, so a UTF-16 text has half as many units.
std::string NumberTextOf(const TVariable& v) {
    if (v.type == TVariable::ASTRING) return NumberText(v.value.text, v.length);
    return NumberText(v.value.wideText, v.length / 2);
}

// Reads at most 16 digits, as many as 64 bits hold, and stops at the first other character: "1F"
// gives 31, "0x1F" gives 0 and sixteen f's give -1.
template <class Unit> int64_t HexPrefix(const Unit* text, int64_t units) {
    uint64_t n = 0;
    for (int64_t i = 0; text && i < units && i < 16; ++i) {
        const Unit c = text[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) break;
        n = n << 4 | static_cast<uint64_t>(digit);
    }
    return static_cast<int64_t>(n);
}

// Up to the first 8 bytes as an unsigned little-endian number.
uint64_t LittleEndian(const unsigned char* data, int64_t length) {
    uint64_t n = 0;
    const int64_t count = length < 8 ? length : 8;
    // Going from the last byte down leaves the first one lowest: the bytes 34 12 give 0x12, then
    // 0x1234.
    for (int64_t i = count - 1; data && i >= 0; --i) n = n << 8 | data[i];
    return n;
}

uint64_t BigEndian(const unsigned char* data, int64_t length) {
    uint64_t n = 0;
    const int64_t count = length < 8 ? length : 8;
    for (int64_t i = 0; data && i < count; ++i) n = n << 8 | data[i];
    return n;
}

// Sign-extends the low `bytes` bytes of n.
int64_t SignExtend(uint64_t n, int64_t bytes) {
    // Zero bytes would need a shift by 64, which is undefined; eight bytes already have their sign
    // in place.
    if (bytes <= 0 || bytes >= 8) return static_cast<int64_t>(n);
    // For two bytes FFFE the shift is 48: their top bit becomes the sign bit, and shifting back
    // gives -2.
    const int shift = static_cast<int>(64 - 8 * bytes);
    return static_cast<int64_t>(n << shift) >> shift;
}

// The format picks byte order and sign: one byte FF is 255 by default and -1 under SIGNED.
int64_t ByteStringInteger(const TVariable& v, unsigned int format) {
    const int64_t count = v.length < 8 ? v.length : 8;
    switch (format) {
    case INVERTED: return static_cast<int64_t>(BigEndian(v.value.bytes, v.length));
    case SIGNED_INVERTED: return SignExtend(BigEndian(v.value.bytes, v.length), count);
    case SIGNED: return SignExtend(LittleEndian(v.value.bytes, v.length), count);
    default: return static_cast<int64_t>(LittleEndian(v.value.bytes, v.length));
    }
}

// Rounds the magnitude and then restores the sign, so 2.5 gives 3 and -2.5 gives -3.
int64_t RoundHalfAway(double x) {
    const int64_t n = Truncate(std::fabs(x) + 0.5);
    // INT64_MIN has no positive counterpart, so it is returned before the negation could overflow.
    if (n == INT64_MIN) return INT64_MIN;
    return x < 0 ? -n : n;
}

double TwoDecimals(double x) {
    // Half a cent is added before the cut to whole cents: 1.239 becomes 124.4, then 124, then
    // 1.24.
    const int64_t cents = Truncate((std::fabs(x) + 0.005) * 100.0);
    const double magnitude = static_cast<double>(cents) / 100.0;
    return x < 0 ? -magnitude : magnitude;
}

uint64_t ReverseBytes(uint64_t n) {
    return __builtin_bswap64(n);
}

// Takes exactly four units in any mix of cases; nothing is trimmed, so " true" and "1" are both
// false.
template <class Unit> bool IsTrueText(const Unit* text, int64_t units) {
    static const char word[] = "true";
    if (!text || units != 4) return false;
    for (int i = 0; i < 4; ++i) {
        const Unit c = text[i];
        if (c != static_cast<Unit>(word[i]) && c != static_cast<Unit>(word[i] - 32)) return false;
    }
    return true;
}

} // namespace

bool TVariable::Boolean() const {
    switch (type) {
    case BOOLEAN: return value.boolean;
    case INTEGER: return value.integer != 0;
    case DECIMAL: return value.decimal != 0.0;
    case ASTRING: return IsTrueText(value.text, length);
    case WSTRING: return IsTrueText(value.wideText, length / 2);
    default: return false;
    }
}

long long TVariable::Integer(unsigned int format) const {
    switch (type) {
    case BOOLEAN: return value.boolean ? 1 : 0;
    case INTEGER:
        if (format == INVERTED) return static_cast<long long>(ReverseBytes(value.bits));
        // A negative value is negated after its bytes are reversed: -2 reverses to
        // 0xFEFFFFFFFFFFFFFF and gives 0x0100000000000001.
        if (format == SIGNED_INVERTED) {
            const int64_t reversed = static_cast<int64_t>(ReverseBytes(value.bits));
            return value.integer < 0 ? WrapSub(0, reversed) : reversed;
        }
        return value.integer;
    case DECIMAL: return RoundHalfAway(value.decimal);
    case DATE: return value.day;
    case UTC_TIME: return value.integer;
    // The code of an error lies in the inline buffer because `value` holds its message text.
    case ERROR_MSG: return inlineBuffer.integer;
    case ASTRING:
    case WSTRING: {
        const bool wide = type == WSTRING;
        if (format == HEXADECIMAL) return wide ? HexPrefix(value.wideText, length / 2) : HexPrefix(value.text, length);
        if (format == BINARY) return static_cast<long long>(LittleEndian(value.bytes, length));
        // _atoi64 stops at the point, so a text "1.9" gives 1 while the DECIMAL 1.9 is rounded to
        // 2.
        return crt::_atoi64(NumberTextOf(*this).c_str());
    }
    case BSTRING: return ByteStringInteger(*this, format);
    default: return 0;
    }
}

double TVariable::Decimal(unsigned int format) const {
    double x;
    switch (type) {
    case INTEGER: return static_cast<double>(value.integer);
    case DECIMAL: x = value.decimal; break;
    case ASTRING:
    case WSTRING: x = length > 0 ? crt::strtod(NumberTextOf(*this).c_str(), nullptr) : 0.0; break;
    case BSTRING:
        // Only 4 and 8 bytes have a floating-point form, float and double; any other length gives
        // 0. memcpy avoids a misaligned read.
        if (length == 4) {
            float f;
            std::memcpy(&f, value.bytes, 4);
            x = f;
        } else if (length == 8) {
            std::memcpy(&x, value.bytes, 8);
        } else {
            x = 0.0;
        }
        break;
    default: x = 0.0; break;
    }
    return format == TWO_DECIMAL_PLACES ? TwoDecimals(x) : x;
}
