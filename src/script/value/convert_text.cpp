// TVariable::AString (8-bit text under a format code or a caller's format) and
// TVariable::BString (the value's bytes).  Texts are left in the value's heap buffer
// (text_place.h); structures answer the empty text until the structure writers exist.
#include "script/value/caller_format.h"
#include "script/value/datetime.h"
#include "script/value/format_codes.h"
#include "script/value/structure_text.h"
#include "script/value/text_forms.h"
#include "script/value/text_place.h"
#include "script/value/value_ops.h"

#include "platform/crt.h"

using namespace value;

namespace {

// Returned instead of a null pointer when there is no text to give. It is static, so it does not
// depend on the life of any value.
const char kEmptyText[] = "";

// FILETIME keeps the low half first: ticks 0x100000002 become low 2, high 1.
FILETIME AsFileTime(uint64_t ticks) {
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The longest result is the 20 characters of INT64_MIN plus the NUL, which fit the 24 bytes.
// Hexadecimal shows the two's complement bits, so -1 gives sixteen f's.
std::string IntegerText(int64_t n, unsigned int format) {
    char buffer[24];
    const int count = format == HEXADECIMAL ? crt::snprintf(buffer, sizeof buffer, "%llx", static_cast<long long>(n))
                                            : crt::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(n));
    return std::string(buffer, static_cast<size_t>(count));
}

std::string DecimalText(double x, unsigned int format) {
    if (format == TWO_DECIMAL_PLACES) return TwoDecimalText(x);
    if (format == CURRENCY) return CurrencyText(x);
    return DoubleText(x, 32, true, 9);
}

// The 8-bit forms of an 8-bit text; false for formats that leave the text as it is.
bool NarrowForm(const char* text, int64_t bytes, unsigned int format, std::string* out) {
    // The false answer lets AString return the stored text itself without building a copy. The two
    // case forms stop at the first NUL, while the other forms are handed the whole byte count.
    switch (format) {
    case TRIM: *out = TrimText(text, bytes); return true;
    case LOWER_CASE: *out = LowerText(text, UnitsToNul(text, bytes)); return true;
    case UPPER_CASE: *out = UpperText(text, UnitsToNul(text, bytes)); return true;
    case UPPER_CASE_WORDS: *out = UpperWords(text, bytes); return true;
    case ALPHANUMERIC: *out = AlphanumericText(text, bytes); return true;
    case QUOTE: *out = QuoteText(text, bytes); return true;
    case URL: *out = UrlEncode(text, bytes); return true;
    case XML: *out = XmlEscape(text, bytes); return true;
    default: return false;
    }
}

// The 8-bit (UTF-8) forms of a UTF-16 text.
std::string WideForm(const char16_t* text, int64_t units, unsigned int format) {
    // Case and letter forms are made on the UTF-16 units and narrowed afterwards. Quoting, URL
    // encoding and trimming work on the UTF-8 bytes, so UrlEncode sees C3 A9 for é.
    switch (format) {
    // The unit count is measured on the source text but applied to the converted one, so LowerText
    // and UpperText must keep the number of units.
    case LOWER_CASE: return Narrow(LowerText(text, UnitsToNul(text, units)).c_str(), UnitsToNul(text, units));
    case UPPER_CASE: return Narrow(UpperText(text, UnitsToNul(text, units)).c_str(), UnitsToNul(text, units));
    case UPPER_CASE_WORDS: {
        const std::u16string words = UpperWords(text, units);
        return Narrow(words.data(), static_cast<int64_t>(words.size()));
    }
    case ALPHANUMERIC: {
        const std::u16string kept = AlphanumericText(text, units);
        return Narrow(kept.data(), static_cast<int64_t>(kept.size()));
    }
    case QUOTE: {
        const std::string utf8 = Narrow(text, units);
        return QuoteText(utf8.data(), static_cast<int64_t>(utf8.size()));
    }
    case URL: {
        const std::string utf8 = Narrow(text, units);
        return UrlEncode(utf8.data(), static_cast<int64_t>(utf8.size()));
    }
    case TRIM: {
        const std::string utf8 = Narrow(text, units);
        return TrimText(utf8.data(), static_cast<int64_t>(utf8.size()));
    }
    default: return Narrow(text, UnitsToNul(text, units));
    }
}

// A byte string made NUL-terminated where it lies: in the heap buffer when there is room, else
// moved to a new one (bytes held inline always move).  With `dropMark`, a leading UTF-8
// byte-order mark of a string longer than 4 bytes is removed from the value.
const char* TerminatedBytes(TVariable* v, bool dropMark) {
    unsigned char* data = v->value.bytes;
    if (!data) return kEmptyText;
    if (dropMark && v->length > 4 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        // Source and target overlap, which memmove allows and memcpy does not.
        std::memmove(data, data + 3, static_cast<size_t>(v->length - 3));
        v->length -= 3;
    }
    const bool inHeap = v->heapBuffer && data == v->heapBuffer;
    // The NUL takes one byte beyond length, so a buffer that is exactly full has to be replaced as
    // well.
    if (!inHeap || v->capacity < v->length + 1) {
        const int64_t capacity = RoundBufferCapacity(v->length + 1);
        unsigned char* fresh = capacity > 0 ? NewBytes(capacity) : nullptr;
        // On failure the value keeps its bytes and its old buffer; only the answer is empty.
        if (!fresh) return kEmptyText;
        // The copy has to come before FreeHeap, since data may point into the buffer being freed.
        std::memcpy(fresh, data, static_cast<size_t>(v->length));
        FreeHeap(v);
        v->heapBuffer = fresh;
        v->capacity = capacity;
        v->value.bytes = fresh;
    }
    // The NUL lies past the end and is not counted in length, so the byte string itself stays the
    // same.
    v->value.bytes[v->length] = 0;
    return v->value.text;
}

// The message text, or without one the code: its low 32 bits under a format code, all 64 bits
// under a caller's format.
const char* MessageText(TVariable* v, bool wholeCode) {
    if (v->value.wideText) return TailText(v, Narrow(v->value.wideText, v->length / 2));
    char buffer[48];
    // A code of 0x100000005 reads "Error Code = 4294967301" here and "Error Code = 5" in the other
    // branch. Both forms fit the 48 bytes even with a 20-character number.
    if (wholeCode) crt::snprintf(buffer, sizeof buffer, "Error Code = %lld", static_cast<long long>(v->inlineBuffer.integer));
    else crt::snprintf(buffer, sizeof buffer, "Error Code = %d", static_cast<int>(v->inlineBuffer.integer));
    return HeadText(v, buffer, 64);
}

} // namespace

