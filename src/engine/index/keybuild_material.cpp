// B+Tree key material: the bytes each segment contributes, the length that the key format
// counts for variable-length keys, and the assembly of the key words.  Shared by the keys
// built from objects and the search keys built from caller values, so that both give the same
// key for the same field values.
#include "core/keytree.h"
#include "core/objbuf.h"
#include "core/result.h"
#include "core/table.h"
#include "index/keybuild.h"
#include "platform/crt.h"
#include "core/keypool.h"

#include <cstring>
#include <new>

using Field = CQuarnix::SchemaField;

namespace keybuild {

namespace {

// Key material under construction: bytes packed into zeroed words, the first byte of each
// group of four in the word's most significant byte.  Bytes past the capacity are counted but
// not stored, so a build that does not fit still yields the exact length.  The last bytes
// written are also kept apart from the words so that the separator rules see them past the
// capacity too.
class Material {
public:
    Material(uint32_t* words, uint64_t capacity) : words_(words), capacity_(capacity) {}

    void Put(uint8_t byte) {
        if (length_ < capacity_) words_[length_ >> 2] |= static_cast<uint32_t>(byte) << Shift(length_);
        ++length_;
        tail_ = (tail_ << 8) | byte;
        if (tailCount_ < 8) ++tailCount_;
    }
    // The low `bytes` bytes of value (1 to 8), most significant first: what Put of each byte
    // gives, a whole word at a time when they start a word and fit.
    void PutNumber(uint64_t value, uint32_t bytes) {
        if ((bytes == 4 || bytes == 8) && (length_ & 3) == 0 && length_ + bytes <= capacity_) {
            if (bytes == 8) words_[length_ >> 2] |= static_cast<uint32_t>(value >> 32);
            words_[(length_ + bytes - 4) >> 2] |= static_cast<uint32_t>(value);
            length_ += bytes;
            tail_ = bytes == 8 ? value : (tail_ << 32) | static_cast<uint32_t>(value);
            tailCount_ = tailCount_ + bytes < 8 ? tailCount_ + bytes : 8;
            return;
        }
        for (uint32_t k = bytes; k-- > 0;) Put(static_cast<uint8_t>(value >> (8 * k)));
    }
    // Whether the last count bytes (1 or 2), read as a big-endian number, equal value.
    bool EndsWith(uint32_t count, uint32_t value) const {
        return tailCount_ >= count && (tail_ & ((1ull << (8 * count)) - 1)) == value;
    }
    // Takes the last count bytes back.
    void Drop(uint32_t count) {
        for (; count && length_; --count) {
            --length_;
            if (length_ < capacity_) words_[length_ >> 2] &= ~(0xFFu << Shift(length_));
            tail_ >>= 8;
            if (tailCount_) --tailCount_;
        }
    }
    uint64_t Length() const { return length_; }
    bool Overflow() const { return length_ > capacity_; }

private:
    static uint32_t Shift(uint64_t position) { return 24 - 8 * static_cast<uint32_t>(position & 3); }

