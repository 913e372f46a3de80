// CQuarnix::SearchIndex through the exported calls, for every index kind, against a
// brute-force model over the same objects: committed ones, and ones the transaction added,
// rewrote and deleted.  Then the argument checks, merging, a failed search after a good one,
// and locking the objects found: against another handle, another CQuarnix of the process, and
// a live and a killed child process.
#include "core/atomic.h"
#include "core/keypool.h"
#include "core/memfile.h"
#include "core/table.h"
#include "core/controlfile.h"
#include "engine/core_test_util.h"
#include "engine/ctl_test_util.h"
#include "engine/key_test_support.h"
#include "engine/table_test_util.h"
#include "format/tablefile_format.h"
#include "index/btree.h"
#include "index/cursor.h"
#include "index/indexfile.h"
#include "index/spatial.h"
#include "platform/testhooks.h"
#include "table/objectlocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ctl_test;
using key_test::Value;
using table_test::SchemaSpec;
using Q = CQuarnix;

// Index numbers (from 1) of the search table.
enum : uint32_t { BOXES = 1, TIMES, WORDS, WIDE_WORDS, SHAPES, TEXT_KEYS, INDEX_COUNT = TEXT_KEYS };

using table_test::HasWord;
using table_test::VOCABULARY;
using table_test::Widen;

// The plain values of one object, from which both the stored object and the model's expected
// results are made. box holds the low corner (x, y) and then the high one, and from is not above
// to, so the model can test overlap without sorting.
struct IndexItem {
    int32_t box[4];
    uint32_t from, to;
    std::string text;
    std::vector<std::pair<int32_t, int32_t>> points;
};

// Builds a point pattern, used both as a stored field and as a search argument: a 4-byte length
// that counts itself, then x and y of each point in 4 bytes each. One point gives 12 bytes, with x
// at offset 4 and y at offset 8. No points gives the bare length 4, which the argument checks use
// as an invalid pattern.
Value Points(const std::vector<std::pair<int32_t, int32_t>>& points) {
    Value v;
    const uint32_t length = static_cast<uint32_t>(4 + 8 * points.size());
    v.bytes.resize(length);
    std::memcpy(v.bytes.data(), &length, 4);
    for (size_t i = 0; i < points.size(); ++i) {
        std::memcpy(v.bytes.data() + 4 + 8 * i, &points[i].first, 4);
        std::memcpy(v.bytes.data() + 8 + 8 * i, &points[i].second, 4);
    }
    return v;
}



// A database with one table that has an index of every kind, its committed objects written
// straight into the table file, and a transaction that added, rewrote and deleted objects.
class SearchIndexTest : public ::testing::Test {
protected:
    // Leaves an EXCLUSIVE transaction running with the empty table open, and table pointing at its
    // record for the helpers that work below the exported calls. The fields listed here must keep
    // the order of the values in Object, and the indexes the order of the numbers BOXES to
    // TEXT_KEYS.
    void SetUp() override {
        path = folder.Database();
        ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        SchemaSpec spec(u"search",
                        {{Q::RECT, 0, u"box"}, {Q::DATE, 0, u"from"}, {Q::DATE, 0, u"to"}, {Q::ASTR, 0, u"text"},
                         {Q::USTR, 0, u"wide"}, {Q::PATTERN2D, 0, u"shape"}},
                        {{Q::S_TREE, {{0, 0}}},
                         {Q::T_TREE, {{1, 0}, {2, 0}}},
                         {Q::A_LIST, {{3, Q::TOKEN_FIELD}}},
                         {Q::W_LIST, {{4, Q::TOKEN_FIELD}}},
                         {Q::PATTERN, {{5, 0}}},
                         {Q::B_TREE, {{3, 0}}}});
        ASSERT_EQ(q.CreateTable(&spec.schema, &tableId), 0u) << U8(LastError(q));
        ASSERT_EQ(q.EndTransaction(), 0u);
        // WriteCommitted puts records into the table file without touching an index, so index and
        // memory files made for the empty table would not list them. The tests rely on the index
        // file being built from the table file after that.
        std::filesystem::remove(folder.File("search.qsi"));
        std::filesystem::remove(folder.File("search.qsm"));
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        ASSERT_EQ(q.OpenTable(tableId), 0u);
        table = Table::Find(CQuarnixAccess::Record(q)->openTables, tableId);
        ASSERT_NE(table, nullptr);
    }
    // The results are not checked, because some tests have already ended the transaction
    // themselves. The table's named mutex is removed after the database is closed.
    void TearDown() override {
        q.EndTransaction();
        q.CloseDatabase();
        platform_test::RemoveNamedMutex(GlobalMutexName(folder.Path("search.qst").c_str()).c_str());
    }

    // Draws one object inside known bounds: corners from 0 to 1048, dates from 40000 to 40538, one
    // to three vocabulary words and one to three points with coordinates from 0 to 199. EVERYWHERE
    // and the wide date intervals of the tests count on these bounds, so widen them together.
    IndexItem RandomItem() {
        IndexItem item;
        const int32_t x = static_cast<int32_t>(random() % 1000), y = static_cast<int32_t>(random() % 1000);
        item.box[0] = x, item.box[1] = y, item.box[2] = x + static_cast<int32_t>(random() % 50),
        item.box[3] = y + static_cast<int32_t>(random() % 50);
        item.from = 40000 + random() % 500;
        item.to = item.from + random() % 40;
        const int words = 1 + random() % 3;
        for (int i = 0; i < words; ++i) {
            if (i) item.text += ' ';
            item.text += VOCABULARY[random() % 6];
        }
        // The serial grows with each item drawn, so two items with the same words still get
        // different keys, such as "red x7" and "red x12".
        item.text += " x" + std::to_string(++serial); // the B+Tree on the text is unique
        const int points = 1 + random() % 3;
        for (int i = 0; i < points; ++i)
            item.points.push_back({static_cast<int32_t>(random() % 200), static_cast<int32_t>(random() % 200)});
        return item;
    }

