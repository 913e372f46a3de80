// Shared pieces of the structured-text readers and writers (see text_format.h).
#include "script/value/text_format.h"

#include "script/value/datetime.h"
#include "script/value/diagnostics.h"
#include "script/value/element_access.h"
#include "script/value/labels.h"
#include "script/value/scanner.h"

#include "shared/utf.h"
#include "platform/winapi.h"

#include <charconv>
#include "platform/crt.h"
#include <cmath>
#include <string_view>

namespace value {

// The stack grows downwards, so the distance from this frame to the low limit is what is left.
// With low at 0x10000 and the frame at 0x1F000, 0xF000 bytes remain, less than the reserve of
// 0x10000, and the answer is true; a frame at 0x20000 still gives false. A low limit of 0 means
// unknown bounds and gives false.
bool StackNearItsEnd() {
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return low && here > low && here - low < STACK_RESERVE;
}

// Finds or creates the element at an index that the caller chose. The value is made a structure
// first, because the index tree is only looked at after that. Null means that no element could be
// allocated; nothing is linked then.
TVariable* IndexedElement(TVariable* s, int64_t index) {
    MakeStructure(s, true);
    if (TVariable* e = FindElementByIndex(IndexRoot(s), index)) return e;
    TVariable* e = NewElement(index, s->flags & OWNED_LABEL);
    if (e) LinkByIndex(s, e);
    return e;
}

// The new element takes the current length as its index, so with a length of 3 it gets index 3.
// Null can mean that no next index is available or that memory ran out, and the caller cannot tell
// which.
TVariable* AppendedElement(TVariable* s) {
    MakeStructure(s, true);
    if (!NextIndexAvailable(s)) return nullptr;
    TVariable* e = NewElement(s->length, s->flags & OWNED_LABEL);
    if (e) LinkByIndex(s, e);
    return e;
}

namespace {

// The label text an element of s keeps: interned with an engine (unless s owns its labels),
// else a heap copy.  Null when memory ran out.
const char16_t* KeptLabel(EngineContext* engine, const TVariable* s, const char16_t* label, bool* owned) {
    *owned = !engine || (s->flags & OWNED_LABEL);
    return *owned ? CopyLabelText(label) : InternLabel(&engine->labels, label);
}

// Counterpart of KeptLabel and must be given the same owned flag: a heap copy is deleted, while an
// interned text only has its reference released.
void GiveBack(const char16_t* text, bool owned) {
    if (owned) delete[] text;
    else ReleaseInternedText(text);
}

} // namespace

// A label that exists already returns its element, so a repeated label never creates a second one.
// Otherwise the label text is obtained before the element, and nothing is linked until both exist,
// which leaves the trees unchanged on failure.
TVariable* LabelledElement(EngineContext* engine, TVariable* s, const char16_t* label) {
    MakeStructure(s, true);
    if (TVariable* e = FindElementByLabel(LabelRoot(s), label)) return e;
    if (!NextIndexAvailable(s)) return nullptr;
    bool owned;
    const char16_t* kept = KeptLabel(engine, s, label, &owned);
    TVariable* e = kept ? NewElement(s->length, s->flags & OWNED_LABEL) : nullptr;
    if (!e) {
        // The label was obtained but the element was not, so the text has to go back here or it
        // would leak.
        if (kept) GiveBack(kept, owned);
        return nullptr;
    }
    e->label = const_cast<char16_t*>(kept);
    // Without an engine the label is a heap copy even if s itself lacks the flag, so the element
    // has to carry the flag for its own label.
    if (owned) e->flags |= OWNED_LABEL;
    LinkByIndex(s, e);
    // The label must already be set at this point, since this tree is searched by it.
    InsertElementByLabel(&LabelRoot(s), e);
    return e;
}

// Labels an element that already belongs to s by index; only the label tree is extended here. It
// refuses an element that has a label as well as a label that another element uses, so labels stay
// unique within s.
uint32_t LabelElement(EngineContext* engine, TVariable* s, TVariable* element, const char16_t* label) {
    if (element->label || FindElementByLabel(LabelRoot(s), label)) return VALUE_ALREADY_ASSIGNED;
    bool owned;
    const char16_t* kept = KeptLabel(engine, s, label, &owned);
    if (!kept) return VALUE_NO_MEMORY;
    element->label = const_cast<char16_t*>(kept);
    // The flag must follow the origin of the text in both directions. Left set on an interned
    // label, it would mark shared text as the element's own heap copy.
    if (owned) element->flags |= OWNED_LABEL;
    else element->flags &= static_cast<uint16_t>(~OWNED_LABEL);
    InsertElementByLabel(&LabelRoot(s), element);
    return VALUE_OK;
}

// Walks the index tree below root and stops at the first structure found. It looks only at the
// siblings in this tree, not inside nested values, and an empty tree gives false.
bool ContainsStructure(const TVariable* root) {
    if (!root) return false;
    if (KindOf(root->type) == TVariable::STRUCTURE) return true;
    return ContainsStructure(root->indexLeft) || ContainsStructure(root->indexRight);
}

// --- output buffer ---

template <class C> TextOut<C>::TextOut(unsigned char* buffer, int64_t capacity, int64_t bytes) {
    // The estimate in bytes gets one more unit for the terminator: 100 bytes of UTF-16 need 102.
    // The writer takes over the passed buffer; one that is too small is deleted without copying,
    // as its old contents are not wanted.
    const int64_t need = bytes + static_cast<int64_t>(sizeof(C));
    if (!buffer || capacity < need) {
        delete[] buffer;
        capacity = RoundBufferCapacity(need);
        buffer = capacity > 0 ? NewBytes(capacity) : nullptr;
        // Failure is only recorded here, since a constructor returns nothing. Finish reports it
        // later.
        if (!buffer) capacity = 0, failed_ = true;
    }
    data_ = buffer;
    capacity_ = capacity;
    begin_ = cursor_ = reinterpret_cast<C*>(buffer);
    // The limit lies one unit before the real end, so the terminator always fits. A capacity of 64
    // bytes holds 32 UTF-16 units and leaves 31 for text.
    end_ = begin_ + (capacity > 0 ? capacity / static_cast<int64_t>(sizeof(C)) - 1 : 0);
}

// Once growing has failed or a stop was requested, each later call returns false at once, so a
// writer can run on to its Finish without checking every step.
template <class C> bool TextOut<C>::Grow(size_t more) {
    if (failed_ || stopped_) return false;
    if (StopRequested()) {
        stopped_ = true;
        return false;
    }
    const int64_t used = (cursor_ - begin_) * static_cast<int64_t>(sizeof(C));
    // Half the old capacity is added so that a long text is copied only a few times. With 1000
    // bytes used, a capacity of 1024 and 10 more UTF-16 units, this asks for 1000 + 20 + 512 + 64
    // = 1596 bytes before rounding.
    const int64_t wanted = used + static_cast<int64_t>(more * sizeof(C)) + capacity_ / 2 + 64;
    const int64_t capacity = RoundBufferCapacity(wanted);
    unsigned char* buffer = capacity > 0 ? NewBytes(capacity) : nullptr;
    if (!buffer) {
        // The old buffer stays in data_ and is still owned here; Finish deletes it.
        failed_ = true;
        return false;
    }
    if (used) std::memcpy(buffer, data_, static_cast<size_t>(used));
    delete[] data_;
    data_ = buffer;
    capacity_ = capacity;
    begin_ = reinterpret_cast<C*>(buffer);
    // The cursor is rebuilt from the byte count, because the old pointers refer to the deleted
    // buffer.
    cursor_ = begin_ + used / static_cast<int64_t>(sizeof(C));
    end_ = begin_ + capacity / static_cast<int64_t>(sizeof(C)) - 1;
    return true;
}

// Hands the buffer to the caller. It can be called once: afterwards data_ is null, and another
// call would take the failure path and overwrite the caller's pointer with null.
template <class C> uint32_t TextOut<C>::Finish(unsigned char** buffer, int64_t* capacity, int64_t* lengthInBytes) {
    if (failed_ || !data_) {
        delete[] data_;
        data_ = nullptr;
        *buffer = nullptr;
        *capacity = 0;
        if (lengthInBytes) *lengthInBytes = 0;
        return VALUE_NO_MEMORY;
    }
    // A requested stop is not an error at this level: the caller gets VALUE_OK with an empty,
    // terminated text.
    if (stopped_) cursor_ = begin_;
    *cursor_ = 0;
    *buffer = data_;
    *capacity = capacity_;
    if (lengthInBytes) *lengthInBytes = (cursor_ - begin_) * static_cast<int64_t>(sizeof(C));
    data_ = nullptr;
    return VALUE_OK;
}

// The members are defined in this source file, so other files can link only against these two
// instantiations.
template class TextOut<char>;
template class TextOut<char16_t>;

// --- numbers ---

size_t UnsignedDigits(uint64_t v, char* out) {
    // The caller must provide 24 bytes. The longest value has 20 digits, and no NUL is written, so
    // the returned count is the only mark of the end.
    return static_cast<size_t>(std::to_chars(out, out + 24, v).ptr - out);
}
int64_t AnsiTextLength(const TVariable* v) {
    if (!v->value.text || v->length <= 0) return 0;
    // The stored length is an upper bound and the first NUL ends the text earlier, so a length of
    // 10 with a NUL at offset 4 gives 4. The search never passes the stored length, so an
    // unterminated text is fine.
    const void* nul = std::memchr(v->value.text, 0, static_cast<size_t>(v->length));
    return nul ? static_cast<const char*>(nul) - v->value.text : v->length;
}

// The stored length is in bytes and the result in UTF-16 units: a length of 10 without a NUL gives
// 5.
int64_t WideTextLength(const TVariable* v) {
    int64_t n = 0;
    while (v->value.wideText && n < v->length / 2 && v->value.wideText[n]) ++n;
    return n;
}

size_t SignedDigits(int64_t v, char* out) {
    // The lowest 64-bit value takes 20 characters with its sign, so it fits in the same 24 bytes.
    // No NUL is written here either.
    return static_cast<size_t>(std::to_chars(out, out + 24, v).ptr - out);
}

// Writes the shortest digits that read back as the same double, in a form that cannot be taken for
// an integer. So 3 becomes "3.0", and the library's "1e+300" becomes "1e300". No NUL is written.
size_t ShortestDecimal(double x, char* out) {
    if (std::isnan(x)) return std::memcpy(out, "NaN", 3), 3;
    if (std::isinf(x)) {
        const char* text = x < 0 ? "-Infinity" : "Infinity";
        const size_t n = std::strlen(text);
        std::memcpy(out, text, n);
        return n;
    }
    char raw[40];
    const char* end = std::to_chars(raw, raw + sizeof raw, x).ptr;
    size_t n = 0;
    bool point = false, exponent = false;
    for (const char* p = raw; p < end; ++p) {
        if (*p == '.') point = true;
        if (*p == 'e') {
            // A number without a point takes ".0" before its exponent only to stay a decimal
            // when the exponent is missing; "1e300" already reads as one.
            exponent = true;
            out[n++] = 'e';
            // Only a plus sign is dropped; a minus, as in "1e-05", is copied by the next round.
            if (p + 1 < end && p[1] == '+') ++p;
            continue;
        }
        out[n++] = *p;
    }
    // Without a point or exponent the text would read back as an integer and the value would
    // change its kind.
    if (!point && !exponent) out[n++] = '.', out[n++] = '0';
    return n;
}

// --- UTF-8 and UTF-16 ---

namespace {

// Length of the valid UTF-8 sequence at p (an encoded surrogate only when allowed), or 0.
inline int ValidSequence(const unsigned char* p, const unsigned char* end, uint32_t* codePoint, bool surrogates) {
    const unsigned char b = p[0];
    int n;
    uint32_t cp;
    if (b < 0x80) return *codePoint = b, 1;
    // C0 and C1 are left out because they could only begin overlong forms, and bytes above F4
    // because they would exceed U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) n = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) n = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) n = 4, cp = b & 0x07;
    else return 0;
    // A sequence cut off by the end counts as invalid, so no byte beyond end is read.
    if (end - p < n) return 0;
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The lead byte alone does not exclude every bad form: E0 80 80 decodes to 0, which is
    // overlong, and ED A0 80 decodes to the surrogate D800.
    if ((n == 3 && (cp < 0x800 || (!surrogates && cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    *codePoint = cp;
    return n;
}

// In byte form nothing is lost: a byte that begins no valid sequence becomes the unit 0xDC00 plus
// the byte, FF giving DCFF, and EncodeUnits turns it back. Otherwise such a byte becomes U+FFFD,
// and an encoded surrogate passes through as a single unit.
template <class Emit> void DecodeBytes(const unsigned char* p, int64_t count, bool byteForm, Emit emit) {
    const unsigned char* end = p + count;
    while (p < end) {
        uint32_t cp;
        const int n = ValidSequence(p, end, &cp, !byteForm);
        if (n == 0) {
            emit(static_cast<char16_t>(byteForm ? 0xDC00 + *p : 0xFFFD));
            // Only one byte is skipped, so a valid sequence that starts right after a bad byte is
            // still recognized.
            ++p;
        } else if (cp >= 0x10000) {
            // For U+1F600 the remainder is F600, which gives the units D83D and DE00.
            cp -= 0x10000;
            emit(static_cast<char16_t>(0xD800 + (cp >> 10)));
            emit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
            p += n;
        } else {
            emit(static_cast<char16_t>(cp));
            p += n;
        }
    }
}

template <class Emit> void EncodeUnits(const char16_t* u, int64_t count, bool byteForm, Emit emit) {
    const char16_t* end = u + count;
    while (u < end) {
        uint32_t cp = *u++;
        if (cp < 0x80) {
            emit(static_cast<char>(cp));
            continue;
        }
        // The low half of a proper pair never gets here, because the pairing below consumes both
        // units at once.
        if (byteForm && cp >= 0xDC80 && cp <= 0xDCFF) { // a byte that began no sequence
            emit(static_cast<char>(cp - 0xDC00));
            continue;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF && u < end && *u >= 0xDC00 && *u <= 0xDFFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*u++ - 0xDC00);
        // A surrogate without its partner is encoded like any other unit, D800 as ED A0 80, which
        // DecodeBytes accepts again outside byte form.
        if (cp < 0x800) {
            emit(static_cast<char>(0xC0 | (cp >> 6)));
        } else if (cp < 0x10000) {
            emit(static_cast<char>(0xE0 | (cp >> 12)));
            emit(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        } else {
            emit(static_cast<char>(0xF0 | (cp >> 18)));
            emit(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            emit(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        }
        // The last byte holds the lowest six bits in every multi-byte form, so the branches above
        // write only the bytes before it.
        emit(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

// Appends to out without clearing it. UnitsToBytes restores exactly the same bytes, whether or not
// they were valid UTF-8.
void BytesToUnits(const unsigned char* bytes, int64_t count, std::u16string* out) {
    DecodeBytes(bytes, count, true, [out](char16_t c) { out->push_back(c); });
}
void AppendBytesAsUnits(const unsigned char* bytes, int64_t count, TextOut<char16_t>* out) {
    DecodeBytes(bytes, count, true, [out](char16_t c) { out->Put(c); });
}
void UnitsToBytes(const char16_t* units, int64_t count, std::string* out) {
    EncodeUnits(units, count, true, [out](char c) { out->push_back(c); });
}
void Utf8ToUnits(const unsigned char* bytes, int64_t count, std::u16string* out) {
    DecodeBytes(bytes, count, false, [out](char16_t c) { out->push_back(c); });
}
void UnitsToUtf8(const char16_t* units, int64_t count, std::string* out) {
    EncodeUnits(units, count, false, [out](char c) { out->push_back(c); });
}
// A buffer that cannot grow is not reported here; Grow records it and Finish returns
// VALUE_NO_MEMORY.
void AppendUnitsAsUtf8(const char16_t* units, int64_t count, TextOut<char>* out) {
    EncodeUnits(units, count, false, [out](char c) { out->Put(c); });
}

// --- number texts ---

const char* WordEnd(const char* p, const char* end, const char* stops) {
    while (p < end && !IsSpaceAt(p) && !std::strchr(stops, *p)) ++p;
    // A NUL ends the word too, even when stops does not name it, because strchr also finds the
    // terminator of its own string.
    return p;
}

namespace {
inline bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
} // namespace

// -?digits[.digits][(e|E)[+-]digits], or 0x and hexadecimal digits.
uint32_t ReadNumberText(const char* ts, const char* end, const char** out, TVariable* target) {
    const char* p = ts;
    if (p < end && *p == '-') ++p;
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        int64_t x = 0;
        // The hexadecimal reader gets the text from ts, sign included. The target is cleared only
        // after it succeeds, so a failure leaves the old value in place.
        if (const uint32_t status = ReadInt64(ts, end, out, &x)) return status;
        ClearValue(target, true);
        target->type = TVariable::INTEGER;
        target->value.integer = x;
        return 0;
    }
    const char* digits = p;
    while (p < end && IsDigit(*p)) ++p;
    const int64_t integerDigits = p - digits;
    bool decimal = false;
    if (p < end && *p == '.') {
        decimal = true;
        ++p;
        while (p < end && IsDigit(*p)) ++p;
    }
    // The exponent is taken only if a digit follows it. In "12e+" the number ends after 12 and the
    // caller continues at the 'e'.
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char* e = p + 1;
        if (e < end && (*e == '+' || *e == '-')) ++e;
        if (e < end && IsDigit(*e)) {
            decimal = true;
            p = e;
            while (p < end && IsDigit(*p)) ++p;
        }
    }
    // Refuses an empty text, a lone minus and a lone point, with or without a minus. Both "1." and
    // ".5" pass and become decimals.
    if (p == digits || (p == digits + 1 && *digits == '.')) return SCAN_BAD_STRING_CHAR;
    *out = p;
    if (!decimal) {
        // An integer while it fits in 64 bits, else the nearest double.
        const bool negative = *ts == '-';
        // Negative numbers may go one further than positive ones, so the lowest 64-bit value
        // remains an integer.
        const uint64_t limit = negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull;
        uint64_t x = 0;
        // Texts of 20 or more digits go straight to the double, leading zeros included. With at
        // most 19 digits the sum below stays within 64 bits.
        bool fits = integerDigits <= 19;
        for (const char* d = digits; fits && d < p; ++d) {
            const uint64_t digit = static_cast<uint64_t>(*d - '0');
            // Tests for overflow before multiplying. For 9223372036854775808 the last step has x =
            // 922337203685477580 and digit 8; (limit - 8) / 10 is 922337203685477579, so it does
            // not fit. With a minus sign the bound is 922337203685477580 and it does.
            if (x > (limit - digit) / 10) fits = false;
            else x = x * 10 + digit;
        }
        if (fits) {
            ClearValue(target, true);
            target->type = TVariable::INTEGER;
            // The negation is done on the unsigned value, because the magnitude of the lowest
            // integer has no positive signed counterpart.
            target->value.integer = negative ? static_cast<int64_t>(0 - x) : static_cast<int64_t>(x);
            return 0;
        }
    }
    char local[64];
    std::string longer;
    const char* text = local;
    // The conversion needs a terminated text that ends exactly at p, while the source goes on
    // after the number. Up to 63 characters use the local array; longer numbers go to the heap, so
    // no digit is cut off.
    if (p - ts < static_cast<std::ptrdiff_t>(sizeof local)) {
        std::memcpy(local, ts, static_cast<size_t>(p - ts));
        local[p - ts] = 0;
    } else {
        longer.assign(ts, p);
        text = longer.c_str();
    }
    const double d = crt::strtod(text, nullptr);
    ClearValue(target, true);
    target->type = TVariable::DECIMAL;
    target->value.decimal = d;
    return 0;
}

// Tells a limit that was really written from one that a reader clamped to. For n = INT64_MAX, the
// text 9223372036854775807 gives false and 9223372036854775808 gives true. The comparison is by
// spelling, so the limit written with a leading zero also counts as saturated.
bool IntegerSaturated(const char* s, const char* stop, int64_t n) {
    if (n != INT64_MAX && n != INT64_MIN) return false;
    char digits[24];
    const size_t count = SignedDigits(n, digits);
    return std::string_view(s, static_cast<size_t>(stop - s)) != std::string_view(digits, count);
}

// --- escapes ---

namespace {

inline bool IsHex(char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// Four hexadecimal digits at p (p + 4 <= end), or -1.
int Hex4(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

} // namespace

// Surrogates and range are not checked: a lone D800 is written as the three bytes ED A0 80, just
// as EncodeUnits does.
void AppendUtf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Expects the content without its surrounding quotes and replaces what out held. On a bad escape,
// out keeps the part resolved so far, so callers must look at the status before using it.
uint32_t ResolveEscapes(const char* p, const char* e, std::string* out, bool doubledQuotes) {
    out->clear();
    while (p < e) {
        const char* run = p;
        while (p < e && *p != '\\' && (!doubledQuotes || *p != '"')) ++p;
        out->append(run, p);
        if (p >= e) break;
        // A quote stops the run only when doubledQuotes is set. The second character is skipped
        // unchecked, so the caller must have delimited the text with its quotes in pairs: a""b
        // gives a"b.
        if (*p == '"') { // two quotes stand for one
            out->push_back('"');
            p = p + 1 < e ? p + 2 : e;
            continue;
        }
        // A backslash with nothing after it is kept as a plain character instead of failing.
        if (++p >= e) {
            out->push_back('\\');
            break;
        }
        const char c = *p++;
        switch (c) {
        case '"': case '\\': case '/': case '\'': case '?': out->push_back(c); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
            if (e - p < 4) return SCAN_BAD_ESCAPE;
            int cp = Hex4(p);
            if (cp < 0) return SCAN_BAD_ESCAPE;
            p += 4;
            if (cp >= 0xD800 && cp < 0xDC00 && e - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                const int low = Hex4(p + 2);
                if (low >= 0xDC00 && low < 0xE000) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                }
            }
            AppendUtf8(static_cast<uint32_t>(cp), out);
            break;
        }
        case 'x': {
            int v = 0, n = 0;
            for (; n < 2 && p < e && IsHex(*p); ++n, ++p) v = v * 16 + (*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10);
            if (n == 0) return SCAN_BAD_ESCAPE;
            out->push_back(static_cast<char>(v));
            break;
        }
        default:
            if (c >= '0' && c <= '7') {
                int v = c - '0';
                // Up to three octal digits count, so \101 is 65. Three digits can exceed a byte,
                // and only the low eight bits are kept: \777 gives 255.
                for (int n = 1; n < 3 && p < e && *p >= '0' && *p <= '7'; ++n, ++p) v = v * 8 + (*p - '0');
                out->push_back(static_cast<char>(v & 0xFF));
                break;
            }
            return SCAN_BAD_ESCAPE;
        }
    }
    return 0;
}


// --- dates and times ---

DateOptions ReadDateOptions(TVariable* options) {
    // A null member means that the option was not given. The others point at text obtained from
    // the elements of options without copying, so they must be used before those elements are
    // changed or destroyed.
    DateOptions o{nullptr, nullptr, nullptr};
    if (!options || !IsStructure(options)) return o;
    const auto text = [options](const char16_t* label) -> const char16_t* {
        TVariable* e = FindElementByLabel(LabelRoot(options), label);
        return e ? e->WString(0u) : nullptr;
    };
    o.zone = text(u"Timezone");
    o.timeFormat = text(u"TimeFormat");
    o.dateFormat = text(u"DateFormat");
    return o;
}

namespace {

size_t FormattedRoom(const char16_t* format) {
    size_t n = 0;
    while (format && format[n]) ++n;
    // Allows 12 bytes of output for each unit of the format plus a fixed 96: a format of 10 units
    // gets 216 bytes, and a null format 96.
    return n * 12 + 96;
}

} // namespace

std::string DateText(uint32_t day, const char16_t* format) {
    // The buffer starts filled with NULs, so the length taken below is valid and gives an empty
    // text even if the formatter writes nothing.
    std::string buffer(FormattedRoom(format), '\0');
    FormatDateWideFormat(day, buffer.data(), buffer.size(), format);
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

std::string TimeText(uint64_t ticks, const char16_t* format, const char16_t* zone) {
    // Splits the 64-bit tick count into the low and high halves that FILETIME holds.
    const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    std::string buffer(FormattedRoom(format), '\0');
    FormatDateTimeWideFormat(&time, buffer.data(), buffer.size(), format, zone);
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

// --- error texts ---

namespace {

template <class C>
void StoreParseErrorOf(char16_t** errorText, uint32_t code, const C* start, const C* at, const C* end,
                       const C* excerpt, int64_t excerptUnits) {
    // The first report wins: a message already stored is kept, so outer levels that fail as a
    // consequence do not replace the original position. A null errorText means that no message is
    // wanted.
    if (!errorText || *errorText) return;
    int32_t column = 0;
    const int32_t line = scan::LineAndColumn(start, at, &column);
    // The excerpt stops at the end of the text or after excerptUnits, whichever comes first, and
    // is empty if it would begin beyond the end.
    int64_t n = end - excerpt;
    if (n > excerptUnits) n = excerptUnits;
    if (n < 0) n = 0;
    std::u16string text;
    // A cut can fall inside a UTF-8 sequence, and each byte left over then shows as U+FFFD: the
    // first two bytes of E2 82 AC give two of them.
    if constexpr (sizeof(C) == 1) Utf8ToUnits(reinterpret_cast<const unsigned char*>(excerpt), n, &text);
    else text.assign(excerpt, static_cast<size_t>(n));
    FormatParseError(errorText, code, u"Pass error %s - line %d, column %d:-\n%s", ScanErrorText(code), line, column,
                     text.c_str());
}

} // namespace

void StoreParseError(char16_t** errorText, uint32_t code, const char* start, const char* at, const char* end,
                     const char* excerpt, int64_t excerptUnits) {
    StoreParseErrorOf(errorText, code, start, at, end, excerpt, excerptUnits);
}
void StoreParseError(char16_t** errorText, uint32_t code, const char16_t* start, const char16_t* at,
                     const char16_t* end, const char16_t* excerpt, int64_t excerptUnits) {
    StoreParseErrorOf(errorText, code, start, at, end, excerpt, excerptUnits);
}

} // namespace value