    uint32_t* words_;
    uint64_t capacity_;
    uint64_t length_ = 0;
    uint64_t tail_ = 0;
    uint32_t tailCount_ = 0;
};

// Writes the low `bytes` bytes of value, most significant first; flipTop inverts the top bit
// of the first byte (signed types), descending then inverts every byte.
void PutBigEndian(Material& out, uint64_t value, uint32_t bytes, bool flipTop, bool descending) {
    if (flipTop && bytes != 0) value ^= uint64_t{0x80} << (8 * (bytes - 1));
    if (descending) value = ~value;
    out.PutNumber(value, bytes);
}

template <uint32_t Bytes> uint64_t ReadLittleEndianOf(const uint8_t* p) {
    uint64_t value = 0;
    for (uint32_t k = 0; k < Bytes; ++k) value |= static_cast<uint64_t>(p[k]) << (8 * k);
    return value;
}

uint64_t ReadLittleEndian(const uint8_t* p, uint32_t bytes) {
    switch (bytes) {
        case 8: return ReadLittleEndianOf<8>(p);
        case 4: return ReadLittleEndianOf<4>(p);
        case 2: return ReadLittleEndianOf<2>(p);
        default: break;
    }
    uint64_t value = 0;
    for (uint32_t k = 0; k < bytes; ++k) value |= static_cast<uint64_t>(p[k]) << (8 * k);
    return value;
}

bool IsContinuation(uint32_t byte) {
    return (byte & 0xC0) == 0x80;
}
bool IsLowSurrogate(uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}
bool IsHighSurrogate(uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsAsciiDigit(uint32_t unit) {
    return unit >= '0' && unit <= '9';
}

// The segment-mode bits that text processing reads.
struct TextMode {
    bool descending;
    bool inverted;
    bool upper;
    bool lower;
    bool removeSpaces;
    uint32_t charClass;   // 0, DIGITS_ONLY, ALPHA_ONLY or ALPHA_NUMERIC_ONLY
    uint32_t numberBytes; // 0, or 2, 4, 8 for the naturalised sizes

    explicit TextMode(uint32_t mode)
        : descending(mode & CQuarnix::DESCENDING), inverted(mode & CQuarnix::INVERTED),
          upper(mode & CQuarnix::TO_UPPER_CASE), lower(!upper && (mode & CQuarnix::TO_LOWER_CASE)),
          removeSpaces(mode & CQuarnix::REMOVE_WHITE_SPACES), charClass(mode & 0xC0),
          numberBytes((mode & 0x300) ? 1u << ((mode & 0x300) >> 8) : 0) {}
};

// One text value: 8-bit (ASTR, units are bytes) or UTF-16 (USTR, units are 16-bit), units
// counted without the terminator.  Characters: ASTR a UTF-8 lead byte with its continuation
// bytes (2 to 4 bytes), any other byte alone; USTR every unit alone, except a unit of
// DC00-DFFF directly followed by one of D800-DBFF, which form one character written later unit
// first.  Only single-unit characters have a class, count as white space or change case; the
// classes and case come from the platform layer's own tables.
class Text {
public:
    Text(bool wide, const uint8_t* start, uint32_t units) : wide_(wide), p_(start), units_(units) {}

    uint32_t Units() const { return units_; }
    uint32_t Unit(uint32_t i) const {
        if (!wide_) return p_[i];
        uint16_t unit;
        std::memcpy(&unit, p_ + 2 * static_cast<size_t>(i), sizeof(unit));
        return unit;
    }
    // Units of the character that starts at unit i.
    uint32_t SizeAt(uint32_t i) const {
        const uint32_t first = Unit(i);
        const uint32_t left = units_ - i;
        if (wide_) return IsLowSurrogate(first) && left >= 2 && IsHighSurrogate(Unit(i + 1)) ? 2 : 1;
        uint32_t size = 1;
        if ((first & 0xE0) == 0xC0)
            size = 2;
        else if ((first & 0xF0) == 0xE0)
            size = 3;
        else if ((first & 0xF8) == 0xF0)
            size = 4;
        if (size > left) return 1;
        for (uint32_t k = 1; k < size; ++k)
            if (!IsContinuation(Unit(i + k))) return 1;
        return size;
    }
    // The first unit of the character that ends at unit j, read backwards.
    uint32_t StartBefore(uint32_t j) const {
        const uint32_t last = Unit(j);
        if (wide_) return IsHighSurrogate(last) && j >= 1 && IsLowSurrogate(Unit(j - 1)) ? j - 1 : j;
        if (!IsContinuation(last)) return j;
        if (j >= 1 && (Unit(j - 1) & 0xE0) == 0xC0) return j - 1;
        if (j >= 2 && IsContinuation(Unit(j - 1)) && (Unit(j - 2) & 0xF0) == 0xE0) return j - 2;
        if (j >= 3 && IsContinuation(Unit(j - 1)) && IsContinuation(Unit(j - 2)) &&
            (Unit(j - 3) & 0xF8) == 0xF0)
            return j - 3;
        return j;
    }

    bool InClass(uint32_t charClass, uint32_t start, uint32_t size) const {
        if (size != 1) return false;
        const uint32_t c = Unit(start);
        switch (charClass) {
            case CQuarnix::DIGITS_ONLY:
                return wide_ ? crt::iswdigit(static_cast<char16_t>(c)) : crt::isdigit(static_cast<int>(c));
            case CQuarnix::ALPHA_ONLY:
                return wide_ ? crt::iswalpha(static_cast<char16_t>(c)) : crt::isalpha(static_cast<int>(c));
            default:
                return wide_ ? crt::iswalnum(static_cast<char16_t>(c)) : crt::isalnum(static_cast<int>(c));
        }
    }
    // The characters a class drops without a separator: full stop and comma for digits, the
    // apostrophe for letters, all three for letters and digits.
    bool InDropSet(uint32_t charClass, uint32_t start, uint32_t size) const {
        if (size != 1) return false;
        const uint32_t c = Unit(start);
        const bool apostrophe = c == 0x27;
        const bool punctuation = c == 0x2C || c == 0x2E;
        switch (charClass) {
            case CQuarnix::DIGITS_ONLY:
                return punctuation;
            case CQuarnix::ALPHA_ONLY:
                return apostrophe;
            default:
                return apostrophe || punctuation;
        }
    }
    bool IsSpace(uint32_t start, uint32_t size) const {
        if (size != 1) return false;
        const uint32_t c = Unit(start);
        return wide_ ? crt::iswspace(static_cast<char16_t>(c)) : crt::isspace(static_cast<int>(c));
    }
    // Bytes of a character, a unit or a separator in the key.
    uint32_t CharBytes(uint32_t size) const { return wide_ ? 2 * size : size; }
    uint32_t UnitBytes() const { return wide_ ? 2 : 1; }

    // Writes the character at start (size units): case-converted when it is a single unit, its
    // units as stored otherwise (a USTR pair later unit first); inverted when descending.
    void PutChar(Material& out, const TextMode& mode, uint32_t start, uint32_t size) const {
        const uint8_t invert = mode.descending ? 0xFF : 0x00;
        if (size == 1) {
            uint32_t c = Unit(start);
            if (wide_)
                c = mode.upper   ? crt::towupper(static_cast<char16_t>(c))
                    : mode.lower ? crt::towlower(static_cast<char16_t>(c))
                                 : c;
            else
                c = static_cast<uint32_t>(mode.upper   ? crt::toupper(static_cast<int>(c))
                                          : mode.lower ? crt::tolower(static_cast<int>(c))
                                                       : c);
            PutUnit(out, c, invert);
        } else if (wide_) {
            PutUnit(out, Unit(start + 1), invert);
            PutUnit(out, Unit(start), invert);
        } else {
            for (uint32_t k = 0; k < size; ++k) PutUnit(out, Unit(start + k), invert);
        }
    }
    // The separator: ASTR 0x20, USTR the bytes 0x20 0x00 (low byte first); descending inverted.
    void PutSeparator(Material& out, const TextMode& mode) const {
        out.Put(mode.descending ? 0xDF : 0x20);
        if (wide_) out.Put(mode.descending ? 0xFF : 0x00);
    }
    void PutTerminator(Material& out, const TextMode& mode) const {
        for (uint32_t k = 0; k < UnitBytes(); ++k) out.Put(mode.descending ? 0xFF : 0x00);
    }
    // Whether the key's last bytes, by this segment or an earlier one, are an ascending
    // separator; at the start of the key nothing is.
    bool EndsWithSeparator(const Material& out) const {
        return wide_ ? out.EndsWith(2, 0x2000) : out.EndsWith(1, 0x20);
    }
    // Removes a separator that this segment (which began at segmentStart) wrote last.
    void DropOwnSeparator(Material& out, uint64_t segmentStart) const {
        if (out.Length() - segmentStart >= UnitBytes() && EndsWithSeparator(out)) out.Drop(UnitBytes());
    }

private:
    void PutUnit(Material& out, uint32_t unit, uint8_t invert) const {
        if (wide_) out.Put(static_cast<uint8_t>((unit >> 8) ^ invert));
        out.Put(static_cast<uint8_t>((unit & 0xFF) ^ invert));
    }

    bool wide_;
    const uint8_t* p_;
    uint32_t units_;
};

// A naturalised number: its low numberBytes bytes, two's complement, most significant first;
// descending inverts the top bit of the first byte and then every byte.
void PutNumber(Material& out, const TextMode& mode, uint64_t value) {
    PutBigEndian(out, value, mode.numberBytes, mode.descending, mode.descending);
}

// Forward processing: characters from the first to the last, a leading mark dropping the
// characters outside the class at the text's start.
void PutForward(Material& out, const Text& text, const TextMode& mode) {
    const uint64_t segmentStart = out.Length();
    const uint32_t units = text.Units();
    uint32_t mark = 0;
    uint32_t i = 0;
    while (i < units) {
        const uint32_t unit = text.Unit(i);
        if (mode.numberBytes &&
            (IsAsciiDigit(unit) || (unit == '-' && i + 1 < units && IsAsciiDigit(text.Unit(i + 1))))) {
            const bool negative = unit == '-';
            if (negative) ++i;
            uint64_t value = 0; // signed 64-bit arithmetic, wrapping
            for (; i < units && IsAsciiDigit(text.Unit(i)); ++i) value = value * 10 + (text.Unit(i) - '0');
            PutNumber(out, mode, negative ? 0 - value : value);
            continue;
        }
        const uint32_t size = text.SizeAt(i);
        if (mode.charClass && !text.InClass(mode.charClass, i, size)) {
            if (i == mark) {
                ++mark; // one unit, whatever the character's length
            } else if ((!mode.descending && text.EndsWithSeparator(out)) ||
                       text.InDropSet(mode.charClass, i, size) || mode.removeSpaces) {
                // dropped
            } else {
                text.PutSeparator(out, mode);
            }
        } else if (!(mode.removeSpaces && text.IsSpace(i, size))) {
            text.PutChar(out, mode, i, size);
        }
        i += size;
    }
    if (mode.charClass && !mode.descending) text.DropOwnSeparator(out, segmentStart);
    text.PutTerminator(out, mode);
}

// Inverted processing: characters from the last to the first, a trailing mark dropping the
// characters outside the class at the text's end.  A digit run read backwards is negated
// unless a '-' stands before it (which is consumed).
void PutInverted(Material& out, const Text& text, const TextMode& mode) {
    const uint64_t segmentStart = out.Length();
    int64_t mark = static_cast<int64_t>(text.Units()) - 1;
    int64_t j = mark;
    while (j >= 0) {
        const uint32_t unit = text.Unit(static_cast<uint32_t>(j));
        if (mode.numberBytes && IsAsciiDigit(unit)) {
            // Weights and products of digit and weight in 32 bits (wrapping), each product
            // added to the 64-bit sum as a signed 32-bit number.
            uint64_t value = 0;
            uint32_t weight = 1;
            for (; j >= 0 && IsAsciiDigit(text.Unit(static_cast<uint32_t>(j))); --j) {
                const uint32_t product = (text.Unit(static_cast<uint32_t>(j)) - '0') * weight;
                value += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(product)));
                weight *= 10;
            }
            if (j >= 0 && text.Unit(static_cast<uint32_t>(j)) == '-')
                --j;
            else
                value = 0 - value;
            PutNumber(out, mode, value);
            continue;
        }
        const uint32_t start = text.StartBefore(static_cast<uint32_t>(j));
        const uint32_t size = static_cast<uint32_t>(j) - start + 1;
        if (mode.charClass && !text.InClass(mode.charClass, start, size)) {
            if (j == mark) {
                --mark; // one unit, whatever the character's length
            } else if (start == 0) {
                if (!mode.descending) text.DropOwnSeparator(out, segmentStart);
            } else if ((!mode.descending && text.EndsWithSeparator(out)) ||
                       text.InDropSet(mode.charClass, start, size) || mode.removeSpaces) {
                // dropped
            } else {
                text.PutSeparator(out, mode);
            }
        } else if (!(mode.removeSpaces && text.IsSpace(start, size))) {
            text.PutChar(out, mode, start, size);
        }
        j = static_cast<int64_t>(start) - 1;
    }
    text.PutTerminator(out, mode);
}

// The length that the key format counts for a text: a walk in stored order whatever the
// direction, one separator per run of characters outside the class.
uint64_t CountText(const Text& text, const TextMode& mode) {
    uint64_t count = 0;
    bool run = true;
    const uint32_t units = text.Units();
    uint32_t i = 0;
    while (i < units) {
        if (mode.numberBytes && IsAsciiDigit(text.Unit(i))) {
            while (i < units && IsAsciiDigit(text.Unit(i))) ++i;
            count += mode.numberBytes;
            run = false;
            continue;
        }
        const uint32_t size = text.SizeAt(i);
        if (mode.charClass) {
            if (text.InDropSet(mode.charClass, i, size)) {
            } else if (text.InClass(mode.charClass, i, size)) {
                count += text.UnitBytes();
                run = false;
            } else if (!mode.removeSpaces && !run) {
                count += text.UnitBytes();
                run = true;
            }
        } else if (!(mode.removeSpaces && text.IsSpace(i, size))) {
            count += text.CharBytes(size);
        }
        i += size;
    }
    return count + text.UnitBytes();
}

// The units of the text at start up to its terminator, which must lie before end (null end:
// the caller vouches for the terminator).  False when there is none.
bool FindTextUnits(bool wide, const uint8_t* start, const uint8_t* end, uint32_t* units) {
    const size_t unitSize = wide ? 2 : 1;
    for (size_t i = 0;; ++i) {
        const uint8_t* p = start + i * unitSize;
        if (end && (p >= end || static_cast<size_t>(end - p) < unitSize)) return false;
        if (p[0] == 0 && (!wide || p[1] == 0)) {
            if (i > UINT32_MAX) return false;
            *units = static_cast<uint32_t>(i);
            return true;
        }
    }
}

struct Build {
    MetaData* record;
    Table* table;
    uint32_t index;
    uint64_t objectId;
    const CQuarnix::SchemaIndex* descriptor;
    bool wideIds;
    LocateSegment locate;
    void* context;

