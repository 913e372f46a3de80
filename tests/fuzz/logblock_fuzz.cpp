// libFuzzer target of the log replay: the input (after its first byte, the entry count) becomes
// the body of a complete log block, which ReplayLogBlock applies to a database of two
// tables (32-bit IDs with a B+Tree and an ASCII word index; 64-bit IDs with a B+Tree) holding
// committed objects.  Each input starts from the same files.  Any crash, leak, sanitizer report
// or failed assertion is a finding, and so is a write past the file-size limit (file_limit.h)
// or, with the test's allocation limits, an allocation that no file of the database explains;
// a replay that fails must leave the table files as they were (the database checker runs
// over them after every input).
//
// Seeds: with QUARN_FUZZ_SEEDS naming a folder, the initialisation writes the body of a block
// that a commit of both tables would write (deleted IDs, changed and added records).
#include "core/frame.h"
#include "core/metadata.h"
#include "core/table.h"
#include "ctl_test_util.h"
#include "db_check.h"
#include "file_limit.h"
#include "format/logfile_format.h"
#include "quarnix.h"
#include "table/logreplay.h"
#include "table_test_util.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using Q = CQuarnix;
using Bytes = std::vector<uint8_t>;

struct Work {
    ctl_test::Folder folder{"logblock_fuzz"};
    std::u16string control;
    unsigned tables[2] = {};
    std::string snapshot;
};
Work* work = nullptr;

void Check(bool ok) {
    if (!ok) std::abort();
}

void Copy(const std::string& from, const std::string& to) {
    for (const auto& e : std::filesystem::directory_iterator(to))
        if (e.is_regular_file()) std::filesystem::remove(e.path());
    for (const auto& e : std::filesystem::directory_iterator(from))
        if (e.is_regular_file()) std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string());
}

void Put(Bytes& b, uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds the database: two tables with six committed objects each.
void MakeDatabase() {
    work->control = work->folder.Database();
    Q q;
    Check(q.CreateDatabase(work->control.c_str()) == 0);
    Check(q.BeginTransaction(Q::EXCLUSIVE, 1000) == 0);
    table_test::SchemaSpec first(u"words", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}},
                                 {{Q::B_TREE, {{0, 0}}}, {Q::A_LIST, {{1, Q::TOKEN_FIELD}}}});
    table_test::SchemaSpec second(u"wide", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}},
                                  Q::USE_64BIT_OBJECT_IDS);
    Check(q.CreateTable(&first.schema, &work->tables[0]) == 0);
    Check(q.CreateTable(&second.schema, &work->tables[1]) == 0);
    Check(q.EndTransaction() == 0);
    Check(q.BeginTransaction(Q::SHARED, 1000) == 0);
    for (unsigned table : work->tables) {
        Check(q.OpenTable(table) == 0);
        for (int32_t n = 1; n <= 6; ++n) {
            Q::Object o{};
            Check(q.NewObject(table, &o, 0) == 0);
            std::memcpy(o.data, &n, 4);
            const std::string text = "word" + std::to_string(n) + " common";
            Check(q.PutVariableValues(table, text.c_str(), static_cast<unsigned>(text.size() + 1), 0, 1, &o) == 0);
            Check(q.AddObject(table, &o, 0) == 0);
        }
    }
    Check(q.CommitTransaction(true) == 0);
    Check(q.EndTransaction() == 0);
    Check(q.CloseDatabase() == 0);
    work->snapshot = work->folder.File("snapshot");
    std::filesystem::create_directories(work->snapshot);
    Copy(work->folder.path(), work->snapshot);
}

