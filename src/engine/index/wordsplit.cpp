// Word splitting: the cut of a text into words, folding, width conversion and the word sets.
#include "index/wordsplit.h"

#include "core/metadata.h"
#include "core/quarnix_export.h"
#include "platform/crt.h"
#include "shared/utf.h"

#include <cstring>
#include <new>

namespace {

// Same number as the Windows ERROR_NOT_ENOUGH_MEMORY. CutWords hands a non-zero emit result
// straight up, so this value reaches the callers of the collectors, the differs and
// VisitFoldedWords unchanged.
constexpr uint32_t NO_MEMORY = 8;

// A wide unit goes through memcpy because the text may start at an odd address, where a direct
// char16_t load would be undefined. The caller must make sure two bytes are there; CutWords does
// so by counting whole units first.
uint32_t ReadUnit(const uint8_t* p, bool wide) {
    if (!wide) return *p;
    char16_t unit;
    std::memcpy(&unit, p, sizeof unit);
    return unit;
}

// Whether a unit belongs to a word under the class bits.  A zero unit never does.
bool InWord(uint8_t wordClass, uint32_t unit, bool wide) {
    // This test has to come before the classes: a zero unit is neither white space, comma nor full
    // stop, so the default class would otherwise admit it and a word could hold its own terminator
    // in the middle.
    if (unit == 0) return false;
    if (wide) {
        const char16_t c = static_cast<char16_t>(unit);
        switch (wordClass) {
            case 0x40:
                return crt::iswdigit(c);
            case 0x80:
                return crt::iswalpha(c);
            case 0xC0:
                return crt::iswalnum(c);
            // The caller masks the flags with WORD_CLASS_MASK, so what arrives here is exactly
            // class 0x00.
            default:
                return !crt::iswspace(c) && c != u',' && c != u'.';
        }
    }
    switch (wordClass) {
        case 0x40:
            // The unit came from a uint8_t, so the int is in 0 to 255 and cannot be negative, as a
            // plain char could be.
            return crt::isdigit(static_cast<int>(unit));
        case 0x80:
            return crt::isalpha(static_cast<int>(unit));
        case 0xC0:
            return crt::isalnum(static_cast<int>(unit));
        default:
            return !crt::isspace(static_cast<int>(unit)) && unit != ',' && unit != '.';
    }
}

// The one cut of every text: calls emit(first unit, unit count) for each word in order.  Units
// that a class admits never include a byte or unit that could stand inside a multi-unit
// character of another class (UTF-8 continuation bytes and surrogates share the class of their
// lead), so testing unit by unit cuts exactly at character boundaries.
template <class Emit> uint32_t CutWords(uint8_t flags, const WordText& text, Emit emit) {
    // A null, empty or reversed range is a text without words, which counts as success.
    if (!text.begin || text.end <= text.begin) return 0;
    const size_t width = text.wide ? 2 : 1;
    // The division drops an odd last byte of wide text: 7 bytes give 3 units, and the seventh byte
    // is not read.
    const size_t units = static_cast<size_t>(text.end - text.begin) / width;
    const uint8_t wordClass = flags & WORD_CLASS_MASK;
    // Non-null while a word is open. For "ab, c" the comma closes (ab, 2), the blank finds no open
    // word, and the end of the range closes (c, 1).
    const uint8_t* start = nullptr;
    for (size_t i = 0; i < units; ++i) {
        const uint8_t* p = text.begin + i * width;
        if (InWord(wordClass, ReadUnit(p, text.wide), text.wide)) {
            if (!start) start = p;
            continue;
        }
        if (start) {
            // The first non-zero result ends the cut at once; words emitted before it are not
            // taken back.
            if (uint32_t r = emit(start, static_cast<size_t>(p - start) / width)) return r;
            start = nullptr;
        }
    }
    // A word that runs up to the end of the range has no separator behind it to close it, so it is
    // emitted here.
    if (start) {
        // Computed from the unit count and not from text.end, so that an odd last byte does not
        // enter the length.
        const uint8_t* stop = text.begin + units * width;
        return emit(start, static_cast<size_t>(stop - start) / width);
    }
    return 0;
}

uint32_t Fold(uint8_t flags, uint32_t unit) {
    // Units above ASCII pass unchanged, which also keeps UTF-8 lead and continuation bytes and
    // surrogates intact for the later conversion.
    if (unit > 0x7F) return unit;
    // Tested first, so lower case wins when both bits are set.
    if (flags & CQuarnix::TO_LOWER_CASE) return static_cast<uint32_t>(crt::tolower(static_cast<int>(unit)));
    if (flags & CQuarnix::TO_UPPER_CASE) return static_cast<uint32_t>(crt::toupper(static_cast<int>(unit)));
    return unit;
}

// Units a folded word of `units` source units needs in the target width, terminator included;
// 0 when the count does not fit in a size_t.
size_t FoldedCapacity(bool sourceWide, bool targetWide, size_t units) {
    const size_t perUnit = (sourceWide && !targetWide) ? 3 : 1; // a UTF-16 unit gives at most 3 bytes
    // Keeps the result below SIZE_MAX / 2, so a caller can double it to get the bytes of a wide
    // word without overflow.
    if (units >= (SIZE_MAX / 2 - 1) / perUnit) return 0;
    // Five UTF-16 units going to 8-bit need 5 * 3 + 1 = 16 bytes; five bytes going to UTF-16 need
    // 6 units.
    return units * perUnit + 1;
}

// Writes the folded word of `units` source units into out (room for FoldedCapacity units) in
// the target width, zero-terminated; returns the units written without the terminator.
size_t WriteFolded(uint8_t flags, const uint8_t* word, size_t units, bool sourceWide, bool targetWide,
                   void* out) {
    // With equal widths each unit maps to one unit, so the count returned is the count given.
    if (!sourceWide && !targetWide) {
        uint8_t* o = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < units; ++i) o[i] = static_cast<uint8_t>(Fold(flags, word[i]));
        o[units] = 0;
        return units;
    }
    if (sourceWide && targetWide) {
        char16_t* o = static_cast<char16_t*>(out);
        for (size_t i = 0; i < units; ++i)
            o[i] = static_cast<char16_t>(Fold(flags, ReadUnit(word + 2 * i, true)));
        o[units] = 0;
        return units;
    }
    if (sourceWide) { // UTF-16 to UTF-8; an unpaired surrogate keeps its three-byte form
        uint8_t* const first = static_cast<uint8_t*>(out);
        uint8_t* o = first;
        // The limit leaves out the one byte FoldedCapacity adds, so the terminator fits even if
        // the word fills the space up to here.
        uint8_t* const end = first + units * 3;
        for (size_t i = 0; i < units; ++i) {
            uint32_t cp = Fold(flags, ReadUnit(word + 2 * i, true));
            // The bound on i + 1 keeps the look-ahead inside the word. A high surrogate in last
            // place, or one without a low surrogate after it, falls through with its own value.
            if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units) {
                const uint32_t low = ReadUnit(word + 2 * (i + 1), true);
                if (low >= 0xDC00 && low < 0xE000) {
                    // For D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
                    // takes 4 of the 6 bytes reserved for the pair.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    // The low surrogate is used up here; without this step it would be encoded a
                    // second time on its own.
                    ++i;
                }
            }
            Utf8EncodeChar(cp, &o, end); // cannot fail: cp <= 0x10FFFF and room was reserved
        }
        *o = 0;
        // Counts bytes and not source units: the pair D83D DE00 is 2 units going in and 4 coming
        // out.
        return static_cast<size_t>(o - first);
    }
    // UTF-8 to UTF-16; a byte that does not start a well-formed sequence stands for itself.
    // Folding touches ASCII bytes only, which never stand inside a longer sequence.  Every
    // byte gives at most one unit (a four-byte sequence gives two), so out has room.
    char16_t* const first = static_cast<char16_t*>(out);
    char16_t* o = first;
    char16_t* const oend = first + units;
    const uint8_t* p = word;
    const uint8_t* const end = word + units;
    while (p < end) {
        if (*p < 0x80) {
            *o++ = static_cast<char16_t>(Fold(flags, *p++));
            continue;
        }
        // Decoding advances a copy of p, so after a failure p still stands on the offending byte
        // and just that one byte is copied as a unit.
        const uint8_t* q = p;
        uint32_t cp = 0;
        // The bytes C3 A9 decode to E9 and give one unit; a lone FF does not decode and becomes
        // the unit 00FF.
        if (Utf8DecodeChar(&q, end, &cp) == 0 && Utf16EncodeChar(cp, &o, oend) == 0) {
            p = q;
        } else {
            *o++ = *p++;
        }
    }
    *o = 0;
    return static_cast<size_t>(o - first);
}

