// The index cursor against a model of what a transaction sees: the committed table and index
// files overlaid with the transaction's own additions, rewrites, deletions and key hand-overs,
// and with another transaction's pending entries and records.
#include "core/keypool.h"
#include "engine/core_test_util.h"
#include "engine/ixf_test_util.h"
#include "engine/key_test_support.h"
#include "core/tablefile.h"
#include "index/cursor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>

namespace {

using Q = CQuarnix;
using ixf_test::StoredEntry;
using key_test::Value;

constexpr uint32_t OWN = 7;   // the running transaction (ixf_test::MakeRecord)
constexpr uint32_t OTHER = 9; // another member's transaction

struct Rect {
    int32_t v[4];
};

// The offset makes the value positive and %07d pads it to seven digits, so byte order of the texts
// equals numeric order of the values: -100000 gives "w4900000" and 100 gives "w5000100". This
// holds for v from -5000000 to 4999999; outside that range the width changes or a minus sign
// appears, and the text index would no longer sort like the INT32 one.
std::string Text(int32_t v) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "w%07d", v + 5000000);
    return buffer;
}

// A table of INT32, RECT and ASTR fields with a fixed-key B+Tree, a variable-key B+Tree and a
// spatial index, its files in a folder of its own.
struct CursorTable {
    // MakeRecord needs folder.path, so folder has to stay declared before record. The indexes sit
    // at 0 (INT32), 1 (ASTR) and 2 (RECT) in the table's arrays, while Move() takes them as 1 to
    // 3.
    explicit CursorTable(const std::string& what) : folder(what), record(ixf_test::MakeRecord(folder.path)) {
        table = key_test::MakeTable({{Q::INT32}, {Q::RECT}, {Q::ASTR}},
                                    {{Q::B_TREE, {{0, 0}}}, {Q::B_TREE, {{2, 0}}}, {Q::S_TREE, {{1, 0}}}});
    }
    // Tests point currentKey at vectors of their own, so the table must not be destroyed while it
    // still holds such a pointer.
    ~CursorTable() {
        for (uint32_t i = 0; i < table->indexCount; ++i) table->indexStates[i].currentKey = nullptr;
    }

    // One number fills all three fields, the rectangle collapsing to a single point, so a model
    // that keeps only v knows the object's key in every index.
    std::vector<uint8_t> Object(int32_t v, uint64_t id) const {
        return key_test::MakeObject(*table, {key_test::Fixed(v), key_test::Fixed(Rect{{v, v, v, v}}), key_test::Astr(Text(v))},
                                    id);
    }
    // Runs a whole object through the key builder, so that search keys have the same form as
    // stored ones. The ID 1 is only a filler: callers use the returned words for objects with
    // other IDs and pass the real ID separately.
    std::vector<uint32_t> Key(uint32_t index, int32_t v) {
        std::vector<std::vector<uint32_t>> keys;
        EXPECT_TRUE(key_test::ObjectKeys(*table, index, Object(v, 1), &keys));
        return keys.at(0);
    }

    // The position in entries decides the object ID: the first entry is ID 1, and a DELETED entry
    // uses up its ID too. A failed ASSERT leaves only this function, so callers have to test
    // HasFatalFailure() before they touch the session.
    void Write(const std::vector<StoredEntry>& entries) {
        header = ixf_test::WriteTableFile(folder.File("keys.qst"), *table, entries);
        ASSERT_EQ(OpenDataFile(ixf_test::Wide(folder.File("keys.qst")).c_str(), OPEN_EXISTING, &table->tableFile), 0u);
        session = std::make_unique<ixf_test::Session>(record.get(), table.get());
        ASSERT_EQ(session->Open(true, &header), 0u);
    }

