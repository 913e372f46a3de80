// XML reader and writers (see xml.h).
#include "script/value/xml.h"

#include "script/value/diagnostics.h"
#include "script/value/element_tree.h"
#include "script/value/scanner.h"
#include "script/value/text_format.h"
#include "script/value/text_forms.h"

#include "platform/crt.h"
#include "platform/winapi.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

using namespace value;

namespace {

// ParseXML returns this only after the whole prolog has been read, so a syntax error in the prolog
// is reported in its place.
constexpr uint32_t XML_FORMAT_ERROR = 30; // a version or an encoding the reader does not take

// Only these four ASCII characters count as white space; a no-break space or any other Unicode
// space is ordinary content.
inline bool Space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
inline bool Digit(char c) {
    return c >= '0' && c <= '9';
}
// The length is compared before the bytes, so a look ahead close to end never reads beyond it. p
// must not be past end.
inline bool StartsWith(const char* p, const char* end, std::string_view what) {
    return static_cast<size_t>(end - p) >= what.size() && std::memcmp(p, what.data(), what.size()) == 0;
}
// Folds ASCII letters only; the bytes of other UTF-8 characters must match exactly. It serves
// namespace prefixes, "xmlns" and encoding names, while element names in end tags are compared
// byte for byte.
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
    const bool hex = p < end && (*p == 'x' || *p == 'X');
    if (hex) ++p;
    uint32_t cp = 0;
    int digits = 0;
    // Eight digits at most keep cp within 32 bits (0xFFFFFFFF in hex, 99999999 in decimal). With a
    // ninth digit p stops on that digit and not on ';', so the reference is refused, leading zeros
    // included.
    for (; p < end && digits < 8; ++p, ++digits) {
        const char c = *p;
        int d = Digit(c) ? c - '0' : -1;
        // Setting bit 0x20 folds the case: 'F' becomes 'f', which gives 15.
        if (hex && d < 0 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
        if (d < 0) break;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    // Every refusal leaves *after untouched, so a caller may use it only when the result is not 0.
    // "&#x41;" gives 65, and "&#65" without its ';' gives 0.
    if (!digits || p >= end || *p != ';') return 0;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *after = p + 1;
    return cp;
}

// The run [p, e) with the entities and numeric references decoded into out.
void DecodeXMLText(const char* p, const char* e, std::string* out) {
    // out is emptied first, so the run must not lie inside *out. The text is decoded in a single
    // pass: "&amp;lt;" becomes "&lt;" and stays so, because reading goes on after the decoded
    // entity.
    out->clear();
    while (p < e) {
        const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(e - p)));
        if (!amp) {
            out->append(p, e);
            return;
        }
        out->append(p, amp);
        p = amp + 1;
        // The names carry their ';' and are compared with their case, so "&amp" without it and
        // "&AMP;" are not decoded.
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
        // When the reference is refused, control falls through to the plain ampersand below and
        // the rest follows as ordinary text: "&#0;" comes out unchanged.
        if (p < e && *p == '#')
            if (const uint32_t cp = NumericReference(p + 1, e, &after)) {
                AppendUtf8(cp, out);
                p = after;
                continue;
            }
        out->push_back('&'); // any other ampersand is itself
    }
}

// Fixed-width decimal digits at p (count of them), or -1.
int Digits(const char* p, int count) {
    // Reads count bytes without a bound of its own, so the caller has to make sure that they
    // exist. A valid result is never negative, which leaves -1 free to mean "not digits".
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
    // The shortest form, "2024-05-01T10:30", has 16 characters; seconds add 3, ".fff" 4 and a zone
    // offset 6, which makes 29. The lower limit also lets the fixed positions up to p[15] be read
    // without further checks.
    if (n < 16 || n > 29) return false;
    if (p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':') return false;
    const int year = Digits(p, 4), month = Digits(p + 5, 2), day = Digits(p + 8, 2), hour = Digits(p + 11, 2),
              minute = Digits(p + 14, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0) return false;
    int second = 0, milli = 0, zone = 0;
    const char* q = p + 16;
    if (q < e && *q == ':') {
        // A colon at this place has to be followed by two digits. The length test comes first
        // because Digits does not check it.
        if (e - q < 3 || (second = Digits(q + 1, 2)) < 0) return false;
        q += 3;
        if (q < e && *q == '.') {
            int count = 0;
            const char* f = q + 1;
            while (f < e && Digit(*f) && count < 3) ++f, ++count;
            // Two or three digits are taken: ".25" is 25 * 10 = 250 milliseconds and ".250" is
            // 250. A single digit is refused here, and a fourth one stays unread and fails the
            // test for the end of the text.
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
        // zone holds the minutes to add to reach UTC, so its sign is the opposite of the written
        // one: 10:00+02:00 gives -120 and becomes 08:00. A time without a zone keeps 0 and is
        // taken as UTC.
        zone = (zh * 60 + zm) * (*q == '+' ? -1 : 1);
        q += 6;
    }
    // Anything left over means that the text is not a time as a whole, so it is not typed as one.
    if (q != e) return false;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    st.wMilliseconds = static_cast<WORD>(milli);
    // The hour, minute and second are checked here; whether the month, the day and the year can be
    // represented is left to SystemTimeToFileTime, which fails for a date that does not exist or
    // lies before 1601.
    if (hour > 23 || minute > 59 || second > 59) return false;
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft)) return false;
    // FILETIME counts units of 100 nanoseconds, so a minute is 60 * 10000000 of them. The sum is
    // signed because the zone can lead below the epoch: 1601-01-01T00:30+01:00 is 30 minutes
    // before it and is refused by the next test.
    const int64_t t = static_cast<int64_t>(static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) +
                      static_cast<int64_t>(zone) * 60 * 10000000;
    if (t < 0) return false;
    *ticks = static_cast<uint64_t>(t);
    return true;
}

