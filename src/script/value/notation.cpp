// The structure notation: readers and writers in both widths (see notation.h).  One template
// over the unit type serves both widths; `if constexpr` marks where they differ.
#include "script/value/notation.h"

#include "script/value/element_tree.h"
#include "script/value/labels.h"
#include "script/value/references.h"
#include "script/value/scanner.h"
#include "script/value/text_format.h"

#include "platform/crt.h"

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>

using namespace value;

namespace {

constexpr uint32_t NULL_OPERAND = 0x3FFFFFFD; // the null operand word of compiled code
// Keeps the low 30 bits, so a slot number is not negative and higher bits are ignored: @1073741825
// (0x40000001) means slot 1.
constexpr uint32_t SLOT_MASK = 0x3FFFFFFF;

template <class C> using Text = std::basic_string<C>;

// --- scanner twins by width ---

inline uint32_t Token(const char* p, const char* end, const char** te, const char** ts) {
    // The two overloads let the templates scan either width under one name. As in ScanToken, the
    // token's end is passed before its start.
    return ScanToken(p, end, te, ts, nullptr);
}
inline uint32_t Token(const char16_t* p, const char16_t* end, const char16_t** te, const char16_t** ts) {
    return ScanTokenW(p, end, te, ts, nullptr);
}

template <class C> inline bool Single(const C* ts, const C* te, char c) {
    return te - ts == 1 && *ts == static_cast<C>(c);
}
template <class C> inline bool Word(const C* ts, const C* te, const char* word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(te - ts) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (ts[i] != static_cast<C>(word[i])) return false;
    return true;
}
// The identifier token is the word in any letter case.
template <class C> inline bool WordAnyCase(const C* ts, const C* te, const char* word) {
    // Letters of the text are raised to capitals before the comparison, so the word itself has to
    // be given in capitals.
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(te - ts) != n) return false;
    for (size_t i = 0; i < n; ++i) {
        const C c = ts[i] >= 'a' && ts[i] <= 'z' ? static_cast<C>(ts[i] - 32) : ts[i];
        if (c != static_cast<C>(word[i])) return false;
    }
    return true;
}
template <class C> inline bool IsLetter(C c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
template <class C> inline bool IsDigit(C c) {
    return c >= '0' && c <= '9';
}

// --- scalar stores ---

void SetScalar(TVariable* v, uint32_t kind) {
    // The old content goes before the kind changes. The caller stores the payload next.
    ClearValue(v, true);
    v->type = kind;
}

// Recursive descent for one unit type. Methods take the place to read from and report through *out
// where reading goes on; a value may be asked for at a place that turns out to hold none, and then
// *out is that place. Fail records where reading stopped, and callers pass its code up as it is.
// Without slots the '@' forms are not recognised, and without an engine no names are looked up.
template <class C> struct Reader {
    EngineContext* engine;
    TVariable* slots;
    int64_t slotCount;
    const C* start;
    const C* end;
    const C* failedAt;
    uint32_t failure;

    uint32_t Fail(uint32_t code, const C* at) {
        failure = code;
        failedAt = at;
        return code;
    }

    // "=>" behind p (white space and comments allowed before it): *after is behind the '>'.
    bool ArrowAt(const C* p, const C** after) {
        // The '>' has to follow the '=' directly, so "= >" is no arrow. A scan error also just
        // means no arrow: this is a look ahead, and the reader that later comes to the same place
        // reports the error.
        const C *ts, *te;
        if (Token(p, end, &te, &ts) != 0 || !Single(ts, te, '=')) return false;
        if (te >= end || *te != static_cast<C>('>')) return false;
        *after = te + 1;
        return true;
    }

    uint32_t ReadValue(const C* p, const C** out, TVariable* target, int depth);
    uint32_t ReadToken(const C* ts, const C* te, const C** out, TVariable* target, int depth);
    uint32_t ReadStructure(const C* open, const C** out, TVariable* target, int depth);
    uint32_t ReadKey(TVariable* s, const C* ts, const C* te, TVariable** element, const C** valueAt,
                     Text<char16_t>* pendingLabel, bool* pending);
    uint32_t ReadLabel(const C* quoteStart, const C* quoteEnd, Text<char16_t>* label);
    uint32_t ReadText(const C* ts, const C** out, TVariable* target);
    uint32_t ReadWideText(const C* ts, const C** out, TVariable* target);
    uint32_t ReadBinary(const C* p, const C** out, TVariable* target);
    uint32_t ReadSlot(const C* p, const C** out, TVariable* target);
    uint32_t ReadConstant(const C* ts, const C* te, const C** out, TVariable* target);
    uint32_t ReadPlain(const C* ts, const C** out, TVariable* target);

    bool IsIntegerAheadT(const C* p) { return scan::IntegerAhead(p, end, static_cast<const C**>(nullptr), false); }
    bool IsIntegerAheadChar(const C* p) { return scan::IntegerAhead(p, end, static_cast<const C**>(nullptr), true); }
    bool IsDecimalAheadT(const C* p) { return scan::DecimalAhead(p, end); }
    uint32_t ReadInt(const C* p, const C** after, int64_t* v) { return scan::ReadInt64(p, end, after, v); }
    uint32_t ReadDec(const C* p, const C** after, double* v) { return scan::ReadDecimal(p, end, after, v); }
    uint32_t Quoted(const C* p, const C** qe, const C** qs, bool single, bool prefixes) {
        return scan::ScanQuoted(p, end, qe, qs, single, prefixes);
    }
    // A "::"-joined name starting at the identifier [ts, te); *after is behind it.
    Text<char16_t> JoinName(const C* ts, const C* te, const C** after);
    // False without an engine or without its findConstant hook, so callers need no check of their
    // own before asking.
    bool LookUp(const Text<char16_t>& name, NamedConstant* constant) {
        return engine && engine->findConstant && engine->findConstant(engine, name.c_str(), constant);
    }
};

template <class C> uint32_t Reader<C>::ReadValue(const C* p, const C** out, TVariable* target, int depth) {
    const C *ts, *te;
    const uint32_t status = Token(p, end, &te, &ts);
    if (status == SCAN_END_OF_TEXT) {
        *out = end;
        return 0; // nothing to read: the target stays as it was
    }
    if (status) return Fail(status, p);
    return ReadToken(ts, te, out, target, depth);
}

template <class C> uint32_t Reader<C>::ReadLabel(const C* qs, const C* qe, Text<char16_t>* label) {
    // Room for the unescaped text and a NUL: the wide buffer has one unit per source unit and one
    // more, the 8-bit buffer three times that. The length comes back in bytes, hence the division
    // by 2 in the wide branch.
    const size_t room = static_cast<size_t>(qe - qs) + 1;
    int64_t length = 0;
    if constexpr (sizeof(C) == 2) {
        std::unique_ptr<char16_t[]> buffer(new (std::nothrow) char16_t[room]);
        if (!buffer) return Fail(VALUE_NO_MEMORY, qs);
        const uint32_t status = UnescapeLiteralToWideW(qs, qe, buffer.get(), buffer.get() + room, &length, false, false);
        if (status) return Fail(status, qs);
        label->assign(buffer.get(), static_cast<size_t>(length / 2));
    } else {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[room * 3]);
        if (!buffer) return Fail(VALUE_NO_MEMORY, qs);
        const uint32_t status = UnescapeLiteralToBytes(qs, qe, buffer.get(), buffer.get() + room * 3, &length, false, false);
        if (status) return Fail(status, qs);
        label->clear();
        Utf8ToUnits(reinterpret_cast<const unsigned char*>(buffer.get()), length, label);
    }
    // A label ends at its first NUL, as every label text does.
    const size_t nul = label->find(u'\0');
    if (nul != Text<char16_t>::npos) label->resize(nul);
    return 0;
}