// A folded copy in the target width (new[]), or null.
template <class Unit> Unit* NewFoldedWord(uint8_t flags, const uint8_t* word, size_t units, bool sourceWide) {
    // The element type alone selects the target width: char gives UTF-8, char16_t gives UTF-16.
    constexpr bool targetWide = sizeof(Unit) == 2;
    const size_t capacity = FoldedCapacity(sourceWide, targetWide, units);
    // A length that overflows and a failed allocation look the same to the caller; KeepWord and
    // SortWord turn both into NO_MEMORY.
    if (capacity == 0) return nullptr;
    Unit* copy = new (std::nothrow) Unit[capacity];
    if (copy) WriteFolded(flags, word, units, sourceWide, targetWide, copy);
    return copy;
}

// Adds an owned word to a set unless it is there already.
template <class Node, class Unit> uint32_t KeepWord(Unit* word, Node** set) {
    // Takes ownership of word on every path: it ends up in a node or is freed here. A null word
    // stands for a copy that could not be made.
    if (!word) return NO_MEMORY;
    if (Node::Find(*set, word)) {
        delete[] word;
        return 0;
    }
    // The node is handed the set and is not linked anywhere else here, so joining the tree is the
    // constructor's work. When the allocation fails the constructor does not run, and the word is
    // still ours to free.
    if (!new (std::nothrow) Node(set, word)) {
        delete[] word;
        return NO_MEMORY;
    }
    return 0;
}

