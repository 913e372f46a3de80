// Evaluation of search expressions: matching words against terms, the combination table with
// complement flags, random expressions against a brute-force evaluation over object-ID sets,
// repeated evaluation after ClearResults, and trees of a megabyte of text.
#include "index/searchexpr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Ids = std::set<uint64_t>;

// Each node links itself into the tree through the address of root, which can change as nodes are
// added, so the pointers from new are dropped and root is read at the end. An empty set gives
// null. The caller owns the tree; the tests hand it to a node's results, and it is freed with that
// node.
UInt64AVLTree* MakeSet(const Ids& ids) {
    UInt64AVLTree* root = nullptr;
    for (uint64_t id : ids) new UInt64AVLTree(&root, id);
    return root;
}

Ids Keys(UInt64AVLTree* root) {
    std::vector<uint64_t> keys(UInt64AVLTree::CountNodes(root));
    uint64_t* cursor = keys.data();
    UInt64AVLTree::CopyKeys(root, &cursor, keys.data() + keys.size());
    return {keys.begin(), keys.end()};
}

// The objects a (set, complement) pair stands for among 1..universe.
Ids ExpectedIds(const SearchNode* n, uint64_t universe) {
    // With universe 5, the set {4} and the complement flag give {1, 2, 3, 5}; without the flag the
    // set itself is the answer and universe plays no part.
    const Ids s = Keys(n->results);
    if (!n->complement) return s;
    Ids all;
    for (uint64_t id = 1; id <= universe; ++id)
        if (!s.count(id)) all.insert(id);
    return all;
}

Ids Complement(const Ids& s, uint64_t universe) {
    Ids out;
    for (uint64_t id = 1; id <= universe; ++id)
        if (!s.count(id)) out.insert(id);
    return out;
}

SearchNode* Parsed(const char* text) {
    SearchNode *root = nullptr, *terms = nullptr;
    // A failed parse is reported without leaving the helper, as ASSERT needs a void function. The
    // term chain is dropped because the terms are nodes of the tree, so deleting the root frees
    // them too.
    EXPECT_EQ(0u, ParseSearchExpression(nullptr, text, &root, &terms)) << text;
    return root;
}

SearchNode* ParsedWide(const std::u16string& text) {
    SearchNode *root = nullptr, *terms = nullptr;
    EXPECT_EQ(0u, ParseSearchExpressionWide(nullptr, text.c_str(), &root, &terms));
    return root;
}

TEST(ExprMatch, TermsMatchWordsByKindAndExactUnits) {
    // A blank just inside the opening quote ties the term to the start of the word, one before the
    // closing quote to its end, and both ask for the whole word. Two blanks leave an empty term
    // that matches any word, even the empty one. The row aaab against aaaab needs a search that
    // steps back: at offset 0 the fourth unit differs, and the match begins at offset 1, inside
    // the part already compared.
    const struct {
        const char* term; // a search text of one term
        const char* word;
        bool match;
    } cases[] = {
        {"app", "apple", true},
        {"app", "pineapple", true},
        {"app", "ap", false},
        {"app", "APPLE", false},
        {"app", "app", true},
        {"\" app\"", "apple", true},
        {"\" app\"", "pineapple", false},
        {"\" app\"", "app", true},
        {"\"ple \"", "apple", true},
        {"\"ple \"", "plea", false},
        {"\" apple \"", "apple", true},
        {"\" apple \"", "apples", false},
        {"\" apple \"", "appl", false},
        {"\"  \"", "x", true},
        {"\"  \"", "", true},
        {"\xC3\xA9", "caf\xC3\xA9", true},
        {"\"e \"", "caf\xC3\xA9", false},
        {"aaab", "aaaab", true},
        {"abab", "ababa", true},
        {"abc", "", false},
    };
    for (const auto& c : cases) {
        SearchNode* n = Parsed(c.term);
        ASSERT_NE(nullptr, n);
        EXPECT_EQ(c.match, n->MatchWord(c.word, c.word + std::strlen(c.word))) << c.term << " ~ " << c.word;

        // The same in UTF-16, with the word at an odd address and as a byte range.
        const std::string term(c.term), word(c.word);
        // Widening byte by byte would turn the two bytes of a UTF-8 letter into two units, so a
        // term with such a letter is tested in 8 bits alone.
        if (term.find('\xC3') == std::string::npos) {
            SearchNode* w = ParsedWide(std::u16string(term.begin(), term.end()));
            const std::u16string wword(word.begin(), word.end());
            // One leading byte puts the word at an odd address, and two zero bytes end it: apple
            // takes 1 + 10 + 2 = 13 bytes. MatchWordWide gets no end, so it depends on the zero
            // unit.
            std::vector<uint8_t> bytes(1 + 2 * wword.size() + 2, 0);
            std::memcpy(bytes.data() + 1, wword.data(), 2 * wword.size());
            EXPECT_EQ(c.match, w->MatchWordWide(bytes.data() + 1)) << c.term << " ~ " << c.word;
            EXPECT_EQ(c.match, w->MatchWordWideRange(bytes.data() + 1, bytes.data() + 1 + 2 * wword.size()));
            EXPECT_EQ(c.match, w->MatchWordWideRange(bytes.data() + 1, bytes.data() + bytes.size()))
                << "a zero unit ends the word";
            SearchNode::DeleteTree(w);
        }
        SearchNode::DeleteTree(n);
    }
}

