// Text of stored field values and their reading back (the field-type half of valuetext.h).
#include "editor/core/valuetext.h"

#include "platform/crt.h"
#include "quarnix.h"

#include <cstring>
#include <type_traits>

namespace {

// Field type codes, by the engine's names (BOOL_ and FILETIME_: the plain names are types).
using Q = CQuarnix;
// Short names let the switches below read like a list of types, and as constants they are valid
// case labels.
constexpr uint32_t ASTR = Q::ASTR, BOOL_ = Q::BOOL, USTR = Q::USTR, CHAR8 = Q::CHAR8, SBSTR = Q::SBSTR,
                   CHAR16 = Q::CHAR16, BSTR = Q::BSTR, INT8 = Q::INT8, SUB_TABLE = Q::SUB_TABLE, UINT8 = Q::UINT8,
                   PATTERN2D = Q::PATTERN2D, INT16 = Q::INT16, PATTERN3D = Q::PATTERN3D, UINT16 = Q::UINT16,
                   INT32 = Q::INT32, UINT32 = Q::UINT32, INT64 = Q::INT64, UINT64 = Q::UINT64, FLOAT32 = Q::FLOAT32,
                   FLOAT64 = Q::FLOAT64, DATE = Q::DATE, FILETIME_ = Q::FILETIME, OBJECTID = Q::OBJECTID,
                   ARRAY = Q::ARRAY, RECT = Q::RECT, OBJECTID64 = Q::OBJECTID64, CUBE = Q::CUBE;

// Characters offered to the date and time formatters, terminator included. The same number goes to
// Room and to the formatter, and the two must stay equal.
constexpr size_t kDateTextSize = 128;
constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

// Copies the bytes because stored values can lie at odd addresses, where reading through a typed
// pointer is not allowed.
template <class T> T Load(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}
template <class T> void Store(uint8_t* p, T value) {
    std::memcpy(p, &value, sizeof value);
}

// Where a text of up to `chars` characters (terminator included) is written: the scratch
// buffer when it is large enough, else the growable buffer, replaced with room to spare when
// it is too small.
struct Output {
    // All four belong to the caller. The growable pair is reached through pointers, so the caller
    // sees a replaced buffer and its new size and stays its owner; the buffer must be null or come
    // from new char16_t[].
    char16_t* scratch;
    size_t scratchSize;
    char16_t** growable;
    size_t* growableSize;

