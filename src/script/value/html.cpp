// HTML reader and writer (see html.h).
#include "script/value/html.h"

#include "script/value/diagnostics.h"
#include "script/value/element_tree.h"
#include "script/value/scanner.h"
#include "script/value/text_format.h"
#include "script/value/text_forms.h"

#include "platform/crt.h"

#include <string>
#include <string_view>

using namespace value;

namespace {

constexpr uint32_t HTML_FORMAT_ERROR = 30; // a document type other than html

inline bool Space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}
inline bool Alnum(char c) {
    // Setting bit 0x20 turns A to Z into a to z and brings no other byte into that range, so the
    // bytes of a multi-byte UTF-8 character are not letters here.
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}
inline bool TagChar(char c) {
    // Decides both where the reader ends a tag name and which characters the writer keeps in a
    // name.
    return Alnum(c) || c == '_' || c == '-' || c == ':' || c == '.';
}
// Folding by bit 0x20 alone would also make the control byte 0x10 equal to '0' (0x30). The second
// test tells such pairs apart.
bool SameAnyCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20) || (Alnum(a[i]) != Alnum(b[i]))) return false;
    return true;
}
inline bool StartsWith(const char* p, const char* end, std::string_view what) {
    // The length is compared first, so nothing is read at or past `end`. `p` must not lie beyond
    // `end`, or the difference would turn into a huge size.
    return static_cast<size_t>(end - p) >= what.size() && std::memcmp(p, what.data(), what.size()) == 0;
}

// Element classes and the contexts they hand to their children.
enum Class { ORDINARY, VOID, RAW, TABLE, ROW, CELL };
// These are bits of one set that says which containers are open around an element, so a cell
// inside a row of a table has 2 + 4 + 8 = 14.
constexpr int IN_TABLE = 2, IN_ROW = 4, IN_CELL = 8;

Class Classify(std::string_view name) {
    // These elements end with their start tag: Element returns without looking for content or a
    // closing tag.
    static const char* const voids[] = {"area", "base", "br",   "col",   "embed", "hr",    "img",
                                        "input", "link", "meta", "param", "source", "track", "wbr"};
    // Inside these, a '<' does not start a child element. Comments and the closing tags that
    // Content looks for are still recognised.
    static const char* const raws[] = {"script", "style", "textarea", "title"};
    for (const char* v : voids)
        if (SameAnyCase(name, v)) return VOID;
    for (const char* r : raws)
        if (SameAnyCase(name, r)) return RAW;
    if (SameAnyCase(name, "table")) return TABLE;
    if (SameAnyCase(name, "tr")) return ROW;
    if (SameAnyCase(name, "td") || SameAnyCase(name, "th")) return CELL;
    return ORDINARY;
}

// How an element ended early.  The start signals come from a new cell or row tag that closes
// the open one (the tag itself is read by the element that resumes there); the end signals from
// a closing tag of an enclosing table, row or cell (read by that element).
enum Signal { NO_SIGNAL, CELL_START, ROW_START, END_TABLE, END_ROW, END_CELL };

// The closing tag "</name" at p with the whole name, followed by white space or '>'.
bool ClosingTag(const char* p, const char* end, std::string_view name) {
    if (!StartsWith(p, end, "</")) return false;
    p += 2;
    if (static_cast<size_t>(end - p) < name.size() || !SameAnyCase(std::string_view(p, name.size()), name)) return false;
    p += name.size();
    // The character after the name is checked so that "</tdx>" does not close a td. A name that
    // runs up to the end of the text does not count either.
    return p < end && (Space(*p) || *p == '>');
}

