// libFuzzer target of the search-expression parser and evaluator, and of the word splitting.
//
// The first byte chooses the width and the splitter's flags; the rest is the text.  A parsed
// tree is checked (the term chain visits every term of the tree once, in order; operators carry
// an operator kind, terms a match kind), its terms are matched against the words that the
// splitter cuts from the same text and filled with object IDs, and the tree is evaluated,
// cleared, evaluated again and deleted.  Any crash, leak, sanitizer report or failed check
// (abort) is a finding.
#include "core/metadata.h"
#include "core/result.h"
#include "index/searchexpr.h"
#include "index/wordsplit.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// The terms of a tree in order, walked with a stack of our own.
void Leaves(SearchNode* root, std::vector<SearchNode*>* out) {
    std::vector<SearchNode*> stack;
    if (root) stack.push_back(root);
    while (!stack.empty()) {
        SearchNode* n = stack.back();
        stack.pop_back();
        if (n->text) {
            Check(n->kind >= MATCH_CONTAINS && n->kind <= MATCH_EXACT && !n->first && !n->second);
            out->push_back(n);
            continue;
        }
        Check(n->kind >= SEARCH_AND && n->kind <= SEARCH_XOR && n->first && n->second && !n->nextTerm);
        stack.push_back(n->second);
        stack.push_back(n->first);
    }
}

struct Words {
    std::vector<std::vector<uint8_t>> list; // each word's bytes (UTF-16 words at odd offsets)
    bool wide;
};

uint32_t Keep(void* context, const void* word, size_t units) {
    auto* w = static_cast<Words*>(context);
    const uint8_t* bytes = static_cast<const uint8_t*>(word);
    std::vector<uint8_t> copy;
    if (w->wide) {
        copy.assign(1, 0); // odd offset, as in word pages
        copy.insert(copy.end(), bytes, bytes + 2 * units);
        copy.push_back(0);
        copy.push_back(0);
    } else {
        copy.assign(bytes, bytes + units);
    }
    w->list.push_back(std::move(copy));
    return w->list.size() >= 64 ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    const bool wide = control & 1;
    const uint8_t flags = control & 0xCC; // class and case bits
    ++data;
    --size;

    MetaData record;
    SearchNode *root = nullptr, *terms = nullptr;
    uint64_t r;
    WordText text{};
    std::vector<char16_t> wideText;
    std::vector<char> narrowText;
    if (wide) {
        wideText.resize(size / 2 + 1);
        std::memcpy(wideText.data(), data, size / 2 * 2);
        wideText[size / 2] = 0;
        r = ParseSearchExpressionWide(&record, wideText.data(), &root, &terms);
        text = {data, data + size, true};
    } else {
        narrowText.assign(data, data + size);
        narrowText.push_back(0);
        r = ParseSearchExpression(&record, narrowText.data(), &root, &terms);
        text = {data, data + size, false};
    }

    // The splitter over the same bytes, in the width of the text and converted to the other.
    Words words{{}, wide};
    const uint32_t cut = VisitFoldedWords(&record, 4, flags, text, wide, Keep, &words);
    Check(cut == 0 || cut == 1);
    for (const auto& w : words.list) Check(wide ? w.size() >= 5 : !w.empty());
    Words other{{}, !wide};
    const uint32_t converted = VisitFoldedWords(&record, 5, flags, text, !wide, Keep, &other);
    Check(converted == 0 || converted == 1);
    if (cut == 0 && converted == 0) Check(words.list.size() == other.list.size());

    if (r != 0) {
        Check(r == EngineResult(ENGINE_INVALID_SEARCH) && !root && !terms && record.errorText);
        return 0;
    }
    std::vector<SearchNode*> leaves;
    Leaves(root, &leaves);
    size_t i = 0;
    for (SearchNode* t = terms; t; t = t->nextTerm, ++i) Check(i < leaves.size() && leaves[i] == t);
    Check(i == leaves.size() && i > 0);

    for (int pass = 0; pass < 2; ++pass) {
        uint64_t id = 0;
        for (SearchNode* t = terms; t; t = t->nextTerm, ++id) {
            for (size_t k = 0; k < words.list.size(); ++k) {
                const auto& w = words.list[k];
                const bool match = wide ? t->MatchWordWide(w.data() + 1)
                                        : t->MatchWord(reinterpret_cast<const char*>(w.data()),
                                                       reinterpret_cast<const char*>(w.data() + w.size()));
                if (wide) {
                    Check(match == t->MatchWordWideRange(w.data() + 1, w.data() + w.size()));
                }
                if (match && !UInt64AVLTree::Find(t->results, k)) new UInt64AVLTree(&t->results, k);
            }
            if (id % 3 == 0 && !UInt64AVLTree::Find(t->results, 100 + id % 7))
                new UInt64AVLTree(&t->results, 100 + id % 7);
        }
        SearchNode::CombineResults(root);
        for (SearchNode* t = terms; t; t = t->nextTerm) Check(t != root ? !t->results : true);
        SearchNode::ClearResults(root);
        Check(!root->results && !root->complement);
    }
    SearchNode::DeleteTree(root);
    return 0;
}