// The typed value of a trimmed text [p, e) into v; false when it stays text.
bool TypedText(const char* p, const char* e, TVariable* v) {
    // The reader types element text with this function and Guarded asks it which strings need
    // protection. Both have to use the same rules: a form accepted only by the reader would turn a
    // written string into a number, Boolean or time. v is changed only on success.
    if (p == e) return false;
    uint64_t ticks;
    // Times are tried before numbers, and only for text that starts with a digit.
    if (Digit(*p) && ReadDateTime(p, e, &ticks)) {
        v->type = TVariable::UTC_TIME;
        v->value.bits = ticks;
        return true;
    }
    const char* stop = nullptr;
    if (Digit(*p) || *p == '-' || *p == '.') {
        double d;
        // stop == e demands that the number uses up the whole text, so "12abc" stays text. The
        // decimal form is tried first; what it does not take goes on to the integer test.
        if (IsDecimalAhead(p, e) && ReadDecimal(p, e, &stop, &d) == 0 && stop == e) {
            v->type = TVariable::DECIMAL;
            v->value.decimal = d;
            return true;
        }
        int64_t n;
        if (IsIntegerAhead(p, e, nullptr, false) && ReadInt64(p, e, &stop, &n) == 0 && stop == e) {
            // The sign is stepped over so that the test for a leading zero catches "-007" as well
            // as "007". A plain "0" passes because n is 0.
            const char* digits = *p == '-' ? p + 1 : p;
            if (*digits == '0' && n != 0) return false; // 007, 0x1F stay text
            // Such a number stays text, which keeps its digits as they were written.
            if (IntegerSaturated(p, stop, n)) return false;
            v->type = TVariable::INTEGER;
            v->value.integer = n;
            return true;
        }
        // Text with one of these first characters can be neither a character literal nor a
        // Boolean, so the later tests are left out.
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
    // A cheap test of the first letter in either case, so that most words never reach ReadBoolean.
    if ((*p | 0x20) != 't' && (*p | 0x20) != 'f') return false;
    if (ReadBoolean(p, e, &stop, &b) == 0 && stop == e) {
        v->type = TVariable::BOOLEAN;
        v->value.boolean = b;
        return true;
    }
    return false;
}

// --- reading ---

struct Binding {
    // Empty for a default declaration; isDefault tells the two kinds apart, and lookups test it
    // before they compare prefixes.
    std::string prefix;
    // Decoded and kept as UTF-16, ready to start a label. It stays empty for a declaration without
    // a value.
    std::u16string uri;
    bool isDefault;
};

// The pointers refer to the undecoded source text and own nothing, so they hold only as long as
// the input buffer does. The end pointers are exclusive; entities in the value are decoded when it
// is stored.
struct Attribute {
    const char* name;
    const char* nameEnd;
    const char* value; // null: no '='
    const char* valueEnd;
};

// Filled by Tag and used until the element has been read: Element compares the end tag with name,
// and after is where the content starts or, for an empty element, where the parent goes on.
struct StartTag {
    const char* name;
    const char* nameEnd;
    std::vector<Attribute> attributes;
    bool empty; // "/>"
    const char* after;
};

// The state of one parse. ParseXML sets the input range, then calls Prolog, Tag, Declare, Resolve
// and Element for the root; below it Element and Child call each other once per level. text and
// label are scratch buffers shared by all levels, so a result in them must be stored before the
// next call that decodes or resolves.
struct XmlReader {
    EngineContext* engine = nullptr;
    bool namespaces = false;
    const char* start = nullptr;
    const char* end = nullptr;
    // The position of the first failure, kept while the status passes up through the enclosing
    // elements.
    const char* failedAt = nullptr;
    const char* element = nullptr; // the innermost element being read (the excerpt's start)
    // A stack of the declarations in scope, innermost last. Declare pushes and Child cuts it back
    // after its element.
    std::vector<Binding> bindings;
    std::string text;
    std::u16string label;

    uint32_t Fail(uint32_t code, const char* at) {
        // Only the first call sets the position, so an outer level that reports the same status
        // again does not move the error away from its cause.
        if (!failedAt) failedAt = at;
        return code;
    }
    const char* SkipSpace(const char* p) const {
        while (p < end && Space(*p)) ++p;
        return p;
    }
    // Past the first `close` at or after p; 0x1001 when there is none.
    uint32_t SkipPast(const char* p, std::string_view close, const char** out) {
        // Jumps from one occurrence of the first character of close to the next and compares the
        // rest there. On failure *out is untouched and the error points to where the search began,
        // not to the end of the text.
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

// p must be below end. A '/' ends a name only when '>' follows it, so the tag <a/b> has the name
// "a/b" while <a/> has the name "a".
bool NameStop(const char* p, const char* end) {
    return Space(*p) || *p == '>' || (*p == '/' && p + 1 < end && p[1] == '>') || *p == '=';
}

uint32_t XmlReader::Tag(const char* lt, StartTag* tag) {
    const char* p = SkipSpace(lt + 1);
    tag->name = p;
    while (p < end && !NameStop(p, end)) ++p;
    tag->nameEnd = p;
    if (p >= end) return Fail(SCAN_END_OF_TEXT, p);
    // Refuses "<>", "<=" and "<<", where no name starts. The error points to the '<' of the tag.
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
        // The name doubles as an empty range until its end is found, and the null value remains if
        // no '=' follows. Such an attribute is accepted and later stored as an element of type
        // NONE.
        Attribute a{p, p, nullptr, nullptr};
        while (p < end && !NameStop(p, end)) ++p;
        a.nameEnd = p;
        if (a.name == a.nameEnd) return Fail(SCAN_BAD_STRING_CHAR, p); // '=' without a name
        p = SkipSpace(p);
        if (p < end && *p == '=') {
            p = SkipSpace(p + 1);
            if (p >= end) return Fail(SCAN_END_OF_TEXT, p);
            if (*p != '"' && *p != '\'') return Fail(SCAN_NO_STRING, p);
            // The value runs to the next quote of the same kind. The other quote, '<', '>' and
            // line breaks inside it belong to the value.
            const char* close = static_cast<const char*>(std::memchr(p + 1, *p, static_cast<size_t>(end - p - 1)));
            if (!close) return Fail(SCAN_END_OF_TEXT, p);
            a.value = p + 1;
            a.valueEnd = close;
            // Reading goes on directly after the quote, so no white space is needed before the
            // next attribute.
            p = close + 1;
        }
        tag->attributes.push_back(a);
    }
}

// Takes the tag's namespace declarations into scope; returns the scope's former size.
size_t XmlReader::Declare(const StartTag& tag) {
    // The caller passes this size to bindings.resize once the element is done. It is also valid
    // when namespaces are off and nothing was pushed.
    const size_t mark = bindings.size();
    if (!namespaces) return mark;
    for (const Attribute& a : tag.attributes) {
        const std::string_view name(a.name, static_cast<size_t>(a.nameEnd - a.name));
        const bool isDefault = SameAnyCase(name, "xmlns");
        if (!isDefault && !(name.size() > 6 && SameAnyCase(name.substr(0, 6), "xmlns:"))) continue;
        Binding b{isDefault ? std::string() : std::string(name.substr(6)), std::u16string(), isDefault};
        bool repeated = false; // the first declaration of a prefix in one tag counts
        // The search starts at mark, so it sees this tag's own declarations only. A prefix bound
        // by an outer element is pushed again and hides the outer binding.
        for (size_t i = mark; i < bindings.size(); ++i)
            repeated = repeated || (bindings[i].isDefault == isDefault && SameAnyCase(bindings[i].prefix, b.prefix));
        if (repeated) continue;
        if (a.value) {
            // The URI is decoded before it is stored, so that labels hold the real characters and
            // not entities.
            DecodeXMLText(a.value, a.valueEnd, &text);
            Utf8ToUnits(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int64_t>(text.size()), &b.uri);
        }
        bindings.push_back(std::move(b));
    }
    return mark;
}

// The label of a name into `label`: resolved with the namespaces in scope.
void XmlReader::Resolve(const char* n, const char* ne, bool isElement) {
    label.clear();
    const std::string_view name(n, static_cast<size_t>(ne - n));
    // A namespace declaration met as an attribute keeps its written name, so it is stored as
    // "@xmlns" or "@xmlns:p", the form that the canonical writer looks for.
    if (namespaces && !(!isElement && (SameAnyCase(name, "xmlns") ||
                                       (name.size() > 6 && SameAnyCase(name.substr(0, 6), "xmlns:"))))) {
        const size_t colon = name.find(':');
        const std::u16string* uri = nullptr;
        std::string_view local = name;
        if (colon != std::string_view::npos) {
            const std::string_view prefix = name.substr(0, colon);
            // Searching from the end finds the innermost binding first. A prefix without any
            // binding leaves uri null, and the name is then used as written, prefix included.
            for (size_t i = bindings.size(); i-- > 0 && !uri;)
                if (!bindings[i].isDefault && SameAnyCase(bindings[i].prefix, prefix)) uri = &bindings[i].uri;
            local = name.substr(colon + 1);
        } else if (isElement) {
            // The default namespace applies to elements only, so an attribute without a prefix
            // keeps its plain name. Only the innermost default counts, even when it is empty.
            for (size_t i = bindings.size(); i-- > 0 && !uri;)
                if (bindings[i].isDefault) uri = &bindings[i].uri;
            if (uri && uri->empty()) uri = nullptr; // xmlns="" undeclares the default
        }
        // With xmlns:x="urn:a" in scope, the element x:b gets the label "urn:a:b". Documents that
        // use different prefixes for one URI thus give the same labels.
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
    // While the element reads <a>1<!-- --->2</a>, the first text finds type NONE and becomes the
    // value itself. The second finds an INTEGER, so the value turns into a structure that holds 1
    // and then 2.
    TVariable* into = target;
    if (target->type != TVariable::NONE) {
        if (!IsStructure(target)) {
            TVariable old;
            // The old value has to be moved out before MakeStructure changes the type of target;
            // it then becomes the first element, which keeps the order of the document.
            StealValue(&old, target);
            MakeStructure(target, true);
            TVariable* first = AppendedElement(target);
            if (!first) return VALUE_NO_MEMORY;
            StealValue(first, &old);
        }
        into = AppendedElement(target);
        if (!into) return VALUE_NO_MEMORY;
    }
    // TypedText yields only times, numbers and Booleans, whose value lies in the variable itself,
    // so copying the type and the value is enough.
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
    // A tag that fails to parse leaves the bindings and the parent as they were.
    if (uint32_t status = Tag(lt, &tag)) return status;
    // The declarations are taken in before the name is resolved, because a tag may use a prefix
    // that it declares itself.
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
    // The lookup uses the resolved label, so two prefixes for the same URI meet in one list.
    TVariable* found = FindElementByLabel(LabelRoot(parent), label.c_str());
    TVariable* into;
    if (!found) {
        // The first element of a name is stored directly under its label; a list arises only when
        // the name comes again.
        into = LabelledElement(engine, parent, label.c_str());
    } else if (std::find(lists->begin(), lists->end(), found) != lists->end()) {
        into = AppendedElement(found);
    } else {
        // For <r><a>1</a><a>2</a><a>3</a></r> the second a moves 1 into a new structure and
        // appends itself, and the third takes the branch above. lists is needed to tell such a
        // list from a single earlier element that is a structure because it has children of its
        // own.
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
    // This runs after a failure too, and only after Element, since the content of the element
    // needs the bindings.
    bindings.resize(mark);
    return status;
}

uint32_t XmlReader::Element(const StartTag& tag, TVariable* target, int depth, const char** out) {
    // Kept in a local because reading a child changes the shared member element.
    const char* self = tag.name;
    element = self;
    // The element's value is a structure one level below its depth when it has attributes or
    // children (a child fails here one level deeper); text alone keeps it a scalar.
    if (TooDeep(depth - 1) || (depth >= MAX_TEXT_DEPTH && !tag.attributes.empty()))
        return Fail(SCAN_BAD_STRING_CHAR, self);
    for (const Attribute& a : tag.attributes) {
        Resolve(a.name, a.nameEnd, false);
        // The '@' separates attributes from child elements of the same name, and the writer
        // recognizes attributes by it.
        label.insert(label.begin(), u'@');
        MakeStructure(target, true);
        TVariable* e = LabelledElement(engine, target, label.c_str());
        if (!e) return Fail(VALUE_NO_MEMORY, a.name);
        ClearValue(e, true);
        e->type = TVariable::NONE;
        // Attribute values are never typed: n="5" stays the text "5". An empty value is stored as
        // an empty string, while an attribute without '=' keeps the type NONE.
        if (a.value) {
            DecodeXMLText(a.value, a.valueEnd, &text);
            StoreData(e, TVariable::ASTRING, text.data(), static_cast<int64_t>(text.size()), true);
        }
    }
    // With no attributes the target is left as it is, so <a/> gives an element without a value.
    if (tag.empty) {
        *out = tag.after;
        return 0;
    }
    // Belongs to this one element: the names that have become lists among its own children.
    std::vector<const TVariable*> lists;
    const char* p = tag.after;
    for (;;) {
        // White space before text or a tag is skipped, so the indentation between elements leaves
        // no trace in the value.
        p = SkipSpace(p);
        if (p >= end) return Fail(SCAN_END_OF_TEXT, p);
        if (*p != '<') {
            const char* lt = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
            if (!lt) return Fail(SCAN_END_OF_TEXT, end);
            // The trailing white space is cut for the typing test only. " 5 " becomes the integer
            // 5, but " x " is stored as "x ", since the decoding below runs up to the '<'.
            const char* te = lt;
            while (te > p && Space(te[-1])) --te;
            TVariable typed;
            uint32_t status;
            // The raw text is tested, before any reference is decoded. Guarded depends on this
            // order: "&#53;" starts with '&', so it is not typed and becomes the text "5".
            if (TypedText(p, te, &typed)) {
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
            // The content is stored as it stands, without trimming, decoding or typing, so a 5 in
            // a CDATA section is text. After SkipPast p lies 3 bytes beyond the content, which is
            // why 3 is taken off the length.
            const char* content = p + 9;
            if (uint32_t status = SkipPast(content, "]]>", &p)) return status;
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
            // The end tag must repeat the name exactly as written, prefix and case included; the
            // resolved label plays no part here.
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
        // Reached only after comments and CDATA sections have been handled, so this refuses what
        // is left, such as a document type inside the content.
        if (StartsWith(p, end, "<!")) return Fail(SCAN_BAD_STRING_CHAR, p);
        if (uint32_t status = Child(p, target, &lists, depth, &p)) return status;
        // Back in this element after its child, so that the excerpt of a later error starts here
        // and not at the child.
        element = self;
    }
}

// The declaration, processing instructions, comments and the document type before the root.
uint32_t XmlReader::Prolog(const char* p, const char** out, bool* versionOk, const char** versionAt) {
    *versionOk = true;
    // The character after "<?xml" is tested so that an instruction such as <?xml-stylesheet ...?>
    // is not taken for the declaration; the general loop below skips it.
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
            // Values without quotes are taken as well; these end at white space or at "?>".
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
                // The version is compared as a number, so "1" and "1.0" both pass while "1.1" does
                // not. A refused version is no failure of this method: it only clears the flag,
                // and ParseXML decides after the prolog.
                double d = 0;
                const char* stop = nullptr;
                const bool number = ReadDecimal(v, ve, &stop, &d) == 0 && stop == ve;
                int64_t n1 = 0;
                const bool integer = !number && ReadInt64(v, ve, &stop, &n1) == 0 && stop == ve;
                *versionOk = (number && d == 1.0) || (integer && n1 == 1);
                *versionAt = p;
            } else if (SameAnyCase(name, "encoding")) {
                // ASCII is a subset of UTF-8, so these encodings can be read without any
                // conversion.
                if (!SameAnyCase(val, "utf-8") && !SameAnyCase(val, "ascii") && !SameAnyCase(val, "us-ascii") &&
                    !SameAnyCase(val, "utf8")) {
                    *versionOk = false;
                    *versionAt = p;
                }
            }
        }
    }
    // Instructions, comments and document types may come in any order and number. The first other
    // character ends the prolog, and ParseXML checks that it is a '<'.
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
            // Quotes hide brackets and '>'. In <!DOCTYPE a [<!ENTITY b "x>y">]> the first '>' is
            // quoted and the second lies inside the bracket, so only the last one ends the
            // declaration.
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

// Reads one document into target, which becomes a structure with the root as a labelled element.
// *outEnd receives the position after the root or that of the error; text after the root is not
// looked at. This function does not undo a partial result, so after a failure target can hold the
// elements read so far.
uint32_t ParseXML(EngineContext* engine, int namespaces, const unsigned char* startBytes, const unsigned char* endBytes,
                  TVariable* options, const unsigned char** outEnd, TVariable* target, char16_t** errorText) {
    if (!startBytes || !target) return VALUE_INVALID_PARAMETER;
    const char* start = reinterpret_cast<const char*>(startBytes);
    // Without an end pointer the text has to end with a NUL.
    const char* end = endBytes ? reinterpret_cast<const char*>(endBytes) : start + std::strlen(start);
    XmlReader reader;
    reader.engine = engine;
    reader.namespaces = namespaces != 0;
    reader.start = start;
    reader.end = end;
    const char* p = start;
    // A UTF-8 byte order mark is skipped, but positions are still counted from start.
    if (end - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    p = reader.SkipSpace(p);
    const auto where = [start](const char* at, int32_t* column) { return GetLineAndColumn(start, at, column); };
    if (p >= end) {
        if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(p);
        // A message is written only where the caller passed a place for one that is still null.
        if (errorText && !*errorText)
            FormatParseError(errorText, SCAN_END_OF_TEXT, u"Pass error %s - line %d, column %d.",
                             ScanErrorText(SCAN_END_OF_TEXT), 1, 1);
        return SCAN_END_OF_TEXT;
    }
    bool versionOk = true;
    const char* versionAt = p;
    // p is both the input and the result. Prolog sets it on success only, so after a failure it
    // still marks the start of the prolog.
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
            // The size returned is not needed: the root's declarations stay in force for the whole
            // document and go away with the reader.
            reader.Declare(tag);
            reader.Resolve(tag.name, tag.nameEnd, true);
            if (options) {
                // Options of another type are turned into an empty value first, so that a labelled
                // element can be added to them.
                if (!IsStructure(options)) {
                    if (engine) ReleaseVariable(engine, options, false);
                    ClearValue(options, true);
                    options->type = TVariable::NONE;
                }
                TVariable* root = LabelledElement(engine, options, u"RootLabel");
                if (root) {
                    ClearValue(root, true);
                    // The length is in bytes, two for each UTF-16 unit. The label has to be stored
                    // now, since reading the content overwrites it.
                    StoreData(root, TVariable::WSTRING, reader.label.data(),
                              static_cast<int64_t>(reader.label.size() * 2), true);
                }
            }
            MakeStructure(target, true);
            TVariable* into = LabelledElement(engine, target, reader.label.c_str());
            status = into ? reader.Element(tag, into, 1, &p) : reader.Fail(VALUE_NO_MEMORY, p);
        }
    }
    if (status) {
        const char* at = reader.failedAt ? reader.failedAt : start;
        if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(at);
        // element points to a name, so one step back normally reaches the '<' before it. Before
        // any element was entered, the excerpt starts at the error itself.
        const char* excerpt = reader.element ? reader.element - 1 : at;
        if (excerpt < start) excerpt = start;
        StoreParseError(errorText, status, start, at, end, excerpt, 50);
        return status;
    }
    if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(p);
    return 0;
}

// --- writing ---

namespace {

// The colon is included, so prefixed names pass unchanged. Digits, '-' and '.' are allowed only
// after the first character, which NameChar covers.
bool NameStartChar(uint32_t c) {
    return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}
bool NameChar(uint32_t c) {
    return NameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// One code point of UTF-8 at p (< e): its value and length; 0xFFFFFFFF for a byte that begins no
// valid sequence (length 1).
uint32_t DecodeUtf8(const unsigned char* p, const unsigned char* e, int* length) {
    const unsigned char b = *p;
    *length = 1;
    if (b < 0x80) return b;
    int n;
    uint32_t cp;
    // The lead bytes 0xC0, 0xC1 and those above 0xF4 cannot start a valid sequence. For C3 A9, n
    // is 2 and cp starts as 3; the next byte adds its six low bits, which gives 0xE9.
    if (b >= 0xC2 && b <= 0xDF) n = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) n = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) n = 4, cp = b & 0x07;
    else return 0xFFFFFFFF;
    // A sequence cut off by the end is invalid. *length is still 1 in each failing case, so
    // callers go on at the next byte and replace a broken sequence byte by byte.
    if (e - p < n) return 0xFFFFFFFF;
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0xFFFFFFFF;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    // Refuses forms longer than necessary, surrogates and values beyond Unicode, which the bit
    // patterns alone would let through.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0xFFFFFFFF;
    *length = n;
    return cp;
}

// The characters that XML 1.0 can hold. The others are not allowed even as a character reference,
// so the writer puts U+FFFD in their place.
bool XmlChar(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// A path of the canonical writer: the segments still to match.
struct PathView {
    std::u16string_view rest; // empty: no path
    // Without a slash find returns npos and substr gives the whole rest, so the last segment needs
    // no special case. "a/b" gives "a" here and leaves "b" for Next; after "b" the path is empty.
    std::u16string_view First() const { return rest.substr(0, rest.find(u'/')); }
    PathView Next() const {
        const size_t slash = rest.find(u'/');
        return {slash == std::u16string_view::npos ? std::u16string_view() : rest.substr(slash + 1)};
    }
};

struct NsEntry {
    std::string prefix; // as written ("" for the default namespace)
    std::string uri;
};

// A name as written: the UTF-8 of the label with every character that the XML Name production
// does not allow (at its place) replaced by '_'; "_" for an empty name.
std::string WrittenName(std::u16string_view name) {
    std::string utf8, out;
    UnitsToUtf8(name.data(), static_cast<int64_t>(name.size()), &utf8);
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* pe = p + utf8.size();
    // An element must have a name, so an empty one cannot stay empty.
    if (p == pe) return "_";
    bool first = true;
    while (p < pe) {
        int n;
        const uint32_t cp = DecodeUtf8(p, pe, &n);
        // A character that is not allowed is replaced, not preceded, by '_': "1a" becomes "_a" and
        // "a b" becomes "a_b". Different labels can therefore end up with one name, and the
        // attribute writers check for that.
        if (cp != 0xFFFFFFFF && (first ? NameStartChar(cp) : NameChar(cp)))
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        else out.push_back('_');
        p += n;
        first = false;
    }
    return out;
}

} // namespace

bool XmlNameWrittenAsIs(const char16_t* label) {
    std::u16string_view name(label ? label : u"");
    // The '@' only marks an attribute and is not written, so it does not count as a change. A null
    // or empty label and a lone "@" give false.
    if (!name.empty() && name[0] == u'@') name.remove_prefix(1);
    if (name.empty()) return false;
    std::string utf8;
    UnitsToUtf8(name.data(), static_cast<int64_t>(name.size()), &utf8);
    return WrittenName(name) == utf8;
}

namespace {

// Writes one value as XML to a TextOut that it does not own. Root starts the work, Write handles
// one element and Content its children, which come back to Write. The tag writers and Text share
// afterText_, which keeps white space away from text, and in canonical form map_ holds the
// namespaces in scope.
class XmlWriter {
public:
    XmlWriter(TextOut<char>* out, const DateOptions& dates, bool canonical)
        : out_(out), dates_(dates), canonical_(canonical) {}
    // Once set it stays set and ends the loops over elements; the caller passes it to FinishText,
    // so the text written so far is not taken for a complete one.
    bool tooDeep = false;
    // Leaves out the next indentation only; Indent clears it.
    bool skipIndent_ = false;
    int nesting_ = 0; // Write calls running: the nesting of the value (lists indent no deeper)

    // Writes e as an element named `name` (null: "_" and its index when a structure or forced,
    // else text in place); returns whether an element was written.
    bool Write(const TVariable* e, int depth, const char16_t* name, bool indexName, PathView path);
    void Root(const TVariable* value, const char16_t* name, PathView path);

private:
    // A line break and TABs before a tag, left out at the very start and right after a text
    // written in place (which then reads back without them).
    void Indent(int depth) {
        const bool skip = skipIndent_ || afterText_;
        // Both flags are cleared together, whichever of them was set, so one text or one start
        // suppresses exactly one line break.
        skipIndent_ = afterText_ = false;
        if (skip) return;
        out_->PutAscii("\r\n", 2);
        out_->Repeat('\t', depth);
    }
    void Guarded(const char* p, int64_t n);
    void Name(const char16_t* name, const TVariable* e, bool indexName);
    void Text(const char* p, int64_t n, bool attribute);
    void Value(const TVariable* v, bool attribute);
    bool HasText(const TVariable* v) const;
    void Attributes(const TVariable* e);
    void SortedAttributes(const TVariable* e);
    size_t DeclareNamespaces(const TVariable* e, const char16_t* name, bool selected);
    bool Content(const TVariable* e, int depth, PathView path);
    // Searches from the innermost binding outwards. The result points into map_ and is valid only
    // until an entry is added or removed.
    const std::string* FindNamespace(std::string_view prefix) const {
        for (size_t i = map_.size(); i-- > 0;)
            if (map_[i].prefix == prefix) return &map_[i].uri;
        return nullptr;
    }

    TextOut<char>* out_;
    DateOptions dates_;
    bool canonical_;
    // Set by Content after text in place; cleared by the next Indent or by an end tag.
    bool afterText_ = false;
    // Grows only in canonical form, and each element cuts it back to its former size after its end
    // tag.
    std::vector<NsEntry> map_;
    std::string scratch_;
};

void XmlWriter::Name(const char16_t* name, const TVariable* e, bool indexName) {
    // Write calls this for the start tag and again for the end tag with the same arguments, so
    // both get the same name. The index form gives "_3" for an element with the index 3.
    if (!name || indexName) {
        char digits[24];
        out_->Put('_');
        out_->PutAscii(digits, SignedDigits(e->index, digits));
        return;
    }
    const std::string written = WrittenName(name);
    out_->Put(written.data(), written.size());
}

void XmlWriter::Text(const char* s, int64_t n, bool attribute) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    const auto* pe = p + n;
    const auto* run = p;
    // Characters that need no change are collected in a run and put out in one piece, which
    // happens only before a replacement and at the end.
    auto flush = [&](const unsigned char* to) { out_->Put(reinterpret_cast<const char*>(run), static_cast<size_t>(to - run)); };
    while (p < pe) {
        const unsigned char b = *p;
        if (b >= 0x20 && b < 0x80 && b != '&' && b != '<' && b != '>' && b != '"' && b != '\'') {
            ++p;
            continue;
        }
        int len;
        const uint32_t cp = DecodeUtf8(p, pe, &len);
        const char* replacement = nullptr;
        switch (cp) {
        case '&': replacement = "&amp;"; break;
        case '<': replacement = "&lt;"; break;
        case '>': replacement = "&gt;"; break;
        case '"': replacement = "&quot;"; break;
        case '\'': replacement = "&apos;"; break;
        // A parser normalizes a raw carriage return to a line feed, and in attributes it turns
        // line feeds and tabs into spaces. Written as references, they survive.
        case '\r': replacement = "&#13;"; break;
        case '\n': replacement = attribute ? "&#10;" : nullptr; break;
        case '\t': replacement = attribute ? "&#9;" : nullptr; break;
        default:
            // Invalid UTF-8 and characters that XML cannot hold share one replacement. An invalid
            // byte has the length 1, so each of them yields its own U+FFFD.
            if (cp == 0xFFFFFFFF || !XmlChar(cp)) replacement = "\xEF\xBF\xBD"; // U+FFFD
            break;
        }
        if (replacement) {
            flush(p);
            out_->PutAscii(replacement);
            // The next run starts after the replaced character, so that it is not copied as well.
            run = p + len;
        }
        p += len;
    }
    flush(pe);
}

// Element text that the reader would not give back as it is (white space first, which it
// skips, or a number, Boolean or time, which it types) starts with its first character as a
// character reference: the same text for any XML reader, and one that ours keeps as text.
void XmlWriter::Guarded(const char* p, int64_t n) {
    if (n > 0) {
        const char* te = p + n;
        while (te > p && Space(te[-1])) --te;
        TVariable typed;
        if (Space(*p) || TypedText(p, te, &typed)) {
            char reference[8];
            // "42" is written as "&#52;2" and " x" as "&#32;x"; the reader sees '&' first, types
            // nothing and decodes the original text. One byte is enough because white space and
            // the characters that start a typed text are all ASCII.
            const size_t count = crt::snprintf(reference, sizeof reference, "&#%d;", static_cast<unsigned char>(*p));
            out_->PutAscii(reference, count);
            ++p;
            --n;
        }
    }
    Text(p, n, false);
}

// Tells whether Value would write anything. Write uses it to choose between an empty tag and a
// pair, and Content uses it to pass over values that leave no text.
bool XmlWriter::HasText(const TVariable* v) const {
    switch (KindOf(v->type)) {
    case TVariable::BOOLEAN:
    case TVariable::INTEGER:
    case TVariable::DECIMAL:
    case TVariable::DATE:
    case TVariable::UTC_TIME: return true;
    case TVariable::ASTRING: return v->length > 0 && v->value.text && v->value.text[0]; // text ends at a NUL
    // The length is in bytes, so at least 2 are needed for one UTF-16 unit.
    case TVariable::WSTRING: return v->length > 1 && v->value.wideText && v->value.wideText[0];
    case TVariable::BSTRING: return v->length > 0 && v->value.pointer;
    default: return false;
    }
}

void XmlWriter::Value(const TVariable* v, bool attribute) {
    switch (KindOf(v->type)) {
    // Booleans and numbers are written without protection, so that the reader gives them their
    // types again; only strings go through Guarded.
    case TVariable::BOOLEAN: return out_->PutAscii(v->value.boolean ? "true" : "false");
    case TVariable::INTEGER: {
        char text[24];
        return out_->PutAscii(text, SignedDigits(v->value.integer, text));
    }
    case TVariable::DECIMAL: {
        char text[40];
        return out_->PutAscii(text, ShortestDecimal(v->value.decimal, text));
    }
    case TVariable::ASTRING: {
        const int64_t n = AnsiTextLength(v);
        // In an attribute the reader neither trims nor types, so escaping is enough there and
        // Guarded is needed only for content.
        return attribute ? Text(v->value.text, n, true) : Guarded(v->value.text, n);
    }
    case TVariable::WSTRING: {
        const int64_t n = WideTextLength(v);
        std::string utf8;
        UnitsToUtf8(v->value.wideText, n, &utf8);
        return attribute ? Text(utf8.data(), static_cast<int64_t>(utf8.size()), true)
                         : Guarded(utf8.data(), static_cast<int64_t>(utf8.size()));
    }
    case TVariable::BSTRING: {
        const std::string text = Base64Encode(v->value.bytes, v->length, 0);
        return out_->PutAscii(text.data(), text.size());
    }
    case TVariable::DATE: {
        // The text depends on a format from the options and may contain markup characters, so it
        // is escaped like any other text.
        const std::string text = DateText(v->value.day, dates_.dateFormat);
        return Text(text.data(), static_cast<int64_t>(text.size()), attribute);
    }
    case TVariable::UTC_TIME: {
        const std::string text = TimeText(v->value.bits, dates_.timeFormat, dates_.zone);
        return Text(text.data(), static_cast<int64_t>(text.size()), attribute);
    }
    default: return;
    }
}

bool IsAttribute(const TVariable* e) {
    return e->label && e->label[0] == u'@';
}
bool IsNamespaceDeclaration(const char16_t* label) {
    std::u16string_view l(label);
    // "@xmlns:" has 7 characters, so a prefix of at least one character has to follow.
    return l == u"@xmlns" || (l.size() > 7 && l.substr(0, 7) == u"@xmlns:");
}

void XmlWriter::Attributes(const TVariable* e) {
    std::unordered_set<std::string> written; // a name written once (labels can differ only in what was replaced)
    TVariable* root = IndexRoot(e);
    for (const TVariable* a = FirstElementByIndex(root); a; a = NextElementByIndex(root, a->index)) {
        if (!IsAttribute(a)) continue;
        std::string name = WrittenName(a->label + 1);
        // Two attributes of one name would make the tag ill-formed. The first in index order is
        // written; "@a b" and "@a_b" both give "a_b", so the second of them is left out.
        if (written.count(name)) continue;
        out_->Put(' ');
        out_->Put(name.data(), name.size());
        out_->PutAscii("=\"", 2);
        Value(a, true);
        out_->Put('"');
        written.insert(std::move(name));
    }
}

// Canonical form: the element's namespace declarations that are new or bind a prefix anew,
// written in prefix order and taken into the map (returns the map's former size).
size_t XmlWriter::DeclareNamespaces(const TVariable* e, const char16_t* name, bool selected) {
    const size_t mark = map_.size();
    // New declarations are collected here and enter map_ only at the end, so the lookups in
    // between see the bindings of the enclosing elements alone.
    std::vector<NsEntry> added;
    std::unordered_set<std::string> prefixes; // of the element's own declarations
    if (selected && name) {
        // The selected element of a path declares its own prefix from the map.
        std::u16string_view n(name);
        if (!n.empty() && n[0] == u'@') n.remove_prefix(1);
        const std::string w = WrittenName(n);
        const size_t colon = w.rfind(':');
        if (colon != std::string::npos)
            if (const std::string* uri = FindNamespace(std::string_view(w).substr(0, colon))) {
                added.push_back({w.substr(0, colon), *uri});
                prefixes.insert(added.back().prefix);
            }
    }
    if (IsStructure(e)) {
        TVariable* root = IndexRoot(e);
        for (const TVariable* a = FirstElementByIndex(root); a; a = NextElementByIndex(root, a->index)) {
            if (!a->label || !IsNamespaceDeclaration(a->label)) continue;
            // "@xmlns" takes the positions 0 to 5, so position 6 holds either the ':' before a
            // prefix or the NUL of the default declaration.
            std::string prefix = a->label[6] == u':' ? WrittenName(a->label + 7) : std::string();
            if (prefixes.count(prefix)) continue; // the first entry of a prefix counts
            std::string raw, uri;
            if (a->type == TVariable::ASTRING && a->value.text) raw.assign(a->value.text, static_cast<size_t>(a->length));
            else if (a->type == TVariable::WSTRING) UnitsToUtf8(a->value.wideText, a->length / 2, &raw);
            raw.resize(std::strlen(raw.c_str())); // as written: up to a NUL, with U+FFFD for what XML does not allow
            const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
            const auto* pe = p + raw.size();
            while (p < pe) {
                int n;
                const uint32_t cp = DecodeUtf8(p, pe, &n);
                if (cp == 0xFFFFFFFF || !XmlChar(cp)) uri += "\xEF\xBF\xBD";
                else uri.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
                p += n;
            }
            const std::string* bound = FindNamespace(prefix);
            // The comparison uses the URI as it will be written. A child that repeats its parent's
            // declaration writes nothing, while another URI for the same prefix is declared again.
            if (bound && *bound == uri) continue; // the binding in force already
            prefixes.insert(prefix);
            added.push_back({std::move(prefix), std::move(uri)});
        }
    }
    // The default declaration has the empty prefix and therefore comes first.
    std::sort(added.begin(), added.end(), [](const NsEntry& a, const NsEntry& b) { return a.prefix < b.prefix; });
    for (NsEntry& x : added) {
        if (x.prefix.empty()) {
            out_->PutAscii(" xmlns=\"", 8);
        } else {
            out_->PutAscii(" xmlns:", 7);
            out_->Put(x.prefix.data(), x.prefix.size());
            out_->PutAscii("=\"", 2);
        }
        Text(x.uri.data(), static_cast<int64_t>(x.uri.size()), true);
        out_->Put('"');
        // From here on the binding is visible to SortedAttributes and to the children, so this
        // method has to run before both.
        map_.push_back(std::move(x));
    }
    return mark;
}

void XmlWriter::SortedAttributes(const TVariable* e) {
    // The sort key is built from the namespace URI, the tag gets the written name. With x bound to
    // "urn:a", the attribute x:b is sorted as "urn:a:b" and written as x:b.
    struct Sorted {
        std::string key;
        std::string name;
        const TVariable* a;
    };
    std::vector<Sorted> sorted;
    std::unordered_set<std::string> names; // a name written once
    TVariable* root = IndexRoot(e);
    for (const TVariable* a = FirstElementByIndex(root); a; a = NextElementByIndex(root, a->index)) {
        if (!IsAttribute(a) || IsNamespaceDeclaration(a->label)) continue;
        std::string name = WrittenName(a->label + 1);
        if (name == "xmlns" || name.compare(0, 6, "xmlns:") == 0) continue; // declarations are written above
        if (!names.insert(name).second) continue;
        const size_t colon = name.find(':');
        const std::string* uri = colon != std::string::npos ? FindNamespace(std::string_view(name).substr(0, colon))
                                                            : FindNamespace("");
        std::string key = uri ? *uri + ":" + (colon != std::string::npos ? name.substr(colon + 1) : name) : name;
        sorted.push_back({std::move(key), std::move(name), a});
    }
    // A stable sort keeps attributes with equal keys in index order, so the output does not depend
    // on the sorting algorithm.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Sorted& x, const Sorted& y) { return x.key < y.key; });
    for (const Sorted& s : sorted) {
        out_->Put(' ');
        out_->Put(s.name.data(), s.name.size());
        out_->PutAscii("=\"", 2);
        Value(s.a, true);
        out_->Put('"');
    }
}

// The content elements of a structure at depth: elements named by their labels, "_N" for
// unlabelled structures, unlabelled scalars as text (after another such text as "_N").
// Returns whether an element was written.
bool XmlWriter::Content(const TVariable* e, int depth, PathView path) {
    bool wroteElement = false, lastText = false;
    TVariable* root = IndexRoot(e);
    for (const TVariable* c = FirstElementByIndex(root); c && !tooDeep; c = NextElementByIndex(root, c->index)) {
        if (IsAttribute(c)) continue;
        // A structure without elements has nothing to nest and is handled like a scalar.
        const bool scalar = !IsStructure(c) || !IndexRoot(c);
        if (!c->label && scalar && path.rest.empty()) {
            if (!HasText(c)) continue;
            // Two texts side by side would be read back as one. Of the unlabelled strings "a",
            // "b", "c" with the indexes 0 to 2, "a" is written in place, "b" as <_1>b</_1> and "c"
            // in place again, since the element now separates them.
            if (lastText) {
                wroteElement = Write(c, depth, nullptr, true, path) || wroteElement;
                lastText = false;
                continue;
            }
            Value(c, false);
            // lastText decides how the next sibling is written; afterText_ keeps the next tag from
            // starting on a new line, which would add white space to this text.
            lastText = afterText_ = true;
            continue;
        }
        lastText = false;
        wroteElement = Write(c, depth, c->label, false, path) || wroteElement;
    }
    return wroteElement;
}

bool XmlWriter::Write(const TVariable* e, int depth, const char16_t* name, bool indexName, PathView path) {
    // Attributes are written inside the start tag by the methods above, so they are passed over as
    // content.
    if (name && name[0] == u'@') return false;
    // The bound counts the nesting of structures, not the indentation: the elements of a list
    // are written at the list's own depth.
    const bool nests = IsStructure(e) && IndexRoot(e);
    if (nests && TooDeep(nesting_)) {
        tooDeep = true;
        return false;
    }
    // The destructor restores the count at each of the many returns below, so a sibling starts
    // from the same nesting.
    struct Nested {
        int* n;
        int step;
        Nested(int* c, bool nests) : n(c), step(nests ? 1 : 0) { *n += step; }
        ~Nested() { *n -= step; }
    } nested(&nesting_, nests);
    const bool structure = IsStructure(e) && IndexRoot(e);
    // A structure with elements but without any labelled one is a list.
    const bool list = structure && !LabelRoot(e);
    bool selected = false; // the element at the end of a path
    if (!path.rest.empty()) {
        // While a path is being followed, an element that does not match the next segment is
        // dropped together with everything below it.
        if (!name || path.First() != std::u16string_view(name)) return false;
        const PathView next = path.Next();
        if (!next.rest.empty()) {
            bool wrote = false;
            TVariable* root = IndexRoot(e);
            if (list) {
                for (const TVariable* c = FirstElementByIndex(root); c; c = NextElementByIndex(root, c->index))
                    wrote = Write(c, depth, name, false, next) || wrote;
            } else if (structure) {
                for (const TVariable* c = FirstElementByIndex(root); c; c = NextElementByIndex(root, c->index))
                    wrote = Write(c, depth + 1, c->label, false, next) || wrote;
            }
            return wrote;
        }
        // The last segment has matched. The path is emptied so that the whole content of this
        // element is written without further selection.
        selected = true;
        path = PathView{};
    }
    // A list has no tag of its own: the list 1, 2 named a becomes <a>1</a> and <a>2</a>, which
    // Child joins into a list again. At depth 0 a named list takes the structure branch below,
    // since a document can have only one root.
    if (list && (!name || depth > 0 || selected)) {
        bool wrote = false;
        TVariable* root = IndexRoot(e);
        for (const TVariable* c = FirstElementByIndex(root); c && !tooDeep; c = NextElementByIndex(root, c->index)) {
            if (!name && !IsStructure(c)) {
                if (HasText(c)) Value(c, false);
                continue;
            }
            wrote = Write(c, depth, name, !name, path) || wrote;
        }
        return wrote;
    }
    if (structure) {
        if (!(selected && canonical_)) Indent(depth);
        out_->Put('<');
        Name(name, e, indexName);
        size_t mark = map_.size();
        if (canonical_) {
            mark = DeclareNamespaces(e, name, selected);
            SortedAttributes(e);
        } else {
            Attributes(e);
        }
        out_->Put('>');
        // The count of units after the '>' shows whether Content wrote anything. If not, that '>'
        // is taken back and "/>" closes the tag, so nothing may be put out between these steps.
        // The canonical form keeps the pair of tags.
        const int64_t open = out_->Units();
        const bool children = Content(e, depth + 1, path);
        if (!canonical_ && out_->Units() == open) {
            out_->Unput(1);
            out_->PutAscii("/>", 2);
            return true;
        }
        // The end tag gets its own line only if an element was written; after text alone the line
        // break would become part of the text.
        if (children) Indent(depth);
        out_->PutAscii("</", 2);
        Name(name, e, indexName);
        out_->Put('>');
        afterText_ = false;
        // Removes this element's declarations, so that its following siblings do not see them.
        map_.resize(mark);
        return true;
    }
    // Text in place is not an element, and the result false lets the parent keep its end tag on
    // the same line.
    if (!name && !indexName) {
        Value(e, false);
        return false;
    }
    Indent(depth);
    out_->Put('<');
    Name(name, e, indexName);
    size_t mark = map_.size();
    if (canonical_) mark = DeclareNamespaces(e, name, selected);
    // A value without text becomes <a/> here, while the canonical form goes on and writes <a></a>.
    if (!canonical_ && !HasText(e)) {
        out_->PutAscii("/>", 2);
        return true;
    }
    out_->Put('>');
    Value(e, false);
    out_->PutAscii("</", 2);
    Name(name, e, indexName);
    out_->Put('>');
    afterText_ = false;
    map_.resize(mark);
    return true;
}

void XmlWriter::Root(const TVariable* value, const char16_t* name, PathView path) {
    if (!path.rest.empty()) {
        // Only the elements at the end of the path, without the root.
        bool wrote = false;
        // The value itself is not written; its elements are matched against the first segment. The
        // elements of a list have no labels and are matched under the name given for the value.
        if (IsStructure(value) && IndexRoot(value)) {
            TVariable* root = IndexRoot(value);
            const bool list = !LabelRoot(value);
            for (const TVariable* c = FirstElementByIndex(root); c && !tooDeep; c = NextElementByIndex(root, c->index))
                wrote = Write(c, 1, list ? name : c->label, false, path) || wrote;
        }
        if (wrote) out_->PutAscii("\r\n", 2);
        return;
    }
    const bool wrote = Write(value, 0, name, name == nullptr, path);
    (void)wrote;
}

// A bound of the text: per element its names twice (each UTF-16 unit up to 3 bytes, an invalid
// name character 3), indentation and brackets; per kind its longest escaped form.
int64_t Measure(const TVariable* v, int depth) {
    // The indentation is counted twice, for the start tag and for the end tag.
    int64_t n = 64 + 2 * depth;
    if (v->label) n += 2 * 3 * static_cast<int64_t>(crt::wcslen(v->label));
    if (KindOf(v->type) == TVariable::STRUCTURE) {
        // The same kind of limit as in the writer ends the recursion for a value that is nested
        // too deeply.
        if (TooDeep(depth)) return n;
        ForEachElement(v, [&](const TVariable* e) {
            n += Measure(e, depth + 1) + 32;
        });
        return n;
    }
    switch (v->type) {
    // The longest escape, such as "&quot;", takes 6 bytes for one character, which also covers the
    // 3 bytes of U+FFFD for an invalid one.
    case TVariable::ASTRING: return n + 6 * v->length;
    case TVariable::WSTRING: return n + 6 * (v->length / 2);
    // Base64 turns 3 bytes into 4 characters, and the 8 cover the incomplete last group: 10 bytes
    // need 16 characters and 3 * 4 + 8 gives 20.
    case TVariable::BSTRING: return n + v->length / 3 * 4 + 8;
    case TVariable::DATE:
    case TVariable::UTC_TIME: return n + 256 * 6;
    default: return n + 40;
    }
}

// The root's name: "RootLevel" (with the value as its content) when `rootLevel`, the reader's
// shape (an unlabelled structure holding one labelled element: that element is the root), or
// the value's own label.  *root receives the value to write as the root.
const char16_t* RootName(const TVariable* value, const char16_t* rootLevel, const TVariable** root) {
    *root = value;
    if (rootLevel) return rootLevel;
    if (!value->label && IsStructure(value) && IndexRoot(value)) {
        const TVariable* only = IndexRoot(value);
        // An element without a left or a right neighbour in the index tree is the only one.
        // ParseXML gives this shape, so a document that was read is written with its own root and
        // without an extra level. An attribute cannot be the root and is excluded.
        if (!only->indexLeft && !only->indexRight && only->label && only->label[0] != u'@') {
            *root = only;
            return only->label;
        }
    }
    return value->label;
}

// Null stands for missing options, options that are no structure and a missing entry alike, so
// callers test only the result.
const char16_t* OptionText(TVariable* options, const char16_t* label) {
    if (!options || !IsStructure(options)) return nullptr;
    TVariable* e = FindElementByLabel(LabelRoot(options), label);
    return e ? e->WString(0u) : nullptr;
}

} // namespace

uint32_t WriteXML(const TVariable* value, TVariable* options, unsigned char** buffer, int64_t* capacity,
                  int64_t* length) {
    if (!value || !buffer || !capacity) return VALUE_INVALID_PARAMETER;
    // Here "RootLevel" takes precedence over the value's own names and wraps the whole value; the
    // canonical writer uses it differently.
    const char16_t* rootLevel = OptionText(options, u"RootLevel");
    const TVariable* root;
    const char16_t* name = RootName(value, rootLevel, &root);
    const DateOptions dates = ReadDateOptions(options);
    TextOut<char> out(*buffer, *capacity, Measure(value, 0) + 128);
    *buffer = nullptr;
    out.PutAscii("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    XmlWriter writer(&out, dates, false);
    writer.nesting_ = root != value ? 1 : 0; // an unwrapped root is the value's second level
    writer.Root(root, name, PathView{});
    return FinishText(&out, writer.tooDeep, buffer, capacity, length);
}

uint32_t WriteXMLCanonical(const TVariable* value, TVariable* options, unsigned char** buffer, int64_t* capacity,
                           int64_t* length) {
    if (!value || !buffer || !capacity) return VALUE_INVALID_PARAMETER;
    const char16_t* rootLevel = OptionText(options, u"RootLevel");
    std::u16string_view level = rootLevel ? std::u16string_view(rootLevel) : std::u16string_view();
    const size_t slash = level.find(u'/');
    PathView path;
    // The part before the first slash stands for the root and is not compared. "doc/a/b" leaves
    // "a/b", so the elements b below the elements a of the value are written.
    if (slash != std::u16string_view::npos) path.rest = level.substr(slash + 1);
    const TVariable* root = value;
    const char16_t* name = path.rest.empty() ? RootName(value, nullptr, &root) : value->label;
    // A "RootLevel" without a slash serves only as a fallback when the value supplies no name, so
    // here the value's own name wins.
    if (!name) name = rootLevel && slash == std::u16string_view::npos ? rootLevel : u"unknown";
    const DateOptions dates = ReadDateOptions(options);
    TextOut<char> out(*buffer, *capacity, Measure(value, 0) + 128);
    *buffer = nullptr;
    XmlWriter writer(&out, dates, true);
    writer.skipIndent_ = path.rest.empty(); // the root tag starts the text
    // As in WriteXML, an unwrapped root already counts as one level, so both writers reach the
    // nesting limit at the same place.
    writer.nesting_ = root != value ? 1 : 0;
    writer.Root(root, name, path);
    return FinishText(&out, writer.tooDeep, buffer, capacity, length);
}