    char16_t* Growable(size_t chars) {
        // The old content is not carried over, and a text returned from this buffer earlier is
        // gone once it is replaced. A request for 100 characters allocates 166, which saves new
        // allocations when the next texts are slightly longer.
        if (*growable == nullptr || *growableSize < chars) {
            delete[] *growable;
            size_t size = chars + chars / 2 + 16;
            *growable = new char16_t[size];
            *growableSize = size;
        }
        return *growable;
    }
    // For texts of a small known size. The result may be either buffer, so callers must use the
    // returned pointer and not assume scratch.
    char16_t* Room(size_t chars) {
        return chars <= scratchSize ? scratch : Growable(chars);
    }
};

// Bytes available from the cursor; 0 without a stored value.
size_t Available(const uint8_t* cursor, const uint8_t* end) {
    // Also gives 0 when the cursor is at or past end, so the difference never wraps round to a
    // huge size.
    return cursor != nullptr && end > cursor ? static_cast<size_t>(end - cursor) : 0;
}

// Each byte as two upper-case hexadecimal digits, separated by single spaces.
const char16_t* HexText(Output& out, const uint8_t* bytes, size_t count) {
    // Three characters a byte cover two digits and a blank; the 1 leaves room for the terminator,
    // which is all that is written when count is 0.
    char16_t* text = out.Growable(count * 3 + 1);
    char16_t* p = text;
    for (size_t i = 0; i < count; ++i) {
        if (i != 0)
            *p++ = u' ';
        *p++ = kHexDigits[bytes[i] >> 4];
        *p++ = kHexDigits[bytes[i] & 15];
    }
    *p = 0;
    return text;
}

// A value with a length prefix of `prefix` bytes that counts itself: the bytes after the
// prefix, bounded by end; the cursor moves over the whole value, at most to end.
template <class Prefix>
const uint8_t* PrefixedValue(const uint8_t** cursor, const uint8_t* end, size_t* count) {
    const uint8_t* value = *cursor;
    size_t available = Available(value, end);
    // Too few bytes even for the prefix: the cursor takes what is left and the value counts as
    // empty.
    if (available < sizeof(Prefix)) {
        *cursor = value + available;
        *count = 0;
        return value;
    }
    size_t n = Load<Prefix>(value);
    // The prefix includes its own size, so a 4-byte prefix holding 10 means 6 bytes of data. A
    // smaller number than the prefix itself is raised to it, which gives an empty value, keeps the
    // subtraction below from wrapping and makes the cursor move forward.
    if (n < sizeof(Prefix))
        n = sizeof(Prefix);
    // A length that reaches past the data is cut back to what is there.
    if (n > available)
        n = available;
    *cursor = value + n;
    *count = n - sizeof(Prefix);
    return value + sizeof(Prefix);
}

const char16_t* PatternText(Output& out, const uint8_t** cursor, const uint8_t* end, int dimensions) {
    size_t count;
    const uint8_t* data = PrefixedValue<uint32_t>(cursor, end, &count);
    // Bytes after the last whole point are ignored.
    size_t points = count / (4 * dimensions);
    // "(" + up to 11 characters per number, separators, ")\n".
    char16_t* text = out.Growable(points * (13 * dimensions + 3) + 1);
    char16_t* p = text;
    // The same formula as the allocation above, 29 characters for a 2D point and 42 for a 3D one.
    // The longest points take 26 and 38 with their line feed, so the print is never cut and
    // written is not negative.
    size_t room = points * (13 * dimensions + 3) + 1;
    *p = 0;
    for (size_t i = 0; i < points; ++i) {
        const uint8_t* point = data + i * 4 * dimensions;
        int written = dimensions == 2
                          ? crt::swprintf(p, room, u"(%d,%d)\n", Load<int32_t>(point), Load<int32_t>(point + 4))
                          : crt::swprintf(p, room, u"(%d,%d,%d)\n", Load<int32_t>(point),
                                          Load<int32_t>(point + 4), Load<int32_t>(point + 8));
        p += written;
        room -= written;
    }
    // Without points p is still at the start, and p[-1] would lie before the buffer.
    if (p != text)
        p[-1] = 0; // the final line feed
    return text;
}

// "%.12f" without trailing zeros and a trailing point; texts of any magnitude fit.
const char16_t* FloatText(Output& out, double value) {
    // The largest double has 309 digits before the point; with sign, point, 12 decimals and
    // terminator that is 324 characters.
    char16_t text[400];
    int length = crt::swprintf(text, 400, u"%.12f", value);
    if (length < 0)
        length = static_cast<int>(crt::wcslen(text));
    // Zeros are removed only when there is a point, because otherwise they would belong to the
    // whole number. 1.5 is printed as "1.500000000000" and becomes "1.5"; 2 loses its point as
    // well and becomes "2".
    if (crt::wcschr(text, u'.') != nullptr) {
        while (length > 0 && text[length - 1] == u'0')
            --length;
        if (length > 0 && text[length - 1] == u'.')
            --length;
    }
    text[length] = 0;
    // The text is built locally first so that the request has its final length, and short results
    // can use the scratch buffer.
    char16_t* room = out.Room(length + 1);
    std::memcpy(room, text, (length + 1) * sizeof(char16_t));
    return room;
}

// A missing or cut value shows as "0". The 24 characters are enough for the longest number, 20
// characters and the terminator.
template <class T> const char16_t* IntegerText(Output& out, const uint8_t** cursor, const uint8_t* end) {
    T value = 0;
    if (Available(*cursor, end) >= sizeof(T)) {
        value = Load<T>(*cursor);
        *cursor += sizeof(T);
    } else if (*cursor != nullptr) {
        *cursor = end; // a cut value reads as none
    }
    char16_t* text = out.Room(24);
    // Chosen by the type's sign when compiled, so that UINT64 values from 2^63 on do not print as
    // negative.
    if constexpr (std::is_signed_v<T>)
        crt::swprintf(text, 24, u"%lld", static_cast<long long>(value));
    else
        crt::swprintf(text, 24, u"%llu", static_cast<unsigned long long>(value));
    return text;
}

// Reads a fixed-size value when the whole of it lies before end; moves the cursor.
template <class T> bool TakeFixed(const uint8_t** cursor, const uint8_t* end, T* value) {
    // On failure *value is left untouched, which is why callers set it to 0 beforehand. A cut
    // value also moves the cursor to end, so no later field is read from the middle of it.
    if (Available(*cursor, end) < sizeof(T)) {
        if (*cursor != nullptr)
            *cursor = end;
        return false;
    }
    *value = Load<T>(*cursor);
    *cursor += sizeof(T);
    return true;
}

// One stored character as a text of one character.
template <class T> const char16_t* CharacterText(Output& out, const uint8_t** cursor, const uint8_t* end) {
    T value = 0;
    char16_t* text = out.Room(2);
    // A stored zero and a missing value both give the empty text.
    text[0] = TakeFixed(cursor, end, &value) ? static_cast<char16_t>(value) : u'\0';
    text[1] = 0;
    return text;
}

// The result can be a literal, the scratch buffer or the growable one, so callers must neither
// write to it nor free it.
const char16_t* FixedFieldText(uint32_t type, Output& out, const uint8_t** cursor, const uint8_t* end) {
    switch (type) {
    case BOOL_: {
        uint8_t value = 0;
        TakeFixed(cursor, end, &value);
        // Only bit 0 counts: a stored 2 shows as "False".
        return value & 1 ? u"True" : u"False";
    }
    case CHAR8: return CharacterText<uint8_t>(out, cursor, end);
    case CHAR16: return CharacterText<uint16_t>(out, cursor, end);
    case INT8: return IntegerText<int8_t>(out, cursor, end);
    case UINT8: return IntegerText<uint8_t>(out, cursor, end);
    case INT16: return IntegerText<int16_t>(out, cursor, end);
    case UINT16: return IntegerText<uint16_t>(out, cursor, end);
    case INT32: return IntegerText<int32_t>(out, cursor, end);
    case UINT32: case OBJECTID: return IntegerText<uint32_t>(out, cursor, end);
    case INT64: return IntegerText<int64_t>(out, cursor, end);
    case UINT64: case OBJECTID64: return IntegerText<uint64_t>(out, cursor, end);
    case FLOAT32: {
        float value = 0;
        TakeFixed(cursor, end, &value);
        // The float is widened to double first, so its rounding becomes visible: 0.1f shows as
        // "0.10000000149".
        return FloatText(out, value);
    }
    case FLOAT64: {
        double value = 0;
        TakeFixed(cursor, end, &value);
        return FloatText(out, value);
    }
    case DATE: {
        uint32_t day = 0;
        TakeFixed(cursor, end, &day);
        return FormatDayNumber(day, out.Room(kDateTextSize), kDateTextSize);
    }
    case FILETIME_: {
        // A missing or cut value is formatted as time 0.
        uint64_t value = 0;
        TakeFixed(cursor, end, &value);
        FILETIME time{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
        return FormatFileTime(time, out.Room(kDateTextSize), kDateTextSize);
    }
    case RECT: case CUBE: {
        int32_t v[6];
        size_t count = type == RECT ? 4 : 6;
        // A box is read whole or not at all; a cut one gives an empty text and uses up the
        // remaining bytes.
        if (Available(*cursor, end) < count * 4) {
            if (*cursor != nullptr)
                *cursor = end;
            return u"";
        }
        std::memcpy(v, *cursor, count * 4);
        *cursor += count * 4;
        // Six numbers of 11 characters, 9 characters of punctuation and the terminator make 76.
        char16_t* text = out.Room(80);
        if (type == RECT)
            crt::swprintf(text, 80, u"(%d,%d) (%d,%d)", v[0], v[1], v[2], v[3]);
        else
            crt::swprintf(text, 80, u"(%d,%d,%d) (%d,%d,%d)", v[0], v[1], v[2], v[3], v[4], v[5]);
        return text;
    }
    // The cursor stays where it was, since the size of an unknown type is not known.
    default: return u"<Unknown>";
    }
}

const char16_t* AnsiText(Output& out, const uint8_t** cursor, const uint8_t* end) {
    const uint8_t* value = *cursor;
    size_t available = Available(value, end);
    // The search is limited to the available bytes, so a string without a terminator ends at end.
    // The cursor steps over the terminator only when there is one.
    const uint8_t* stop = static_cast<const uint8_t*>(std::memchr(value, 0, available));
    size_t count = stop != nullptr ? static_cast<size_t>(stop - value) : available;
    *cursor = value + (stop != nullptr ? count + 1 : count);
    char16_t* text = out.Growable(count + 2);
    // Each byte becomes the character of the same value, with no code page involved; ReadAnsi
    // reverses this.
    for (size_t i = 0; i < count; ++i)
        text[i] = value[i];
    text[count] = 0;
    return text;
}

// The stored characters themselves when they are aligned and terminated before end; else a
// copy, so that nothing past the object is read.
const char16_t* WideText(Output& out, const uint8_t** cursor, const uint8_t* end) {
    const uint8_t* value = *cursor;
    // Counted in whole units; an odd last byte cannot hold a terminator and is skipped when the
    // cursor moves to end.
    size_t units = Available(value, end) / 2;
    size_t count = 0;
    while (count < units && Load<uint16_t>(value + count * 2) != 0)
        ++count;
    bool terminated = count < units;
    *cursor = terminated ? value + (count + 1) * 2 : end;
    // This pointer leads into the stored object itself, so the text is valid only while that
    // memory stays in place and unchanged.
    if (terminated && reinterpret_cast<uintptr_t>(value) % alignof(char16_t) == 0)
        return reinterpret_cast<const char16_t*>(value);
    char16_t* text = out.Growable(count + 1);
    std::memcpy(text, value, count * 2);
    text[count] = 0;
    return text;
}

// ---- Reading -----------------------------------------------------------------------------

int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    // Tells PackHex to skip the character.
    return -1;
}

// Hexadecimal digits two to a byte (first digit the high half), other characters skipped; a
// final single digit makes a byte of its own.  Returns the bytes stored.
size_t PackHex(const char16_t* text, uint8_t* out, size_t room) {
    size_t stored = 0;
    int high = -1;
    // Blanks do not separate bytes, they are just passed over: "0A FF" gives 0A FF, and "1 2 3"
    // gives 12 03. Input beyond room is ignored.
    for (const char16_t* p = text; *p != 0 && stored < room; ++p) {
        int digit = HexValue(*p);
        if (digit < 0)
            continue;
        if (high < 0) {
            high = digit;
        } else {
            out[stored++] = static_cast<uint8_t>(high << 4 | digit);
            high = -1;
        }
    }
    if (high >= 0 && stored < room)
        out[stored++] = static_cast<uint8_t>(high);
    return stored;
}

// A signed decimal number saturated to 32 bits; *p moves past it.
int32_t ReadInt32(const char16_t** p) {
    const char16_t* stop;
    // The number is read with 64 bits so that the overflow can be seen and limited: 3000000000
    // becomes 2147483647 instead of a negative number.
    int64_t value = crt::wcstoll(*p, &stop, 10);
    *p = stop;
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
}

// Reads "(%d,%d) (%d,%d)"-style text: a space in the pattern matches any white space, 'n' one
// signed decimal number (saturated to 32 bits), anything else itself.  Returns the numbers read.
size_t ScanNumbers(const char16_t* text, const char* pattern, int32_t* values) {
    // Stops at the first mismatch and reports what it has read until then. "(1,2)(3,4)" gives 4
    // numbers, as the blank may match nothing, and "(1,2) (3" gives 3. values needs a place for
    // each 'n' in the pattern.
    size_t count = 0;
    const char16_t* p = text;
    for (const char* f = pattern; *f != 0; ++f) {
        if (*f == ' ') {
            while (crt::iswspace(*p))
                ++p;
        } else if (*f == 'n') {
            while (crt::iswspace(*p))
                ++p;
            // A digit must follow the optional sign, otherwise a text without a number would be
            // counted as a 0.
            const char16_t* q = p + (*p == u'-' || *p == u'+');
            if (*q < u'0' || *q > u'9')
                return count;
            values[count++] = ReadInt32(&p);
        } else {
            if (*p != static_cast<char16_t>(*f))
                return count;
            ++p;
        }
    }
    return count;
}

uint32_t ReadPattern(const char16_t* text, uint8_t* destination, uint32_t room, int dimensions) {
    // The first 4 bytes are kept for the length, which is written last, when the number of points
    // is known.
    if (room < 4)
        return 0;
    size_t pointSize = 4 * dimensions;
    // Rounded down to whole points: a room of 30 leaves 26 bytes, which is 3 points or 6 numbers
    // in 2D. This also guarantees space for the zeros that complete the last point.
    size_t capacity = (room - 4) / pointSize * dimensions; // whole points only
    size_t numbers = 0;
    for (const char16_t* p = text; *p != 0 && numbers < capacity;) {
        // Numbers are picked out whatever stands between them, so brackets, commas and line ends
        // are all optional. A minus counts only directly before a digit.
        bool starts = (*p >= u'0' && *p <= u'9') || (*p == u'-' && p[1] >= u'0' && p[1] <= u'9');
        if (!starts) {
            ++p;
            continue;
        }
        Store<int32_t>(destination + 4 + numbers * 4, ReadInt32(&p));
        ++numbers;
    }
    // Rounded up: "1,2,3" in 2D makes 2 points, the missing fourth number becomes 0 and the length
    // is 4 + 16 = 20. The length includes the prefix, as PrefixedValue expects.
    size_t points = (numbers + dimensions - 1) / dimensions;
    // A partial last point gets zero for its missing coordinates.
    for (size_t i = numbers; i < points * dimensions; ++i)
        Store<int32_t>(destination + 4 + i * 4, 0);
    uint32_t length = static_cast<uint32_t>(4 + points * pointSize);
    Store<uint32_t>(destination, length);
    return length;
}

// Returns the bytes stored, or 0 with the destination untouched when the value does not fit.
// Despite the name it stores FLOAT32 and FLOAT64 values too.
template <class T> uint32_t StoreInteger(uint8_t* destination, uint32_t room, T value) {
    if (room < sizeof(T))
        return 0;
    Store<T>(destination, value);
    return sizeof(T);
}

uint32_t ReadAnsi(const char16_t* text, uint8_t* destination, uint32_t room) {
    size_t length = crt::wcslen(text);
    // A text that is too long is refused as a whole, whereas ReadWide shortens it. The check also
    // makes sure of the one byte that the empty string below needs.
    if (room < length + 1)
        return 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] > 0xFF) {
            // Characters before this one may already be written; the zero in the first byte hides
            // them. FirstUnstorableCharacter finds such a character without changing anything.
            destination[0] = 0; // not convertible: an empty string
            return 1;
        }
        destination[i] = static_cast<uint8_t>(text[i]);
    }
    destination[length] = 0;
    return static_cast<uint32_t>(length + 1);
}