template <class C> Text<char16_t> Reader<C>::JoinName(const C* ts, const C* te, const C** after) {
    // For A::B the token covers only A. The loop then adds "::B" and moves on behind it. In "A::
    // B" the character after the colons is no letter, so the name ends at A and *after points at
    // the colons.
    Text<char16_t> name(ts, te);
    const C* p = te;
    // "::" and a further identifier, with no space in between.
    while (end - p >= 3 && p[0] == static_cast<C>(':') && p[1] == static_cast<C>(':') && IsLetter(p[2])) {
        const C* q = p + 2;
        while (q < end && (IsLetter(*q) || IsDigit(*q))) ++q;
        name.append(u"::");
        name.append(p + 2, q);
        p = q;
    }
    *after = p;
    return name;
}

// Decides by looking ahead whether the text at ts is a key. It is one only when an arrow follows;
// then *valueAt is behind the arrow. Otherwise an element is appended and *valueAt is ts again, so
// the same text is read a second time as the value: in [5=>7] the 5 is an index, in [5,7] it is
// the first value. *element is set whenever 0 is returned.
template <class C>
uint32_t Reader<C>::ReadKey(TVariable* s, const C* ts, const C* te, TVariable** element, const C** valueAt,
                            Text<char16_t>* pendingLabel, bool* pending) {
    *pending = false;
    *element = nullptr;
    *valueAt = ts;
    const C* after = nullptr;
    if (Single(ts, te, '"')) {
        const C *qs, *qe;
        const uint32_t status = Quoted(ts, &qe, &qs, false, false);
        if (status) return Fail(status, ts);
        const C *ns, *ne;
        // The form "name"/5=>value gives both the label and the index. The element is found by its
        // index, and the label is only handed back in pendingLabel for ReadStructure to attach.
        // Without an arrow behind the digits the string is treated as a value.
        if (Token(qe, end, &ne, &ns) == 0 && Single(ns, ne, '/') && IsIntegerAheadT(ne)) {
            int64_t index = 0;
            const C* digitsEnd;
            const uint32_t read = ReadInt(ne, &digitsEnd, &index);
            if (read) return Fail(read, ne);
            if (ArrowAt(digitsEnd, &after)) {
                if (const uint32_t st = ReadLabel(qs, qe, pendingLabel)) return st;
                *element = IndexedElement(s, index);
                if (!*element) return Fail(VALUE_NO_MEMORY, ts);
                *pending = true;
                *valueAt = after;
                return 0;
            }
        } else if (ArrowAt(qe, &after)) {
            Text<char16_t> label;
            if (const uint32_t st = ReadLabel(qs, qe, &label)) return st;
            *element = LabelledElement(engine, s, label.c_str());
            if (!*element) return Fail(VALUE_NO_MEMORY, ts);
            *valueAt = after;
            return 0;
        }
    } else if (IsIntegerAheadT(ts)) {
        // A number that cannot be read is not reported here. It falls through to the appended
        // element, and reading it as a value meets the same digits again.
        int64_t index = 0;
        const C* digitsEnd;
        if (ReadInt(ts, &digitsEnd, &index) == 0 && ArrowAt(digitsEnd, &after)) {
            *element = IndexedElement(s, index);
            if (!*element) return Fail(VALUE_NO_MEMORY, ts);
            *valueAt = after;
            return 0;
        }
    } else if (Single(ts, te, '@') && slots && te < end && IsDigit(*te)) {
        // A slot as key: @3=>x takes the label or the index from slot 3. A text in the slot gives
        // a label, and other kinds give their integer as an index.
        int64_t slot = 0;
        const C* digitsEnd;
        if (ReadInt(te, &digitsEnd, &slot) == 0 && ArrowAt(digitsEnd, &after)) {
            const int64_t n = slot & SLOT_MASK;
            // A slot number beyond the array yields no key variable, and the element then gets
            // index 0.
            TVariable* key = n < slotCount ? &slots[n] : nullptr;
            const uint32_t kind = key ? KindOf(key->type) : 0u;
            if (kind == TVariable::ASTRING || kind == TVariable::WSTRING) {
                const char16_t* label = key->WString(0u);
                *element = LabelledElement(engine, s, label ? label : u"");
            } else {
                *element = IndexedElement(s, key ? key->Integer(0u) : 0);
            }
            if (!*element) return Fail(VALUE_NO_MEMORY, ts);
            *valueAt = after;
            return 0;
        }
    } else if (sizeof(C) == 2 && engine && IsLetter(*ts)) {
        // Names serve as keys only in the UTF-16 reader; in the 8-bit reader a bare word is plain
        // text. The arrow is tested before the lookup, so a word without one costs no search here.
        const Text<char16_t> name = JoinName(ts, te, &after);
        NamedConstant constant;
        const C* arrowEnd;
        if (ArrowAt(after, &arrowEnd) && LookUp(name, &constant)) {
            // Integer constants give an index and wide texts give a label. A constant of another
            // kind cannot be a key: its element is appended and the name is read as the value,
            // after which ReadStructure finds '=' where a comma or bracket must stand and fails.
            if (constant.kind == 2 || constant.kind == 3) {
                *element = IndexedElement(s, constant.kind == 2 ? static_cast<int32_t>(constant.integer) : constant.integer);
            } else if (constant.kind == 8 && constant.wideText) {
                *element = LabelledElement(engine, s, constant.wideText);
            } else {
                *element = AppendedElement(s);
                *valueAt = ts;
                if (!*element) return Fail(VALUE_NO_MEMORY, ts);
                return 0;
            }
            if (!*element) return Fail(VALUE_NO_MEMORY, ts);
            *valueAt = arrowEnd;
            return 0;
        }
    }
    *element = AppendedElement(s);
    if (!*element) return Fail(VALUE_NO_MEMORY, ts);
    *valueAt = ts;
    return 0;
}