    uint64_t UnterminatedText(const Field* field) const {
        return FormatEngineError(record, ENGINE_FIELD_FORMAT, table->name, field->name,
                                 static_cast<int64_t>(objectId), 0);
    }

    // The text of a located ASTR or USTR value.
    uint64_t TextOf(const SegmentValue& value, Text* text) const {
        const bool wide = value.field->type == CQuarnix::USTR;
        uint32_t units = 0;
        if (!FindTextUnits(wide, value.start, value.end, &units)) return UnterminatedText(value.field);
        *text = Text(wide, value.start, units);
        return 0;
    }

    // Length pass of a variable-length key: the content length that the key format counts.
    uint64_t Count(uint64_t* length) const {
        *length = 0;
        for (uint32_t s = 0; s < descriptor->segmentTotal; ++s) {
            const CQuarnix::SchemaSegment& segment = descriptor->segments[s];
            SegmentValue value = {};
            if (const uint64_t result = locate(context, s, &value)) return result;
            if (segment.field < 0) {
                *length += segment.field == -1 && wideIds ? 8 : 4;
                continue;
            }
            const Field& field = *value.field;
            switch (field.type) {
                case CQuarnix::ASTR:
                case CQuarnix::USTR: {
                    Text text(false, nullptr, 0);
                    if (const uint64_t result = TextOf(value, &text)) return result;
                    *length += CountText(text, TextMode(segment.mode));
                    break;
                }
                case CQuarnix::SBSTR:
                case CQuarnix::BSTR: {
                    // These write nothing; the format counts their stored length, within the level.
                    const uint32_t prefix = field.type == CQuarnix::SBSTR ? 2 : 4;
                    uint64_t stored = prefix;
                    if (!value.end || value.end - value.start >= prefix)
                        stored = ReadLittleEndian(value.start, prefix);
                    if (stored < prefix) stored = prefix;
                    if (value.end && stored > static_cast<uint64_t>(value.end - value.start))
                        stored = static_cast<uint64_t>(value.end - value.start);
                    *length += stored;
                    break;
                }
                case CQuarnix::RECT:
                case CQuarnix::CUBE:
                    return FormatEngineError(record, ENGINE_UNCLASSIFIED);
                default: {
                    const int64_t size = objbuf::FixedSize(field);
                    if (size < 0) return FormatEngineError(record, ENGINE_UNCLASSIFIED);
                    *length += static_cast<uint64_t>(size);
                    break;
                }
            }
        }
        return 0;
    }