    // Encodes an item in the field order of the schema in SetUp. The 8-bit and the wide text field
    // hold the same words, so one model answers for both list indexes.
    std::vector<uint8_t> Object(const IndexItem& item, uint64_t id) const {
        struct Rect {
            int32_t v[4];
        } rect;
        // The wrapper struct lets the four numbers be passed as one 16-byte fixed value.
        std::memcpy(rect.v, item.box, 16);
        return key_test::MakeObject(*table,
                                    {key_test::Fixed(rect), key_test::Fixed(item.from), key_test::Fixed(item.to),
                                     key_test::Astr(item.text), key_test::Ustr(Widen(item.text)), Points(item.points)},
                                    id);
    }

    // Writes the committed objects (IDs 1 to n) into the empty table file as the table code
    // lays records out: blocks of {size, length, object, padding, size}.
    void WriteCommitted(const std::vector<IndexItem>& items) {
        // The header supplies where records end, where the ID table starts and the expected object
        // size. The assertions here end just this helper, so callers must ask HasFatalFailure
        // before they go on.
        TableHeader_tag header{};
        ASSERT_EQ(ReadFileAt(table->tableFile, 0, &header, sizeof header), 0u);
        ASSERT_LE(items.size(), 49u);
        uint64_t end = header.recordsEnd;
        for (size_t i = 0; i < items.size(); ++i) {
            // IDs start at 1, so items[0] becomes object 1 and is found again as items[id - 1].
            const uint64_t id = i + 1;
            const std::vector<uint8_t> object = Object(items[i], id);
            const std::vector<uint8_t> record =
                table_test::StoredRecord(object, std::max<uint32_t>(header.expectedSize + 12, 32));
            const uint32_t block = static_cast<uint32_t>(record.size());
            ASSERT_EQ(WriteFileAt(table->tableFile, end, record.data(), block), 0u);
            // An ID table entry takes 12 bytes, and its first 8 receive the file position of the
            // record. Object 3, for example, has its entry at objectIdBase + 36.
            ASSERT_EQ(WriteFileAt(table->tableFile, header.objectIdBase + 12 * id, &end, 8), 0u);
            end += block;
        }
        // The header is written after the records and the ID entries, so if an earlier step fails
        // it still describes the empty table. With objectIdsIssued at 40, the next new object is
        // number 41, which is where Populate starts adding.
        header.objectIdsIssued = items.size();
        header.recordsEnd = end;
        ASSERT_EQ(WriteFileAt(table->tableFile, 0, &header, sizeof header), 0u);
    }

    // The transaction's pending state of one object: its record, and its entries in the
    // memory trees of the indexes kept during the transaction; old keys go to the
    // pending-deletion trees.
    void Pending(uint64_t id, const IndexItem* before, const IndexItem* after) {
        // before and after say what happened to the object: before alone is a deletion, after
        // alone an addition, both together a rewrite. The caller must have entered the ID in the
        // table's matching set itself; this helper handles just the keys and the record.
        MetaData* md = CQuarnixAccess::Record(q);
        AtomicManager manager(md, table);
        MemoryFileHeader_tag mh{};
        ASSERT_EQ(OpenMemoryFile(table, &manager, &mh), 0u);
        IndexFileHeader_tag ih{};
        ASSERT_EQ(OpenIndexFile(*table, nullptr, &ih, &manager, true), 0u);
        // The manager gets both files and their headers before keys are inserted or pages
        // committed through it.
        manager.Attach(table->indexFile, &ih, table->memoryFile, &mh);
        // These positions count from 0, unlike the index numbers given to SearchIndex. The two
        // word lists and the pattern index get no entries here, yet the tests expect pending
        // objects to be found through them as well.
        for (uint32_t index : {BOXES - 1, TIMES - 1, TEXT_KEYS - 1}) {
            if (before) {
                std::vector<std::vector<uint32_t>> keys;
                // The old key is computed from the old contents, so it is the same key that the
                // committed index holds for this object.
                ASSERT_TRUE(key_test::ObjectKeys(*table, index, Object(*before, id), &keys, id));
                const bool variable = table->schema->indexes[index].flags & Q::VARIABLE_KEY;
                // The size is given in 32-bit words, which is also why the copy below multiplies
                // by 4. Just the first key is used, as each of these indexes has one key per
                // object.
                uint32_t* key = variable ? TableTakeVariableKeyBuffer(table, index, static_cast<uint32_t>(keys[0].size()))
                                         : TableTakeKeyBuffer(table, index);
                std::memcpy(key, keys[0].data(), 4 * keys[0].size());
                // The table may have no spare node to hand out, and then a new one is allocated.
                // The Construct call below links the node with its ID and key into the index's
                // pending-deletion tree.
                IndexKeyNode* node = TableTakeKeyNode(table);
                if (!node) node = new IndexKeyNode{};
                IndexKeyNode** root = &table->indexStates[index].pendingDeletedTree;
                if (variable)
                    IndexKeyNode::ConstructVariableKey(node, root, id, key);
                else
                    IndexKeyNode::ConstructFixedKey(node, root, id, key, table->schema->indexes[index].length);
            }
            if (after) {
                // The new key goes into the memory file's tree of this index. In a rewrite the old
                // key has been put among the pending deletions just before, so a search can drop
                // the committed entry and still find the new one.
                std::vector<std::vector<uint32_t>> keys;
                ASSERT_TRUE(key_test::ObjectKeys(*table, index, Object(*after, id), &keys, id));
                const uint32_t* key = keys[0].data();
                const uint32_t kind = table->schema->indexes[index].type;
                const uint64_t r = kind == Q::S_TREE   ? SpatialTreeInsertKey(*table, nullptr, &mh, &manager, index, key, id)
                                   : kind == Q::T_TREE ? TemporalTreeInsertKey(*table, nullptr, &mh, &manager, index, key, id)
                                                       : BTreeInsertKey(*table, nullptr, &mh, &manager, index, key, int64_t(id));
                ASSERT_EQ(r, 0u) << "index " << index;
            }
        }
        if (after) {
            const std::vector<uint8_t> object = Object(*after, id);
            // The four bytes in front of the object are left free for WriteObjectRecord, and the
            // size passed to it counts the object without them.
            std::vector<uint8_t> buffer(4 + object.size());
            std::memcpy(buffer.data() + 4, object.data(), object.size());
            ASSERT_EQ(manager.WriteObjectRecord(table, &mh, buffer.data(), static_cast<uint32_t>(object.size()),
                                                &table->pendingBytes),
                      0u);
        } else {
            // A deletion has no record to write, so the pages are committed directly.
            ASSERT_EQ(manager.CommitPages(&mh), 0u);
        }
    }

