// The string-keyed node classes: 8-bit strings, length-prefixed byte strings and UTF-16 strings,
// each in its orders.  Keys are heap buffers owned by the node (new[] / delete[]).  A null key
// compares as the empty string.
#include "shared/avl.h"
#include "shared/avl_core.h"

#include "platform/crt.h"

#include <cstring>

namespace {

// Code-unit order of NUL-terminated strings, each unit mapped through fold first.
template <class C, class Fold> int CompareUnits(const C* a, const C* b, Fold fold) {
    // One shared empty string stands in for a null pointer, so the loop below needs no null case
    // and a null key equals "".
    static const C empty[1] = {};
    if (!a) a = empty;
    if (!b) b = empty;
    for (;; ++a, ++b) {
        // The folded values decide, not the raw units, so under a lower-casing fold "Ab" and "aB"
        // are the same key.
        auto x = fold(*a), y = fold(*b);
        if (x != y) return x < y ? -1 : 1;
        // Both sides are equal here, so one test finds the common end. A shorter string meets its
        // NUL first and sorts first: for "ab" and "abc" the third step compares 0 with 'c' and
        // gives -1.
        if (x == 0) return 0;
    }
}

// Plain char may be signed. Going through unsigned char puts 0x80 to 0xFF after ASCII, so 0xE9
// (233) sorts after 'z' (122) on every platform.
unsigned Byte(char c) {
    return static_cast<unsigned char>(c);
}
// The inner cast keeps a char above 0x7F from reaching crt::tolower as a negative int.
unsigned ByteLower(char c) {
    return static_cast<unsigned>(crt::tolower(static_cast<unsigned char>(c)));
}
// The order is by code unit, not by code point: a surrogate pair, starting at D800 to DBFF, sorts
// before the single unit U+FF00.
char16_t Unit(char16_t c) {
    return c;
}
// Folds one unit at a time, so the halves of a surrogate pair are looked up separately and never
// as one character.
char16_t UnitLower(char16_t c) {
    return crt::towlower(c);
}
bool ByteIsDigit(char c) {
    return crt::isdigit(static_cast<unsigned char>(c));
}
bool UnitIsDigit(char16_t c) {
    return crt::iswdigit(c);
}

// Natural order: runs of digits compare by their value, leading zeros ignored; other
// characters compare as unsigned units with both sides folded to lower case (folding both
// keeps the order antisymmetric for the characters between 'Z' and 'a').
template <class C, class Value, class IsDigit, class Lower>
int32_t Natural(const C* a, const C* b, Value value, IsDigit isDigit, Lower lower) {
    static const C empty[1] = {};
    if (!a) a = empty;
    if (!b) b = empty;
    while (*a) {
        if (!*b) return 1;
        // Only two digits facing each other start a numeric comparison. A digit against a letter
        // falls through to the plain unit comparison below.
        if (isDigit(*a) && isDigit(*b)) {
            while (*a == C('0')) ++a;
            while (*b == C('0')) ++b;
            // The runs start after the leading zeros, so a run of zeros alone is empty and counts
            // as the value 0.
            const C* runA = a;
            const C* runB = b;
            while (isDigit(*a)) ++a;
            while (isDigit(*b)) ++b;
            // Without leading zeros the longer run is the larger number: "file10" against "file9"
            // has runs of 2 and 1 digits and gives 1.
            if (a - runA != b - runB) return a - runA < b - runB ? -1 : 1;
            // With equal lengths the first differing digit decides. Nothing is converted to an
            // integer, so a run of any length compares without overflow.
            for (; runA != a; ++runA, ++runB)
                if (*runA != *runB) return value(*runA) < value(*runB) ? -1 : 1;
            // Both pointers already stand behind their runs, so the steps at the loop's end must
            // not run. "a01" and "a1" pass here as equal and end with 0.
            continue;
        }
        // Equal units need no folding, so lower is called just for units that differ.
        if (*a != *b) {
            auto x = lower(*a), y = lower(*b);
            if (x != y) return x < y ? -1 : 1;
        }
        ++a;
        ++b;
    }
    // The first string has ended: the second is either finished too or longer, and then the first
    // sorts before it.
    return *b ? -1 : 0;
}

// Byte strings that begin with their total length (an L, counting its own bytes).
template <class L> int CompareLengthPrefixed(const uint8_t* a, const uint8_t* b) {
    // Gives the number of bytes after the prefix. With a 4-byte prefix a total of 7 means 3 bytes
    // of content; a null pointer has none.
    auto bytes = [](const uint8_t* s) -> uint64_t {
        if (!s) return 0;
        L total;
        // Copied rather than read through a cast pointer, because a byte buffer need not be
        // aligned for L.
        std::memcpy(&total, s, sizeof total);
        // A total not above the prefix size counts as empty; without this test the unsigned
        // subtraction would wrap to a huge length.
        return total > sizeof total ? uint64_t(total) - sizeof total : 0;
    };
    uint64_t la = bytes(a), lb = bytes(b);
    uint64_t common = la < lb ? la : lb;
    // A null side has length 0, so common is 0 and neither pointer is offset or passed to memcmp.
    if (common) {
        // memcmp compares unsigned bytes and does not stop at zero bytes, so the content may hold
        // any value.
        int c = std::memcmp(a + sizeof(L), b + sizeof(L), common);
        if (c) return c;
    }
    // The common part is equal, so the shorter string sorts first.
    return la == lb ? 0 : (la < lb ? -1 : 1);
}

// The key part shared by the traits below. A node takes over the pointer it is given, which
// therefore has to come from new[].
template <class Node, class C> struct StringKey {
    using Key = C*;
    using KeyArg = const C*;
    static void Store(Node* node, C* key) {
        // Storing the pointer the node already holds must do nothing; otherwise the key would be
        // freed and then kept as a dangling pointer.
        if (node->key != key) {
            delete[] node->key;
            node->key = key;
        }
    }
};

// Traits are bound at compile time. A derived traits class hides Compare and inherits the node,
// key and find rule, so an order takes effect only where Ordered is instantiated with that derived
// class.
struct AStrTraits : StringKey<AStrAVLTree, char> {
    using Node = AStrAVLTree;
    static constexpr avl_core::FindRule findRule = avl_core::FindRule::FirstInOrder;
    static int Compare(const char* a, const char* b) { return CompareUnits(a, b, Byte); }
};
struct AStrITraits : AStrTraits {
    static int Compare(const char* a, const char* b) { return CompareUnits(a, b, ByteLower); }
};
// Uses the class's public CompareNatural, so the order in the tree and the order a direct caller
// sees cannot drift apart.
struct AStrNTraits : AStrTraits {
    static int Compare(const char* a, const char* b) { return AStrNAVLTree::CompareNatural(a, b); }
};

struct BStrTraits : StringKey<BStrAVLTree, uint8_t> {
    using Node = BStrAVLTree;
    // The length-prefixed classes use another find rule than the two text families; LBStrTraits
    // inherits it.
    static constexpr avl_core::FindRule findRule = avl_core::FindRule::LeftChain;
    static int Compare(const uint8_t* a, const uint8_t* b) { return CompareLengthPrefixed<uint32_t>(a, b); }
};
// Differs from its base in the width of the prefix: the same 3 bytes of content carry a total of
// 11 here and 7 there.
struct LBStrTraits : BStrTraits {
    static int Compare(const uint8_t* a, const uint8_t* b) { return CompareLengthPrefixed<uint64_t>(a, b); }
};

struct WStrTraits : StringKey<WStrAVLTree, char16_t> {
    using Node = WStrAVLTree;
    static constexpr avl_core::FindRule findRule = avl_core::FindRule::FirstInOrder;
    static int Compare(const char16_t* a, const char16_t* b) { return CompareUnits(a, b, Unit); }
};
struct WStrITraits : WStrTraits {
    static int Compare(const char16_t* a, const char16_t* b) { return CompareUnits(a, b, UnitLower); }
};
struct WStrNTraits : WStrTraits {
    static int Compare(const char16_t* a, const char16_t* b) { return WStrNAVLTree::CompareNatural(a, b); }
};

using AStrCore = avl_core::Ordered<AStrTraits>;
using AStrICore = avl_core::Ordered<AStrITraits>;
using AStrNCore = avl_core::Ordered<AStrNTraits>;
using BStrCore = avl_core::Ordered<BStrTraits>;
using LBStrCore = avl_core::Ordered<LBStrTraits>;
using WStrCore = avl_core::Ordered<WStrTraits>;
using WStrICore = avl_core::Ordered<WStrITraits>;
using WStrNCore = avl_core::Ordered<WStrNTraits>;

// Counts the units before the NUL; a null key has length 0.
template <class C> size_t Length(const C* s) {
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}

// In-order walk appending each key and its NUL while the whole of it fits before end.
template <class Node, class C> bool AppendKeyStrings(Node* subtree, C** cursor, C* end, uint32_t* count) {
    // Recursion goes down the left links and the loop follows the right ones, which visits the
    // keys in ascending order.
    for (; subtree; subtree = subtree->right) {
        // A key that did not fit ends the whole walk. Going on could place a later, shorter key
        // after the gap, and the output would no longer be an unbroken start of the order.
        if (!AppendKeyStrings(subtree->left, cursor, end, count)) return false;
        size_t n = Length(subtree->key);
        // The key needs n + 1 units, so 3 characters do not fit in a room of 3. The first test
        // keeps a negative distance from being cast to a huge size_t.
        if (*cursor >= end || size_t(end - *cursor) <= n) return false;
        // For a null key n is 0, so the pointer is not read and just a NUL is written.
        for (size_t i = 0; i < n; ++i) (*cursor)[i] = subtree->key[i];
        (*cursor)[n] = 0;
        *cursor += n + 1;
        ++*count;
    }
    return true;
}

// Returns the number of complete keys and leaves the cursor behind the last NUL. Running out of
// room shows only as a count below the number of nodes in the subtree.
template <class Node, class C> uint32_t CopyStrings(Node* subtree, C** cursor, C* end) {
    uint32_t count = 0;
    AppendKeyStrings(subtree, cursor, end, &count);
    return count;
}

} // namespace