    // Fill pass: every segment's bytes in order.
    uint64_t Fill(Material& out) const {
        for (uint32_t s = 0; s < descriptor->segmentTotal; ++s) {
            const CQuarnix::SchemaSegment& segment = descriptor->segments[s];
            const bool descending = segment.mode & CQuarnix::DESCENDING;
            SegmentValue value = {};
            if (const uint64_t result = locate(context, s, &value)) return result;
            if (segment.field < 0) {
                PutBigEndian(out, value.number, segment.field == -1 && wideIds ? 8 : 4, false, descending);
                continue;
            }
            const Field& field = *value.field;
            switch (field.type) {
                case CQuarnix::BOOL:
                case CQuarnix::CHAR8:
                case CQuarnix::UINT8:
                case CQuarnix::CHAR16:
                case CQuarnix::UINT16:
                case CQuarnix::UINT32:
                case CQuarnix::DATE:
                case CQuarnix::OBJECTID:
                case CQuarnix::UINT64:
                case CQuarnix::FILETIME: {
                    const uint32_t size = static_cast<uint32_t>(objbuf::FixedSize(field));
                    PutBigEndian(out, ReadLittleEndian(value.start, size), size, false, descending);
                    break;
                }
                case CQuarnix::INT8:
                case CQuarnix::INT16:
                case CQuarnix::INT32:
                case CQuarnix::INT64:
                case CQuarnix::OBJECTID64: {
                    const uint32_t size = static_cast<uint32_t>(objbuf::FixedSize(field));
                    PutBigEndian(out, ReadLittleEndian(value.start, size), size, true, descending);
                    break;
                }
                case CQuarnix::FLOAT32:
                case CQuarnix::FLOAT64: {
                    // Positive values get the sign bit, negative ones are inverted whole, so that
                    // the bytes order as the numbers do.
                    const uint32_t size = field.type == CQuarnix::FLOAT32 ? 4 : 8;
                    const uint64_t sign = 1ull << (8 * size - 1);
                    const uint64_t mask = sign | (sign - 1);
                    uint64_t bits = ReadLittleEndian(value.start, size);
                    bits = (bits & sign) ? ~bits & mask : bits | sign;
                    PutBigEndian(out, bits, size, false, descending);
                    break;
                }
                case CQuarnix::ARRAY:
                    for (uint32_t k = 0; k < field.length; ++k)
                        out.Put(descending ? static_cast<uint8_t>(~value.start[k]) : value.start[k]);
                    break;
                case CQuarnix::ASTR:
                case CQuarnix::USTR: {
                    Text text(false, nullptr, 0);
                    if (const uint64_t result = TextOf(value, &text)) return result;
                    const TextMode mode(segment.mode);
                    if (mode.inverted)
                        PutInverted(out, text, mode);
                    else
                        PutForward(out, text, mode);
                    break;
                }
                default:
                    break; // a type that contributes nothing
            }
        }
        return 0;
    }

