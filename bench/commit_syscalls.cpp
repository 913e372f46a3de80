// The system calls of one-object durable commits, per kind of change, for an strace of the run.
//
// One table {UINT32 v, ASTR text} (bench/items_database.h), with or without a B+Tree index on v,
// filled with N objects (text "a small text") in one commit; then, in one transaction of the
// chosen mode, C one-object transactions of each kind, each with a durable commit:
//   add           a new object
//   rewrite_same  object i read with a lock, its text rewritten with the same length
//   rewrite_len   the same with a text one byte shorter, which keeps the record's block
//   rewrite_move  the same with a text long enough to need a new block (objects of their own)
//   rewrite_key   object i read with a lock, its key v changed
//   delete_low    object i deleted, from ID 1 upward (below the top ID: the deleted-ID list
//                 grows by one at every commit)
//   delete_top    the object with the top ID deleted, from the top downward
// Before each commit the program asks access() about "/quarn-bench-phase/<kind>/1" and before
// each change about "/quarn-bench-phase/<kind>_change/1"; the first W commits of each kind
// (warm-up) are marked "/quarn-bench-phase/end" and not counted.  objects_syscalls.awk gives the
// system calls per commit and per change of each kind:
//   strace -f -o trace.txt bench_commit_syscalls [--mode shared|exclusive] [--indexed 0|1] [N] [C]
//   awk -f bench/objects_syscalls.awk trace.txt
// N defaults to 1 000, C to 100 (W is 5); the mode to shared, the index to one B+Tree.
#include "items_database.h"
#include "quarnix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using Q = CQuarnix;
using bench::Check;
using Database = bench::ItemsDatabase;

constexpr uint32_t kWarm = 5;

// Marks what follows as one call of phase ("end": nothing counted).
void Mark(const std::string& phase) {
    (void)access(("/quarn-bench-phase/" + phase + (phase == "end" ? "" : "/1")).c_str(), F_OK);
}

void SetText(Q& q, const Database& db, Q::Object* o, const std::string& text) {
    Check(q.PutVariableValues(db.tableId, text.c_str(), static_cast<uint32_t>(text.size() + 1), 0, 1, o), "text");
}

void Add(Q& q, const Database& db, uint32_t v) {
    Q::Object o{};
    Check(q.NewObject(db.tableId, &o, 0), "new object");
    std::memcpy(o.data + db.valueOffset, &v, 4);
    SetText(q, db, &o, "a small text");
    Check(q.AddObject(db.tableId, &o, 0), "add");
}

void Rewrite(Q& q, const Database& db, long long id, const std::string* text, const uint32_t* v) {
    Q::Object o{};
    Check(q.ReadObject(db.tableId, id, &o), "read");
    if (v) std::memcpy(o.data + db.valueOffset, v, 4);
    if (text) SetText(q, db, &o, *text);
    Check(q.RewriteObject(db.tableId, &o), "rewrite");
}

} // namespace

int main(int argc, char** argv) {
    bool exclusive = false, indexed = true;
    uint32_t n = 1000, commits = 100;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mode" && i + 1 < argc) exclusive = std::string(argv[++i]) == "exclusive";
        else if (a == "--indexed" && i + 1 < argc) indexed = std::atoi(argv[++i]) != 0;
        else if (positional++ == 0) n = static_cast<uint32_t>(std::atoi(argv[i]));
        else commits = static_cast<uint32_t>(std::atoi(argv[i]));
    }
    const uint32_t total = kWarm + commits;
    if (n < 2 * total + 2) n = 2 * total + 2;
    Database db("commit_syscalls", exclusive ? "exclusive" : "shared", false, indexed);
    Q q;
    Check(q.OpenDatabase(db.path.c_str()), "open");
    Check(q.BeginTransaction(exclusive ? Q::EXCLUSIVE : Q::SHARED, 10000), "begin");
    Check(q.OpenTable(db.tableId), "open the table");
    for (uint32_t i = 1; i <= n; ++i) Add(q, db, i);
    Check(q.CommitTransaction(true), "fill");
    const std::string same = "a fresh text", shorter = "a fresh tex";
    const std::string longer(300, 'x');
    uint32_t top = n, v = 10 * n;
    const char* const kinds[] = {"add", "rewrite_same", "rewrite_len", "rewrite_move", "rewrite_key", "delete_low", "delete_top"};
    for (int kind = 0; kind < 7; ++kind) {
        for (uint32_t i = 0; i < total; ++i) {
            const bool counted = i >= kWarm;
            Mark(counted ? std::string(kinds[kind]) + "_change" : "end");
            const long long id = 1 + i;
            switch (kind) {
            case 0: Add(q, db, ++v), ++top; break;
            case 1: Rewrite(q, db, id, &same, nullptr); break;
            case 2: Rewrite(q, db, id, &shorter, nullptr); break;
            case 3: Rewrite(q, db, id + total, &longer, nullptr); break;
            case 4: ++v, Rewrite(q, db, id, nullptr, &v); break;
            case 5: {
                Q::Object o{};
                Check(q.DeleteObject(db.tableId, id, &o), "delete");
                break;
            }
            default: {
                Q::Object o{};
                Check(q.DeleteObject(db.tableId, top--, &o), "delete the top");
            }
            }
            Mark(counted ? kinds[kind] : "end");
            Check(q.CommitTransaction(true), "commit");
        }
    }
    Mark("end");
    Check(q.EndTransaction(), "end");
    Check(q.CloseDatabase(), "close");
    std::filesystem::remove_all(db.folder);
    return 0;
}
