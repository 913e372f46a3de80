/*
 * Reads a typed date in the format the settings select, converts it to its stored bytes, and
 * writes dates and format names for the editor and its messages. The text is first split into
 * tokens of digits and letters; a Reader then hands them in order to ReadDatePart and, when a time
 * is wanted and something is left, to ReadTimePart. ReadTypedDate accepts the result only if the
 * date exists and no token remains. The formats come from the global editorSettings at each call,
 * so a change there alters what the next text must look like.
 */
#include "editor/core/typeddate.h"

#include "editor/core/settings.h"
#include "editor/core/valuetext.h"

#include <cstdint>
#include <vector>

namespace {

const char16_t* const kMonths[12] = {u"january", u"february", u"march",     u"april",   u"may",      u"june",
                                     u"july",    u"august",   u"september", u"october", u"november", u"december"};
const char16_t* const kWeekdays[7] = {u"sunday",   u"monday", u"tuesday", u"wednesday",
                                      u"thursday", u"friday", u"saturday"};
const char16_t* const kSuffixes[4] = {u"st", u"nd", u"rd", u"th"};

// The range of years a SYSTEMTIME can hold for conversion to a FILETIME.
constexpr int MIN_YEAR = 1601, MAX_YEAR = 30827;

// One run of digits or one run of letters, never empty. Separators are not recorded, so the
// functions that read tokens cannot tell a slash from a space.
struct Token {
    bool number;
    std::u16string text; // digits, or letters in lower case
};

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Runs of digits and of letters; everything else separates them.
std::vector<Token> Tokens(const std::u16string& text) {
    std::vector<Token> tokens;
    for (size_t i = 0; i < text.size();) {
        const bool digit = IsDigit(text[i]);
        if (!digit && !IsLetter(text[i])) {
            ++i;
            continue;
        }
        // A change from digits to letters also ends a token, so 5th becomes the number 5 and the
        // word th.
        Token token{digit, {}};
        for (; i < text.size() && (digit ? IsDigit(text[i]) : IsLetter(text[i])); ++i)
            token.text += Lower(text[i]);
        tokens.push_back(token);
    }
    return tokens;
}

// Has no overflow check of its own: the callers check the length first and pass at most five
// digits.
int Number(const std::u16string& digits) {
    int value = 0;
    for (char16_t c : digits)
        value = value * 10 + (c - u'0');
    return value;
}

// The word is a name itself or its first three letters or more.
int NameIndex(const std::u16string& word, const char16_t* const* names, int count) {
    // Three letters are the least that tell the names apart: ma could be march or may, while mar
    // and may each match one.
    if (word.size() < 3)
        return -1;
    for (int i = 0; i < count; ++i) {
        const std::u16string name = names[i];
        if (word.size() <= name.size() && name.compare(0, word.size(), word) == 0)
            return i;
    }
    return -1;
}

// A cursor over the tokens of one text. A take that fails leaves the cursor where it was, so the
// caller may try another reading of the same token; a take that succeeds moves past exactly one
// token.
class Reader {
public:
    explicit Reader(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}
    bool AtEnd() const { return next_ == tokens_.size(); }
    // A number of minDigits to maxDigits digits.
    bool Take(size_t minDigits, size_t maxDigits, int* value) {
        if (AtEnd() || !tokens_[next_].number) return false;
        const std::u16string& digits = tokens_[next_].text;
        // The token is refused as a whole when its length is wrong; no part of a longer number is
        // taken.
        if (digits.size() < minDigits || digits.size() > maxDigits) return false;
        *value = Number(digits);
        ++next_;
        return true;
    }
    bool TakeWord(std::u16string* word) {
        if (AtEnd() || tokens_[next_].number) return false;
        *word = tokens_[next_++].text;
        return true;
    }
    bool PeekWord(std::u16string* word = nullptr) const {
        // False means either a number or the end, so a caller that needs to know a number follows
        // must also check AtEnd.
        if (AtEnd() || tokens_[next_].number) return false;
        if (word != nullptr) *word = tokens_[next_].text;
        return true;
    }
    // A run of digits alone, cut into the widths given (the last width may be 1 or 2 digits
    // shorter when `flexible` names it: a day written without padding).
    bool TakeDigitsCut(const int* widths, int flexible, int* values) {
        if (AtEnd() || !tokens_[next_].number) return false;
        const std::u16string& digits = tokens_[next_].text;
        size_t total = 0;
        for (int i = 0; i < 3; ++i) total += static_cast<size_t>(widths[i]);
        // The run must have the full length or be one digit short; the missing digit is then
        // charged to the field at index flexible. With widths 2, 2, 4 and flexible 0, 5032024 is
        // cut into 5, 03 and 2024.
        if (digits.size() != total && digits.size() != total - 1) return false;
        const bool shortDay = digits.size() == total - 1;
        size_t at = 0;
        for (int i = 0; i < 3; ++i) {
            const size_t width = static_cast<size_t>(widths[i]) - (shortDay && i == flexible ? 1 : 0);
            values[i] = Number(digits.substr(at, width));
            at += width;
        }
        ++next_;
        return true;
    }

private:
    std::vector<Token> tokens_;
    size_t next_ = 0;
};

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month is checked before it indexes kDays. 29 February passes for 2000 and 2024 but not for
// 1900 or 2023, where the limit stays 28.
bool ValidDate(int year, int month, int day) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < MIN_YEAR || year > MAX_YEAR || month < 1 || month > 12 || day < 1) return false;
    const int days = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    return day <= days;
}