    // The build's end for a result of Fill or Count: NO_KEY is success without a key.
    static uint64_t Finish(uint64_t result) { return result == NO_KEY ? 0 : result; }

    uint64_t Fixed(uint32_t** key) const {
        const uint32_t words = descriptor->length;
        if (words == 0)
            return FormatEngineError(record, ENGINE_INVALID_INDEX, table->name, nullptr, descriptor->type,
                                     index);
        uint32_t* buffer = TableTakeKeyBuffer(table, index);
        std::memset(buffer, 0, static_cast<size_t>(words) * 4);
        Material out(buffer, static_cast<uint64_t>(words) * 4);
        uint64_t result = Fill(out);
        if (result == 0 && out.Overflow())
            result = FormatWindowsError(record, ERROR_INSUFFICIENT_BUFFER, nullptr, nullptr,
                                        static_cast<int64_t>(index) + 1, static_cast<int64_t>(objectId));
        if (result != 0) {
            TableReturnKeyBuffer(table, index, buffer);
            return Finish(result);
        }
        *key = buffer;
        return 0;
    }

    uint64_t Variable(uint32_t** key) const {
        uint64_t length = 0;
        if (const uint64_t result = Count(&length)) return Finish(result);
        if (length == 0) {
            if (descriptor->flags & CQuarnix::MULTI_ENTRY) return 0;
            return FormatEngineError(record, ENGINE_NO_CURRENT_OBJECT);
        }
        // The counted length fixes the key's format; only a build that would outgrow it is
        // given its exact length (a second round never grows).
        for (int round = 0; round < 2; ++round) {
            const uint64_t words = (length + 3) / 4 + 1;
            if (words > UINT32_MAX - 9) return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
            uint32_t* buffer = TableTakeVariableKeyBuffer(table, index, static_cast<uint32_t>(words));
            std::memset(buffer, 0, static_cast<size_t>(words) * 4);
            buffer[0] = static_cast<uint32_t>(words);
            Material out(buffer + 1, (words - 1) * 4);
            const uint64_t result = Fill(out);
            if (result == 0 && !out.Overflow()) {
                *key = buffer;
                return 0;
            }
            TableReturnVariableKeyBuffer(table, index, buffer);
            if (result != 0) return Finish(result);
            length = out.Length();
        }
        return FormatWindowsError(record, ERROR_INSUFFICIENT_BUFFER, nullptr, nullptr,
                                  static_cast<int64_t>(index) + 1, static_cast<int64_t>(objectId));
    }
};

const Field* FindInBlock(const Field* fields, uint32_t count, uint32_t* remaining) {
    if (!fields) return nullptr;
    if (*remaining < count) return &fields[*remaining];
    *remaining -= count;
    for (uint32_t i = 0; i < count; ++i) {
        if (fields[i].type != CQuarnix::SUB_TABLE) continue;
        if (const Field* found = FindInBlock(fields[i].subFields, fields[i].subFieldTotal, remaining))
            return found;
    }
    return nullptr;
}

} // namespace

