// Integrity checker of a memory file's record tree and space, over an image of the whole file.
// Tests call it after every operation they model and after every stop of a commit; debug builds
// call it after every commit of the record tree.  It reads the image only, and any image, however
// damaged, gives an answer.
//
// Checked: the end word lies within the image; every page lies between the header area and the
// end, is at least a record page long and is reached once; leaves at one depth, none empty,
// counts within the page's capacity, zero keys in the slots beyond the count; internal pages
// tagged as such with at least one separator; keys and separators ascending and within the
// separators of their parent; the leaf chain links the leaves in tree order; every record's size
// word holds its object and is a multiple of 8; free blocks carry the free marker and follow one
// another in ascending order; pages, records and free blocks never overlap and end at or before
// the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace integrity {

struct RecordTreeEntry {
    int64_t key;
    uint32_t transaction, length;
    uint64_t offset; // of the record's size word
};

struct RecordTreeReport {
    std::string error;                    // empty when the file is sound
    std::vector<RecordTreeEntry> entries; // in key order
    uint32_t depth = 0;                   // of the leaves, 0 for a root leaf or an empty tree
};

RecordTreeReport CheckRecordTree(const std::vector<uint8_t>& file, uint32_t indexCount);

} // namespace integrity
