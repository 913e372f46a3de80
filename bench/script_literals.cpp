// The compiler's literal readers against Lua 5.4's compiler on the same literals.
//  - Structure literal: 10 000 elements (labelled and plain; integers, hexadecimal numbers,
//    decimals, Booleans, strings with escapes, nested lists) rewritten into notation text by
//    TranslateStructureLiteral, against luaL_loadbuffer of "return {...}" holding the same
//    elements in Lua's syntax (compiled only; the chunk is not run).
//  - String literals: 10 000 quoted strings with escapes, read one after another with
//    ParseAStringLiteral (8-bit) and ParseWStringLiteral (UTF-16), against luaL_loadbuffer of
//    a Lua table constructor of the same strings.
// Report the ratio Wendal / Lua of the times per iteration.
#include "script/compiler/literals.h"
#include "script/compiler/type_names.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <random>
#include <string>

namespace {

constexpr int ELEMENTS = 10000;

struct Texts {
    std::u16string wendal; // the structure literal
    std::string lua;       // "return {...}"
};

std::u16string Widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

const Texts& StructureTexts() {
    static const Texts texts = [] {
        std::mt19937 random(33);
        std::string w = "{", l = "return {";
        char buffer[64];
        for (int i = 0; i < ELEMENTS; ++i) {
            const unsigned r = random();
            std::string wk, lk, value, luaValue;
            if (r % 3 == 0) {
                wk = "\"key" + std::to_string(i) + "\" => ";
                lk = "[\"key" + std::to_string(i) + "\"] = ";
            }
            switch ((r >> 4) % 6) {
            case 0: value = luaValue = std::to_string(static_cast<int>(r % 2000000) - 1000000); break;
            case 1: std::snprintf(buffer, sizeof buffer, "0x%X", r); value = luaValue = buffer; break;
            case 2: std::snprintf(buffer, sizeof buffer, "%.4f", (r % 100000) / 7.0); value = luaValue = buffer; break;
            case 3: value = "TRUE"; luaValue = "true"; break;
            case 4: value = luaValue = "\"text " + std::to_string(r) + " with \\\"quotes\\\" and \\t tabs\""; break;
            default: value = "[1, 2, \"three\"]"; luaValue = "{1, 2, \"three\"}"; break;
            }
            w += wk + value + (i + 1 < ELEMENTS ? ", " : "}");
            l += lk + luaValue + (i + 1 < ELEMENTS ? ", " : "}");
        }
        return Texts{Widen(w), l};
    }();
    return texts;
}

const Texts& StringTexts() {
    static const Texts texts = [] {
        std::string w, l = "return {";
        for (int i = 0; i < ELEMENTS; ++i) {
            const std::string s = "\"string number " + std::to_string(i) + ":\\t\\\"quoted\\\"\\n\\x41\\101 end\"";
            w += s + "; ";
            l += s + (i + 1 < ELEMENTS ? ", " : "}");
        }
        return Texts{Widen(w), l};
    }();
    return texts;
}

void LoadLua(benchmark::State& state, const std::string& chunk) {
    lua_State* L = luaL_newstate();
    for (auto _ : state) {
        if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "literals") != LUA_OK) {
            state.SkipWithError("Lua could not compile the literals");
            break;
        }
        lua_pop(L, 1);
    }
    lua_close(L);
    state.SetItemsProcessed(state.iterations() * ELEMENTS);
}

void BM_StructureLiteral_Wendal(benchmark::State& state) {
    const std::u16string& text = StructureTexts().wendal;
    ScriptEngine engine;
    for (auto _ : state) {
        const char16_t* position = text.data();
        const char16_t* end = nullptr;
        char16_t* out = nullptr;
        if (TranslateStructureLiteral(&engine, nullptr, nullptr, &position, text.data() + text.size(), &end, &out)) {
            state.SkipWithError("the literal did not translate");
            break;
        }
        benchmark::DoNotOptimize(out[0]);
        delete[] out;
    }
    state.SetItemsProcessed(state.iterations() * ELEMENTS);
}

void BM_StructureLiteral_Lua(benchmark::State& state) {
    LoadLua(state, StructureTexts().lua);
}

template <uint32_t (*Parse)(ScriptEngine*, const char16_t*, const char16_t*, const char16_t**, int64_t*)>
void ParseStrings(benchmark::State& state) {
    const std::u16string& text = StringTexts().wendal;
    ScriptEngine engine;
    for (auto _ : state) {
        const char16_t* p = text.data();
        const char16_t* end = text.data() + text.size();
        int64_t total = 0;
        for (int i = 0; i < ELEMENTS; ++i) {
            int64_t length = 0;
            if (Parse(&engine, p, end, &p, &length)) {
                state.SkipWithError("a string did not read");
                return;
            }
            total += length;
            ++p; // the ';' that separates the strings
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * ELEMENTS);
}

void BM_StringLiterals_Wendal8(benchmark::State& state) {
    ParseStrings<ParseAStringLiteral>(state);
}

void BM_StringLiterals_Wendal16(benchmark::State& state) {
    ParseStrings<ParseWStringLiteral>(state);
}

void BM_StringLiterals_Lua(benchmark::State& state) {
    LoadLua(state, StringTexts().lua);
}

} // namespace

BENCHMARK(BM_StructureLiteral_Wendal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StructureLiteral_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringLiterals_Wendal8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringLiterals_Wendal16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringLiterals_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