    // A pending record of the object, stamped with the transaction number given.
    void PendingRecord(int32_t v, uint64_t id, uint32_t transaction) {
        std::vector<uint8_t> object = Object(v, id);
        // The object starts four bytes into the buffer, while the length handed to
        // WriteObjectRecord is that of the object alone.
        std::vector<uint8_t> buffer(4 + object.size());
        std::memcpy(buffer.data() + 4, object.data(), object.size());
        // The number is swapped only for this write and set back to OWN below. Left at OTHER,
        // later Move() calls would run as the other transaction, because they build their manager
        // from the same record.
        record->transactionNumber = transaction;
        uint64_t bytes = 0;
        EXPECT_EQ(session->manager.WriteObjectRecord(table.get(), &session->memory, buffer.data(),
                                                     static_cast<uint32_t>(object.size()), &bytes),
                  0u);
        std::memset(reinterpret_cast<uint8_t*>(&session->memory) + 32, 0, 48);
        record->transactionNumber = OWN;
    }
    // Pending index entries of the object in both B+Trees.
    void PendingKeys(int32_t v, uint64_t id) {
        // Covers indexes 0 and 1 only; the spatial index gets no pending entries. No transaction
        // number is passed here, so entries for another member's objects are made exactly like our
        // own, and it is the stamp in PendingRecord() that tells them apart.
        for (uint32_t i = 0; i < 2; ++i)
            EXPECT_EQ(BTreeInsertKey(*table, nullptr, &session->memory, &session->manager, i, Key(i, v).data(),
                                     static_cast<int64_t>(id)),
                      0u);
        EXPECT_EQ(session->CommitMemory(), 0u);
    }
    // A node in one of the index's pending key trees (deletions or ID changes).
    void KeyNode(uint32_t index, IndexKeyNode** root, int32_t v, uint64_t id, uint64_t secondId = 0) {
        // Key buffer and node are taken from the table's own pools, and a new node is allocated
        // when the pool has none. Fixed and variable keys need different buffers and constructors;
        // only the fixed form is told the key length from the schema.
        const std::vector<uint32_t> words = Key(index, v);
        const bool variable = table->schema->indexes[index].flags & Q::VARIABLE_KEY;
        uint32_t* key = variable ? TableTakeVariableKeyBuffer(table.get(), index, static_cast<uint32_t>(words.size()))
                                 : TableTakeKeyBuffer(table.get(), index);
        std::memcpy(key, words.data(), 4 * words.size());
        IndexKeyNode* node = TableTakeKeyNode(table.get());
        if (!node) node = new IndexKeyNode{};
        node = variable ? IndexKeyNode::ConstructVariableKey(node, root, id, key)
                        : IndexKeyNode::ConstructFixedKey(node, root, id, key, table->schema->indexes[index].length);
        // Stays 0 for a deletion. For an ID change, id is the old owner of the key and secondId
        // the new one.
        node->secondId = secondId;
    }
    // The constructor gets the root pointer and links the node into the set itself, which is why
    // the result of new is not kept.
    static void AddId(UInt64AVLTree** set, uint64_t id) { new UInt64AVLTree(set, id); }

    // Each call gets a new manager and a zeroed memory header, so nothing but the table, the
    // record and the files carries over between moves. Index 0 reads by object ID, with key
    // pointing to a 32-bit ID; 1 to 3 name an index. Locking is the default, and Q::NO_LOCK is
    // or-ed into mode to turn it off.
    uint64_t Move(uint32_t mode, uint32_t index, const void* key, IndexCursorFound* found) {
        AtomicManager manager(record.get(), table.get());
        MemoryFileHeader_tag memory{};
        return MoveIndexCursor(table.get(), &header, &memory, &manager, mode, index, key, found);
    }

    // Members are destroyed in reverse order: the session, which works on raw pointers to record
    // and table, goes first and the folder last. Keep this order when adding fields.
    ixf_test::Folder folder;
    std::unique_ptr<MetaData> record;
    std::unique_ptr<Table> table;
    TableHeader_tag header{};
    std::unique_ptr<ixf_test::Session> session;
};

// What the transaction sees of one object.
enum class Kind { COMMITTED, HELD, ADDED, REWRITTEN, OTHER_PENDING };

struct Seen {
    uint64_t id;
    Kind kind;
};

