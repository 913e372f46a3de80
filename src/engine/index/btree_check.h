// Integrity checkers of the paged files: the structure of a B+Tree and the tiling of a file's
// space.  They read through a page manager, so that held memory-file pages and index-file
// shadows are seen as the engine sees them, and verify independently of the engine's own page
// code.  The tests call them after every operation they model, and debug builds run CheckBTree
// over every B+Tree after each index-file commit; they change nothing, allocate only for their
// report, and answer for any page, however damaged.
//
// CheckBTree: known tags, lengths that hold their counts, variable free-word counts and key
// walks, zero bytes wherever no entry lies, keys ascending within every page, the keys of child
// j within its separators, one depth for all leaves, a leaf chain that follows the tree's order
// with symmetric previous/next links, and no page reached twice.  It collects the entries and
// the pages it visited.
//
// CheckSpace: a file's header area, the pages of its trees and its free chain (the manager's
// loaded part, then the rest on disk) tile the file up to its end with no gap and no overlap.
#pragma once

#include "core/atomic.h"

#include <cstdint>
#include <string>
#include <vector>

namespace integrity {

using Key = std::vector<uint32_t>;

struct TreeShape {
    bool variable = false;
    uint32_t keyWords = 2; // the descriptor's length
    uint32_t idShift = 2;  // 2: 32-bit object IDs, 3: 64-bit
};

struct Entry {
    Key key;
    uint64_t id;
    bool operator==(const Entry&) const = default;
};

struct PageExtent {
    uint64_t offset;
    uint64_t length;
};

struct TreeReport {
    std::string error; // empty when the tree is sound
    std::vector<Entry> entries;
    std::vector<PageExtent> pages;
    uint32_t height = 0; // levels, 0 for an empty tree
    uint32_t leaves = 0;
    std::vector<uint64_t> leafOffsets; // in key order
    std::vector<uint32_t> leafCounts;
    std::vector<uint32_t> leafLengths;
    uint32_t rootCount = 0;
};

// Key order of the engine, written independently: fixed keys word by word; variable keys by
// their content words, a proper prefix first.
int CompareKeys(const TreeShape& shape, const uint32_t* a, const uint32_t* b);

struct KeyLess {
    TreeShape shape;
    bool operator()(const Key& a, const Key& b) const { return CompareKeys(shape, a.data(), b.data()) < 0; }
};

// Walks the tree at root in the manager's memory-file space (memory) or index-file space.
TreeReport CheckBTree(AtomicManager* manager, bool memory, uint64_t root, const TreeShape& shape);

// The free blocks of a space as the manager sees them: its loaded chain, then the rest of the
// chain on disk.
std::vector<PageExtent> FreeBlocks(AtomicManager* manager, bool memory, std::string* error);

// Header area, tree pages and free blocks tile [0, end) exactly.  Empty when they do.
std::string CheckSpace(AtomicManager* manager, bool memory, uint64_t headerArea,
                       const std::vector<PageExtent>& pages);

} // namespace integrity
