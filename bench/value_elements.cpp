// Structure elements of script values against Lua 5.4 tables: 200 000 elements inserted at
// random sparse integer indexes, found and erased; 200 000 elements inserted and found by text
// label; and 200 000 elements appended in index order and walked in order (FIRST/NEXT against
// Lua's array part).  The counters give the time per operation of each and their ratio (Wendal time /
// Lua time, below 1 where the structure is faster).
#include "script/value/value.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// Both sides store, find, erase and walk this many elements, and the report divides by the same
// number, so changing it scales the work and the per-operation times together.
constexpr size_t kElements = 200000;

// One set of inputs for both sides. The labels are kept twice, narrow for Lua and as UTF-16 for
// TVariable, so that no conversion falls inside a timed loop. labelFindOrder holds positions that
// are valid in either label vector.
struct Keys {
    std::vector<int64_t> indexes, findOrder;
    std::vector<std::string> labels;
    std::vector<std::u16string> wideLabels;
    std::vector<size_t> labelFindOrder;
};

// Built once, on the first call, from a fixed seed, so each iteration works on the same keys.
const Keys& RandomKeys() {
    static const Keys keys = [] {
        Keys k;
        std::mt19937_64 rng(20261213);
        // Distinct indexes with gaps of 37: 11, 48, 85 and so on up to 7399974. The shuffles only
        // reorder them, so every find hits an element that was inserted.
        for (size_t i = 0; i < kElements; ++i) k.indexes.push_back(static_cast<int64_t>(i) * 37 + 11);
        std::shuffle(k.indexes.begin(), k.indexes.end(), rng);
        k.findOrder = k.indexes;
        std::shuffle(k.findOrder.begin(), k.findOrder.end(), rng);
        for (size_t i = 0; i < kElements; ++i) {
            // The trailing position keeps labels distinct even when the random number repeats.
            std::string label = "field_" + std::to_string(rng() % 1000000000) + "_" + std::to_string(i);
            k.labels.push_back(label);
            k.wideLabels.emplace_back(label.begin(), label.end());
            k.labelFindOrder.push_back(i);
        }
        std::shuffle(k.labelFindOrder.begin(), k.labelFindOrder.end(), rng);
        return k;
    }();
    return keys;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Seconds spent in each phase. They start at zero because Add accumulates them over the
// iterations; a new phase needs a line in Add and one in the final report too.
struct Phases {
    double insert = 0, find = 0, erase = 0, labelInsert = 0, labelFind = 0, append = 0, walk = 0;
    void Add(const Phases& p) {
        insert += p.insert, find += p.find, erase += p.erase, labelInsert += p.labelInsert, labelFind += p.labelFind;
        append += p.append, walk += p.walk;
    }
};

// Each phase restarts the clock, and the structures are destroyed only on return, after the last
// reading.
Phases RunWendal(const Keys& keys) {
    Phases t;
    TVariable s;
    auto start = Clock::now();
    for (int64_t i : keys.indexes) s[i] = i;
    t.insert = Seconds(start);

    start = Clock::now();
    int64_t sum = 0;
    for (int64_t i : keys.findOrder) sum += s[i].value.integer;
    // Using the sum keeps the compiler from dropping the lookups as dead code.
    benchmark::DoNotOptimize(sum);
    t.find = Seconds(start);

    start = Clock::now();
    for (int64_t i : keys.indexes) s.Erase(i, i);
    t.erase = Seconds(start);

    TVariable r;
    start = Clock::now();
    for (size_t i = 0; i < keys.wideLabels.size(); ++i) r[keys.wideLabels[i].c_str()] = static_cast<int64_t>(i);
    t.labelInsert = Seconds(start);

    start = Clock::now();
    sum = 0;
    for (size_t i : keys.labelFindOrder) sum += r[keys.wideLabels[i].c_str()].value.integer;
    benchmark::DoNotOptimize(sum);
    t.labelFind = Seconds(start);

    TVariable a;
    start = Clock::now();
    for (int64_t i = 0; i < static_cast<int64_t>(kElements); ++i) a[i] = i;
    t.append = Seconds(start);

    start = Clock::now();
    sum = 0;
    // The walk ends once FindIndex returns an index that is not below a.length. The index is
    // summed directly, which equals the value stored there.
    for (int64_t i = a.FindIndex(TVariable::FIRST, 0); i < a.length; i = a.FindIndex(TVariable::NEXT, i)) sum += i;
    benchmark::DoNotOptimize(sum);
    t.walk = Seconds(start);
    return t;
}

// Mirrors RunWendal phase by phase. The table in use stays on top of the stack between operations,
// at -1, and moves to -2 while a value lies above it.
Phases RunLua(const Keys& keys) {
    Phases t;
    lua_State* L = luaL_newstate();
    lua_newtable(L);
    auto start = Clock::now();
    for (int64_t i : keys.indexes) {
        lua_pushinteger(L, i);
        lua_rawseti(L, -2, i);
    }
    t.insert = Seconds(start);

    start = Clock::now();
    int64_t sum = 0;
    for (int64_t i : keys.findOrder) {
        lua_rawgeti(L, -1, i);
        sum += lua_tointeger(L, -1);
        lua_pop(L, 1);
    }
    benchmark::DoNotOptimize(sum);
    t.find = Seconds(start);

    start = Clock::now();
    for (int64_t i : keys.indexes) {
        // Assigning nil is how Lua removes a table entry.
        lua_pushnil(L);
        lua_rawseti(L, -2, i);
    }
    t.erase = Seconds(start);

    // The new table goes on top of the old one, which stays alive until lua_close, so the relative
    // indexes now reach this one.
    lua_newtable(L);
    start = Clock::now();
    for (size_t i = 0; i < keys.labels.size(); ++i) {
        lua_pushinteger(L, static_cast<lua_Integer>(i));
        lua_setfield(L, -2, keys.labels[i].c_str());
    }
    t.labelInsert = Seconds(start);

    start = Clock::now();
    sum = 0;
    for (size_t i : keys.labelFindOrder) {
        lua_getfield(L, -1, keys.labels[i].c_str());
        sum += lua_tointeger(L, -1);
        lua_pop(L, 1);
    }
    benchmark::DoNotOptimize(sum);
    t.labelFind = Seconds(start);

    lua_newtable(L);
    start = Clock::now();
    // Starts at 1, where Lua sequences begin, while the other side starts at 0; both append
    // kElements values.
    for (int64_t i = 1; i <= static_cast<int64_t>(kElements); ++i) {
        lua_pushinteger(L, i);
        lua_rawseti(L, -2, i);
    }
    t.append = Seconds(start);

    start = Clock::now();
    sum = 0;
    // The keys run from 1 without holes, so the raw length is exactly kElements.
    for (int64_t i = 1, n = static_cast<int64_t>(lua_rawlen(L, -1)); i <= n; ++i) {
        lua_rawgeti(L, -1, i);
        sum += lua_tointeger(L, -1);
        lua_pop(L, 1);
    }
    benchmark::DoNotOptimize(sum);
    t.walk = Seconds(start);
    lua_close(L);
    return t;
}

void BM_StructureElementsVersusLuaTables(benchmark::State& state) {
    const Keys& keys = RandomKeys();
    Phases wendal, lua;
    bool wendalFirst = true;
    for (auto _ : state) {
        // Alternate which runs first: the second run finds the allocator warmed by the first.
        if (wendalFirst) {
            wendal.Add(RunWendal(keys));
            lua.Add(RunLua(keys));
        } else {
            lua.Add(RunLua(keys));
            wendal.Add(RunWendal(keys));
        }
        wendalFirst = !wendalFirst;
    }
    // Four iterations give 200000 * 4 / 1e9 = 0.0008, so a phase total of 0.08 s is reported as
    // 100 ns per operation.
    double ops = double(kElements) * double(state.iterations()) / 1e9; // per ns
    auto report = [&](const char* name, double w, double l) {
        state.counters[std::string("wendal_") + name + "_ns"] = w / ops;
        state.counters[std::string("lua_") + name + "_ns"] = l / ops;
        state.counters[std::string("ratio_") + name] = w / l;
    };
    report("index_insert", wendal.insert, lua.insert);
    report("index_find", wendal.find, lua.find);
    report("index_erase", wendal.erase, lua.erase);
    report("label_insert", wendal.labelInsert, lua.labelInsert);
    report("label_find", wendal.labelFind, lua.labelFind);
    report("append", wendal.append, lua.append);
    report("walk", wendal.walk, lua.walk);
}

// An even count lets each side run first equally often, here twice.
BENCHMARK(BM_StructureElementsVersusLuaTables)->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace

BENCHMARK_MAIN();