uint32_t ReadWide(const char16_t* text, uint8_t* destination, uint32_t room) {
    if (room < 2)
        return 0;
    size_t units = 0;
    // Two bytes are set aside for the terminator, so a shortened text is terminated as well: a
    // room of 7 holds 2 units and the terminator, 6 bytes.
    size_t limit = (room - 2) / 2;
    while (units < limit && text[units] != 0) {
        Store<uint16_t>(destination + units * 2, text[units]);
        ++units;
    }
    Store<uint16_t>(destination + units * 2, 0);
    return static_cast<uint32_t>(units * 2 + 2);
}

template <class Prefix> uint32_t ReadPrefixedHex(const char16_t* text, uint8_t* destination, uint32_t room) {
    if (room < sizeof(Prefix))
        return 0;
    size_t limit = room - sizeof(Prefix);
    // The length has to fit its own prefix: with 16 bits at most 65533 data bytes are taken, which
    // makes 65535 with the prefix. The cast is needed because ~ works on a promoted int and would
    // otherwise give -1.
    if (limit > static_cast<Prefix>(~Prefix(0)) - sizeof(Prefix))
        limit = static_cast<Prefix>(~Prefix(0)) - sizeof(Prefix);
    size_t stored = PackHex(text, destination + sizeof(Prefix), limit);
    Store<Prefix>(destination, static_cast<Prefix>(stored + sizeof(Prefix)));
    return static_cast<uint32_t>(stored + sizeof(Prefix));
}

