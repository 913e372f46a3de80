// The text of import files that other programs wrote, and its 8-bit form.
//
// An import file is brought to UTF-8 before it is read:
//  - a UTF-8 byte-order mark (EF BB BF) is dropped and the rest is UTF-8;
//  - a UTF-16 byte-order mark (FF FE little-endian, FE FF big-endian) gives UTF-16 text, which
//    is converted (an odd last byte is dropped);
//  - without a mark, text that is valid UTF-8 stays as it is; any other text is 8-bit text, one
//    byte per character U+0000-U+00FF (what the editor's own delimited export writes), and each
//    byte becomes its character in UTF-8.
// ASTR holds 8-bit characters, one byte per character U+0000-U+00FF: EightBitOf gives that form
// of UTF-8 text and reports the first character that has none.  A byte sequence that is not
// UTF-8 (only possible in text that did not pass through ImportTextAsUtf8) stands for itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum ImportEncoding : uint32_t {
    IMPORT_TEXT_UTF8 = 0,      // UTF-8 without a byte-order mark (ASCII included)
    IMPORT_TEXT_UTF8_BOM = 1,  // UTF-8 after EF BB BF
    IMPORT_TEXT_UTF16LE = 2,   // after FF FE
    IMPORT_TEXT_UTF16BE = 3,   // after FE FF
    IMPORT_TEXT_8BIT = 4,      // one byte per character U+0000-U+00FF
};

// The file's text in UTF-8 (see above); *encoding (when given) tells what it was.
std::string ImportTextAsUtf8(const uint8_t* data, size_t size, ImportEncoding* encoding = nullptr);

// The 8-bit form of UTF-8 text.  Returns 0 when every character fits; otherwise the first
// character above U+00FF (the text before it is in *out).
uint32_t EightBitOf(std::string_view utf8, std::string* out);

// UTF-8 text as UTF-16 (a byte that is not UTF-8 becomes the unit of its value).
std::u16string Utf16Of(std::string_view utf8);

// 8-bit text (one byte per character) as UTF-8.
std::string Utf8OfEightBit(std::string_view text);

// The refusal of a character that ASTR cannot hold: "<where> <n>: the character U+XXXX "c" of
// field "<field>" has no 8-bit form; ASTR holds the characters U+0000 to U+00FF (a USTR field
// holds it)." where is "Data row" (a delimited file's, then with its first line in the file:
// "Data row <n> (line <fileLine> of the file): ...") or "Row" (an XML file's).
std::u16string NoEightBitFormText(const char16_t* where, uint64_t number, uint32_t character,
                                  const std::u16string& field, uint64_t fileLine = 0);