// A format number outside the known ones is read as format 0, which also keeps the index into
// dateFormatLabels in range.
uint32_t DateFormat() {
    const uint32_t format = editorSettings.timeFlags & TIME_FLAG_DATE_MASK;
    return format < DATE_FORMAT_COUNT ? format : 0;
}

// The time format sits in the upper 16 bits of timeFlags and is not limited here, so those who
// index by it compare it with TIME_FORMAT_COUNT first.
uint32_t TimeFormat() { return editorSettings.timeFlags >> 16; }

// A day suffix (st, nd, rd, th) when one follows; a month name there is left for the month.
bool TakeDaySuffix(Reader* reader) {
    std::u16string word;
    // A missing suffix is accepted: the next token is a number or the text has ended.
    if (!reader->PeekWord(&word)) return true;
    for (const char16_t* suffix : kSuffixes)
        if (word == suffix) return reader->TakeWord(&word);
    // In 5 March 2024 the word after the day is march, which stays unread for TakeMonthName. A
    // word that is neither suffix nor month makes the date unreadable.
    return NameIndex(word, kMonths, 12) >= 0;
}

bool TakeMonthName(Reader* reader, int* month) {
    std::u16string word;
    if (!reader->TakeWord(&word)) return false;
    // Without a match the index is -1 and month becomes 0, but the false result stops the caller
    // from using it.
    const int index = NameIndex(word, kMonths, 12);
    *month = index + 1;
    return index >= 0;
}

// Year, month and day in the order of the date format.
bool ReadDatePart(Reader* reader, int* year, int* month, int* day) {
    const uint32_t format = DateFormat();
    // Numeric formats: the fields' order and widths (the day's 2 may be typed as 1).
    struct Numeric {
        uint32_t format;
        int order[3]; // 0 year, 1 month, 2 day
        int widths[3];
        int flexible;
    };
    static const Numeric kNumeric[] = {
        {0, {2, 1, 0}, {2, 2, 4}, 0}, {1, {2, 1, 0}, {2, 2, 4}, 0}, {2, {2, 1, 0}, {2, 2, 4}, 0},
        {4, {1, 2, 0}, {2, 2, 4}, 1}, {5, {1, 2, 0}, {2, 2, 4}, 1}, {6, {1, 2, 0}, {2, 2, 4}, 1},
        {13, {0, 1, 2}, {4, 2, 2}, 2}};
    for (const Numeric& numeric : kNumeric) {
        if (numeric.format != format) continue;
        int values[3] = {};
        // A date typed as one run of digits is tried first. With separators the first token is too
        // short for that, nothing is consumed, and the fields are then taken one token at a time.
        if (!reader->TakeDigitsCut(numeric.widths, numeric.flexible, values)) {
            // Indexed by field, not by position: a year may have four or five digits, a month or
            // day one or two.
            const size_t longest[3] = {5, 2, 2};
            for (int i = 0; i < 3; ++i) {
                const int field = numeric.order[i];
                if (!reader->Take(field == 0 ? 4 : 1, longest[field], &values[i])) return false;
            }
        }
        int* targets[3] = {year, month, day};
        // Values are in typed order, and order maps each to its field. For format 4 with 3/15/2024
        // the values 3, 15, 2024 go to month, day and year.
        for (int i = 0; i < 3; ++i) *targets[numeric.order[i]] = values[i];
        return true;
    }
    if (format == 3) // 5th March 2024
        return reader->Take(1, 2, day) && TakeDaySuffix(reader) && TakeMonthName(reader, month) &&
               reader->Take(4, 5, year);
    // Format 13 also satisfies this test but is numeric and has already returned from the table
    // loop.
    if (format >= 10) { // a weekday first, which the date itself decides
        std::u16string weekday;
        if (!reader->TakeWord(&weekday) || NameIndex(weekday, kWeekdays, 7) < 0) return false;
    }
    return TakeMonthName(reader, month) && reader->Take(1, 2, day) && TakeDaySuffix(reader) &&
           reader->Take(4, 5, year);
}

