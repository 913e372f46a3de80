// Delimited text and XML of script values against python3's csv module and
// xml.etree.ElementTree on the same documents.
//
// CSV: a 20 MB file of records under a header (integers, decimals, Booleans, plain texts and
// quoted texts holding separators, quotes and line breaks).  Each run reads the file into rows
// (ParseCSV; python csv.DictReader, which also keys every field by its column name) and writes
// the rows back (WriteCSV; python csv.DictWriter into a string).  The counters give the
// seconds of each and the ratios (Wendal time / python time, below 1 where Wendal is faster).
// python3 runs as a process that times itself (the file read is not timed).
#include "script/value/csv.h"
#include "script/value/engine_values.h"
#include "script/value/value.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

constexpr size_t kCsvBytes = 20u << 20;

std::string TempPath(const char* suffix) {
    return "/tmp/quarn_bench_tables." + std::to_string(::getpid()) + suffix;
}

const std::string& CsvPath() {
    static const std::string path = [] {
        const std::string p = TempPath(".csv");
        std::mt19937_64 rng(32);
        const char* words[] = {"alpha", "beta", "caf\xC3\xA9", "\"quoted, with comma\"", "\"line\nbreak\"",
                               "\xE4\xB8\xAD\xE6\x96\x87", "\"say \"\"hi\"\"\"", "plain text"};
        std::string text = "id,name,score,active,note\r\n";
        for (size_t i = 0; text.size() < kCsvBytes; ++i)
            text += std::to_string(i) + "," + words[rng() % 8] + "," +
                    std::to_string(static_cast<double>(rng() % 1000000) / 1000.0) + "," +
                    (rng() % 2 ? "true" : "false") + "," + words[rng() % 8] + "\r\n";
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }();
    return path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Runs a python3 script on a document; the script prints two times.
bool PythonTimes(const std::string& script, const std::string& document, double* read, double* write) {
    const std::string scriptPath = TempPath(".py"), outPath = TempPath(".out");
    std::ofstream(scriptPath) << script;
    const int status = std::system(("python3 " + scriptPath + " " + document + " > " + outPath).c_str());
    std::ifstream out(outPath);
    const bool ok = status == 0 && (out >> *read >> *write);
    std::remove(scriptPath.c_str());
    std::remove(outPath.c_str());
    return ok;
}

void BM_CsvVersusPython(benchmark::State& state) {
    const std::string text = ReadFile(CsvPath());
    const std::string script =
        "import csv,io,sys,time\n"
        "t=open(sys.argv[1],'rb').read().decode('utf-8')\n"
        "a=time.perf_counter();rows=list(csv.DictReader(io.StringIO(t,newline='')));b=time.perf_counter()\n"
        "o=io.StringIO();w=csv.DictWriter(o,fieldnames=list(rows[0].keys()));w.writeheader();w.writerows(rows);"
        "s=o.getvalue();c=time.perf_counter()\n"
        "print(b-a,c-b)\n";
    double read = 0, write = 0, pythonRead = 0, pythonWrite = 0;
    for (auto _ : state) {
        TVariable rows;
        const auto* start = reinterpret_cast<const unsigned char*>(text.data());
        char16_t* error = nullptr;
        Clock::time_point t = Clock::now();
        if (ParseCSV(nullptr, start, start + text.size(), nullptr, nullptr, &rows, &error) != 0) {
            state.SkipWithError("the document did not parse");
            delete[] error;
            return;
        }
        read += Seconds(t);
        unsigned char* buffer = nullptr;
        int64_t capacity = 0, length = 0;
        t = Clock::now();
        WriteCSV(&rows, nullptr, &buffer, &capacity, &length);
        write += Seconds(t);
        benchmark::DoNotOptimize(buffer);
        delete[] buffer;
        double r = 0, w = 0;
        if (!PythonTimes(script, CsvPath(), &r, &w)) {
            state.SkipWithError("python3 failed");
            return;
        }
        pythonRead += r;
        pythonWrite += w;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["wendal_read_s"] = read / n;
    state.counters["wendal_write_s"] = write / n;
    state.counters["python_read_s"] = pythonRead / n;
    state.counters["python_write_s"] = pythonWrite / n;
    state.counters["ratio_read_python"] = read / pythonRead;
    state.counters["ratio_write_python"] = write / pythonWrite;
    std::remove(CsvPath().c_str());
}

} // namespace

BENCHMARK(BM_CsvVersusPython)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