// Built texts are placed in the value's own buffer, which is why the method is not const. The
// pointer must not be kept past a change to the value or its end; a caller who needs the text
// longer has to copy it.
const char* TVariable::AString(unsigned int format) {
    if (IsStructure(this)) return StructureAString(this, format);
    switch (type) {
    case BOOLEAN: return value.boolean ? "true" : "false";
    case INTEGER: return HeadText(this, IntegerText(value.integer, format), 32);
    case DECIMAL: return HeadText(this, DecimalText(value.decimal, format), 512);
    case ASTRING: {
        std::string out;
        if (!value.text) return kEmptyText;
        // A format without an 8-bit form of its own gives back the stored text, with no copy made.
        if (!NarrowForm(value.text, length, format, &out)) return value.text;
        return TailText(this, out);
    }
    case WSTRING:
        if (!value.wideText) return kEmptyText;
        return TailText(this, WideForm(value.wideText, length / 2, format));
    case BSTRING:
        // Base64 turns every started group of 3 bytes into 4 characters: for 5 bytes, (5 + 2) / 3
        // * 4 is 8. The encoded string is a temporary that lasts until the end of this statement,
        // so PlaceTail has to copy from it.
        if (format == BASE_64)
            return reinterpret_cast<const char*>(PlaceTail(this, Base64Encode(value.bytes, length, 0).data(),
                                                           (length + 2) / 3 * 4, 1));
        // A leading byte-order mark is taken out of the value itself here, so length may be 3
        // smaller after the call.
        return TerminatedBytes(this, true);
    case DATE: {
        char text[64];
        FormatDate(value.day, text, sizeof text, nullptr);
        return HeadText(this, text, 64);
    }
    case UTC_TIME: {
        char text[64];
        const FILETIME time = AsFileTime(value.bits);
        FormatDateTime(&time, text, sizeof text, nullptr, nullptr);
        return HeadText(this, text, 64);
    }
    case ERROR_MSG: return MessageText(this, false);
    // The pointer is handed out as 8-bit text as it stands; nothing is copied or terminated.
    case POINTER: return value.text ? value.text : kEmptyText;
    default: return kEmptyText;
    }
}

const char* TVariable::AString(const char* format) {
    return AString(reinterpret_cast<const unsigned char*>(format));
}