    // 40 committed objects; 5 deleted, 5 rewritten and 5 added by the transaction.
    void Populate() {
        // items keeps the committed contents even for objects changed later, since Pending needs
        // them to compute the old keys. visible follows the transaction instead and is what the
        // model searches.
        for (int i = 0; i < 40; ++i) items.push_back(RandomItem());
        WriteCommitted(items);
        if (HasFatalFailure()) return;
        for (uint64_t id = 1; id <= 40; ++id) visible[id] = items[id - 1];
        // This takes IDs 3, 11, 19, 27 and 35, and the next loop takes 5, 13, 21, 29 and 37, so no
        // object is both deleted and rewritten.
        for (uint64_t id = 3; id <= 40; id += 8) { // deleted
            // The constructor links the new node into the tree at the given root, so the pointer
            // is not kept here. The counter beside the tree has to be raised by hand to agree with
            // it.
            new UInt64AVLTree(&table->deletedObjects, id);
            ++table->deletedCount;
            Pending(id, &items[id - 1], nullptr);
            visible.erase(id);
        }
        for (uint64_t id = 5; id <= 40; id += 8) { // rewritten
            // The ID joins the pending objects first, then its old and new keys and its new record
            // are stored. The model gets the new contents under the same ID.
            table->PutPending(id);
            const IndexItem after = RandomItem();
            Pending(id, &items[id - 1], &after);
            visible[id] = after;
        }
        // With 5 objects gone and 5 added, visible again holds 40, though its IDs now run up to
        // 45.
        for (uint64_t id = 41; id <= 45; ++id) { // added
            new UInt64AVLTree(&table->addedObjects, id);
            ++table->addedCount;
            const IndexItem after = RandomItem();
            Pending(id, nullptr, &after);
            visible[id] = after;
        }
    }

    // Reads the table's result set as it stands. After a negated word search that set holds the
    // objects to leave out, so check resultIsComplement before reading it as the hits.
    std::set<uint64_t> Result() const {
        std::set<uint64_t> out;
        for (UInt64AVLTree* n = UInt64AVLTree::First(table->resultSet); n; n = UInt64AVLTree::Next(table->resultSet, n))
            out.insert(n->key);
        return out;
    }
    // The brute-force answer: it tests each object the transaction should see and uses no index,
    // so a fault in an index cannot hide in the expectation.
    template <class Match> std::set<uint64_t> Model(Match match) const {
        std::set<uint64_t> out;
        for (auto& [id, item] : visible)
            if (match(item)) out.insert(id);
        return out;
    }

    // The IDs of the committed objects that no set of the transaction holds.
    std::set<uint64_t> Lockable(const std::set<uint64_t>& ids) const {
        // After Populate the most this can return is 30 IDs: 40 committed objects less the 5
        // deleted and the 5 rewritten. Object 9 stays, while 3, 5 and 41 drop out.
        std::set<uint64_t> out;
        for (uint64_t id : ids)
            if (id <= 40 && !UInt64AVLTree::Find(table->deletedObjects, id) &&
                !UInt64AVLTree::Find(table->PendingObjects(), id) && !UInt64AVLTree::Find(table->addedObjects, id))
                out.insert(id);
        return out;
    }
    // Reads the 4-byte word in the table file at which the object's lock is also taken; 0 means no
    // transaction has left its number there. The check is an EXPECT because an ASSERT cannot be
    // used in a function that returns a value.
    uint32_t Stamp(uint64_t id) const {
        uint32_t word = 0;
        EXPECT_EQ(ReadFileAt(table->tableFile, ObjectLockOffset(table->objectIdBase, id), &word, 4), 0u);
        return word;
    }
    // Writes the word directly, without taking the object's lock, to imitate what a transaction
    // leaves behind.
    void SetStamp(uint64_t id, uint32_t word) const {
        ASSERT_EQ(WriteFileAt(table->tableFile, ObjectLockOffset(table->objectIdBase, id), &word, 4), 0u);
    }

    Folder folder{"search_index"};
    std::u16string path;
    CQuarnix q;
    unsigned tableId = 0;
    Table* table = nullptr;
    // The fixed seed makes each run draw the same objects and queries. Adding or moving a draw
    // changes the data for the rest of that test.
    std::mt19937 random{4};
    uint32_t serial = 0;
    // Committed contents, with object id at position id - 1.
    std::vector<IndexItem> items;
    // What the open transaction should see, by ID; Model and the expected counts are taken from
    // it.
    std::map<uint64_t, IndexItem> visible;
};

// The mode bits the tests combine: 0x10 adds the hits to the result already there, 0x20 locks what
// is found, and 0x30 does both.
const Q::Mode PLAIN = static_cast<Q::Mode>(0);
const Q::Mode MERGE = static_cast<Q::Mode>(0x10);
const Q::Mode LOCK = static_cast<Q::Mode>(0x20);
const Q::Mode LOCK_MERGE = static_cast<Q::Mode>(0x30);
// Covers the whole range of RandomItem, whose highest corner is 1048, so a box search with it
// finds each object visible to the transaction.
const int32_t EVERYWHERE[4] = {0, 0, 1100, 1100};

// The same walk as Result for any ID set of a table, such as the locked objects.
std::set<uint64_t> Ids(UInt64AVLTree* set) {
    std::set<uint64_t> out;
    for (UInt64AVLTree* n = UInt64AVLTree::First(set); n; n = UInt64AVLTree::Next(set, n)) out.insert(n->key);
    return out;
}