template <class C> uint32_t Reader<C>::ReadStructure(const C* open, const C** out, TVariable* target, int depth) {
    // Checked before the target is changed. Nesting that is too deep is reported with the same
    // code as a structure that is not closed, at the opening bracket.
    if (TooDeep(depth)) return Fail(SCAN_ELEMENT_NOT_CLOSED, open);
    // The closing bracket must match the opening one: "[1}" fails. The kind of bracket has no
    // other effect, so labels may also stand between '[' and ']'.
    const C close = *open == static_cast<C>('{') ? static_cast<C>('}') : static_cast<C>(']');
    MakeStructure(target, true);
    const C* p = open + 1;
    for (;;) {
        const C *ts, *te;
        uint32_t status = Token(p, end, &te, &ts);
        if (status) return Fail(status, status == SCAN_END_OF_TEXT ? end : p);
        // Tested before an element is made, so "[]" stays empty and "[1,]" has one element.
        if (te - ts == 1 && *ts == close) {
            *out = te;
            return 0;
        }
        TVariable* element;
        const C* valueAt;
        Text<char16_t> label;
        bool pending;
        if ((status = ReadKey(target, ts, te, &element, &valueAt, &label, &pending)) != 0) return status;
        // A value may be absent without an error here. In the UTF-16 text [,5] nothing is read for
        // the first element, the comma is then found as the separator, and 5 becomes the element
        // at index 1.
        if ((status = ReadValue(valueAt, &p, element, depth + 1)) != 0) return status;
        // The label from the "name"/index form is attached only after the value was read, so a
        // failure inside the value leaves this element without its label.
        if (pending && (status = LabelElement(engine, target, element, label.c_str())) != 0) return Fail(status, ts);
        status = Token(p, end, &te, &ts);
        if (status) return Fail(status, status == SCAN_END_OF_TEXT ? end : p);
        if (Single(ts, te, ',')) {
            // Reading goes on behind the comma. Anything other than a comma or the matching
            // bracket at this place ends the structure with an error at that token.
            p = te;
            continue;
        }
        if (te - ts == 1 && *ts == close) {
            *out = te;
            return 0;
        }
        return Fail(SCAN_ELEMENT_NOT_CLOSED, ts);
    }
}

