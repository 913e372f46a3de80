// Text forms of the value conversions (text_forms.h).
#include "script/value/text_forms.h"

#include "platform/crt.h"
#include "script/value/value_ops.h"

namespace value {

namespace {

// Turns counted runs of bytes or UTF-16 units into other text forms: Base64, hexadecimal, URL and
// PDF escapes, XML and quoted text, changed letter case and trimmed text. Where both widths need
// the same rule, thin overloads hand their text to one template, along with a white-space test
// where the rule needs one. Every conversion builds and returns a new string and leaves its input
// alone. The functions share only the constant digit tables, so they can be called in any order.
// Lengths come from the caller, and apart from UnitsToNul and Base64Decode a NUL is handled like
// other input.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHex[] = "0123456789ABCDEF";

// The result is the six-bit value 0 to 63, or -1 for any other byte, '=' included. Base64Decode
// relies on the -1 to skip line breaks and other foreign bytes.
int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The comparison is made on the full unit, so a wide character is not cut down to a byte first:
// U+0141 gives -1 and is not taken for 'A' (0x41).
template <class C> int HexValue(C c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// The byte must be unsigned, or the shift could give a negative index into kHex. Mark '%' with
// byte 0x2F appends "%2F".
void PutEscape(std::string* out, char mark, unsigned char byte) {
    out->push_back(mark);
    out->push_back(kHex[byte >> 4]);
    out->push_back(kHex[byte & 15]);
}

bool IsUnreserved(unsigned char c) {
    return crt::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// '#' belongs here because it introduces an escape itself: left plain, a name holding the
// characters "#41" would read back as "A".
bool IsPdfDelimiter(unsigned char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
           c == '%' || c == '#';
}

// Only tab, line feed, carriage return, the double quote and the backslash are escaped; other
// control characters pass through unchanged.
template <class C, class Out> Out QuoteOf(const C* text, int64_t units) {
    Out out;
    out.push_back('"');
    for (int64_t i = 0; i < units; ++i) {
        const C c = text[i];
        if (c == '\t') out.push_back('\\'), out.push_back('t');
        else if (c == '\n') out.push_back('\\'), out.push_back('n');
        else if (c == '\r') out.push_back('\\'), out.push_back('r');
        else if (c == '"' || c == '\\') out.push_back('\\'), out.push_back(c);
        else out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Each input unit is looked at once, so the '&' of an entity just written is not escaped again.
// Quotation marks pass through as they are.
template <class C, class Out> Out XmlOf(const C* text, int64_t units) {
    Out out;
    for (int64_t i = 0; i < units; ++i) {
        const C c = text[i];
        const char* entity = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : nullptr;
        if (!entity) out.push_back(c);
        else
            for (; *entity; ++entity) out.push_back(static_cast<C>(*entity));
    }
    return out;
}

template <class C> C AsciiLower(C c) {
    return c >= 'A' && c <= 'Z' ? static_cast<C>(c + 32) : c;
}
template <class C> C AsciiUpper(C c) {
    return c >= 'a' && c <= 'z' ? static_cast<C>(c - 32) : c;
}

// The cast comes first because a negative char is outside the range that isspace accepts.
bool Space8(char c) {
    return crt::isspace(static_cast<unsigned char>(c));
}
bool Space16(char16_t c) {
    return crt::iswspace(c);
}

// Word starts are judged from the input, not from the output. The word "of" stays lower case only
// when white space follows it, so "KING OF SPAIN" gives "King of Spain", while a closing "of"
// becomes "Of".
template <class C, class Out, class IsSpace> Out UpperWordsOf(const C* text, int64_t units, IsSpace isSpace) {
    Out out;
    for (int64_t i = 0; i < units; ++i) {
        const C c = text[i];
        const bool start = i == 0 || isSpace(text[i - 1]);
        if (start && (c == 'o' || c == 'O') && i + 2 < units && (text[i + 1] == 'f' || text[i + 1] == 'F') &&
            isSpace(text[i + 2]))
            out.push_back('o');
        else out.push_back(start ? AsciiUpper(c) : AsciiLower(c));
    }
    return out;
}

// The second loop stops at begin, so a text of white space alone gives an empty result and nothing
// before the text is read.
template <class C, class Out, class IsSpace> Out TrimOf(const C* text, int64_t units, IsSpace isSpace) {
    int64_t begin = 0, end = units;
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return Out(text + begin, text + end);
}

} // namespace

// A null text counts as 0, and the bound is tested before the unit is read, so a text without a
// NUL is not overrun.
int64_t UnitsToNul(const char* text, int64_t units) {
    int64_t n = 0;
    while (text && n < units && text[n]) ++n;
    return n;
}
int64_t UnitsToNul(const char16_t* text, int64_t units) {
    int64_t n = 0;
    while (text && n < units && text[n]) ++n;
    return n;
}

std::string TwoDecimalText(double x) {
    return DoubleText(x, 2, false, -1);
}

// Commas are placed by the number of digits still to come before the point. "-1234567.89" has 7
// such digits, so commas follow where 6 and 3 are left: "-1,234,567.89". The sign is copied first
// so that it doesn't count as a digit.
std::string CurrencyText(double x) {
    const std::string plain = TwoDecimalText(x);
    size_t digitsFrom = plain.empty() || plain[0] != '-' ? 0 : 1;
    size_t point = plain.find('.');
    if (point == std::string::npos) return plain; // inf, nan
    std::string out = plain.substr(0, digitsFrom);
    const size_t digits = point - digitsFrom;
    for (size_t i = 0; i < digits; ++i) {
        out.push_back(plain[digitsFrom + i]);
        const size_t left = digits - i - 1;
        if (left > 0 && left % 3 == 0) out.push_back(',');
    }
    out.append(plain, point, std::string::npos);
    return out;
}

std::string Base64Encode(const unsigned char* data, int64_t bytes, int lineLength) {
    std::string out;
    // Four characters per started group of three bytes, plus an estimate for the line breaks: at
    // 64 characters a line holds 48 bytes, so two break characters per 48 bytes make bytes / 24.
    // Shorter lines merely make the string grow.
    out.reserve(static_cast<size_t>((bytes + 2) / 3 * 4 + (lineLength > 0 ? bytes / 24 + 2 : 0)));
    int onLine = 0;
    for (int64_t i = 0; i < bytes; i += 3) {
        // Testing before a group is written keeps a break from ending the text. Groups are not
        // split, so a lineLength of 10 gives lines of 12 characters.
        if (lineLength > 0 && onLine >= lineLength) {
            out += "\r\n";
            onLine = 0;
        }
        // Missing bytes count as zero, and '=' replaces the characters they would have filled: the
        // single byte 0x4D gives "TQ==".
        const uint32_t b0 = data[i], b1 = i + 1 < bytes ? data[i + 1] : 0, b2 = i + 2 < bytes ? data[i + 2] : 0;
        const uint32_t group = b0 << 16 | b1 << 8 | b2;
        out.push_back(kBase64[group >> 18 & 63]);
        out.push_back(kBase64[group >> 12 & 63]);
        out.push_back(i + 1 < bytes ? kBase64[group >> 6 & 63] : '=');
        out.push_back(i + 2 < bytes ? kBase64[group & 63] : '=');
        onLine += 4;
    }
    return out;
}

std::string Base64Decode(const char* text, int64_t bytes) {
    std::string out;
    uint32_t group = 0;
    int have = 0;
    for (int64_t i = 0; i < bytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Padding ends the text only once two characters of a group are held; an earlier '=' falls
        // through and is skipped like other foreign bytes.
        if (c == 0 || (c == '=' && have >= 2)) break;
        const int v = Base64Value(c);
        if (v < 0) continue;
        group = group << 6 | static_cast<uint32_t>(v);
        if (++have == 4) {
            out.push_back(static_cast<char>(group >> 16));
            out.push_back(static_cast<char>(group >> 8));
            out.push_back(static_cast<char>(group));
            group = 0;
            have = 0;
        }
    }
    // A short last group still yields its whole bytes. Two characters hold 12 bits, so a shift by
    // 4 gives one byte: "TQ" is 19 << 6 | 16 = 1232, and 1232 >> 4 = 77. Three hold 18 bits,
    // giving bytes at shifts 10 and 2. A single character holds too few bits and is dropped.
    if (have >= 2) out.push_back(static_cast<char>(group >> (6 * have - 8)));
    if (have == 3) out.push_back(static_cast<char>(group >> 2));
    return out;
}

// Digits are paired across whatever stands between them, so "4-1" gives the byte 0x41. A high of
// -1 means that no first digit is waiting.
template <class C> std::string HexDecodeOf(const C* text, int64_t units) {
    std::string out;
    int high = -1;
    for (int64_t i = 0; i < units; ++i) {
        const int v = HexValue(text[i]);
        if (v < 0) continue;
        if (high < 0) high = v;
        else out.push_back(static_cast<char>(high << 4 | v)), high = -1;
    }
    // An odd last digit becomes a byte of its own value: "414" gives 0x41 and 0x04.
    if (high >= 0) out.push_back(static_cast<char>(high));
    return out;
}
std::string HexDecode(const char* text, int64_t units) {
    return HexDecodeOf(text, units);
}
std::string HexDecode(const char16_t* text, int64_t units) {
    return HexDecodeOf(text, units);
}

bool AllHexOrSpace(const char* text, int64_t units) {
    for (int64_t i = 0; i < units; ++i)
        if (HexValue(text[i]) < 0 && !Space8(text[i])) return false;
    // An empty text answers false, though no unit in it failed the test.
    return units > 0;
}
bool AllHexOrSpace(const char16_t* text, int64_t units) {
    // The range test must precede the narrowing cast, or U+0120 would be cut to 0x20 and pass as a
    // space.
    for (int64_t i = 0; i < units; ++i)
        if (HexValue(text[i]) < 0 && !(text[i] < 256 && Space8(static_cast<char>(text[i])))) return false;
    return units > 0;
}

// Escapes work byte by byte, and a space becomes "%20", not '+'.
std::string UrlEncode(const char* text, int64_t bytes) {
    std::string out;
    for (int64_t i = 0; i < bytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (IsUnreserved(c)) out.push_back(static_cast<char>(c));
        else PutEscape(&out, '%', c);
    }
    return out;
}

std::string PdfNameText(const char* text, int64_t bytes) {
    std::string out;
    for (int64_t i = 0; i < bytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x21 && c <= 0x7E && !IsPdfDelimiter(c)) out.push_back(static_cast<char>(c));
        else PutEscape(&out, '#', c);
    }
    return out;
}

// A line feed without a carriage return before it gains one, while an existing pair stays as it
// is. Looking back at the input keeps "\r\n" from becoming "\r\r\n".
std::string PdfText(const char* text, int64_t bytes) {
    std::string out;
    for (int64_t i = 0; i < bytes; ++i) {
        const char c = text[i];
        if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
        else if (c == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

std::string XmlEscape(const char* text, int64_t bytes) {
    return XmlOf<char, std::string>(text, bytes);
}
std::u16string XmlEscape(const char16_t* text, int64_t units) {
    return XmlOf<char16_t, std::u16string>(text, units);
}
std::string QuoteText(const char* text, int64_t bytes) {
    return QuoteOf<char, std::string>(text, bytes);
}
std::u16string QuoteText(const char16_t* text, int64_t units) {
    return QuoteOf<char16_t, std::u16string>(text, units);
}

// The 8-bit forms change ASCII letters only, so the bytes of multi-byte characters survive.
std::string LowerText(const char* text, int64_t bytes) {
    std::string out(text, static_cast<size_t>(bytes));
    for (char& c : out) c = AsciiLower(c);
    return out;
}
std::string UpperText(const char* text, int64_t bytes) {
    std::string out(text, static_cast<size_t>(bytes));
    for (char& c : out) c = AsciiUpper(c);
    return out;
}
// Mapping goes unit by unit, so the length never changes and the halves of a surrogate pair are
// looked up separately.
std::u16string LowerText(const char16_t* text, int64_t units) {
    std::u16string out(text, static_cast<size_t>(units));
    for (char16_t& c : out) c = crt::towlower(c);
    return out;
}
std::u16string UpperText(const char16_t* text, int64_t units) {
    std::u16string out(text, static_cast<size_t>(units));
    for (char16_t& c : out) c = crt::towupper(c);
    return out;
}

std::string UpperWords(const char* text, int64_t bytes) {
    return UpperWordsOf<char, std::string>(text, bytes, Space8);
}
std::u16string UpperWords(const char16_t* text, int64_t units) {
    return UpperWordsOf<char16_t, std::u16string>(text, units, Space16);
}

std::string AlphanumericText(const char* text, int64_t bytes) {
    std::string out;
    for (int64_t i = 0; i < bytes; ++i)
        if (crt::isalnum(static_cast<unsigned char>(text[i]))) out.push_back(text[i]);
    return out;
}
std::u16string AlphanumericText(const char16_t* text, int64_t units) {
    std::u16string out;
    for (int64_t i = 0; i < units; ++i)
        if (crt::iswalnum(text[i])) out.push_back(text[i]);
    return out;
}

std::string TrimText(const char* text, int64_t bytes) {
    return TrimOf<char, std::string>(text, bytes, Space8);
}
// Without wideSpace only units below 256 can count as white space, so an ideographic space
// (U+3000) at either end is kept.
std::u16string TrimText(const char16_t* text, int64_t units, bool wideSpace) {
    if (wideSpace) return TrimOf<char16_t, std::u16string>(text, units, Space16);
    return TrimOf<char16_t, std::u16string>(text, units,
                                            [](char16_t c) { return c < 256 && Space8(static_cast<char>(c)); });
}

} // namespace value
