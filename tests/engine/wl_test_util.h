// Helpers of the list-index tests: a table with one list index over a table file of stored
// objects and an open session, and a checker that reads a word tree back through the page
// manager, verifying its shape on the way.
#pragma once

#include "index/searchexpr.h"
#include "index/wordlist.h"
#include "ixf_test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace wl_test {

using Q = CQuarnix;
using ixf_test::StoredEntry;
using key_test::FieldSpec;
using key_test::IndexSpec;
using key_test::Value;

// One list index (index 0) over the fields; binaryLength from its leading non-word segments.
struct ListTable {
    // The list stands at index 0 and the indexes of `more` follow from 1 on. Only the list kinds
    // among them get the maintenance flag, binary length and object limit set below; another kind
    // keeps what MakeTable gave it.
    ListTable(const std::string& what, std::vector<FieldSpec> fields, IndexSpec index,
              uint16_t maxObjects = 0, uint32_t flags = 0, std::vector<IndexSpec> more = {})
        : folder(what), record(ixf_test::MakeRecord(folder.path)) {
        std::vector<IndexSpec> indexes{index};
        indexes.insert(indexes.end(), more.begin(), more.end());
        table = key_test::MakeTable(fields, indexes, flags);
        for (size_t i = 0; i < indexes.size(); ++i) {
            Q::SchemaIndex& d = table->schema->indexes[i];
            if (d.type != Q::A_LIST && d.type != Q::W_LIST) continue;
            uint16_t binary = 0;
            // Adds up field lengths until the first token segment. An ARRAY of length 3 ahead of
            // the word field gives 3, and a list whose first segment is the token gives 0.
            for (uint16_t s = 0; s < d.segmentTotal && !(d.segments[s].mode & Q::TOKEN_FIELD); ++s)
                binary += static_cast<uint16_t>(table->schema->fields[d.segments[s].field].length);
            d.flags = Q::COMMIT_MAINTAINED;
            d.binaryLength = binary;
            d.maxObjects = maxObjects;
        }
    }

    // Writes the table file with the stored objects (ID i + 1 for entry i) and opens the files;
    // the index file is built from the stored objects (the list kinds through their maintenance).
    uint64_t Open(const std::vector<StoredEntry>& entries) {
        // The file must be there before OpenDataFile, which asks for OPEN_EXISTING. The header
        // stays in a member because the session is handed its address.
        tableHeader = ixf_test::WriteTableFile(folder.File("keys.qst"), *table, entries);
        const std::u16string path = ixf_test::Wide(folder.File("keys.qst"));
        EXPECT_EQ(OpenDataFile(path.c_str(), OPEN_EXISTING, &table->tableFile), 0u);
        session = std::make_unique<ixf_test::Session>(record.get(), table.get());
        return session->Open(true, &tableHeader);
    }

    std::vector<uint8_t> Object(const std::vector<Value>& values, uint64_t id) const {
        return key_test::MakeObject(*table, values, id);
    }

    // Valid only after Open, which creates the session; until then the pointer is null.
    AtomicManager& Manager() { return session->manager; }

    ixf_test::Folder folder;
    std::unique_ptr<MetaData> record;
    std::unique_ptr<Table> table;
    TableHeader_tag tableHeader{};
    std::unique_ptr<ixf_test::Session> session;
};

// A word entry as bytes: prefix, word, terminator.
inline std::string Entry(const std::string& prefix, const std::string& word, bool wide) {
    // The prefix goes in byte for byte in both widths and only the word is widened. A three-byte
    // prefix with the word "ab" gives 3 + 2 + 1 = 6 bytes narrow and 3 + 4 + 2 = 9 bytes wide.
    std::string e = prefix;
    if (!wide) return e + word + std::string(1, '\0');
    for (unsigned char c : word) {
        e.push_back(static_cast<char>(c));
        e.push_back('\0');
    }
    return e + std::string(2, '\0');
}

struct Word {
    std::string entry;
    // With the top bit set the slot stands for a single object and `objects` stays empty;
    // otherwise it is the offset of the first page of an object list.
    uint64_t slot;
    std::set<uint64_t> objects; // of a list slot
};

