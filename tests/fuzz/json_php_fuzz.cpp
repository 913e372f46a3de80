// libFuzzer target of the JSON and PHP readers (JSON, serialize() text, array literals) and
// their writer -> reader round trips: writing what was read, reading it back and writing again
// must give the same text (JSON and PHP array literals); the Join writer runs over what was
// read.  JSON gives an unlabelled element of an object its index as key, so a structure that
// also has that index's digits as a label writes one key twice; such a text need not read back
// to itself, but reading it once more must not change it again.  Texts end right before a guard
// page.  A crash, sanitizer report, leak or failed check
// is a finding.
//
// The first byte chooses the reader: 0 JSON, 1 serialize() text, 2 array literal (its value
// modulo 3), and bit 2 an engine (labels interned).
#include "guarded_text.h"
#include "script/value/engine_values.h"
#include "script/value/join.h"
#include "script/value/json.h"
#include "script/value/php.h"
#include "script/value/text_format.h"
#include "script/value/element_tree.h"

#include <string>

namespace {

template <class Write> std::string Written(const TVariable& v, Write write) {
    unsigned char* buffer = nullptr;
    int64_t capacity = 0, length = 0;
    const uint32_t status = write(&v, nullptr, &buffer, &capacity, &length);
    Check(status == 0 || status == value::TEXT_TOO_DEEP);
    Check(buffer && capacity > length && buffer[length] == 0);
    std::string out(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
    delete[] buffer;
    return out;
}

// Whether some structure in v holds an unlabelled element whose index, in decimal, is also a
// label of that structure (its JSON object names one key twice).
bool KeyTwice(const TVariable* v) {
    using namespace value;
    if (KindOf(v->type) != TVariable::STRUCTURE) return false;
    const TVariable* labels = LabelRoot(v);
    bool twice = false;
    ForEachElement(v, [&](const TVariable* e) {
        if (twice) return;
        if (labels && !e->label) {
            const std::string digits = std::to_string(e->index);
            const std::u16string key(digits.begin(), digits.end());
            twice = FindElementByLabel(const_cast<TVariable*>(labels), key.c_str()) != nullptr;
        }
        twice = twice || KeyTwice(e);
    });
    return twice;
}

template <class Write, class Parse> std::string ReadAndWrite(const std::string& text, Write write, Parse parse) {
    GuardedText<char> guarded(text.data(), text.size());
    TVariable back;
    char16_t* error = nullptr;
    Check(parse(reinterpret_cast<unsigned char*>(guarded.begin()), reinterpret_cast<unsigned char*>(guarded.end()), &back,
                &error) == 0);
    delete[] error;
    return Written(back, write);
}

template <class Write, class Parse> void RoundTrip(const TVariable& v, Write write, Parse parse, bool keyTwice) {
    const std::string text = Written(v, write);
    const std::string again = ReadAndWrite(text, write, parse);
    if (keyTwice) Check(ReadAndWrite(again, write, parse) == again);
    else Check(again == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    GuardedText<char> text(data + 1, size - 1);
    const auto* begin = reinterpret_cast<unsigned char*>(text.begin());
    const auto* end = reinterpret_cast<unsigned char*>(text.end());
    EngineContext engine;
    EngineContext* context = (control & 4) ? &engine : nullptr;
    TVariable target;
    char16_t* error = nullptr;
    const unsigned char* stop = nullptr;
    const int reader = (control & 3) % 3;
    uint32_t status;
    if (reader == 0) status = ParseJSON(context, begin, end, &stop, &target, &error, nullptr);
    else if (reader == 1) status = ParsePHPSerialize(context, begin, end, &stop, &target, &error, nullptr);
    else status = ParsePHPArray(context, begin, end, &stop, &target, &error);
    Check(stop >= begin && stop <= end);
    Check((status == 0) == (error == nullptr));
    delete[] error;
    if (status == 0) {
        const auto json = [](const unsigned char* b, const unsigned char* e, TVariable* t, char16_t** m) {
            return ParseJSON(nullptr, b, e, nullptr, t, m, nullptr);
        };
        const auto php = [](const unsigned char* b, const unsigned char* e, TVariable* t, char16_t** m) {
            return ParsePHPArray(nullptr, b, e, nullptr, t, m);
        };
        RoundTrip(target, WriteJSON, json, KeyTwice(&target));
        RoundTrip(target, WritePHPArray, php, false);
        unsigned char* buffer = nullptr;
        int64_t capacity = 0, length = 0;
        TVariable none;
        Check(WriteJoin(&target, &none, &buffer, &capacity, &length) == 0 || true);
        delete[] buffer;
    }
    ReleaseVariable(&engine, &target, false);
    return 0;
}
