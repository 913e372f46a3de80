// Text and byte-string building blocks of the value operators: appending in place, building a
// concatenation at its final size, repeating, and the one matcher behind occurrence counting,
// removal and replacement.
//
// Contract:
//  - Texts are ASTRING (1-byte units, 1-byte terminator), WSTRING (2-byte units, 2-byte
//    terminator), BSTRING (no terminator) and the UTF-16 text of an ERROR_MSG (never inline).
//    Every function leaves the data terminated and `length` equal to the bytes held.
//  - Appending keeps the heap buffer when need < capacity <= limit (limit 256 below 512 bytes,
//    else 2 * need) and otherwise moves the data to a buffer of GrowthCapacity(need), which
//    grows geometrically and stays within the limit; data that lies in the value's own storage
//    is copied first.  Out of memory or a length beyond 2^46 bytes leaves the value as it was
//    (AppendData returns false) and notes the failure (NoteFailure).
//  - The matcher compares unit by unit, trying every start position in turn, so an occurrence
//    that begins inside a failed partial match is found ("aab" in "aaab"); counted occurrences
//    do not overlap.  An empty pattern never matches.
#pragma once

#include "script/value/value.h"

#include <cstdint>

namespace value {

bool AppendData(TVariable* v, const void* data, int64_t bytes);
// Stores a + b as a text of `kind` in v (which must hold no structure or data to keep).
void StoreConcatenation(TVariable* v, uint32_t kind, const void* a, int64_t aBytes, const void* b, int64_t bBytes);
// The first match of the pattern at or after `from` (byte offsets, stepping by `unit`); -1.
int64_t FindForward(const unsigned char* data, int64_t bytes, const void* pattern, int64_t patternBytes, int64_t from,
                    int unit);
// Non-overlapping occurrences of the right text in the left, counted from the start.
int64_t CountOccurrences(const TVariable& text, const TVariable& pattern, int unit);
// Removes the occurrence that starts last (exact units of the value's width).
void RemoveLastOccurrence(TVariable* v, const void* pattern, int64_t patternBytes);
// The text repeated `count` times (count <= 0: empty); a length that would overflow gives an
// empty text.
TVariable RepeatText(const TVariable& text, int64_t count);

} // namespace value