// Reads a word tree back: every entry in order with its slot, checking on the way that pages
// are sound and whole multiples of pageSize, that free bytes and gaps are as recorded, that keys
// ascend and lie in their routing range, that every leaf is at the same depth and that the leaf
// chain links the leaves in order.  List slots are followed through their pages.
class TreeChecker {
public:
    // The root is taken here and not in Read, so a checker must be made after the changes it is to
    // see.
    TreeChecker(AtomicManager& manager, const Table& table, uint32_t index, uint32_t pageSize)
        : manager_(manager), pageSize_(pageSize), wideIds_(table.schema->flags & Q::USE_64BIT_OBJECT_IDS) {
        const Q::SchemaIndex& d = table.schema->indexes[index];
        shape_ = {d.binaryLength, d.type == Q::W_LIST ? 2u : 1u};
        root_ = manager.indexRoots[index];
    }

    std::vector<Word> Read() {
        words_.clear();
        leaves_.clear();
        leafDepth_ = -1;
        if (root_) Walk(root_, 0, nullptr, nullptr);
        // Walk goes through the slots from left to right, so leaves_ is in key order and its
        // neighbours are the expected links. The first leaf must have 0 before it and the last one
        // 0 after it.
        for (size_t i = 0; i < leaves_.size(); ++i) {
            const std::vector<uint8_t> leaf = Page(leaves_[i]);
            EXPECT_EQ(wordlist::Previous(leaf.data()), i ? leaves_[i - 1] : 0) << "leaf " << leaves_[i];
            EXPECT_EQ(wordlist::Next(leaf.data()), i + 1 < leaves_.size() ? leaves_[i + 1] : 0)
                << "leaf " << leaves_[i];
        }
        // Covers the borders between leaves as well, and being strict it also catches an entry
        // stored twice.
        for (size_t i = 1; i < words_.size(); ++i)
            EXPECT_LT(Compare(words_[i - 1].entry, words_[i].entry), 0) << "entries out of order at " << i;
        return words_;
    }

    // Returns a copy, made before the free so that it does not matter whether image points into
    // buffer. A read that yields no image gives an empty vector. EXPECT is used because a fatal
    // assertion needs a function returning void.
    std::vector<uint8_t> Page(uint64_t offset) {
        uint8_t* image = nullptr;
        uint8_t* buffer = nullptr;
        uint32_t capacity = 0;
        EXPECT_EQ(manager_.ReadPage(false, offset, &image, &buffer, &capacity), 0u) << "page at " << offset;
        std::vector<uint8_t> out;
        if (image) out.assign(image, image + wordlist::Length(image));
        std::free(buffer);
        return out;
    }

    size_t PageCount() const { return pages_; }
    size_t EmptyNodes() const { return emptyNodes_; }

private:
    // CompareEntry takes b twice, as the whole entry and as its word alone, which begins after the
    // binary prefix. b must be at least as long as the prefix, or substr throws.
    int Compare(const std::string& a, const std::string& b) const {
        std::string word = b.substr(shape_.prefix);
        return wordlist::CompareEntry(reinterpret_cast<const uint8_t*>(a.data()), shape_,
                                      reinterpret_cast<const uint8_t*>(b.data()),
                                      reinterpret_cast<const uint8_t*>(word.data()));
    }