const char* TVariable::AString(const unsigned char* formatText) {
    const char* format = reinterpret_cast<const char*>(formatText);
    if (!format) return kEmptyText;
    std::string out;
    switch (type) {
    case BOOLEAN:
    case WSTRING:
    // These kinds ignore the caller's format. The suffix in 0u matters: a plain 0 would be
    // ambiguous between the format code and the two pointer overloads.
    case POINTER: return AString(0u);
    case INTEGER:
        // When FormatCaller does not accept the format for this kind of argument, the answer is
        // the empty text.
        if (!FormatCaller(format, CallerArgument::Integer, value.integer, 0, &out)) return kEmptyText;
        return HeadText(this, out, static_cast<int64_t>(std::strlen(format)) + 64);
    case DECIMAL:
        if (!FormatCaller(format, CallerArgument::Decimal, 0, value.decimal, &out)) return kEmptyText;
        return HeadText(this, out, static_cast<int64_t>(std::strlen(format)) + 256);
    case DATE: {
        char text[64];
        FormatDate(value.day, text, sizeof text, format);
        return HeadText(this, text, 64);
    }
    case UTC_TIME: {
        // The room grows with the format, since literal characters in it can reach the output too.
        const int64_t size = static_cast<int64_t>(std::strlen(format)) + 64;
        std::string text(static_cast<size_t>(size), '\0');
        const FILETIME time = AsFileTime(value.bits);
        FormatDateTime(&time, text.data(), text.size(), format, nullptr);
        // The string was created full of NULs, so it is cut back to the text really written before
        // being placed.
        text.resize(std::strlen(text.c_str()));
        return HeadText(this, text, size);
    }
    case ASTRING: return value.text ? value.text : kEmptyText;
    case BSTRING: {
        const char* bytes = TerminatedBytes(this, false);
        const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
        // In contrast to the format code overload, the mark stays in the value and the returned
        // pointer merely skips it. If TerminatedBytes gave the empty text, b[0] is its NUL and the
        // test ends there without reading further.
        if (length > 4 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return bytes + 3;
        return bytes;
    }
    case ERROR_MSG: return MessageText(this, true);
    default: return kEmptyText;
    }
}

// Builds a new value and leaves this one as it is. Some sources below are locals of this method,
// so StoreData has to take a copy of the bytes.
TVariable TVariable::BString(unsigned int format) const {
    TVariable result;
    switch (type) {
    case BOOLEAN: {
        const unsigned char b = value.boolean ? 1 : 0;
        StoreData(&result, BSTRING, &b, 1, true);
        break;
    }
    // The 8 bytes are stored as they lie in memory. Integer and Decimal read an 8-byte string the
    // same way, so the number can be recovered.
    case INTEGER:
    case DECIMAL:
    case UTC_TIME: StoreData(&result, BSTRING, &value.bits, 8, true); break;
    case DATE: StoreData(&result, BSTRING, &value.day, 4, true); break;
    case ERROR_MSG:
        // The message goes out as its UTF-16 bytes; without one, the 8 bytes of the code take its
        // place.
        if (value.wideText) StoreData(&result, BSTRING, value.wideText, length, true);
        else StoreData(&result, BSTRING, &inlineBuffer.bits, 8, true);
        break;
    case ASTRING: {
        std::string bytes;
        // The order decides: an explicit BASE_64 wins, then a text of hex digits and blanks is
        // decoded without being asked. So "cafe" is read as hex, while "hello" keeps its five
        // bytes.
        if (length == 0 || !value.text) bytes.clear();
        else if (format == BASE_64) bytes = Base64Decode(value.text, length);
        else if (AllHexOrSpace(value.text, length)) bytes = HexDecode(value.text, length);
        else bytes.assign(value.text, static_cast<size_t>(length));
        StoreData(&result, BSTRING, bytes.data(), static_cast<int64_t>(bytes.size()), true);
        break;
    }
    case WSTRING: {
        std::string bytes;
        const int64_t units = length / 2;
        // A wide text that is not hex keeps its UTF-16 bytes, not a UTF-8 form: u"hi" gives 68 00
        // 69 00. value.text is used there only to address the same memory by bytes.
        if (units == 0 || !value.wideText) bytes.clear();
        else if (AllHexOrSpace(value.wideText, units)) bytes = HexDecode(value.wideText, units);
        else bytes.assign(value.text, static_cast<size_t>(length));
        StoreData(&result, BSTRING, bytes.data(), static_cast<int64_t>(bytes.size()), true);
        break;
    }
    // Null bytes are stored with length 0, whatever length says, so nothing is read through the
    // null pointer.
    case BSTRING: StoreData(&result, BSTRING, value.bytes, value.bytes ? length : 0, true); break;
    default: StoreData(&result, BSTRING, nullptr, 0, true); break;
    }
    return result;
}