const Field* FindFieldRecord(const CQuarnix::Schema* schema, uint32_t number) {
    if (!schema) return nullptr;
    return FindInBlock(schema->fields, schema->fieldTotal, &number);
}

uint64_t BuildBTreeKey(MetaData* record, Table* table, uint32_t index, uint64_t objectId,
                       LocateSegment locate, void* context, uint32_t** key) {
    *key = nullptr;
    const CQuarnix::Schema& schema = *table->schema;
    const CQuarnix::SchemaIndex& descriptor = schema.indexes[index];
    const Build build = {record,   table,       index,
                         objectId, &descriptor, (schema.flags & CQuarnix::USE_64BIT_OBJECT_IDS) != 0,
                         locate,   context};
    try {
        return (descriptor.flags & CQuarnix::VARIABLE_KEY) ? build.Variable(key) : build.Fixed(key);
    } catch (const std::bad_alloc&) {
        return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
    }
}

uint64_t InvalidIndexError(MetaData* record, Table* table, uint32_t index) {
    return FormatEngineError(record, ENGINE_INVALID_INDEX, table->name, nullptr,
                             table->schema->indexes[index].type, index);
}

uint64_t IndexKindError(MetaData* record, Table* table, uint32_t index) {
    const CQuarnix::Schema* schema = table ? table->schema : nullptr;
    const bool known = schema && schema->indexes && index < schema->indexTotal;
    return FormatEngineError(record, ENGINE_INVALID_RANGE, table ? table->name : nullptr, nullptr,
                             static_cast<int64_t>(index) + 1, known ? schema->indexes[index].type : 0);
}