// Sorts an owned word against the three sets of an edit.
template <class Node, class Unit> uint32_t SortWord(Unit* word, Node** first, Node** second, Node** both) {
    if (!word) return NO_MEMORY;
    // A word found here was sorted earlier, so repeats change nothing. With first {a, b} and the
    // text "a c a c", a moves to both, c goes to second, the repeats stop here, and first is left
    // with {b}.
    if (Node::Find(*both, word) || Node::Find(*second, word)) {
        delete[] word;
        return 0;
    }
    if (Node* node = Node::Find(*first, word)) {
        // The same node changes trees, so it has to leave first before it enters both. It keeps
        // the string it already owns, and the new copy is freed.
        Node::Remove(node, first);
        Node::Insert(node, both);
        delete[] word;
        return 0;
    }
    if (!new (std::nothrow) Node(second, word)) {
        delete[] word;
        return NO_MEMORY;
    }
    return 0;
}

template <class Node, class Unit> uint32_t CollectText(uint8_t flags, const WordText& text, Node** set) {
    // The word pointer refers to the text itself, so a folded copy is made before it can go into a
    // set. The flags serve twice: the class bits steer the cut, the case bits the folding.
    return CutWords(flags, text, [&](const uint8_t* word, size_t units) {
        return KeepWord<Node, Unit>(NewFoldedWord<Unit>(flags, word, units, text.wide), set);
    });
}

template <class Node, class Unit>
uint32_t DiffText(uint8_t flags, const WordText& text, Node** first, Node** second, Node** both) {
    return CutWords(flags, text, [&](const uint8_t* word, size_t units) {
        return SortWord<Node, Unit>(NewFoldedWord<Unit>(flags, word, units, text.wide), first, second, both);
    });
}

WordText NarrowText(const char* text) {
    // A null text becomes a null range, which CutWords treats as having no words; strlen is not
    // called on it.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    return {p, p ? p + std::strlen(text) : p, false};
}

WordText WideText(const char16_t* text) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    // WordText ranges are in bytes, hence the factor 2 on a length counted in units.
    return {p, p ? p + 2 * crt::wcslen(text) : p, true};
}

WordText CountedText(const uint8_t* text, size_t length, bool wide) {
    // The length is in bytes for wide text too.
    return {text, text ? text + length : text, wide};
}

template <class L> uint64_t ReadLength(const uint8_t* p) {
    L value;
    // Length prefixes can stand at unaligned addresses in a record, so the value is copied out. It
    // is widened to 64 bits before it is compared with sizes.
    std::memcpy(&value, p, sizeof value);
    return value;
}