// A second handle on a table file, as another member would hold it.
class OtherHandle {
public:
    // The engine has the table file open already, so both share modes are needed for this second
    // open to succeed.
    explicit OtherHandle(const std::u16string& path)
        : file_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~OtherHandle() { CloseHandle(file_); }
    // Whether the object's lock is held elsewhere (the probe's own lock is given back).
    bool Held(uint32_t base, uint64_t id) const {
        // Finds out by trying: a lock gained here means that nobody held the word, and it is given
        // back at once so the probe changes nothing. Errors other than a lock violation count as
        // not held.
        const DWORD error = LockFileWord(file_, ObjectLockOffset(base, id));
        if (error == 0) UnlockFileWord(file_, ObjectLockOffset(base, id));
        return error == ERROR_LOCK_VIOLATION;
    }
    // Unlike Held, this keeps the lock. It lasts until the handle is closed, so the object lives
    // as long as the test needs the conflict.
    DWORD Lock(uint32_t base, uint64_t id) const { return LockFileWord(file_, ObjectLockOffset(base, id)); }
    HANDLE file_;
};

TEST_F(SearchIndexTest, EveryKindMatchesTheModel) {
    Populate();
    ASSERT_FALSE(HasFatalFailure());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Starts at -1, which no result size can equal, so a search that leaves it unwritten is
        // noticed.
        long long count = -1;
        // Boxes, through both overloads.
        const int32_t x = static_cast<int32_t>(random() % 1000), y = static_cast<int32_t>(random() % 1000);
        // The high corner comes first here. With x = 100 the query spans 100 to 220, and a box
        // from 220 to 240 still counts, because touching edges overlap in the model.
        const int32_t box[4] = {x + 120, y + 120, x, y}; // corners in any order
        const std::set<uint64_t> boxes = Model([&](const IndexItem& i) {
            return i.box[0] <= x + 120 && i.box[2] >= x && i.box[1] <= y + 120 && i.box[3] >= y;
        });
        ASSERT_EQ(q.SearchIndex(tableId, BOXES, box, nullptr, PLAIN, &count), 0u) << U8(LastError(q));
        EXPECT_EQ(Result(), boxes);
        EXPECT_EQ(count, static_cast<long long>(boxes.size()));
        // The type of the fourth argument picks the overload: nullptr goes to the one that takes
        // text, 0u to the one that takes an error margin. For a box with margin 0 both must give
        // the same set.
        ASSERT_EQ(q.SearchIndex(tableId, BOXES, box, 0u, PLAIN, &count), 0u);
        EXPECT_EQ(Result(), boxes);
        EXPECT_EQ(table->searchedIndex, BOXES);
        // Intervals.
        const uint32_t from = 40000 + random() % 540, to = from + random() % 30;
        // The ends are passed in reverse order too. Both ends belong to the interval, so an item
        // whose to equals the query's from is a hit.
        const uint32_t interval[2] = {to, from};
        ASSERT_EQ(q.SearchIndex(tableId, TIMES, interval, nullptr, PLAIN, &count), 0u) << U8(LastError(q));
        EXPECT_EQ(Result(), Model([&](const IndexItem& i) { return i.from <= to && i.to >= from; }));
        // Words, wide and 8-bit, one of them negated.
        const std::string a = VOCABULARY[random() % 6], b = VOCABULARY[random() % 6];
        const std::u16string wide = Widen("not " + a);
        ASSERT_EQ(q.SearchIndex(tableId, WIDE_WORDS, nullptr, wide.c_str(), PLAIN, &count), 0u) << U8(LastError(q));
        // For "not a" the engine keeps the objects that do have the word and marks the set as a
        // complement, so the model below is the one for the word itself and not for its negation.
        EXPECT_EQ(table->resultIsComplement, 1);
        EXPECT_EQ(Result(), Model([&](const IndexItem& i) { return HasWord(i.text, a); }));
        EXPECT_EQ(table->searchedIndex, WIDE_WORDS);
        const std::string expression = a + " or " + b;
        ASSERT_EQ(q.SearchIndex(tableId, WORDS, nullptr, expression.c_str(), PLAIN, &count), 0u) << U8(LastError(q));
        // a and b may be the same word; the expected set is then simply that word's objects.
        const std::set<uint64_t> words = Model([&](const IndexItem& i) { return HasWord(i.text, a) || HasWord(i.text, b); });
        EXPECT_EQ(Result(), words);
        EXPECT_EQ(count, static_cast<long long>(words.size()));
        EXPECT_EQ(table->resultIsComplement, 0);
        // The B+Tree word search over the keys' text, after the 8-bit list search.
        ASSERT_EQ(q.SearchIndex(tableId, TEXT_KEYS, nullptr, b.c_str(), PLAIN, &count), 0u) << U8(LastError(q));
        // The model looks for the word anywhere in the text, not just as a whole word. This search
        // runs right after one on WORDS; the argument checks show the same kind of call refused
        // when no search came before it, so keep the order.
        EXPECT_EQ(Result(), Model([&](const IndexItem& i) { return i.text.find(b) != std::string::npos; }));
        // Here the set is filled but searchedIndex is 0, unlike the box and wide word searches
        // above, which record their index number.
        EXPECT_EQ(table->searchedIndex, 0u);
        // Patterns: a point with an error margin.
        const int32_t px = static_cast<int32_t>(random() % 200), py = static_cast<int32_t>(random() % 200);
        // The margin applies to x and y separately, so it spans a square. With a pattern point at
        // (50, 60) and margin 10, a stored point at (60, 50) matches and one at (61, 50) does not.
        const uint32_t margin = random() % 30;
        const Value pattern = Points({{px, py}});
        ASSERT_EQ(q.SearchIndex(tableId, SHAPES, pattern.bytes.data(), margin, PLAIN, &count), 0u) << U8(LastError(q));
        // One matching point is enough, and an object with several matching points still counts
        // once.
        const std::set<uint64_t> shapes = Model([&](const IndexItem& i) {
            for (auto [x2, y2] : i.points)
                if (std::abs(x2 - px) <= int32_t(margin) && std::abs(y2 - py) <= int32_t(margin)) return true;
            return false;
        });
        EXPECT_EQ(Result(), shapes);
        EXPECT_EQ(count, static_cast<long long>(shapes.size()));
    }
}

