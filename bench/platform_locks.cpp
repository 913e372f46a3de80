// Cost of the platform layer's mandatory-lock check and of named mutexes.
//
// ReadFile4K and Pread4K read the same 4 KiB blocks of one file, through a handle (a seek and a
// ReadFile, which holds a shared lock over the range while it reads, so that no other handle
// has a lock there) and through a plain descriptor.  LockCheckRatio times both in alternation
// and reports ReadFile time / pread time as the counter "ratio" (1 would mean a free check).
// With argument 0 nobody holds a lock on the file; with argument 1 another handle holds a
// lock elsewhere in the file.
// MutexUncontended acquires and releases a named mutex that nobody else uses;
// MutexCrossProcess does the same while a forked process keeps taking and releasing it.
#include "platform/winapi.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr DWORD kBlock = 4096;
constexpr int kBlocks = 256;

struct TestFile {
    TestFile() {
        path = "/tmp/quarn-bench-locks-" + std::to_string(getpid());
        wpath.assign(path.begin(), path.end());
        HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
        std::vector<char> data(kBlock * kBlocks, 'q');
        DWORD written = 0;
        WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
        CloseHandle(h);
        handle = CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
        locker = CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~TestFile() {
        CloseHandle(handle);
        CloseHandle(locker);
        close(fd);
        unlink(path.c_str());
    }
    std::string path;
    std::u16string wpath;
    HANDLE handle;
    HANDLE locker;
    int fd;
};

TestFile& File() {
    static TestFile file;
    return file;
}

void ReadBlock(HANDLE handle, int block, char* buffer) {
    DWORD got = 0;
    SetFilePointer(handle, static_cast<LONG>(block * kBlock), nullptr, FILE_BEGIN);
    ReadFile(handle, buffer, kBlock, &got, nullptr);
}

void ReadFile4K(benchmark::State& state) {
    TestFile& file = File();
    char buffer[kBlock];
    int block = 0;
    for (auto _ : state) {
        ReadBlock(file.handle, block, buffer);
        block = (block + 1) % kBlocks;
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(ReadFile4K);

void Pread4K(benchmark::State& state) {
    TestFile& file = File();
    char buffer[kBlock];
    int block = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pread(file.fd, buffer, kBlock, static_cast<off_t>(block) * kBlock));
        block = (block + 1) % kBlocks;
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(Pread4K);

void LockCheckRatio(benchmark::State& state) {
    TestFile& file = File();
    const bool foreignLock = state.range(0) != 0;
    if (foreignLock) LockFile(file.locker, kBlock * kBlocks + 100, 0, 10, 0); // beyond the blocks read
    char buffer[kBlock];
    using Clock = std::chrono::steady_clock;
    Clock::duration viaHandle{}, viaPread{};
    int block = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < 64; ++i) ReadBlock(file.handle, (block + i) % kBlocks, buffer);
        auto t1 = Clock::now();
        for (int i = 0; i < 64; ++i)
            benchmark::DoNotOptimize(
                pread(file.fd, buffer, kBlock, static_cast<off_t>((block + i) % kBlocks) * kBlock));
        auto t2 = Clock::now();
        viaHandle += t1 - t0;
        viaPread += t2 - t1;
        block = (block + 64) % kBlocks;
    }
    if (foreignLock) UnlockFile(file.locker, kBlock * kBlocks + 100, 0, 10, 0);
    const double n = static_cast<double>(state.iterations()) * 64;
    state.counters["readfile_ns"] = std::chrono::duration<double, std::nano>(viaHandle).count() / n;
    state.counters["pread_ns"] = std::chrono::duration<double, std::nano>(viaPread).count() / n;
    state.counters["ratio"] =
        std::chrono::duration<double>(viaHandle).count() / std::chrono::duration<double>(viaPread).count();
}
BENCHMARK(LockCheckRatio)->Arg(0)->Arg(1);

std::u16string MutexName(const char* tag) {
    std::string name = std::string("Global\\quarn-bench/") + std::to_string(getpid()) + "/" + tag;
    return std::u16string(name.begin(), name.end());
}

void MutexUncontended(benchmark::State& state) {
    const std::u16string name = MutexName("uncontended");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    for (auto _ : state) {
        WaitForSingleObject(mutex, INFINITE);
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
}
BENCHMARK(MutexUncontended);

void MutexCrossProcess(benchmark::State& state) {
    const std::u16string name = MutexName("cross");
    auto* stop = static_cast<std::atomic<int>*>(
        mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (stop) std::atomic<int>(0);
    pid_t child = fork();
    if (child == 0) {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
        while (stop->load(std::memory_order_relaxed) == 0) {
            WaitForSingleObject(mutex, INFINITE);
            ReleaseMutex(mutex);
        }
        _exit(0);
    }
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    for (auto _ : state) {
        WaitForSingleObject(mutex, INFINITE);
        ReleaseMutex(mutex);
    }
    stop->store(1);
    int status;
    waitpid(child, &status, 0);
    CloseHandle(mutex);
    munmap(stop, sizeof(std::atomic<int>));
}
BENCHMARK(MutexCrossProcess)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