// The bytes after a length prefix of type L that counts itself, bounded by end.
template <class L> WordText PrefixedText(const uint8_t* start, const uint8_t* end, bool wide) {
    const size_t available = static_cast<size_t>(end - start);
    if (available < sizeof(L)) return {start, start, wide};
    const uint64_t total = ReadLength<L>(start);
    if (total < sizeof(L)) return {start, start, wide};
    // A u16 prefix of 7 means 5 bytes of text; if the field range holds 6 bytes in all, the stop
    // is cut to 6 and 4 bytes of text remain.
    const size_t stop = total < available ? static_cast<size_t>(total) : available;
    return {start + sizeof(L), start + stop, wide};
}

} // namespace

bool FieldWordText(uint32_t type, uint32_t schemaLength, bool wideList, const uint8_t* start,
                   const uint8_t* end, WordText* text) {
    // An unusable range is turned into a null pair, which the cases below check for; they then
    // give an empty text and still return true for a word type.
    if (!start || !end || end < start) start = end = nullptr;
    switch (type) {
        case CQuarnix::ASTR: {
            const void* zero = start ? std::memchr(start, 0, static_cast<size_t>(end - start)) : nullptr;
            *text = {start, zero ? static_cast<const uint8_t*>(zero) : end, false};
            return true;
        }
        case CQuarnix::USTR: {
            const uint8_t* p = start;
            if (p)
                while (end - p >= 2 && ReadUnit(p, true) != 0) p += 2;
            *text = {start, p, true};
            return true;
        }
        case CQuarnix::SBSTR:
            *text = start ? PrefixedText<uint16_t>(start, end, wideList) : WordText{start, start, wideList};
            return true;
        case CQuarnix::BSTR:
        case CQuarnix::SUB_TABLE:
            *text = start ? PrefixedText<uint32_t>(start, end, wideList) : WordText{start, start, wideList};
            return true;
        case CQuarnix::ARRAY: {
            const size_t available = start ? static_cast<size_t>(end - start) : 0;
            *text = {start, start + (schemaLength < available ? schemaLength : available), wideList};
            return true;
        }
        default:
            // text is left unset here, so a caller must look at the result before using it.
            return false;
    }
}

uint32_t VisitFoldedWords(MetaData* record, unsigned scratch, uint8_t flags, const WordText& text,
                          bool wideWords, WordVisitor visit, void* context) {
    return CutWords(flags, text, [&](const uint8_t* word, size_t units) -> uint32_t {
        const size_t capacity = FoldedCapacity(text.wide, wideWords, units);
        const uint64_t bytes = static_cast<uint64_t>(capacity) * (wideWords ? 2 : 1);
        // The same buffer serves word after word, so a visitor that wants to keep a word must copy
        // it before it returns. A capacity of 0, meaning overflow, ends as NO_MEMORY as well.
        uint8_t* buffer = capacity ? record->GrowScratch(scratch, bytes, 256) : nullptr;
        if (!buffer) return NO_MEMORY;
        const size_t length = WriteFolded(flags, word, units, text.wide, wideWords, buffer);
        return visit(context, buffer, length);
    });
}

// Takes the whole length as one word and does not test its characters against a class; the cut is
// up to the caller.
char* CopyFoldedWord(uint8_t flags, const char* word, size_t length) {
    return NewFoldedWord<char>(flags, reinterpret_cast<const uint8_t*>(word), length, false);
}

char16_t* CopyFoldedWordWide(uint8_t flags, const char16_t* word, size_t length) {
    // The length is in 16-bit units, while the cast to bytes merely suits the byte-addressed
    // reading in ReadUnit.
    return NewFoldedWord<char16_t>(flags, reinterpret_cast<const uint8_t*>(word), length, true);
}

uint32_t AsciiListAddWord(uint8_t flags, const char* word, size_t length, AStrAVLTree** set) {
    // The copy passes straight to KeepWord, which owns it from there, even when it is null.
    return KeepWord<AStrAVLTree>(CopyFoldedWord(flags, word, length), set);
}

uint32_t AsciiListSortWord(uint8_t flags, const char* word, size_t length, AStrAVLTree** first,
                           AStrAVLTree** second, AStrAVLTree** both) {
    return SortWord<AStrAVLTree>(CopyFoldedWord(flags, word, length), first, second, both);
}

uint32_t WideListAddWord(uint8_t flags, const char16_t* word, size_t length, WStrAVLTree** set) {
    return KeepWord<WStrAVLTree>(CopyFoldedWordWide(flags, word, length), set);
}

