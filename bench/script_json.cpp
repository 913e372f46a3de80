// JSON reading and writing of script values against python3's json module and jq on the same
// 50 MB document (an array of records with labels, integers, decimals, strings with escapes
// and non-ASCII text, Booleans, nulls and nested arrays).  Each run parses the file into a value
// (ParseJSON; python json.loads) and writes the value back (WriteJSON; python json.dumps), and
// jq parses and prints it (jq -c . > /dev/null, compared with our parse + write).  The
// counters give the seconds of each and the ratios (Wendal time / peer time, below 1 where
// Wendal is faster).  python3 and jq run as processes that time themselves (python) or are
// timed from here (jq, including its start).
#include "script/value/engine_values.h"
#include "script/value/json.h"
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

constexpr size_t kDocumentBytes = 50u << 20;

const std::string& DocumentPath() {
    static const std::string path = [] {
        const std::string p = "/tmp/quarn_bench_json." + std::to_string(::getpid()) + ".json";
        std::mt19937_64 rng(31);
        std::string text = "[";
        const char* words[] = {"alpha", "beta", "caf\xC3\xA9", "quote\\\"d", "line\\nbreak", "\xE4\xB8\xAD\xE6\x96\x87",
                               "path\\/to", "tab\\there"};
        for (size_t i = 0; text.size() < kDocumentBytes; ++i) {
            if (i) text += ",";
            text += "{\"id\":" + std::to_string(i) + ",\"name\":\"" + words[rng() % 8] + std::to_string(rng() % 100000) +
                    "\",\"score\":" + std::to_string(static_cast<double>(rng() % 1000000) / 1000.0) +
                    ",\"active\":" + (rng() % 2 ? "true" : "false") + ",\"tags\":[\"" + words[rng() % 8] + "\",\"" +
                    words[rng() % 8] + "\"],\"parent\":null,\"ratio\":" + std::to_string(rng() % 1000) + ".5e-3}";
        }
        text += "]";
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

// python3 times json.loads and json.dumps itself (the file read is not timed).
bool PythonTimes(double* parse, double* write) {
    const std::string script =
        "import json,sys,time\n"
        "t=open(sys.argv[1],'rb').read().decode('utf-8')\n"
        "a=time.perf_counter();v=json.loads(t);b=time.perf_counter();s=json.dumps(v,ensure_ascii=False);"
        "c=time.perf_counter()\n"
        "print(b-a,c-b)\n";
    const std::string scriptPath = DocumentPath() + ".py", outPath = DocumentPath() + ".out";
    std::ofstream(scriptPath) << script;
    const int status = std::system(("python3 " + scriptPath + " " + DocumentPath() + " > " + outPath).c_str());
    std::ifstream out(outPath);
    const bool ok = status == 0 && (out >> *parse >> *write);
    std::remove(scriptPath.c_str());
    std::remove(outPath.c_str());
    return ok;
}

double JqSeconds() {
    const Clock::time_point start = Clock::now();
    if (std::system(("jq -c . " + DocumentPath() + " > /dev/null").c_str()) != 0) return -1;
    return Seconds(start);
}

void BM_JsonVersusPythonAndJq(benchmark::State& state) {
    const std::string text = ReadFile(DocumentPath());
    double parse = 0, write = 0, pythonParse = 0, pythonWrite = 0, jq = 0;
    for (auto _ : state) {
        TVariable value;
        const auto* start = reinterpret_cast<const unsigned char*>(text.data());
        char16_t* error = nullptr;
        Clock::time_point t = Clock::now();
        if (ParseJSON(nullptr, start, start + text.size(), nullptr, &value, &error, nullptr) != 0) {
            state.SkipWithError("the document did not parse");
            delete[] error;
            return;
        }
        parse += Seconds(t);
        unsigned char* buffer = nullptr;
        int64_t capacity = 0, length = 0;
        t = Clock::now();
        WriteJSON(&value, nullptr, &buffer, &capacity, &length);
        write += Seconds(t);
        benchmark::DoNotOptimize(buffer);
        delete[] buffer;
        double p = 0, w = 0;
        if (!PythonTimes(&p, &w)) {
            state.SkipWithError("python3 failed");
            return;
        }
        pythonParse += p;
        pythonWrite += w;
        const double j = JqSeconds();
        if (j < 0) {
            state.SkipWithError("jq failed");
            return;
        }
        jq += j;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["wendal_parse_s"] = parse / n;
    state.counters["wendal_write_s"] = write / n;
    state.counters["python_parse_s"] = pythonParse / n;
    state.counters["python_write_s"] = pythonWrite / n;
    state.counters["jq_s"] = jq / n;
    state.counters["ratio_parse_python"] = parse / pythonParse;
    state.counters["ratio_write_python"] = write / pythonWrite;
    state.counters["ratio_parse_write_jq"] = (parse + write) / jq;
    std::remove(DocumentPath().c_str());
}

} // namespace

BENCHMARK(BM_JsonVersusPythonAndJq)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