// The nearest entry of an ordered map by a search mode, or end.
template <class Map, class K> typename Map::const_iterator Nearest(const Map& map, uint32_t mode, const K& q) {
    // For NEXT and PREVIOUS, q is the current position, so they equal GREATER_THAN and LESS_THAN.
    // With keys 10, 20, 30 and q = 20, LESS_THAN steps back from lower_bound (20) to 10, while
    // LESS_EQUALTO steps back from upper_bound (30) to 20.
    switch (mode) {
    case Q::EQUALTO: return map.find(q);
    case Q::GREATER_EQUALTO: return map.lower_bound(q);
    case Q::GREATER_THAN:
    case Q::NEXT: return map.upper_bound(q);
    case Q::FIRST: return map.begin();
    case Q::LAST: return map.empty() ? map.end() : std::prev(map.end());
    case Q::LESS_THAN:
    case Q::PREVIOUS: {
        auto it = map.lower_bound(q);
        // At begin() nothing smaller exists, and stepping back would be undefined. An empty map
        // also ends here, since its begin() equals end().
        return it == map.begin() ? map.end() : std::prev(it);
    }
    default: { // LESS_EQUALTO
        auto it = map.upper_bound(q);
        return it == map.begin() ? map.end() : std::prev(it);
    }
    }
}

// Checks one cursor answer against the model's nearest entry.
void ExpectAnswer(uint64_t result, const IndexCursorFound& f, const Seen* seen, uint32_t mode, bool lock,
                  bool byIndex) {
    if (!seen) {
        EXPECT_EQ(result, EngineResult(ENGINE_NO_KEY));
        return;
    }
    // HELD objects conflict only for locking reads; without a lock the committed version is
    // expected. OTHER_PENDING comes only from the model used for locking reads, so it needs no
    // test of lock here.
    if (seen->kind == Kind::OTHER_PENDING || (seen->kind == Kind::HELD && lock)) {
        // One case has a different code: an exact search through an index that meets another
        // transaction's pending entry gives ERROR_LOCK_VIOLATION in Windows form. Other conflicts
        // give the plain LOCK_CONFLICT. Both still report the object ID.
        const bool formatted = seen->kind == Kind::OTHER_PENDING && byIndex && mode == Q::EQUALTO;
        EXPECT_EQ(result, formatted ? WindowsResult(ERROR_LOCK_VIOLATION) : LOCK_CONFLICT);
        EXPECT_EQ(f.objectId, seen->id);
        return;
    }
    ASSERT_EQ(result, 0u);
    EXPECT_EQ(f.objectId, seen->id);
    // recordOffset stands for the committed version and pendingOffset for our own pending one. An
    // added object has only the second, a rewritten one has both, and a held object read without a
    // lock must not show the other member's pending record.
    EXPECT_EQ(f.recordOffset != 0, seen->kind != Kind::ADDED);
    EXPECT_EQ(f.pendingOffset != 0, seen->kind == Kind::ADDED || seen->kind == Kind::REWRITTEN);
    EXPECT_EQ(f.holder, 0u);
}

