// The delimited-text field reader (see delimitedreader.h).
#include "editor/core/delimitedreader.h"

#include <cstring>
#include <utility>

// Keeps pointers to the caller's bytes, which must outlive the reader and the fields it returns.
DelimitedReader::DelimitedReader(const uint8_t* data, size_t size, bool tabDelimited, std::string delimiter,
                                 bool quotes)
    : begin_(data), end_(data + size), position_(data), tab_(tabDelimited), delimiter_(std::move(delimiter)),
      quotes_(quotes) {}

// p must lie before the end, as the tab case reads it without a test; ReadField checks this first.
size_t DelimitedReader::DelimiterAt(const uint8_t* p) const {
    if (tab_)
        return *p == '\t' ? 1 : 0;
    const size_t n = delimiter_.size();
    // The empty delimiter is ruled out before its first character is read.
    if (n == 0 || static_cast<size_t>(end_ - p) < n || *p != static_cast<uint8_t>(delimiter_[0]))
        return 0;
    return std::memcmp(p, delimiter_.data(), n) == 0 ? n : 0;
}

bool DelimitedReader::ReadField(std::string_view* text) {
    const uint8_t* start = position_;
    const uint8_t* p = position_;
    const uint8_t* fieldEnd = nullptr;
    bool inQuotes = false, quoteSeen = false, endOfLine = false;
    while (fieldEnd == nullptr) {
        if (p >= end_) {
            fieldEnd = p;
            // The position stays at the end, so further calls return an empty field and true.
            position_ = p;
            endOfLine = true;
            break;
        }
        const uint8_t b = *p;
        if (quotes_ && b == '\\' && p + 1 < end_ && p[1] == '"') {
            p += 2; // an escaped quote of the text: part of the field, no toggle
            continue;
        }
        if (quotes_ && b == '"') {
            inQuotes = !inQuotes;
            quoteSeen = true;
            ++p;
            continue;
        }
        if (inQuotes) {
            ++p;
            continue;
        }
        if (b == 0 || b == '\n') {
            fieldEnd = p;
            position_ = p + 1;
            endOfLine = true;
        } else if (b == '\r') {
            if (p + 1 < end_ && p[1] == '\n') {
                fieldEnd = p;
                position_ = p + 2;
                endOfLine = true;
            } else {
                ++p;
            }
        } else if (size_t n = DelimiterAt(p)) {
            fieldEnd = p;
            position_ = p + n;
        } else {
            ++p;
            // After a quote, an ordinary byte opens the quotes again: in "a"b,c" the comma after b
            // does not end the field.
            inQuotes = quoteSeen;
        }
    }
    lastQuoted_ = quoteSeen;
    const uint8_t* s = start;
    const uint8_t* e = fieldEnd;
    if (quoteSeen) {
        // The second test sees the start already moved, so a lone quote is dropped once and gives
        // an empty field.
        if (e > s && *s == '"')
            ++s;
        if (e > s && e[-1] == '"')
            --e;
    }
    *text = std::string_view(reinterpret_cast<const char*>(s), static_cast<size_t>(e - s));
    return endOfLine;
}

void DelimitedReader::SkipLine() {
    std::string_view ignored;
    // Ends at the latest with the data. Called after a field that already ended its line, it would
    // skip the next line.
    while (!ReadField(&ignored)) {
    }
}
