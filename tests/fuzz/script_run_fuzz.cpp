// libFuzzer target that compiles and runs scripts: the input is a script source (each byte one
// UTF-16 unit), compiled into an engine whose host grants nothing (no files, folders, web hosts
// or libraries, no prompts, no message box), and its method main is run with one by-reference
// input and one output, as a host would.  Each run is bounded: a watchdog thread sets the abort
// request after RUN_MILLISECONDS, no single allocation may exceed MAX_ALLOCATION_MB (a larger one
// fails as memory exhaustion does, which the engine reports as Windows error 8), and the event
// log's output is dropped.  The host then reads what it was handed back: the values are
// written as notation while the engine lives and walked again once it is gone (references
// included), so that a value that names memory the engine freed is found.  A crash, a sanitizer
// report or a leak is a finding; a script that fails to compile or run is not.
//
// Seeds: with QUARN_FUZZ_SEEDS=<folder> the target writes a few scripts of its own there and,
// with QUARN_FUZZ_SCRIPT_TESTS=<folder>[:<folder>...], every script source that the test files
// (*.cpp) of those folders hold as UTF-16 literals (a body without a main method is wrapped in
// one).
#include "platform/winsystem.h"
#include "wendal.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Allocations above the bound fail instead of taking the process's memory: the engine treats
// them as memory exhaustion.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

