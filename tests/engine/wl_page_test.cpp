// Page operations of the list indexes on page images: leaf and node insertion, removal with
// both side flags, joins in both directions, prefixes with zero bytes and wide entries at odd
// offsets, and the damaged-page and no-room answers.
#include "index/wordlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace wordlist;

std::vector<uint8_t> NewPage(uint16_t tag, uint32_t length) {
    std::vector<uint8_t> p(length, 0);
    Put32(p.data(), length);
    Put16(p.data() + 4, tag);
    SetFree(p.data(), length - (tag == PAGE_TAG_LEAF ? WORD_LEAF_ENTRIES : WORD_NODE_ENTRIES + 8));
    return p;
}

// Entries of a page as strings, in order.
std::vector<std::string> Entries(const std::vector<uint8_t>& page, const Shape& shape) {
    std::vector<std::string> out;
    const uint8_t* p = page.data();
    EXPECT_TRUE(PageIsSound(p, static_cast<uint32_t>(page.size()), shape));
    const uint8_t* at = p + EntriesStart(p);
    for (uint32_t i = 0; i < Count(p); ++i) {
        const uint32_t size = EntrySize(at, p + EntriesEnd(p), shape);
        out.emplace_back(reinterpret_cast<const char*>(at), size);
        at += size;
    }
    for (uint32_t i = EntriesEnd(p); i < EntriesEnd(p) + Free(p); ++i) EXPECT_EQ(p[i], 0) << "gap byte " << i;
    return out;
}

std::string E(const std::string& prefix, const std::string& word) {
    return prefix + word + std::string(1, '\0');
}

TEST(WordPage, LeafInsertOrdersEntriesAndSlots) {
    std::vector<uint8_t> leaf = NewPage(PAGE_TAG_LEAF, 256);
    ASSERT_EQ(AsciiListInsertWordParts(nullptr, leaf.data(), nullptr, 0, "m", 1), 0u);
    EXPECT_EQ(leaf[WORD_LEAF_ENTRIES], 'm');
    EXPECT_EQ(Get64(leaf.data() + 248), 1u | SINGLE_OBJECT_SLOT); // the first slot is the last 8 bytes
    ASSERT_EQ(AsciiListInsertWordParts(nullptr, leaf.data(), nullptr, 0, "a", 2), 0u);
    ASSERT_EQ(AsciiListInsertWordParts(nullptr, leaf.data(), nullptr, 0, "z", 3), 0u);
    ASSERT_EQ(AsciiListInsertWordParts(nullptr, leaf.data(), nullptr, 0, "m", 4), 0u); // equal: after
    const Shape shape{0, 1};
    EXPECT_EQ(Entries(leaf, shape),
              (std::vector<std::string>{E("", "a"), E("", "m"), E("", "m"), E("", "z")}));
    const uint64_t slots[] = {2, 1, 4, 3};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Slot(leaf.data(), i), slots[i] | SINGLE_OBJECT_SLOT);
    EXPECT_EQ(Free(leaf.data()), 256u - 28 - 8 - 32);

    // Removing the first entry moves every slot 8 bytes towards the page end; removing the last
    // zeroes its slot and bytes.
    ASSERT_EQ(AsciiListRemoveEntry(nullptr, leaf.data(), 0, WORD_LEAF_ENTRIES, 0, false), 0u);
    EXPECT_EQ(Slot(leaf.data(), 0), 1u | SINGLE_OBJECT_SLOT);
    ASSERT_EQ(AsciiListRemoveEntry(nullptr, leaf.data(), 0, WORD_LEAF_ENTRIES + 4, 2, false), 0u);
    EXPECT_EQ(Entries(leaf, shape), (std::vector<std::string>{E("", "m"), E("", "m")}));
    EXPECT_EQ(Get64(leaf.data() + 256 - 24), 0u);
    EXPECT_EQ(Free(leaf.data()), 256u - 28 - 4 - 16);
}

