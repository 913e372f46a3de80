// The memory file's atomic commit and its record tree: a commit of 1, 16 and 256 changed pages
// (journal, writes in place, header), and 100 000 pending objects inserted one call at a time
// in random object-ID order, each a commit of its record and the changed tree pages.  The
// counters give nanoseconds per commit, per page and per insert.
#include "core/atomic.h"
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/table.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A table without indexes whose memory file lives in a folder of its own.
class BenchTable {
public:
    explicit BenchTable(const char* what) {
        folder = "/tmp/quarn_bench_" + std::to_string(getpid()) + "_" + what + "/";
        Shell("rm -rf '" + folder + "' && mkdir -p '" + folder + "'");
        table = new Table(0);
        const std::u16string wide(folder.begin(), folder.end());
        table->name = static_cast<char16_t*>(std::calloc(2 + wide.size() + 1, sizeof(char16_t)));
        table->name[0] = u't';
        table->indexFolder = table->name + 2;
        std::memcpy(table->indexFolder, wide.data(), wide.size() * 2);
        md.transactionNumber = 3;
    }
    ~BenchTable() {
        delete table;
        Shell("rm -rf '" + folder + "'");
    }
    static void Shell(const std::string& command) {
        if (std::system(command.c_str()) != 0) std::abort();
    }

    std::string folder;
    MetaData md;
    Table* table = nullptr;
};

// One engine call: a manager with the memory file opened and attached.
struct Call {
    explicit Call(BenchTable& t) : manager(&t.md, t.table) {
        if (OpenMemoryFile(t.table, &manager, &header) != 0) std::abort();
        manager.Attach(INVALID_HANDLE_VALUE, nullptr, t.table->memoryFile, &header);
    }
    AtomicManager manager;
    MemoryFileHeader_tag header{};
};

constexpr uint32_t PAGE = 256;

void CommitChangedPages(benchmark::State& state) {
    const uint32_t pages = static_cast<uint32_t>(state.range(0));
    BenchTable t("commit");
    std::vector<uint64_t> offsets(pages);
    {
        Call c(t);
        for (uint64_t& offset : offsets) {
            uint8_t* image = nullptr;
            if (c.manager.AllocatePage(true, PAGE, &image, &offset, nullptr, nullptr)) std::abort();
        }
        if (c.manager.CommitPages(&c.header)) std::abort();
    }
    uint8_t fill = 0;
    double seconds = 0;
    for (auto _ : state) {
        Call c(t);
        for (uint64_t offset : offsets) {
            uint8_t* image = nullptr;
            uint8_t* held = nullptr;
            if (c.manager.ReadPage(true, offset, &image, &t.md.scratch[2], &t.md.scratchCapacity[2]) ||
                c.manager.WritePage(true, offset, image, &held))
                std::abort();
            std::memset(held + 8, ++fill, PAGE - 8);
        }
        const auto start = Clock::now();
        if (c.manager.CommitPages(&c.header)) std::abort();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["ns_per_commit"] = seconds * 1e9 / static_cast<double>(state.iterations());
    state.counters["ns_per_page"] = seconds * 1e9 / static_cast<double>(state.iterations() * pages);
}
BENCHMARK(CommitChangedPages)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

void InsertPendingObjects(benchmark::State& state) {
    constexpr uint32_t OBJECTS = 100000;
    constexpr uint32_t LENGTH = 64;
    std::vector<uint32_t> ids(OBJECTS);
    std::iota(ids.begin(), ids.end(), 1u);
    std::shuffle(ids.begin(), ids.end(), std::mt19937_64(7));
    std::vector<uint8_t> record(4 + LENGTH, 0x5A);
    double seconds = 0;
    for (auto _ : state) {
        BenchTable t("records");
        Call c(t);
        uint64_t total = 0;
        const auto start = Clock::now();
        for (uint32_t id : ids) {
            std::memcpy(record.data() + 6, &id, 4);
            if (c.manager.WriteObjectRecord(t.table, &c.header, record.data(), LENGTH, &total)) std::abort();
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["ns_per_insert"] = seconds * 1e9 / static_cast<double>(state.iterations() * OBJECTS);
}
BENCHMARK(InsertPendingObjects)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
