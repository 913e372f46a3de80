// The XML writers: WriteXML and WriteXMLCanonical, one writer class with the canonical form as
// its option (see xml.h).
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
    if (b >= 0xC2 && b <= 0xDF) n = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) n = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) n = 4, cp = b & 0x07;
    else return 0xFFFFFFFF;
    if (e - p < n) return 0xFFFFFFFF;
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0xFFFFFFFF;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0xFFFFFFFF;
    *length = n;
    return cp;
}

bool XmlChar(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// A path of the canonical writer: the segments still to match.
struct PathView {
    std::u16string_view rest; // empty: no path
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
    if (p == pe) return "_";
    bool first = true;
    while (p < pe) {
        int n;
        const uint32_t cp = DecodeUtf8(p, pe, &n);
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
    if (!name.empty() && name[0] == u'@') name.remove_prefix(1);
    if (name.empty()) return false;
    std::string utf8;
    UnitsToUtf8(name.data(), static_cast<int64_t>(name.size()), &utf8);
    return WrittenName(name) == utf8;
}

namespace {

class XmlWriter {
public:
    XmlWriter(TextOut<char>* out, const DateOptions& dates, bool canonical)
        : out_(out), dates_(dates), canonical_(canonical) {}
    bool tooDeep = false;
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
    const std::string* FindNamespace(std::string_view prefix) const {
        for (size_t i = map_.size(); i-- > 0;)
            if (map_[i].prefix == prefix) return &map_[i].uri;
        return nullptr;
    }

    TextOut<char>* out_;
    DateOptions dates_;
    bool canonical_;
    bool afterText_ = false;
    std::vector<NsEntry> map_;
    std::string scratch_;
};

void XmlWriter::Name(const char16_t* name, const TVariable* e, bool indexName) {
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
        case '\r': replacement = "&#13;"; break;
        case '\n': replacement = attribute ? "&#10;" : nullptr; break;
        case '\t': replacement = attribute ? "&#9;" : nullptr; break;
        default:
            if (cp == 0xFFFFFFFF || !XmlChar(cp)) replacement = "\xEF\xBF\xBD"; // U+FFFD
            break;
        }
        if (replacement) {
            flush(p);
            out_->PutAscii(replacement);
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
        TVariable typed;
        if (Space(*p) || TypedText(p, p + n, &typed)) {
            char reference[8];
            const size_t count = crt::snprintf(reference, sizeof reference, "&#%d;", static_cast<unsigned char>(*p));
            out_->PutAscii(reference, count);
            ++p;
            --n;
        }
    }
    Text(p, n, false);
}

bool XmlWriter::HasText(const TVariable* v) const {
    switch (KindOf(v->type)) {
    case TVariable::BOOLEAN:
    case TVariable::INTEGER:
    case TVariable::DECIMAL:
    case TVariable::DATE:
    case TVariable::UTC_TIME: return true;
    case TVariable::ASTRING: return v->length > 0 && v->value.text && v->value.text[0]; // text ends at a NUL
    case TVariable::WSTRING: return v->length > 1 && v->value.wideText && v->value.wideText[0];
    case TVariable::BSTRING: return v->length > 0 && v->value.pointer;
    default: return false;
    }
}

void XmlWriter::Value(const TVariable* v, bool attribute) {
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
    return l == u"@xmlns" || (l.size() > 7 && l.substr(0, 7) == u"@xmlns:");
}

void XmlWriter::Attributes(const TVariable* e) {
    std::unordered_set<std::string> written; // a name written once (labels can differ only in what was replaced)
    TVariable* root = IndexRoot(e);
    for (const TVariable* a = FirstElementByIndex(root); a; a = NextElementByIndex(root, a->index)) {
        if (!IsAttribute(a)) continue;
        std::string name = WrittenName(a->label + 1);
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
            if (bound && *bound == uri) continue; // the binding in force already
            prefixes.insert(prefix);
            added.push_back({std::move(prefix), std::move(uri)});
        }
    }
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
        map_.push_back(std::move(x));
    }
    return mark;
}

void XmlWriter::SortedAttributes(const TVariable* e) {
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
    for (const TVariable* c = FirstElementByIndex(root); c && !tooDeep && !StopDue();
         c = NextElementByIndex(root, c->index)) {
        if (IsAttribute(c)) continue;
        const bool scalar = !IsStructure(c) || !IndexRoot(c);
        if (!c->label && scalar && path.rest.empty()) {
            if (!HasText(c)) continue;
            if (lastText) {
                wroteElement = Write(c, depth, nullptr, true, path) || wroteElement;
                lastText = false;
                continue;
            }
            Value(c, false);
            lastText = afterText_ = true;
            continue;
        }
        lastText = false;
        wroteElement = Write(c, depth, c->label, false, path) || wroteElement;
    }
    return wroteElement;
}

