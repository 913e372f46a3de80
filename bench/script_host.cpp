// The host interface against Lua 5.4: a host calling a small script method through its entry
// point (CWendal::ExecuteStaticMethod vs lua_pcall), a script calling a built-in namespace
// method in a loop (Math::Sin vs math.sin), and a script compiling methods at run time
// (Wendal::AddMethod vs load).  Report the ratio Wendal / Lua of the times per iteration.
#include "wendal.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <cstdlib>

namespace {

// compile adds a method with the same name and text n times, then calls it once to show that it
// works: with n = 1000, half(2000) gives 1000. sines passes the Integer counter directly to
// Math::Sin and sums in a Decimal.
const char16_t kWendal[] =
    u"add(Integer a : Integer r) { r = a + 1; }\n"
    u"sines(Integer n : Decimal r) { Decimal s = 0.0; Integer i = 0;\n"
    u"  while (i < n) { s = s + Math::Sin(i); i++; } r = s; }\n"
    u"compile(Integer n : Integer r) { Integer i = 0;\n"
    u"  while (i < n) { Wendal::AddMethod(L\"public half(Integer x : Integer y) { y = x / 2; }\"); i++; }\n"
    u"  half(2 * n : r); }\n";

// In compile, load only turns the text into a chunk; the trailing () runs that chunk to obtain the
// inner function. The integer division // matches the Integer division on the other side, so
// f(2000) is also 1000.
const char kLua[] =
    "function add(a) return a + 1 end\n"
    "function sines(n) local s, i = 0.0, 0 while i < n do s = s + math.sin(i); i = i + 1 end return s end\n"
    "function compile(n) local f for i = 1, n do f = load(\"return function(x) return x // 2 end\")() end\n"
    "  return f(2 * n) end\n";

struct Wendal {
    CWendal engine;
    Wendal() {
        if (engine.SetParameter(CWendal::COMPILE_SOURCE, 0, kWendal, nullptr)) std::abort();
    }
    // Returns the whole variable rather than one field, because add and compile produce an Integer
    // while sines produces a Decimal.
    TVariable Run(const char16_t* name, long long n) {
        TVariable in(n), out;
        if (engine.ExecuteStaticMethod(name, &in, 1, &out, 1, nullptr)) std::abort();
        return out;
    }
};

struct Lua {
    lua_State* L = luaL_newstate();
    Lua() {
        luaL_openlibs(L);
        if (luaL_dostring(L, kLua)) std::abort();
    }
    ~Lua() { lua_close(L); }
    // lua_tonumber turns integer results into double as well, so one return type serves all three
    // functions.
    double Run(const char* name, long long n) {
        lua_getglobal(L, name);
        lua_pushinteger(L, n);
        if (lua_pcall(L, 1, 1, 0)) std::abort();
        const double r = lua_tonumber(L, -1);
        lua_pop(L, 1);
        return r;
    }
};

void RunWendal(benchmark::State& state, const char16_t* name, long long n) {
    Wendal w;
    // The raw bits serve for either result type and keep the result in use. The value itself is
    // not checked; only a failed call aborts.
    for (auto _ : state) benchmark::DoNotOptimize(w.Run(name, n).value.bits);
}
void RunLua(benchmark::State& state, const char* name, long long n) {
    Lua l;
    for (auto _ : state) benchmark::DoNotOptimize(l.Run(name, n));
}

// The script does a single addition, so the time is mostly the cost of entering and leaving the
// engine.
void BM_HostCall_Wendal(benchmark::State& s) { RunWendal(s, u"add", 1); }
void BM_HostCall_Lua(benchmark::State& s) { RunLua(s, "add", 1); }
void BM_MathSin1e5_Wendal(benchmark::State& s) { RunWendal(s, u"sines", 100000); }
void BM_MathSin1e5_Lua(benchmark::State& s) { RunLua(s, "sines", 100000); }
// One iteration compiles 1000 methods, so a reported time of 1 ms would mean about 1 microsecond
// per method.
void BM_AddMethod1e3_Wendal(benchmark::State& s) { RunWendal(s, u"compile", 1000); }
void BM_AddMethod1e3_Lua(benchmark::State& s) { RunLua(s, "compile", 1000); }

// Without a Unit these two report in nanoseconds, which suits a single short call; the others run
// long enough for milliseconds.
BENCHMARK(BM_HostCall_Wendal);
BENCHMARK(BM_HostCall_Lua);
BENCHMARK(BM_MathSin1e5_Wendal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MathSin1e5_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddMethod1e3_Wendal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddMethod1e3_Lua)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