TEST(ExprMatch, EdgeKindsAndRanges) {
    SearchNode exact; // an empty term of kind 4 matches nothing
    // A non-null text is what makes the node a term, so the empty term still needs a buffer. It is
    // freed by hand below and text is then set to null, so that nothing reads it when the stack
    // node goes out of scope.
    exact.text = ::operator new(2);
    std::memset(exact.text, 0, 2);
    exact.kind = MATCH_EXACT;
    const char* x = "x";
    EXPECT_FALSE(exact.MatchWord(x, x));
    EXPECT_FALSE(exact.MatchWord(x, x + 1));
    EXPECT_FALSE(exact.MatchWordWide(u""));
    exact.kind = 9;
    EXPECT_FALSE(exact.MatchWord(x, x + 1));
    ::operator delete(exact.text);
    exact.text = nullptr;

    SearchNode op;
    op.kind = SEARCH_AND;
    EXPECT_FALSE(op.MatchWord(x, x + 1));
    EXPECT_FALSE(op.MatchWordWide(u"a"));

    // A byte range with an odd last byte: the byte is no unit.
    SearchNode* suffix = ParsedWide(u"\"le \"");
    const std::u16string apple = u"apple";
    // Eleven bytes: five units and a last byte of 0xFF. The suffix le must be compared at the last
    // whole unit. Cutting two bytes leaves nine, that is appl and half a unit, and the suffix no
    // longer fits.
    std::vector<uint8_t> bytes(2 * apple.size() + 1, 0xFF);
    std::memcpy(bytes.data(), apple.data(), 2 * apple.size());
    EXPECT_TRUE(suffix->MatchWordWideRange(bytes.data(), bytes.data() + bytes.size()));
    EXPECT_FALSE(suffix->MatchWordWideRange(bytes.data(), bytes.data() + bytes.size() - 2));
    EXPECT_FALSE(suffix->MatchWordWideRange(nullptr, nullptr));
    SearchNode::DeleteTree(suffix);
}

// One operator over two leaves with the sets A and B and every combination of flags.
TEST(ExprCombine, EveryOperatorAndFlagCombination) {
    const uint64_t universe = 8;
    // The sets cover the four cases an operator can meet: 2 and 3 are in both, 1 and 5 in a, 4 and
    // 6 in b, 7 and 8 in neither. With AND and the left flag set, not a is {4, 6, 7, 8}, and with
    // b that leaves {4, 6}.
    const Ids a{1, 2, 3, 5}, b{2, 3, 4, 6};
    for (int32_t kind : {SEARCH_AND, SEARCH_OR, SEARCH_XOR})
        for (int flags = 0; flags < 8; ++flags) {
            auto* left = new SearchNode;
            auto* right = new SearchNode;
            auto* op = new SearchNode;
            left->results = MakeSet(a);
            right->results = MakeSet(b);
            left->negated = flags & 1;
            right->negated = (flags >> 1) & 1;
            op->negated = (flags >> 2) & 1;
            op->kind = kind;
            op->first = left;
            op->second = right;
            SearchNode::CombineResults(op);

            // The flags are read back after the combination, so this also relies on CombineResults
            // leaving negated as it was.
            const Ids va = left->negated ? Complement(a, universe) : a;
            const Ids vb = right->negated ? Complement(b, universe) : b;
            Ids expected;
            for (uint64_t id = 1; id <= universe; ++id) {
                const bool x = va.count(id), y = vb.count(id);
                bool v = kind == SEARCH_AND ? (x && y) : kind == SEARCH_OR ? (x || y) : (x != y);
                if (op->negated) v = !v;
                if (v) expected.insert(id);
            }
            EXPECT_EQ(expected, ExpectedIds(op, universe)) << "kind " << kind << " flags " << flags;
            EXPECT_EQ(nullptr, left->results);
            EXPECT_EQ(nullptr, right->results);
            EXPECT_EQ(nullptr, op->nextTerm);
            EXPECT_EQ(nullptr, left->nextTerm);
            SearchNode::DeleteTree(op);
        }
}

