// The export's texts of names and stored values (see exporttext.h).
#include "editor/core/exporttext.h"

#include "editor/core/settings.h"
#include "editor/core/tablelayout.h"
#include "editor/core/valuetext.h"
#include "platform/crt.h"
#include "shared/utf.h"

namespace exporttext {

namespace {

using tablelayout::FixedSize;
using tablelayout::IsFixed;
using tablelayout::Load;

constexpr char kHex[] = "0123456789ABCDEF";

// Utf8EncodeChar advances cursor past the bytes it writes, so the distance from the start of the
// buffer is the length to append.
void AppendUtf8(std::string* out, uint32_t c) {
    uint8_t bytes[4];
    uint8_t* cursor = bytes;
    Utf8EncodeChar(c, &cursor, bytes + 4);
    out->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(cursor - bytes));
}

// Escapes one character of XML text; previousCr tells whether the character before was a CR.
void AppendXmlChar(std::string* out, uint32_t c, bool previousCr) {
    switch (c) {
    case '"': out->append("&quot;"); return;
    case '&': out->append("&amp;"); return;
    case '<': out->append("&lt;"); return;
    case '>': out->append("&gt;"); return;
    // Line ends come out as CR LF. A lone LF gets a CR put before it, while an LF whose CR was
    // just written is left alone, so CR LF in the value does not become CR CR LF.
    case '\n':
        if (!previousCr)
            out->push_back('\r');
        out->push_back('\n');
        return;
    case '\t': case '\r': out->push_back(static_cast<char>(c)); return;
    default: break;
    }
    if (c < 0x20)
        return; // not an XML character
    // A surrogate that reaches this point had no partner. It has no valid UTF-8 form, so it is
    // replaced by U+FFFD, as are the two noncharacters that XML forbids.
    if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)
        c = 0xFFFD;
    AppendUtf8(out, c);
}

// 8-bit text (each byte the character of the same value).
void AppendBytesText(std::string* out, const uint8_t* p, size_t n, bool xml) {
    bool previousCr = false;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        if (xml) {
            AppendXmlChar(out, b, previousCr);
        } else if (b == '"') {
            out->append("\\\"");
        } else if (b == '\n') {
            out->append("\r\n");
        } else {
            out->push_back(static_cast<char>(b));
        }
        // Kept up to date for AppendXmlChar, which needs to know whether a CR came directly before
        // an LF.
        previousCr = b == '\r';
    }
}

// UTF-16 units (stored little-endian at p, n units).
void AppendUnitsText(std::string* out, const uint8_t* p, size_t n, bool xml) {
    bool previousCr = false;
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = Load<uint16_t>(p + 2 * i);
        // Taken before c can be replaced by a combined pair, and stored in previousCr only after
        // the unit is written, so that AppendXmlChar sees the state of the preceding character.
        const bool cr = c == '\r';
        if (xml) {
            // A high surrogate is joined with the low one after it, and the extra step of i
            // consumes that second unit: D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The test of i + 1 keeps the look ahead inside the n units; an unpaired half
            // goes on as it is and AppendXmlChar replaces it.
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
                const uint32_t low = Load<uint16_t>(p + 2 * i + 2);
                if (low >= 0xDC00 && low < 0xE000) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
            AppendXmlChar(out, c, previousCr);
        } else if (c == '"') {
            out->append("\\\"");
        } else if (c == '\n') {
            // From here on the output is 8-bit: units up to 0xFF become one byte, and larger ones
            // are dropped without a substitute, both halves of a surrogate pair included.
            out->append("\r\n");
        } else if (c <= 0xFF) {
            out->push_back(static_cast<char>(c));
        }
        previousCr = cr;
    }
}

// The blank goes before each byte except the first, so the text has none at its end: bytes 0A and
// FF give "0A FF", and n = 0 adds nothing.
void AppendHex(std::string* out, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (i != 0)
            out->push_back(' ');
        out->push_back(kHex[p[i] >> 4]);
        out->push_back(kHex[p[i] & 15]);
    }
}

