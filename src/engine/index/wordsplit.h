// Word splitting of the ASCII List and Wide List indexes: how the text of a field is cut into
// words, how a word is case-folded, and how the words of an object are gathered into sets.
//
// Flags: the low byte of a segment mode.  TO_LOWER_CASE (8) folds A-Z to a-z and wins over
// TO_UPPER_CASE (4), which folds a-z to A-Z; nothing else ever folds.  Bits 6-7 choose the
// character class of a word:
//   0x00 every character except white space, ',' and '.'
//   0x40 DIGITS_ONLY          digits
//   0x80 ALPHA_ONLY           letters
//   0xC0 ALPHA_NUMERIC_ONLY   letters and digits
// Every other character separates words; no word is empty.  8-bit text is UTF-8 and only ASCII
// has a class: a byte of 0x80 or above (and so every multi-byte sequence, well-formed or not)
// is a word character under class 0x00 and a separator under the others.  UTF-16 text uses
// the platform's wide classes; a surrogate, paired or not, has no class.  Classes and folding
// come from the platform layer's tables only, so words never depend on the process locale.
//
// A zero unit is never part of a word: it ends zero-terminated text and separates words in
// counted text (which runs to the end of its range).
//
// Width conversion.  Boundaries always follow the text's own width; the folded word is then
// converted to the width of the list:
//   UTF-16 word -> 8-bit (a USTR field of an ASCII List): UTF-8, an unpaired surrogate as its
//     three-byte form, so nothing is lost.
//   8-bit word -> UTF-16 (an ASTR field of a Wide List): each well-formed UTF-8 sequence as its
//     code point, each byte that does not start one as the unit of the same value.
// Index maintenance and the search of pending objects both take their words through these
// functions, so an object matches the same before and after its commit.
//
// Results: 0, or ERROR_NOT_ENOUGH_MEMORY (8) when a word copy or a set node cannot be
// allocated; the words handed over until then stay in their sets.
#pragma once

#include "shared/avl.h"

#include <cstddef>
#include <cstdint>

struct MetaData;

// Class bits of the flags byte.
constexpr uint8_t WORD_CLASS_MASK = 0xC0;

// Text handed to the splitter: bytes [begin, end).  Wide text is UTF-16 in 16-bit units of
// little-endian order at any alignment (units are read with memcpy); an odd last byte is
// ignored.  Zero units separate words (see above).
struct WordText {
    const uint8_t* begin;
    const uint8_t* end;
    bool wide;
};

// Called with each word found; word is zero-terminated and units counts its units without the
// terminator (bytes for 8-bit words, 16-bit units for wide ones; a wide word is aligned).
// Returns 0 to go on; any other value stops the walk and is returned by the walker (use a
// value other than ERROR_NOT_ENOUGH_MEMORY (8) to tell a stop from a lack of memory).
using WordVisitor = uint32_t (*)(void* context, const void* word, size_t units);

// The text of a field value for word splitting, by the field type:
//   ASTR       8-bit text up to its zero byte
//   USTR       UTF-16 text up to its zero unit
//   SBSTR      the bytes after its u16 length, which counts its own two bytes
//   BSTR, SUB_TABLE  the bytes after its u32 length, which counts its own four bytes
//   ARRAY      the field's bytes, schemaLength of them
// Counted and ARRAY text is 8-bit in an ASCII List (wideList false) and UTF-16 in a Wide List.
// Every range is bounded by end (a missing terminator ends the text at end; a length beyond end
// is cut to it; a length smaller than its prefix gives no text).  False for any other type:
// it has no words.
bool FieldWordText(uint32_t type, uint32_t schemaLength, bool wideList, const uint8_t* start,
                   const uint8_t* end, WordText* text);

// Calls visit with each word of text, folded by flags and converted to the requested width
// (wideWords), in text order and with repeats.  The word is built in scratch buffer `scratch`
// of record (grown in steps of 256 bytes).  0, 8, or the visitor's stop value.
uint32_t VisitFoldedWords(MetaData* record, unsigned scratch, uint8_t flags, const WordText& text,
                          bool wideWords, WordVisitor visit, void* context);