template <class C> uint32_t Reader<C>::ReadText(const C* ts, const C** out, TVariable* target) {
    const C *qs, *qe;
    // Single quotes are accepted by the 8-bit reader only, matching the test in ReadToken that
    // leads here.
    uint32_t status = Quoted(ts, &qe, &qs, sizeof(C) == 1, false);
    if (status) return Fail(status, ts);
    const size_t room = static_cast<size_t>(qe - qs) + 1;
    int64_t length = 0;
    if constexpr (sizeof(C) == 1) {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[room * 2]);
        if (!buffer) return Fail(VALUE_NO_MEMORY, ts);
        status = UnescapeLiteralToBytes(qs, qe, buffer.get(), buffer.get() + room * 2, &length, true, false);
        if (status) return Fail(status, ts);
        // The target is cleared only after the whole literal was unescaped, so a bad escape leaves
        // its old value in place. The text is stored up to its first NUL.
        SetScalar(target, TVariable::ASTRING);
        StoreData(target, TVariable::ASTRING, buffer.get(), static_cast<int64_t>(std::strlen(buffer.get())), true);
    } else {
        std::unique_ptr<char16_t[]> buffer(new (std::nothrow) char16_t[room]);
        if (!buffer) return Fail(VALUE_NO_MEMORY, ts);
        status = UnescapeLiteralToWideW(qs, qe, buffer.get(), buffer.get() + room, &length, false, false);
        if (status) return Fail(status, ts);
        std::string bytes;
        // The length counts bytes, so it is halved to get units. The units before the first NUL
        // are converted to 8-bit text, because a plain quoted string is an ASTRING in both
        // readers.
        const int64_t units = length / 2;
        int64_t n = 0;
        while (n < units && buffer[n]) ++n;
        UnitsToBytes(buffer.get(), n, &bytes);
        SetScalar(target, TVariable::ASTRING);
        StoreData(target, TVariable::ASTRING, bytes.data(), static_cast<int64_t>(bytes.size()), true);
    }
    *out = qe;
    return 0;
}

template <class C> uint32_t Reader<C>::ReadWideText(const C* ts, const C** out, TVariable* target) {
    const C *qs, *qe;
    uint32_t status = Quoted(ts, &qe, &qs, false, true);
    if (status) return Fail(status, ts);
    const size_t room = static_cast<size_t>(qe - qs) + 1;
    int64_t length = 0;
    Text<char16_t> text;
    if constexpr (sizeof(C) == 1) {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[room * 2]);
        if (!buffer) return Fail(VALUE_NO_MEMORY, ts);
        status = UnescapeLiteralToBytes(qs + 1, qe, buffer.get(), buffer.get() + room * 2, &length, false, false);
        if (status) return Fail(status, ts);
        Utf8ToUnits(reinterpret_cast<const unsigned char*>(buffer.get()), length, &text);
    } else {
        std::unique_ptr<char16_t[]> buffer(new (std::nothrow) char16_t[room]);
        if (!buffer) return Fail(VALUE_NO_MEMORY, ts);
        status = UnescapeLiteralToWideW(qs, qe, buffer.get(), buffer.get() + room, &length, false, false);
        if (status) return Fail(status, ts);
        text.assign(buffer.get(), static_cast<size_t>(length / 2));
    }
    // A NUL written as an escape ends the text here, so the stored length, in bytes, does not
    // reach past it.
    const size_t nul = text.find(u'\0');
    if (nul != Text<char16_t>::npos) text.resize(nul);
    SetScalar(target, TVariable::WSTRING);
    StoreData(target, TVariable::WSTRING, text.data(), static_cast<int64_t>(text.size()) * 2, true);
    *out = qe;
    return 0;
}

