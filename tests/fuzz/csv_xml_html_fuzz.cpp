// libFuzzer target of the CSV reader and its writer -> reader round trip: writing what was
// read, reading it back and writing again must give the same text.  Texts end right before a
// guard page.  A crash, sanitizer report, leak or failed check is a finding.
//
// The first byte: bits 0-1 choose the separators (0 ',' and line feed, 1 ';' and '|', 2 TAB and
// line feed, 3 ',' and line feed with the names given as options) and bit 2 an engine (labels
// interned).
#include "guarded_text.h"
#include "script/value/csv.h"
#include "script/value/element_tree.h"
#include "script/value/engine_values.h"
#include "script/value/scanner.h"
#include "script/value/text_format.h"

#include <set>
#include <string>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    EngineContext engine;
    EngineContext* context = (control & 4) ? &engine : nullptr;
    Csv(context, control, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
}