uint32_t BoxDimensions(const CQuarnix::SchemaIndex& descriptor) {
    const uint32_t dimensions = descriptor.length == 4 ? 2 : 3;
    return descriptor.length >= 2 * dimensions ? dimensions : 0;
}

uint32_t IntervalBytes(const CQuarnix::SchemaIndex& descriptor) {
    if (descriptor.length == 2) return 4;
    return descriptor.length >= 4 ? 8 : 0;
}

uint32_t* TakeBoxKey(Table* table, uint32_t index, const uint8_t* box) {
    const CQuarnix::SchemaIndex& descriptor = table->schema->indexes[index];
    const uint32_t dimensions = BoxDimensions(descriptor);
    int32_t corners[6];
    std::memcpy(corners, box, 8 * dimensions);
    uint32_t* key = TableTakeKeyBuffer(table, index);
    std::memset(key, 0, descriptor.length * 4);
    for (uint32_t a = 0; a < dimensions; ++a) {
        const int32_t first = corners[a];
        const int32_t second = corners[dimensions + a];
        key[a] = static_cast<uint32_t>(first < second ? first : second);
        key[dimensions + a] = static_cast<uint32_t>(first < second ? second : first);
    }
    return key;
}

uint32_t* TakeIntervalKey(Table* table, uint32_t index, const uint8_t* start, const uint8_t* finish) {
    const CQuarnix::SchemaIndex& descriptor = table->schema->indexes[index];
    const uint32_t bytes = IntervalBytes(descriptor);
    const uint64_t first = ReadLittleEndian(start, bytes);
    const uint64_t second = ReadLittleEndian(finish, bytes);
    const uint64_t low = first < second ? first : second;
    const uint64_t high = first < second ? second : first;
    uint32_t* key = TableTakeKeyBuffer(table, index);
    std::memset(key, 0, descriptor.length * 4);
    if (bytes == 4) {
        key[0] = static_cast<uint32_t>(low);
        key[1] = static_cast<uint32_t>(high);
    } else {
        std::memcpy(key, &low, sizeof(low));
        std::memcpy(key + 2, &high, sizeof(high));
    }
    return key;
}

} // namespace keybuild
