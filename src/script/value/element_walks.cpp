// The walks that lay a structure's elements out for searching and replacing: byte ranges,
// element texts in both widths, and the single- and multi-pattern element searches.
#include "script/value/element_tree.h"

#include "platform/crt.h"
#include "shared/utf.h"

#include <cstring>

namespace {

// Visits the elements in ascending index order; stops when visit returns true.
template <class Visit> bool Ascending(const TVariable* node, Visit& visit) {
    // A true result passes straight up through every level, so nothing is visited after the
    // element that stopped the walk. With indexes 1, 2, 3 and 2 at the root, the recursion visits
    // 1, the loop body visits 2, and the loop then steps to 3.
    for (; node; node = node->indexRight) {
        if (Ascending(node->indexLeft, visit)) return true;
        if (visit(node)) return true;
    }
    return false;
}

// Ascending from index `from`, or descending from index `from` down.
template <class Visit> bool AscendingFrom(const TVariable* node, int64_t from, Visit& visit) {
    while (node) {
        // A node below `from` rules out its whole left subtree as well, because everything there
        // is smaller still. With 2, 5, 8 rooted at 5 and from = 6, node 5 is passed over and 8 is
        // the first element visited; `from` itself need not exist.
        if (node->index < from) {
            node = node->indexRight;
            continue;
        }
        // The left subtree may hold indexes on both sides of the bound, so it is searched with the
        // bound again.
        if (AscendingFrom(node->indexLeft, from, visit)) return true;
        if (visit(node)) return true;
        // Everything to the right is larger than this node and so already inside the bound; the
        // plain walk finishes the job without further comparisons.
        return Ascending(node->indexRight, visit);
    }
    return false;
}
template <class Visit> bool Descending(const TVariable* node, Visit& visit) {
    // Mirror image of Ascending: larger indexes first, so the recursion takes the right child and
    // the loop the left one.
    for (; node; node = node->indexLeft) {
        if (Descending(node->indexRight, visit)) return true;
        if (visit(node)) return true;
    }
    return false;
}
template <class Visit> bool DescendingFrom(const TVariable* node, int64_t from, Visit& visit) {
    while (node) {
        // A node above `from` excludes its right subtree too. With 2, 5, 8 rooted at 5 and from =
        // 4, node 5 is passed over and only 2 is visited.
        if (node->index > from) {
            node = node->indexLeft;
            continue;
        }
        if (DescendingFrom(node->indexRight, from, visit)) return true;
        if (visit(node)) return true;
        return Descending(node->indexLeft, visit);
    }
    return false;
}

// The order of the pattern searches: ascending from start >= 0, descending from -start.
template <class Visit> int64_t SearchFrom(const TVariable* root, int64_t start, Visit visit) {
    const TVariable* found = nullptr;
    // The walks report only that they were stopped, not where, so this wrapper records the
    // matching element before it stops them.
    auto test = [&](const TVariable* e) {
        if (!visit(e)) return false;
        found = e;
        return true;
    };
    // A start of 5 visits 5, 6, 7 and so on; -5 visits 5, 4, 3 and so on; 0 counts as ascending.
    // INT64_MIN has no positive counterpart, and negating it would overflow, so it is replaced by
    // the largest index.
    if (start >= 0) AscendingFrom(root, start, test);
    else DescendingFrom(root, start == INT64_MIN ? INT64_MAX : -start, test);
    return found ? found->index : -1;
}

bool EqualData(const void* data, int64_t length, const unsigned char* pattern, int64_t patternLength, uint32_t unit) {
    if (length != patternLength) return false;
    // Two empty ranges are equal whatever their pointers are; returning here keeps a possibly null
    // pointer out of memcmp.
    if (length == 0) return true;
    // With unit 2, data of 3 bytes never matches, even if the pattern has the same 3 bytes. A unit
    // of 0 turns this test off and also avoids the division by zero.
    if (unit && length % unit) return false;
    return std::memcmp(data, pattern, static_cast<size_t>(length)) == 0;
}

// Cuts trailing zeros and then a trailing point of a formatted decimal; returns the new length.
template <class C> size_t TrimDecimal(C* text, size_t length) {
    bool hasPoint = false;
    for (size_t i = 0; i < length; ++i) hasPoint |= text[i] == C('.');
    // Zeros may be cut only after a decimal point: without this test a text such as "100" would
    // shrink to "1". Texts without a point, such as "inf", also leave here unchanged.
    if (!hasPoint) return length;
    while (length && text[length - 1] == C('0')) --length;
    // The point can only be last once the zeros are gone: "2.000000" becomes "2." and then "2",
    // while "1.500000" stops at "1.5".
    if (length && text[length - 1] == C('.')) --length;
    text[length] = 0;
    return length;
}

// Widths of the element texts: the conversions and number forms for one output width.
struct Wide {
    using C = char16_t;
    static constexpr uint32_t same = TVariable::WSTRING;
    static constexpr uint32_t other = TVariable::ASTRING;
    static int FormatInteger(C* out, size_t room, long long v) { return crt::swprintf(out, room, u"%lld", v); }
    static int FormatDecimal(C* out, size_t room, double v) { return crt::swprintf(out, room, u"%.12f", v); }
    // Converts the other width into a new buffer; the length in units of what was converted.
    static C* Convert(const TVariable* e, size_t* units) {
        // A UTF-8 sequence never yields more UTF-16 units than it has bytes (4 bytes give 2
        // units), so length units plus one for the NUL are enough.
        C* out = value::NewUnits(e->length + 1);
        if (!out) return nullptr;
        const uint8_t* in = reinterpret_cast<const uint8_t*>(e->value.text);
        C* cursor = out;
        Utf8ToUtf16(&in, in + e->length, &cursor, out + e->length + 1);
        *cursor = 0;
        *units = static_cast<size_t>(cursor - out);
        return out;
    }
};
struct Narrow {
    using C = char;
    static constexpr uint32_t same = TVariable::ASTRING;
    static constexpr uint32_t other = TVariable::WSTRING;
    static int FormatInteger(C* out, size_t room, long long v) { return crt::snprintf(out, room, "%lld", v); }
    static int FormatDecimal(C* out, size_t room, double v) { return crt::snprintf(out, room, "%f", v); }
    static C* Convert(const TVariable* e, size_t* units) {
        // Each UTF-16 unit gives at most 3 bytes (a pair gives 4 for 2 units).
        int64_t room = e->length / 2 * 3 + 1;
        // Three units (length 6) get 3 * 3 + 1 = 10 bytes, the last one for the NUL.
        C* out = reinterpret_cast<C*>(value::NewBytes(room));
        if (!out) return nullptr;
        const char16_t* in = e->value.wideText;
        uint8_t* cursor = reinterpret_cast<uint8_t*>(out);
        Utf16ToUtf8(&in, in + e->length / 2, &cursor, reinterpret_cast<uint8_t*>(out) + room);
        *cursor = 0;
        *units = static_cast<size_t>(reinterpret_cast<C*>(cursor) - out);
        return out;
    }
};

template <class W>
uint32_t CollectTexts(const TVariable* subtree, const typename W::C** texts, typename W::C** allocations,
                      uint32_t* count, const typename W::C** ends, int64_t* lengths) {
    using C = typename W::C;
    uint32_t status = value::VALUE_OK;
    auto visit = [&](const TVariable* e) {
        const C* text = nullptr;
        C* made = nullptr;
        size_t units = 0;
        if (e->type == W::same) {
            text = reinterpret_cast<const C*>(e->value.pointer);
            units = static_cast<size_t>(e->length) / sizeof(C);
        } else if (e->type == TVariable::BSTRING) {
            // The bytes are taken as they stand, without conversion. In the wide case a length of
            // 7 gives 3 units, and the odd last byte is left out.
            text = reinterpret_cast<const C*>(e->value.pointer);
            units = static_cast<size_t>(e->length) / sizeof(C);
        } else if (e->type == W::other) {
            made = W::Convert(e, &units);
        } else if (e->type == TVariable::INTEGER || e->type == TVariable::DECIMAL) {
            // "%f" of the largest doubles needs 317 characters, "%.12f" 323.
            constexpr size_t room = 400;
            // `room` counts units of the output width, so both allocators are given the same
            // number, and so is the formatter.
            made = reinterpret_cast<C*>(sizeof(C) == 1 ? static_cast<void*>(value::NewBytes(room))
                                                       : static_cast<void*>(value::NewUnits(room)));
            if (made) {
                int n = e->type == TVariable::INTEGER ? W::FormatInteger(made, room, e->value.integer)
                                                      : W::FormatDecimal(made, room, e->value.decimal);
                // A negative result from the formatter is turned into an empty text, so that the
                // index used for the NUL stays valid.
                units = n < 0 ? 0 : static_cast<size_t>(n);
                made[units] = 0;
                if (e->type == TVariable::DECIMAL) units = TrimDecimal(made, units);
            }
        } else {
            // False means "go on": the element takes no entry, so entry n need not belong to the
            // nth element.
            return false;
        }
        if (!text && !made) {
            status = value::VALUE_NO_MEMORY;
            // Stops before *count moves, so the entries counted so far stay complete, and the
            // caller still has their allocations to free.
            return true;
        }
        // Numbering continues from the caller's value, so *count must be set before the call.
        uint32_t n = (*count)++;
        if (made) {
            allocations[n] = made;
            text = made;
        }
        // A text that was not made here is the element's own buffer, valid only while that element
        // keeps its value.
        texts[n] = text;
        if (ends) ends[n] = text + units;
        // Lengths are in bytes although `units` counts characters: 3 wide units are reported as 6.
        if (lengths) lengths[n] = static_cast<int64_t>(units * sizeof(C));
        return false;
    };
    Ascending(subtree, visit);
    return status;
}

} // namespace