// The overlay: 300 committed IDs (some deleted in the file), and in the running transaction
// deletions, rewrites with new keys, additions, keys handed from deleted objects to added
// ones, plus another transaction's pending entries and pending records of committed objects.
class CursorOverlay : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixed seed gives the same overlay in each run, so a failing trace can be reproduced.
        std::mt19937 random(21);
        std::set<int32_t> used;
        // Values are drawn from -100000 to 99999 and never handed out twice, not even after their
        // object was deleted or rewritten. The models are maps keyed by value, so a duplicate
        // would silently replace an object.
        auto fresh = [&] {
            for (;;) {
                const int32_t v = static_cast<int32_t>(random() % 200000) - 100000;
                if (used.insert(v).second) return v;
            }
        };
        std::vector<StoredEntry> entries;
        for (uint64_t id = 1; id <= 300; ++id) {
            // About one entry in ten is a deleted slot. It still takes its ID, which leaves gaps
            // in the committed ID range.
            if (random() % 10 == 0) {
                entries.push_back({StoredEntry::DELETED, {}});
                continue;
            }
            const int32_t v = fresh();
            values[id] = v;
            entries.push_back({StoredEntry::STORED, t.Object(v, id)});
        }
        t.Write(entries);
        if (HasFatalFailure()) return;
        // The groups below take their IDs from this shuffled list through the shared counter next,
        // so no object lands in two groups. They use 50 IDs in total without a bounds check;
        // larger groups need more committed objects.
        std::vector<uint64_t> live;
        for (auto& [id, v] : values) live.push_back(id);
        std::shuffle(live.begin(), live.end(), random);
        Table& table = *t.table;
        size_t next = 0;
        for (int i = 0; i < 20; ++i) { // deleted
            const uint64_t id = live[next++];
            CursorTable::AddId(&table.deletedObjects, id);
            // The deletion nodes need the old key, so values[id] has to be read before the erase.
            for (uint32_t x = 0; x < 2; ++x) t.KeyNode(x, &table.indexStates[x].pendingDeletedTree, values[id], id);
            values.erase(id);
        }
        for (int i = 0; i < 20; ++i) { // rewritten with a new key
            const uint64_t id = live[next++];
            table.PutPending(id);
            // The old key must be recorded as deleted before values[id] takes the new one. In the
            // other order the tree would name the new key, and the committed entry would still be
            // found under the old one.
            for (uint32_t x = 0; x < 2; ++x) t.KeyNode(x, &table.indexStates[x].pendingDeletedTree, values[id], id);
            values[id] = fresh();
            t.PendingKeys(values[id], id);
            t.PendingRecord(values[id], id, OWN);
            kinds[id] = Kind::REWRITTEN;
        }
        for (int i = 0; i < 5; ++i) { // held by another member's pending record
            const uint64_t id = live[next++];
            // The key does not change, so there are no index entries to add: the foreign pending
            // record alone makes the object HELD.
            t.PendingRecord(values[id], id, OTHER);
            kinds[id] = Kind::HELD;
        }
        // These IDs continue right after the 300 entries in the file.
        for (uint64_t id = 301; id <= 320; ++id) { // added
            CursorTable::AddId(&table.addedObjects, id);
            values[id] = fresh();
            t.PendingKeys(values[id], id);
            t.PendingRecord(values[id], id, OWN);
            kinds[id] = Kind::ADDED;
        }
        for (uint64_t id = 321; id <= 325; ++id) { // added, taking over a deleted object's key
            const uint64_t from = live[next++];
            CursorTable::AddId(&table.deletedObjects, from);
            CursorTable::AddId(&table.addedObjects, id);
            // No PendingKeys() call here: the committed index entry still carries the old ID, and
            // the ID-change node redirects it to the new one. In the model the value likewise
            // moves from one ID to the other.
            for (uint32_t x = 0; x < 2; ++x)
                t.KeyNode(x, &table.indexStates[x].pendingIdChangeTree, values[from], from, id);
            values[id] = values[from];
            values.erase(from);
            t.PendingRecord(values[id], id, OWN);
            kinds[id] = Kind::ADDED;
        }
        // Kept out of values, because only locking searches through an index should run into them.
        // They are not listed in addedObjects either, unlike our own additions.
        for (uint64_t id = 1000; id < 1020; ++id) { // another member's additions
            others[id] = fresh();
            t.PendingKeys(others[id], id);
            t.PendingRecord(others[id], id, OTHER);
        }
    }

    Kind KindOf(uint64_t id) const {
        auto it = kinds.find(id);
        return it == kinds.end() ? Kind::COMMITTED : it->second;
    }

    CursorTable t{"cursor_overlay"};
    std::map<uint64_t, int32_t> values; // what the transaction sees: ID -> value
    std::map<uint64_t, Kind> kinds;
    std::map<uint64_t, int32_t> others;
};