TEST(WordPage, PrefixesWithZerosAndWideEntriesAtOddOffsets) {
    // binaryLength 3 with zero bytes: the prefix is skipped by count, never scanned.
    const Shape narrow{3, 1};
    std::vector<uint8_t> leaf = NewPage(PAGE_TAG_LEAF, 256);
    const uint8_t p1[] = {0, 0, 1}, p0[] = {0, 0, 0};
    ASSERT_EQ(AsciiListInsertWordParts(nullptr, leaf.data(), p1, 3, "a", 1), 0u);
    ASSERT_EQ(AsciiListInsertWordParts(nullptr, leaf.data(), p0, 3, "zz", 2), 0u);
    ASSERT_EQ(AsciiListInsertWordParts(nullptr, leaf.data(), p1, 3, "", 3), 0u);
    EXPECT_EQ(Entries(leaf, narrow),
              (std::vector<std::string>{E(std::string("\0\0\0", 3), "zz"), E(std::string("\0\0\1", 3), ""),
                                        E(std::string("\0\0\1", 3), "a")}));

    // A Wide List entry with binaryLength 1 starts its units at an odd offset.
    const Shape wide{1, 2};
    std::vector<uint8_t> w = NewPage(PAGE_TAG_LEAF, 256);
    const uint8_t q[] = {7};
    ASSERT_EQ(WideListInsertWordParts(nullptr, w.data(), q, 1, u"\u0101b", 1), 0u);
    ASSERT_EQ(WideListInsertWordParts(nullptr, w.data(), q, 1, u"\u0101a", 2), 0u);
    ASSERT_EQ(WideListInsertWordParts(nullptr, w.data(), q, 1, u"b", 3), 0u); // 'b' < U+0101
    const std::vector<std::string> entries = Entries(w, wide);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], std::string("\7b\0\0\0", 5));
    EXPECT_EQ(entries[1], std::string("\7\1\1a\0\0\0", 7));
    EXPECT_EQ(entries[2], std::string("\7\1\1b\0\0\0", 7));
    EXPECT_EQ(Slot(w.data(), 1), 2u | SINGLE_OBJECT_SLOT);
}

TEST(WordPage, NodeInsertAndRemoveFollowTheSideFlag) {
    const Shape shape{0, 1};
    const std::string f = E("", "f"), t = E("", "t"), m = E("", "m");
    auto children = [](const std::vector<uint8_t>& node) {
        std::vector<uint64_t> out;
        for (uint32_t j = 0; j <= Count(node.data()); ++j) out.push_back(Slot(node.data(), j));
        return out;
    };
    for (const bool left : {true, false}) {
        std::vector<uint8_t> node = NewPage(PAGE_TAG_INTERNAL, 256);
        SetSlot(node.data(), 0, 1);
        ASSERT_EQ(AsciiListInsertWord(nullptr, node.data(), 0, reinterpret_cast<const uint8_t*>(f.data()), 2,
                                      false),
                  0u);
        ASSERT_EQ(AsciiListInsertWord(nullptr, node.data(), 0, reinterpret_cast<const uint8_t*>(t.data()), 3,
                                      false),
                  0u);
        // "m" with child 9 as its left neighbour, or as its right one.
        ASSERT_EQ(
            AsciiListInsertWord(nullptr, node.data(), 0, reinterpret_cast<const uint8_t*>(m.data()), 9, left),
            0u);
        EXPECT_EQ(Entries(node, shape), (std::vector<std::string>{f, m, t}));
        EXPECT_EQ(children(node),
                  left ? (std::vector<uint64_t>{1, 9, 2, 3}) : (std::vector<uint64_t>{1, 2, 9, 3}));
        // Removing separator 1 ("m" at 14): with the flag set its left child goes, else its right one.
        for (const bool removeLeft : {true, false}) {
            std::vector<uint8_t> copy = node;
            ASSERT_EQ(AsciiListRemoveEntry(nullptr, copy.data(), 0, WORD_NODE_ENTRIES + 2, 1, removeLeft),
                      0u);
            std::vector<uint64_t> expected = children(node);
            expected.erase(expected.begin() + (removeLeft ? 1 : 2));
            EXPECT_EQ(children(copy), expected);
            EXPECT_EQ(Entries(copy, shape), (std::vector<std::string>{f, t}));
            EXPECT_EQ(Get64(copy.data() + 256 - 32), 0u);
        }
    }
    // The last separator removed with the flag set: the last child moves down one place.
    std::vector<uint8_t> node = NewPage(PAGE_TAG_INTERNAL, 256);
    SetSlot(node.data(), 0, 1);
    ASSERT_EQ(
        AsciiListInsertWord(nullptr, node.data(), 0, reinterpret_cast<const uint8_t*>(f.data()), 2, false),
        0u);
    ASSERT_EQ(AsciiListRemoveEntry(nullptr, node.data(), 0, WORD_NODE_ENTRIES, 0, true), 0u);
    EXPECT_EQ(children(node), (std::vector<uint64_t>{2}));
}