void CollectElementByteRanges(const TVariable* subtree, const unsigned char** starts, uint32_t* count,
                              const unsigned char** ends, int64_t* lengths) {
    auto visit = [&](const TVariable* e) {
        const unsigned char* start;
        int64_t length;
        switch (e->type) {
        case TVariable::INTEGER:
        case TVariable::DECIMAL:
        case TVariable::UTC_TIME:
            // The range lies inside the element itself, so it must not be used after the element
            // is changed or freed.
            start = e->value.data;
            length = 8;
            break;
        case TVariable::DATE:
            start = e->value.data;
            length = 4;
            break;
        case TVariable::ASTRING:
        case TVariable::WSTRING:
        case TVariable::BSTRING:
            start = e->value.bytes;
            length = e->length;
            break;
        default:
            return false;
        }
        uint32_t n = (*count)++;
        starts[n] = start;
        // The end is exclusive: a DATE gives start + 4.
        if (ends) ends[n] = start + length;
        if (lengths) lengths[n] = length;
        return false;
    };
    Ascending(subtree, visit);
}

uint32_t CollectElementTextsW(const TVariable* subtree, const char16_t** texts, char16_t** allocations,
                              uint32_t* count, const char16_t** ends, int64_t* lengths) {
    return CollectTexts<Wide>(subtree, texts, allocations, count, ends, lengths);
}

