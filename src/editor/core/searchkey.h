// The keys of the search index dialog, by index kind, without widgets.
//
//   Spatial tree:  signed 32-bit Left, Top, Right, Bottom (RECT field) or Left, Top, Front,
//                  Right, Bottom, Rear (CUBE field): the minimum corner, then the maximum one.
//   Temporal tree: start and finish as two u64 FILETIMEs (FILETIME field; converted from local
//                  time to UTC when the editor shows local time) or two u32 day numbers (DATE
//                  field: the FILETIME divided by one day).
//   Token lists:   the binary prefix: binaryLength bytes, zero-filled, packed from the hex
//                  digits of the text two to a byte, high digit first, other characters
//                  skipped, the leading digits only; a final single digit stays in the low
//                  half of its byte.  The search text: 8-bit text for an ASCII list (every
//                  character must be 0xFF or below), UTF-16 for a wide list, both terminated.
//   Pattern:       a u32 byte length, then the numbers of the text as signed 32-bit values; a
//                  number starts at a digit or at '-' followed by a digit, everything else
//                  separates numbers; a last incomplete point is completed with zeros; the
//                  length is 4 + 8 per started pair (PATTERN2D) or 4 + 12 per started triple.
//
// A key that cannot be built (a number that is no decimal integer or does not fit 32 bits, a
// character that 8-bit text cannot hold, an impossible date) is refused with a message that
// names the entry; the dialog then stays open and nothing is searched.
#pragma once

#include "platform/winapi.h"

#include <cstdint>
#include <string>
#include <vector>

// A whole text as a decimal integer within [low, high]: white space around it, an optional
// sign, at least one digit.  False for anything else.
bool ParseDecimalText(const std::u16string& text, int64_t low, int64_t high, int64_t* value);

// The spatial key from the edits in dialog order (Left, Right, Top, Bottom, Front, Rear; the
bool BuildSpatialKey(uint32_t fieldType, const std::u16string* texts, std::vector<int32_t>* key,
                     std::u16string* error);
bool BuildBinaryPrefix(const std::u16string& text, size_t binaryLength, std::vector<uint8_t>* key);
// The binary prefix as hexadecimal pairs ("%.2X " per byte without the last blank).
std::u16string BinaryPrefixText(const std::vector<uint8_t>& bytes);
bool BuildTokenText(const std::u16string& text, bool ascii, std::vector<uint8_t>* key, std::u16string* error);
bool BuildPatternKey(const std::u16string& text, uint32_t fieldType, std::vector<int32_t>* key, std::u16string* error);
// start and finish: the date pickers' dates with the time pickers' hour, minute and second.
bool BuildTemporalKey(uint32_t fieldType, const SYSTEMTIME& start, const SYSTEMTIME& finish, bool localTime,
                      std::vector<uint8_t>* key, std::u16string* error);
// The maximum object exponent of a token-list index: a decimal integer 0-50 (the engine keeps
// it in 16 bits, so a larger number must not reach it).
bool ParseObjectExponent(const std::u16string& text, uint16_t* exponent, std::u16string* error);
// The error margin of a pattern search: a decimal integer 0-4294967295.
bool ParseErrorMargin(const std::u16string& text, uint32_t* margin, std::u16string* error);