uint32_t ReadArray(const char16_t* text, uint32_t length, uint8_t* destination, uint32_t room) {
    if (room < length)
        return 0;
    // An array has a fixed length, so a short text leaves the remaining bytes zero, and PackHex
    // stops at length when the text is longer.
    std::memset(destination, 0, length);
    const char16_t* p = text;
    while (crt::iswspace(*p))
        ++p;
    // The mark must be stepped over here because B is itself a hexadecimal digit and PackHex would
    // store it: "Bx0AFF" gives 0A FF.
    if ((p[0] == u'B' || p[0] == u'b') && (p[1] == u'x' || p[1] == u'X'))
        p += 2;
    PackHex(p, destination, length);
    return length;
}

uint32_t ReadBox(const char16_t* text, uint8_t* destination, uint32_t room, bool cube) {
    size_t count = cube ? 6 : 4;
    if (room < count * 4)
        return 0;
    // Starts as zeros, and only the numbers actually read are copied. An incomplete text such as
    // "(1,2) (3" leaves 1, 2, 3, 0 in the destination, but the return of 0 reports it as not read.
    int32_t values[6] = {};
    std::memset(destination, 0, count * 4);
    size_t read = ScanNumbers(text, cube ? "(n,n,n) (n,n,n)" : "(n,n) (n,n)", values);
    std::memcpy(destination, values, read * 4);
    return read == count ? static_cast<uint32_t>(count * 4) : 0;
}

} // namespace

