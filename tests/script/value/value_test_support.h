// Helpers of the script value tests: a checker of both element trees of a structure, and
// short builders.
#pragma once

#include "script/value/element_tree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace value_test {

inline std::u16string Text(const char16_t* s) {
    return s ? std::u16string(s) : std::u16string(u"<null>");
}

// Checks both trees of a structure: balances equal the height differences and lie in -1..+1,
// the in-order walks ascend strictly, every entered label belongs to an element of the index
// tree, and no element index reaches the next free index.
class TreeChecker {
public:
    ::testing::AssertionResult Check(const TVariable& s) {
        error_.clear();
        indexes_.clear();
        labelled_.clear();
        IndexHeight(value::IndexRoot(&s), 0);
        const TVariable* previous = nullptr;
        LabelHeight(value::LabelRoot(&s), 0, &previous);
        for (int64_t i : indexes_)
            if (i >= s.length && s.length != INT64_MAX) Fail("index " + std::to_string(i) + " not below the next free index");
        for (const TVariable* e : labelled_)
            if (FindElementByIndex(value::IndexRoot(&s), e->index) != e) Fail("labelled element missing from the index tree");
        if (!error_.empty()) return ::testing::AssertionFailure() << error_;
        return ::testing::AssertionSuccess();
    }
    const std::vector<int64_t>& indexes() const { return indexes_; }

private:
    void Fail(const std::string& what) {
        if (error_.empty()) error_ = what;
    }
    int IndexHeight(const TVariable* n, int depth) {
        if (!n || depth > 200) return 0;
        int left = IndexHeight(n->indexLeft, depth + 1);
        if (!indexes_.empty() && indexes_.back() >= n->index) Fail("index order broken at " + std::to_string(n->index));
        indexes_.push_back(n->index);
        int right = IndexHeight(n->indexRight, depth + 1);
        if (n->indexBalance != right - left || n->indexBalance < -1 || n->indexBalance > 1)
            Fail("index balance wrong at " + std::to_string(n->index));
        return 1 + (left > right ? left : right);
    }
    int LabelHeight(const TVariable* n, int depth, const TVariable** previous) {
        if (!n || depth > 200) return 0;
        int left = LabelHeight(n->labelLeft, depth + 1, previous);
        if (*previous && CompareLabels((*previous)->label, n->label) >= 0) Fail("label order broken");
        *previous = n;
        labelled_.push_back(n);
        int right = LabelHeight(n->labelRight, depth + 1, previous);
        if (n->labelBalance != right - left || n->labelBalance < -1 || n->labelBalance > 1) Fail("label balance wrong");
        return 1 + (left > right ? left : right);
    }
    std::string error_;
    std::vector<int64_t> indexes_;
    std::vector<const TVariable*> labelled_;
};

// The indexes of a structure in order.
inline std::vector<int64_t> Indexes(const TVariable& s) {
    std::vector<int64_t> out;
    for (TVariable* e = FirstElementByIndex(value::IndexRoot(&s)); e; e = NextElementByIndex(value::IndexRoot(&s), e->index))
        out.push_back(e->index);
    return out;
}

// The entered labels of a structure in label order.
inline std::vector<std::u16string> Labels(const TVariable& s) {
    std::vector<std::u16string> out;
    for (const char16_t* l = s.FirstLabel(); l; l = s.NextLabel(l)) out.push_back(l);
    return out;
}

} // namespace value_test