TEST_F(SearchIndexTest, MergingKeepsTheUnionAndItsCount) {
    Populate();
    ASSERT_FALSE(HasFatalFailure());
    auto overlapping = [&](const int32_t* b) {
        return Model([&](const IndexItem& i) {
            return i.box[0] <= b[2] && i.box[2] >= b[0] && i.box[1] <= b[3] && i.box[3] >= b[1];
        });
    };
    // left and right share the strip from x = 300 to 400, so objects there turn up in both
    // searches and must not be counted twice. corner lies wholly inside right.
    const int32_t left[4] = {0, 0, 400, 1100}, right[4] = {300, 0, 1100, 1100}, corner[4] = {900, 900, 1100, 1100};
    long long count = 0;
    ASSERT_EQ(q.SearchIndex(tableId, BOXES, left, nullptr, PLAIN, &count), 0u);
    std::set<uint64_t> expected = overlapping(left);
    // The set drops the IDs that both boxes found, which gives the size the union must have.
    for (uint64_t id : overlapping(right)) expected.insert(id);
    ASSERT_EQ(q.SearchIndex(tableId, BOXES, right, nullptr, MERGE, &count), 0u);
    EXPECT_EQ(Result(), expected);
    EXPECT_EQ(count, static_cast<long long>(expected.size())) << "the first overload counts the union";
    // Since corner lies inside right, this merge adds nothing new. The result must stay as it was,
    // while the count is just that of the corner, which is what tells the two overloads apart.
    const std::set<uint64_t> cornerSet = overlapping(corner);
    for (uint64_t id : cornerSet) expected.insert(id);
    ASSERT_EQ(q.SearchIndex(tableId, BOXES, corner, 0u, MERGE, &count), 0u);
    EXPECT_EQ(Result(), expected);
    EXPECT_EQ(count, static_cast<long long>(cornerSet.size())) << "the second overload counts its own search";
    // A merged search of another index keeps the result's index.
    const uint32_t interval[2] = {40000, 40100};
    ASSERT_EQ(q.SearchIndex(tableId, TIMES, interval, nullptr, MERGE, &count), 0u);
    // The result now mixes hits of two indexes, but searchedIndex still names the one whose search
    // started it.
    EXPECT_EQ(table->searchedIndex, BOXES);
    for (uint64_t id : Model([&](const IndexItem& i) { return i.from <= 40100 && i.to >= 40000; })) expected.insert(id);
    EXPECT_EQ(Result(), expected);
}

TEST_F(SearchIndexTest, ArgumentsAreCheckedBeforeAnyFile) {
    const int32_t box[4] = {0, 0, 10, 10};
    long long count = 0;
    // This object has neither a database nor a transaction, and that is reported before the table
    // ID or the index is looked at.
    CQuarnix none;
    EXPECT_EQ(none.SearchIndex(tableId, BOXES, box, nullptr, PLAIN, &count), EngineResult(ENGINE_NO_TRANSACTION));
    uint64_t other = 0;
    // A transaction belongs to the thread that began it, so the same call from another thread is
    // refused. The join comes before other is read, so the two threads never touch it at once.
    std::thread([&] { other = q.SearchIndex(tableId, BOXES, box, nullptr, PLAIN, &count); }).join();
    EXPECT_EQ(other, EngineResult(ENGINE_OTHER_THREAD));
    // One refused call and its expected outcome. second picks the overload with the margin, which
    // ignores text; table 0 stands for the test's own table, whose ID is known only at run time.
    struct Case {
        bool second;
        uint32_t table, index;
        const void* first;
        const void* text;
        uint64_t result;
        const char* message;
    };
    const std::string none8;
    // Holds just the length 4 and no points. It must outlive the loop, because the case keeps a
    // bare pointer to its bytes.
    const Value shortPattern = Points({});
    // The expected messages pin details callers can see. For index 7 the text overload reports the
    // number counted from 0, so 6, while the margin overload reports 7 as given. Word lists and
    // the B+Tree are refused by the margin overload, and the pattern index by the text overload.
    const std::vector<Case> cases = {
        {false, 99, BOXES, box, nullptr, EngineResult(ENGINE_TABLE_NOT_OPEN), "Table (ID = 99) is not currently open."},
        {false, 0, 0, box, nullptr, EngineResult(ENGINE_INVALID_RANGE),
         "One or more parameters is within an invalid range for table \"search\"."},
        {false, 0, 7, box, nullptr, EngineResult(ENGINE_INVALID_RANGE),
         "One or more parameters is within an invalid range for table \"search\".\r\nParameter 1 is 6."},
        {true, 0, 7, box, nullptr, EngineResult(ENGINE_INVALID_RANGE),
         "One or more parameters is within an invalid range for table \"search\".\r\nParameter 1 is 7."},
        {false, 0, SHAPES, box, nullptr, EngineResult(ENGINE_INVALID_INDEX),
         "Unable to use index 5 in table \"search\",\r\nas it is an invalid Spatial Pattern index for this operation."},
        {true, 0, WORDS, box, nullptr, EngineResult(ENGINE_INVALID_INDEX),
         "Unable to use index 3 in table \"search\",\r\nas it is an invalid ASCII List index for this operation."},
        {true, 0, WIDE_WORDS, box, nullptr, EngineResult(ENGINE_INVALID_INDEX),
         "Unable to use index 4 in table \"search\",\r\nas it is an invalid Wide List index for this operation."},
        {true, 0, TEXT_KEYS, box, nullptr, EngineResult(ENGINE_INVALID_INDEX),
         "Unable to use index 6 in table \"search\",\r\nas it is an invalid B+Tree index for this operation."},
        {false, 0, TEXT_KEYS, nullptr, "red", EngineResult(ENGINE_INVALID_INDEX),
         "Unable to use index 6 in table \"search\",\r\nas it is an invalid B+Tree index for this operation."},
        {false, 0, WORDS, nullptr, "", EngineResult(ENGINE_INVALID_SEARCH),
         "Unable to complete operation as the search:-\n\"\"\r\nis invalid."},
        {false, 0, WORDS, nullptr, "red and (", EngineResult(ENGINE_INVALID_SEARCH),
         "Unable to complete operation as the search:-\n\"red and (\"\r\nis invalid."},
        {true, 0, SHAPES, shortPattern.bytes.data(), nullptr, EngineResult(ENGINE_INVALID_RANGE),
         "One or more parameters is within an invalid range for table \"search\".\r\nParameter 1 is 5."},
        {true, 0, SHAPES, nullptr, nullptr, EngineResult(ENGINE_INVALID_RANGE),
         "One or more parameters is within an invalid range for table \"search\".\r\nParameter 1 is 5."},
    };
    // All the calls run on one CQuarnix in turn, so each must replace the error text left by the
    // one before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const uint32_t id = c.table ? c.table : tableId;
        const uint64_t r = c.second ? q.SearchIndex(id, c.index, c.first, 0u, PLAIN, &count)
                                    : q.SearchIndex(id, c.index, c.first, c.text, PLAIN, &count);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(U8(LastError(q)), c.message);
    }
}

