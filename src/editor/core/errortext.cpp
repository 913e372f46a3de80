/*
 * Builds the message for a failed engine operation and the address of a help page, both returned
 * as strings.
 */
#include "editor/core/errortext.h"

#include "platform/crt.h"

#include <vector>

const char16_t* const documentationSite = u"https://www.halvardsoftware.com";

std::u16string FormatEngineErrorText(const std::u16string& operation, const std::u16string& engineText,
                                     uint64_t result) {
    // The fixed words, two signed numbers of up to 11 characters each and the terminator take 50
    // characters, so 128 beyond the two texts leaves room to spare.
    size_t size = operation.size() + engineText.size() + 128;
    std::vector<char16_t> text(size);
    crt::swprintf(text.data(), size, u"Unable to %s.\n%s\nError Code = %d.%d", operation.c_str(), engineText.c_str(),
                  static_cast<int32_t>(result >> 32), static_cast<int32_t>(result & 0xFFFFFFFFu));
    return std::u16string(text.data());
}

std::u16string DocumentationAddress(const char16_t* topic) {
    std::u16string address = documentationSite;
    if (topic == nullptr || topic[0] == 0)
        return address + u"/Developers?so-source=sdk";
    return address + u"/Documentation/" + topic + u"?so-source=sdk";
}