template <class C> inline int HexDigit(C c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
template <class C> inline bool IsBlank(C c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Hexadecimal digits behind "Bx", white space passed over; an odd last digit is a high half.
template <class C> uint32_t Reader<C>::ReadBinary(const C* p, const C** out, TVariable* target) {
    // A first pass counts the digits and finds the end, a second one packs them. For "Bx4 1F"
    // there are 3 digits, hence (3 + 1) / 2 = 2 bytes: 4 and 1 make 0x41, and F fills the high
    // half of the second byte, 0xF0.
    int64_t digits = 0;
    const C* q = p;
    for (; q < end && (HexDigit(*q) >= 0 || IsBlank(*q)); ++q) digits += HexDigit(*q) >= 0;
    // Trailing white space belongs to what follows.
    while (q > p && IsBlank(q[-1])) --q;
    SetScalar(target, TVariable::BSTRING);
    const int64_t bytes = (digits + 1) / 2;
    // The array must start as zeros, because the digits are merged in with OR and an odd last
    // digit leaves its low half untouched. Without digits there is no array, and an empty BSTRING
    // is stored.
    std::unique_ptr<unsigned char[]> data(bytes ? new (std::nothrow) unsigned char[bytes]() : nullptr);
    if (bytes && !data) return Fail(VALUE_NO_MEMORY, p);
    int64_t n = 0;
    for (const C* r = p; r < q; ++r) {
        const int h = HexDigit(*r);
        if (h < 0) continue;
        // Even positions are the high half of a byte and odd ones the low half. The counter n
        // moves only on digits, so white space between them does not shift the halves.
        data[n / 2] = static_cast<unsigned char>(data[n / 2] | (n % 2 ? h : h << 4));
        ++n;
    }
    StoreData(target, TVariable::BSTRING, data.get(), bytes, true);
    *out = q;
    return 0;
}

template <class C> uint32_t Reader<C>::ReadSlot(const C* p, const C** out, TVariable* target) {
    int64_t slot = 0;
    const C* after;
    const uint32_t status = ReadInt(p, &after, &slot);
    if (status) return Fail(status, p);
    const int64_t n = slot & SLOT_MASK;
    // A slot outside the array reads as NONE, just like the null operand, and not as an error.
    if (n == NULL_OPERAND || n >= slotCount) {
        SetScalar(target, TVariable::NONE);
    } else if (engine) {
        const uint32_t copied = CopyVariable(engine, target, &slots[n]);
        if (copied) return Fail(copied, p);
    } else {
        *target = slots[n];
    }
    *out = after;
    return 0;
}

template <class C> uint32_t Reader<C>::ReadConstant(const C* ts, const C* te, const C** out, TVariable* target) {
    const C* after;
    const Text<char16_t> name = JoinName(ts, te, &after);
    NamedConstant c;
    // An unknown name is an error at its first character. No value has been cleared yet, so the
    // target keeps what it had.
    if (!LookUp(name, &c)) return Fail(SCAN_NO_CONSTANT, ts);
    // The kind selects the member that is read. Kinds 2 and 3 both give an INTEGER, but kind 2 is
    // first cut to 32 bits with its sign: 0xFFFFFFFF becomes -1. A kind not listed leaves the
    // target alone, though the name still counts as read.
    switch (c.kind) {
    case 1: SetScalar(target, TVariable::BOOLEAN), target->value.boolean = c.integer != 0; break;
    case 2: SetScalar(target, TVariable::INTEGER), target->value.integer = static_cast<int32_t>(c.integer); break;
    case 3: SetScalar(target, TVariable::INTEGER), target->value.integer = c.integer; break;
    case 4: SetScalar(target, TVariable::DECIMAL), target->value.decimal = c.decimal; break;
    case 7:
        SetScalar(target, TVariable::ASTRING);
        StoreData(target, TVariable::ASTRING, c.text, c.text ? static_cast<int64_t>(std::strlen(c.text)) : 0, true);
        break;
    case 8:
        SetScalar(target, TVariable::WSTRING);
        StoreData(target, TVariable::WSTRING, c.wideText,
                  c.wideText ? static_cast<int64_t>(crt::wcslen(c.wideText)) * 2 : 0, true);
        break;
    default: break;
    }
    *out = after;
    return 0;
}

// 8-bit reader: a quoted token or the run of characters up to the next white space, its
// bytes as they stand (escapes resolved).
template <class C> uint32_t Reader<C>::ReadPlain(const C* ts, const C** out, TVariable* target) {
    const C *vs, *ve;
    uint32_t status = scan::ScanValueToken(ts, end, &ve, &vs, true);
    if (status) return Fail(status, ts);
    // Two bytes per source character and one for the NUL.
    const size_t room = static_cast<size_t>(ve - vs) * 2 + 1;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[room]);
    if (!buffer) return Fail(VALUE_NO_MEMORY, ts);
    int64_t length = 0;
    std::string bytes;
    if constexpr (sizeof(C) == 1) {
        status = UnescapeLiteralToBytes(vs, ve, buffer.get(), buffer.get() + room, &length, true, false);
        if (status) return Fail(status, ts);
        bytes.assign(buffer.get(), std::strlen(buffer.get()));
    }
    SetScalar(target, TVariable::ASTRING);
    StoreData(target, TVariable::ASTRING, bytes.data(), static_cast<int64_t>(bytes.size()), true);
    *out = ve;
    return 0;
}

template <class C>
uint32_t Reader<C>::ReadToken(const C* ts, const C* te, const C** out, TVariable* target, int depth) {
    // The tests below are ordered, and the first match wins. Literals with a fixed spelling and
    // numbers come before bare words, which are plain text in the 8-bit reader and names of
    // constants in the UTF-16 reader.
    if (Single(ts, te, '{') || Single(ts, te, '[')) return ReadStructure(ts, out, target, depth);
    const C* after = te;
    uint32_t status = 0;
    if (Word(ts, te, "null")) {
        SetScalar(target, TVariable::NONE);
    } else if (Word(ts, te, "NaN") || Word(ts, te, "Infinity")) {
        SetScalar(target, TVariable::DECIMAL);
        // The two words differ in their first letter, which is enough to tell them apart here.
        target->value.decimal = *ts == 'N' ? std::numeric_limits<double>::quiet_NaN() : HUGE_VAL;
    } else if (Single(ts, te, '-') && end - te >= 8 && Word(te, te + 8, "Infinity") && (te + 8 == end || !IsLetter(te[8]))) {
        // The sign arrives as a token of its own, so the word is compared directly behind it,
        // after a check that 8 characters are left. A letter right after the word rules the match
        // out.
        SetScalar(target, TVariable::DECIMAL);
        target->value.decimal = -HUGE_VAL;
        after = te + 8;
    } else if (IsDecimalAheadT(ts)) {
        // Decimals are tested before integers, because an integer test on 1.5 would be content
        // with the 1 and leave ".5" behind.
        double x = 0;
        if ((status = ReadDec(ts, &after, &x)) != 0) return Fail(status, ts);
        SetScalar(target, TVariable::DECIMAL);
        target->value.decimal = x;
    } else if (IsIntegerAheadChar(ts)) {
        int64_t x = 0;
        if ((status = ReadInt(ts, &after, &x)) != 0) return Fail(status, ts);
        SetScalar(target, TVariable::INTEGER);
        target->value.integer = x;
    } else if (WordAnyCase(ts, te, "TRUE") || WordAnyCase(ts, te, "FALSE")) {
        SetScalar(target, TVariable::BOOLEAN);
        // One of the two words matched, so the length decides: 4 for true, 5 for false.
        target->value.boolean = te - ts == 4;
    } else if ((*ts == 'T' || *ts == 'D') && te - ts >= 1 && ts + 1 < end &&
               (IsDigit(ts[1]) || (*ts == 'T' && ts[1] == '-' && ts + 2 < end && IsDigit(ts[2])))) {
        // The number starts behind the letter: D20 is day 20, T-5 is the time value -5. A minus
        // sign is accepted behind T only, so "D-5" is not a date.
        int64_t x = 0;
        if ((status = ReadInt(ts + 1, &after, &x)) != 0) return Fail(status, ts);
        if (*ts == 'T') {
            SetScalar(target, TVariable::UTC_TIME);
            target->value.bits = static_cast<uint64_t>(x);
        } else {
            SetScalar(target, TVariable::DATE);
            // All 64 bits are cleared before the 32-bit day is stored, so nothing of an earlier
            // value stays in the rest.
            target->value.bits = 0;
            target->value.day = static_cast<uint32_t>(x);
        }
    } else if (Single(ts, te, '@') && slots && te < end && IsDigit(*te)) {
        return ReadSlot(te, out, target);
    } else if (*ts == 'B' && ts + 1 < end && ts[1] == 'x') {
        return ReadBinary(ts + 2, out, target);
    } else if (Single(ts, te, 'L') || Single(ts, te, 'u')) {
        // The quote must follow the prefix directly; only then is it a wide text. Otherwise the
        // single letter is an ordinary word, or the name of a constant.
        if (te < end && *te == '"') return ReadWideText(ts, out, target);
        if constexpr (sizeof(C) == 1) return ReadPlain(ts, out, target);
        if (engine) return ReadConstant(ts, te, out, target);
        *out = ts;
        return 0;
    } else if (Single(ts, te, '"') || (sizeof(C) == 1 && Single(ts, te, '\''))) {
        return ReadText(ts, out, target);
    } else if constexpr (sizeof(C) == 1) {
        return ReadPlain(ts, out, target);
    } else {
        // A character that starts no value is left unread and the call still succeeds.
        // ReadStructure then looks at it again, where a comma is a separator and other characters
        // are an error.
        if (engine && IsLetter(*ts)) return ReadConstant(ts, te, out, target);
        *out = ts; // nothing read
        return 0;
    }
    *out = after;
    return 0;
}

} // namespace

