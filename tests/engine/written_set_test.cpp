// Adds and rewrites of shared transactions keep the memory-file pages they wrote for their next
// call while nobody else writes the file.  Two real processes take turns in one table: each
// turn adds, rewrites and deletes pending objects in the record tree's and the key tree's
// pages that the other process's turn keeps.  A kept page used after the other's turn would
// write back a page without the other's entries: its objects or keys would then be missing,
// doubled, or found under the wrong ID.
#include "core/quarnix_export.h"
#include "engine/ctl_test_util.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace written_set_test {

using Q = CQuarnix;
using ctl_test::Folder;
using process_test::Spawn;
using process_test::WaitChild;

constexpr int TURNS = 12;
constexpr int ADDS_PER_TURN = 5;
constexpr int64_t RENAMED = 1000000; // a rewrite moves the key by this much

// The text of the object with key k: its length varies with k, so that records differ in size.
std::string TextOf(int64_t key) {
    return std::string(static_cast<size_t>(5 + key % 37), static_cast<char>('a' + key % 26));
}

bool Store(Q& q, int64_t key, int64_t id, int64_t* stored) {
    Q::Object o{};
    if (id != 0 ? q.ReadObject(1, id, &o) != 0 : q.NewObject(1, &o, 0) != 0) return false;
    const std::string text = TextOf(key);
    if (q.PutVariableValues(1, text.c_str(), static_cast<unsigned>(text.size() + 1), 0, 1, &o)) return false;
    std::memcpy(o.data, &key, 8);
    if ((id != 0 ? q.RewriteObject(1, &o) : q.AddObject(1, &o, 0)) != 0) return false;
    *stored = o.objectId;
    return true;
}

// The object with the key must be the one with the ID, with the key's text; read by key and by
// ID, without locks.
bool Holds(Q& q, int64_t key, int64_t id) {
    Q::Object byKey{}, byId{};
    if (q.ReadObject(1, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_LOCK), &byKey, 1, &key, nullptr) != 0) return false;
    if (byKey.objectId != id) return false;
    if (q.ReadObject(1, id, Q::NO_LOCK, &byId) != 0) return false;
    int64_t stored = 0;
    std::memcpy(&stored, byId.data, 8);
    void* text = nullptr;
    if (stored != key || q.GetVariableField(1, 0, &text, &byId) != 0 || !text) return false;
    return TextOf(key) == static_cast<const char*>(text);
}

// One side: in each turn (after the other's, read from `wait`) adds objects, renames one of its
// own by a rewrite and deletes another, checks every object it has so far, and hands the turn
// on (`pass`).  Keys: side s uses s, s + 2, s + 4, ...  Commits at the end.
int Side(const std::u16string& path, int side, int wait, int pass) {
    Q q;
    if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 60000) || q.OpenTable(1)) return 10;
    std::map<int64_t, int64_t> own; // key -> ID
    int64_t next = side;
    char token = 0;
    for (int turn = 0; turn < TURNS; ++turn) {
        if (turn > 0 || side == 1)
            if (read(wait, &token, 1) != 1) return 11;
        for (int i = 0; i < ADDS_PER_TURN; ++i, next += 2) {
            int64_t id = 0;
            if (!Store(q, next, 0, &id)) return 12;
            own[next] = id;
        }
        // A rewrite of an own pending object under a new key, and a deletion of another.
        const auto renamed = own.begin();
        if (renamed->first < RENAMED) {
            const int64_t key = renamed->first + RENAMED, id = renamed->second;
            int64_t stored = 0;
            if (!Store(q, key, id, &stored) || stored != id) return 13;
            own.erase(renamed);
            own[key] = id;
        }
        const auto gone = std::next(own.begin());
        Q::Object o{};
        if (q.DeleteObject(1, gone->second, &o) != 0) return 14;
        own.erase(gone);
        for (const auto& [key, id] : own)
            if (!Holds(q, key, id)) return 15;
        if (write(pass, &token, 1) != 1) return 16;
    }
    if (q.CommitTransaction(true) || q.EndTransaction() || q.CloseDatabase()) return 17;
    // What was committed, once the other side is done too (it closes its end).
    close(pass);
    while (read(wait, &token, 1) == 1) {
    }
    Q check;
    if (check.OpenDatabase(path.c_str()) || check.BeginTransaction(Q::SHARED, 60000) || check.OpenTable(1)) return 19;
    for (const auto& [key, id] : own)
        if (!Holds(check, key, id)) return 20;
    check.EndTransaction();
    check.CloseDatabase();
    return 0;
}

TEST(WrittenSet, TwoProcessesTakingTurnsInOneTableKeepEachOthersObjects) {
    Folder folder("written_set");
    const std::u16string path = folder.Database();
    ASSERT_EQ(table_test::CreateKeyTextTable(path, u"turns"), "");
    int toFirst[2], toSecond[2];
    ASSERT_EQ(pipe(toFirst), 0);
    ASSERT_EQ(pipe(toSecond), 0);
    const pid_t first = Spawn([&] {
        close(toFirst[1]);
        close(toSecond[0]);
        return Side(path, 0, toFirst[0], toSecond[1]);
    });
    const pid_t second = Spawn([&] {
        close(toSecond[1]);
        close(toFirst[0]);
        return Side(path, 1, toSecond[0], toFirst[1]);
    });
    for (int fd : {toFirst[0], toFirst[1], toSecond[0], toSecond[1]}) close(fd);
    EXPECT_EQ(WaitChild(first), 0);
    EXPECT_EQ(WaitChild(second), 0);
    // Every committed object exactly once: each side keeps ADDS_PER_TURN - 1 per turn.
    Q q;
    ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 60000), 0u);
    ASSERT_EQ(q.OpenTable(1), 0u);
    int64_t count = 0;
    Q::Object o{};
    for (unsigned long long r = q.ReadObject(1, static_cast<Q::Mode>(Q::FIRST | Q::NO_LOCK), &o, 1, nullptr, nullptr);
         r == 0 && count <= 2 * TURNS * ADDS_PER_TURN;
         r = q.ReadObject(1, static_cast<Q::Mode>(Q::NEXT | Q::NO_LOCK), &o, 1, nullptr, nullptr))
        ++count;
    EXPECT_EQ(count, 2 * TURNS * (ADDS_PER_TURN - 1));
    q.EndTransaction();
    q.CloseDatabase();
}

} // namespace written_set_test
