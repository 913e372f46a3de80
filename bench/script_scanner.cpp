// The token scanner against Lua 5.4's lexer on the same text: a list of 100 000 numbers
// (integers, hexadecimal integers and decimals with and without exponents) separated by commas.
//  - Wendal: each number is recognised with IsDecimalAhead, read with ReadDecimal or ReadInt64,
//    and the comma found with FindEitherChar; 8-bit and UTF-16 text.
//  - Lua: the same text inside "return {...}" compiled with luaL_loadbuffer (the lexer reads
//    every number; the parser also emits code) and run to build the table.
// Report the ratio Wendal / Lua of the times per iteration.
#include "script/value/datetime.h"
#include "script/value/scanner.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <random>
#include <string>

namespace {

constexpr int NUMBERS = 100000;

const std::string& NumberList() {
    static const std::string text = [] {
        std::mt19937 random(29);
        std::string out;
        char buffer[48];
        for (int i = 0; i < NUMBERS; ++i) {
            const unsigned r = random();
            switch (r % 4) {
            case 0: std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(r % 2000000) - 1000000); break;
            case 1: std::snprintf(buffer, sizeof buffer, "0x%X", r); break;
            case 2: std::snprintf(buffer, sizeof buffer, "%.6f", (r % 100000) / 7.0); break;
            default: std::snprintf(buffer, sizeof buffer, "%.3e", (r % 100000) * 1.5e-7); break;
            }
            out += buffer;
            out += i + 1 < NUMBERS ? ", " : "";
        }
        return out;
    }();
    return text;
}

template <class C> double SumNumbers(const C* p, const C* end) {
    double sum = 0;
    while (p < end) {
        const C* next = p;
        if (scan::DecimalAhead(p, end)) {
            double d;
            if (scan::ReadDecimal(p, end, &next, &d) != 0) break;
            sum += d;
        } else {
            int64_t n;
            if (scan::ReadInt64(p, end, &next, &n) != 0) break;
            sum += static_cast<double>(n);
        }
        const C* comma;
        if (scan::FindEither(next, end, C(','), C(';'), &comma, true) != 0) break;
        p = comma;
    }
    return sum;
}

void BM_Scanner_Wendal8(benchmark::State& state) {
    const std::string& text = NumberList();
    for (auto _ : state) benchmark::DoNotOptimize(SumNumbers(text.data(), text.data() + text.size()));
    state.SetItemsProcessed(state.iterations() * NUMBERS);
}

void BM_Scanner_Wendal16(benchmark::State& state) {
    const std::u16string text(NumberList().begin(), NumberList().end());
    for (auto _ : state) benchmark::DoNotOptimize(SumNumbers(text.data(), text.data() + text.size()));
    state.SetItemsProcessed(state.iterations() * NUMBERS);
}

void BM_Scanner_Lua(benchmark::State& state) {
    const std::string chunk = "return {" + NumberList() + "}";
    lua_State* L = luaL_newstate();
    for (auto _ : state) {
        if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "numbers") != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
            state.SkipWithError("Lua could not read the list");
            break;
        }
        benchmark::DoNotOptimize(lua_rawlen(L, -1));
        lua_pop(L, 1);
    }
    lua_close(L);
    state.SetItemsProcessed(state.iterations() * NUMBERS);
}

// Dates: formatting a day under a format with names, against Lua's os.date on the same days.
void BM_FormatDate_Wendal(benchmark::State& state) {
    char16_t out[64];
    uint32_t day = 150000;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(FormatDateW(day + i, out, 64, u"dddd, d MMMM yyyy"));
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_FormatDate_Lua(benchmark::State& state) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_dostring(L, "function f(t) local n = 0 for i = 0, 999 do n = n + #os.date('!%A, %d %B %Y', t + i * 86400) end "
                     "return n end");
    for (auto _ : state) {
        lua_getglobal(L, "f");
        lua_pushinteger(L, 1700000000);
        lua_pcall(L, 1, 1, 0);
        benchmark::DoNotOptimize(lua_tointeger(L, -1));
        lua_pop(L, 1);
    }
    lua_close(L);
    state.SetItemsProcessed(state.iterations() * 1000);
}

} // namespace

BENCHMARK(BM_Scanner_Wendal8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scanner_Wendal16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scanner_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatDate_Wendal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FormatDate_Lua)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
