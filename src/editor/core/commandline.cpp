/*
 * Sorts a command line by the suffix of its quoted path, and turns command lines into byte
 * messages and back. The sorting looks at the end of the line, closing quote included, and strips
 * quotes just for the three suffixes it knows. Encoding puts a byte count in front of the text;
 * decoding takes the body without that count.
 */
#include "editor/core/commandline.h"

#include "platform/crt.h"

namespace {

// The length test comes first so that the subtraction cannot wrap. The comparison ignores case, so
// .QST matches as well.
bool EndsWith(std::u16string_view line, std::u16string_view suffix) {
    return line.size() >= suffix.size() &&
           crt::_wcsnicmp(line.data() + line.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

// The path of a quoted file: the closing quote removed, an opening quote skipped.
std::u16string QuotedPath(std::u16string_view line) {
    line.remove_suffix(1);
    if (!line.empty() && line.front() == u'"')
        line.remove_prefix(1);
    return std::u16string(line);
}

} // namespace

CommandLineTarget DispatchCommandLine(std::u16string_view line) {
    size_t n = line.size();
    if (n > 4 && EndsWith(line, u".qst\""))
        return {CommandLineKind::TABLE_FILE, QuotedPath(line)};
    if (n > 3 && EndsWith(line, u".wd\""))
        return {CommandLineKind::SCRIPT_SOURCE, QuotedPath(line)};
    if (n >= 5 && EndsWith(line, u".cwd\""))
        return {CommandLineKind::COMPILED_SCRIPT, QuotedPath(line)};
    if (n == 0)
        return {};
    return {CommandLineKind::DOCUMENT, std::u16string(line)};
}

std::u16string StripQuotes(std::u16string_view text) {
    if (!text.empty() && text.front() == u'"')
        text.remove_prefix(1);
    if (!text.empty() && text.back() == u'"')
        text.remove_suffix(1);
    return std::u16string(text);
}

std::u16string JoinCommandLine(const std::vector<std::u16string>& arguments) {
    std::u16string line;
    for (const std::u16string& argument : arguments) {
        if (!line.empty())
            line += u' ';
        line += u'"';
        line += argument;
        line += u'"';
    }
    return line;
}

std::vector<uint8_t> EncodeHandOver(std::u16string_view line) {
    // Two bytes per unit plus the terminator: a line of 2 characters gives 6, and a message of 10
    // bytes with the count itself.
    uint32_t count = static_cast<uint32_t>((line.size() + 1) * 2);
    std::vector<uint8_t> message;
    message.reserve(4 + count);
    for (int shift = 0; shift < 32; shift += 8)
        message.push_back(static_cast<uint8_t>(count >> shift));
    for (char16_t unit : line) {
        message.push_back(static_cast<uint8_t>(unit & 0xFF));
        message.push_back(static_cast<uint8_t>(unit >> 8));
    }
    message.push_back(0);
    message.push_back(0);
    return message;
}

bool HandOverLengthValid(uint32_t byteCount) {
    return byteCount >= 4 && byteCount <= HANDOVER_MAX_BYTES && byteCount % 2 == 0;
}

bool DecodeHandOver(const uint8_t* data, size_t size, std::u16string* line) {
    // The upper bound is tested before the cast, which could otherwise cut a huge size down to a
    // count that passes.
    if (size > UINT32_MAX || !HandOverLengthValid(static_cast<uint32_t>(size)))
        return false;
    size_t units = size / 2;
    std::u16string text;
    text.reserve(units - 1);
    for (size_t i = 0; i < units; ++i) {
        char16_t unit = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
        // Refuses both a zero before the last unit and a last unit that is not zero; *line then
        // stays unchanged.
        if ((unit == 0) != (i == units - 1))
            return false;
        if (unit != 0)
            text.push_back(unit);
    }
    *line = std::move(text);
    return true;
}