// The base class of a family: constructors, the key-freeing destructor and its operations.
#define AVL_STRING_BASE(Class, Unit, Core)                                                                   \
    Class::Class() : balance(0), key(nullptr), left(nullptr), right(nullptr) {}                              \
    Class::Class(Class** root, Unit* key) : Class() {                                                        \
        InsertWithKey(this, root, key);                                                                      \
    }                                                                                                        \
    Class::~Class() {                                                                                        \
        delete[] key;                                                                                        \
    }                                                                                                        \
    AVL_CORE_SHAPE_OPS(Class, Core)                                                                          \
    AVL_CORE_ORDERED_OPS(Class, Class, Core)                                                                 \
    AVL_CORE_INSERT_OP(Class, Class, Core)                                                                   \
    uint32_t Class::CopyKeys(Class* subtree, Unit*** cursor, Unit** end) {                                   \
        return Core::CopyKeys(subtree, cursor, end);                                                         \
    }

// A class of a family that differs from its base only in the order.
#define AVL_STRING_VARIANT(Class, Base, Unit, Core)                                                          \
    Class::Class(Base** root, Unit* key) {                                                                   \
        InsertWithKey(this, root, key);                                                                      \
    }                                                                                                        \
    AVL_CORE_ORDERED_OPS(Class, Base, Core)                                                                  \
    AVL_CORE_INSERT_OP(Class, Base, Core)