    // low is inclusive, high is exclusive, and null leaves that side open. A failed ASSERT leaves
    // only this call, so the caller still walks its other slots.
    void Walk(uint64_t offset, int depth, const std::string* low, const std::string* high) {
        // Keeps a page that leads back to one of its ancestors from recursing without end.
        ASSERT_LT(depth, 40) << "tree too deep";
        const std::vector<uint8_t> page = Page(offset);
        ASSERT_FALSE(page.empty());
        const uint8_t* p = page.data();
        ++pages_;
        // Has to pass before entries are read, because the loops below rely on the counts and
        // sizes recorded in the page.
        ASSERT_TRUE(wordlist::PageIsSound(p, static_cast<uint32_t>(page.size()), shape_))
            << "page " << offset;
        EXPECT_EQ(wordlist::Length(p) % pageSize_, 0u)
            << "page " << offset << " length " << wordlist::Length(p);
        const uint32_t gapStart = wordlist::EntriesEnd(p);
        const uint32_t gapEnd = gapStart + wordlist::Free(p);
        for (uint32_t i = gapStart; i < gapEnd; ++i)
            ASSERT_EQ(p[i], 0) << "gap byte at " << i << " of " << offset;
        std::vector<std::string> entries;
        const uint8_t* at = p + wordlist::EntriesStart(p);
        for (uint32_t i = 0; i < wordlist::Count(p); ++i) {
            const uint32_t size = wordlist::EntrySize(at, p + gapStart, shape_);
            entries.emplace_back(reinterpret_cast<const char*>(at), size);
            at += size;
        }
        for (const std::string& e : entries) {
            if (low) {
                EXPECT_GE(Compare(e, *low), 0) << "entry below its routing range in " << offset;
            }
            if (high) {
                EXPECT_LT(Compare(e, *high), 0) << "entry above its routing range in " << offset;
            }
        }
        if (wordlist::IsLeaf(p)) {
            if (leafDepth_ < 0) leafDepth_ = depth;
            EXPECT_EQ(depth, leafDepth_) << "leaves at different depths";
            EXPECT_TRUE(depth == 0 || !entries.empty()) << "empty leaf " << offset;
            leaves_.push_back(offset);
            for (uint32_t i = 0; i < entries.size(); ++i) {
                Word w{entries[i], wordlist::Slot(p, i), {}};
                if (!(w.slot >> 63)) w.objects = List(w.slot);
                words_.push_back(std::move(w));
            }
            return;
        }
        // A node without entries still has one slot and is walked through below, so it is counted
        // here and not failed.
        if (depth > 0 && entries.empty()) ++emptyNodes_;
        for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(Compare(entries[i - 1], entries[i]), 0);
        // A node with n entries has n + 1 slots. With entries k0 and k1 the children cover low to
        // k0, k0 to k1 and k1 to high, each with its lower end included.
        for (uint32_t j = 0; j <= entries.size(); ++j) {
            const std::string* l = j ? &entries[j - 1] : low;
            const std::string* h = j < entries.size() ? &entries[j] : high;
            Walk(wordlist::Slot(p, j), depth + 1, l, h);
        }
    }

    std::set<uint64_t> List(uint64_t offset) {
        std::set<uint64_t> ids;
        const uint32_t width = wideIds_ ? 8 : 4;
        // The limit ends the loop when a chain of pages runs in a circle.
        for (int guard = 0; offset && guard < 100000; ++guard) {
            const std::vector<uint8_t> page = Page(offset);
            EXPECT_FALSE(page.empty());
            if (page.empty()) break;
            EXPECT_EQ(wordlist::Tag(page.data()), PAGE_TAG_OBJECT_LIST);
            EXPECT_EQ(page.size(), pageSize_) << "list page " << offset;
            const uint32_t c = wordlist::Count(page.data());
            EXPECT_GT(c, 0u) << "empty list page " << offset;
            for (uint32_t j = 0; j < c; ++j) {
                const uint8_t* at = page.data() + OBJECT_LIST_ENTRIES + j * width;
                const uint64_t id = width == 8 ? wordlist::Get64(at) : wordlist::Get32(at);
                // ids spans the whole chain, so an object held on two different pages fails too.
                EXPECT_TRUE(ids.insert(id).second) << "object " << id << " twice in a list";
            }
            // The tail after the last ID must be zero: three IDs of 4 bytes leave it starting 12
            // bytes after OBJECT_LIST_ENTRIES.
            for (size_t j = OBJECT_LIST_ENTRIES + c * width; j < page.size(); ++j)
                EXPECT_EQ(page[j], 0) << "list page " << offset << " byte " << j;
            offset = wordlist::ListNext(page.data());
        }
        ++lists_;
        return ids;
    }

    AtomicManager& manager_;
    uint32_t pageSize_;
    bool wideIds_;
    wordlist::Shape shape_{};
    uint64_t root_ = 0;
    std::vector<Word> words_;
    std::vector<uint64_t> leaves_;
    int leafDepth_ = -1;
    size_t pages_ = 0;
    size_t lists_ = 0;
    size_t emptyNodes_ = 0;
};

} // namespace wl_test
