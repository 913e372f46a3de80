// Packwell against the usual tools on the same data, each reported as a ratio (ours / theirs,
// below 1 means faster):
//  - compressing a 64 MiB file with gzCompressFile against "gzip -9", and expanding it with
//    gzExtractFile against "gzip -dc";
//  - adding 1000 small files to a new archive against Python's zipfile (deflated, level 9).
// The external tools run through the shell with the clock around them, so their times include
// starting the process (and for Python, the interpreter).
#include "packwell.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t LARGE_SIZE = size_t{64} << 20;
constexpr int SMALL_FILES = 1000;

// Copies the path byte by byte into 16-bit units without decoding it, so the result matches the
// path only while the path is plain ASCII.
std::u16string U16(const fs::path& path) {
    const std::string text = path.string();
    return std::u16string(text.begin(), text.end());
}

// A scratch folder for this process, removed at exit.
const fs::path& Scratch() {
    // The static runs the lambda on the first call only, so later calls return the same folder and
    // register no second exit handler.
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / ("packwell-bench-" + std::to_string(getpid()));
        fs::create_directories(p);
        // The handler rebuilds the path from the process id because atexit takes a plain function,
        // which rules out a capture. It cannot use the static either: that object finishes
        // initializing after this registration, so it is destroyed before the handler runs.
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(fs::temp_directory_path() / ("packwell-bench-" + std::to_string(getpid())),
                           ignored);
        });
        return p;
    }();
    return path;
}

// Log-like text with some incompressible stretches, as archives usually hold.
std::string MixedData(size_t size, uint32_t seed) {
    // A fixed seed yields the same bytes on every run, which keeps timings comparable between
    // runs.
    std::mt19937 generator(seed);
    static const char* const words[] = {"record", "table", "index", "commit", "replay", "object", "schema",
                                        "field",  "error", "value", "member", "log",    "block",  "page"};
    std::string out;
    // A text line has at most 5 digits, 8 times 7 bytes for a space and a word, and a newline, 62
    // bytes in all, so the spare 64 cover a last line that overshoots the size.
    out.reserve(size + 64);
    while (out.size() < size) {
        // About one pass in 50 adds 256 random bytes instead of a line. Lines average some 56
        // bytes, so random stretches make up roughly 9 percent of the output.
        if (generator() % 50 == 0) {
            for (int i = 0; i < 256; ++i) out.push_back(static_cast<char>(generator()));
            continue;
        }
        out += std::to_string(generator() % 100000);
        for (int i = 0; i < 8; ++i) {
            out += ' ';
            out += words[generator() % std::size(words)];
        }
        out += '\n';
    }
    // The loop stops at or past the size, so this trims the excess and may cut the last line or
    // stretch short.
    out.resize(size);
    return out;
}

// Replaces any existing file. The temporary stream closes at the end of the statement, so the
// content has been handed to the system before the function returns.
void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Built on first use and then shared by both gzip benchmarks, which call it before their loops so
// that generating the data is never timed.
const fs::path& LargeFile() {
    static const fs::path path = [] {
        fs::path p = Scratch() / "large.bin";
        WriteFile(p, MixedData(LARGE_SIZE, 1));
        return p;
    }();
    return path;
}

