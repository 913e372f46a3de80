// The search-expression language of the ASCII List and Wide List indexes: its parser, the tree
// of SearchNode records it builds, the matching of index words against its terms and the
// evaluation of the tree into one object-ID set with a complement flag.
//
// Language (read left to right, no precedence):
//   expression := { "not" } operand [ operator { "not" } expression ]
//   operand    := "(" expression [ ")" ] | phrase | word
//   operator   := "and" | "or" | "xor" | nothing (which means "and")
// Every operator takes the whole rest of the expression as its right operand: "a and b or c"
// is a and (b or c), "not a or b" is (not a) or b.  White space separates tokens.  Keywords
// are recognised in any letter case when the end of the text, white space, '(' or ')' follows
// them; "not" only where an operand is expected (each "not" negates once, so "not not a" is a),
// the operators only where an operator is expected.  A word runs up to white space, ')' or the
// end and may hold '(' and '"'.  A phrase runs between double quotes; backslash + quote inside
// stands for a quote, every other backslash stays.  White space just inside the quotes gives
// the match kind and is trimmed from the term; a phrase of white space only is the empty term
// of kind 2 (it matches every word), except a single white-space character, which is invalid.
// A ')' where an operator is expected closes the innermost group, or ends the expression at
// the top level (the rest of the text is ignored); a missing ')' at the end is accepted.  After
// a group, an operator (and "not"s) with nothing after it is dropped: the group is the whole
// result, negated by those "not"s.  After a word or phrase the same text is invalid.
//
// Invalid texts give BAD_SEARCH_EXPRESSION, whose message quotes the whole text: an empty text
// or one of white space only or "not"s only; an operand expected at ')' or at the end; a phrase
// that is unterminated, empty or a single white-space character; an operator after a term
// followed by nothing; parentheses nested deeper than MAX_SEARCH_NESTING.
//
// Every walk over a tree is a loop: operator chains are built without recursion and the tree
// walks keep their stack in the operator nodes' unused nextTerm fields, so neither a long text
// nor a deep one can exhaust the call stack, and no walk needs memory of its own.
#pragma once

#include "shared/avl.h"

#include <cstddef>
#include <cstdint>

struct MetaData;

// The deepest nesting of parentheses a search text may have.
constexpr uint32_t MAX_SEARCH_NESTING = 4096;

// Kinds of a SearchNode: operators, and the match kinds of a term.
enum SearchKind : int32_t {
    MATCH_CONTAINS = 1, // the term occurs anywhere in the word (a word, or a phrase without edge white space)
    MATCH_PREFIX = 2,   // the word starts with the term (white space after the opening quote)
    MATCH_SUFFIX = 3,   // the word ends with the term (white space before the closing quote)
    MATCH_EXACT = 4,    // the word equals the term (white space at both ends)
    SEARCH_AND = 5,
    SEARCH_OR = 6,
    SEARCH_XOR = 7,
};

// One node of an expression tree: an operator node (text null) or a term node.
struct SearchNode {
    SearchNode* first = nullptr;      // left operand of an operator
    SearchNode* second = nullptr;     // right operand of an operator
    SearchNode* nextTerm = nullptr;   // next term in text order (term nodes only)
    void* text = nullptr;             // term: 8-bit or UTF-16 units, zero-terminated; owned (operator new)
    uint8_t complement = 0;           // set by CombineResults: the value is every object NOT in results
    uint8_t negated = 0;              // a "not" applies to this node
    int32_t kind = 0;                 // SearchKind
    UInt64AVLTree* results = nullptr; // object-ID set, owned
    uint32_t textLength = 0;          // units of text without its terminator

    // Whether a word matches the term by its kind; false for an operator or an unknown kind.
    // Units are compared exactly (terms are not folded).  An empty term of kind 4 matches
    // nothing; of any other kind, every word.
    //   MatchWord:          8-bit word [first, end).
    //   MatchWordWide:      zero-terminated UTF-16 word at any alignment (word pages keep
    //                       entries at odd offsets; units are read with memcpy).
    //   MatchWordWideRange: UTF-16 units from the bytes [first, end) at any alignment; an odd
    //                       last byte is ignored and a zero unit ends the word.
    bool MatchWord(const char* first, const char* end) const;
    bool MatchWordWide(const void* word) const;
    bool MatchWordWideRange(const uint8_t* first, const uint8_t* end) const;

    // Folds the tree bottom-up once the term sets are filled.  Each node's value is a set S and
    // a complement flag (the value is S itself, or every object not in S):
    //   term:     S = results, complemented when negated;
    //   operator: from the operands' values A and B,
    //                   A, B          A, not B        not A, B        not A, not B
    //     and           A n B         A - B           B - A           not (A u B)
    //     or            A u B         not (B - A)     not (A - B)     not (A n B)
    //     xor           A x B         not (A x B)     not (A x B)     A x B
    //             and inverted once more when the operator node is negated.
    // The operands' sets are consumed (their results become null).  The root's results and
    // complement are the result.  Never fails.  A null root is accepted.
    static void CombineResults(SearchNode* root);
    // Deletes the set of every node and clears every complement flag, so the tree can be
    // evaluated again.
    static void ClearResults(SearchNode* root);
    // Frees every node of the tree with its text and set.
    static void DeleteTree(SearchNode* root);
};

// Parses a zero-terminated 8-bit (UTF-8) or UTF-16 search text.  On success (0) *root is the
// tree and *terms the first term node, the others following through nextTerm in text order;
// terms inside parentheses are chained like all others.  On failure *root and *terms are null
// (nothing is left to free) and the result is BAD_SEARCH_EXPRESSION, with the record's error
// text quoting the whole search text, or ERROR_NOT_ENOUGH_MEMORY (8) when memory runs out.
// record may be null.
uint64_t ParseSearchExpression(MetaData* record, const char* text, SearchNode** root, SearchNode** terms);
uint64_t ParseSearchExpressionWide(MetaData* record, const char16_t* text, SearchNode** root,
                                   SearchNode** terms);

// Whether a keyword (given in lower case) stands at the position in any letter case, followed
// by the end of the text, white space, '(' or ')'.
bool MatchSearchKeyword(const char* position, const char* keyword);
bool MatchSearchKeywordWide(const char16_t* position, const char16_t* keyword);