// Formats the value at *cursor and moves the cursor behind it, so the fields of a row can be read
// one after another. The text may lie in a literal, in either buffer or in the stored object; it
// must be used or copied before the buffers are used again or the object changes.
const char16_t* FormatFieldValue(uint32_t type, uint32_t fieldLength, const uint8_t** cursor,
                                 const uint8_t* end, char16_t* scratch, size_t scratchSize,
                                 char16_t** growable, size_t* growableSize) {
    Output out{scratch, scratchSize, growable, growableSize};
    const uint8_t* none = nullptr;
    // Callers without a stored value may pass no cursor at all; a local null one saves every
    // helper a second test.
    if (cursor == nullptr)
        cursor = &none;
    // The variable readers need a real address, so they are called only with a stored value. The
    // fixed ones handle null themselves through Available.
    bool stored = *cursor != nullptr;
    switch (type) {
    case ASTR: return stored ? AnsiText(out, cursor, end) : u"";
    case USTR: return stored ? WideText(out, cursor, end) : u"";
    case SBSTR: case BSTR: {
        if (!stored)
            return u"";
        size_t count;
        const uint8_t* data = type == SBSTR ? PrefixedValue<uint16_t>(cursor, end, &count)
                                            : PrefixedValue<uint32_t>(cursor, end, &count);
        return HexText(out, data, count);
    }
    case SUB_TABLE: {
        if (stored) {
            // The value is read only to move the cursor past the nested rows; its bytes are not
            // shown.
            size_t count;
            PrefixedValue<uint32_t>(cursor, end, &count);
        }
        return u"<Click to Edit>";
    }
    case PATTERN2D: case PATTERN3D:
        return stored ? PatternText(out, cursor, end, type == PATTERN2D ? 2 : 3) : u"";
    case ARRAY: {
        if (!stored) {
            // Without a stored value the array shows as zeros in its full length, for example "00
            // 00 00" for 3 bytes, in the same layout as HexText.
            char16_t* text = out.Growable(fieldLength * 3 + 1);
            char16_t* p = text;
            for (uint32_t i = 0; i < fieldLength; ++i) {
                if (i != 0)
                    *p++ = u' ';
                *p++ = u'0';
                *p++ = u'0';
            }
            *p = 0;
            return text;
        }
        // A cut array shows only the bytes that are present.
        size_t count = fieldLength < Available(*cursor, end) ? fieldLength : Available(*cursor, end);
        const uint8_t* data = *cursor;
        *cursor += count;
        return HexText(out, data, count);
    }
    default: return FixedFieldText(type, out, cursor, end);
    }
}