const fs::path& SmallFiles() {
    static const fs::path path = [] {
        fs::path p = Scratch() / "small";
        fs::create_directories(p);
        for (int i = 0; i < SMALL_FILES; ++i) {
            // Sizes run from 200 up to at most 4199 bytes: file 0 has 200, file 1 has 237, file
            // 108 has 4196, and file 109 wraps round to 233. Each file gets its own seed, so the
            // contents differ.
            WriteFile(p / ("file" + std::to_string(i) + ".txt"), MixedData(200 + (i * 37) % 4000, 100 + i));
        }
        return p;
    }();
    return path;
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a shell command and returns its wall time; a failure stops the benchmark.
double TimeCommand(benchmark::State& state, const std::string& command) {
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    const double seconds = Seconds(start);
    // SkipWithError does not leave the loop body by itself; the rest of the current pass still
    // runs and the loop ends after it.
    if (status != 0) state.SkipWithError(("command failed: " + command).c_str());
    return seconds;
}

// Takes totals over all passes. The library divides the two times by the iteration count, while
// the ratio is already a quotient of totals: 6 s against 12 s over three passes shows 2, 4 and
// 0.5. A zero total for the other tool gives a ratio of 0 instead of a division by zero.
void Report(benchmark::State& state, double ours, double theirs) {
    state.counters["ours_s"] = benchmark::Counter(ours, benchmark::Counter::kAvgIterations);
    state.counters["theirs_s"] = benchmark::Counter(theirs, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

void BM_GzCompress64MiB(benchmark::State& state) {
    const fs::path source = LargeFile();
    const fs::path ours = Scratch() / "ours.gz";
    const fs::path theirs = Scratch() / "theirs.gz";
    double oursTotal = 0;
    double theirsTotal = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        long long size = 0;
        const uint32_t result =
            CPackwell::gzCompressFile(U16(source).c_str(), U16(ours).c_str(), false, false, &size);
        const double seconds = Seconds(start);
        if (result != 0) state.SkipWithError("gzCompressFile failed");
        // Only our time goes to the library as the pass's time; the external tool's time reaches
        // the report through the counters alone.
        state.SetIterationTime(seconds);
        oursTotal += seconds;
        // The single quotes keep spaces in the paths intact, but a path must not itself contain a
        // single quote.
        theirsTotal += TimeCommand(state, "gzip -9 -c '" + source.string() + "' > '" + theirs.string() + "'");
    }
    Report(state, oursTotal, theirsTotal);
    // Compares the files left by the last pass, so both must still exist here; below 1 means our
    // output is smaller.
    state.counters["size_ratio"] =
        static_cast<double>(fs::file_size(ours)) / static_cast<double>(fs::file_size(theirs));
    state.SetBytesProcessed(static_cast<long long>(state.iterations()) * static_cast<long long>(LARGE_SIZE));
}

void BM_GzExtract64MiB(benchmark::State& state) {
    const fs::path source = LargeFile();
    const fs::path packed = Scratch() / "packed.gz";
    const fs::path ours = Scratch() / "ours.out";
    const fs::path theirs = Scratch() / "theirs.out";
    // Packed once, outside the clock, and both sides then expand this same file, so they do equal
    // work.
    if (CPackwell::gzCompressFile(U16(source).c_str(), U16(packed).c_str(), false, false, nullptr) != 0) {
        state.SkipWithError("gzCompressFile failed");
        return;
    }
    double oursTotal = 0;
    double theirsTotal = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const uint32_t result =
            CPackwell::gzExtractFile(U16(packed).c_str(), U16(ours).c_str(), false, nullptr);
        const double seconds = Seconds(start);
        if (result != 0) state.SkipWithError("gzExtractFile failed");
        state.SetIterationTime(seconds);
        oursTotal += seconds;
        theirsTotal += TimeCommand(state, "gzip -dc '" + packed.string() + "' > '" + theirs.string() + "'");
    }
    Report(state, oursTotal, theirsTotal);
    // Counts expanded bytes, not packed ones, so the rate is comparable with that of the
    // compression benchmark.
    state.SetBytesProcessed(static_cast<long long>(state.iterations()) * static_cast<long long>(LARGE_SIZE));
}

void BM_Zip1000SmallFiles(benchmark::State& state) {
    const fs::path folder = SmallFiles();
    const fs::path ours = Scratch() / "ours.zip";
    const fs::path theirs = Scratch() / "theirs.zip";
    // Names and converted paths are prepared up front to keep string building out of the timed
    // part.
    std::vector<std::pair<std::string, std::u16string>> files;
    for (int i = 0; i < SMALL_FILES; ++i) {
        const std::string name = "file" + std::to_string(i) + ".txt";
        files.emplace_back(name, U16(folder / name));
    }
    // The script sits in shell double quotes, so it may use only single quotes inside. Its
    // range(1000) and file name pattern must change together with SMALL_FILES and SmallFiles.
    const std::string python =
        "/usr/bin/python3 -c \"import zipfile, sys\n"
        "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:\n"
        "    for i in range(1000):\n"
        "        n = 'file%d.txt' % i\n"
        "        z.write(sys.argv[1] + '/' + n, n)\n\" '" +
        folder.string() + "' '" + theirs.string() + "'";
    double oursTotal = 0;
    double theirsTotal = 0;
    for (auto _ : state) {
        // Both archives are deleted before the clock starts, so each pass creates its archive from
        // nothing; removing a file that does not exist is no error.
        fs::remove(ours);
        fs::remove(theirs);
        const auto start = Clock::now();
        CPackwell archive;
        uint32_t result = archive.CreateArchive(U16(ours).c_str());
        for (const auto& [name, path] : files) {
            // After the first failure the remaining adds are skipped, which preserves that error
            // code for the check below.
            if (result == 0) {
                result = archive.AddFile(reinterpret_cast<const unsigned char*>(name.c_str()), path.c_str(),
                                         nullptr);
            }
        }
        // Closing falls inside the timed span, so any work it does counts towards our time.
        archive.CloseArchive();
        const double seconds = Seconds(start);
        if (result != 0) state.SkipWithError("adding a file failed");
        state.SetIterationTime(seconds);
        oursTotal += seconds;
        theirsTotal += TimeCommand(state, python);
    }
    Report(state, oursTotal, theirsTotal);
}

// Extracting an archive of 1000 small files into a folder that already holds them, beside
// unzip overwriting them.
void BM_ZipExtract1000SmallFiles(benchmark::State& state) {
    const fs::path folder = SmallFiles();
    const fs::path zipPath = Scratch() / "extract.zip";
    const fs::path ours = Scratch() / "ours-out";
    const fs::path theirs = Scratch() / "theirs-out";
    {
        fs::remove(zipPath);
        // The enclosing block destroys this writing object before the timed loop opens the same
        // path for reading.
        CPackwell archive;
        uint32_t result = archive.CreateArchive(U16(zipPath).c_str());
        for (int i = 0; i < SMALL_FILES && result == 0; ++i) {
            const std::string name = "file" + std::to_string(i) + ".txt";
            result = archive.AddFile(reinterpret_cast<const unsigned char*>(name.c_str()),
                                     U16(folder / name).c_str(), nullptr);
        }
        if (result != 0) state.SkipWithError("building the archive failed");
    }
    // Without -o, unzip would stop to ask before replacing files that an earlier pass extracted;
    // -q suppresses the listing of each file.
    const std::string unzip = "unzip -o -q '" + zipPath.string() + "' -d '" + theirs.string() + "'";
    double oursTotal = 0;
    double theirsTotal = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        CPackwell archive;
        uint32_t result = archive.OpenArchive(U16(zipPath).c_str(), false);
        if (result == 0) result = archive.Extract(U16(ours).c_str(), true);
        archive.CloseArchive();
        const double seconds = Seconds(start);
        if (result != 0) state.SkipWithError("extracting failed");
        state.SetIterationTime(seconds);
        oursTotal += seconds;
        theirsTotal += TimeCommand(state, unzip);
    }
    Report(state, oursTotal, theirsTotal);
}

} // namespace

// The pass count is fixed because the library would otherwise choose it from the reported manual
// time, which leaves out the external tool's share of each pass.
BENCHMARK(BM_GzCompress64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GzExtract64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Zip1000SmallFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ZipExtract1000SmallFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Input data is built only when a benchmark asks for it, so a run filtered from the command line
// prepares just what it needs.
BENCHMARK_MAIN();
