// A multi-process soak of the engine: K worker processes run random adds, rewrites, deletes,
// index walks and commits in shared mode on one table while the test kills them at random
// moments (SIGKILL) and starts them again.  Afterwards the file checker finds the database
// sound, every transaction a worker saw committed is present, no update of the shared counter is
// lost, and no wait lasted past its stated time-out.
//
// The run lasts QUARN_SOAK_SECONDS seconds (default 8) with QUARN_SOAK_WORKERS workers (default
// 3); run it longer by hand with a larger setting.
//
// Bookkeeping.  Objects are {INT32 worker, INT32 version, ASTR text}; worker w owns the objects
// whose worker field is w (it alone adds, rewrites and deletes them); object `counter` (worker
// 0) is the shared counter every worker may increment; object `ledger[w]` (worker -w) holds in its
// version the sequence number of w's last committed transaction and is rewritten by every
// transaction of w, so it commits atomically with it.  Before it commits, w appends an intent
// line to its own journal file: "I seq delta op..." (delta: the counter increment; ops "A id v",
// "R id v", "D id").  After the commit returns success it appends "C seq"; after a failed commit
// "X seq".  A kill may fall between the commit and either line: the ledger decides.  A new
// incarnation of w reads its ledger L and marks every intent above L as not committed ("X
// seq"), so that the committed transactions are exactly the intents up to L that no "X" names.
// The final state of w's objects is the replay of those intents; the counter is the sum of their
// deltas; every "C" is at most L.  A wait that lasted past its time-out is logged as "W ms".
#include "engine/ctl_test_util.h"
#include "engine/db_check.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

using namespace ctl_test;
using process_test::Spawn;
using process_test::WaitChild;
using Q = CQuarnix;

constexpr unsigned BEGIN_TIMEOUT = 5000;
constexpr unsigned LOCK_TIMEOUT = 10000; // ten lock periods of a second
constexpr unsigned SLACK = 5000;         // scheduling on a loaded machine