TEST_F(CursorOverlay, NineModesThroughBothKeyFormsMatchTheModel) {
    std::mt19937 random(5);
    for (uint32_t index = 0; index < 2; ++index) {
        // The model orders by the index's keys: the value for the INT32 index, the text for the
        // ASTR one (the same order by construction).
        std::map<int32_t, Seen> visible, withOthers;
        // Both maps start with the same visible objects; the next loop adds the other member's
        // entries to withOthers alone.
        for (auto& [id, v] : values) visible[v] = withOthers[v] = {id, KindOf(id)};
        for (auto& [id, v] : others) withOthers[v] = {id, Kind::OTHER_PENDING};
        std::vector<int32_t> known;
        for (auto& [v, s] : withOthers) known.push_back(v);
        for (int round = 0; round < 600; ++round) {
            // Relies on the nine modes having consecutive values from EQUALTO on.
            const uint32_t mode = Q::EQUALTO + random() % 9;
            const bool lock = random() % 2;
            // Half of the searches use an existing key, including keys only the other member has;
            // the rest come from the whole range and mostly fall between keys.
            const int32_t q = random() % 2 ? known[random() % known.size()]
                                           : static_cast<int32_t>(random() % 200000) - 100000;
            SCOPED_TRACE("index " + std::to_string(index + 1) + " mode " + std::to_string(mode) + " lock " +
                         std::to_string(lock) + " key " + std::to_string(q));
            std::vector<uint32_t> key = t.Key(index, q);
            // NEXT and PREVIOUS start from the current key, so it is set to the same q that the
            // model uses. It points into a vector that lives for one round and is therefore
            // cleared after the loop.
            t.table->indexStates[index].currentKey = key.data();
            IndexCursorFound f{};
            const uint64_t r = t.Move(mode | (lock ? 0 : Q::NO_LOCK), index + 1, key.data(), &f);
            // A locking search has to stop at another member's entry, whereas one without locks
            // passes over it to the next visible object.
            const auto& model = lock ? withOthers : visible;
            auto it = Nearest(model, mode, q);
            ExpectAnswer(r, f, it == model.end() ? nullptr : &it->second, mode, lock, true);
        }
        t.table->indexStates[index].currentKey = nullptr;
    }
}

TEST_F(CursorOverlay, ReadsByObjectIdMatchTheModel) {
    std::map<uint64_t, Seen> visible;
    // The other member's additions are missing here on purpose: reads by object ID are not
    // expected to meet them, with or without a lock.
    for (auto& [id, v] : values) visible[id] = {id, KindOf(id)};
    std::mt19937 random(8);
    for (int round = 0; round < 800; ++round) {
        const uint32_t mode = Q::EQUALTO + random() % 9;
        const bool lock = random() % 2;
        // IDs 1 to 340 cover committed, deleted and added objects as well as 326 to 340, which do
        // not exist.
        const uint32_t q = 1 + random() % 340;
        SCOPED_TRACE("mode " + std::to_string(mode) + " lock " + std::to_string(lock) + " id " + std::to_string(q));
        t.table->currentObjectId = q;
        IndexCursorFound f{};
        const uint64_t r = t.Move(mode | (lock ? 0 : Q::NO_LOCK), 0, &q, &f);
        auto it = Nearest(visible, mode, uint64_t{q});
        ExpectAnswer(r, f, it == visible.end() ? nullptr : &it->second, mode, lock, false);
    }
}

TEST(Cursor, EdgesOfReadsByObjectId) {
    CursorTable t("cursor_ids");
    // Visible in the end are 3, 4, 6 to 10 and 12: 1 and 2 are deleted in the file, 5 is deleted
    // by the transaction, 11 never existed and 12 is only pending.
    std::vector<StoredEntry> entries(2, {StoredEntry::DELETED, {}});
    for (int32_t id = 3; id <= 10; ++id) entries.push_back({StoredEntry::STORED, t.Object(id * 10, id)});
    t.Write(entries);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    CursorTable::AddId(&t.table->deletedObjects, 5);
    CursorTable::AddId(&t.table->addedObjects, 12);
    t.PendingRecord(120, 12, OWN);
    struct Case {
        uint32_t mode;
        uint32_t id;    // the given ID, or the current object for NEXT and PREVIOUS
        uint64_t want;  // the object found, or 0
        uint64_t error; // the result when nothing is found
    };
    const uint64_t none = EngineResult(ENGINE_NO_KEY);
    // GREATER_THAN 4 skips the deleted 5 and gives 6; GREATER_THAN 10 leaves the file's range,
    // passes the missing 11 and gives 12. GREATER_THAN 0xFFFFFFFF must find nothing: an ID that
    // wrapped to 0 would start over and give 3.
    const Case cases[] = {
        {Q::FIRST, 0, 3, 0},       {Q::LAST, 0, 12, 0},           {Q::EQUALTO, 5, 0, none},
        {Q::EQUALTO, 1, 0, none},  {Q::EQUALTO, 0, 0, none},      {Q::EQUALTO, 11, 0, none},
        {Q::EQUALTO, 12, 12, 0},   {Q::GREATER_THAN, 4, 6, 0},    {Q::LESS_THAN, 6, 4, 0},
        {Q::GREATER_THAN, 10, 12, 0}, {Q::GREATER_THAN, 12, 0, none}, {Q::LESS_EQUALTO, 500, 12, 0},
        {Q::LESS_THAN, 12, 10, 0}, {Q::GREATER_EQUALTO, 1, 3, 0}, {Q::LESS_THAN, 3, 0, none},
        {Q::LESS_THAN, 0, 0, none}, {Q::GREATER_THAN, 0xFFFFFFFF, 0, none},
        {Q::NEXT, 0, 0, EngineResult(ENGINE_NO_CURRENT_OBJECT)}, {Q::NEXT, 4, 6, 0}, {Q::PREVIOUS, 3, 0, none},
        {Q::PREVIOUS, 12, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " id " + std::to_string(c.id));
        // The ID serves as argument and as current object at once, so one table covers all modes.
        // With 0 there is no current object, which NEXT reports as an error of its own.
        t.table->currentObjectId = c.id;
        IndexCursorFound f{};
        const uint64_t r = t.Move(c.mode, 0, &c.id, &f);
        if (c.want == 0) {
            EXPECT_EQ(r, c.error);
            continue;
        }
        ASSERT_EQ(r, 0u);
        EXPECT_EQ(f.objectId, c.want);
    }
}

