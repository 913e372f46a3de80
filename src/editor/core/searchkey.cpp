/*
 * Turns the texts and times entered for a search into the numbers or bytes of a key, or into a
 * message naming the refused entry. ParseDecimalText is the strict reader behind the spatial key,
 * the object exponent and the error margin. BuildPatternKey scans for itself, because there other
 * characters merely separate numbers. No function keeps state between calls, so their order is
 * free.
 */
#include "editor/core/searchkey.h"

#include "platform/crt.h"
#include "quarnix.h"

#include <cstring>

namespace {

bool Space(char16_t c) {
    return crt::iswspace(c);
}

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

std::u16string NotANumber(const char16_t* label, const std::u16string& text) {
    return std::u16string(label) + u" \"" + text + u"\" is not a number that can be searched.";
}

} // namespace

// Succeeds only if blanks, sign, digits and blanks reach the end of the text: " +7 " gives 7, "12
// 3" fails. *value is written only on success.
bool ParseDecimalText(const std::u16string& text, int64_t low, int64_t high, int64_t* value) {
    size_t i = 0;
    while (i < text.size() && Space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
    const size_t digits = i;
    int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - u'0');
        // Checked after every digit, so magnitude is at most 2^40 before the next multiplication
        // and int64_t cannot overflow, however long the text. The cap must stay above the bounds
        // that callers pass.
        if (magnitude > (int64_t{1} << 40)) return false;
    }
    if (i == digits) return false;
    while (i < text.size() && Space(text[i])) ++i;
    if (i != text.size()) return false;
    const int64_t result = negative ? -magnitude : magnitude;
    if (result < low || result > high) return false;
    *value = result;
    return true;
}

bool BuildSpatialKey(uint32_t fieldType, const std::u16string* texts, std::vector<int32_t>* key,
                     std::u16string* error) {
    static const char16_t* const labels[6] = {u"Left:", u"Right:", u"Top:", u"Bottom:", u"Front:", u"Rear:"};
    const bool cube = fieldType == CQuarnix::CUBE;
    int32_t v[6] = {};
    for (int i = 0; i < (cube ? 6 : 4); ++i) {
        int64_t number = 0;
        if (!ParseDecimalText(texts[i], INT32_MIN, INT32_MAX, &number)) {
            *error = NotANumber(labels[i], texts[i]);
            return false;
        }
        v[i] = static_cast<int32_t>(number);
    }
    // The entries come in pairs per axis, but the key wants the minima before the maxima: Left 1,
    // Right 3, Top 2, Bottom 4 becomes 1, 2, 3, 4.
    if (cube)
        *key = {v[0], v[2], v[4], v[1], v[3], v[5]};
    else
        *key = {v[0], v[2], v[1], v[3]};
    return true;
}

bool BuildBinaryPrefix(const std::u16string& text, size_t binaryLength, std::vector<uint8_t>* key) {
    key->assign(binaryLength, 0);
    size_t nibble = 0;
    for (char16_t c : text) {
        if (nibble / 2 >= binaryLength) break;
        const int digit = HexDigit(c);
        if (digit < 0) continue;
        uint8_t& byte = (*key)[nibble / 2];
        // A first digit is stored as it is and moves up only when a second one follows: "1A 2"
        // with three bytes gives 1A 02 00.
        byte = static_cast<uint8_t>(nibble % 2 == 0 ? digit : (byte << 4) | digit);
        ++nibble;
    }
    return true;
}

