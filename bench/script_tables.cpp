// Delimited text and XML of script values against python3's csv module and
// xml.etree.ElementTree on the same documents.
//
// CSV: a 20 MB file of records under a header (integers, decimals, Booleans, plain texts and
// quoted texts holding separators, quotes and line breaks).  Each run reads the file into rows
// (ParseCSV; python csv.DictReader, which also keys every field by its column name) and writes
// the rows back (WriteCSV; python csv.DictWriter into a string).  The counters give the
// seconds of each and the ratios (Wendal time / python time, below 1 where Wendal is faster).
//
// XML: a 20 MB document of records (attributes, integers, decimals, texts with entities and
// non-ASCII text, nested lists).  Each run reads it (ParseXML with namespaces; python
// xml.etree.ElementTree.fromstring) and writes it back (WriteXML; ElementTree.tostring).
//
// python3 runs as a process that times itself (the file read is not timed).
#include "script/value/csv.h"
#include "script/value/xml.h"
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

// One benchmark: read the document into a value and write it back, against the python script's
// own two times, with the counters of both and their ratios.
template <class Read, class Write>
void VersusPython(benchmark::State& state, const std::string& path, const std::string& script, Read readText,
                  Write writeValue) {
    const std::string text = ReadFile(path);
    double read = 0, write = 0, pythonRead = 0, pythonWrite = 0;
    for (auto _ : state) {
        TVariable value;
        const auto* start = reinterpret_cast<const unsigned char*>(text.data());
        char16_t* error = nullptr;
        Clock::time_point t = Clock::now();
        if (readText(start, start + text.size(), &value, &error) != 0) {
            state.SkipWithError("the document did not parse");
            delete[] error;
            return;
        }
        read += Seconds(t);
        unsigned char* buffer = nullptr;
        int64_t capacity = 0, length = 0;
        t = Clock::now();
        writeValue(&value, nullptr, &buffer, &capacity, &length);
        write += Seconds(t);
        benchmark::DoNotOptimize(buffer);
        delete[] buffer;
        double r = 0, w = 0;
        if (!PythonTimes(script, path, &r, &w)) {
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
    std::remove(path.c_str());
}

void BM_CsvVersusPython(benchmark::State& state) {
    const std::string script =
        "import csv,io,sys,time\n"
        "t=open(sys.argv[1],'rb').read().decode('utf-8')\n"
        "a=time.perf_counter();rows=list(csv.DictReader(io.StringIO(t,newline='')));b=time.perf_counter()\n"
        "o=io.StringIO();w=csv.DictWriter(o,fieldnames=list(rows[0].keys()));w.writeheader();w.writerows(rows);"
        "s=o.getvalue();c=time.perf_counter()\n"
        "print(b-a,c-b)\n";
    VersusPython(state, CsvPath(), script,
                 [](const unsigned char* b, const unsigned char* e, TVariable* v, char16_t** m) {
                     return ParseCSV(nullptr, b, e, nullptr, nullptr, v, m);
                 },
                 WriteCSV);
}

constexpr size_t kXmlBytes = 20u << 20;

const std::string& XmlPath() {
    static const std::string path = [] {
        const std::string p = TempPath(".xml");
        std::mt19937_64 rng(33);
        const char* words[] = {"alpha", "beta &amp; gamma", "caf\xC3\xA9", "&lt;tag&gt;", "\xE4\xB8\xAD\xE6\x96\x87",
                               "plain text", "quote &quot;q&quot;", "x"};
        std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<records>\r\n";
        for (size_t i = 0; text.size() < kXmlBytes; ++i)
            text += "\t<record id=\"" + std::to_string(i) + "\" kind=\"" + words[rng() % 8] + "\">\r\n\t\t<name>" +
                    words[rng() % 8] + "</name>\r\n\t\t<score>" +
                    std::to_string(static_cast<double>(rng() % 1000000) / 1000.0) + "</score>\r\n\t\t<count>" +
                    std::to_string(rng() % 100000) + "</count>\r\n\t\t<tag>" + words[rng() % 8] + "</tag>\r\n\t\t<tag>" +
                    words[rng() % 8] + "</tag>\r\n\t</record>\r\n";
        text += "</records>";
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }();
    return path;
}

void BM_XmlVersusPython(benchmark::State& state) {
    const std::string script =
        "import sys,time\n"
        "import xml.etree.ElementTree as ET\n"
        "t=open(sys.argv[1],'rb').read()\n"
        "a=time.perf_counter();root=ET.fromstring(t);b=time.perf_counter()\n"
        "s=ET.tostring(root,encoding='utf-8');c=time.perf_counter()\n"
        "print(b-a,c-b)\n";
    VersusPython(state, XmlPath(), script,
                 [](const unsigned char* b, const unsigned char* e, TVariable* v, char16_t** m) {
                     return ParseXML(nullptr, 1, b, e, nullptr, nullptr, v, m);
                 },
                 WriteXML);
}

} // namespace

BENCHMARK(BM_XmlVersusPython)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CsvVersusPython)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
