// The interpreter beside Lua 5.4, python3 and jq on five workloads, each written in every
// language: fib(30) by plain recursion, a 10 M-iteration integer loop, a 1 M-piece string built
// by appending (Wendal +=, Lua table.concat, python ''.join), a 1 M-entry map keyed by text, and
// JSON parse + write of a 50 MB document (Wendal SetStructure/ToString, python json.loads/dumps,
// jq -c .; Lua has no JSON of its own).  CPU time of the work itself: Wendal and Lua run in this
// process (compilation outside the timing), python times itself, jq is timed as a child
// process (its start included).  Each workload runs three times per language, interleaved; the
// medians and the ratios Wendal / peer are printed (below 1 where Wendal is faster).
//
//   build/rel/bench/bench_script_peers            all five
//   build/rel/bench/bench_script_peers fib json   a choice
#include "median.h"
#include "script/compiler/source.h"
#include "script/runtime/interpreter.h"

#include "script_pair.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using bench::Median;

// CPU time used by all threads of this process. Child processes are not included, and only the
// difference of two readings has a meaning.
double CpuNow() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// User plus system time of children that have ended and been waited for, including their own
// waited-for descendants, so jq counts even when a shell starts it. A child that is still running
// adds nothing.
double ChildrenCpu() {
    rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The method names must match the workload names in main, which are used for the lookup. json
// takes the text itself where the others take a count, and returns the length of the rewritten
// text.
const char16_t kWendal[] =
    u"fib(Integer n : Integer r) { if (n < 2) { r = n; return; } Integer a; Integer b;\n"
    u"  fib(n - 1 : a); fib(n - 2 : b); r = a + b; }\n"
    u"loop(Integer n : Integer r) { Integer s = 0; Integer i = 0;\n"
    u"  while (i < n) { s = s + i * 3 % 7; i++; } r = s; }\n"
    u"pieces(Integer n : Integer r) { AString s = \"\"; Integer i = 0;\n"
    u"  while (i < n) { s += \"piece\"; i++; } r = s.length; }\n"
    u"map(Integer n : Integer r) { variable m; Integer i = 0;\n"
    u"  while (i < n) { m[\"k\" + i] = i; i++; }\n"
    u"  Integer sum = 0; i = 0; while (i < n) { sum = sum + m[\"k\" + i]; i++; } r = sum; }\n"
    u"json(AString text : Integer r) { variable s; s.SetStructure(text, 16); AString out = s.ToString(16);\n"
    u"  r = out.length; }\n";

// There is no json function here, so main must not call this side for that workload.
const char kLua[] =
    "function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
    "function loop(n) local s, i = 0, 0 while i < n do s = s + i * 3 % 7; i = i + 1 end return s end\n"
    "function pieces(n) local t = {} for i = 1, n do t[i] = 'piece' end return #table.concat(t) end\n"
    "function map(n) local m, i = {}, 0 while i < n do m['k' .. i] = i; i = i + 1 end\n"
    "  local sum = 0; i = 0 while i < n do sum = sum + m['k' .. i]; i = i + 1 end return sum end\n";

// Takes a workload name and its argument, and prints one number, the CPU seconds. For json the
// start time is the one jsonrt takes after reading the file, which replaces the outer t and leaves
// the file read out.
const char kPython[] =
    "import json, sys, time\n"
    "def fib(n):\n    return n if n < 2 else fib(n - 1) + fib(n - 2)\n"
    "def loop(n):\n    s = 0\n    i = 0\n    while i < n:\n        s = s + i * 3 % 7\n        i += 1\n    return s\n"
    "def pieces(n):\n    return len(''.join(['piece' for _ in range(n)]))\n"
    "def map_(n):\n    m = {}\n    for i in range(n):\n        m['k' + str(i)] = i\n"
    "    return sum(m['k' + str(i)] for i in range(n))\n"
    "def jsonrt(path):\n    with open(path, 'rb') as f:\n        text = f.read()\n"
    "    t = time.process_time()\n    return len(json.dumps(json.loads(text))), t\n"
    "name, arg = sys.argv[1], sys.argv[2]\n"
    "t = time.process_time()\n"
    "if name == 'json':\n    r, t = jsonrt(arg)\n"
    "else:\n    r = {'fib': fib, 'loop': loop, 'pieces': pieces, 'map': map_}[name](int(arg))\n"
    "print(time.process_time() - t)\n";

struct Wendal {
    ScriptRuntime engine;
    Wendal() {
        engine.sourceName = u"peers.wd";
        const std::u16string text = kWendal;
        uint32_t flags = 1;
        if (CompileSource(&engine, text.c_str(), text.c_str() + text.size(), nullptr, &flags)) std::abort();
    }
    // Finds the method before the clock starts and takes ownership of the argument, which it
    // releases at the end. Callers therefore pass a fresh variable for each run.
    double Run(const char16_t* name, TVariable argument) {
        const auto* method = static_cast<const MethodResource*>(FindName(engine.names, name));
        TVariable out;
        const double start = CpuNow();
        if (RunStaticMethod(&engine, method, &argument, 1, &out, 1)) std::abort();
        const double seconds = CpuNow() - start;
        // Released after the time is taken, so freeing the result and the argument is not
        // measured.
        ReleaseVariable(&engine, &out, false);
        ReleaseVariable(&engine, &argument, false);
        return seconds;
    }
};

// Runs a command, gives its standard output.
std::string Output(const std::string& command) {
    std::string out;
    // popen hands the command to a shell, which is what makes the redirection in Jq work.
    FILE* p = popen(command.c_str(), "r");
    if (!p) std::abort();
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    // pclose waits for the command to end, which ChildrenCpu relies on to see its time. Any status
    // but 0 ends the whole program, so a failed peer never yields a figure.
    if (pclose(p) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return out;
}

// Runs for example "python3 <script> fib 30" and reads the printed seconds, so the start of the
// interpreter is not counted.
double Python(const std::string& script, const std::string& name, const std::string& arg) {
    return std::atof(Output("python3 " + script + " " + name + " " + arg).c_str());
}

double Jq(const std::string& path) {
    // The counter also holds the earlier python runs, so the time of this jq is the difference
    // around the call.
    const double before = ChildrenCpu();
    Output("jq -c . " + path + " > /dev/null");
    return ChildrenCpu() - before;
}

// Adds whole records until the text reaches the requested size, so the result is longer than asked
// by less than one record plus the closing bracket.
std::string JsonDocument(size_t bytes) {
    std::mt19937_64 rng(31);
    // The backslashes reach the document as JSON escapes (\", \n, \/), which gives parsers escapes
    // to decode besides the two-byte UTF-8 character.
    const char* words[] = {"alpha", "beta", "caf\xC3\xA9", "quote\\\"d", "line\\nbreak", "path\\/to"};
    std::string text = "[";
    for (size_t i = 0; text.size() < bytes; ++i) {
        if (i) text += ",";
        // std::to_string writes six decimals, so 123456 / 1000.0 appears as 123.456000.
        text += "{\"id\":" + std::to_string(i) + ",\"name\":\"" + words[rng() % 6] + std::to_string(rng() % 100000) +
                "\",\"score\":" + std::to_string(static_cast<double>(rng() % 1000000) / 1000.0) +
                ",\"active\":" + (rng() % 2 ? "true" : "false") + ",\"tags\":[\"" + words[rng() % 6] + "\",\"" +
                words[rng() % 6] + "\"],\"parent\":null}";
    }
    return text + "]";
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> chosen(argv + 1, argv + argc);
    // With no arguments every workload is wanted; otherwise just the names given.
    auto wanted = [&](const char* name) {
        return chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end();
    };
    // The process id keeps the files of simultaneous runs apart.
    const std::string dir = "/tmp/quarn_peers." + std::to_string(getpid());
    const std::string script = dir + ".py", document = dir + ".json";
    // The temporary stream closes at the end of the statement, so the script is completely written
    // before python3 opens it.
    std::ofstream(script) << kPython;
    std::string json;
    if (wanted("json")) {
        // 52428800 bytes, built only on demand. Wendal reads this string from memory, while python
        // and jq read the same bytes from the file.
        json = JsonDocument(50u << 20);
        std::ofstream(document, std::ios::binary) << json;
    }
    Wendal wendal;
    LuaScript lua(kLua);
    // n is the argument of the numeric workloads. json ignores its 0 and gets the document
    // instead.
    struct Workload {
        const char* name;
        long long n;
    } workloads[] = {{"fib", 30}, {"loop", 10000000}, {"pieces", 1000000}, {"map", 1000000}, {"json", 0}};
    std::printf("%-8s %10s %10s %10s %10s %9s %9s %9s\n", "workload", "Wendal s", "Lua s", "python s", "jq s",
                "/Lua", "/python", "/jq");
    for (const Workload& w : workloads) {
        if (!wanted(w.name)) continue;
        // Widens the ASCII name one character at a time for the lookup in the engine.
        const std::u16string name(w.name, w.name + std::char_traits<char>::length(w.name));
        const bool isJson = std::string(w.name) == "json";
        std::vector<double> ours, luas, pythons, jqs;
        // Running the languages in turn spreads a slow change in machine speed over all of them,
        // where blocks of runs would favour one.
        for (int run = 0; run < 3; ++run) {
            // The argument is built before Run reads the clock, so copying or wrapping the text is
            // not timed.
            ours.push_back(isJson ? wendal.Run(name.c_str(), TVariable(json.c_str()))
                                  : wendal.Run(name.c_str(), TVariable(w.n)));
            if (!isJson) {
                const double start = CpuNow();
                lua.Run(w.name, w.n);
                luas.push_back(CpuNow() - start);
            }
            pythons.push_back(Python(script, w.name, isJson ? document : std::to_string(w.n)));
            if (isJson) jqs.push_back(Jq(document));
        }
        const double o = Median(ours);
        // Formats one peer's median and the ratio to it: 0.5 s against 2.0 s gives 0.25. A peer
        // without runs gets dashes, and that test must come first because there is no median of an
        // empty list.
        auto column = [&](const std::vector<double>& v, char* out, char* ratio) {
            if (v.empty()) {
                std::snprintf(out, 16, "%10s", "-");
                std::snprintf(ratio, 16, "%9s", "-");
                return;
            }
            const double m = Median(v);
            std::snprintf(out, 16, "%10.3f", m);
            std::snprintf(ratio, 16, "%9.2f", o / m);
        };
        // Each buffer holds 16 bytes, the limit given to snprintf in column; the two sizes must
        // change together.
        char l[16], lr[16], p[16], pr[16], j[16], jr[16];
        column(luas, l, lr);
        column(pythons, p, pr);
        column(jqs, j, jr);
        // Three times, then three ratios, in the order of the header line. The texts are already
        // padded to its widths, so plain %s keeps the columns aligned.
        std::printf("%-8s %10.3f %s %s %s %s %s %s\n", w.name, o, l, p, j, lr, pr, jr);
    }
    std::remove(script.c_str());
    // Without the json workload this file does not exist; the call then fails and its result is
    // ignored.
    std::remove(document.c_str());
    return 0;
}
