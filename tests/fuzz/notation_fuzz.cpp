// libFuzzer target of the engine's structure notation: both readers (the UTF-16 one also with
// an engine that knows a few constants, and with slot values), then a writer -> reader round
// trip of what was read: writing, reading back and writing again must give the same text.
// Texts end right before a guard page.  A crash, sanitizer report, leak or failed check is a
// finding.
//
// The first byte chooses: bit 0 the width (set: UTF-16, each byte one unit; clear: 8-bit), bit
// 1 an engine with constants, bit 2 slot values.
#include "guarded_text.h"
#include "script/value/engine_values.h"
#include "script/value/notation.h"
#include "script/value/text_format.h"

#include <cstring>
#include <string>

namespace {

bool Constants(EngineContext*, const char16_t* name, NamedConstant* out) {
    const std::u16string n(name);
    if (n == u"I") return *out = NamedConstant{2, 5, 0, nullptr, nullptr}, true;
    if (n == u"N::W") return *out = NamedConstant{8, 0, 0, nullptr, u"w"}, true;
    if (n == u"A") return *out = NamedConstant{7, 0, 0, "a", nullptr}, true;
    if (n == u"D") return *out = NamedConstant{4, 0, 2.5, nullptr, nullptr}, true;
    return false;
}

template <class Write> std::string Written(const TVariable& v, Write write) {
    unsigned char* buffer = nullptr;
    int64_t capacity = 0, length = 0;
    const uint32_t status = write(&v, &buffer, &capacity, &length);
    Check(status == 0 || status == value::TEXT_TOO_DEEP);
    Check(buffer && capacity > length && buffer[length] == 0);
    std::string out(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
    delete[] buffer;
    return out;
}

// Writing what was read, reading it back and writing again gives the same text (both widths).
void RoundTrip(const TVariable& v) {
    const std::string text8 = Written(v, WriteNotation);
    {
        GuardedText<char> guarded(text8.data(), text8.size());
        TVariable back;
        Check(ParseNotation(nullptr, nullptr, nullptr, 0, reinterpret_cast<unsigned char*>(guarded.begin()),
                            reinterpret_cast<unsigned char*>(guarded.end()), nullptr, &back, nullptr) == 0);
        Check(Written(back, WriteNotation) == text8);
    }
    const std::string text16 = Written(v, WriteNotationW);
    GuardedText<char16_t> guarded(text16.data(), text16.size() / 2);
    TVariable back;
    Check(ParseNotationW(nullptr, nullptr, nullptr, 0, guarded.begin(), guarded.end(), nullptr, &back, nullptr) == 0);
    Check(Written(back, WriteNotationW) == text16);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    ++data, --size;
    TVariable slots[3];
    slots[0] = u"k";
    slots[1] = 3LL;
    slots[2] = 1.5;
    TVariable* slotValues = (control & 4) ? slots : nullptr;
    TVariable target;
    char16_t* error = nullptr;
    uint32_t status;
    if (control & 1) {
        EngineContext engine;
        engine.findConstant = Constants;
        WithWideText(data, size, true, [&](const char16_t* begin, const char16_t* end) {
            const char16_t* stop = nullptr;
            status = ParseNotationW((control & 2) ? &engine : nullptr, nullptr, slotValues, 3, begin, end, &stop,
                                    &target, &error);
            Check(stop >= begin && stop <= end);
        });
        if (status == 0 && !(control & 2)) RoundTrip(target);
        ReleaseVariable(&engine, &target, false);
    } else {
        GuardedText<char> text(data, size);
        const unsigned char* begin = reinterpret_cast<unsigned char*>(text.begin());
        const unsigned char* stop = nullptr;
        status = ParseNotation(nullptr, nullptr, slotValues, 3, begin, reinterpret_cast<unsigned char*>(text.end()),
                               &stop, &target, &error);
        Check(stop >= begin && stop <= reinterpret_cast<unsigned char*>(text.end()));
        if (status == 0) RoundTrip(target);
    }
    Check((status == 0) == (error == nullptr));
    delete[] error;
    return 0;
}