TEST(WordPage, JoinsInBothDirections) {
    const Shape shape{0, 1};
    for (const bool intoLeft : {true, false}) {
        std::vector<uint8_t> l = NewPage(PAGE_TAG_LEAF, 256), r = NewPage(PAGE_TAG_LEAF, 256);
        SetPrevious(l.data(), 100);
        SetNext(l.data(), 200);
        SetPrevious(r.data(), 300);
        SetNext(r.data(), 400);
        ASSERT_EQ(AsciiListInsertWordParts(nullptr, l.data(), nullptr, 0, "a", 1), 0u);
        ASSERT_EQ(AsciiListInsertWordParts(nullptr, l.data(), nullptr, 0, "b", 2), 0u);
        ASSERT_EQ(AsciiListInsertWordParts(nullptr, r.data(), nullptr, 0, "c", 3), 0u);
        ASSERT_EQ(AsciiListMergePages(nullptr, l.data(), r.data(), nullptr, 0, intoLeft), 0u);
        const std::vector<uint8_t>& s = intoLeft ? l : r;
        EXPECT_EQ(Entries(s, shape), (std::vector<std::string>{E("", "a"), E("", "b"), E("", "c")}));
        for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Slot(s.data(), i), (i + 1) | SINGLE_OBJECT_SLOT);
        EXPECT_EQ(Previous(s.data()), intoLeft ? 100u : 100u);
        EXPECT_EQ(Next(s.data()), intoLeft ? 400u : 400u);
    }
    // Nodes take the separator between the two runs.
    for (const bool intoLeft : {true, false}) {
        std::vector<uint8_t> l = NewPage(PAGE_TAG_INTERNAL, 256), r = NewPage(PAGE_TAG_INTERNAL, 256);
        const std::string b = E("", "b"), d = E("", "d"), c = E("", "c");
        SetSlot(l.data(), 0, 1);
        ASSERT_EQ(
            AsciiListInsertWord(nullptr, l.data(), 0, reinterpret_cast<const uint8_t*>(b.data()), 2, false),
            0u);
        SetSlot(r.data(), 0, 3);
        ASSERT_EQ(
            AsciiListInsertWord(nullptr, r.data(), 0, reinterpret_cast<const uint8_t*>(d.data()), 4, false),
            0u);
        ASSERT_EQ(AsciiListMergePages(nullptr, l.data(), r.data(), reinterpret_cast<const uint8_t*>(c.data()),
                                      0, intoLeft),
                  0u);
        const std::vector<uint8_t>& s = intoLeft ? l : r;
        EXPECT_EQ(Entries(s, shape), (std::vector<std::string>{b, c, d}));
        for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(Slot(s.data(), j), j + 1);
    }
}

TEST(WordPage, DamagedOrFullPagesAreRefused) {
    std::vector<uint8_t> leaf = NewPage(PAGE_TAG_LEAF, 64);
    ASSERT_EQ(AsciiListInsertWordParts(nullptr, leaf.data(), nullptr, 0, "abcdefghijklmnopqrst", 1), 0u);
    // No room for another entry and slot.
    EXPECT_EQ(AsciiListInsertWordParts(nullptr, leaf.data(), nullptr, 0, "q", 2), 122u);
    // Free bytes larger than the page: the layout is refused and nothing changes.
    std::vector<uint8_t> before = leaf;
    SetFree(leaf.data(), 1000);
    EXPECT_EQ(AsciiListInsertWordParts(nullptr, leaf.data(), nullptr, 0, "a", 2), 1392u);
    // An entry without terminator inside the entry area.
    leaf = before;
    leaf[WORD_LEAF_ENTRIES + 20] = 'x';
    EXPECT_EQ(AsciiListInsertWordParts(nullptr, leaf.data(), nullptr, 0, "z", 2), 1392u);
    EXPECT_FALSE(PageIsSound(leaf.data(), 64, Shape{0, 1}));
    // A join whose survivor lacks the room changes nothing.
    std::vector<uint8_t> other = before;
    std::vector<uint8_t> copy = before;
    EXPECT_EQ(AsciiListMergePages(nullptr, copy.data(), other.data(), nullptr, 0, true), 122u);
    EXPECT_EQ(copy, before);
}

} // namespace
