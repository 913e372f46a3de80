// The label dictionary: interning, permanent entries, aliases and their release.
#include "script/value/labels.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Null when the text has no entry, so a test that expects one to survive asserts non-null before
// reading its count.
Label* Entry(WStrAVLTree* root, const char16_t* text) {
    return static_cast<Label*>(WStrAVLTree::Find(root, text));
}

// Frees whatever a test leaves interned, such as permanent entries, which no release removes.
struct Dictionary {
    WStrAVLTree* root = nullptr;
    ~Dictionary() { DeleteLabelPool(&root); }
};

TEST(Labels, InternTwiceSharesOneCopyUntilTheSecondRelease) {
    Dictionary d;
    // A local array has an address of its own, so the inequality below proves that the dictionary
    // stored a copy.
    char16_t text[] = u"name";
    const char16_t* first = InternLabel(&d.root, text);
    const char16_t* second = InternLabel(&d.root, u"name");
    EXPECT_EQ(first, second);
    EXPECT_NE(first, text);
    EXPECT_EQ(Entry(d.root, u"name")->count, 2);
    // The count goes from 2 to 1 and the entry stays; the next release takes it to 0 and removes
    // the only node, leaving a null root.
    ReleaseLabel(&d.root, first);
    ASSERT_NE(Entry(d.root, u"name"), nullptr);
    ReleaseLabel(&d.root, second);
    EXPECT_EQ(d.root, nullptr);
    ReleaseLabel(&d.root, u"name"); // not in the dictionary: harmless
    // Letter case makes two entries.
    InternLabel(&d.root, u"Key");
    InternLabel(&d.root, u"key");
    EXPECT_EQ(WStrAVLTree::CountNodes(d.root), 2u);
}

TEST(Labels, PermanentEntriesAreNeitherCountedNorReleased) {
    Dictionary d;
    char16_t producer[] = u"System";
    const char16_t* permanent = InternPermanentLabel(&d.root, producer);
    ASSERT_NE(permanent, nullptr);
    EXPECT_EQ(InternLabel(&d.root, u"System"), permanent);
    EXPECT_EQ(InternPermanentLabel(&d.root, u"System"), permanent);
    ReleaseLabel(&d.root, permanent);
    EXPECT_EQ(Entry(d.root, u"System")->count, -1);
    // The dictionary holds its own copy: the producer's text may go away.
    producer[0] = u'X';
    EXPECT_EQ(std::u16string(permanent), u"System");
}

TEST(Labels, AliasTurnsTheEntryPermanentAtTheLastRelease) {
    Dictionary d;
    const char16_t* dynamic = InternLabel(&d.root, u"field");
    char16_t pool[] = u"field";
    const char16_t* alias = InternPermanentLabel(&d.root, pool);
    EXPECT_NE(alias, dynamic);
    EXPECT_EQ(InternLabel(&d.root, u"field"), alias); // not counted
    EXPECT_EQ(Entry(d.root, u"field")->count, 1);
    ReleaseLabel(&d.root, alias); // the alias itself: nothing
    EXPECT_EQ(Entry(d.root, u"field")->count, 1);
    // The count drops from 1 to 0, but the entry has an alias, so it stays: the alias becomes its
    // key, the alias field is cleared and the count turns to -1, the permanent mark.
    ReleaseLabel(&d.root, dynamic);
    Label* entry = Entry(d.root, u"field");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->count, -1);
    EXPECT_EQ(entry->key, alias);
    EXPECT_EQ(entry->alias, nullptr);
}

TEST(Labels, InternedTextsFindTheirDictionary) {
    Dictionary d;
    const char16_t* a = InternLabel(&d.root, u"a");
    InternLabel(&d.root, u"b");
    // No root is passed, so the dictionary has to be found from the text alone; "b" shows that
    // only the one entry goes.
    ReleaseInternedText(a);
    EXPECT_EQ(Entry(d.root, u"a"), nullptr);
    EXPECT_NE(Entry(d.root, u"b"), nullptr);
}

} // namespace