// --- reading, public ---

namespace {

template <class C>
uint32_t Parse(EngineContext* engine, TVariable* slots, int64_t slotCount, const C* start, const C* end,
               const C** outEnd, TVariable* target, char16_t** errorText) {
    if (!start || !target) return VALUE_INVALID_PARAMETER;
    // Without an end pointer the text runs to its first NUL, so it must have one.
    if (!end) {
        end = start;
        while (*end) ++end;
    }
    // The slot count is forced to 0 when there are no slots, so the bounds checks hold whatever
    // count was passed.
    Reader<C> reader{engine, slots, slots ? slotCount : 0, start, end, nullptr, 0};
    const C* stop = start;
    const uint32_t status = reader.ReadValue(start, &stop, target, 0);
    if (status) {
        const C* at = reader.failedAt ? reader.failedAt : start;
        if (outEnd) *outEnd = at;
        // The message quotes the text from the place of the failure on. At the end nothing would
        // be left to quote, so it begins at the start instead.
        StoreParseError(errorText, status, start, at, end, at >= end ? start : at, 100);
        return status;
    }
    // Only one value is read. Text behind it is no error, and the caller can go on from *outEnd.
    if (outEnd) *outEnd = stop;
    return 0;
}

} // namespace

uint32_t ParseNotation(EngineContext* engine, TVariable*, TVariable* slots, int64_t slotCount,
                       const unsigned char* start, const unsigned char* end, const unsigned char** outEnd,
                       TVariable* target, char16_t** errorText) {
    // Both pointers and the returned end are the same bytes seen as char, the unit type of the
    // 8-bit reader.
    return Parse(engine, slots, slotCount, reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(end),
                 reinterpret_cast<const char**>(outEnd), target, errorText);
}

uint32_t ParseNotationW(EngineContext* engine, TVariable*, TVariable* slots, int64_t slotCount, const char16_t* start,
                        const char16_t* end, const char16_t** outEnd, TVariable* target, char16_t** errorText) {
    return Parse(engine, slots, slotCount, start, end, outEnd, target, errorText);
}

// --- writing ---