// The format must take exactly one long long. Values of UINT64 do not come through here, because
// the upper half of their range does not fit the signed parameter.
void AppendFormat(std::string* out, const char* format, long long a) {
    char text[32];
    crt::snprintf(text, sizeof text, format, a);
    out->append(text);
}

void AppendPoints(std::string* out, const uint8_t* p, size_t n, int dimensions, bool xml) {
    const size_t size = static_cast<size_t>(dimensions) * 4;
    char text[64];
    // Only whole points are written. With two dimensions a point takes 8 bytes, so a body of 20
    // bytes gives two points and its last 4 bytes are ignored.
    for (size_t i = 0; i + size <= n; i += size) {
        if (i != 0)
            out->push_back(xml ? ' ' : ',');
        if (dimensions == 2)
            crt::snprintf(text, sizeof text, "(%d,%d)", Load<int32_t>(p + i), Load<int32_t>(p + i + 4));
        else
            crt::snprintf(text, sizeof text, "(%d,%d,%d)", Load<int32_t>(p + i), Load<int32_t>(p + i + 4),
                          Load<int32_t>(p + i + 8));
        out->append(text);
    }
}

void AppendWide(std::string* out, const char16_t* text, bool xml) {
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    AppendUnitsText(out, reinterpret_cast<const uint8_t*>(text), n, xml);
}