TEST(Cursor, ReadsOverSearchResultsPlainAndComplement) {
    CursorTable t("cursor_results");
    std::vector<StoredEntry> entries;
    for (int32_t id = 1; id <= 10; ++id) entries.push_back({StoredEntry::STORED, t.Object(id * 10, id)});
    t.Write(entries);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Table& table = *t.table;
    IndexCursorFound f{};
    // Has to run before searchedIndex is set below, since it checks reading index 3 when no search
    // has been made.
    EXPECT_EQ(t.Move(Q::FIRST, 3, nullptr, &f), EngineResult(ENGINE_NOT_SEARCHED));
    CursorTable::AddId(&table.deletedObjects, 6);
    CursorTable::AddId(&table.addedObjects, 11);
    t.PendingRecord(110, 11, OWN);
    // The set holds 6, which the transaction deleted, and 11, which it added. Plain reads
    // therefore see 2, 4, 8, 11, and the complement sees 1, 3, 5, 7, 9, 10.
    for (uint64_t id : {2, 4, 6, 8, 11}) CursorTable::AddId(&table.resultSet, id);
    table.searchedIndex = 3;
    struct Case {
        bool complement;
        uint32_t mode;
        uint32_t id; // the given ID (0: none) and the current object
        uint64_t want;
    };
    // In the plain set, NEXT from 4 skips the deleted 6 and gives 8. In the complement, NEXT from
    // 4 gives 5 although 4 is not a member itself, and 6 stays hidden both as a member of the set
    // and as deleted.
    const Case cases[] = {
        {false, Q::FIRST, 0, 2},       {false, Q::LAST, 0, 11},         {false, Q::NEXT, 4, 8},
        {false, Q::PREVIOUS, 8, 4},    {false, Q::EQUALTO, 6, 0},       {false, Q::EQUALTO, 3, 0},
        {false, Q::GREATER_EQUALTO, 5, 8}, {false, Q::LESS_EQUALTO, 7, 4}, {false, Q::GREATER_THAN, 8, 11},
        {true, Q::FIRST, 0, 1},        {true, Q::NEXT, 1, 3},           {true, Q::NEXT, 4, 5},
        {true, Q::NEXT, 5, 7},         {true, Q::LAST, 0, 10},          {true, Q::EQUALTO, 4, 0},
        {true, Q::EQUALTO, 6, 0},      {true, Q::PREVIOUS, 1, 0},       {true, Q::LESS_THAN, 9, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.complement ? "complement" : "plain") + " mode " + std::to_string(c.mode) +
                     " id " + std::to_string(c.id));
        // The same result set serves both readings; only this flag decides whether its members or
        // the remaining objects are returned.
        table.resultIsComplement = c.complement;
        table.currentObjectId = c.id;
        f = {};
        const uint64_t r = t.Move(c.mode, 3, c.id ? &c.id : nullptr, &f);
        if (c.want == 0) {
            EXPECT_EQ(r, EngineResult(ENGINE_NO_KEY));
            continue;
        }
        ASSERT_EQ(r, 0u);
        EXPECT_EQ(f.objectId, c.want);
        // Object 11 exists only as a pending record; the others found here are committed and
        // untouched.
        EXPECT_EQ(f.recordOffset != 0, c.want != 11);
        EXPECT_EQ(f.pendingOffset != 0, c.want == 11);
    }
}