// Returns the number of bytes written, prefix or terminator included. 0 means that nothing usable
// was stored: too little room, an incomplete box or an unknown type.
uint32_t ParseFieldValue(uint32_t type, uint32_t fieldLength, const char16_t* text, uint8_t* destination,
                         uint32_t room) {
    if (text == nullptr)
        text = u"";
    switch (type) {
    case ASTR: return ReadAnsi(text, destination, room);
    // Any text other than "true", in upper or lower case, stores 0; this matches the "True" and
    // "False" that FormatFieldValue shows.
    case BOOL_: return StoreInteger<uint8_t>(destination, room, crt::_wcsicmp(text, u"true") == 0 ? 1 : 0);
    case USTR: return ReadWide(text, destination, room);
    case CHAR8: return StoreInteger<uint8_t>(destination, room, text[0] <= 0xFF ? static_cast<uint8_t>(text[0]) : 0);
    case SBSTR: return ReadPrefixedHex<uint16_t>(text, destination, room);
    case CHAR16: return StoreInteger<uint16_t>(destination, room, text[0]);
    case BSTR: case SUB_TABLE: return ReadPrefixedHex<uint32_t>(text, destination, room);
    // Signed and unsigned share one store because only the low 8 bits are kept: -1 and 255 both
    // store 0xFF.
    case INT8: case UINT8: return StoreInteger<uint8_t>(destination, room, static_cast<uint8_t>(crt::_wtoi(text)));
    case PATTERN2D: return ReadPattern(text, destination, room, 2);
    case PATTERN3D: return ReadPattern(text, destination, room, 3);
    case INT16: case UINT16:
        return StoreInteger<uint16_t>(destination, room, static_cast<uint16_t>(crt::_wtoi(text)));
    case INT32: return StoreInteger<int32_t>(destination, room, crt::_wtoi(text));
    case UINT32: case OBJECTID:
        // Read with 64 bits, since values above 2147483647 do not fit the 32-bit conversion.
        return StoreInteger<uint32_t>(destination, room, static_cast<uint32_t>(crt::_wtoi64(text)));
    case INT64: return StoreInteger<int64_t>(destination, room, crt::_wtoi64(text));
    case UINT64: case OBJECTID64:
        // Unsigned reading, so that every value the grid shows reads back (a signed 64-bit
        // conversion would stop at 2^63 - 1).
        return StoreInteger<uint64_t>(destination, room, crt::wcstoull(text, nullptr, 10));
    case FLOAT32: return StoreInteger<float>(destination, room, static_cast<float>(crt::wcstod(text, nullptr)));
    case FLOAT64: return StoreInteger<double>(destination, room, crt::wcstod(text, nullptr));
    case DATE: {
        uint32_t day = 0;
        // A text that is not a date stores day 0 instead of failing the call.
        if (ParseDayNumberW(text, &day) != 0)
            day = 0;
        return StoreInteger<uint32_t>(destination, room, day);
    }
    case FILETIME_: {
        if (room < 8)
            return 0;
        FILETIME time;
        // The parser starts from the bytes already in the destination, so these 8 bytes must be
        // initialized before the call. If parsing fails they are replaced by time 0.
        std::memcpy(&time, destination, 8);
        if (ParseFileTimeW(text, &time) != 0)
            time = FILETIME{0, 0};
        std::memcpy(destination, &time, 8);
        return 8;
    }
    case ARRAY: return ReadArray(text, fieldLength, destination, room);
    case RECT: return ReadBox(text, destination, room, false);
    case CUBE: return ReadBox(text, destination, room, true);
    default: return 0;
    }
}

