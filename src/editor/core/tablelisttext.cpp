/*
 * Turns byte counts into short size texts, and checks or converts table names, typed decimal
 * numbers and chosen paths. The functions do not call one another and share no changing state.
 */
#include "editor/core/tablelisttext.h"

#include "platform/crt.h"

namespace {

constexpr uint64_t kKilo = 1024;
constexpr uint64_t kKiloLimit = 1000000;
constexpr uint64_t kMegaLimit = 1000000000;

// "%.2f" of value without trailing zeros after the point, then without a bare point.
std::u16string TwoDecimals(double value) {
    char16_t text[64];
    int length = crt::swprintf(text, 64, u"%.2f", value);
    std::u16string result(text, length > 0 ? static_cast<size_t>(length) : 0);
    // Zeros are cut only when there is a point, since without one they would belong to the whole
    // number. 2048 bytes arrive here as 2.0, print as 2.00 and leave as 2; 1536 bytes print as
    // 1.50 and leave as 1.5.
    if (result.find(u'.') != std::u16string::npos) {
        while (!result.empty() && result.back() == u'0')
            result.pop_back();
        if (!result.empty() && result.back() == u'.')
            result.pop_back();
    }
    return result;
}

} // namespace

std::u16string FormatTableSize(uint64_t size) {
    if (size <= kKilo) {
        char16_t text[16];
        // The cast to int loses nothing, because size is at most 1024 here.
        crt::swprintf(text, 16, u"%d B", static_cast<int>(size));
        return text;
    }
    if (size <= kKiloLimit)
        return TwoDecimals(static_cast<double>(size) / 1024.0) + u" KB";
    // Just above a decimal threshold the binary divisor gives a value below one: 1,000,001 bytes
    // read 0.95 MB.
    if (size <= kMegaLimit)
        return TwoDecimals(static_cast<double>(size) / 1048576.0) + u" MB";
    return TwoDecimals(static_cast<double>(size) / 1073741824.0) + u" GB";
}

bool IsAcceptableTableName(const std::u16string& name) {
    if (name.empty())
        return false;
    for (char16_t c : name)
        if (c == u'/' || c == u'\\' || c < 0x20 || c == 0x7F)
            return false;
    return true;
}

int64_t ReadDecimal(const std::u16string& text) {
    return crt::wcstoll(text.c_str(), nullptr, 10);
}

bool ReadBoundedDecimal(const std::u16string& text, uint64_t high, uint64_t* value) {
    size_t at = 0;
    while (at < text.size() && crt::iswspace(text[at]))
        ++at;
    uint64_t read = 0;
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) {
        const uint64_t digit = static_cast<uint64_t>(text[at] - u'0');
        // Tests before multiplying, so read never passes high and cannot wrap; digit > high goes
        // first because high - digit is unsigned. With high 255 and read 25, digit 5 gives 250 /
        // 10 = 25 and passes, digit 6 gives 249 / 10 = 24 and is refused.
        if (digit > high || read > (high - digit) / 10)
            return false;
        read = read * 10 + digit;
    }
    while (at < text.size() && crt::iswspace(text[at]))
        ++at;
    if (at != text.size())
        return false;
    *value = read;
    return true;
}

std::u16string TableNameOfChosenFile(const std::u16string& path) {
    std::u16string name = path;
    static const std::u16string suffix = u".qst";
    // The comparison is strict, so a path that is nothing but the suffix keeps its text.
    if (name.size() > suffix.size()) {
        bool match = true;
        for (size_t i = 0; i < suffix.size(); ++i)
            match = match && crt::towlower(name[name.size() - suffix.size() + i]) == suffix[i];
        if (match)
            name.resize(name.size() - suffix.size());
    }
    size_t slash = name.find_last_of(u'/');
    return slash == std::u16string::npos ? name : name.substr(slash + 1);
}

std::u16string IndexPathOfChosenFolder(const std::u16string& folder) {
    if (!folder.empty() && folder.back() == u'/')
        return folder;
    return folder + u'/';
}