// DATE and FILETIME as the value texts write them; nothing when the conversion fails.
void AppendTime(std::string* out, uint64_t fileTime, bool local, bool withTime, bool xml) {
    // FILETIME holds the 64-bit count as two halves, low half first in the initializer.
    FILETIME time{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
    if (local) {
        FILETIME converted{};
        if (!FileTimeToLocalFileTime(&time, &converted))
            return;
        time = converted;
    }
    SYSTEMTIME system{};
    if (!FileTimeToSystemTime(&time, &system))
        return;
    char16_t text[128] = {};
    FormatSystemDate(system, text, 128);
    if (withTime) {
        // The time is written over the date's terminator, with only the rest of the buffer as its
        // room. No separator is added at this point.
        size_t n = crt::wcslen(text);
        FormatSystemTime(system, text + n, 128 - n);
    }
    AppendWide(out, text, xml);
}

// The characters that can begin an XML name, by the ranges of the XML standard but without the
// colon. XmlName therefore turns a colon into "_", and no name gains a namespace prefix by
// accident.
bool NameStart(uint32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// Digits, the hyphen, the point and the combining marks are accepted only after the first
// character.
bool NameChar(uint32_t c) {
    return NameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

} // namespace

void AppendNarrow(std::string* out, const char16_t* text) {
    for (; text != nullptr && *text != 0; ++text)
        if (*text <= 0xFF)
            out->push_back(static_cast<char>(*text));
}

std::string XmlName(const char16_t* name) {
    std::string out;
    for (size_t i = 0; name != nullptr && name[i] != 0; ++i) {
        uint32_t c = name[i];
        // Looking at name[i + 1] stays inside the string: name[i] is not zero here, so the next
        // unit is at worst the terminator, which fails the range test.
        if (c >= 0xD800 && c < 0xDC00 && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            ++i;
        }
        // An empty result means this is the first character, which has the stricter rule. Each
        // rejected character gives one "_", so "2nd Name" becomes "_nd_Name". Different names can
        // therefore end up the same.
        if (out.empty() ? NameStart(c) : NameChar(c))
            AppendUtf8(&out, c);
        else
            out.push_back('_');
    }
    if (out.empty())
        out.push_back('_');
    return out;
}

void AppendFloat(std::string* out, double value) {
    char text[128];
    // One digit before the point and 30 after it make 31 significant digits. This first text also
    // yields the decimal exponent, which decides the final form.
    crt::snprintf(text, sizeof text, "%.30e", value);
    const char* e = text;
    while (*e != 0 && *e != 'e')
        ++e;
    if (*e == 'e') {
        const int exponent = crt::atoi(e + 1);
        // From 0.1 up to below 1e31 the plain form is used, with the decimals chosen so that 31
        // significant digits remain: 1500 has exponent 3 and gets 27 decimals. 0.0625 has exponent
        // -2 and keeps the exponent form, with 6.25 as its mantissa. Zero is named separately so
        // that its form does not depend on the exponent.
        if (value == 0 || (exponent >= -1 && exponent < 31))
            crt::snprintf(text, sizeof text, "%.*f", 30 - exponent, value);
    }
    // Zeros at the end of the fraction go; the point stays.
    std::string s(text);
    const size_t point = s.find('.');
    // A text without a point has no fraction, and its zeros must stay because they carry the
    // magnitude.
    if (point != std::string::npos) {
        // In the exponent form the fraction ends at the 'e'. Only the zeros between keep and that
        // place are erased, so the exponent survives: 1500 becomes "1500." and 0.5 stays "0.5".
        size_t fractionEnd = s.find('e', point);
        if (fractionEnd == std::string::npos)
            fractionEnd = s.size();
        size_t keep = fractionEnd;
        while (keep > point + 1 && s[keep - 1] == '0')
            --keep;
        s.erase(keep, fractionEnd - keep);
    }
    out->append(s);
}

// Variable types find their bytes through VariableValue, which also gives the position after the
// value; fixed types are measured once at the top and read directly. *complete is only ever
// cleared, so the caller sets it to true first and can collect the answer over many fields.
const uint8_t* AppendFieldText(std::string* out, uint32_t type, uint32_t length, const uint8_t* at,
                               const uint8_t* end, bool xml, bool* complete) {
    if (at == nullptr || end == nullptr || at > end)
        return end;
    const size_t available = static_cast<size_t>(end - at);
    if (IsFixed(type)) {
        // This check stands in for bounds tests in the fixed cases below, which load straight from
        // at. A value cut off by end adds no text and moves the position to end without clearing
        // *complete.
        const size_t size = FixedSize(type, length);
        if (size == 0) {
            *complete = false;
            return end;
        }
        if (size > available)
            return end;
    }
    const uint8_t* body = nullptr;
    size_t n = 0;
    switch (type) {
    case CQuarnix::ASTR: {
        const uint8_t* next = tablelayout::VariableValue(type, at, end, &body, &n);
        AppendBytesText(out, body, n, xml);
        return next;
    }
    case CQuarnix::USTR: {
        const uint8_t* next = tablelayout::VariableValue(type, at, end, &body, &n);
        // n counts bytes, so an odd last byte is left out.
        AppendUnitsText(out, body, n / 2, xml);
        return next;
    }
    case CQuarnix::SBSTR: case CQuarnix::BSTR: case CQuarnix::SUB_TABLE: {
        const uint8_t* next = tablelayout::VariableValue(type, at, end, &body, &n);
        AppendHex(out, body, n);
        return next;
    }
    case CQuarnix::PATTERN2D: case CQuarnix::PATTERN3D: {
        const uint8_t* next = tablelayout::VariableValue(type, at, end, &body, &n);
        AppendPoints(out, body, n, type == CQuarnix::PATTERN2D ? 2 : 3, xml);
        return next;
    }
    case CQuarnix::BOOL:
        // The two formats judge the byte differently: a stored 2 is "false" in XML, where bit 0
        // decides, and "true" in the delimited text, where anything but zero counts.
        out->append((xml ? (*at & 1) != 0 : *at != 0) ? "true" : "false");
        break;
    case CQuarnix::CHAR8:
        // A zero character stands for no text, so nothing is appended instead of a NUL.
        if (*at != 0)
            AppendBytesText(out, at, 1, xml);
        break;
    case CQuarnix::CHAR16:
        if (Load<uint16_t>(at) != 0)
            AppendUnitsText(out, at, 1, xml);
        break;
    case CQuarnix::INT8: AppendFormat(out, "%lld", static_cast<int8_t>(*at)); break;
    case CQuarnix::UINT8: AppendFormat(out, "%lld", *at); break;
    case CQuarnix::INT16: AppendFormat(out, "%lld", Load<int16_t>(at)); break;
    case CQuarnix::UINT16: AppendFormat(out, "%lld", Load<uint16_t>(at)); break;
    case CQuarnix::INT32: case CQuarnix::UINT32: case CQuarnix::OBJECTID:
        AppendFormat(out, "%lld", Load<int32_t>(at));
        break;
    case CQuarnix::INT64: AppendFormat(out, "%lld", Load<int64_t>(at)); break;
    // Has its own print because AppendFormat takes a signed argument, and values from 2^63 on
    // would come out negative.
    case CQuarnix::UINT64: case CQuarnix::OBJECTID64: {
        char text[32];
        crt::snprintf(text, sizeof text, "%llu", Load<unsigned long long>(at));
        out->append(text);
        break;
    }
    case CQuarnix::FLOAT32: AppendFloat(out, Load<float>(at)); break;
    case CQuarnix::FLOAT64: AppendFloat(out, Load<double>(at)); break;
    case CQuarnix::DATE:
        // A DATE is a count of days. The half day added moves the time away from midnight, and
        // local is false so that no time zone can shift the day.
        AppendTime(out, Load<uint32_t>(at) * FILETIME_DAY + FILETIME_HALF_DAY, false, false, xml);
        break;
    case CQuarnix::FILETIME:
        AppendTime(out, Load<uint64_t>(at), (editorSettings.timeFlags & TIME_FLAG_LOCAL) != 0, true, xml);
        break;
    case CQuarnix::ARRAY: AppendHex(out, at, length); break;
    case CQuarnix::RECT: case CQuarnix::CUBE: {
        char text[160];
        if (type == CQuarnix::RECT)
            crt::snprintf(text, sizeof text, "(%d,%d) (%d,%d)", Load<int32_t>(at), Load<int32_t>(at + 4),
                          Load<int32_t>(at + 8), Load<int32_t>(at + 12));
        else
            crt::snprintf(text, sizeof text, "(%d,%d,%d) (%d,%d,%d)", Load<int32_t>(at), Load<int32_t>(at + 4),
                          Load<int32_t>(at + 8), Load<int32_t>(at + 12), Load<int32_t>(at + 16),
                          Load<int32_t>(at + 20));
        out->append(text);
        break;
    }
    // The size of an unknown type cannot be told, so the rest of the data is skipped and the
    // caller learns of it through *complete.
    default:
        *complete = false;
        return end;
    }
    return at + FixedSize(type, length);
}

// Walks the fields in order and returns where the last one ends, so the fields must be listed in
// the order they are stored. row must not lie beyond end, because the distance between them is
// used unsigned. With count 0 the result is row itself.
const uint8_t* RowEnd(const CQuarnix::SchemaField* fields, uint32_t count, const uint8_t* row, const uint8_t* end) {
    const uint8_t* position = row;
    for (uint32_t i = 0; i < count; ++i) {
        const CQuarnix::SchemaField& field = fields[i];
        if (field.offset > static_cast<size_t>(end - row))
            return end;
        const uint8_t* start = row + field.offset;
        if (IsFixed(field.type)) {
            const size_t size = FixedSize(field.type, field.length);
            if (size > static_cast<size_t>(end - start))
                return end;
            position = start + size;
        } else {
            // A variable field starts at its offset or where the value before it ended, whichever
            // is later. If two strings both have offset 4 and the first one ends at 10, the second
            // is read from 10.
            if (position < start)
                position = start;
            const uint8_t* body = nullptr;
            size_t n = 0;
            position = tablelayout::VariableValue(field.type, position, end, &body, &n);
        }
    }
    return position;
}

} // namespace exporttext