std::u16string BinaryPrefixText(const std::vector<uint8_t>& bytes) {
    std::u16string text;
    for (uint8_t byte : bytes) {
        char16_t pair[4];
        crt::swprintf(pair, 4, u"%.2X ", byte);
        text += pair;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

// key is emptied first, so after a refusal it holds just the characters before the refused one.
bool BuildTokenText(const std::u16string& text, bool ascii, std::vector<uint8_t>* key, std::u16string* error) {
    key->clear();
    if (ascii) {
        for (char16_t c : text) {
            if (c > 0xFF) {
                *error = u"Search Token: the character \"" + std::u16string(1, c) +
                         u"\" cannot be searched in an ASCII token list.";
                return false;
            }
            key->push_back(static_cast<uint8_t>(c));
        }
        key->push_back(0);
        return true;
    }
    // The extra unit stays zero and is the terminator: "ab" takes 6 bytes.
    key->resize(2 * (text.size() + 1), 0);
    std::memcpy(key->data(), text.data(), 2 * text.size());
    return true;
}

bool BuildPatternKey(const std::u16string& text, uint32_t fieldType, std::vector<int32_t>* key, std::u16string* error) {
    std::vector<int32_t> numbers;
    for (size_t i = 0; i < text.size();) {
        // A minus counts even directly after a number: "5-3" reads as 5 and -3, "5 - 3" as 5 and
        // 3.
        const bool minus = text[i] == u'-' && i + 1 < text.size() && text[i + 1] >= u'0' && text[i + 1] <= u'9';
        if (!minus && !(text[i] >= u'0' && text[i] <= u'9')) {
            ++i;
            continue;
        }
        const size_t start = i;
        if (minus) ++i;
        int64_t magnitude = 0;
        bool overflow = false;
        for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
            magnitude = magnitude * 10 + (text[i] - u'0');
            // 2^31 itself must pass here, since with a minus it is INT32_MIN. Beyond it the
            // magnitude is held at 2^31 + 1, so further digits cannot overflow while the loop runs
            // on to get the whole number into the message.
            if (magnitude > int64_t{INT32_MAX} + 1) overflow = true, magnitude = int64_t{INT32_MAX} + 2;
        }
        const int64_t value = minus ? -magnitude : magnitude;
        if (overflow || value > INT32_MAX || value < INT32_MIN) {
            *error = NotANumber(u"Pattern List:", text.substr(start, i - start));
            return false;
        }
        numbers.push_back(static_cast<int32_t>(value));
    }
    const size_t per = fieldType == CQuarnix::PATTERN3D ? 3 : 2;
    // Rounds up to whole points: 1 2 3 as pairs gives 2 points, padded to 1 2 3 0, with length 4 +
    // 4 * 2 * 2 = 20. Without numbers the key is just the length 4.
    const size_t points = (numbers.size() + per - 1) / per;
    numbers.resize(points * per, 0);
    key->assign(1, static_cast<int32_t>(4 + 4 * per * points));
    key->insert(key->end(), numbers.begin(), numbers.end());
    return true;
}

bool BuildTemporalKey(uint32_t fieldType, const SYSTEMTIME& start, const SYSTEMTIME& finish, bool localTime,
                      std::vector<uint8_t>* key, std::u16string* error) {
    const SYSTEMTIME* ends[2] = {&start, &finish};
    const char16_t* labels[2] = {u"Start:", u"Finish:"};
    uint64_t values[2] = {};
    for (int i = 0; i < 2; ++i) {
        FILETIME time{};
        bool ok = SystemTimeToFileTime(ends[i], &time);
        // A DATE key skips this, as the shift to UTC could cross midnight and change the day
        // number.
        if (ok && localTime && fieldType == CQuarnix::FILETIME) {
            FILETIME utc{};
            ok = LocalFileTimeToFileTime(&time, &utc);
            time = utc;
        }
        if (!ok) {
            *error = std::u16string(labels[i]) + u" the date or time cannot be searched.";
            return false;
        }
        values[i] = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    }
    if (fieldType == CQuarnix::FILETIME) {
        key->resize(16);
        std::memcpy(key->data(), values, 16);
        return true;
    }
    // FILETIME counts 100-nanosecond steps, 864000000000 to a day; the division drops the time of
    // day.
    const uint32_t days[2] = {static_cast<uint32_t>(values[0] / 864000000000ull),
                              static_cast<uint32_t>(values[1] / 864000000000ull)};
    key->resize(8);
    std::memcpy(key->data(), days, 8);
    return true;
}

bool ParseObjectExponent(const std::u16string& text, uint16_t* exponent, std::u16string* error) {
    int64_t value = 0;
    if (!ParseDecimalText(text, 0, 50, &value)) {
        *error = u"The Maximum Object Exponent must be a whole number from 0 to 50.";
        return false;
    }
    *exponent = static_cast<uint16_t>(value);
    return true;
}

// The range check makes the cast lossless; on refusal *margin keeps its value.
bool ParseErrorMargin(const std::u16string& text, uint32_t* margin, std::u16string* error) {
    int64_t value = 0;
    if (!ParseDecimalText(text, 0, UINT32_MAX, &value)) {
        *error = NotANumber(u"Error Margin:", text);
        return false;
    }
    *margin = static_cast<uint32_t>(value);
    return true;
}
