// Helpers of the AVL tree tests: a structural checker and key buffers for the string trees.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace avl_test {

// Checks every node of a tree: balance equals the height of the right subtree minus that of
// the left and lies in -1..1, and the in-order walk ascends by key and, for equal keys, by
// address.  compare(a, b) orders two keys (<0, 0, >0).
template <class Node, class Compare> class Checker {
public:
    explicit Checker(Compare compare) : compare_(compare) {}

    ::testing::AssertionResult Check(const Node* root) {
        prev_ = nullptr;
        count_ = 0;
        error_.clear();
        height_ = Height(root, 0);
        if (!error_.empty()) return ::testing::AssertionFailure() << error_;
        return ::testing::AssertionSuccess();
    }

    size_t count() const { return count_; }
    int height() const { return height_; }

private:
    int Height(const Node* n, int depth) {
        if (!n || !error_.empty()) return 0;
        if (depth > 200) {
            error_ = "tree deeper than 200 levels (cycle?)";
            return 0;
        }
        int hl = Height(n->left, depth + 1);
        if (prev_) {
            int c = compare_(prev_->key, n->key);
            if (c > 0 || (c == 0 && reinterpret_cast<uintptr_t>(prev_) >= reinterpret_cast<uintptr_t>(n)))
                if (error_.empty()) error_ = "in-order walk out of order at node " + std::to_string(count_);
        }
        prev_ = n;
        ++count_;
        int hr = Height(n->right, depth + 1);
        if (n->balance != hr - hl && error_.empty())
            error_ =
                "balance " + std::to_string(n->balance) + " but heights differ by " + std::to_string(hr - hl);
        if ((n->balance < -1 || n->balance > 1) && error_.empty())
            error_ = "balance " + std::to_string(n->balance) + " out of range";
        return 1 + (hl > hr ? hl : hr);
    }

    Compare compare_;
    const Node* prev_ = nullptr;
    size_t count_ = 0;
    int height_ = 0;
    std::string error_;
};

template <class Node, class Compare>::testing::AssertionResult CheckTree(const Node* root, Compare compare) {
    Checker<Node, Compare> checker(compare);
    return checker.Check(root);
}

template <class K> int CompareValues(K a, K b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Heap copies of keys, as the string trees take ownership of them (new[]).
inline char* NewKey(const std::string& s) {
    char* p = new char[s.size() + 1];
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

inline char16_t* NewKey(const std::u16string& s) {
    char16_t* p = new char16_t[s.size() + 1];
    std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(char16_t));
    return p;
}

// A byte-string key with a u32 (or u64) total length in front of the bytes.
template <class Length> uint8_t* NewByteKey(const std::string& bytes) {
    Length total = static_cast<Length>(sizeof(Length) + bytes.size());
    uint8_t* p = new uint8_t[total];
    std::memcpy(p, &total, sizeof total);
    std::memcpy(p + sizeof total, bytes.data(), bytes.size());
    return p;
}

// The nodes of a tree in order.
template <class Node> std::vector<Node*> InOrder(Node* root) {
    std::vector<Node*> out;
    std::vector<Node*> stack;
    for (Node* n = root; n || !stack.empty();) {
        if (n) {
            stack.push_back(n);
            n = n->left;
        } else {
            n = stack.back();
            stack.pop_back();
            out.push_back(n);
            n = n->right;
        }
    }
    return out;
}

} // namespace avl_test