// A folded copy of a word (length units), zero-terminated, allocated with new[]; null when the
// memory cannot be had.
char* CopyFoldedWord(uint8_t flags, const char* word, size_t length);
char16_t* CopyFoldedWordWide(uint8_t flags, const char16_t* word, size_t length);

// Word adders: copy and fold the word, then
//   ...AddWord:  add it to set unless the set holds it already;
//   ...SortWord: nothing when both or second holds it; else move its node from first to both
//                when first holds it; else add it to second.
// A copy that is not kept is freed again.
uint32_t AsciiListAddWord(uint8_t flags, const char* word, size_t length, AStrAVLTree** set);
uint32_t AsciiListSortWord(uint8_t flags, const char* word, size_t length, AStrAVLTree** first,
                           AStrAVLTree** second, AStrAVLTree** both);
uint32_t WideListAddWord(uint8_t flags, const char16_t* word, size_t length, WStrAVLTree** set);
uint32_t WideListSortWord(uint8_t flags, const char16_t* word, size_t length, WStrAVLTree** first,
                          WStrAVLTree** second, WStrAVLTree** both);

// Collectors (add every word of a text to one set) and differs (sort every word of a text
// against the sets of an edit) for any text; the words are in the list's width.  For one edit,
// collect the text of every word segment of one version into first, then run the other
// version's texts through the differ: first keeps the words only the first version has, second
// receives those only the other version has, both those that stay.
uint32_t AsciiListCollectText(uint8_t flags, const WordText& text, AStrAVLTree** set);
uint32_t AsciiListDiffText(uint8_t flags, const WordText& text, AStrAVLTree** first, AStrAVLTree** second,
                           AStrAVLTree** both);
uint32_t WideListCollectText(uint8_t flags, const WordText& text, WStrAVLTree** set);
uint32_t WideListDiffText(uint8_t flags, const WordText& text, WStrAVLTree** first, WStrAVLTree** second,
                          WStrAVLTree** both);

// The same by field kind: zero-terminated 8-bit text (ASTR), zero-terminated UTF-16 text
// (USTR, an aligned string), and counted text of length bytes (SBSTR, BSTR, SUB_TABLE and
// ARRAY contents: 8-bit in an ASCII List, UTF-16 in a Wide List).  A null text has no words.
uint32_t AsciiListCollectWords(uint8_t flags, const char* text, AStrAVLTree** set);
uint32_t AsciiListCollectWordsWide(uint8_t flags, const char16_t* text, AStrAVLTree** set);
uint32_t AsciiListCollectWordsCounted(uint8_t flags, const uint8_t* text, size_t length, AStrAVLTree** set);
uint32_t AsciiListDiffWords(uint8_t flags, const char* text, AStrAVLTree** first, AStrAVLTree** second,
                            AStrAVLTree** both);
uint32_t AsciiListDiffWordsWide(uint8_t flags, const char16_t* text, AStrAVLTree** first,
                                AStrAVLTree** second, AStrAVLTree** both);
uint32_t AsciiListDiffWordsCounted(uint8_t flags, const uint8_t* text, size_t length, AStrAVLTree** first,
                                   AStrAVLTree** second, AStrAVLTree** both);

uint32_t WideListCollectWordsNarrow(uint8_t flags, const char* text, WStrAVLTree** set);
uint32_t WideListCollectWords(uint8_t flags, const char16_t* text, WStrAVLTree** set);
uint32_t WideListCollectWordsCounted(uint8_t flags, const uint8_t* text, size_t length, WStrAVLTree** set);
uint32_t WideListDiffWordsNarrow(uint8_t flags, const char* text, WStrAVLTree** first, WStrAVLTree** second,
                                 WStrAVLTree** both);
uint32_t WideListDiffWords(uint8_t flags, const char16_t* text, WStrAVLTree** first, WStrAVLTree** second,
                           WStrAVLTree** both);
uint32_t WideListDiffWordsCounted(uint8_t flags, const uint8_t* text, size_t length, WStrAVLTree** first,
                                  WStrAVLTree** second, WStrAVLTree** both);