// The text [p, e) decoded: runs of white space as one blank, the five entities and numeric
// references (as UTF-8); any other ampersand is itself.
void DecodeHTMLText(const char* p, const char* e, std::string* out) {
    out->clear();
    while (p < e) {
        const char c = *p;
        // White space at the start or end is kept as one blank as well, so "  a \n b" becomes " a
        // b".
        if (Space(c)) {
            while (p < e && Space(*p)) ++p;
            out->push_back(' ');
            continue;
        }
        if (c != '&') {
            out->push_back(c);
            ++p;
            continue;
        }
        // Entities are matched with their case and semicolon. Others, such as "&copy;", pass
        // through unchanged.
        static const struct {
            std::string_view name;
            char c;
        } kEntities[] = {{"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
        bool done = false;
        for (const auto& entity : kEntities)
            if (StartsWith(p, e, entity.name)) {
                out->push_back(entity.c);
                p += entity.name.size();
                done = true;
                break;
            }
        if (done) continue;
        if (p + 2 < e && p[1] == '#') {
            const char* q = p + 2;
            const bool hex = *q == 'x' || *q == 'X';
            if (hex) ++q;
            uint32_t cp = 0;
            int digits = 0;
            // At most eight digits are taken, which fit 32 bits even in hexadecimal. A ninth digit
            // stands where the semicolon should be, so the whole reference stays text.
            for (; q < e && digits < 8; ++q, ++digits) {
                const char d = *q;
                int v = d >= '0' && d <= '9' ? d - '0' : -1;
                if (hex && v < 0 && (d | 0x20) >= 'a' && (d | 0x20) <= 'f') v = (d | 0x20) - 'a' + 10;
                if (v < 0) break;
                cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
            }
            // Zero, surrogates and values above 0x10FFFF are refused. "&#x41;" gives 4 * 16 + 1 =
            // 65 and becomes "A".
            if (digits && q < e && *q == ';' && cp && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
                AppendUtf8(cp, out);
                p = q + 1;
                continue;
            }
        }
        // Just the ampersand is consumed; what follows it is read again as ordinary text.
        out->push_back('&');
        ++p;
    }
}

// State shared by the recursive calls for one document. `text` and `label` are scratch buffers
// that the next call overwrites, so nothing may rely on them across a nested Element.
struct HtmlReader {
    EngineContext* engine = nullptr;
    const char* start = nullptr;
    const char* end = nullptr;
    const char* failedAt = nullptr;
    const char* failedElement = nullptr;
    std::string text;
    std::u16string label;

    uint32_t Fail(uint32_t code, const char* at, const char* element) {
        // Only the first failure is recorded. The enclosing elements report the same status again
        // on the way out, and the innermost position has to survive that.
        if (!failedAt) failedAt = at, failedElement = element;
        return code;
    }
    uint32_t Text(TVariable* target, const char* a, const char* b, bool beforeChild);
    uint32_t Element(const char* lt, TVariable* target, int flags, int depth, const char** out, Signal* signal);
    uint32_t Content(const char* p, TVariable* target, std::string_view name, Class cls, int flags, int depth,
                     const char* lt, const char** out, Signal* signal);
};

uint32_t HtmlReader::Text(TVariable* target, const char* a, const char* b, bool beforeChild) {
    if (a >= b) return 0;
    DecodeHTMLText(a, b, &text);
    // A lone blank before a child element is mere layout, as between "<tr>" and "<td>", and is
    // dropped. Before a closing tag or a comment it is kept.
    if (text.empty() || (beforeChild && text == " ")) return 0;
    TVariable* e = AppendedElement(target);
    if (!e) return VALUE_NO_MEMORY;
    StoreData(e, TVariable::ASTRING, text.data(), static_cast<int64_t>(text.size()), true);
    return 0;
}

// Reads one element from its '<' on and sets `out` just after it, or back to `lt` when the tag
// belongs to an enclosing element. The target becomes a structure with "@tag" first, then one
// "@name" element per attribute, then the content.
uint32_t HtmlReader::Element(const char* lt, TVariable* target, int flags, int depth, const char** out,
                             Signal* signal) {
    *signal = NO_SIGNAL;
    if (TooDeep(depth)) return Fail(SCAN_BAD_STRING_CHAR, lt, lt);
    const char* p = lt + 1;
    const char* name = p;
    while (p < end && TagChar(*p)) ++p;
    const std::string_view tagName(name, static_cast<size_t>(p - name));
    if (tagName.empty()) return Fail(SCAN_BAD_ESCAPE, lt, lt);
    const Class cls = Classify(tagName);
    // A cell tag in an open cell, a row tag in an open row or cell: the open one ends here.
    if ((cls == CELL && (flags & IN_CELL)) || (cls == ROW && (flags & (IN_ROW | IN_CELL)))) {
        *signal = cls == CELL ? CELL_START : ROW_START;
        *out = lt;
        // The target has not been touched yet. Content recognises this case by the child's type
        // still being NONE.
        return 0;
    }
    int own = flags;
    // A table inside a cell starts afresh: flags 14 become (14 without 12) | 2 = 2, so its rows
    // and cells do not end the outer ones.
    if (cls == TABLE) own = (flags & ~(IN_ROW | IN_CELL)) | IN_TABLE;
    if (cls == ROW) own = flags | IN_ROW;
    if (cls == CELL) own = flags | IN_CELL;
    MakeStructure(target, true);
    TVariable* tag = LabelledElement(engine, target, u"@tag");
    if (!tag) return Fail(VALUE_NO_MEMORY, lt, lt);
    ClearValue(tag, true);
    StoreData(tag, TVariable::ASTRING, name, static_cast<int64_t>(tagName.size()), true);
    while (p < end && !Space(*p) && *p != '>' && !StartsWith(p, end, "/>")) ++p;
    for (;;) {
        while (p < end && Space(*p)) ++p;
        if (p >= end) return Fail(SCAN_END_OF_TEXT, p, lt);
        if (*p == '>') {
            ++p;
            break;
        }
        // The short form ends any element, whatever its class, so "<div/>" has no content.
        if (StartsWith(p, end, "/>")) {
            *out = p + 2;
            return 0;
        }
        const char* an = p;
        while (p < end && *p != '=' && !Space(*p) && *p != '>' && !StartsWith(p, end, "/>")) ++p;
        // The loop above can stop without moving only at '='. Stepping over it keeps the outer
        // loop from standing still.
        if (p == an) { // '=' without a name: passed over
            ++p;
            continue;
        }
        label.assign(1, u'@');
        Utf8ToUnits(reinterpret_cast<const unsigned char*>(an), p - an, &label);
        // LabelledElement takes a terminated string, so the name is cut at a NUL that the input
        // may contain.
        label.resize(std::char_traits<char16_t>::length(label.c_str()));
        TVariable* a = LabelledElement(engine, target, label.c_str());
        if (!a) return Fail(VALUE_NO_MEMORY, an, lt);
        ClearValue(a, true);
        // Looks ahead with a separate pointer: if no '=' follows, `p` still stands after the name,
        // and the next word is read as another attribute.
        const char* q = p;
        while (q < end && Space(*q)) ++q;
        if (q >= end || *q != '=') {
            a->type = TVariable::BOOLEAN;
            a->value.boolean = true;
            continue;
        }
        ++q;
        while (q < end && Space(*q)) ++q;
        if (q >= end) return Fail(SCAN_END_OF_TEXT, q, lt);
        const char *v, *ve;
        if (*q == '"' || *q == '\'') {
            // The search is for the same quote mark that opened the value, so the other mark and
            // '>' may appear inside it.
            const char* close = static_cast<const char*>(std::memchr(q + 1, *q, static_cast<size_t>(end - q - 1)));
            if (!close) return Fail(SCAN_END_OF_TEXT, q, lt);
            v = q + 1;
            ve = close;
            p = close + 1;
        } else {
            // A bare value ends only at white space or '>', so a slash belongs to it: "<a
            // href=x/>" gives "x/", and the element stays open.
            v = q;
            while (q < end && !Space(*q) && *q != '>') ++q;
            ve = p = q;
        }
        DecodeHTMLText(v, ve, &text);
        a->type = TVariable::NONE;
        StoreData(a, TVariable::ASTRING, text.data(), static_cast<int64_t>(text.size()), true);
    }
    if (cls == VOID) {
        *out = p;
        return 0;
    }
    // The content gets `own`, the flags with this element's own container included, so that its
    // children can tell that it is open.
    return Content(p, target, tagName, cls, own, depth, lt, out, signal);
}

// Splits the content into text and child elements until the element's own closing tag, or until a
// tag of an enclosing one ends it early. In that case `signal` and `out` tell the caller why and
// where.
uint32_t HtmlReader::Content(const char* p, TVariable* target, std::string_view name, Class cls, int flags, int depth,
                             const char* lt, const char** out, Signal* signal) {
    const auto ownClose = [&](const char* at) {
        // A cell may be closed by either cell tag, so "<th>" ends at "</td>" too.
        return ClosingTag(at, end, name) ||
               (cls == CELL && (ClosingTag(at, end, "td") || ClosingTag(at, end, "th")));
    };
    // Reads the closing tag at `at` (its name checked already): '>' after optional white space.
    const auto close = [&](const char* at) -> uint32_t {
        const char* q = at + 2;
        while (q < end && TagChar(*q)) ++q;
        while (q < end && Space(*q)) ++q;
        if (q >= end) return Fail(SCAN_END_OF_TEXT, q, lt);
        if (*q != '>') return Fail(SCAN_BAD_ESCAPE, q, lt);
        *out = q + 1;
        return 0;
    };
    // The pending text starts at `textStart`, and `search` is where the next '<' is looked for.
    // They part when a '<' turns out to be text itself.
    const char* textStart = p;
    const char* search = p;
    for (;;) {
        const char* next = search < end ? static_cast<const char*>(std::memchr(search, '<', static_cast<size_t>(end - search)))
                                        : nullptr;
        if (!next) {
            // The remaining text is stored although the element is unclosed; the call still fails
            // with SCAN_END_OF_TEXT.
            if (uint32_t status = Text(target, textStart, end, false)) return Fail(status, textStart, lt);
            return Fail(SCAN_END_OF_TEXT, end, lt);
        }
        if (StartsWith(next, end, "<!--")) {
            if (uint32_t status = Text(target, textStart, next, false)) return Fail(status, next, lt);
            const char* stop = nullptr;
            // The search starts after all four characters of the opening, so "<!-->" does not
            // close itself. Text before and after a comment ends up in separate elements.
            for (const char* q = next + 4; q + 2 < end && !stop; ++q)
                if (q[0] == '-' && q[1] == '-' && q[2] == '>') stop = q + 3;
            if (!stop) return Fail(SCAN_END_OF_TEXT, end, lt);
            textStart = search = stop;
            continue;
        }
        // This must come before the tests for enclosing elements: the flags include this element's
        // own container, so a table would otherwise take its own closing tag for an outer one.
        if (ownClose(next)) {
            if (uint32_t status = Text(target, textStart, next, false)) return Fail(status, next, lt);
            return close(next);
        }
        Signal ending = NO_SIGNAL;
        if ((flags & IN_TABLE) && ClosingTag(next, end, "table")) ending = END_TABLE;
        else if ((flags & IN_ROW) && ClosingTag(next, end, "tr")) ending = END_ROW;
        else if ((flags & IN_CELL) && (ClosingTag(next, end, "td") || ClosingTag(next, end, "th"))) ending = END_CELL;
        if (ending != NO_SIGNAL) {
            // The closing tag is left unread. In "<table><tr><td>x</table>" the cell and then the
            // row end here and pass END_TABLE on, and the table reads the tag.
            if (uint32_t status = Text(target, textStart, next, false)) return Fail(status, next, lt);
            *signal = ending;
            *out = next;
            return 0;
        }
        // A '<' before anything but a letter or digit stays text, as in "a < b". So does a closing
        // tag that matches no open element tested above.
        if (cls == RAW || next + 1 >= end || !Alnum(next[1])) {
            search = next + 1; // part of the text
            continue;
        }
        if (uint32_t status = Text(target, textStart, next, true)) return Fail(status, next, lt);
        // The child is built in a local variable and moved only when complete, so a failed child
        // leaves no half-filled element in the target.
        TVariable child;
        const char* after = next;
        Signal childSignal;
        uint32_t status = Element(next, &child, flags, depth + 1, &after, &childSignal);
        if (!status && child.type != TVariable::NONE) { // a new cell or row tag that ended us reads nothing
            TVariable* into = AppendedElement(target);
            if (!into) status = Fail(VALUE_NO_MEMORY, next, lt);
            else MoveVariable(engine, into, &child);
        }
        // Gives back what a failed child still holds; after a successful move there is nothing
        // left in it.
        if (engine) ReleaseVariable(engine, &child, false);
        if (status) return status;
        textStart = search = after;
        if (childSignal == NO_SIGNAL) continue;
        // Each signal is meant for the nearest element of its class. In "<td><b>x<td>" the b
        // passes CELL_START on, and the open cell takes it.
        const bool takes = (childSignal == CELL_START && cls == CELL) || (childSignal == ROW_START && cls == ROW) ||
                           (childSignal == END_CELL && cls == CELL) || (childSignal == END_ROW && cls == ROW) ||
                           (childSignal == END_TABLE && cls == TABLE);
        if (!takes) {
            *signal = childSignal;
            *out = after;
            return 0;
        }
        // The signal ends here, so the caller sees a normal end and goes on at the unread tag.
        // That is how "<tr><td>a<td>b" yields two cells side by side.
        if (childSignal == CELL_START || childSignal == ROW_START) {
            *out = after; // the new cell or row is read by the enclosing element
            return 0;
        }
        // An end signal: this element's own closing tag stands at `after`; it is read next.
    }
}

} // namespace

// Reads one root element after an optional byte order mark, comments and document type. What
// follows the root is not looked at; `outEnd` tells where it starts. Without `endBytes` the text
// must end with a NUL.
uint32_t ParseHTML(EngineContext* engine, const unsigned char* startBytes, const unsigned char* endBytes,
                   const unsigned char** outEnd, TVariable* target, char16_t** errorText) {
    if (!startBytes || !target) return VALUE_INVALID_PARAMETER;
    const char* start = reinterpret_cast<const char*>(startBytes);
    const char* end = endBytes ? reinterpret_cast<const char*>(endBytes) : start + std::strlen(start);
    HtmlReader reader;
    reader.engine = engine;
    reader.start = start;
    reader.end = end;
    const char* p = start;
    if (end - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    const auto skip = [&]() -> uint32_t { // white space and comments
        for (;;) {
            while (p < end && Space(*p)) ++p;
            // Also ends at the end of the text with 0, so callers test `p` against `end`
            // themselves.
            if (!StartsWith(p, end, "<!--")) return 0;
            const char* q = p + 4;
            while (q + 2 < end && !(q[0] == '-' && q[1] == '-' && q[2] == '>')) ++q;
            if (q + 2 >= end) return SCAN_END_OF_TEXT;
            p = q + 3;
        }
    };
    // Reports an error by line and column, counted from the very start of the input. A message
    // that the caller already has is kept.
    const auto fail = [&](uint32_t code, const char* at, const char16_t* format) {
        if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(at);
        int32_t column = 0;
        const int32_t line = GetLineAndColumn(start, at, &column);
        if (errorText && !*errorText) FormatParseError(errorText, code, format, line, column);
        return code;
    };
    uint32_t status = skip();
    if (status || p >= end) {
        if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(p);
        if (errorText && !*errorText)
            FormatParseError(errorText, SCAN_END_OF_TEXT, u"Pass error %s - line %d, column %d.",
                             ScanErrorText(SCAN_END_OF_TEXT), 1, 1);
        return SCAN_END_OF_TEXT;
    }
    // "<!doctype" has nine characters: two before the word and seven in it. The length test covers
    // both the comparison and the step past it.
    if (end - p >= 9 && p[1] == '!' && SameAnyCase(std::string_view(p + 2, 7), "doctype")) {
        const char* q = p + 9;
        while (q < end && Space(*q)) ++q;
        const char* word = q;
        while (q < end && !Space(*q) && *q != '>') ++q;
        if (q == word) return fail(HTML_FORMAT_ERROR, q, u"HTML format Error, unknown document type - line %d, column %d.");
        if (!SameAnyCase(std::string_view(word, static_cast<size_t>(q - word)), "html"))
            return fail(HTML_FORMAT_ERROR, q, u"HTML format Error, unknown document type - line %d, column %d.");
        while (q < end && Space(*q)) ++q;
        // Only white space may follow "html", so a document type with a public identifier is
        // refused here.
        if (q >= end || *q != '>') {
            while (q < end && !Space(*q) && *q != '>') ++q; // just after the token found instead
            return fail(HTML_FORMAT_ERROR, q, u"HTML format Error, unknown version or character set - line %d, column %d.");
        }
        p = q + 1;
        if ((status = skip()) != 0 || p >= end) {
            if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(end);
            if (errorText && !*errorText)
                FormatParseError(errorText, SCAN_END_OF_TEXT, u"Pass error %s:-\n%s", ScanErrorText(SCAN_END_OF_TEXT), u"");
            return SCAN_END_OF_TEXT;
        }
    }
    Signal signal = NO_SIGNAL;
    const char* stop = p;
    // Text before the root element is an error, recorded through the reader so that the code below
    // finds a position.
    if (*p != '<' || p + 1 >= end || !Alnum(p[1])) status = reader.Fail(SCAN_BAD_ESCAPE, p, p);
    else status = reader.Element(p, target, 0, 0, &stop, &signal);
    // The target may already hold the part that was read before the failure.
    if (status) {
        const char* at = reader.failedAt ? reader.failedAt : p;
        if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(at);
        const char* excerpt = reader.failedElement ? reader.failedElement : at;
        std::u16string text;
        // The excerpt starts at the tag of the innermost failing element and takes at most 50
        // bytes, less when the text ends sooner.
        Utf8ToUnits(reinterpret_cast<const unsigned char*>(excerpt), std::min<int64_t>(50, end - excerpt), &text);
        text.resize(std::char_traits<char16_t>::length(text.c_str()));
        if (errorText && !*errorText)
            FormatParseError(errorText, status, u"Pass error %s:-\n%s", ScanErrorText(status), text.c_str());
        return status;
    }
    if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(stop);
    return 0;
}

// --- writing ---

namespace {

bool IsTagLabel(const char16_t* label) {
    // The tests run from left to right and stop at the first mismatch, so a label shorter than
    // four characters is not read past its terminator.
    return label && label[0] == u'@' && (label[1] | 0x20) == u't' && (label[2] | 0x20) == u'a' &&
           (label[3] | 0x20) == u'g' && label[4] == 0;
}

class HtmlWriter {
public:
    HtmlWriter(TextOut<char>* out, const DateOptions& dates) : out_(out), dates_(dates) {}
    bool tooDeep = false;
    // Writes v at depth; returns whether it wrote a closing tag.
    bool Element(const TVariable* v, int depth);

private:
    void Name(const char* p, size_t n) {
        // A name may not be empty in the output, so it becomes "_".
        if (n == 0) return out_->Put('_');
        for (size_t i = 0; i < n; ++i) out_->Put(TagChar(p[i]) ? p[i] : '_');
    }
    void Name(const char16_t* p, size_t n) {
        std::string utf8;
        // The check runs on UTF-8 bytes, so a character of two bytes, such as an accented letter,
        // is written as two underscores.
        UnitsToUtf8(p, static_cast<int64_t>(n), &utf8);
        Name(utf8.data(), utf8.size());
    }
    void TagName(const TVariable* tag, const TVariable* v);
    void Escaped(const char* p, size_t n);
    void Value(const TVariable* v);
    TextOut<char>* out_;
    DateOptions dates_;
};

void HtmlWriter::Escaped(const char* p, size_t n) {
    // Characters are passed on in stretches: `run` marks the first one not yet written. For "a<b"
    // that is "a", then "&lt;", then "b" from the last Put.
    const char* run = p;
    for (const char* s = p; s < p + n; ++s) {
        const char* e = nullptr;
        switch (*s) {
        case '"': e = "&quot;"; break;
        case '&': e = "&amp;"; break;
        case '\'': e = "&apos;"; break;
        case '<': e = "&lt;"; break;
        case '>': e = "&gt;"; break;
        // This continues the loop, not the switch, so the stretch simply grows by one character.
        default: continue;
        }
        out_->Put(run, static_cast<size_t>(s - run));
        out_->PutAscii(e);
        run = s + 1;
    }
    out_->Put(run, static_cast<size_t>(p + n - run));
}

void HtmlWriter::Value(const TVariable* v) {
    switch (KindOf(v->type)) {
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
        return Escaped(v->value.text, static_cast<size_t>(n));
    }
    case TVariable::WSTRING: {
        const int64_t n = WideTextLength(v);
        std::string utf8;
        UnitsToUtf8(v->value.wideText, n, &utf8);
        return Escaped(utf8.data(), utf8.size());
    }
    case TVariable::BSTRING: {
        // Base64 text has no character that needs escaping, so it goes out directly.
        const std::string text = Base64Encode(v->value.bytes, v->length, 0);
        return out_->PutAscii(text.data(), text.size());
    }
    case TVariable::DATE: {
        // The text depends on a format from the options, which may contain markup characters, so
        // it is escaped.
        const std::string text = DateText(v->value.day, dates_.dateFormat);
        return Escaped(text.data(), text.size());
    }
    case TVariable::UTC_TIME: {
        const std::string text = TimeText(v->value.bits, dates_.timeFormat, dates_.zone);
        return Escaped(text.data(), text.size());
    }
    // Other types write nothing. That includes an empty structure, or a structure stored under an
    // attribute label, which leaves empty quotes.
    default: return;
    }
}

// Text tags end at the first NUL or at the stored length, whichever comes first. Without a tag the
// element is named after its index, so index 3 gives "_3".
void HtmlWriter::TagName(const TVariable* tag, const TVariable* v) {
    if (tag && tag->type == TVariable::ASTRING) {
        int64_t n = 0;
        while (tag->value.text && n < tag->length && tag->value.text[n]) ++n;
        return Name(tag->value.text, static_cast<size_t>(n));
    }
    if (tag && tag->type == TVariable::WSTRING) {
        int64_t n = 0;
        while (tag->value.wideText && n < tag->length / 2 && tag->value.wideText[n]) ++n;
        return Name(tag->value.wideText, static_cast<size_t>(n));
    }
    char digits[24];
    out_->Put('_');
    out_->PutAscii(digits, SignedDigits(v->index, digits));
}

bool HtmlWriter::Element(const TVariable* v, int depth) {
    if (!IsStructure(v) || !IndexRoot(v)) {
        Value(v);
        return false;
    }
    if (TooDeep(depth)) {
        tooDeep = true;
        return false;
    }
    TVariable* root = IndexRoot(v);
    // Without labels there can be no tag, so no element is written for the list itself. Its result
    // is true if at least one entry wrote a closing tag.
    if (!LabelRoot(v)) { // a list: its elements one after the other
        bool closed = false;
        for (const TVariable* e = FirstElementByIndex(root); e && !tooDeep && !StopDue();
             e = NextElementByIndex(root, e->index))
            closed = Element(e, depth + 1) || closed;
        return closed;
    }
    const TVariable* tag = nullptr;
    for (const TVariable* e = FirstElementByIndex(root); e && !tag; e = NextElementByIndex(root, e->index))
        if (IsTagLabel(e->label) && (e->type == TVariable::ASTRING || e->type == TVariable::WSTRING)) tag = e;
    // Two units for the line break, one for each tab and one for '<' come before the name. At
    // depth 2 with 100 units written, it starts at 100 + 2 + 2 + 1 = 105.
    const int64_t nameStart = out_->Units() + 2 + depth + 1;
    out_->PutAscii("\r\n", 2);
    out_->Repeat('\t', depth);
    out_->Put('<');
    TagName(tag, v);
    // The name as written; none when the output dropped it (out of memory, or stopped).
    const int64_t nameEnd = out_->Units();
    // The name is copied because the output buffer may move as it grows. Taking it from the output
    // makes the closing tag match the cleaned name.
    const std::string name =
        nameEnd > nameStart ? std::string(out_->Begin() + nameStart, out_->Begin() + nameEnd) : std::string();
    // Attributes need a pass of their own: they must all stand in the start tag, wherever they lie
    // among the content by index.
    for (const TVariable* e = FirstElementByIndex(root); e; e = NextElementByIndex(root, e->index)) {
        if (!e->label || e->label[0] != u'@' || IsTagLabel(e->label)) continue;
        out_->Put(' ');
        Name(e->label + 1, crt::wcslen(e->label + 1));
        out_->PutAscii("=\"", 2);
        Value(e);
        out_->Put('"');
    }
    out_->Put('>');
    const int64_t open = out_->Units();
    bool closedChild = false;
    for (const TVariable* e = FirstElementByIndex(root); e && !tooDeep && !StopDue();
         e = NextElementByIndex(root, e->index)) {
        // Elements labelled with '@' were handled above. Other labels are not written; only their
        // values are.
        if (e->label && e->label[0] == u'@') continue;
        if (IsStructure(e)) closedChild = Element(e, depth + 1) || closedChild;
        else Value(e);
    }
    // A void element without content gets no closing tag. If it does have content, it is closed
    // like the others so that the nesting stays clear.
    if (out_->Units() == open && Classify(name) == VOID) return false;
    // The closing tag gets a line of its own only after a child that was closed. After plain text,
    // a line break would be read back as part of the text.
    if (closedChild) {
        out_->PutAscii("\r\n", 2);
        out_->Repeat('\t', depth);
    }
    out_->PutAscii("</", 2);
    out_->Put(name.data(), name.size());
    out_->Put('>');
    return true;
}

// Estimates the output size, so that the buffer rarely has to grow. The fixed part covers brackets
// and line breaks, and a UTF-16 unit of a label takes at most three bytes in UTF-8.
int64_t Measure(const TVariable* v, int depth) {
    int64_t n = 32 + depth;
    if (v->label) n += 3 * static_cast<int64_t>(crt::wcslen(v->label));
    if (KindOf(v->type) == TVariable::STRUCTURE) {
        // The writer stops at this depth too, so deeper elements need no room.
        if (TooDeep(depth)) return n;
        // Linear in the tree: a tag element's text names the element twice (start and end
        // tag) besides its own measure; the output grows should a bound fall short.
        ForEachElement(v, [&](const TVariable* e) {
            const int64_t m = Measure(e, depth + 1);
            n += (IsTagLabel(e->label) ? 2 * m : m) + depth;
        });
        return n;
    }
    switch (v->type) {
    // Six is the length of the longest entities, "&quot;" and "&apos;", so ten characters count as
    // 60 bytes.
    case TVariable::ASTRING: return n + 6 * v->length;
    // The length is in bytes: ten characters have length 20 and count as 10 * 6 * 3 = 180.
    case TVariable::WSTRING: return n + 6 * (v->length / 2) * 3;
    // Base64 turns three bytes into four characters, and the 8 covers the last group: ten bytes
    // give 3 * 4 + 8 = 20, and 16 are needed.
    case TVariable::BSTRING: return n + v->length / 3 * 4 + 8;
    case TVariable::DATE:
    case TVariable::UTC_TIME: return n + 256 * 6;
    default: return n + 40;
    }
}

} // namespace

uint32_t WriteHTML(const TVariable* value, TVariable* options, unsigned char** buffer, int64_t* capacity,
                   int64_t* length) {
    if (!value || !buffer || !capacity) return VALUE_INVALID_PARAMETER;
    // The writer takes over the caller's buffer as its first storage. The caller's pointer is
    // cleared until FinishText sets the result, so the two never both hold it.
    TextOut<char> out(*buffer, *capacity, Measure(value, 0) + 64);
    *buffer = nullptr;
    out.PutAscii("<!doctype html>");
    HtmlWriter writer(&out, ReadDateOptions(options));
    writer.Element(value, 0);
    // The depth error is passed on only here, because Element's own result just says whether a
    // closing tag was written.
    return FinishText(&out, writer.tooDeep, buffer, capacity, length);
}