namespace {

// Counts what a writer would write (the measure of the text).
template <class C> struct Counter {
    // Has the output functions that Writer and Escaper call, so the same writing code can run once
    // to count and once to write. A call added to the writer needs its counterpart here.
    int64_t units = 0;
    void Put(C) { ++units; }
    void Put(const C*, size_t n) { units += static_cast<int64_t>(n); }
    void PutAscii(const char*, size_t n) { units += static_cast<int64_t>(n); }
    void PutAscii(const char* text) { units += static_cast<int64_t>(std::strlen(text)); }
    void Repeat(C, int64_t n) { units += n; }
    // Stops at 0, so taking back more than was put does not make the count negative.
    void Unput(int64_t n) { units -= n < units ? n : units; }
};

// Writes units with the notation's string escapes: '"' and '\' behind a backslash, TAB, LF and
// CR as \t \n \r, other control characters as \x and two (8-bit) or four (UTF-16) digits.
template <class C, class Out> struct Escaper {
    Out* out;
    void Put(C c) {
        const uint32_t u = static_cast<std::make_unsigned_t<C>>(c);
        // Everything from 0x20 up, apart from the quote and the backslash, goes out unchanged,
        // including non-ASCII units.
        if (u >= 0x20 && u != '"' && u != '\\') return out->Put(c);
        out->Put(static_cast<C>('\\'));
        switch (u) {
        case '"': return out->Put(static_cast<C>('"'));
        case '\\': return out->Put(static_cast<C>('\\'));
        case '\t': return out->Put(static_cast<C>('t'));
        case '\n': return out->Put(static_cast<C>('n'));
        case '\r': return out->Put(static_cast<C>('r'));
        default: {
            static const char hex[] = "0123456789abcdef";
            out->Put(static_cast<C>('x'));
            // The digits are of fixed number, with two leading zeros in UTF-16: 0x1F becomes \x1f
            // in 8-bit text and \x001f in UTF-16 text.
            if (sizeof(C) == 2) out->Put(static_cast<C>('0')), out->Put(static_cast<C>('0'));
            out->Put(static_cast<C>(hex[u >> 4]));
            out->Put(static_cast<C>(hex[u & 15]));
        }
        }
    }
};

// Writes one value to any output with the functions of Counter. Value handles scalars and passes
// structures to Structure, which writes the brackets and lets Elements walk the index tree;
// Elements calls Value for each element it reaches. Once tooDeep is set, no further element is
// begun, and Write hands the flag to FinishText.
template <class C, class Out> class Writer {
public:
    explicit Writer(Out* out) : out_(out) {}
    bool tooDeep = false;

    void Value(const TVariable* v, int depth, bool top);

private:
    void Ascii(const char* text, size_t n) { out_->PutAscii(text, n); }
    void Ascii(const char* text) { out_->PutAscii(text); }
    void Signed(int64_t x) {
        // The longest 64-bit number with its sign takes 20 characters.
        char digits[24];
        Ascii(digits, SignedDigits(x, digits));
    }
    void Hex16(uint64_t x) {
        char text[24];
        crt::snprintf(text, sizeof text, "0x%.16llx", static_cast<unsigned long long>(x));
        Ascii(text);
    }
    void Units(const char16_t* units, int64_t n);     // UTF-16 text, escaped
    void Bytes(const unsigned char* bytes, int64_t n); // 8-bit text, escaped
    void Structure(const TVariable* s, int depth, bool top);
    void Elements(const TVariable* node, int depth, bool multi, bool firstInline, int64_t* expected, bool* first);
    // One tab per level: elements stand at depth + 1 and the closing bracket at depth.
    void LineBreak(int tabs) {
        out_->Put(static_cast<C>('\r'));
        out_->Put(static_cast<C>('\n'));
        out_->Repeat(static_cast<C>('\t'), tabs);
    }
    Out* out_;
};

template <class C, class Out> void Writer<C, Out>::Units(const char16_t* units, int64_t n) {
    if constexpr (sizeof(C) == 2) {
        Escaper<char16_t, Out> e{out_};
        for (int64_t i = 0; i < n; ++i) e.Put(units[i]);
    } else {
        Escaper<char, Out> e{out_};
        std::string bytes;
        // The text is converted as a whole before escaping, so the two halves of a surrogate pair
        // are seen together.
        UnitsToUtf8(units, n, &bytes);
        for (char c : bytes) e.Put(c);
    }
}

template <class C, class Out> void Writer<C, Out>::Bytes(const unsigned char* bytes, int64_t n) {
    // In 8-bit output the bytes go out as they are, apart from escapes. For UTF-16 they are
    // converted first and then escaped by Units.
    if constexpr (sizeof(C) == 1) {
        Escaper<char, Out> e{out_};
        for (int64_t i = 0; i < n; ++i) e.Put(static_cast<char>(bytes[i]));
    } else {
        std::u16string units;
        BytesToUnits(bytes, n, &units);
        Units(units.data(), static_cast<int64_t>(units.size()));
    }
}

template <class C, class Out> void Writer<C, Out>::Value(const TVariable* v, int depth, bool top) {
    if (KindOf(v->type) == TVariable::STRUCTURE) return Structure(v, depth, top);
    switch (v->type) {
    case TVariable::BOOLEAN: return Ascii(v->value.boolean ? "true" : "false");
    case TVariable::INTEGER: return Signed(v->value.integer);
    case TVariable::DECIMAL: {
        char text[40];
        return Ascii(text, ShortestDecimal(v->value.decimal, text));
    }
    case TVariable::ASTRING: {
        out_->Put(static_cast<C>('"'));
        if (v->value.text) {
            const unsigned char* bytes = v->value.bytes;
            // The text ends at its first NUL, or at its length when there is none, so an ASTRING
            // does not have to be terminated.
            const void* nul = std::memchr(bytes, 0, static_cast<size_t>(v->length));
            Bytes(bytes, nul ? static_cast<const unsigned char*>(nul) - bytes : v->length);
        }
        return out_->Put(static_cast<C>('"'));
    }
    case TVariable::WSTRING: {
        // The prefix keeps the kind: ReadToken makes a WSTRING from u"..." and an ASTRING from a
        // string without a prefix.
        Ascii("u\"");
        if (v->value.wideText) {
            int64_t n = 0;
            const int64_t units = v->length / 2;
            while (n < units && v->value.wideText[n]) ++n;
            Units(v->value.wideText, n);
        }
        return out_->Put(static_cast<C>('"'));
    }
    case TVariable::BSTRING: {
        static const char hex[] = "0123456789abcdef";
        Ascii("Bx");
        // Two digits per byte, so the count is even and a reader gets back the same number of
        // bytes. An empty value is just "Bx".
        for (int64_t i = 0; v->value.bytes && i < v->length; ++i) {
            out_->Put(static_cast<C>(hex[v->value.bytes[i] >> 4]));
            out_->Put(static_cast<C>(hex[v->value.bytes[i] & 15]));
        }
        return;
    }
    case TVariable::DATE: {
        char digits[24];
        // The letter marks the kind for the reader: day 20 is written D20, and a time value of -5
        // is written T-5, with its sign.
        out_->Put(static_cast<C>('D'));
        return Ascii(digits, UnsignedDigits(v->value.day, digits));
    }
    case TVariable::UTC_TIME: out_->Put(static_cast<C>('T')); return Signed(static_cast<int64_t>(v->value.bits));
    case TVariable::OS_HANDLE:
    case TVariable::POINTER: return Hex16(v->value.bits);
    case TVariable::REFERENCE: {
        // A referent that is still there and has a label is shown by that label; otherwise the
        // stored bits are shown as 16 hex digits.
        const TVariable* target = LiveReferent(v);
        if (target && target->label) {
            Ascii("TVariable(");
            Units(target->label, static_cast<int64_t>(crt::wcslen(target->label)));
            return out_->Put(static_cast<C>(')'));
        }
        char text[48];
        crt::snprintf(text, sizeof text, "TVariable(0x%.16llx)", static_cast<unsigned long long>(v->value.bits));
        return Ascii(text);
    }
    default: return Ascii("null");
    }
}

template <class C, class Out> void Writer<C, Out>::Structure(const TVariable* s, int depth, bool top) {
    const TVariable* root = IndexRoot(s);
    // An empty structure is done here, before the depth check, so it can still be written at the
    // depth limit. What follows can count on a first element.
    if (!root) return Ascii("[]");
    if (TooDeep(depth)) {
        tooDeep = true;
        return;
    }
    const bool labelled = LabelRoot(s) != nullptr;
    // Spread over several lines when a structure is nested inside, or when s->length reaches 4
    // with labels or 8 without. Otherwise it stays on one line, as in [1,2,3].
    const bool multi = ContainsStructure(root) || (s->length >= 4 && (labelled || s->length >= 8));
    out_->Put(static_cast<C>(labelled ? '{' : '['));
    int64_t expected = 0;
    bool first = true;
    // The top structure's first element stands on the bracket's line when it is unlabelled at
    // index 0.
    const TVariable* head = FirstElementByIndex(const_cast<TVariable*>(root));
    Elements(root, depth, multi, top && !head->label && head->index == 0, &expected, &first);
    // Elements puts a comma behind each element it writes, so the last one has to be taken back
    // before the bracket.
    out_->Unput(1); // the comma behind the last element
    // Only the form with several lines puts the closing bracket on a line of its own, indented
    // like the line that opened the structure.
    if (multi) LineBreak(depth);
    out_->Put(static_cast<C>(labelled ? '}' : ']'));
}

template <class C, class Out>
void Writer<C, Out>::Elements(const TVariable* e, int depth, bool multi, bool firstInline, int64_t* expected,
                              bool* first) {
    // In index order; the subtrees are only O(log n) deep.
    if (e->indexLeft) Elements(e->indexLeft, depth, multi, firstInline, expected, first);
    if (tooDeep || StopDue()) return; // a stop leaves the text incomplete
    if (multi) {
        // Here a tab follows the bracket in place of a line break, so the first element sits on
        // the bracket's line while the later ones start new lines.
        if (*first && firstInline) out_->Put(static_cast<C>('\t'));
        else LineBreak(depth + 1);
    }
    *first = false;
    if (e->label) {
        out_->Put(static_cast<C>('"'));
        Units(e->label, static_cast<int64_t>(crt::wcslen(e->label)));
        out_->Put(static_cast<C>('"'));
        // The index joins the label only when a reader would not arrive at it by counting: with 2
        // expected, a label x at index 7 is written "x"/7=> and at index 2 just "x"=>.
        if (e->index != *expected) out_->Put(static_cast<C>('/')), Signed(e->index);
        Ascii("=>");
    } else if (e->index != *expected) {
        // Indexes that follow on are left out. For the indexes 0, 1, 5, 6 the expected values are
        // 0, 1, 2, 6, so only the third element gets its key: a,b,5=>c,d.
        Signed(e->index);
        Ascii("=>");
    }
    // The index a reader gives an element without a key: its next free index, which never
    // falls below 0 (so a negative index is always written).
    if (e->index >= *expected) *expected = e->index == INT64_MAX ? INT64_MAX : e->index + 1;
    // Nested values are written with top false, so a bracket below the top does not get its first
    // element on the same line in the form with several lines.
    Value(e, depth + 1, false);
    out_->Put(static_cast<C>(','));
    if (e->indexRight) Elements(e->indexRight, depth, multi, firstInline, expected, first);
}

template <class C> int64_t Measure(const TVariable* value) {
    // Runs the real writer on a counter, so each rule for line breaks, keys and escapes is counted
    // without being repeated here.
    Counter<C> counter;
    Writer<C, Counter<C>> writer(&counter);
    writer.Value(value, 0, true);
    // In bytes, with one unit for the NUL: [1,2] has 5 units, which makes 6 bytes in 8-bit text
    // and 12 in UTF-16.
    return (counter.units + 1) * static_cast<int64_t>(sizeof(C));
}

template <class C> uint32_t Write(const TVariable* value, unsigned char** buffer, int64_t* capacity, int64_t* length) {
    if (!value || !buffer || !capacity) return VALUE_INVALID_PARAMETER;
    // The value is walked twice, first to measure and then to write. The caller's pointer is
    // emptied because out now works with that memory; FinishText gives the resulting buffer back.
    TextOut<C> out(*buffer, *capacity, Measure<C>(value));
    *buffer = nullptr;
    Writer<C, TextOut<C>> writer(&out);
    writer.Value(value, 0, true);
    return FinishText(&out, writer.tooDeep, buffer, capacity, length);
}

} // namespace

uint32_t WriteNotation(const TVariable* value, unsigned char** buffer, int64_t* capacity, int64_t* length) {
    return Write<char>(value, buffer, capacity, length);
}
uint32_t WriteNotationW(const TVariable* value, unsigned char** buffer, int64_t* capacity, int64_t* length) {
    return Write<char16_t>(value, buffer, capacity, length);
}

int64_t MeasureNotation(const TVariable* value) {
    // The result is a size in bytes that includes the terminating NUL, so it can be used directly
    // as a buffer capacity.
    return Measure<char>(value);
}
int64_t MeasureNotationW(const TVariable* value) {
    return Measure<char16_t>(value);
}
