// The interpreter against Lua 5.4 on the same four programs, each written in both languages:
// fib(30) by plain recursion, a 5e7-iteration arithmetic loop, 1e6 integer-to-text conversions
// with concatenation, and 1e6 structure inserts followed by a walk over them.  Compilation is
// outside the timed loop in both.  Report the ratio Wendal / Lua of the times per iteration.
#include "script/compiler/source.h"
#include "script/runtime/interpreter.h"

#include "script_pair.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <string>

namespace {

// Outputs follow the colon, so fib(n - 1 : a) stores its result in a, and the early return must
// set r first. For the sizes used below, fib(30) is 832040, strings gives 6888890 characters, and
// structures sums to 999999000000, which needs more than 32 bits.
const char16_t kWendal[] =
    u"fib(Integer n : Integer r) { if (n < 2) { r = n; return; } Integer a; Integer b;\n"
    u"  fib(n - 1 : a); fib(n - 2 : b); r = a + b; }\n"
    u"loop(Integer n : Integer r) { Integer s = 0; Integer i = 0;\n"
    u"  while (i < n) { s = s + i * 3 % 7; i++; } r = s; }\n"
    u"strings(Integer n : Integer r) { Integer total = 0; Integer i = 0;\n"
    u"  while (i < n) { variable t = \"k\" + i; total = total + t.length; i++; } r = total; }\n"
    u"structures(Integer n : Integer r) { Structure s; Integer i = 0;\n"
    u"  while (i < n) { s[i] = i * 2; i++; }\n"
    u"  Integer sum = 0; i = 0; while (i < n) { sum = sum + s[i]; i++; } r = sum; }\n";

// Written step for step like the script above, with while loops and a counter from 0, so that both
// interpreters do the same work. Key 0 lies outside Lua's usual 1-based sequence. The product is
// taken before the remainder: i = 5 adds 15 % 7 = 1.
const char kLua[] =
    "function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
    "function loop(n) local s, i = 0, 0 while i < n do s = s + i * 3 % 7; i = i + 1 end return s end\n"
    "function strings(n) local total, i = 0, 0\n"
    "  while i < n do local t = \"k\" .. i; total = total + #t; i = i + 1 end return total end\n"
    "function structures(n) local s, i = {}, 0\n"
    "  while i < n do s[i] = i * 2; i = i + 1 end\n"
    "  local sum = 0; i = 0 while i < n do sum = sum + s[i]; i = i + 1 end return sum end\n";

// Adds only the source text; Run is inherited from the base.
struct Wendal : WendalScript {
    Wendal() : WendalScript(kWendal) {}
};

struct Lua : LuaScript {
    Lua() : LuaScript(kLua) {}
};

void RunWendal(benchmark::State& state, const char16_t* name, long long n) {
    // Created once, ahead of the loop, so the timed part holds only the calls to Run.
    Wendal w;
    for (auto _ : state) benchmark::DoNotOptimize(w.Run(name, n));
}
void RunLua(benchmark::State& state, const char* name, long long n) {
    Lua l;
    for (auto _ : state) benchmark::DoNotOptimize(l.Run(name, n));
}

// Plain recursion makes 2692537 calls to fib for n = 30, so call overhead dominates this one.
void BM_Fib30_Wendal(benchmark::State& s) { RunWendal(s, u"fib", 30); }
void BM_Fib30_Lua(benchmark::State& s) { RunLua(s, "fib", 30); }
void BM_Loop5e7_Wendal(benchmark::State& s) { RunWendal(s, u"loop", 50000000); }
void BM_Loop5e7_Lua(benchmark::State& s) { RunLua(s, "loop", 50000000); }
void BM_Strings1e6_Wendal(benchmark::State& s) { RunWendal(s, u"strings", 1000000); }
void BM_Strings1e6_Lua(benchmark::State& s) { RunLua(s, "strings", 1000000); }
// Each iteration fills a new structure, so the inserts start from empty every time and growth is
// part of the cost.
void BM_Structures1e6_Wendal(benchmark::State& s) { RunWendal(s, u"structures", 1000000); }
void BM_Structures1e6_Lua(benchmark::State& s) { RunLua(s, "structures", 1000000); }

BENCHMARK(BM_Fib30_Wendal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fib30_Lua)->Unit(benchmark::kMillisecond);
// A fixed single iteration stops the library from repeating this long run to choose a count; 50
// million loop steps already give a measurable time. Keep both sides alike.
BENCHMARK(BM_Loop5e7_Wendal)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Loop5e7_Lua)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Strings1e6_Wendal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Strings1e6_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Structures1e6_Wendal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Structures1e6_Lua)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
