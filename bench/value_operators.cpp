// The hot script-value operators against Lua 5.4 values through its C API (values kept on the
// Lua stack, each operation pushing its operands, operating and popping the result): integer
// and mixed addition, compound addition, concatenation of two 16-byte texts, equality of
// integers and of texts, and ordering of an integer against a double.  The counters give the
// time per operation of each side (the fastest of the runs, phase by phase) and their ratio
// (Wendal time / Lua time, below 1 where the value is faster).
#include "wendal.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace {

constexpr int64_t kOperations = 1000000;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

template <class Body> double Time(Body body) {
    const auto start = Clock::now();
    body();
    return Seconds(start);
}

struct Phases {
    double add = 0, mixed = 0, compound = 0, concat = 0, equalInt = 0, equalText = 0, less = 0;
};

Phases RunWendal() {
    Phases t;
    TVariable a(12345LL), b(678LL), x(0.5), left("abcdefghijklmnop"), right("qrstuvwxyz012345"), same("abcdefghijklmnop");
    int64_t sum = 0;
    t.add = Time([&] {
        for (int64_t i = 0; i < kOperations; ++i) {
            TVariable r = a + b;
            sum += r.value.integer;
        }
    });
    t.mixed = Time([&] {
        for (int64_t i = 0; i < kOperations; ++i) {
            TVariable r = a + x;
            sum += static_cast<int64_t>(r.value.decimal);
        }
    });
    t.compound = Time([&] {
        TVariable acc(0LL);
        for (int64_t i = 0; i < kOperations; ++i) acc += b;
        sum += acc.value.integer;
    });
    t.concat = Time([&] {
        for (int64_t i = 0; i < kOperations; ++i) {
            TVariable r = left + right;
            sum += r.length;
        }
    });
    t.equalInt = Time([&] {
        for (int64_t i = 0; i < kOperations; ++i) sum += a == b;
    });
    t.equalText = Time([&] {
        for (int64_t i = 0; i < kOperations; ++i) sum += left == same;
    });
    t.less = Time([&] {
        for (int64_t i = 0; i < kOperations; ++i) sum += a < x;
    });
    benchmark::DoNotOptimize(sum);
    return t;
}

Phases RunLua() {
    Phases t;
    lua_State* L = luaL_newstate();
    // Stack: 1 a, 2 b, 3 x, 4 left, 5 right, 6 same (a distinct string of the same text).
    lua_pushinteger(L, 12345);
    lua_pushinteger(L, 678);
    lua_pushnumber(L, 0.5);
    lua_pushstring(L, "abcdefghijklmnop");
    lua_pushstring(L, "qrstuvwxyz012345");
    std::string copy = "abcdefghijklmnop";
    lua_pushlstring(L, copy.data(), copy.size());
    int64_t sum = 0;
    auto binary = [&](int l, int r, int op) {
        lua_pushvalue(L, l);
        lua_pushvalue(L, r);
        lua_arith(L, op);
    };
    t.add = Time([&] {
        for (int64_t i = 0; i < kOperations; ++i) {
            binary(1, 2, LUA_OPADD);
            sum += lua_tointeger(L, -1);
            lua_pop(L, 1);
        }
    });
    t.mixed = Time([&] {
        for (int64_t i = 0; i < kOperations; ++i) {
            binary(1, 3, LUA_OPADD);
            sum += static_cast<int64_t>(lua_tonumber(L, -1));
            lua_pop(L, 1);
        }
    });
    t.compound = Time([&] {
        lua_pushinteger(L, 0);
        for (int64_t i = 0; i < kOperations; ++i) {
            lua_pushvalue(L, 2);
            lua_arith(L, LUA_OPADD); // acc = acc + b, left on the stack
        }
        sum += lua_tointeger(L, -1);
        lua_pop(L, 1);
    });
    t.concat = Time([&] {
        for (int64_t i = 0; i < kOperations; ++i) {
            lua_pushvalue(L, 4);
            lua_pushvalue(L, 5);
            lua_concat(L, 2);
            size_t length;
            lua_tolstring(L, -1, &length);
            sum += static_cast<int64_t>(length);
            lua_pop(L, 1);
        }
    });
    t.equalInt = Time([&] {
        for (int64_t i = 0; i < kOperations; ++i) sum += lua_compare(L, 1, 2, LUA_OPEQ);
    });
    t.equalText = Time([&] {
        for (int64_t i = 0; i < kOperations; ++i) sum += lua_compare(L, 4, 6, LUA_OPEQ);
    });
    t.less = Time([&] {
        for (int64_t i = 0; i < kOperations; ++i) sum += lua_compare(L, 1, 3, LUA_OPLT);
    });
    benchmark::DoNotOptimize(sum);
    lua_close(L);
    return t;
}

// The fastest of the runs, phase by phase (the machine may be shared).
void KeepFastest(Phases* best, const Phases& run, bool first) {
    auto keep = [first](double* b, double r) { *b = first || r < *b ? r : *b; };
    keep(&best->add, run.add);
    keep(&best->mixed, run.mixed);
    keep(&best->compound, run.compound);
    keep(&best->concat, run.concat);
    keep(&best->equalInt, run.equalInt);
    keep(&best->equalText, run.equalText);
    keep(&best->less, run.less);
}

void BM_ValueOperatorsVersusLua(benchmark::State& state) {
    Phases w, l;
    bool first = true;
    for (auto _ : state) {
        KeepFastest(&w, RunWendal(), first);
        KeepFastest(&l, RunLua(), first);
        first = false;
    }
    auto report = [&](const char* name, double wendal, double lua) {
        state.counters[std::string("wendal_") + name + "_ns"] = wendal / kOperations * 1e9;
        state.counters[std::string("lua_") + name + "_ns"] = lua / kOperations * 1e9;
        state.counters[std::string("ratio_") + name] = wendal / lua;
    };
    report("add", w.add, l.add);
    report("mixed_add", w.mixed, l.mixed);
    report("compound_add", w.compound, l.compound);
    report("concat", w.concat, l.concat);
    report("equal_int", w.equalInt, l.equalInt);
    report("equal_text", w.equalText, l.equalText);
    report("less", w.less, l.less);
}
BENCHMARK(BM_ValueOperatorsVersusLua)->Iterations(7)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