TEST_F(SearchIndexTest, AFailedSearchAfterAGoodOneLeavesNoResult) {
    Populate();
    ASSERT_FALSE(HasFatalFailure());
    const int32_t box[4] = {0, 0, 1100, 1100};
    long long count = 0;
    // A good search first, so that there is a result the failing one could wrongly leave in place.
    // It also makes sure the index file exists before its bytes are changed.
    ASSERT_EQ(q.SearchIndex(tableId, BOXES, box, nullptr, PLAIN, &count), 0u);
    ASSERT_EQ(table->searchedIndex, BOXES);
    // Damage the temporal tree's root page.
    uint64_t root = 0;
    // The roots are 8-byte file positions, one per index, counted from 0. A root of 0 would send
    // the write below to the start of the file instead of to a page, hence the check.
    ASSERT_EQ(ReadFileAt(table->indexFile, IndexRootsOffset(INDEX_COUNT) + 8 * (TIMES - 1), &root, 8), 0u);
    ASSERT_NE(root, 0u);
    const uint16_t tag = 0x7878;
    ASSERT_EQ(WriteFileAt(table->indexFile, root + 4, &tag, 2), 0u);
    const uint32_t interval[2] = {40000, 41000};
    // The search fails while reading the tree, after its arguments were accepted, so it has to
    // clear the earlier result as well as its own.
    EXPECT_EQ(q.SearchIndex(tableId, TIMES, interval, nullptr, PLAIN, &count), EngineResult(ENGINE_CORRUPT_TEMPORAL));
    EXPECT_EQ(table->resultSet, nullptr);
    MetaData* md = CQuarnixAccess::Record(q);
    TableHeader_tag th{};
    ASSERT_EQ(md->ReadTableFileHeader(table->name, table->tableFile, &th), 0u);
    // Neither the index searched well before nor the one that failed may serve as a source for a
    // cursor now. Each pass takes a fresh manager and memory file header, so the first cannot
    // influence the second.
    for (uint32_t index : {BOXES, TIMES}) {
        AtomicManager manager(md, table);
        MemoryFileHeader_tag mh{};
        IndexCursorFound found{};
        EXPECT_EQ(MoveIndexCursor(table, &th, &mh, &manager, Q::FIRST, index, nullptr, &found),
                  EngineResult(ENGINE_NOT_SEARCHED));
    }
}

TEST_F(SearchIndexTest, PatternBoxesStopAtTheLowestCoordinatePlusOne) {
    IndexItem low = RandomItem(), lowest = RandomItem(), near = RandomItem();
    // Objects 1, 2 and 3 lie just inside, just below and just above the range that is searched.
    low.points = {{-2147483647, 0}};
    lowest.points = {{INT32_MIN, 0}};
    near.points = {{-2147481999, 0}};
    WriteCommitted({low, lowest, near});
    ASSERT_FALSE(HasFatalFailure());
    // With margin 1000 the range would run from -2147484000 to -2147482000, but its low end does
    // not fit in 32 bits and stops at -2147483647. Object 1 sits exactly there and is found,
    // object 2 at -2147483648 is one below, and object 3 at -2147481999 is one above the high end.
    const Value pattern = Points({{-2147483000, 0}});
    long long count = 0;
    ASSERT_EQ(q.SearchIndex(tableId, SHAPES, pattern.bytes.data(), 1000u, PLAIN, &count), 0u) << U8(LastError(q));
    EXPECT_EQ(Result(), (std::set<uint64_t>{1}));
    EXPECT_EQ(count, 1);
}