TEST(Cursor, ArgumentsAndDamagedPages) {
    CursorTable t("cursor_errors");
    t.Write({{StoredEntry::STORED, t.Object(1, 1)}});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    IndexCursorFound f{};
    const uint32_t id = 1;
    // 49 is not a search mode. The next lines check a missing ID, an index number beyond the three
    // indexes, and NEXT without a current key.
    EXPECT_EQ(t.Move(49, 0, &id, &f), EngineResult(ENGINE_SEARCH_MODE));
    EXPECT_EQ(t.Move(Q::EQUALTO, 0, nullptr, &f), EngineResult(ENGINE_INVALID_RANGE));
    EXPECT_EQ(t.Move(Q::EQUALTO, 4, &id, &f), EngineResult(ENGINE_INVALID_RANGE));
    EXPECT_EQ(t.Move(Q::NEXT, 1, nullptr, &f), EngineResult(ENGINE_NO_CURRENT_OBJECT));
    // Shows that the index can be read before its root is damaged, so the error at the end can
    // only come from the changed tag.
    ASSERT_EQ(t.Move(Q::FIRST | Q::NO_LOCK, 1, nullptr, &f), 0u);
    EXPECT_EQ(f.objectId, 1u);
    // A root page with an unknown tag.
    const uint64_t root = t.session->manager.indexRoots[0];
    ASSERT_NE(root, 0u);
    const uint16_t tag = 0x7878;
    // Writes straight to the index file, past the session. The following Move() builds a new
    // manager and so meets the changed page.
    ASSERT_EQ(WriteFileAt(t.table->indexFile, root + 4, &tag, 2), 0u);
    EXPECT_EQ(t.Move(Q::FIRST | Q::NO_LOCK, 1, nullptr, &f), EngineResult(ENGINE_CORRUPT_BTREE));
}

TEST(Cursor, ObjectLockedByAnotherProcessIsAConflictForLockingReads) {
    CursorTable t("cursor_locked");
    t.Write({{StoredEntry::STORED, t.Object(1, 1)}, {StoredEntry::STORED, t.Object(2, 2)}});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::u16string path = ixf_test::Wide(t.folder.File("keys.qst"));
    // Four bytes at offset 8 in the entry of object 2. The ID itself is the multiplier, not the ID
    // minus 1.
    const uint64_t word = t.header.objectIdBase + OBJECT_ID_ENTRY_SIZE * 2 + 8;
    // The lock is taken through a handle of the child process's own. Ready is signalled only once
    // the lock is held, and parking keeps the process, and with it the lock, alive until Kill().
    core_test::Child holder([&](int ready) {
        HANDLE h = INVALID_HANDLE_VALUE;
        if (OpenDataFile(path.c_str(), OPEN_EXISTING, &h) || LockRange(h, word, 4)) return 1;
        core_test::Child::Signal(ready);
        core_test::Child::Park();
        return 0;
    });
    ASSERT_TRUE(holder.WaitReady());
    const uint32_t id = 2;
    IndexCursorFound f{};
    EXPECT_EQ(t.Move(Q::EQUALTO, 0, &id, &f), LOCK_CONFLICT);
    // Even on a conflict the cursor reports which object it stopped at and where its record lies.
    EXPECT_EQ(f.objectId, 2u);
    EXPECT_NE(f.recordOffset, 0u);
    EXPECT_EQ(t.Move(Q::EQUALTO | Q::NO_LOCK, 0, &id, &f), 0u);
    EXPECT_EQ(f.objectId, 2u);
    // The values equal the IDs, so the last key of index 1 belongs to object 2, and the search
    // through the index meets the same lock.
    EXPECT_EQ(t.Move(Q::LAST, 1, nullptr, &f), LOCK_CONFLICT);
    holder.Kill();
    // The lock ends with its process. That the same read now succeeds shows that the lock alone
    // caused the conflict.
    EXPECT_EQ(t.Move(Q::EQUALTO, 0, &id, &f), 0u);
}

} // namespace