int Setting(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

std::string Text(int32_t worker, int32_t version) {
    std::string text = std::to_string(worker) + ":" + std::to_string(version) + ":";
    text.append(static_cast<size_t>(version % 97) * 7, static_cast<char>('a' + version % 26));
    return text;
}

struct CounterFields {
    uint32_t workerOffset = 0, versionOffset = 0;
};

// One worker incarnation.
class Worker {
public:
    Worker(const std::u16string& path, unsigned table, CounterFields shape, int32_t w, uint64_t counter, uint64_t ledger,
           const std::string& journal)
        : path_(path), table_(table), shape_(shape), w_(w), counter_(counter), ledger_(ledger), journal_(journal),
          rng_(static_cast<uint32_t>(getpid())) {}

    int Run(const std::string& stop) {
        fd_ = open(journal_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd_ < 0) return 3;
        if (q_.OpenDatabase(path_.c_str())) return 4;
        if (int r = Resume()) return r;
        while (access(stop.c_str(), F_OK) != 0)
            if (int r = Transaction()) return r;
        return q_.CloseDatabase() ? 5 : 0;
    }

private:
    void Line(const std::string& line) {
        const std::string text = line + "\n";
        if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(6);
    }
    void Timed(std::chrono::steady_clock::time_point start, unsigned limit) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (ms > limit + SLACK) Line("W " + std::to_string(ms));
    }
    uint64_t Begin() {
        const auto start = std::chrono::steady_clock::now();
        const uint64_t r = q_.BeginTransaction(Q::SHARED, BEGIN_TIMEOUT);
        Timed(start, BEGIN_TIMEOUT);
        if (r) return r;
        return q_.OpenTable(table_);
    }
    // Reads an object with its lock, timing the wait.
    uint64_t Lock(uint64_t id, Q::Object* o) {
        const auto start = std::chrono::steady_clock::now();
        const uint64_t r = q_.ReadObject(table_, static_cast<long long>(id), o);
        Timed(start, LOCK_TIMEOUT);
        return r;
    }
    int32_t Field(const Q::Object& o, uint32_t offset) {
        int32_t v;
        std::memcpy(&v, o.data + offset, 4);
        return v;
    }
    uint64_t Store(Q::Object* o, int32_t worker, int32_t version) {
        std::memcpy(o->data + shape_.workerOffset, &worker, 4);
        std::memcpy(o->data + shape_.versionOffset, &version, 4);
        const std::string text = Text(worker, version);
        return q_.PutVariableValues(table_, text.c_str(), static_cast<unsigned>(text.size() + 1), 0, 1, o);
    }

    // The committed state from the journal and the ledger: intents above the ledger are marked
    // as not committed.
    int Resume() {
        // A locking read: a stamp of this worker's killed incarnation makes it wait for, or run,
        // that incarnation's recovery, so the ledger read is the committed one.
        Q::Object o{};
        for (;;) {
            if (Begin() == 0 && Lock(ledger_, &o) == 0) break;
            q_.EndTransaction();
        }
        const int32_t committed = Field(o, shape_.versionOffset);
        std::ifstream in(journal_);
        std::string line;
        std::set<int32_t> dropped;
        std::vector<std::string> intents;
        while (std::getline(in, line)) {
            if (in.eof()) break; // a line cut short by a kill
            if (line[0] == 'I') intents.push_back(line);
            if (line[0] == 'X') dropped.insert(std::stoi(line.substr(2)));
            if (line[0] == 'I' || line[0] == 'X' || line[0] == 'C') seq_ = std::max(seq_, std::stoi(line.substr(2)));
        }
        for (const std::string& intent : intents) {
            std::istringstream s(intent.substr(2));
            int32_t seq, delta;
            s >> seq >> delta;
            if (dropped.count(seq)) continue;
            if (seq > committed) {
                Line("X " + std::to_string(seq));
                continue;
            }
            std::string op;
            uint64_t id;
            int32_t version;
            while (s >> op >> id) {
                if (op == "D") {
                    model_.erase(id);
                } else {
                    s >> version;
                    model_[id] = version;
                }
            }
        }
        return q_.EndTransaction() ? 9 : 0;
    }

    int Transaction() {
        if (Begin()) {
            q_.EndTransaction();
            return 0;
        }
        const int32_t seq = ++seq_;
        std::string ops;
        std::map<uint64_t, int32_t> next = model_;
        int32_t delta = 0;
        bool ok = true;
        const int count = 1 + static_cast<int>(rng_() % 3);
        for (int i = 0; i < count && ok; ++i) {
            const uint32_t pick = rng_() % 10;
            Q::Object o{};
            if (pick < 4 || next.size() < 3) {
                const int32_t version = 1 + static_cast<int32_t>(rng_() % 1000);
                ok = !q_.NewObject(table_, &o, 0) && !Store(&o, w_, version) && !q_.AddObject(table_, &o, 0);
                if (ok) {
                    next[static_cast<uint64_t>(o.objectId)] = version;
                    ops += " A " + std::to_string(o.objectId) + " " + std::to_string(version);
                }
            } else if (pick < 7) {
                auto it = std::next(next.begin(), static_cast<long>(rng_() % next.size()));
                const int32_t version = it->second + 1;
                ok = !Lock(it->first, &o) && Field(o, shape_.workerOffset) == w_ &&
                     !Store(&o, w_, version) && !q_.RewriteObject(table_, &o);
                if (ok) {
                    it->second = version;
                    ops += " R " + std::to_string(it->first) + " " + std::to_string(version);
                }
            } else if (pick < 9) {
                auto it = std::next(next.begin(), static_cast<long>(rng_() % next.size()));
                ok = !q_.DeleteObject(table_, static_cast<long long>(it->first), &o);
                if (ok) {
                    ops += " D " + std::to_string(it->first);
                    next.erase(it);
                }
            } else {
                // An index walk over the first objects: the worker fields ascend.
                int32_t previous = INT32_MIN;
                uint64_t r = q_.ReadObject(table_, static_cast<Q::Mode>(Q::FIRST | Q::NO_LOCK), &o, 1, nullptr, nullptr);
                for (int k = 0; k < 8 && r == 0; ++k) {
                    if (Field(o, shape_.workerOffset) < previous) Line("E walk out of order");
                    previous = Field(o, shape_.workerOffset);
                    r = q_.ReadObject(table_, static_cast<Q::Mode>(Q::NEXT | Q::NO_LOCK), &o, 1, nullptr, nullptr);
                }
            }
        }
        if (ok && rng_() % 3 == 0) {
            Q::Object o{};
            ok = !Lock(counter_, &o) && !Store(&o, 0, Field(o, shape_.versionOffset) + 1) &&
                 !q_.RewriteObject(table_, &o);
            delta = ok ? 1 : 0;
        }
        Q::Object ledger{};
        ok = ok && !Lock(ledger_, &ledger) && !Store(&ledger, -w_, seq) && !q_.RewriteObject(table_, &ledger);
        if (!ok) {
            // A lock not gained (another worker, or one that died holding it): nothing commits.
            q_.AbortTransaction(true);
            q_.EndTransaction();
            return 0;
        }
        Line("I " + std::to_string(seq) + " " + std::to_string(delta) + ops);
        if (q_.CommitTransaction(true) == 0) {
            Line("C " + std::to_string(seq));
            model_ = std::move(next);
        } else {
            Line("X " + std::to_string(seq));
        }
        q_.EndTransaction();
        return 0;
    }

    std::u16string path_;
    unsigned table_;
    CounterFields shape_;
    int32_t w_;
    uint64_t counter_, ledger_;
    std::string journal_;
    std::mt19937 rng_;
    Q q_;
    int fd_ = -1;
    int32_t seq_ = 0;
    std::map<uint64_t, int32_t> model_; // committed objects of this worker: ID -> version
};