TEST_F(SearchIndexTest, LockingSearchesLockWhatTheyFindOnce) {
    Populate();
    ASSERT_FALSE(HasFatalFailure());
    MetaData* md = CQuarnixAccess::Record(q);
    OtherHandle other(folder.Path("search.qst"));
    // Stale stamps: of a number no member carries, and the transaction's own.
    SetStamp(1, 0x7777), SetStamp(2, md->transactionNumber);
    ASSERT_FALSE(HasFatalFailure());
    // A negated word search locks the objects outside its set.
    const std::string word = VOCABULARY[0];
    const std::u16string negated = Widen("not " + word);
    long long count = 0;
    ASSERT_EQ(q.SearchIndex(tableId, WIDE_WORDS, nullptr, negated.c_str(), LOCK, &count), 0u) << U8(LastError(q));
    ASSERT_EQ(table->resultIsComplement, 1);
    // The set holds the objects with the word, so the hits are the committed IDs missing from it.
    // Those the transaction has changed itself are then taken out, as they are not locked.
    std::set<uint64_t> outside;
    for (uint64_t id = 1; id <= 40; ++id)
        if (!UInt64AVLTree::Find(table->resultSet, id)) outside.insert(id);
    std::set<uint64_t> expected = Lockable(outside);
    EXPECT_EQ(Ids(table->lockedObjects), expected);
    EXPECT_EQ(md->lockTableOrder, table->lockOrder);
    // The lock position is the highest ID locked so far, in normal index order.
    EXPECT_EQ(md->lockPositionId, *expected.rbegin());
    // Every object at once, merged: the found ones not locked yet are added, none twice.
    ASSERT_EQ(q.SearchIndex(tableId, BOXES, EVERYWHERE, nullptr, LOCK, &count), 0u) << U8(LastError(q));
    // This interval covers the dates of each item, so it finds the same objects as the box search
    // before it. The lock set must not grow from finding them again.
    const uint32_t always[2] = {0, 99999};
    ASSERT_EQ(q.SearchIndex(tableId, TIMES, always, nullptr, LOCK_MERGE, &count), 0u) << U8(LastError(q));
    expected = Lockable(Result());
    EXPECT_EQ(Result(), Model([](const IndexItem&) { return true; })) << "a locking merge is a union";
    EXPECT_EQ(count, static_cast<long long>(visible.size()));
    EXPECT_EQ(Ids(table->lockedObjects), expected);
    EXPECT_EQ(expected.size(), 40u - 10u);
    // Asks the file itself through another handle, so the check does not depend on the engine's
    // own list. It covers the deleted, rewritten and added IDs too, which must not be locked.
    for (uint64_t id = 1; id <= 45; ++id)
        EXPECT_EQ(other.Held(table->objectIdBase, id), expected.count(id) == 1) << "object " << id;
    EXPECT_EQ(Stamp(1), 0u);
    EXPECT_EQ(Stamp(2), 0u);
    EXPECT_EQ(md->lockPositionId, 40u);
    // Inverted order: the position moves down to the lowest newly locked ID only.
    ASSERT_EQ(q.AbortTransaction(true), 0u);
    // Object 9 was locked above, so this shows that the abort released the file locks. The
    // transaction can be searched again without a new BeginTransaction.
    EXPECT_FALSE(other.Held(table->objectIdBase, 9));
    table->schema->flags |= Q::INVERT_INDEX_ORDER;
    ASSERT_EQ(q.SearchIndex(tableId, BOXES, EVERYWHERE, nullptr, LOCK, &count), 0u) << U8(LastError(q));
    EXPECT_EQ(md->lockPositionId, 1u);
    // The flag was set in the table's schema in memory, so it is taken off again before TearDown
    // uses the table.
    table->schema->flags &= ~Q::INVERT_INDEX_ORDER;
}

TEST_F(SearchIndexTest, AnObjectLockedElsewhereEndsIn27WithNothingLocked) {
    Populate();
    ASSERT_FALSE(HasFatalFailure());
    MetaData* md = CQuarnixAccess::Record(q);
    OtherHandle other(folder.Path("search.qst"));
    // Object 30 is committed and unchanged by Populate, so the locking search has to run into it,
    // by which time it may have locked others.
    ASSERT_EQ(other.Lock(table->objectIdBase, 30), 0u);
    long long count = 0;
    EXPECT_EQ(q.SearchIndex(tableId, BOXES, EVERYWHERE, nullptr, LOCK, &count), EngineResult(ENGINE_OBJECT_LOCK));
    EXPECT_EQ(U8(LastError(q)), "Unable to gain lock on object 0 in table search.qst.");
    // The failure must undo the whole search: no locks listed, no result, no searched index and no
    // lock position.
    EXPECT_EQ(table->lockedObjects, nullptr);
    EXPECT_EQ(table->resultSet, nullptr);
    EXPECT_EQ(table->searchedIndex, 0u);
    EXPECT_EQ(md->lockPositionId, 0u);
    for (uint64_t id : {1, 2, 29})
        EXPECT_EQ(LockFileWord(table->tableFile, ObjectLockOffset(table->objectIdBase, id)), 0u)
            << "object " << id << " was left locked";
    // Without the lock flag the same search succeeds.
    for (uint64_t id : {1, 2, 29}) UnlockFileWord(table->tableFile, ObjectLockOffset(table->objectIdBase, id));
    EXPECT_EQ(q.SearchIndex(tableId, BOXES, EVERYWHERE, nullptr, PLAIN, &count), 0u);
}

// The database of SearchIndexTest with 40 committed objects and the index file built, and no
// transaction running.
class SearchLockMembers : public SearchIndexTest {
protected:
    void SetUp() override {
        SearchIndexTest::SetUp();
        if (HasFatalFailure()) return;
        // Unlike Populate this adds no pending changes, so all 40 objects can be locked and the
        // expected counts are plain 40.
        for (int i = 0; i < 40; ++i) items.push_back(RandomItem());
        WriteCommitted(items);
        if (HasFatalFailure()) return;
        long long count = 0;
        ASSERT_EQ(q.SearchIndex(tableId, BOXES, EVERYWHERE, nullptr, PLAIN, &count), 0u) << U8(LastError(q));
        ASSERT_EQ(count, 40);
        // With the EXCLUSIVE transaction over, several members can run SHARED ones side by side.
        // Each opens the table anew, so these tests look the record up with Searched and leave the
        // table member alone.
        ASSERT_EQ(q.EndTransaction(), 0u);
    }
    // SHARED lets the other member's transaction run at the same time. A failed assertion ends
    // just this helper, so the tests check HasFatalFailure after it.
    void Begin(CQuarnix& member) const {
        ASSERT_EQ(member.BeginTransaction(Q::SHARED, 5000), 0u) << U8(LastError(member));
        ASSERT_EQ(member.OpenTable(tableId), 0u) << U8(LastError(member));
    }
    static Table* Searched(CQuarnix& member, uint32_t id) {
        return Table::Find(CQuarnixAccess::Record(member)->openTables, id);
    }
};

TEST_F(SearchLockMembers, TwoObjectsOfOneProcessLockLikeTwoProcesses) {
    CQuarnix second;
    ASSERT_EQ(second.OpenDatabase(path.c_str()), 0u);
    Begin(second);
    Begin(q);
    ASSERT_FALSE(HasFatalFailure());
    const int32_t left[4] = {0, 0, 500, 1100};
    long long count = 0;
    ASSERT_EQ(second.SearchIndex(tableId, BOXES, left, nullptr, LOCK, &count), 0u) << U8(LastError(second));
    const std::set<uint64_t> held = Ids(Searched(second, tableId)->lockedObjects);
    // If the left half held nothing, the conflict expected next could not happen and the test
    // would prove nothing.
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(q.SearchIndex(tableId, BOXES, EVERYWHERE, nullptr, LOCK, &count), EngineResult(ENGINE_OBJECT_LOCK));
    // A search without the lock flag reads past the locks; the second object's end lets q in.
    EXPECT_EQ(q.SearchIndex(tableId, BOXES, EVERYWHERE, nullptr, PLAIN, &count), 0u);
    ASSERT_EQ(second.EndTransaction(), 0u);
    ASSERT_EQ(q.SearchIndex(tableId, BOXES, EVERYWHERE, nullptr, LOCK, &count), 0u) << U8(LastError(q));
    // None of the failed attempt may linger: q must now hold each of the 40 objects, including
    // those second had.
    EXPECT_EQ(Ids(Searched(q, tableId)->lockedObjects).size(), 40u);
    second.CloseDatabase();
}

