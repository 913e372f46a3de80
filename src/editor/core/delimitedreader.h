// The field reader of delimited text (the table import's text format).
//
// A DelimitedReader walks a file's bytes held in memory, one field at a time:
//  - with quoting on, a double quote toggles "in quotes" and is part of the field; inside
//    quotes delimiters and line ends have no effect; a backslash followed by a quote (the
//    export's escaped quote) is part of the field and toggles nothing; after a quote has been
//    seen, any other byte of the field puts the reader back into quotes;
//  - outside quotes a zero byte or LF ends the field and the line, CR LF ends both, a CR
//    followed by anything else (or by the end of the data) is part of the field;
//  - the delimiter: none (tab-delimited) ends a field at a tab; otherwise the whole delimiter
//    text, of any length, ends it (an empty delimiter never matches).  A partial match is part
//    of the field and the search goes on at the byte after the first matched byte, so no
//    byte is ever skipped;
//  - the end of the data ends the field and the line.
// When a quote was seen, one quote at the start and one at the end of the field's bytes are
// dropped (inner quotes and backslashes stay as they are: the import turns the export's escapes
// back into the stored text); a lone quote gives an empty field.
// The text returned points into the data; nothing is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class DelimitedReader {
public:
    // tabDelimited: a tab ends fields and delimiter is not used.
    DelimitedReader(const uint8_t* data, size_t size, bool tabDelimited, std::string delimiter, bool quotes);

    // Reads the next field into *text; returns true when it ended a line or the data.
    bool ReadField(std::string_view* text);
    // Reads the rest of the current line (after a field that did not end it).
    void SkipLine();
    // Whether the field last read had a quote (its outer quotes were dropped).
    bool LastFieldQuoted() const { return lastQuoted_; }
    bool AtEnd() const { return position_ >= end_; }
    size_t Position() const { return static_cast<size_t>(position_ - begin_); }
    void Rewind() { position_ = begin_; }

private:
    // Length of the delimiter match at p (0: none).
    size_t DelimiterAt(const uint8_t* p) const;

    const uint8_t* begin_;
    const uint8_t* end_;
    const uint8_t* position_;
    bool tab_;
    std::string delimiter_;
    bool quotes_;
    bool lastQuoted_ = false;
};