// What a journal says was committed, given the worker's ledger.
struct Expected {
    std::map<uint64_t, int32_t> objects;
    int64_t delta = 0;
    std::vector<std::string> findings;
};

Expected ReadJournal(const std::string& path, int32_t committed) {
    Expected e;
    std::ifstream in(path);
    std::string line;
    std::set<int32_t> dropped;
    std::vector<std::string> intents;
    while (std::getline(in, line)) {
        if (in.eof()) break;
        if (line[0] == 'I') intents.push_back(line);
        if (line[0] == 'X') dropped.insert(std::stoi(line.substr(2)));
        if (line[0] == 'C' && std::stoi(line.substr(2)) > committed)
            e.findings.push_back("committed transaction " + line.substr(2) + " is missing (ledger " +
                                 std::to_string(committed) + ")");
        if (line[0] == 'W') e.findings.push_back("a wait of " + line.substr(2) + " ms");
        if (line[0] == 'E') e.findings.push_back(line.substr(2));
    }
    for (const std::string& intent : intents) {
        std::istringstream s(intent.substr(2));
        int32_t seq, delta;
        s >> seq >> delta;
        if (dropped.count(seq) || seq > committed) continue;
        e.delta += delta;
        std::string op;
        uint64_t id;
        int32_t version;
        while (s >> op >> id) {
            if (op == "D") {
                e.objects.erase(id);
            } else {
                s >> version;
                e.objects[id] = version;
            }
        }
    }
    return e;
}