bool XmlWriter::Write(const TVariable* e, int depth, const char16_t* name, bool indexName, PathView path) {
    if (name && name[0] == u'@') return false;
    // The bound counts the nesting of structures, not the indentation: the elements of a list
    // are written at the list's own depth.
    const bool nests = IsStructure(e) && IndexRoot(e);
    if (nests && TooDeep(nesting_)) {
        tooDeep = true;
        return false;
    }
    struct Nested {
        int* n;
        int step;
        Nested(int* c, bool nests) : n(c), step(nests ? 1 : 0) { *n += step; }
        ~Nested() { *n -= step; }
    } nested(&nesting_, nests);
    const bool structure = IsStructure(e) && IndexRoot(e);
    const bool list = structure && !LabelRoot(e);
    bool selected = false; // the element at the end of a path
    if (!path.rest.empty()) {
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
        selected = true;
        path = PathView{};
    }
    if (list && (!name || depth > 0 || selected)) {
        bool wrote = false;
        TVariable* root = IndexRoot(e);
        for (const TVariable* c = FirstElementByIndex(root); c && !tooDeep && !StopDue();
             c = NextElementByIndex(root, c->index)) {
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
        const int64_t open = out_->Units();
        const bool children = Content(e, depth + 1, path);
        if (!canonical_ && out_->Units() == open) {
            out_->Unput(1);
            out_->PutAscii("/>", 2);
            return true;
        }
        if (children) Indent(depth);
        out_->PutAscii("</", 2);
        Name(name, e, indexName);
        out_->Put('>');
        afterText_ = false;
        map_.resize(mark);
        return true;
    }
    if (!name && !indexName) {
        Value(e, false);
        return false;
    }
    Indent(depth);
    out_->Put('<');
    Name(name, e, indexName);
    size_t mark = map_.size();
    if (canonical_) mark = DeclareNamespaces(e, name, selected);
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
        if (IsStructure(value) && IndexRoot(value)) {
            TVariable* root = IndexRoot(value);
            const bool list = !LabelRoot(value);
            for (const TVariable* c = FirstElementByIndex(root); c && !tooDeep && !StopDue();
                 c = NextElementByIndex(root, c->index))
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
    int64_t n = 64 + 2 * depth;
    if (v->label) n += 2 * 3 * static_cast<int64_t>(crt::wcslen(v->label));
    if (KindOf(v->type) == TVariable::STRUCTURE) {
        if (TooDeep(depth)) return n;
        ForEachElement(v, [&](const TVariable* e) {
            n += Measure(e, depth + 1) + 32;
        });
        return n;
    }
    switch (v->type) {
    case TVariable::ASTRING: return n + 6 * v->length;
    case TVariable::WSTRING: return n + 6 * (v->length / 2);
    case TVariable::BSTRING: return n + v->length / 3 * 4 + 8;
    case TVariable::DATE:
    case TVariable::UTC_TIME: return n + 256 * 6;
    default: return n + 40;
    }
}

// The root's name of WriteXML: "RootLevel" (the value is its content), else the value's own
// label; null (the root is then "_" and the value's index) when neither gives one.
const char16_t* RootName(const TVariable* value, const char16_t* rootLevel) {
    return rootLevel ? rootLevel : value->label;
}

const char16_t* OptionText(TVariable* options, const char16_t* label) {
    if (!options || !IsStructure(options)) return nullptr;
    TVariable* e = FindElementByLabel(LabelRoot(options), label);
    return e ? e->WString(0u) : nullptr;
}

} // namespace

uint32_t WriteXML(const TVariable* value, TVariable* options, unsigned char** buffer, int64_t* capacity,
                  int64_t* length) {
    if (!value || !buffer || !capacity) return VALUE_INVALID_PARAMETER;
    const char16_t* name = RootName(value, OptionText(options, u"RootLevel"));
    const DateOptions dates = ReadDateOptions(options);
    TextOut<char> out(*buffer, *capacity, Measure(value, 0) + 128);
    *buffer = nullptr;
    out.PutAscii("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    XmlWriter writer(&out, dates, false);
    writer.Root(value, name, PathView{});
    return FinishText(&out, writer.tooDeep, buffer, capacity, length);
}

uint32_t WriteXMLCanonical(const TVariable* value, TVariable* options, unsigned char** buffer, int64_t* capacity,
                           int64_t* length) {
    if (!value || !buffer || !capacity) return VALUE_INVALID_PARAMETER;
    const char16_t* rootLevel = OptionText(options, u"RootLevel");
    std::u16string_view level = rootLevel ? std::u16string_view(rootLevel) : std::u16string_view();
    const size_t slash = level.find(u'/');
    PathView path;
    if (slash != std::u16string_view::npos) path.rest = level.substr(slash + 1);
    // The value's own label, else "RootLevel", else "unknown".
    const char16_t* name = value->label;
    if (!name) name = rootLevel && slash == std::u16string_view::npos ? rootLevel : u"unknown";
    const DateOptions dates = ReadDateOptions(options);
    TextOut<char> out(*buffer, *capacity, Measure(value, 0) + 128);
    *buffer = nullptr;
    XmlWriter writer(&out, dates, true);
    writer.skipIndent_ = path.rest.empty(); // the root tag starts the text
    writer.Root(value, name, path);
    return FinishText(&out, writer.tooDeep, buffer, capacity, length);
}