uint32_t CollectElementTexts(const TVariable* subtree, const char** texts, char** allocations, uint32_t* count,
                             const char** ends, int64_t* lengths) {
    return CollectTexts<Narrow>(subtree, texts, allocations, count, ends, lengths);
}

int64_t FindElementByBytes(const TVariable* root, const unsigned char* start, const unsigned char* end,
                           uint32_t unit, int64_t startIndex) {
    int64_t patternLength = end - start;
    return SearchFrom(root, startIndex, [&](const TVariable* e) {
        if (value::IsText(e->type)) return EqualData(e->value.pointer, e->length, start, patternLength, unit);
        return patternLength == 0 && e->length == 0;
    });
}

int64_t FindElementByAnyBytes(const TVariable* root, const unsigned char* const* starts,
                              const unsigned char* const* ends, uint32_t count, uint32_t unit, int64_t startIndex,
                              bool pointersAllowed) {
    // Elements are the outer loop and patterns the inner one, so the result is the first element
    // in search order that matches any pattern, not the first match of the first pattern.
    return SearchFrom(root, startIndex, [&](const TVariable* e) {
        bool text = value::IsText(e->type);
        bool pointer = e->type == TVariable::POINTER && pointersAllowed;
        // Other kinds are passed over before a pattern is tried, so here even an empty pattern
        // does not match them, unlike in FindElementByBytes.
        if (!text && !pointer) return false;
        for (uint32_t i = 0; i < count; ++i) {
            int64_t patternLength = ends[i] - starts[i];
            if (text) {
                if (EqualData(e->value.pointer, e->length, starts[i], patternLength, unit ? unit : 1)) return true;
                continue;
            }
            // A pattern that is not a whole number of units is skipped, as EqualData does for
            // texts: 3 bytes with unit 2 cannot match.
            if (unit && patternLength % unit) continue;
            // Answered before the pointer is looked at, which is how a null POINTER can match an
            // empty pattern.
            if (patternLength == 0) return true;
            if (e->value.pointer &&
                std::memcmp(e->value.pointer, starts[i], static_cast<size_t>(patternLength)) == 0)
                return true;
        }
        return false;
    });
}
