// Value text conversion: TVariable::ToString (a new value holding the text under a format code
// and options), TVariable::WString (UTF-16 text kept by the value, under a format code or a
// caller's format), TVariable::Type and TVariable::UTCTime.  Structures go to the structured-text
// writers (structure_text.h).
#include "script/value/caller_format.h"
#include "script/value/date_text.h"
#include "script/value/datetime.h"
#include "script/value/element_tree.h"
#include "script/value/format_codes.h"
#include "script/value/structure_text.h"
#include "script/value/text_forms.h"
#include "script/value/text_place.h"
#include "script/value/value_methods.h"
#include "script/value/value_ops.h"

#include "platform/crt.h"

using namespace value;

namespace {

const char16_t kEmptyWide[] = u"";

// Splits the 64-bit tick count into halves: 0x0000000100000002 gives a low part of 2 and a high
// part of 1.
FILETIME AsFileTime(uint64_t ticks) {
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

std::u16string Wide(const std::string& ascii) {
    return Widen(ascii.data(), static_cast<int64_t>(ascii.size()));
}

// MakeText takes its length in bytes, hence two per UTF-16 unit here and one per char in
// NarrowValue.
TVariable WideValue(const std::u16string& text) {
    return MakeText(TVariable::WSTRING, text.data(), static_cast<int64_t>(text.size()) * 2);
}
TVariable NarrowValue(const std::string& text) {
    return MakeText(TVariable::ASTRING, text.data(), static_cast<int64_t>(text.size()));
}

// The text of an option of a structure value (the element with exactly that label).
const char16_t* Option(TVariable& options, const char16_t* label) {
    if (!IsStructure(&options)) return nullptr;
    TVariable* element = FindElementByLabel(LabelRoot(&options), label);
    // The suffix in 0u makes the argument an exact match for the format-code overload; a zero can
    // also convert to a null format pointer.
    return element ? element->WString(0u) : nullptr;
}

// WString calls DoubleText with different last arguments, so the two conversions of a DECIMAL are
// not interchangeable.
std::string DecimalToString(double x, unsigned int format) {
    if (format == CURRENCY) return CurrencyText(x);
    return DoubleText(x, format == TWO_DECIMAL_PLACES ? 2 : 32, false, 6);
}

// Two digits per byte, padded with zero: 0A FF gives "0AFF", or "0A FF" when spaced. The separator
// goes before each byte but the first, so none trails.
std::string HexBytes(const unsigned char* data, int64_t bytes, bool spaced) {
    std::string out;
    char buffer[4];
    for (int64_t i = 0; i < bytes; ++i) {
        crt::snprintf(buffer, sizeof buffer, "%.2X", data[i]);
        if (spaced && i) out.push_back(' ');
        out += buffer;
    }
    return out;
}

// Format cases receive the full length, while the default case passes it through UnitsToNul first.
// A code without a case here gives the plain text.
TVariable NarrowToString(const char* text, int64_t bytes, unsigned int format) {
    switch (format) {
    case TRIM: return NarrowValue(TrimText(text, bytes));
    case QUOTE: return NarrowValue(QuoteText(text, bytes));
    case PDF_NAME: return NarrowValue(PdfNameText(text, bytes));
    case PDF_TEXT: return NarrowValue(PdfText(text, bytes));
    case XML: return NarrowValue(XmlEscape(text, bytes));
    case BASE_64: return NarrowValue(Base64Encode(reinterpret_cast<const unsigned char*>(text), bytes, 64));
    case URL: return NarrowValue(UrlEncode(text, bytes));
    case LOWER_CASE: return NarrowValue(LowerText(text, bytes));
    case UPPER_CASE: return NarrowValue(UpperText(text, bytes));
    case UPPER_CASE_WORDS: return NarrowValue(UpperWords(text, bytes));
    default: return MakeText(TVariable::ASTRING, text, UnitsToNul(text, bytes));
    }
}

TVariable WideToString(const char16_t* text, int64_t units, unsigned int format) {
    switch (format) {
    case TRIM: return WideValue(TrimText(text, units, false));
    case QUOTE: return WideValue(QuoteText(text, units));
    case XML: return WideValue(XmlEscape(text, units));
    // Base64 works on the raw UTF-16 bytes, hence units * 2, and its output is ASCII, so this case
    // returns an ASTRING although the source is wide.
    case BASE_64: return NarrowValue(Base64Encode(reinterpret_cast<const unsigned char*>(text), units * 2, 76));
    case LOWER_CASE: return WideValue(LowerText(text, units));
    case UPPER_CASE: return WideValue(UpperText(text, units));
    case UPPER_CASE_WORDS: return WideValue(UpperWords(text, units));
    default: return MakeText(TVariable::WSTRING, text, UnitsToNul(text, units) * 2);
    }
}

// HEXADECIMAL is tested before the empty check, so empty data gives an empty text under that code
// and "Bx" under the codes that reach the check.
TVariable BytesToString(const unsigned char* data, int64_t bytes, unsigned int format) {
    if (format == BASE_64) return NarrowValue(Base64Encode(data, bytes, 64));
    if (format == HEXADECIMAL) return WideValue(Wide(HexBytes(data, bytes, false)));
    if (!data || bytes == 0) return WideValue(u"Bx");
    return WideValue(Wide(HexBytes(data, bytes, true)));
}

// The format must consume exactly one unsigned long long. The longest one used here,
// "TVariable(0x%.16llx)", makes 29 characters and fits the buffer.
std::u16string Formatted(const char* format, unsigned long long n) {
    char buffer[48];
    crt::snprintf(buffer, sizeof buffer, format, n);
    return Wide(buffer);
}

// The UTF-16 forms of a text (either width; `wide` false: UTF-8 bytes) under the WString codes.
std::u16string WideForm(const std::u16string& text, const std::string& utf8, unsigned int format) {
    switch (format) {
    case URL: return Wide(UrlEncode(utf8.data(), static_cast<int64_t>(utf8.size())));
    case LOWER_CASE: return LowerText(text.data(), static_cast<int64_t>(text.size()));
    case UPPER_CASE: return UpperText(text.data(), static_cast<int64_t>(text.size()));
    case UPPER_CASE_WORDS: return UpperWords(text.data(), static_cast<int64_t>(text.size()));
    case ALPHANUMERIC: return AlphanumericText(text.data(), static_cast<int64_t>(text.size()));
    case TRIM: return TrimText(text.data(), static_cast<int64_t>(text.size()), true);
    default: return text;
    }
}

// Must list the same codes as the cases of WideForm: a code added only there would still leave a
// WSTRING unconverted, because WString returns the stored text when this is false.
bool UsesWideForm(unsigned int format) {
    return format == URL || format == LOWER_CASE || format == UPPER_CASE || format == UPPER_CASE_WORDS ||
           format == ALPHANUMERIC || format == TRIM;
}

// Only a message without text reaches the heap buffer, so HeadWide has no content to overwrite
// when it writes the code there.
const char16_t* MessageWide(TVariable* v) {
    if (v->value.wideText) return v->value.wideText;
    char buffer[48];
    crt::snprintf(buffer, sizeof buffer, "Error Code = %d", static_cast<int>(v->inlineBuffer.integer));
    return HeadWide(v, Wide(buffer), 128);
}

const char16_t* BytesAsWide(TVariable* v) {
    if (!v->value.bytes || v->length == 0) return kEmptyWide;
    // An odd last byte is dropped: 5 bytes give 2 units. The copy is needed because a BSTRING has
    // no terminator to end the returned text.
    const int64_t units = v->length / 2;
    return TailWide(v, std::u16string(reinterpret_cast<const char16_t*>(v->value.bytes), static_cast<size_t>(units)));
}

} // namespace

TVariable TVariable::ToString(unsigned int format, TVariable& options) {
    // The structure test masks the type to its low 6 bits, whereas the switch compares the whole
    // type, so a structure with higher bits set is recognised only here.
    if (IsStructure(this)) return StructureToString(this, format, options);
    switch (type) {
    case BOOLEAN: return WideValue(value.boolean ? u"true" : u"false");
    case INTEGER: return WideValue(Wide(std::to_string(value.integer)));
    case DECIMAL: return WideValue(Wide(DecimalToString(value.decimal, format)));
    // A null text is paired with length 0, so the helpers never read through it; the WSTRING and
    // BSTRING cases do the same.
    case ASTRING: return NarrowToString(TextOrEmpty(*this), value.text ? length : 0, format);
    case WSTRING: return WideToString(WideOrEmpty(*this), value.wideText ? length / 2 : 0, format);
    case BSTRING: return BytesToString(value.bytes, value.bytes ? length : 0, format);
    case DATE: {
        char16_t text[128];
        FormatDateW(value.day, text, 128, Option(options, u"DateFormat"));
        return TVariable(text);
    }
    case UTC_TIME: {
        char16_t text[128];
        const FILETIME time = AsFileTime(value.bits);
        FormatDateTimeW(&time, text, 128, Option(options, u"TimeFormat"), Option(options, u"Timezone"));
        return TVariable(text);
    }
    case OS_HANDLE: return WideValue(Formatted("0x%llx", value.bits));
    case REFERENCE: return WideValue(Formatted("TVariable(0x%.16llx)", value.bits));
    case POINTER: return WideValue(Formatted("Pointer(0x%llx)", value.bits));
    case ERROR_MSG: {
        char code[48];
        crt::snprintf(code, sizeof code, "Error Code = %d", static_cast<int>(inlineBuffer.integer));
        std::u16string text;
        // The comma puts both steps under the condition: a message gives "text", a newline and
        // "Error Code = 5", and without text there is no leading newline.
        if (value.wideText && length > 0) text.assign(value.wideText, static_cast<size_t>(length / 2)), text += u"\n";
        return WideValue(text + Wide(code));
    }
    default: return WideValue(u"null");
    }
}

const char16_t* value::WStringOf(TVariable* v, unsigned int format, bool pointersAllowed) {
    // WString returns the address in a POINTER as if it were text, which is valid only when it
    // points to NUL-terminated UTF-16. Callers that cannot rely on that pass false and get the
    // empty text.
    if (v->type == TVariable::POINTER && !pointersAllowed) return kEmptyWide;
    return v->WString(format);
}

// Kinds whose content lies outside the heap buffer write their text at its start through HeadWide;
// texts and byte strings must keep their data there and use TailWide. Either way a later
// conversion may overwrite or free the text returned earlier. Kinds without a case, BOOLEAN among
// them, give the empty text, unlike ToString.
const char16_t* TVariable::WString(unsigned int format) {
    if (IsStructure(this)) return StructureWString(this);
    switch (type) {
    case INTEGER: {
        char buffer[24];
        // The longest results are 20 characters for the smallest integer and 16 hexadecimal digits
        // for -1, so both fit the buffer with a terminator.
        crt::snprintf(buffer, sizeof buffer, format == HEXADECIMAL ? "%llx" : "%lld", static_cast<long long>(value.integer));
        return HeadWide(this, Wide(buffer), 64);
    }
    case DECIMAL: {
        const std::string text = format == TWO_DECIMAL_PLACES ? TwoDecimalText(value.decimal) : DoubleText(value.decimal, 32, true, 9);
        return HeadWide(this, Wide(text), 1024);
    }
    case ASTRING: {
        if (!value.text || length == 0) return kEmptyWide;
        // Both forms are built as separate strings before TailWide runs, since it may move the
        // value's data to a new buffer and free the old one.
        const std::string utf8(value.text, static_cast<size_t>(length));
        return TailWide(this, WideForm(Widen(value.text, length), utf8, format));
    }
    case WSTRING: {
        if (!value.wideText) return kEmptyWide;
        // Without a conversion the value's own text is returned directly, with no copy and no
        // change to the heap buffer.
        if (!UsesWideForm(format)) return value.wideText;
        const std::u16string text(value.wideText, static_cast<size_t>(length / 2));
        // The UTF-8 form costs a conversion, so it is made only for URL, the one code that reads
        // it.
        return TailWide(this, WideForm(text, format == URL ? Narrow(text.data(), length / 2) : std::string(), format));
    }
    case BSTRING: return BytesAsWide(this);
    case DATE: {
        char16_t text[64];
        FormatDateW(value.day, text, 64, nullptr);
        return HeadWide(this, text, 128);
    }
    case UTC_TIME: {
        char16_t text[64];
        const FILETIME time = AsFileTime(value.bits);
        FormatDateTimeW(&time, text, 64, nullptr, nullptr);
        return HeadWide(this, text, 128);
    }
    case ERROR_MSG: return MessageWide(this);
    case POINTER: return value.wideText ? value.wideText : kEmptyWide;
    default: return kEmptyWide;
    }
}

// A null format gives the empty text for every kind, structures included. Structures, ASTRING and
// POINTER ignore the format's content, and out is separate from the value's storage because
// placing it may replace the heap buffer.
const char16_t* TVariable::WString(const char16_t* format) {
    if (!format) return kEmptyWide;
    const int64_t formatBytes = static_cast<int64_t>(crt::wcslen(format)) * 2;
    std::u16string out;
    if (IsStructure(this)) return StructureWString(this);
    switch (type) {
    case INTEGER:
        if (!FormatCallerW(format, CallerArgument::Integer, value.integer, 0, nullptr, &out)) return kEmptyWide;
        // The minimum grows with the format: 10 units are 20 bytes, so at least 52 bytes are
        // reserved, and PlaceHead takes more when the text needs it.
        return HeadWide(this, out, formatBytes + 32);
    case DECIMAL:
        if (!FormatCallerW(format, CallerArgument::Decimal, 0, value.decimal, nullptr, &out)) return kEmptyWide;
        return HeadWide(this, out, formatBytes + 256);
    case ASTRING: return WString(0u);
    case WSTRING:
        if (!FormatCallerW(format, CallerArgument::Text, 0, 0, WideOrEmpty(*this), &out)) return kEmptyWide;
        return TailWide(this, out);
    case BSTRING:
        // FF FE is the UTF-16 little-endian byte order mark; it is skipped and the rest read as
        // units, so 7 bytes give 2 units. Without the mark the format is ignored.
        if (value.bytes && length >= 2 && value.bytes[0] == 0xFF && value.bytes[1] == 0xFE)
            return TailWide(this, std::u16string(reinterpret_cast<const char16_t*>(value.bytes + 2), static_cast<size_t>((length - 2) / 2)));
        return WString(0u);
    case DATE: {
        // Room for the format's own length plus 64 units, so a format of 10 units gets 74.
        std::u16string text(static_cast<size_t>(formatBytes / 2 + 64), u'\0');
        FormatDateW(value.day, text.data(), text.size(), format);
        // Cuts the zero-filled string at its first NUL; otherwise the unused units would be placed
        // as part of the text.
        text.resize(crt::wcslen(text.c_str()));
        return HeadWide(this, text, formatBytes + 32);
    }
    case UTC_TIME: {
        std::u16string text(static_cast<size_t>(formatBytes / 2 + 64), u'\0');
        const FILETIME time = AsFileTime(value.bits);
        FormatDateTimeW(&time, text.data(), text.size(), format, nullptr);
        text.resize(crt::wcslen(text.c_str()));
        // A format of 10 units asks for 84 bytes, which RoundBufferCapacity raises to 128.
        return HeadWide(this, text, RoundBufferCapacity(formatBytes + 64));
    }
    case ERROR_MSG: return value.wideText;
    case POINTER: return WString(0u);
    default: return kEmptyWide;
    }
}

TVariable::VariableType TVariable::Type(const char16_t** name) const {
    static const char16_t* const kNames[] = {u"variable", u"Boolean", u"Integer", u"Decimal", u"AString",
                                             u"WString",  u"BString", u"Date",    u"UTCTime", u"OSHandle",
                                             u"Reference", u"Pointer", u"ErrorMsg", u"Defined Variable", u"Structure"};
    // The table is indexed by the kind number, so its order must follow the enum. The bound
    // matches its 15 entries; a type with higher bits set gets the fallback name, even for a
    // structure, while the return value keeps the full type.
    if (name) *name = type < 15 ? kNames[type] : u"Defined Variable";
    return static_cast<VariableType>(type);
}

FILETIME TVariable::UTCTime(bool monthFirst) const {
    int64_t ticks = 0;
    bool known = true;
    switch (type) {
    case UTC_TIME:
    // An INTEGER is taken as FILETIME ticks of 100 ns, so 0 means the start of 1601 and 10000000
    // one second later.
    case INTEGER: ticks = value.integer; break;
    case DATE: ticks = NoonTicks(value.day); break;
    case ASTRING: known = value.text && ReadDateTimeText(value.text, value.text + length, monthFirst, &ticks); break;
    case WSTRING:
        known = value.wideText && ReadDateTimeTextW(value.wideText, value.wideText + length / 2, monthFirst, &ticks);
        break;
    default: known = false; break;
    }
    // Unreadable text and kinds without a time yield the current time, so a caller cannot tell a
    // failure from a value that holds the present moment.
    if (!known) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        return now;
    }
    return AsFileTime(static_cast<uint64_t>(ticks));
}
