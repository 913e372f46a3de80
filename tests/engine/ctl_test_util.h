// Helpers of the control-file and database tests: per-process folders, raw control-file
// images, table lists, and the record state of a transaction.
#pragma once

#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/quarnix_export.h"
#include "engine/core_test_util.h"
#include "engine/process_test_util.h"
#include "engine/temp_root.h"
#include "platform/testhooks.h"
#include "table/commithooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ctl_test {

// The exit code of a child process that a fault plan stopped.
constexpr int STOPPED = 86;

using Bytes = std::vector<uint8_t>;

inline std::u16string U16(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}
inline std::string U8(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// A fresh folder unique to this process and test, removed with everything in it.  The named
// mutexes of the databases opened below it are removed as well.
class Folder {
public:
    explicit Folder(const char* what) {
        path_ = engine_test::TempRoot() + "quarn_ctl_" + std::to_string(getpid()) + "_" + what;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        path_ = std::filesystem::canonical(path_).string();
    }
    ~Folder() {
        for (const std::u16string& control : databases_) {
            std::u16string name = GlobalMutexName(control.c_str());
            platform_test::RemoveNamedMutex(name.c_str());
            name.back() = u'2';
            platform_test::RemoveNamedMutex(name.c_str());
            name.back() = u'l';
            platform_test::RemoveNamedMutex(name.c_str());
        }
        std::filesystem::remove_all(path_);
    }
    // The path of a file in the folder, in UTF-8 and UTF-16.
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::u16string Path(const std::string& name) const { return U16(File(name)); }
    // The control file of a database in the folder (its mutexes are removed at the end).
    std::u16string Database(const std::string& name = "db.qsc") {
        databases_.push_back(Path(name));
        return databases_.back();
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::vector<std::u16string> databases_;
};

// The plan that ends a process right after its k-th change of a file (write, flush, truncation,
// removal).
inline platform_test::FaultPlan AtChange(uint64_t k, platform_test::Crash crash = platform_test::Crash::ProcessEnd) {
    platform_test::FaultPlan plan;
    plan.at = k;
    plan.calls = platform_test::FAULT_ANY_CHANGE;
    plan.crash = crash;
    return plan;
}

// Commits q's open transaction durably under the plan (nothing planned when plan.at is 0), its
// calls counted from the commit on; on success leaves the number of file changes the commit made
// in callsFile and answers 0, else 5.  A plan that ends the process does not return.
inline int CommitCounted(CQuarnix& q, const platform_test::FaultPlan& plan, const std::string& callsFile) {
    platform_test::ResetCounters();
    if (plan.at) platform_test::SetFaultPlan(plan);
    const uint64_t r = q.CommitTransaction(true);
    const uint64_t calls = platform_test::Calls(platform_test::FAULT_ANY_CHANGE);
    platform_test::SetFaultPlan({});
    if (r) return 5;
    std::ofstream(callsFile) << calls;
    return 0;
}

// Commits q's open transaction durably with the commit hook set (a hook that starts the tracking
// of file changes, and sets a fault plan, at a point of the commit); on success leaves the kind
// and the unflushed changes after each tracked call in callsFile (one pair a line) and answers
// 0, else 5.  A plan that ends the process does not return.
inline int CommitTracked(CQuarnix& q, void (*hook)(commit_test::Point), const std::string& callsFile) {
    commit_test::hook = hook;
    const uint64_t r = q.CommitTransaction(true);
    commit_test::hook = nullptr;
    platform_test::SetFaultPlan({});
    if (r) return 5;
    std::ofstream calls(callsFile);
    for (const platform_test::TrackedCall& call : platform_test::TrackedCalls())
        calls << call.kind << ' ' << call.unflushed << '\n';
    return 0;
}

// The tracked calls CommitTracked left in callsFile.
inline std::vector<platform_test::TrackedCall> ReadTrackedCalls(const std::string& callsFile) {
    std::vector<platform_test::TrackedCall> tracked;
    std::ifstream calls(callsFile);
    for (uint32_t kind = 0, unflushed = 0; calls >> kind >> unflushed;) tracked.push_back({kind, unflushed});
    return tracked;
}

// Stops a change after each of its first `total` counted calls in turn (stop(k) answers STOPPED when
// the process ended there) and asks judge() what the next opener finds: 0 the state before the
// change, 1 after, -1 neither (judge records why).  Once a stop leaves the change done every
// later stop does, and the stop after the last call leaves it done.
template <typename Stop, typename Judge> void StopAfterEveryCall(uint64_t total, Stop stop, Judge judge) {
    int last = 0;
    for (uint64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE("stopped after call " + std::to_string(k) + " of " + std::to_string(total));
        ASSERT_EQ(stop(k), STOPPED);
        const int state = judge();
        ASSERT_NE(state, -1);
        ASSERT_FALSE(::testing::Test::HasFailure());
        EXPECT_GE(state, last) << "a later stop lost a change an earlier stop kept";
        last = state;
    }
    EXPECT_EQ(last, 1);
}

// The file's bytes (none when it cannot be opened): its size read in one piece, then whatever
// follows it (a file that grew meanwhile), instead of a character at a time through the
// stream's iterator, which the crash tests' checkers paid for every file after every stop.
inline Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    Bytes bytes;
    if (!in) return bytes;
    const std::streamoff size = in.tellg();
    if (size < 0) in.clear(); // no size to read up front: all of it through the iterator
    in.seekg(0);
    if (size > 0 && in) {
        bytes.resize(static_cast<size_t>(size));
        in.read(reinterpret_cast<char*>(bytes.data()), size);
        bytes.resize(static_cast<size_t>(in.gcount()));
    }
    if (in) bytes.insert(bytes.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return bytes;
}
inline void WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Makes the plain files of folder `to` those of folder `from` (sub-folders stay as they are).
inline void ReplaceFiles(const std::string& from, const std::string& to) {
    for (const auto& e : std::filesystem::directory_iterator(to))
        if (e.is_regular_file()) std::filesystem::remove(e.path());
    for (const auto& e : std::filesystem::directory_iterator(from))
        if (e.is_regular_file()) std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string());
}
// The database's files copied to the snapshot folder, and the folder for the children's notes.
inline void TakeSnapshot(const Folder& folder, const std::string& snapshot) {
    std::filesystem::create_directories(snapshot);
    std::filesystem::create_directories(folder.File("meta"));
    ReplaceFiles(folder.path(), snapshot);
}
// In a child that made a change: its commit under the fault plan, whose count starts here.  0
// when the commit returned success (the number of its flushes left in the file calls), 5 when
// it failed; a plan that stops the child ends it inside.
inline int CommitUnderPlan(CQuarnix& q, const platform_test::FaultPlan& plan, const std::string& calls) {
    platform_test::ResetCounters();
    if (plan.at) platform_test::SetFaultPlan(plan);
    const uint64_t r = q.CommitTransaction(true);
    platform_test::SetFaultPlan({});
    if (r) return 5;
    std::ofstream(calls) << platform_test::FlushCalls();
    return 0;
}

inline bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

inline void Put32(Bytes& bytes, size_t at, uint32_t value) {
    if (bytes.size() < at + 4) bytes.resize(at + 4);
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void Put16(Bytes& bytes, size_t at, uint16_t value) {
    if (bytes.size() < at + 2) bytes.resize(at + 2);
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}
inline uint32_t Get32(const Bytes& bytes, size_t at) {
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
}
inline uint16_t Get16(const Bytes& bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// One table of a list.
struct TableSpec {
    uint32_t id;
    uint32_t lockOrder;
    std::string name;
    std::string folder; // "" = the database folder
};

// A table list area: records in case-insensitive order of their names, then the table-ID
// index in ascending ID.
struct List {
    Bytes area;
    uint32_t recordUnits = 0;
    uint32_t count = 0;
};

inline std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

inline List MakeList(std::vector<TableSpec> tables) {
    std::sort(tables.begin(), tables.end(),
              [](const TableSpec& a, const TableSpec& b) { return Lower(a.name) < Lower(b.name); });
    List list;
    std::vector<std::pair<uint32_t, uint32_t>> index;
    for (const TableSpec& table : tables) {
        index.emplace_back(table.id, list.recordUnits);
        const size_t at = list.area.size();
        Put32(list.area, at, table.id);
        Put32(list.area, at + 4, table.lockOrder);
        for (const std::string* text : {&table.name, &table.folder}) {
            for (char c : *text) Put16(list.area, list.area.size(), static_cast<uint8_t>(c));
            Put16(list.area, list.area.size(), 0);
        }
        list.recordUnits = static_cast<uint32_t>(list.area.size() / 2);
    }
    std::sort(index.begin(), index.end());
    for (const auto& [id, offset] : index) {
        Put32(list.area, list.area.size(), id);
        Put32(list.area, list.area.size(), offset);
    }
    list.count = static_cast<uint32_t>(tables.size());
    return list;
}

// A version 1.2 header with a list; member slots at the end of the list.
inline Bytes Header(const List& list, uint32_t flags = 0) {
    Bytes bytes(76, 0);
    std::memcpy(bytes.data(), "QRNC", 4);
    Put16(bytes, 4, 1);
    Put16(bytes, 6, 2);
    Put32(bytes, 8, list.count);
    Put32(bytes, 12, list.recordUnits);
    Put32(bytes, 16, static_cast<uint32_t>(76 + list.area.size()));
    Put32(bytes, 20, flags);
    Put32(bytes, 32, 1);
    return bytes;
}

// A control file image: header and list.
inline Bytes ControlFile(const List& list, uint32_t flags = 0) {
    Bytes bytes = Header(list, flags);
    bytes.insert(bytes.end(), list.area.begin(), list.area.end());
    return bytes;
}

// The journal checksum: the little-endian words of header bytes 56-75 and then of the staged
// data, a short tail zero-extended.
inline uint32_t Checksum(const Bytes& header, const Bytes& staged) {
    uint32_t sum = 0;
    for (size_t i = 56; i < 76; i += 4) sum ^= Get32(header, i);
    for (size_t i = 0; i < staged.size(); i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4 && i + k < staged.size(); ++k) word |= uint32_t{staged[i + k]} << (8 * k);
        sum ^= word;
    }
    return sum;
}

// Gives an object's record the state of a transaction: 1 exclusive with its range locked,
// 0xFFFFFFFF lock-free.
inline void SetExclusive(CQuarnix& q) {
    MetaData* md = CQuarnixAccess::Record(q);
    ASSERT_EQ(LockRange(md->controlFile, CONTROL_EXCLUSIVE_RANGE, 4), 0u);
    md->transactionNumber = 1;
    md->memberSlotOffset = CONTROL_EXCLUSIVE_RANGE;
    md->ownerThread = GetCurrentThreadId();
}
inline void SetLockFree(CQuarnix& q) {
    MetaData* md = CQuarnixAccess::Record(q);
    md->transactionNumber = 0xFFFFFFFF;
    md->memberSlotOffset = 0;
    md->ownerThread = GetCurrentThreadId();
}

// A process that takes a dead member's lock through a handle of its own, as a recoverer does,
// and holds it until the pipe *release closes: the first slot whose number is set and whose
// lock is free, or with exclusive the exclusive range when the exclusive commit mark is set.
// With mark, the member's recovery mark is taken first, as every recoverer takes it; without
// it, readers take the hold for a live member.  *found: a member was taken.
inline pid_t HoldDeadMember(const std::u16string& control, bool exclusive, bool mark, int* release, bool* found) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return -1;
    const pid_t pid = process_test::Spawn([&] {
        close(ready[0]);
        close(hold[1]);
        HANDLE file = INVALID_HANDLE_VALUE;
        char taken = '0';
        uint32_t slots = 0;
        uint64_t size = 0;
        auto take = [&](uint64_t slot, uint64_t lock) {
            if (mark && LockRange(file, RECOVERY_MARKS + slot, 1) != 0) return false;
            if (LockRange(file, lock, 4) == 0) return true;
            if (mark) UnlockRange(file, RECOVERY_MARKS + slot, 1);
            return false;
        };
        if (OpenDataFile(control.c_str(), OPEN_EXISTING, &file) == 0 &&
            ReadFileAt(file, 16, &slots, 4) == 0 && FileSize(file, &size) == 0) { // bytes 16..19: the slot table
            uint32_t commit = 0;
            if (exclusive && ReadFileAt(file, CONTROL_COMMIT_WORD, &commit, 4) == 0 && commit != 0 &&
                take(CONTROL_EXCLUSIVE_RANGE, CONTROL_EXCLUSIVE_RANGE))
                taken = '1';
            for (uint64_t slot = slots; !exclusive && slot + MEMBER_SLOT_SIZE <= size && taken == '0';
                 slot += MEMBER_SLOT_SIZE) {
                uint32_t number = 0;
                if (ReadFileAt(file, slot, &number, 4) == 0 && number != 0 && take(slot, slot + MEMBER_SLOT_LOCK))
                    taken = '1';
            }
        }
        if (write(ready[1], &taken, 1) != 1) return 1;
        char byte;
        while (read(hold[0], &byte, 1) > 0) {
        }
        return 0; // the locks end with the process
    });
    close(ready[1]);
    close(hold[0]);
    char taken = '0';
    *found = read(ready[0], &taken, 1) == 1 && taken == '1';
    close(ready[0]);
    *release = hold[1];
    return pid;
}

inline std::u16string LastError(CQuarnix& q) {
    const char16_t* text = nullptr;
    EXPECT_EQ(q.GetErrorMessage(&text), 0u);
    return text ? std::u16string(text) : std::u16string();
}

// Sizes the member list, then fills a buffer of that size; size receives the size, count the
// number of members.
inline uint64_t FetchMembers(CQuarnix& q, std::vector<uint8_t>* buffer, unsigned* size, unsigned* count) {
    *size = *count = 0;
    if (uint64_t result = q.GetDatabaseMembers(nullptr, size)) return result;
    buffer->assign(*size, 0xCC);
    *count = *size;
    return q.GetDatabaseMembers(reinterpret_cast<CQuarnix::DatabaseMember*>(buffer->data()), count);
}
inline const CQuarnix::DatabaseMember* Members(const std::vector<uint8_t>& buffer) {
    return reinterpret_cast<const CQuarnix::DatabaseMember*>(buffer.data());
}

// A pipe through which the parent lets a child go on.
class Gate {
public:
    Gate() {
        if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Gate() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    void Open() {
        const char byte = 1;
        (void)!write(fds_[1], &byte, 1);
    }
    // In the child: waits for the parent.
    void Pass() {
        char byte = 0;
        (void)!read(fds_[0], &byte, 1);
    }

private:
    int fds_[2];
};

} // namespace ctl_test