TEST_F(SearchLockMembers, AKilledHolderIsRecoveredByTheSearch) {
    // The child locks every object through a search and stamps object 7 as a rewrite would.
    core_test::Child child([this](int ready) {
        // Runs in the child process. The different return codes tell which step failed, and the
        // signal comes after the locks and the stamp are in place, so the parent never sees a
        // half-made state.
        CQuarnix member;
        if (member.OpenDatabase(path.c_str()) != 0) return 2;
        if (member.BeginTransaction(Q::SHARED, 5000) != 0 || member.OpenTable(tableId) != 0) return 3;
        long long found = 0;
        if (member.SearchIndex(tableId, BOXES, EVERYWHERE, nullptr, LOCK, &found) != 0 || found != 40) return 4;
        MetaData* md = CQuarnixAccess::Record(member);
        Table* t = Table::Find(md->openTables, tableId);
        const uint32_t stamp = md->transactionNumber;
        if (WriteFileAt(t->tableFile, ObjectLockOffset(t->objectIdBase, 7), &stamp, 4) != 0) return 5;
        core_test::Child::Signal(ready);
        core_test::Child::Park();
        return 0;
    });
    ASSERT_TRUE(child.WaitReady());
    Begin(q);
    ASSERT_FALSE(HasFatalFailure());
    MetaData* md = CQuarnixAccess::Record(q);
    Table* t = Searched(q, tableId);
    // The word at offset 16 of the control file gives the position of the first slot, and the word
    // there is its member's transaction number. It is read while the child lives, to be looked up
    // after its death.
    const Bytes control = ReadAll(folder.File("db.qsc"));
    const uint32_t dead = Get32(control, Get32(control, 16)); // the child's slot is the first
    ASSERT_NE(dead, md->transactionNumber);
    long long count = 0;
    // While the child is alive its locks count, and the search must fail and keep nothing.
    EXPECT_EQ(q.SearchIndex(tableId, BOXES, EVERYWHERE, nullptr, LOCK, &count), EngineResult(ENGINE_OBJECT_LOCK));
    EXPECT_EQ(t->lockedObjects, nullptr);
    // The system drops the file locks of a killed process, but the number written on object 7
    // stays in the file. The next search has to clear that word and still lock the object.
    child.Kill();
    ASSERT_EQ(q.SearchIndex(tableId, BOXES, EVERYWHERE, nullptr, LOCK, &count), 0u) << U8(LastError(q));
    EXPECT_EQ(count, 40);
    EXPECT_EQ(Ids(t->lockedObjects).size(), 40u);
    // Starts at 1 so that the 0 expected below can only come from the file.
    uint32_t stamp = 1;
    ASSERT_EQ(ReadFileAt(t->tableFile, ObjectLockOffset(t->objectIdBase, 7), &stamp, 4), 0u);
    EXPECT_EQ(stamp, 0u);
    // The dead member's slot is free: no slot carries its number.
    uint64_t slot = 1;
    // The call itself succeeds and reports slot 0 when no member has the number; slot starts at 1
    // so that the 0 must be written by the call.
    ASSERT_EQ(md->FindMemberSlot(dead, &slot, nullptr, false), 0u);
    EXPECT_EQ(slot, 0u);
    ASSERT_EQ(q.EndTransaction(), 0u);
}

TEST_F(SearchLockMembers, AKilledHolderOfTheTableMutexLetsTheWaiterIn) {
    Begin(q); // opening the table waits for its mutex
    ASSERT_FALSE(HasFatalFailure());
    core_test::Child child([this](int ready) {
        CQuarnix member;
        if (member.OpenDatabase(path.c_str()) != 0) return 2;
        if (member.BeginTransaction(Q::SHARED, 5000) != 0 || member.OpenTable(tableId) != 0) return 3;
        Table* t = Table::Find(CQuarnixAccess::Record(member)->openTables, tableId);
        // The child takes the mutex itself and parks without releasing it, so just its death can
        // free it.
        if (WaitForSingleObject(t->mutex, INFINITE) != WAIT_OBJECT_0) return 4;
        core_test::Child::Signal(ready);
        core_test::Child::Park();
        return 0;
    });
    ASSERT_TRUE(child.WaitReady());
    Table* t = Searched(q, tableId);
    // A zero wait that times out proves the child holds the mutex before the search starts.
    ASSERT_EQ(WaitForSingleObject(t->mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The search waits for the mutex (up to 30 s) while the holder is killed.
    std::thread killer([&child] {
        // The delay gives the search time to reach its wait, so the holder dies while someone is
        // waiting.
        Sleep(200);
        child.Kill();
    });
    const auto start = std::chrono::steady_clock::now();
    long long count = 0;
    const uint64_t r = q.SearchIndex(tableId, BOXES, EVERYWHERE, nullptr, LOCK, &count);
    // The join has to come before the assertions: a failing ASSERT returns at once, and destroying
    // a thread that was not joined ends the whole program.
    killer.join();
    ASSERT_EQ(r, 0u) << U8(LastError(q));
    EXPECT_EQ(count, 40);
    // 20 seconds is below the 30 the search is ready to wait, so passing shows that the holder's
    // death let it in and not the end of the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // WAIT_OBJECT_0 and not WAIT_ABANDONED: the search has already taken over the mutex the dead
    // child left, so the next owner sees it as normal.
    ASSERT_EQ(WaitForSingleObject(t->mutex, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "the search gave it back";
    ReleaseMutex(t->mutex);
}

} // namespace