// The copies of the text families.
#define AVL_TEXT_COPIES(Class, Unit, Core)                                                                   \
    uint32_t Class::CopyKeys(Class* subtree, Unit*** cursor) {                                               \
        return Core::CopyKeys<Unit*>(subtree, cursor, nullptr);                                              \
    }                                                                                                        \
    uint32_t Class::CopyKeyStrings(Class* subtree, Unit** cursor, Unit* end) {                               \
        return CopyStrings(subtree, cursor, end);                                                            \
    }

// Variants derive from their family's base and reuse its fields and destructor, adding an order of
// their own. A tree must be used through the class that built it, since another order may not find
// its keys sorted. The base constructor has set the key to null before a variant's constructor
// calls InsertWithKey. The length-prefixed family gets no string copies, because those rely on a
// closing NUL.
AVL_STRING_BASE(AStrAVLTree, char, AStrCore)
AVL_TEXT_COPIES(AStrAVLTree, char, AStrCore)
AVL_STRING_VARIANT(AStrIAVLTree, AStrAVLTree, char, AStrICore)
AVL_STRING_VARIANT(AStrNAVLTree, AStrAVLTree, char, AStrNCore)

AVL_STRING_BASE(BStrAVLTree, uint8_t, BStrCore)
AVL_STRING_VARIANT(LBStrAVLTree, BStrAVLTree, uint8_t, LBStrCore)

AVL_STRING_BASE(WStrAVLTree, char16_t, WStrCore)
AVL_TEXT_COPIES(WStrAVLTree, char16_t, WStrCore)
AVL_CORE_FIND_NEAR_OPS(WStrAVLTree, WStrAVLTree, WStrCore)
AVL_STRING_VARIANT(WStrIAVLTree, WStrAVLTree, char16_t, WStrICore)
AVL_CORE_FIND_NEAR_OPS(WStrIAVLTree, WStrAVLTree, WStrICore)
AVL_STRING_VARIANT(WStrNAVLTree, WStrAVLTree, char16_t, WStrNCore)
AVL_CORE_FIND_NEAR_OPS(WStrNAVLTree, WStrAVLTree, WStrNCore)

int32_t AStrNAVLTree::CompareNatural(const char* a, const char* b) {
    // Zero means equal for this order, not identical text: "A01" and "a1" give 0.
    return Natural(a, b, Byte, ByteIsDigit, ByteLower);
}

// The same algorithm over 16-bit units; only the three helpers differ from the 8-bit version.
int32_t WStrNAVLTree::CompareNatural(const char16_t* a, const char16_t* b) {
    return Natural(a, b, Unit, UnitIsDigit, UnitLower);
}