uint32_t WideListSortWord(uint8_t flags, const char16_t* word, size_t length, WStrAVLTree** first,
                          WStrAVLTree** second, WStrAVLTree** both) {
    return SortWord<WStrAVLTree>(CopyFoldedWordWide(flags, word, length), first, second, both);
}

uint32_t AsciiListCollectText(uint8_t flags, const WordText& text, AStrAVLTree** set) {
    // The text may be of either width: it is cut by its own classes, and each word is then brought
    // to 8-bit units.
    return CollectText<AStrAVLTree, char>(flags, text, set);
}

uint32_t AsciiListDiffText(uint8_t flags, const WordText& text, AStrAVLTree** first, AStrAVLTree** second,
                           AStrAVLTree** both) {
    return DiffText<AStrAVLTree, char>(flags, text, first, second, both);
}

uint32_t WideListCollectText(uint8_t flags, const WordText& text, WStrAVLTree** set) {
    return CollectText<WStrAVLTree, char16_t>(flags, text, set);
}

uint32_t WideListDiffText(uint8_t flags, const WordText& text, WStrAVLTree** first, WStrAVLTree** second,
                          WStrAVLTree** both) {
    return DiffText<WStrAVLTree, char16_t>(flags, text, first, second, both);
}

uint32_t AsciiListCollectWords(uint8_t flags, const char* text, AStrAVLTree** set) {
    return AsciiListCollectText(flags, NarrowText(text), set);
}

uint32_t AsciiListCollectWordsWide(uint8_t flags, const char16_t* text, AStrAVLTree** set) {
    // Words are cut with the wide character classes and stored as UTF-8.
    return AsciiListCollectText(flags, WideText(text), set);
}

uint32_t AsciiListCollectWordsCounted(uint8_t flags, const uint8_t* text, size_t length, AStrAVLTree** set) {
    // Zero bytes inside the counted range separate words and do not end the text.
    return AsciiListCollectText(flags, CountedText(text, length, false), set);
}

uint32_t AsciiListDiffWords(uint8_t flags, const char* text, AStrAVLTree** first, AStrAVLTree** second,
                            AStrAVLTree** both) {
    return AsciiListDiffText(flags, NarrowText(text), first, second, both);
}

uint32_t AsciiListDiffWordsWide(uint8_t flags, const char16_t* text, AStrAVLTree** first,
                                AStrAVLTree** second, AStrAVLTree** both) {
    return AsciiListDiffText(flags, WideText(text), first, second, both);
}

uint32_t AsciiListDiffWordsCounted(uint8_t flags, const uint8_t* text, size_t length, AStrAVLTree** first,
                                   AStrAVLTree** second, AStrAVLTree** both) {
    return AsciiListDiffText(flags, CountedText(text, length, false), first, second, both);
}

uint32_t WideListCollectWordsNarrow(uint8_t flags, const char* text, WStrAVLTree** set) {
    // Words are cut byte by byte with the 8-bit classes and then widened to UTF-16.
    return WideListCollectText(flags, NarrowText(text), set);
}

uint32_t WideListCollectWords(uint8_t flags, const char16_t* text, WStrAVLTree** set) {
    return WideListCollectText(flags, WideText(text), set);
}

uint32_t WideListCollectWordsCounted(uint8_t flags, const uint8_t* text, size_t length, WStrAVLTree** set) {
    // The length is in bytes, so 10 bytes are at most 5 units.
    return WideListCollectText(flags, CountedText(text, length, true), set);
}

uint32_t WideListDiffWordsNarrow(uint8_t flags, const char* text, WStrAVLTree** first, WStrAVLTree** second,
                                 WStrAVLTree** both) {
    return WideListDiffText(flags, NarrowText(text), first, second, both);
}

uint32_t WideListDiffWords(uint8_t flags, const char16_t* text, WStrAVLTree** first, WStrAVLTree** second,
                           WStrAVLTree** both) {
    return WideListDiffText(flags, WideText(text), first, second, both);
}

uint32_t WideListDiffWordsCounted(uint8_t flags, const uint8_t* text, size_t length, WStrAVLTree** first,
                                  WStrAVLTree** second, WStrAVLTree** both) {
    return WideListDiffText(flags, CountedText(text, length, true), first, second, both);
}