TEST(ExprCombine, NullTreesAndLoneTerms) {
    SearchNode::CombineResults(nullptr);
    SearchNode::ClearResults(nullptr);
    SearchNode::DeleteTree(nullptr);
    // A lone term has no operator above it, so its own negation must end up in the complement flag
    // of the root: {4} negated within 1..5 is {1, 2, 3, 5}.
    SearchNode* n = Parsed("not x");
    n->results = MakeSet({4});
    SearchNode::CombineResults(n);
    EXPECT_EQ((Ids{1, 2, 3, 5}), ExpectedIds(n, 5));
    SearchNode::ClearResults(n);
    EXPECT_EQ(nullptr, n->results);
    EXPECT_EQ(0, n->complement);
    SearchNode::DeleteTree(n);
}

// ---- Random expressions against a brute-force evaluation.

struct Object {
    uint64_t id;
    std::vector<std::string> words;
};

// Writes a random expression and computes, object by object, what it must find.
class Generator {
public:
    Generator(std::mt19937& rng, const std::vector<Object>& objects) : rng(rng), objects(objects) {}

    // Writes one operand and, perhaps, an operator and the rest of the expression, and returns one
    // truth value for each object, in the order of objects. The recursion on the right side
    // mirrors the language, which has no precedence: a or b and c is a or (b and c).
    std::vector<bool> Expression(std::string& out, int depth) {
        std::vector<bool> left = Operand(out, depth);
        // terms counts the joins of the whole text, groups included, and stops growth after
        // fourteen.
        if (rng() % 3 == 0 || ++terms > 14) return left;
        const int op = rng() % 4;
        static const char* const names[] = {" and ", " or ", " xor ", " "};
        out += names[op];
        if (rng() % 4 == 0) out[out.size() - 1] = rng() % 2 ? '\t' : '\n';
        const std::vector<bool> right = Expression(out, depth);
        for (size_t i = 0; i < left.size(); ++i)
            left[i] = op == 1   ? (left[i] || right[i])
                      : op == 2 ? (left[i] != right[i])
                                : (left[i] && right[i]);
        return left;
    }

private:
    std::vector<bool> Operand(std::string& out, int depth) {
        const int nots = rng() % 5 == 0 ? 2 : rng() % 3 == 0 ? 1 : 0;
        for (int i = 0; i < nots; ++i) out += rng() % 2 ? "not " : "NOT ";
        std::vector<bool> v;
        if (depth < 4 && rng() % 4 == 0) {
            out += "(";
            v = Expression(out, depth + 1);
            out += ")";
        } else {
            v = Term(out);
        }
        // Two negations cancel, so the truth values flip for an odd count alone.
        if (nots % 2)
            for (size_t i = 0; i < v.size(); ++i) v[i] = !v[i];
        return v;
    }

    std::vector<bool> Term(std::string& out) {
        std::string term;
        // Three letters and short words make matches frequent, and no keyword can be spelled from
        // a, b and c.
        for (int n = 1 + rng() % 3; n; --n) term += char('a' + rng() % 3);
        const int kind = 1 + rng() % 4;
        std::function<bool(const std::string&)> match;
        switch (kind) {
            case 1:
                out += rng() % 2 ? term : "\"" + term + "\"";
                match = [term](const std::string& w) { return w.find(term) != std::string::npos; };
                break;
            case 2:
                out += "\" " + term + "\"";
                match = [term](const std::string& w) { return w.compare(0, term.size(), term) == 0; };
                break;
            case 3:
                out += "\"" + term + " \"";
                match = [term](const std::string& w) {
                    // The size test comes first because the unsigned subtraction would wrap for a
                    // shorter word.
                    return w.size() >= term.size() &&
                           w.compare(w.size() - term.size(), term.size(), term) == 0;
                };
                break;
            default:
                out += "\" " + term + " \"";
                match = [term](const std::string& w) { return w == term; };
        }
        std::vector<bool> v(objects.size());
        for (size_t i = 0; i < objects.size(); ++i)
            for (const std::string& w : objects[i].words) v[i] = v[i] || match(w);
        return v;
    }

    std::mt19937& rng;
    const std::vector<Object>& objects;
    int terms = 0;
};

// Fills every term's set the way the list search does: each object whose words match.
void FillTerms(SearchNode* terms, const std::vector<Object>& objects, bool wide) {
    for (SearchNode* t = terms; t; t = t->nextTerm)
        for (const Object& o : objects)
            for (const std::string& w : o.words) {
                bool match;
                if (wide) {
                    // Word pages keep wide words at odd offsets.
                    std::vector<uint8_t> bytes(1 + 2 * w.size() + 2, 0);
                    for (size_t i = 0; i < w.size(); ++i) bytes[1 + 2 * i] = static_cast<uint8_t>(w[i]);
                    match = t->MatchWordWide(bytes.data() + 1);
                } else {
                    match = t->MatchWord(w.data(), w.data() + w.size());
                }
                // Two words of one object can match the same term, and the ID must go into the set
                // once.
                if (match && !UInt64AVLTree::Find(t->results, o.id)) new UInt64AVLTree(&t->results, o.id);
            }
}

