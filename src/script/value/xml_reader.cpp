// The XML reader: ParseXML (see xml.h).
#include "script/value/xml.h"

#include "script/value/diagnostics.h"
#include "script/value/element_tree.h"
#include "script/value/scanner.h"
#include "script/value/text_format.h"
#include "script/value/text_forms.h"
#include "script/value/xml_text.h"

#include "platform/crt.h"
#include "platform/winapi.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

using namespace value;
using xml_text::Space;
using xml_text::TypedText;

namespace {

// ParseXML returns this code itself, after Prolog has come back with 0 and *versionOk false; a
// malformed declaration fails inside Prolog with a scanner code instead.
constexpr uint32_t XML_FORMAT_ERROR = 30; // a version or an encoding the reader does not take

inline bool Digit(char c) {
    return c >= '0' && c <= '9';
}
// The size is compared first, so a text that ends in the middle of what is looked for gives false
// and nothing at or after end is read. p must not lie beyond end, as the difference is cast to an
// unsigned size.
inline bool StartsWith(const char* p, const char* end, std::string_view what) {
    return static_cast<size_t>(end - p) >= what.size() && std::memcmp(p, what.data(), what.size()) == 0;
}
// Folds the ASCII letters A to Z and nothing else: the bytes of a non-ASCII UTF-8 character must
// match exactly. Namespace prefixes are compared with it too, so p and P name the same binding.
bool SameAnyCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// --- text decoding and typing ---

// A numeric reference's code point at p (after "&#"), the position after its ';' in *after;
// 0 when it is none or names no allowed code point (0, a surrogate, beyond 0x10FFFF).
uint32_t NumericReference(const char* p, const char* end, const char** after) {
    // For "&#x41;" p stands on the x here; the digits 4 and 1 give 0x41, the letter A.
    const bool hex = p < end && (*p == 'x' || *p == 'X');
    if (hex) ++p;
    uint32_t cp = 0;
    int digits = 0;
    // At most eight digits are taken, which keeps cp within 32 bits (FFFFFFFF in hexadecimal,
    // 99999999 in decimal). A ninth digit is then found where the ';' must be and the reference is
    // refused, leading zeros included.
    for (; p < end && digits < 8; ++p, ++digits) {
        const char c = *p;
        int d = Digit(c) ? c - '0' : -1;
        if (hex && d < 0 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
        if (d < 0) break;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    // *after is set on success alone, so a caller may use it just when the result is not 0.
    if (!digits || p >= end || *p != ';') return 0;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *after = p + 1;
    return cp;
}

// The run [p, e) with the entities and numeric references decoded into out.
void DecodeXMLText(const char* p, const char* e, std::string* out) {
    // out is emptied before the run is read, so the run must not lie inside out. The callers pass
    // the document's bytes as the run and the reader's text buffer as out.
    out->clear();
    while (p < e) {
        const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(e - p)));
        if (!amp) {
            out->append(p, e);
            return;
        }
        out->append(p, amp);
        p = amp + 1;
        // The ';' is part of each name, so "&amp" without it is no entity and stays as written.
        // Decoding is one pass: "&amp;lt;" gives "&lt;", because p moves past the entity and the
        // output is not read again.
        static const struct {
            std::string_view name;
            char c;
        } kEntities[] = {{"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}, {"lt;", '<'}, {"gt;", '>'}, {"nbsp;", ' '}};
        bool done = false;
        for (const auto& entity : kEntities)
            if (StartsWith(p, e, entity.name)) {
                out->push_back(entity.c);
                p += entity.name.size();
                done = true;
                break;
            }
        if (done) continue;
        const char* after;
        if (p < e && *p == '#')
            if (const uint32_t cp = NumericReference(p + 1, e, &after)) {
                AppendUtf8(cp, out);
                p = after;
                continue;
            }
        // p already stands after the '&', so the next round copies what follows it: "&foo;" comes
        // out as it was written.
        out->push_back('&'); // any other ampersand is itself
    }
}

// Fixed-width decimal digits at p (count of them), or -1.
int Digits(const char* p, int count) {
    // The caller must have checked that count bytes are there. Signs and blanks are not digits, so
    // they give -1 as well.
    int v = 0;
    for (int i = 0; i < count; ++i) {
        if (!Digit(p[i])) return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

// yyyy-MM-ddTHH:mm[:ss[.fff|.ff]][Z|+hh:mm|-hh:mm] over the whole of [p, e) as FILETIME ticks.
bool ReadDateTime(const char* p, const char* e, uint64_t* ticks) {
    const int64_t n = e - p;
    // 16 is the length of yyyy-MM-ddTHH:mm; seconds add 3, milliseconds 4 and an offset 6, which
    // makes 29. The lower bound is also what allows the fixed positions below to be read without
    // further checks.
    if (n < 16 || n > 29) return false;
    if (p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':') return false;
    const int year = Digits(p, 4), month = Digits(p + 5, 2), day = Digits(p + 8, 2), hour = Digits(p + 11, 2),
              minute = Digits(p + 14, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0) return false;
    int second = 0, milli = 0, zone = 0;
    const char* q = p + 16;
    if (q < e && *q == ':') {
        if (e - q < 3 || (second = Digits(q + 1, 2)) < 0) return false;
        q += 3;
        if (q < e && *q == '.') {
            int count = 0;
            const char* f = q + 1;
            while (f < e && Digit(*f) && count < 3) ++f, ++count;
            // The fraction has two or three digits: ".25" is 250 ms and ".250" the same, while
            // ".5" is refused here. A fourth digit is left unread and fails the q != e test
            // further down.
            if (count < 2) return false;
            milli = Digits(q + 1, count) * (count == 2 ? 10 : 1);
            q = f;
        }
    }
    if (q < e && *q == 'Z') {
        ++q;
    } else if (q < e && (*q == '+' || *q == '-')) {
        if (e - q < 6 || q[3] != ':') return false;
        const int zh = Digits(q + 1, 2), zm = Digits(q + 4, 2);
        if (zh < 0 || zm < 0 || zh > 23 || zm > 59) return false;
        // The sign is turned round because the offset has to be taken off to reach UTC:
        // 12:00+02:00 gives zone -120 and so 10:00.
        zone = (zh * 60 + zm) * (*q == '+' ? -1 : 1);
        q += 6;
    }
    if (q != e) return false;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    st.wMilliseconds = static_cast<WORD>(milli);
    // Hours, minutes and seconds are checked here, so 24:00 and a leap second 60 are refused. The
    // month, the day and the year are left to SystemTimeToFileTime, which fails on a date such as
    // February 30 or a year before 1601.
    if (hour > 23 || minute > 59 || second > 59) return false;
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft)) return false;
    // FILETIME counts units of 100 ns, 10000000 to the second, so the zone in minutes is
    // multiplied by 60 and by that. A time early on 1601-01-01 with a positive offset can fall
    // below zero, which the next check refuses.
    const int64_t t = static_cast<int64_t>(static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) +
                      static_cast<int64_t>(zone) * 60 * 10000000;
    if (t < 0) return false;
    *ticks = static_cast<uint64_t>(t);
    return true;
}

} // namespace

// Tries the forms in a fixed order: date and time, decimal, integer, character literal, boolean. v
// is written just before a true return, so on false the caller's variable is unchanged and the run
// is to be stored as text.
bool xml_text::TypedText(const char* p, const char* e, TVariable* v) {
    // The tests below read *p, which an empty run does not have.
    if (p == e) return false;
    uint64_t ticks;
    const char* trimmed = e; // a date and time is read without the white space after it
    while (trimmed > p && Space(trimmed[-1])) --trimmed;
    // The date must be tried before the numbers: it starts with a digit too, and the number branch
    // below ends with false for whatever it cannot read whole.
    if (Digit(*p) && ReadDateTime(p, trimmed, &ticks)) {
        v->type = TVariable::UTC_TIME;
        v->value.bits = ticks;
        return true;
    }
    const char* stop = nullptr;
    if (Digit(*p) || *p == '-' || *p == '.') {
        double d;
        // stop == e demands that the number fills the run, so "1.5kg" is not cut down to 1.5. The
        // same test guards the integer, the character literal and the boolean.
        if (IsDecimalAhead(p, e) && ReadDecimal(p, e, &stop, &d) == 0 && stop == e) {
            v->type = TVariable::DECIMAL;
            v->value.decimal = d;
            return true;
        }
        int64_t n;
        if (IsIntegerAhead(p, e, nullptr, false) && ReadInt64(p, e, &stop, &n) == 0 && stop == e) {
            const char* digits = *p == '-' ? p + 1 : p;
            if (*digits == '0' && n != 0) return false; // 007, 0x1F stay text
            // A run that IntegerSaturated reports is kept as text, which preserves its digits as
            // written.
            if (IntegerSaturated(p, stop, n)) return false;
            v->type = TVariable::INTEGER;
            v->value.integer = n;
            return true;
        }
        return false;
    }
    if (*p == '\'' || (*p == 'u' && e - p > 1 && p[1] == '\'')) {
        // A character literal ('A', u'A', '\n') is the integer reader's too: its code.
        int64_t n;
        if (IsIntegerAhead(p, e, nullptr, true) && ReadInt64(p, e, &stop, &n) == 0 && stop == e) {
            v->type = TVariable::INTEGER;
            v->value.integer = n;
            return true;
        }
        return false;
    }
    bool b;
    // A cheap test of the first letter in either case; a run starting with another character does
    // not reach ReadBoolean.
    if ((*p | 0x20) != 't' && (*p | 0x20) != 'f') return false;
    if (ReadBoolean(p, e, &stop, &b) == 0 && stop == e) {
        v->type = TVariable::BOOLEAN;
        v->value.boolean = b;
        return true;
    }
    return false;
}

namespace {

// --- reading ---

struct Binding {
    std::string prefix;
    std::u16string uri;
    bool isDefault;
};

// All four pointers point into the document text, so that text must outlive the tag. The value is
// still undecoded and stands without its quotes; neither part ends with a NUL.
struct Attribute {
    const char* name;
    const char* nameEnd;
    const char* value; // null: no '='
    const char* valueEnd;
};

// The result of Tag, valid when Tag returned 0. after is the first byte behind the tag's '>',
// where the content starts or, for an empty element, where the parent goes on.
struct StartTag {
    const char* name;
    const char* nameEnd;
    std::vector<Attribute> attributes;
    bool empty; // "/>"
    const char* after;
};

// The state of one parse. ParseXML runs Prolog, then Tag, Declare, Resolve and Element for the
// root; Element calls Child at each nested tag, and Child runs the same four steps one level
// deeper. Codes travel back as return values, while the place of the failure stays in failedAt.
struct XmlReader {
    EngineContext* engine = nullptr;
    bool namespaces = false;
    const char* start = nullptr;
    const char* end = nullptr;
    const char* failedAt = nullptr;
    const char* element = nullptr; // the innermost element being read (the excerpt's start)
    // A stack with the innermost declarations last. Child cuts it back to the size Declare
    // returned, which ends the scope of that element's declarations.
    std::vector<Binding> bindings;
    // Scratch buffers shared by all levels: text holds the last decoded run, label the last
    // resolved name. A nested element overwrites both, so they must be used up before Element is
    // entered.
    std::string text;
    std::u16string label;

    uint32_t Fail(uint32_t code, const char* at) {
        // The first position reported is kept, so an outer level that passes a code on through
        // Fail cannot replace the exact place found further in.
        if (!failedAt) failedAt = at;
        return code;
    }
    // May return end, so a caller has to compare with end before it reads the byte.
    const char* SkipSpace(const char* p) const {
        while (p < end && Space(*p)) ++p;
        return p;
    }
    // Past the first `close` at or after p; 0x1001 when there is none.
    uint32_t SkipPast(const char* p, std::string_view close, const char** out) {
        // memchr jumps to the next byte that could start close; when the rest does not match, the
        // search goes on one byte later. That is how "]]]>" is still found to end with "]]>" from
        // its second bracket on.
        for (const char* q = p; q < end; ++q) {
            q = static_cast<const char*>(std::memchr(q, close[0], static_cast<size_t>(end - q)));
            if (!q) break;
            if (StartsWith(q, end, close)) {
                *out = q + close.size();
                return 0;
            }
        }
        return Fail(SCAN_END_OF_TEXT, p);
    }
    uint32_t Tag(const char* lt, StartTag* tag);
    size_t Declare(const StartTag& tag);
    void Resolve(const char* n, const char* ne, bool isElement);
    uint32_t Element(const StartTag& tag, TVariable* target, int depth, const char** out);
    uint32_t Child(const char* lt, TVariable* parent, std::vector<const TVariable*>* lists, int depth,
                   const char** out);
    uint32_t AddText(TVariable* target, TVariable* typed, const char* bytes, int64_t n);
    uint32_t Prolog(const char* p, const char** out, bool* versionOk, const char** versionAt);
};

bool NameStop(const char* p, const char* end) {
    // A '/' ends a name just when '>' follows it, otherwise it belongs to the name. p must be
    // before end, as *p is read.
    return Space(*p) || *p == '>' || (*p == '/' && p + 1 < end && p[1] == '>') || *p == '=';
}

uint32_t XmlReader::Tag(const char* lt, StartTag* tag) {
    const char* p = SkipSpace(lt + 1);
    tag->name = p;
    while (p < end && !NameStop(p, end)) ++p;
    tag->nameEnd = p;
    if (p >= end) return Fail(SCAN_END_OF_TEXT, p);
    // Refuses a tag without a name, such as "<>" or "<=", and a second '<' directly after the
    // first. The error points at the '<' of the tag, not at the name.
    if (tag->name == tag->nameEnd || *tag->name == '<') return Fail(SCAN_BAD_ESCAPE, lt);
    tag->attributes.clear();
    for (;;) {
        p = SkipSpace(p);
        if (p >= end) return Fail(SCAN_END_OF_TEXT, p);
        if (*p == '>') {
            tag->empty = false;
            tag->after = p + 1;
            return 0;
        }
        if (*p == '/' && p + 1 < end && p[1] == '>') {
            tag->empty = true;
            tag->after = p + 2;
            return 0;
        }
        // An attribute starts without a value; value stays null when no '=' follows, which Element
        // stores as NONE. White space is allowed on both sides of the '='.
        Attribute a{p, p, nullptr, nullptr};
        while (p < end && !NameStop(p, end)) ++p;
        a.nameEnd = p;
        if (a.name == a.nameEnd) return Fail(SCAN_BAD_STRING_CHAR, p); // '=' without a name
        p = SkipSpace(p);
        if (p < end && *p == '=') {
            p = SkipSpace(p + 1);
            if (p >= end) return Fail(SCAN_END_OF_TEXT, p);
            if (*p != '"' && *p != '\'') return Fail(SCAN_NO_STRING, p);
            // Searches for the same quote that opened the value, so the other kind of quote, '>'
            // and '/' may stand inside it without ending the tag.
            const char* close = static_cast<const char*>(std::memchr(p + 1, *p, static_cast<size_t>(end - p - 1)));
            if (!close) return Fail(SCAN_END_OF_TEXT, p);
            a.value = p + 1;
            a.valueEnd = close;
            p = close + 1;
        }
        tag->attributes.push_back(a);
    }
}

// Takes the tag's namespace declarations into scope; returns the scope's former size.
size_t XmlReader::Declare(const StartTag& tag) {
    // The mark is taken before anything is added, so cutting bindings back to it removes exactly
    // this tag's declarations. Without namespaces nothing is added and the cut changes nothing.
    const size_t mark = bindings.size();
    if (!namespaces) return mark;
    for (const Attribute& a : tag.attributes) {
        const std::string_view name(a.name, static_cast<size_t>(a.nameEnd - a.name));
        const bool isDefault = SameAnyCase(name, "xmlns");
        if (!isDefault && !(name.size() > 6 && SameAnyCase(name.substr(0, 6), "xmlns:"))) continue;
        Binding b{isDefault ? std::string() : std::string(name.substr(6)), std::u16string(), isDefault};
        bool repeated = false; // the first declaration of a prefix in one tag counts
        // The search starts at mark: a prefix declared by an outer element may be declared again
        // and then hides the outer one, but within this tag a second declaration of it is dropped.
        for (size_t i = mark; i < bindings.size(); ++i)
            repeated = repeated || (bindings[i].isDefault == isDefault && SameAnyCase(bindings[i].prefix, b.prefix));
        if (repeated) continue;
        if (a.value) {
            DecodeXMLText(a.value, a.valueEnd, &text);
            Utf8ToUnits(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int64_t>(text.size()), &b.uri);
        }
        bindings.push_back(std::move(b));
    }
    return mark;
}

// The label of a name into `label`: resolved with the namespaces in scope.
void XmlReader::Resolve(const char* n, const char* ne, bool isElement) {
    // With p bound to urn:a, "p:x" becomes "urn:a:x". Under the default namespace urn:d the
    // element x becomes "urn:d:x", while an attribute x stays "x". A prefix that is not in scope
    // leaves uri null, and the name is then copied as written at the end.
    label.clear();
    const std::string_view name(n, static_cast<size_t>(ne - n));
    if (namespaces && !(!isElement && (SameAnyCase(name, "xmlns") ||
                                       (name.size() > 6 && SameAnyCase(name.substr(0, 6), "xmlns:"))))) {
        const size_t colon = name.find(':');
        const std::u16string* uri = nullptr;
        std::string_view local = name;
        if (colon != std::string_view::npos) {
            const std::string_view prefix = name.substr(0, colon);
            // Runs from the innermost binding outwards and stops at the first match, so an inner
            // declaration hides an outer one of the same prefix.
            for (size_t i = bindings.size(); i-- > 0 && !uri;)
                if (!bindings[i].isDefault && SameAnyCase(bindings[i].prefix, prefix)) uri = &bindings[i].uri;
            local = name.substr(colon + 1);
        } else if (isElement) {
            for (size_t i = bindings.size(); i-- > 0 && !uri;)
                if (bindings[i].isDefault) uri = &bindings[i].uri;
            // The loop has already stopped at this innermost default, so an outer default is not
            // used in its place and the name stays without a namespace.
            if (uri && uri->empty()) uri = nullptr; // xmlns="" undeclares the default
        }
        if (uri) {
            label = *uri;
            label.push_back(u':');
            Utf8ToUnits(reinterpret_cast<const unsigned char*>(local.data()), static_cast<int64_t>(local.size()), &label);
            label.resize(std::char_traits<char16_t>::length(label.c_str()));
            return;
        }
    }
    Utf8ToUnits(reinterpret_cast<const unsigned char*>(n), ne - n, &label);
    label.resize(std::char_traits<char16_t>::length(label.c_str())); // a label ends at a NUL
}

// Content text into the element's value: the value itself while it is empty, else one more
// unlabelled element (a single value becomes a STRUCTURE holding it first).
uint32_t XmlReader::AddText(TVariable* target, TVariable* typed, const char* bytes, int64_t n) {
    TVariable* into = target;
    if (target->type != TVariable::NONE) {
        if (!IsStructure(target)) {
            // The old value is moved out before target is made a structure and then moved into its
            // first element, so "a" followed by a second text "b" gives the two unlabelled
            // elements "a" and "b" in document order.
            TVariable old;
            StealValue(&old, target);
            MakeStructure(target, true);
            TVariable* first = AppendedElement(target);
            if (!first) return VALUE_NO_MEMORY;
            StealValue(first, &old);
        }
        into = AppendedElement(target);
        if (!into) return VALUE_NO_MEMORY;
    }
    // Copying the value field by field is enough here: TypedText yields times, decimals, integers
    // and booleans, which hold no memory of their own. Text takes the other branch and goes
    // through StoreData.
    if (typed) {
        into->type = typed->type;
        into->value = typed->value;
    } else {
        StoreData(into, TVariable::ASTRING, bytes, n, true);
    }
    return 0;
}

// A child element at lt, stored under its name in parent: a new element, the next of a list,
// or (for a name met again) a list made of the earlier value and this one.
uint32_t XmlReader::Child(const char* lt, TVariable* parent, std::vector<const TVariable*>* lists, int depth,
                          const char** out) {
    StartTag tag;
    if (uint32_t status = Tag(lt, &tag)) return status;
    // Declarations come into scope before the name is resolved, because a tag's own xmlns
    // attributes apply to its own name: <p:x xmlns:p="urn:a"> is "urn:a:x".
    const size_t mark = Declare(tag);
    Resolve(tag.name, tag.nameEnd, true);
    if (!IsStructure(parent)) {
        if (parent->type != TVariable::NONE) { // a text came first: it stays as element 0
            TVariable old;
            StealValue(&old, parent);
            MakeStructure(parent, true);
            TVariable* first = AppendedElement(parent);
            if (!first) return Fail(VALUE_NO_MEMORY, lt);
            StealValue(first, &old);
        }
        MakeStructure(parent, true);
    }
    // Attributes of the parent carry "@" in their labels, so <a b="1"><b/></a> does not take the
    // attribute "@b" for an earlier child "b".
    TVariable* found = FindElementByLabel(LabelRoot(parent), label.c_str());
    TVariable* into;
    if (!found) {
        into = LabelledElement(engine, parent, label.c_str());
    } else if (std::find(lists->begin(), lists->end(), found) != lists->end()) {
        into = AppendedElement(found);
    } else {
        // For <b>1</b><b>2</b><b>3</b> the second b finds the value 1, moves it into a new
        // structure as the first element and appends a slot for 2; the third finds that structure
        // in lists and just appends. The type could not tell this: an earlier b with children is a
        // structure too, yet not a list.
        TVariable old;
        StealValue(&old, found);
        MakeStructure(found, true);
        TVariable* first = AppendedElement(found);
        if (first) StealValue(first, &old);
        into = first ? AppendedElement(found) : nullptr;
        lists->push_back(found);
    }
    if (!into) return Fail(VALUE_NO_MEMORY, lt);
    const uint32_t status = Element(tag, into, depth + 1, out);
    // Ends the scope of this element's declarations, so its next sibling is resolved with the
    // parent's bindings again.
    bindings.resize(mark);
    return status;
}

// Reads the attributes, then the content up to the matching end tag, and sets *out behind it.
// target is not cleared first: it should be NONE on entry, as content is added to whatever it
// holds. Element and Child call each other, so the depth check is also what bounds the recursion.
uint32_t XmlReader::Element(const StartTag& tag, TVariable* target, int depth, const char** out) {
    const char* self = tag.name;
    element = self;
    // The element's value is a structure one level below its depth when it has attributes or
    // children (a child fails here one level deeper); text alone keeps it a scalar.
    if (TooDeep(depth - 1) || (depth >= MAX_TEXT_DEPTH && !tag.attributes.empty()))
        return Fail(SCAN_BAD_STRING_CHAR, self);
    for (const Attribute& a : tag.attributes) {
        Resolve(a.name, a.nameEnd, false);
        // The "@" goes in after resolving, so a prefixed attribute p:b with p bound to urn:a is
        // labelled "@urn:a:b".
        label.insert(label.begin(), u'@');
        MakeStructure(target, true);
        TVariable* e = LabelledElement(engine, target, label.c_str());
        if (!e) return Fail(VALUE_NO_MEMORY, a.name);
        ClearValue(e, true);
        e->type = TVariable::NONE;
        if (a.value) {
            DecodeXMLText(a.value, a.valueEnd, &text);
            StoreData(e, TVariable::ASTRING, text.data(), static_cast<int64_t>(text.size()), true);
        }
    }
    if (tag.empty) {
        *out = tag.after;
        return 0;
    }
    // Belongs to this one element: it records which of its children have become lists and is
    // handed to Child for each of them.
    std::vector<const TVariable*> lists;
    const char* p = tag.after;
    for (;;) {
        p = SkipSpace(p);
        if (p >= end) return Fail(SCAN_END_OF_TEXT, p);
        if (*p != '<') {
            // A text runs to the next '<' of any kind, so a comment in the middle splits it:
            // "a<!--x-->b" gives two unlabelled texts, not "ab".
            const char* lt = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
            if (!lt) return Fail(SCAN_END_OF_TEXT, end);
            TVariable typed;
            uint32_t status;
            // Typing sees the run as written, before decoding, so "&#49;2" does not become the
            // integer 12 but the text "12".
            if (TypedText(p, lt, &typed)) {
                status = AddText(target, &typed, nullptr, 0);
            } else {
                DecodeXMLText(p, lt, &text);
                status = AddText(target, nullptr, text.data(), static_cast<int64_t>(text.size()));
            }
            if (status) return Fail(status, p);
            p = lt;
            continue;
        }
        if (StartsWith(p, end, "<!--")) {
            if (uint32_t status = SkipPast(p + 4, "-->", &p)) return status;
            continue;
        }
        if (StartsWith(p, end, "<![CDATA[")) {
            const char* content = p + 9;
            if (uint32_t status = SkipPast(content, "]]>", &p)) return status;
            // SkipPast has left p behind the "]]>", so p - 3 is the end of the content. The bytes
            // go in undecoded and untyped: a section holding 12 stays text.
            if (uint32_t status = AddText(target, nullptr, content, p - 3 - content)) return Fail(status, content);
            continue;
        }
        if (StartsWith(p, end, "<?")) {
            if (uint32_t status = SkipPast(p + 2, "?>", &p)) return status;
            continue;
        }
        if (StartsWith(p, end, "</")) {
            const char* n = SkipSpace(p + 2);
            const char* ne = n;
            while (ne < end && !NameStop(ne, end)) ++ne;
            // Compares the names as written, byte for byte: neither case nor namespaces are taken
            // into account, so </q:x> does not close <p:x> even when both prefixes are bound to
            // the same text.
            if (std::string_view(n, static_cast<size_t>(ne - n)) !=
                std::string_view(tag.name, static_cast<size_t>(tag.nameEnd - tag.name)))
                return Fail(ne >= end ? SCAN_END_OF_TEXT : SCAN_ELEMENT_NOT_CLOSED, p);
            const char* gt = SkipSpace(ne);
            if (gt >= end) return Fail(SCAN_END_OF_TEXT, gt);
            if (*gt != '>') return Fail(SCAN_BAD_ESCAPE, gt);
            *out = gt + 1;
            element = self;
            return 0;
        }
        // Comments and CDATA sections were taken above, so any other "<!" fails. This must come
        // before Child, which would read the "!" as the start of an element name.
        if (StartsWith(p, end, "<!")) return Fail(SCAN_BAD_STRING_CHAR, p);
        if (uint32_t status = Child(p, target, &lists, depth, &p)) return status;
        // The child has set element to its own name; errors found from here on belong to this
        // element again.
        element = self;
    }
}

// The declaration, processing instructions, comments and the document type before the root.
uint32_t XmlReader::Prolog(const char* p, const char** out, bool* versionOk, const char** versionAt) {
    *versionOk = true;
    // The byte after "<?xml" decides: "<?xml-stylesheet" is no declaration and is left to the loop
    // below, which skips it as a processing instruction.
    if (StartsWith(p, end, "<?xml") && p + 5 < end && (Space(p[5]) || p[5] == '?')) {
        p += 5;
        for (;;) {
            p = SkipSpace(p);
            if (p >= end) return Fail(SCAN_END_OF_TEXT, p);
            if (StartsWith(p, end, "?>")) {
                p += 2;
                break;
            }
            const char* n = p;
            while (p < end && !Space(*p) && *p != '=' && !StartsWith(p, end, "?>")) ++p;
            const std::string_view name(n, static_cast<size_t>(p - n));
            p = SkipSpace(p);
            if (p >= end) return Fail(SCAN_END_OF_TEXT, p);
            if (*p != '=') return Fail(SCAN_CHAR_NOT_FOUND, p);
            p = SkipSpace(p + 1);
            if (p >= end) return Fail(SCAN_END_OF_TEXT, p);
            const char *v = p, *ve;
            // A value may stand without quotes here, unlike an attribute value in Tag; it then
            // ends at white space or at "?>".
            if (*p == '"' || *p == '\'') {
                ve = static_cast<const char*>(std::memchr(p + 1, *p, static_cast<size_t>(end - p - 1)));
                if (!ve) return Fail(SCAN_END_OF_TEXT, p);
                ++v;
                p = ve + 1;
            } else {
                while (p < end && !Space(*p) && !StartsWith(p, end, "?>")) ++p;
                ve = p;
            }
            const std::string_view val(v, static_cast<size_t>(ve - v));
            if (name == "version") {
                double d = 0;
                const char* stop = nullptr;
                // The version is compared as a number, and it must fill the whole value: it counts
                // when it reads as the decimal 1.0 or, failing that, as the integer 1. "1.1" does
                // not.
                const bool number = ReadDecimal(v, ve, &stop, &d) == 0 && stop == ve;
                int64_t n1 = 0;
                const bool integer = !number && ReadInt64(v, ve, &stop, &n1) == 0 && stop == ve;
                *versionOk = (number && d == 1.0) || (integer && n1 == 1);
                *versionAt = p;
            } else if (SameAnyCase(name, "encoding")) {
                // ASCII is a subset of UTF-8, so none of these names calls for a conversion of the
                // bytes.
                if (!SameAnyCase(val, "utf-8") && !SameAnyCase(val, "ascii") && !SameAnyCase(val, "us-ascii") &&
                    !SameAnyCase(val, "utf8")) {
                    *versionOk = false;
                    *versionAt = p;
                }
            }
        }
    }
    // Takes processing instructions, comments and document types in any order and stops at the
    // first byte that starts none of them; ParseXML then checks that it is a '<'.
    for (;;) {
        p = SkipSpace(p);
        if (p >= end) return Fail(SCAN_END_OF_TEXT, p);
        if (StartsWith(p, end, "<?")) {
            if (uint32_t status = SkipPast(p + 2, "?>", &p)) return status;
        } else if (StartsWith(p, end, "<!--")) {
            if (uint32_t status = SkipPast(p + 4, "-->", &p)) return status;
        } else if (StartsWith(p, end, "<!DOCTYPE")) {
            // Skipped whole: its internal subset (entity declarations included) is never used.
            int brackets = 0;
            // Inside quotes neither '>' nor brackets count, and inside brackets a '>' ends a
            // declaration of the subset, not the whole. In <!DOCTYPE r [<!ENTITY e "a]>b">]> the
            // loop therefore stops at the very last '>'.
            char quote = 0;
            for (p += 9; p < end; ++p) {
                const char c = *p;
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++brackets;
                } else if (c == ']') {
                    if (--brackets < 0) return Fail(SCAN_BAD_STRING_CHAR, p);
                } else if (c == '>' && brackets == 0) {
                    break;
                }
            }
            if (p >= end) return Fail(SCAN_END_OF_TEXT, p);
            ++p;
        } else {
            *out = p;
            return 0;
        }
    }
}

} // namespace

uint32_t ParseXML(EngineContext* engine, int namespaces, const unsigned char* startBytes, const unsigned char* endBytes,
                  TVariable* options, const unsigned char** outEnd, TVariable* target, char16_t** errorText) {
    if (!startBytes || !target) return VALUE_INVALID_PARAMETER;
    const char* start = reinterpret_cast<const char*>(startBytes);
    // Without an end the text must be NUL-terminated, since its length is then measured with
    // strlen.
    const char* end = endBytes ? reinterpret_cast<const char*>(endBytes) : start + std::strlen(start);
    XmlReader reader;
    reader.engine = engine;
    reader.namespaces = namespaces != 0;
    reader.start = start;
    reader.end = end;
    const char* p = start;
    if (end - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    // White space is allowed even before the declaration.
    p = reader.SkipSpace(p);
    const auto where = [start](const char* at, int32_t* column) { return GetLineAndColumn(start, at, column); };
    if (p >= end) {
        if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(p);
        if (errorText && !*errorText)
            FormatParseError(errorText, SCAN_END_OF_TEXT, u"Pass error %s - line %d, column %d.",
                             ScanErrorText(SCAN_END_OF_TEXT), 1, 1);
        return SCAN_END_OF_TEXT;
    }
    bool versionOk = true;
    const char* versionAt = p;
    uint32_t status = reader.Prolog(p, &p, &versionOk, &versionAt);
    if (status) {
        const char* at = reader.failedAt ? reader.failedAt : p;
        if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(at);
        int32_t column = 0;
        const int32_t line = where(at, &column);
        if (errorText && !*errorText)
            FormatParseError(errorText, status, u"XML format Error, unknown attribute - line %d, column %d.", line, column);
        return status;
    }
    // Looked at after the whole prolog has been read, so a malformed prolog is reported before an
    // unaccepted version.
    if (!versionOk) {
        if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(versionAt);
        int32_t column = 0;
        const int32_t line = where(versionAt, &column);
        if (errorText && !*errorText)
            FormatParseError(errorText, XML_FORMAT_ERROR,
                             u"XML format Error, unknown version or character set - line %d, column %d.", line, column);
        return XML_FORMAT_ERROR;
    }
    if (*p != '<') {
        status = reader.Fail(SCAN_BAD_ESCAPE, p);
    } else {
        StartTag tag;
        status = reader.Tag(p, &tag);
        if (!status) {
            // The returned mark is not needed: the root's declarations stay in scope until the
            // parse ends.
            reader.Declare(tag);
            reader.Resolve(tag.name, tag.nameEnd, true);
            if (options) {
                if (!IsStructure(options)) {
                    if (engine) ReleaseVariable(engine, options, false);
                    ClearValue(options, true);
                    options->type = TVariable::NONE;
                }
                TVariable* root = LabelledElement(engine, options, u"RootLabel");
                if (root) {
                    // The label is stored before the content is read, because Element overwrites
                    // reader.label. It is therefore in the options even when the content fails.
                    ClearValue(root, true);
                    // The length is in bytes, two for each UTF-16 unit: "urn:a:x" has 7 units and
                    // gives 14.
                    StoreData(root, TVariable::WSTRING, reader.label.data(),
                              static_cast<int64_t>(reader.label.size() * 2), true);
                }
            }
            // The root's attributes and content are the result itself; its name is only in the
            // options.  It counts as the first level of the text's nesting.
            status = reader.Element(tag, target, 1, &p);
        }
    }
    if (status) {
        const char* at = reader.failedAt ? reader.failedAt : start;
        if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(at);
        // element points at a tag's name, so one byte back is normally its '<'. It is null while
        // the root's own tag is being read, and the excerpt then starts at the failure itself.
        const char* excerpt = reader.element ? reader.element - 1 : at;
        if (excerpt < start) excerpt = start;
        StoreParseError(errorText, status, start, at, end, excerpt, 50);
        return status;
    }
    // p stands directly behind the root element, so the caller can tell where any remaining text
    // begins.
    if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(p);
    return 0;
}
