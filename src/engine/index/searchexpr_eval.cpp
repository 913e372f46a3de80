// Matching words against terms, and the walks over an expression tree: evaluation, clearing
// and deletion.
//
// The walks keep their stack in the nextTerm field of the operator nodes on it: only term nodes
// are chained through that field, so it is free in operator nodes, and each walk puts it back
// to null when it takes a node off the stack.  Deletion needs no stack at all: it rotates each
// left operand up until a node has none, then frees that node and goes on with its right one.
#include "index/searchexpr.h"

#include <cstring>
#include <new>

namespace {

// A leaf of the tree: a term, or any node without operands.
bool IsTerm(const SearchNode* node) {
    return node->text || (!node->first && !node->second);
}

// Whether the word of n units matches the term of m units by kind; both are byte sequences of
// `unit` bytes per unit, at any alignment (equal units are equal bytes).
bool MatchUnits(int32_t kind, const uint8_t* word, size_t n, const uint8_t* term, size_t m, size_t unit) {
    if (kind < MATCH_CONTAINS || kind > MATCH_EXACT || n < m) return false;
    if (m == 0) return kind != MATCH_EXACT;
    const size_t bytes = m * unit;
    switch (kind) {
        case MATCH_CONTAINS:
            for (size_t i = 0; i + m <= n; ++i)
                if (std::memcmp(word + i * unit, term, bytes) == 0) return true;
            return false;
        case MATCH_PREFIX:
            return std::memcmp(word, term, bytes) == 0;
        case MATCH_SUFFIX:
            return std::memcmp(word + (n - m) * unit, term, bytes) == 0;
        default:
            return m != 0 && n == m && std::memcmp(word, term, bytes) == 0;
    }
}

uint16_t UnitAt(const uint8_t* p) {
    uint16_t unit;
    std::memcpy(&unit, p, sizeof unit);
    return unit;
}

// Units before the first zero unit among the first `limit` units at p.
size_t WideLength(const uint8_t* p, size_t limit) {
    size_t n = 0;
    while (n < limit && UnitAt(p + 2 * n) != 0) ++n;
    return n;
}

void Push(SearchNode*& stack, SearchNode* node) {
    node->nextTerm = stack;
    stack = node;
}

SearchNode* Pop(SearchNode*& stack) {
    SearchNode* node = stack;
    stack = node->nextTerm;
    node->nextTerm = nullptr;
    return node;
}

// Takes an operand's value, leaving the operand without a set.
UInt64AVLTree* TakeSet(SearchNode* operand, bool* complement) {
    *complement = operand && operand->complement;
    if (!operand) return nullptr;
    UInt64AVLTree* set = operand->results;
    operand->results = nullptr;
    return set;
}

// The value of an operator node from its operands' values.
void Combine(SearchNode* node) {
    bool a, b;
    UInt64AVLTree* setA = TakeSet(node->first, &a);
    UInt64AVLTree* setB = TakeSet(node->second, &b);
    UInt64AVLTree* result = nullptr;
    bool complement = false;
    switch (node->kind) {
        case SEARCH_AND:
            if (!a && !b) {
                UInt64AVLTree::Intersect(&result, setA, setB);
            } else if (!a) { // A - B
                UInt64AVLTree::Subtract(&setA, setB);
                result = setA;
            } else if (!b) { // B - A
                UInt64AVLTree::Subtract(&setB, setA);
                result = setB;
            } else { // not (A u B)
                UInt64AVLTree::Union(&setA, setB);
                result = setA;
                complement = true;
            }
            break;
        case SEARCH_OR:
            if (!a && !b) {
                UInt64AVLTree::Union(&setA, setB);
                result = setA;
            } else if (!a) { // not (B - A)
                UInt64AVLTree::Subtract(&setB, setA);
                result = setB;
                complement = true;
            } else if (!b) { // not (A - B)
                UInt64AVLTree::Subtract(&setA, setB);
                result = setA;
                complement = true;
            } else { // not (A n B)
                UInt64AVLTree::Intersect(&result, setA, setB);
                complement = true;
            }
            break;
        case SEARCH_XOR:
            UInt64AVLTree::SymmetricDifference(&setA, setB);
            result = setA;
            complement = a != b;
            break;
        default: // not an operator: no value
            UInt64AVLTree::DeleteTree(setA);
            UInt64AVLTree::DeleteTree(setB);
            break;
    }
    UInt64AVLTree::DeleteTree(node->results);
    node->results = result;
    node->complement = (complement != (node->negated != 0)) ? 1 : 0;
}

} // namespace

bool SearchNode::MatchWord(const char* first, const char* end) const {
    if (!text) return false;
    const size_t n = first && end > first ? static_cast<size_t>(end - first) : 0;
    return MatchUnits(kind, reinterpret_cast<const uint8_t*>(first), n, static_cast<const uint8_t*>(text),
                      textLength, 1);
}

bool SearchNode::MatchWordWide(const void* word) const {
    if (!text) return false;
    const uint8_t* w = static_cast<const uint8_t*>(word);
    const size_t n = w ? WideLength(w, SIZE_MAX / 2) : 0;
    return MatchUnits(kind, w, n, static_cast<const uint8_t*>(text), textLength, 2);
}

bool SearchNode::MatchWordWideRange(const uint8_t* first, const uint8_t* end) const {
    if (!text) return false;
    const size_t units = first && end > first ? static_cast<size_t>(end - first) / 2 : 0;
    return MatchUnits(kind, first, WideLength(first, units), static_cast<const uint8_t*>(text), textLength,
                      2);
}

void SearchNode::CombineResults(SearchNode* root) {
    // Post-order: an operator is combined once both of its operands have their values.
    SearchNode* stack = nullptr;
    SearchNode* node = root;
    SearchNode* last = nullptr;
    while (node || stack) {
        if (node) {
            if (IsTerm(node)) {
                node->complement = node->negated ? 1 : 0;
                last = node;
                node = nullptr;
            } else {
                Push(stack, node);
                node = node->first;
            }
            continue;
        }
        if (stack->second && last != stack->second) {
            node = stack->second;
            continue;
        }
        last = Pop(stack);
        Combine(last);
    }
}

void SearchNode::ClearResults(SearchNode* root) {
    SearchNode* stack = nullptr;
    auto clear = [&stack](SearchNode* node) {
        if (!node) return;
        UInt64AVLTree::DeleteTree(node->results);
        node->results = nullptr;
        node->complement = 0;
        if (!IsTerm(node)) Push(stack, node);
    };
    clear(root);
    while (stack) {
        SearchNode* node = Pop(stack);
        clear(node->first);
        clear(node->second);
    }
}

void SearchNode::DeleteTree(SearchNode* root) {
    SearchNode* node = root;
    while (node) {
        if (SearchNode* left = node->first) {
            node->first = left->second;
            left->second = node;
            node = left;
            continue;
        }
        SearchNode* right = node->second;
        UInt64AVLTree::DeleteTree(node->results);
        ::operator delete(node->text);
        delete node;
        node = right;
    }
}