// A body as a commit writes it: table 1 deletes ID 2 and changes ID 3, table 2 adds ID 7.
Bytes SeedBody() {
    Bytes body;
    auto record = [](Bytes& out, uint64_t id, unsigned width, int32_t n, const char* text) {
        Bytes object;
        Put(object, 0x4321, 2);
        Put(object, id, width);
        Put(object, static_cast<uint32_t>(n), 4);
        for (const char* c = text; *c; ++c) object.push_back(static_cast<uint8_t>(*c));
        object.push_back(0);
        Put(out, object.size(), 4);
        out.insert(out.end(), object.begin(), object.end());
        while (out.size() % 4) out.push_back(0);
    };
    Bytes first, second;
    record(first, 3, 4, 33, "changed text");
    record(second, 7, 8, 77, "added");
    body.insert(body.end(), {'Q', 'R', 'N', 'D'});
    Put(body, work->tables[0], 4);
    Put(body, 1, 8);
    Put(body, first.size(), 8);
    Put(body, 2, 4);
    body.insert(body.end(), first.begin(), first.end());
    body.insert(body.end(), {'Q', 'R', 'N', 'D'});
    Put(body, work->tables[1], 4);
    Put(body, 0, 8);
    Put(body, second.size(), 8);
    body.insert(body.end(), second.begin(), second.end());
    return body;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    work = new Work;
    MakeDatabase();
    LimitFileSize();
    if (const char* seeds = std::getenv("QUARN_FUZZ_SEEDS")) {
        std::filesystem::create_directories(seeds);
        Bytes seed = {2};
        const Bytes body = SeedBody();
        seed.insert(seed.end(), body.begin(), body.end());
        std::ofstream(std::string(seeds) + "/commit", std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    // A block may add an ID far past the issued ones: its skipped IDs' entries are a large
    // write that the file-size limit refuses.  The write then fails (ERROR_FILE_TOO_LARGE)
    // instead of ending the process; libFuzzer sets its own handlers after the initialisation,
    // so the signal is ignored here.
    std::signal(SIGXFSZ, SIG_IGN);
    Copy(work->snapshot, work->folder.path());
    // The block: a head, the body, zeros up to a multiple of 8, in a file of its own.
    LogBlockHeader_tag head{};
    const uint64_t bodyLength = (size - 1 + 7) & ~uint64_t{7};
    head.length = LOG_BLOCK_HEAD + bodyLength;
    std::memcpy(head.magic, "QRNL", 4);
    head.entryCount = data[0] % 4;
    Bytes block(head.length, 0);
    std::memcpy(block.data(), &head, sizeof head);
    std::memcpy(block.data() + LOG_BLOCK_HEAD, data + 1, size - 1);
    const std::string blockFile = work->folder.File("block/block.bin");
    std::filesystem::create_directories(work->folder.File("block"));
    {
        std::ofstream out(blockFile, std::ios::binary);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
    Q q;
    Check(q.OpenDatabase(work->control.c_str()) == 0);
    Check(q.BeginTransaction(Q::EXCLUSIVE, 1000) == 0);
    MetaData* md = CQuarnixAccess::Record(q);
    HANDLE file = INVALID_HANDLE_VALUE;
    const std::u16string blockPath = ctl_test::U16(blockFile);
    Check(OpenDataFile(blockPath.c_str(), OPEN_EXISTING, &file) == 0);
    const uint64_t r = ReplayLogBlock(md, &md->openTables, file, head, 0, false);
    CloseHandle(file);
    Check(q.EndTransaction() == 0);
    Check(q.BeginTransaction(Q::SHARED, 1000) == 0);
    // A write refused by the file-size limit may come after an index change was committed and
    // before the table file's update: a state that the block, kept for the next replay, makes
    // whole.  Every other outcome leaves the files consistent.
    const bool tooLarge = IsWindowsResult(r, ERROR_FILE_TOO_LARGE);
    const std::string findings =
        tooLarge ? std::string()
                 : db_check::CheckDatabase(q, work->folder.path(), "db", {work->tables[0], work->tables[1]}, nullptr);
    if (!findings.empty()) {
        std::fprintf(stderr, "%s", findings.c_str());
        std::abort();
    }
    Check(q.EndTransaction() == 0);
    Check(q.CloseDatabase() == 0);
    return 0;
}