// Hours, minutes, optional seconds and milliseconds, then AM or PM where the format has them.
bool ReadTimePart(Reader* reader, SYSTEMTIME* parts) {
    int hour = 0, minute = 0, second = 0, milliseconds = 0;
    if (!reader->Take(1, 2, &hour) || !reader->Take(1, 2, &minute)) return false;
    // Seconds are read only if a number follows; a word here is left for the AM or PM check, so
    // 9:30 pm needs no seconds.
    if (!reader->AtEnd() && !reader->PeekWord()) {
        if (!reader->Take(1, 2, &second)) return false;
        if (!reader->AtEnd() && !reader->PeekWord() && !reader->Take(1, 3, &milliseconds)) return false;
    }
    // Time formats 0 and 1 are the twelve-hour ones and demand the half of the day. In the others
    // a typed pm stays unread, and ReadTypedDate then refuses the text.
    const bool twelveHour = TimeFormat() <= 1;
    if (twelveHour) {
        std::u16string half;
        if (!reader->TakeWord(&half) || (half != u"am" && half != u"pm" && half != u"a" && half != u"p"))
            return false;
        if (hour < 1 || hour > 12) return false;
        // The remainder turns 12 into 0 before the half is added: 12 am gives 0, 12 pm gives 12
        // and 3 pm gives 15.
        hour = hour % 12 + (half[0] == u'p' ? 12 : 0);
    }
    if (hour > 23 || minute > 59 || second > 59) return false;
    parts->wHour = static_cast<WORD>(hour);
    parts->wMinute = static_cast<WORD>(minute);
    parts->wSecond = static_cast<WORD>(second);
    parts->wMilliseconds = static_cast<WORD>(milliseconds);
    return true;
}

} // namespace

bool ReadTypedDate(const std::u16string& text, bool withTime, SYSTEMTIME* parts) {
    Reader reader(Tokens(text));
    int year = 0, month = 0, day = 0;
    // The date is validated before the casts to WORD below, since a five-digit year such as 99999
    // would not fit in 16 bits.
    if (!ReadDatePart(&reader, &year, &month, &day) || !ValidDate(year, month, day)) return false;
    SYSTEMTIME read{};
    read.wYear = static_cast<WORD>(year);
    read.wMonth = static_cast<WORD>(month);
    read.wDay = static_cast<WORD>(day);
    if (withTime && !reader.AtEnd() && !ReadTimePart(&reader, &read)) return false;
    // Leftover tokens refuse the text, including a time typed where only a date is wanted. parts
    // is written after this check, so a failure leaves the caller's value alone.
    if (!reader.AtEnd()) return false;
    *parts = read;
    return true;
}

bool TypedDateValue(const std::u16string& text, bool withTime, uint8_t* stored) {
    SYSTEMTIME parts{};
    if (!ReadTypedDate(text, withTime, &parts)) return false;
    // Noon lies half a day from either midnight; the integer division by FILETIME_DAY below drops
    // that half and leaves the day number.
    if (!withTime) parts.wHour = 12;
    FILETIME time{};
    if (!SystemTimeToFileTime(&parts, &time)) return false;
    if (withTime && (editorSettings.timeFlags & TIME_FLAG_LOCAL)) {
        // LocalFileTimeToFileTime does not allow its input and output to be the same object, hence
        // the copy.
        const FILETIME local = time;
        if (!LocalFileTimeToFileTime(&local, &time)) return false;
    }
    const uint64_t ticks = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    const uint64_t value = withTime ? ticks : ticks / FILETIME_DAY;
    // Writes the lowest byte first, whatever the machine's byte order. stored must have room for 8
    // bytes with a time and 4 without, and is untouched when an earlier step failed.
    for (int i = 0; i < (withTime ? 8 : 4); ++i) stored[i] = static_cast<uint8_t>(value >> (8 * i));
    return true;
}

std::u16string TypedDateText(const SYSTEMTIME& parts, bool withTime) {
    char16_t buffer[128] = {};
    FormatSystemDate(parts, buffer, 64);
    std::u16string text = buffer;
    if (!withTime) return text;
    // The last time format and any number beyond it get the hand-built H:mm:ss text below, so the
    // editor still shows a time that can be typed over.
    if (TimeFormat() < TIME_FORMAT_COUNT - 1) {
        char16_t time[64] = {};
        FormatSystemTime(parts, time, 64);
        return text + time;
    }
    // Built as narrow text because it holds just digits, colons and a space, which widen to
    // char16_t unchanged. 9 hours, 5 minutes and 7 seconds give 9:05:07 after the space.
    std::string time(1, ' ');
    time += std::to_string(parts.wHour);
    time += parts.wMinute < 10 ? ":0" : ":";
    time += std::to_string(parts.wMinute);
    time += parts.wSecond < 10 ? ":0" : ":";
    time += std::to_string(parts.wSecond);
    return text + std::u16string(time.begin(), time.end());
}

std::u16string TypedDateFormatName(bool withTime) {
    std::u16string name = dateFormatLabels[DateFormat()];
    if (!withTime) return name;
    const uint32_t time = TimeFormat();
    // Uses the same limit as TypedDateText, so the name given in messages matches the kind of time
    // shown.
    return name + u" " + (time < TIME_FORMAT_COUNT - 1 ? timeFormatLabels[time] : u"HH:mm:ss");
}

std::u16string UnreadableDateMessage(const std::u16string& text, bool withTime) {
    return u"The date \"" + text + u"\" cannot be read.\nType it as " + TypedDateFormatName(withTime) +
           u", or pick it from the calendar.";
}
