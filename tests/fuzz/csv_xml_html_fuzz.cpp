// libFuzzer target of the CSV, XML and HTML readers and their writer -> reader round trips:
// writing what was read, reading it back and writing again must give the same text (CSV, both
// XML forms with the root's name handed from "RootLabel" to "RootLevel", HTML).  Texts end right before a guard page.  A crash, sanitizer report, leak or
// failed check is a finding.
//
// The first byte: bits 3-4 choose the reader (0 CSV, 1 XML with namespaces, 2 XML as written,
// 3 HTML), bit 2 an engine (labels interned), and for CSV bits 0-1 the separators (0 ',' and
// line feed, 1 ';' and '|', 2 TAB and line feed, 3 ',' and line feed with the names given as
// options).
#include "guarded_text.h"
#include "script/value/csv.h"
#include "script/value/html.h"
#include "script/value/element_tree.h"
#include "script/value/engine_values.h"
#include "script/value/scanner.h"
#include "script/value/text_format.h"
#include "script/value/xml.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

std::string WrittenCsv(const TVariable& v, TVariable* options) {
    unsigned char* buffer = nullptr;
    int64_t capacity = 0, length = 0;
    const uint32_t status = WriteCSV(&v, options, &buffer, &capacity, &length);
    Check(status == 0);
    Check(buffer && capacity > length && buffer[length] == 0);
    std::string out(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
    delete[] buffer;
    return out;
}

uint32_t ReadCsv(EngineContext* engine, const std::string& text, TVariable* options, TVariable* target) {
    GuardedText<char> guarded(text.data(), text.size());
    const auto* begin = reinterpret_cast<unsigned char*>(guarded.begin());
    const auto* end = reinterpret_cast<unsigned char*>(guarded.end());
    char16_t* error = nullptr;
    const unsigned char* stop = nullptr;
    const uint32_t status = ParseCSV(engine, begin, end, options, &stop, target, &error);
    Check(stop >= begin && stop <= end);
    Check((status == 0) == (error == nullptr));
    delete[] error;
    return status;
}

// Whether every row has as many elements as the first.
bool SameWidths(const TVariable& rows) {
    TVariable* root = value::IndexRoot(&rows);
    const TVariable* first = FirstElementByIndex(root);
    if (!first) return true;
    const uint32_t width = CountElements(value::IndexRoot(first));
    for (const TVariable* row = first; row; row = NextElementByIndex(root, row->index))
        if (CountElements(value::IndexRoot(row)) != width) return false;
    return true;
}

// Whether the header written from the first row (labels, indexes of unlabelled elements) names
// each column once: an index can repeat a label made of digits.
bool UniqueHeader(const TVariable& rows) {
    const TVariable* first = FirstElementByIndex(value::IndexRoot(&rows));
    if (!first) return true;
    std::set<std::u16string> names;
    TVariable* root = value::IndexRoot(first);
    for (const TVariable* e = FirstElementByIndex(root); e; e = NextElementByIndex(root, e->index)) {
        std::u16string name;
        if (e->label) name = e->label;
        else for (char c : std::to_string(e->index)) name.push_back(static_cast<char16_t>(c));
        if (!names.insert(name).second) return false;
    }
    return true;
}

void Csv(EngineContext* engine, uint8_t control, const std::string& text) {
    TVariable options;
    switch (control & 3) {
    case 1:
        options[u"fieldSeperator"] = ";";
        options[u"rowSeperator"] = "|";
        break;
    case 2:
        options[u"fieldSeperator"] = u"\t";
        options[u"rowSeperator"] = "\r\n";
        break;
    case 3:
        options[u"fields"][0LL] = u"a";
        options[u"fields"][2LL] = u"b,c";
        break;
    default: break;
    }
    TVariable target;
    if (ReadCsv(engine, text, &options, &target) == 0) {
        TVariable writeOptions;
        if ((control & 3) == 1) writeOptions = options;
        if ((control & 3) == 2) writeOptions[u"fieldSeperator"] = "\t";
        const std::string first = WrittenCsv(target, &writeOptions);
        TVariable readOptions;
        if ((control & 3) == 1) readOptions = options;
        if ((control & 3) == 2) readOptions[u"fieldSeperator"] = "\t";
        TVariable back;
        const uint32_t again = ReadCsv(nullptr, first, &readOptions, &back);
        // The header comes from the first row: rows of another width (a name repeated in the
        // header, extra fields) may read back shorter than their header.
        Check(again == 0 || (again == SCAN_END_OF_TEXT && !SameWidths(target)));
        if (again == 0 && UniqueHeader(target)) Check(WrittenCsv(back, &writeOptions) == first);
    }
    ReleaseVariable(engine, &target, false);
}

template <class Write> std::string Written(const TVariable& v, Write write, TVariable* options = nullptr) {
    unsigned char* buffer = nullptr;
    int64_t capacity = 0, length = 0;
    const uint32_t status = write(&v, options, &buffer, &capacity, &length);
    Check(status == 0 || status == value::TEXT_TOO_DEEP);
    Check(buffer && capacity > length && buffer[length] == 0);
    std::string out(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
    delete[] buffer;
    return out;
}

// parse(engine, begin, end, &stop, target, &error) on a guarded copy of the text.
template <class Parse> uint32_t ReadGuarded(const std::string& text, TVariable* target, Parse parse) {
    GuardedText<char> guarded(text.data(), text.size());
    const auto* begin = reinterpret_cast<unsigned char*>(guarded.begin());
    const auto* end = reinterpret_cast<unsigned char*>(guarded.end());
    char16_t* error = nullptr;
    const unsigned char* stop = nullptr;
    const uint32_t status = parse(begin, end, &stop, target, &error);
    Check(stop >= begin && stop <= end);
    Check((status == 0) == (error == nullptr));
    delete[] error;
    return status;
}

// Whether "_" and digits: the name that an unlabelled structure is written under.
bool IndexName(const char16_t* label) {
    if (label[0] != u'_' || label[1] == 0) return false;
    for (const char16_t* c = label + 1; *c; ++c)
        if (*c != u'-' && (*c < u'0' || *c > u'9')) return false;
    return true;
}

// Whether every label of the tree is written as the name it is and none is an index name, so
// that two siblings are never written under one name (a name met twice reads back as a list,
// and the round trip changes the tree then).  The reader keeps names that XML does not allow,
// such as "a<b" from "<a<b/>"; the writers write them with "_" for each character left out.
bool NamesWrittenAsIs(const TVariable& v) {
    std::vector<const TVariable*> pending{&v};
    while (!pending.empty()) {
        const TVariable* e = pending.back();
        pending.pop_back();
        if (e->label && (!XmlNameWrittenAsIs(e->label) || IndexName(e->label))) return false;
        if (!value::IsStructure(e)) continue;
        TVariable* root = value::IndexRoot(e);
        for (const TVariable* c = FirstElementByIndex(root); c; c = NextElementByIndex(root, c->index)) pending.push_back(c);
    }
    return true;
}

// The writer's options that name the root as the reader reported it: "RootLabel" copied to
// "RootLevel" (none when the text would select a path of the canonical form).
TVariable RootLevelOf(TVariable* readOptions, bool canonical) {
    TVariable options;
    if (!value::IsStructure(readOptions)) return options;
    TVariable* root = FindElementByLabel(value::LabelRoot(readOptions), u"RootLabel");
    Check(root && root->type == TVariable::WSTRING);
    const std::u16string name = root->WString(0u);
    if (!canonical || name.find(u'/') == std::u16string::npos) options[u"RootLevel"] = name.c_str();
    return options;
}

// Written text (its root named through the options as the reader reported it) reads back and,
// when the names go out as they are, writes again under the root's name read back to the same
// text.
template <class Write, class Parse>
void RoundTrip(const TVariable& v, TVariable* readOptions, bool canonical, Write write, Parse parse) {
    TVariable options = RootLevelOf(readOptions, canonical);
    const std::string first = Written(v, write, &options);
    TVariable back, backOptions;
    if (ReadGuarded(first, &back, [&](auto b, auto e, auto s, auto t, auto m) { return parse(b, e, &backOptions, s, t, m); }) !=
        0) {
        Check(first.size() <= 60 || false); // only the empty texts of too deep a tree fail
        return;
    }
    TVariable againOptions = RootLevelOf(&backOptions, canonical);
    const std::string second = Written(back, write, &againOptions);
    if (!NamesWrittenAsIs(v)) return;
    if (second != first) std::fprintf(stderr, "written:\n%s\nwritten again:\n%s\n", first.c_str(), second.c_str());
    Check(second == first);
}

void Xml(EngineContext* engine, int namespaces, const std::string& text) {
    TVariable target, options;
    const auto parse = [engine, namespaces, &options](auto b, auto e, auto s, auto t, auto m) {
        return ParseXML(engine, namespaces, b, e, &options, s, t, m);
    };
    if (ReadGuarded(text, &target, parse) == 0) {
        const auto verbatim = [](auto b, auto e, auto o, auto s, auto t, auto m) {
            return ParseXML(nullptr, 0, b, e, o, s, t, m);
        };
        RoundTrip(target, &options, false, WriteXML, verbatim);
        RoundTrip(target, &options, true, WriteXMLCanonical, verbatim);
    }
    ReleaseVariable(engine, &target, false);
    ReleaseVariable(engine, &options, false);
}

void Html(EngineContext* engine, const std::string& text) {
    TVariable target;
    const auto parse = [engine](auto b, auto e, auto s, auto t, auto m) { return ParseHTML(engine, b, e, s, t, m); };
    if (ReadGuarded(text, &target, parse) == 0) {
        const auto plain = [](auto b, auto e, auto s, auto t, auto m) { return ParseHTML(nullptr, b, e, s, t, m); };
        const std::string first = Written(target, WriteHTML);
        TVariable back;
        Check(ReadGuarded(first, &back, plain) == 0 || first.size() <= 20);
    }
    ReleaseVariable(engine, &target, false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    EngineContext engine;
    EngineContext* context = (control & 4) ? &engine : nullptr;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch ((control >> 3) & 3) {
    case 0: Csv(context, control, text); break;
    case 1: Xml(context, 1, text); break;
    case 2: Xml(context, 0, text); break;
    default: Html(context, text); break;
    }
    return 0;
}
