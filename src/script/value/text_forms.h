// Text forms shared by the value conversions (AString, BString, WString, ToString): the double
// texts, currency grouping, base 64 and hexadecimal, percent-encoding, escapes, case forms and
// trimming.  All work in the "C" locale on their own tables (crt.h) and return new strings.
//
// Contract:
//  - URL encoding writes every byte outside the RFC 3986 "unreserved" set (letters, digits,
//    '-', '.', '_', '~') as '%' and two upper-case hexadecimal digits; a UTF-16 text is taken
//    as its UTF-8 bytes.
//  - PDF names write every byte outside 0x21-0x7E, and the delimiters ( ) < > [ ] { } / % and
//    '#', as '#' and two upper-case hexadecimal digits.
//  - Currency: "%.2f" grouped in threes with ',' before the decimal point; a minus sign stays in
//    front of the grouping.
//  - Trimming removes leading and trailing white space; a text of white space only gives the
//    empty text.
//  - Base 64 uses the RFC 4648 alphabet with '=' padding; lineLength > 0 writes "\r\n" before
//    every further group once that many characters stand on the line.  Decoding skips
//    characters outside the alphabet; '=' in the third or fourth place of a group, or a NUL,
//    ends the text; a group that ends early gives its complete bytes.
//  - Hexadecimal decoding pairs the digits (first digit high) and skips everything else; an odd
//    last digit gives a byte of its own value.
#pragma once

#include <cstdint>
#include <string>

namespace value {

std::string CurrencyText(double x);
std::string TwoDecimalText(double x); // "%.2f"
std::string Base64Encode(const unsigned char* data, int64_t bytes, int lineLength);
std::string Base64Decode(const char* text, int64_t bytes);
std::string HexDecode(const char* text, int64_t units);
std::string HexDecode(const char16_t* text, int64_t units);
// Every unit a hexadecimal digit or white space (and at least one unit).
bool AllHexOrSpace(const char* text, int64_t units);
bool AllHexOrSpace(const char16_t* text, int64_t units);

std::string UrlEncode(const char* text, int64_t bytes);
std::string PdfNameText(const char* text, int64_t bytes);
std::string PdfText(const char* text, int64_t bytes);
std::string XmlEscape(const char* text, int64_t bytes);
std::u16string XmlEscape(const char16_t* text, int64_t units);
std::string QuoteText(const char* text, int64_t bytes);
std::u16string QuoteText(const char16_t* text, int64_t units);

// Case forms: only A-Z and a-z change.
std::string LowerText(const char* text, int64_t bytes);
std::string UpperText(const char* text, int64_t bytes);
std::u16string LowerText(const char16_t* text, int64_t units);
std::u16string UpperText(const char16_t* text, int64_t units);
// Each word capitalised, the rest in lower case; a word "of" (any case, followed by white space)
// stays in lower case.
std::string UpperWords(const char* text, int64_t bytes);
std::u16string UpperWords(const char16_t* text, int64_t units);
std::string AlphanumericText(const char* text, int64_t bytes);
std::u16string AlphanumericText(const char16_t* text, int64_t units);
std::string TrimText(const char* text, int64_t bytes);
// wideSpace: iswspace classes white space; else only units up to 255 that the 8-bit test accepts.
std::u16string TrimText(const char16_t* text, int64_t units, bool wideSpace);

// Up to the first NUL unit.
int64_t UnitsToNul(const char* text, int64_t units);
int64_t UnitsToNul(const char16_t* text, int64_t units);

} // namespace value
