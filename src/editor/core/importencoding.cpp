// Import text encodings (see importencoding.h).
#include "editor/core/importencoding.h"

#include "platform/crt.h"
#include "shared/utf.h"

namespace {

// Brings imported text to UTF-8 and converts UTF-8 onward to 8-bit or UTF-16 form.
// ImportTextAsUtf8 picks the source encoding from the leading bytes, or failing that from a UTF-8
// check, and rebuilds text one code point at a time through AppendUtf8 where the bytes can't be
// kept. EightBitOf and Utf16Of both walk text with ForEachChar, which tolerates bytes that are not
// UTF-8. NoEightBitFormText words the refusal of a character that EightBitOf returned.
constexpr uint32_t LAST_EIGHT_BIT = 0xFF;

bool IsUtf8(const uint8_t* p, const uint8_t* end) {
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        uint32_t codePoint = 0;
        if (Utf8DecodeChar(&p, end, &codePoint) != 0)
            return false;
    }
    return true;
}

void AppendUtf8(uint32_t codePoint, std::string* out) {
    uint8_t bytes[4];
    uint8_t* cursor = bytes;
    // A refused code point is replaced by U+FFFD; the cursor is reset first so that nothing from
    // the failed attempt counts towards the length.
    if (Utf8EncodeChar(codePoint, &cursor, bytes + 4) != 0) {
        codePoint = 0xFFFD;
        cursor = bytes;
        Utf8EncodeChar(codePoint, &cursor, bytes + 4);
    }
    out->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(cursor - bytes));
}

std::string Utf16AsUtf8(const uint8_t* p, size_t size, bool bigEndian) {
    std::u16string units(size / 2, u'\0');
    // Units are built from single bytes, so the result doesn't depend on the machine's byte order:
    // 00 41 read big-endian and 41 00 read little-endian both give U+0041.
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = bigEndian ? static_cast<char16_t>((p[2 * i] << 8) | p[2 * i + 1])
                             : static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    std::string out;
    out.reserve(units.size());
    const char16_t* cursor = units.data();
    const char16_t* end = cursor + units.size();
    while (cursor < end) {
        uint32_t codePoint = 0;
        Utf16DecodeChar(&cursor, end, &codePoint);
        AppendUtf8(codePoint, &out);
    }
    return out;
}

// Walks UTF-8 text character by character; a byte that is not UTF-8 stands for itself.
template <class Visit> void ForEachChar(std::string_view utf8, Visit visit) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const uint8_t* end = p + utf8.size();
    while (p < end) {
        uint32_t codePoint = *p;
        // ASCII skips the decoder. The step by one after a failure counts on the decoder leaving p
        // and codePoint untouched, so visit gets the raw byte: a stray E9 arrives as U+00E9.
        if (*p < 0x80 || Utf8DecodeChar(&p, end, &codePoint) != 0)
            ++p;
        if (!visit(codePoint))
            return;
    }
}

} // namespace

std::string ImportTextAsUtf8(const uint8_t* data, size_t size, ImportEncoding* encoding) {
    ImportEncoding found = IMPORT_TEXT_UTF8;
    std::string out;
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        found = IMPORT_TEXT_UTF8_BOM;
        out.assign(reinterpret_cast<const char*>(data + 3), size - 3);
    } else if (size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF))) {
        found = data[0] == 0xFF ? IMPORT_TEXT_UTF16LE : IMPORT_TEXT_UTF16BE;
        out = Utf16AsUtf8(data + 2, size - 2, found == IMPORT_TEXT_UTF16BE);
    } else if (IsUtf8(data, data + size)) {
        out.assign(reinterpret_cast<const char*>(data), size);
    } else {
        found = IMPORT_TEXT_8BIT;
        // E9 followed by a space is not valid UTF-8, for example, so it lands here and is stored
        // as C3 A9.
        out = Utf8OfEightBit(std::string_view(reinterpret_cast<const char*>(data), size));
    }
    if (encoding != nullptr)
        *encoding = found;
    return out;
}

uint32_t EightBitOf(std::string_view utf8, std::string* out) {
    out->clear();
    out->reserve(utf8.size());
    uint32_t refused = 0;
    ForEachChar(utf8, [&](uint32_t c) {
        if (c > LAST_EIGHT_BIT) {
            // Zero can mean success because a refused character is above U+00FF. For "é€" the
            // result is U+20AC and *out holds the one byte E9.
            refused = c;
            return false;
        }
        out->push_back(static_cast<char>(c));
        return true;
    });
    return refused;
}

std::u16string Utf16Of(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    ForEachChar(utf8, [&](uint32_t c) {
        char16_t units[2];
        char16_t* cursor = units;
        Utf16EncodeChar(c, &cursor, units + 2);
        out.append(units, static_cast<size_t>(cursor - units));
        return true;
    });
    return out;
}

std::string Utf8OfEightBit(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    // The cast matters where char is signed: without it E9 would widen to 0xFFFFFFE9, which is no
    // code point.
    for (char c : text)
        AppendUtf8(static_cast<uint8_t>(c), &out);
    return out;
}

std::u16string NoEightBitFormText(const char16_t* where, uint64_t number, uint32_t character,
                                  const std::u16string& field, uint64_t fileLine) {
    std::u16string shown;
    char16_t units[2];
    char16_t* cursor = units;
    if (Utf16EncodeChar(character, &cursor, units + 2) == 0)
        shown.assign(units, static_cast<size_t>(cursor - units));
    char16_t line[64] = {};
    if (fileLine != 0)
        crt::swprintf(line, 64, u" (line %llu of the file)", static_cast<unsigned long long>(fileLine));
    char16_t head[160];
    crt::swprintf(head, 160, u"%s %llu%s: the character U+%04X \"", where, static_cast<unsigned long long>(number),
                  line, character);
    // The character and field name are joined outside the fixed buffer, so its size puts no limit
    // on the name.
    return std::u16string(head) + shown + u"\" of field \"" + field +
           u"\" has no 8-bit form; ASTR holds the characters U+0000 to U+00FF (a USTR field holds it).";
}