TEST(ExprCombine, RandomExpressionsAgreeWithBruteForce) {
    std::mt19937 rng(20240613);
    const uint64_t universe = 48; // object IDs issued: 1..48, some of them without words
    std::vector<Object> objects;
    for (uint64_t id = 1; id <= universe; ++id) {
        Object o{id, {}};
        if (id % 7 == 0) { // a deleted or empty object: found only through a complement
            objects.push_back(o);
            continue;
        }
        for (int n = rng() % 4; n >= 0; --n) {
            std::string w;
            for (int k = 1 + rng() % 4; k; --k) w += char('a' + rng() % 3);
            o.words.push_back(w);
        }
        objects.push_back(o);
    }
    for (int round = 0; round < 3000; ++round) {
        Generator gen(rng, objects);
        std::string text;
        const std::vector<bool> truth = gen.Expression(text, 0);
        Ids expected;
        for (size_t i = 0; i < objects.size(); ++i)
            if (truth[i]) expected.insert(objects[i].id);

        const bool wide = round % 2;
        SearchNode *root = nullptr, *terms = nullptr;
        const std::u16string w(text.begin(), text.end());
        ASSERT_EQ(0u, wide ? ParseSearchExpressionWide(nullptr, w.c_str(), &root, &terms)
                           : ParseSearchExpression(nullptr, text.c_str(), &root, &terms))
            << text;
        for (int pass = 0; pass < 2; ++pass) { // the second pass after ClearResults
            FillTerms(terms, objects, wide);
            SearchNode::CombineResults(root);
            ASSERT_EQ(expected, ExpectedIds(root, universe)) << text;
            // The count of a search: the set's size, or the IDs issued minus it.
            const uint64_t size = UInt64AVLTree::CountNodes(root->results);
            // With 48 IDs issued and 6 in a complemented set, the search finds 42.
            EXPECT_EQ(expected.size(), root->complement ? universe - size : size);
            SearchNode::ClearResults(root);
            for (SearchNode* t = terms; t; t = t->nextTerm) EXPECT_EQ(nullptr, t->results);
            EXPECT_EQ(nullptr, root->results);
            EXPECT_EQ(0, root->complement);
        }
        SearchNode::DeleteTree(root);
    }
}

TEST(ExprCombine, AMegabyteOfTermsIsEvaluatedWithoutRecursion) {
    std::string text;
    // This gives 524288 terms joined by 524287 implicit ands, nested to the right. A call for each
    // level would exhaust an ordinary stack.
    for (size_t i = 0; i < (1u << 19); ++i) text += "a ";
    SearchNode *root = nullptr, *terms = nullptr;
    ASSERT_EQ(0u, ParseSearchExpression(nullptr, text.c_str(), &root, &terms));
    uint64_t id = 0;
    for (SearchNode* t = terms; t; t = t->nextTerm) {
        new UInt64AVLTree(&t->results, 7);
        // Every thousandth term also holds an ID of its own, such as 4000 in term 3000, so the
        // intersection has something to drop and ends as {7}.
        if (++id % 1000 == 0) new UInt64AVLTree(&t->results, 1000 + id);
    }
    SearchNode::CombineResults(root);
    EXPECT_FALSE(root->complement);
    EXPECT_EQ((Ids{7}), Keys(root->results));
    SearchNode::ClearResults(root);
    EXPECT_EQ(nullptr, root->results);
    // Deleting a tree whose sets are still filled frees them too.
    for (SearchNode* t = terms; t; t = t->nextTerm) new UInt64AVLTree(&t->results, 1);
    SearchNode::DeleteTree(root);

    // A deep left spine (nested groups) is walked without recursion as well.
    std::string deep = std::string(MAX_SEARCH_NESTING, '(');
    // Each piece closes one of the opened groups, so the tree grows down its first children. For
    // two levels the text is ((x) or y x) or y, and the last y stands at the top level, so its {7}
    // is the result although the x terms stay empty.
    for (uint32_t i = 0; i < MAX_SEARCH_NESTING; ++i) deep += "x) or y ";
    ASSERT_EQ(0u, ParseSearchExpression(nullptr, deep.c_str(), &root, &terms));
    for (SearchNode* t = terms; t; t = t->nextTerm)
        if (static_cast<const char*>(t->text)[0] == 'y') new UInt64AVLTree(&t->results, 7);
    SearchNode::CombineResults(root);
    EXPECT_EQ((Ids{7}), ExpectedIds(root, 10));
    SearchNode::DeleteTree(root);
}

} // namespace