namespace {

constexpr int RUN_MILLISECONDS = 250;
constexpr uint32_t ABORT_CODE = 1; // the script error the watchdog stops a run with
constexpr int WALK_LIMIT = 100000; // values of a handed-back value walked at most
constexpr unsigned int UNDEFINED_STATIC_METHOD = 17; // no main that takes these arguments

// The watchdog: while a run is armed, it sets the engine's abort request once the run's time
// is up; the request is polled before every instruction.
class Watchdog {
public:
    Watchdog() : thread_([this] { Loop(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void Arm(CWendal* engine) {
        std::lock_guard<std::mutex> guard(lock_);
        engine_ = engine;
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(RUN_MILLISECONDS);
        wake_.notify_all();
    }
    void Disarm() {
        std::lock_guard<std::mutex> guard(lock_);
        engine_ = nullptr;
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> guard(lock_);
        while (!stop_) {
            if (!engine_) {
                wake_.wait(guard);
                continue;
            }
            if (wake_.wait_until(guard, deadline_) == std::cv_status::timeout && engine_) {
                engine_->SetParameter(CWendal::ABORT_REQUEST, ABORT_CODE, nullptr, nullptr);
                deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(RUN_MILLISECONDS / 5);
            }
        }
    }
    std::mutex lock_;
    std::condition_variable wake_;
    CWendal* engine_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    bool stop_ = false;
    std::thread thread_;
};

// Reads every value reachable from v (through elements and references) the way a host does.
void Walk(TVariable* v) {
    std::vector<TVariable*> pending{v};
    int seen = 0;
    while (!pending.empty() && ++seen < WALK_LIMIT) {
        TVariable* x = pending.back();
        pending.pop_back();
        if (x->type == TVariable::REFERENCE) {
            if (TVariable* target = x->Reference()) pending.push_back(target);
            continue;
        }
        if ((x->type & 63u) != TVariable::STRUCTURE) {
            (void)x->Boolean();
            continue;
        }
        for (long long i = x->FirstIndex(); i < x->length; i = x->NextIndex(i)) pending.push_back(&(*x)[i]);
    }
}

const char* const kSeeds[] = {
    "main(: variable r)\n{\n    variable a = [[1]];\n    variable ref = a[0].reference;\n    a = null;\n"
    "    ref = \"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\";\n    r = 1;\n}\n",
    "main(variable & p : variable r) { variable a = [[1], 2]; variable ref = a[0].reference; a.Erase(0, 1);\n"
    "  r = ref; p.q = a.reference; }\n",
    "main(: variable r) { variable root = [[[1]]]; root = root[0].reference; r = root; }\n",
    "main(: variable r) { variable refs = [[[1]]]; refs[0] = refs[0][0].reference; r = refs; }\n",
    "main(: variable r) { variable a = [[1]]; r = [0]; r[0] = a[0].reference; a = null; }\n",
    "give(: variable o) { Integer x = 5; o = x.reference; }\n"
    "put(variable & p) { Structure t; t.v = 9; p.q = t.v.reference; }\n"
    "main(: variable r) { variable x; give(: x); variable y; put(y); r = \"\" + x + y.q; }\n",
    "variable T { variable box; variable ref; ~T() { this.box = null; this.ref = 1; } }\n"
    "main(: variable r) { T t; t.box = [[1]]; t.ref = t.box[0].reference; t = null; r = 1; }\n",
    "main(: variable r) { variable s; s.SetStructure(\"{\\\"a\\\": [1, 2.5, \\\"x\\\"]}\", 16); "
    "variable k = s.a[1].reference; s.SetStructure(\"[1]\"); r = s.ToString(16) + k; }\n",
    "main(: variable r) { Integer s = 0; for (Integer i = 0; i < 10; i++) { if (i == 3) continue; s += i; }\n"
    "  switch (s) { case 42: r = \"x\"; break; default: r = s; } }\n",
    "f(Integer n : Integer o) { if (n < 2) { o = n; return; } Integer a; Integer b; f(n - 1 : a); f(n - 2 : b); "
    "o = a + b; }\nmain(: variable r) { f(12 : r); }\n",
    "main(: variable r) { variable a = [1, 2] + [3]; a += {\"k\" => 4}; a.SetLabel(0, \"z\"); "
    "r = a.ToString(0) + a.length + a.z.label + a[1].index + a.type; }\n",
    "main(: variable r) { WString w = L\"abc\"; r = w.Substring(2, 2) + w.Position(\"c\") + "
    "w.StringReplace(\"b\", \"xx\") + (\"ab\" * 3) + (\"abab\" / \"a\"); }\n",
    "main(: variable r) { on (r.Missing()) r = 1; else r = 2; r.Cast(4); r = r.BString(0); }\n",
    // By-reference aliasing of an element and its owner: the callee releases the owner (each
    // call inside on (...), so that a failure goes on to the next).
    "f(variable & p, variable & q) { q = null; p = 1; }\ng(variable p, variable & q) { q.Erase(0, 1); q.Missing(); }\n"
    "h(variable & p : variable o) { o = [2]; p = 3; }\n"
    "main(: variable r) { variable a = [[1]]; on (f(a[0], a)) r = 0; a = [[1], 2]; on (g(a[0], a)) r = 1; else r = a;\n"
    "  a = [[1]]; on (h(a[0] : a)) r = 2; variable k = a[0].reference; on (f(k, a)) r = 3; a = [[1]]; a[0] = a;\n"
    "  r = a; }\n",
    // `this` released through an argument, through this.m, by the call's own output, and by a
    // destructor while the instruction that released its instance still holds it.
    "variable T { variable m; variable back;\n  kill(variable & owner) { owner = null; this.m = 1; }\n"
    "  copy(variable & owner : variable o) { owner.Erase(0, 1); variable x = this; o = x; }\n"
    "  drop(variable & p) { this.m = null; p = 2; }\n  give(: variable o) { variable k = this.reference; o = 1; }\n"
    "  outer(variable & owner) { this.kill(owner); this.m = 2; }\n  ~T() { this.back = null; }\n}\n"
    "main(: variable r) { variable h = [0]; T t; t.m = [[1]]; h[0] = t; t = null; on (h[0].drop(h[0].m[0])) r = 0;\n"
    "  on (h[0].copy(h : r)) r = 1; h = [0]; T u; h[0] = u; u = null; on (h[0].give(: h)) r = 2; h = [0, 7];\n"
    "  T v; h[0] = v; v = null; on (h[0].outer(h)) r = 3; else r = 4; T w; w.back = h.reference; h[0] = w;\n"
    "  w = null; h[0] = h[1]; variable k = (1).reference; r = k; }\n",
};

// The script sources that test files hold: every run of adjacent UTF-16 literals (u"..."),
// unescaped; a body without a main method is wrapped in `main(: variable r) { ... }`.
std::vector<std::string> ScriptsOfTests(const std::string& folders) {
    std::vector<std::string> scripts;
    std::stringstream list(folders);
    std::string folder;
    while (std::getline(list, folder, ':')) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            if (entry.path().extension() != ".cpp") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            size_t at = 0;
            while ((at = text.find("u\"", at)) != std::string::npos) {
                std::string script;
                size_t p = at;
                // Adjacent literals, separated by blanks and line ends only, are one text.
                while (p + 1 < text.size() && text[p] == 'u' && text[p + 1] == '"') {
                    for (p += 2; p < text.size() && text[p] != '"'; ++p) {
                        if (text[p] != '\\' || p + 1 >= text.size()) {
                            script += text[p];
                            continue;
                        }
                        const char c = text[++p];
                        script += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
                    }
                    ++p;
                    while (p < text.size() && (text[p] == ' ' || text[p] == '\n' || text[p] == '\r')) ++p;
                }
                at = p;
                if (script.size() < 12 || script.find(';') == std::string::npos) continue;
                if (script.find("main(") == std::string::npos) script = "main(: variable r) {\n" + script + "\n}\n";
                scripts.push_back(script);
            }
        }
    }
    return scripts;
}

void WriteSeeds() {
    const char* folder = std::getenv("QUARN_FUZZ_SEEDS");
    if (!folder) return;
    std::filesystem::create_directories(folder);
    std::vector<std::string> scripts(std::begin(kSeeds), std::end(kSeeds));
    if (const char* tests = std::getenv("QUARN_FUZZ_SCRIPT_TESTS"))
        for (std::string& s : ScriptsOfTests(tests)) scripts.push_back(std::move(s));
    for (size_t i = 0; i < scripts.size(); ++i)
        std::ofstream(std::filesystem::path(folder) / ("s" + std::to_string(i)), std::ios::binary) << scripts[i];
}

void DropEventLog(int, const char*, const char*) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform_test::SetSyslogHook(DropEventLog);
    WriteSeeds();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Watchdog watchdog;
    std::u16string source(data, data + size);
    std::vector<TVariable> inputs(1), outputs(1);
    inputs[0] = 5LL;
    {
        CWendal engine;
        if (engine.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr) == 0) {
            // main without inputs first; one that takes an input gets the host's value.
            for (unsigned short count = 0; count < 2; ++count) {
                watchdog.Arm(&engine);
                const unsigned int status =
                    engine.ExecuteStaticMethod(u"main", inputs.data(), count, outputs.data(), 1, nullptr);
                watchdog.Disarm();
                if (status != UNDEFINED_STATIC_METHOD) break;
            }
            for (TVariable& v : outputs) {
                Walk(&v);
                (void)v.ToString(TVariable::FORMAT_PLAIN);
            }
        }
    } // the engine goes, and every value it still owned with it
    for (TVariable* v : {&inputs[0], &outputs[0]}) Walk(v);
    return 0;
}