// Only the 8-bit text types can refuse a character, so other types give 0, which here means that
// everything can be stored. It applies the same limit of 0xFF as ReadAnsi and the CHAR8 case of
// ParseFieldValue.
char32_t FirstUnstorableCharacter(uint32_t type, const char16_t* text) {
    if (text == nullptr || (type != ASTR && type != CHAR8))
        return 0;
    for (const char16_t* at = text; *at != 0; ++at) {
        if (*at > 0xFF) {
            // A surrogate pair is reported as the one character the user sees. at[1] can be read
            // because *at is not the terminator.
            if (*at >= 0xD800 && *at < 0xDC00 && at[1] >= 0xDC00 && at[1] < 0xE000)
                return 0x10000 + ((char32_t{*at} - 0xD800) << 10) + (at[1] - 0xDC00);
            return *at;
        }
        if (type == CHAR8)
            break; // only the first character is stored
    }
    return 0;
}

std::u16string CharacterText(char32_t character) {
    char16_t shown[3] = {};
    // Splits the code into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives D83D and
    // DE00. The array's third place stays zero and ends the string in both cases.
    if (character >= 0x10000) {
        shown[0] = static_cast<char16_t>(0xD800 + ((character - 0x10000) >> 10));
        shown[1] = static_cast<char16_t>(0xDC00 + ((character - 0x10000) & 0x3FF));
    } else {
        shown[0] = static_cast<char16_t>(character);
    }
    char16_t code[16];
    // At least four digits, as is usual for Unicode: the euro sign gives U+20AC, and longer codes
    // keep all their digits.
    crt::swprintf(code, 16, u"U+%04X", static_cast<unsigned>(character));
    std::u16string text = u"\"";
    text += shown;
    text += u"\" (";
    text += code;
    text += u")";
    return text;
}

std::u16string UnstorableCharacterMessage(const char16_t* fieldName, char32_t character) {
    // A null name is replaced by an empty text because a std::u16string must not be built from a
    // null pointer.
    return u"The field \"" + std::u16string(fieldName != nullptr ? fieldName : u"") +
           u"\" holds 8-bit characters only and cannot store the character " + CharacterText(character) +
           u".\nThe field keeps its value.";
}