TEST(Soak, WorkersKilledAtRandomLeaveASoundDatabaseWithEveryCommitPresent) {
    const int seconds = Setting("QUARN_SOAK_SECONDS", 8);
    const int workers = Setting("QUARN_SOAK_WORKERS", 3);
    Folder folder{"soak"};
    const std::u16string path = folder.Database();
    unsigned table = 0;
    CounterFields shape;
    uint64_t counter = 0;
    std::vector<uint64_t> ledgers(workers + 1);
    {
        Q q;
        ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        ASSERT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
        ASSERT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOG_SIZE, 1), 0u);
        table_test::SchemaSpec spec(u"s", {{Q::INT32, 0, u"worker"}, {Q::INT32, 0, u"version"}, {Q::ASTR, 0, u"text"}},
                                    {{Q::B_TREE, {{0, 0}, {-1, 0}}}});
        ASSERT_EQ(q.CreateTable(&spec.schema, &table), 0u);
        shape = {spec.Field(0).offset, spec.Field(1).offset};
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        ASSERT_EQ(q.OpenTable(table), 0u);
        auto add = [&](int32_t worker, uint64_t* id) {
            Q::Object o{};
            ASSERT_EQ(q.NewObject(table, &o, 0), 0u);
            const int32_t zero = 0;
            std::memcpy(o.data + shape.workerOffset, &worker, 4);
            std::memcpy(o.data + shape.versionOffset, &zero, 4);
            ASSERT_EQ(q.AddObject(table, &o, 0), 0u);
            *id = static_cast<uint64_t>(o.objectId);
        };
        add(0, &counter);
        for (int w = 1; w <= workers; ++w) add(-w, &ledgers[w]);
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
    }
    const std::string stop = folder.File("stop");
    auto journal = [&](int w) { return folder.File("journal" + std::to_string(w)); };
    auto start = [&](int w) {
        return Spawn([&, w] { return Worker(path, table, shape, w, counter, ledgers[w], journal(w)).Run(stop); });
    };
    std::vector<pid_t> pids(workers + 1);
    for (int w = 1; w <= workers; ++w) pids[w] = start(w);
    std::mt19937 rng(2712);
    int kills = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        usleep(100000 + rng() % 400000);
        const int w = 1 + static_cast<int>(rng() % workers);
        kill(pids[w], SIGKILL);
        const int code = WaitChild(pids[w]);
        ASSERT_EQ(code, -1) << "worker " << w << " ended by itself";
        ++kills;
        pids[w] = start(w);
    }
    { std::ofstream(stop) << "stop"; }
    for (int w = 1; w <= workers; ++w) EXPECT_EQ(WaitChild(pids[w]), 0) << "worker " << w;
    std::filesystem::remove(stop);

    Q q;
    ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 10000), 0u);
    std::map<uint32_t, db_check::TableContents> contents;
    // Stamps of killed committers stay until a locking read meets them.
    std::string check = db_check::CheckDatabase(q, folder.path(), "db", {table}, &contents, true);
    // The journals are the test's own files.
    std::string findings;
    std::istringstream lines(check);
    for (std::string line; std::getline(lines, line);)
        if (line.find("stray file journal") == std::string::npos) findings += line + "\n";
    EXPECT_EQ(findings, "");
    std::map<int32_t, std::map<uint64_t, int32_t>> found; // worker -> ID -> version
    std::map<int32_t, int32_t> ledger;                   // worker -> last committed sequence
    int64_t counted = 0;
    for (const auto& [id, object] : contents[table].objects) {
        int32_t worker, version;
        std::memcpy(&worker, object.data() + 2 + 4 + shape.workerOffset, 4);
        std::memcpy(&version, object.data() + 2 + 4 + shape.versionOffset, 4);
        if (id == counter) counted = version;
        else if (worker < 0) ledger[-worker] = version;
        else found[worker][id] = version;
    }
    int64_t increments = 0;
    int transactions = 0;
    for (int w = 1; w <= workers; ++w) {
        const Expected e = ReadJournal(journal(w), ledger[w]);
        for (const std::string& f : e.findings) ADD_FAILURE() << "worker " << w << ": " << f;
        EXPECT_EQ(found[w], e.objects) << "worker " << w << "'s objects";
        increments += e.delta;
        transactions += ledger[w];
    }
    EXPECT_EQ(counted, increments) << "the shared counter";
    EXPECT_GT(kills, 0);
    EXPECT_GT(transactions, 10);
    std::printf("soak: %d seconds, %d workers, %d kills, %d sequence numbers committed, counter %lld\n", seconds,
                workers, kills, transactions, static_cast<long long>(counted));
}

} // namespace
