// The statement and expression compiler against Lua 5.4's compiler on an equivalent chunk.
// A mid-size method body (about 2 000 statements: declarations, arithmetic with precedence,
// comparisons, logical operators, conditionals, if / else, while, for, calls with arguments,
// member paths) is compiled by CompileStatements into a fresh code block, against
// luaL_loadbuffer of the same program in Lua's syntax (compiled only; the chunk is not run; each
// group is a do ... end block there, as Lua allows 200 locals per function).
// The same program as a source file (one method whose parameters are x, y and s) is loaded and
// compiled by CompileSourceFile (open, read, UTF-8 decoding, the top level, the method) against
// luaL_loadfile of the Lua file.
// A native declaration header (200 classes, each with an enumeration, a nested struct, data
// members, constructors and methods with defaults, under #define / #ifdef) is compiled by
// CompileHeader into a fresh engine, against luaL_loadbuffer of a Lua chunk that declares the same
// things (a table per class with its constants and member defaults, an empty function per method
// with the same parameters).
// Report the ratio Wendal / Lua of the times per iteration.
#include "script/compiler/code_block.h"
#include "script/compiler/header_decl.h"
#include "script/compiler/source.h"
#include "script/compiler/statements.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr int GROUPS = 200; // ten statements each

struct Texts {
    std::u16string wendal; // the body, after its "{"
    std::string lua;
};

const Texts& Program() {
    static const Texts texts = [] {
        std::string w, l = "local x, y, s = 0, 0, {}\n";
        for (int i = 0; i < GROUPS; ++i) {
            const std::string n = std::to_string(i);
            w += "Integer a" + n + " = " + n + " * 3 + (x - 7) % 5, b" + n + " = a" + n + " << 2;\n";
            l += "do local a" + n + " = " + n + " * 3 + (x - 7) % 5; local b" + n + " = a" + n + " << 2\n";
            w += "x = a" + n + " + b" + n + " * (y - 1) / 4 - -a" + n + ";\n";
            l += "x = a" + n + " + b" + n + " * (y - 1) / 4 - -a" + n + "\n";
            w += "if (x > 10 && y <= 3 || !(a" + n + " == b" + n + ")) { y = x ? 1 : 2; } else { y += 2; }\n";
            l += "if x > 10 and y <= 3 or not (a" + n + " == b" + n + ") then y = x and 1 or 2 else y = y + 2 end\n";
            w += "while (y < 100) { y = y * 2 + 1; if (y == 37) break; }\n";
            l += "while y < 100 do y = y * 2 + 1; if y == 37 then break end end\n";
            w += "for (Integer k = 0; k < 10; k++) { s.total = s.total + k * a" + n + "; }\n";
            l += "for k = 0, 9 do s.total = (s.total or 0) + k * a" + n + " end\n";
            w += "s[\"name\"] = helper(x, y, \"text " + n + "\");\n";
            l += "s[\"name\"] = helper(x, y, \"text " + n + "\")\n";
            w += "s.list[a" + n + " + 1] = s.list[b" + n + "] | 255 & x ^ y;\n";
            l += "s[a" + n + " + 1] = (s[b" + n + "] or 0) | 255 & x ~ y end\n";
        }
        w += "return; }";
        l += "return";
        return Texts{std::u16string(w.begin(), w.end()), l};
    }();
    return texts;
}

void BM_CompileBody_Wendal(benchmark::State& state) {
    const std::u16string& text = Program().wendal;
    ScriptEngine engine;
    engine.sourceName = u"bench.wd";
    engine.sourceStart = text.data();
    static const char16_t* const NAMES[] = {u"x", u"y", u"s"};
    for (auto _ : state) {
        CodeBlock block;
        InitCodeBlock(&block, true, nullptr);
        for (const char16_t* name : NAMES) AppendVariableName(&block, name, 1);
        StartLineCount(&engine, text.data());
        const char16_t* out = nullptr;
        const uint32_t status = CompileStatements(&engine, &block, false, text.data(), text.data() + text.size(), &out);
        uint32_t count = 0;
        uint32_t* code = JoinCodeChunks(&block, &count);
        benchmark::DoNotOptimize(code);
        delete[] code;
        FreeCodeBlock(&block);
        if (status) {
            state.SkipWithError("the body did not compile");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * GROUPS * 10);
}
BENCHMARK(BM_CompileBody_Wendal)->Unit(benchmark::kMillisecond);

void BM_CompileBody_Lua(benchmark::State& state) {
    const std::string& chunk = Program().lua;
    lua_State* L = luaL_newstate();
    for (auto _ : state) {
        if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "body") != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
        lua_pop(L, 1);
    }
    lua_close(L);
    state.SetItemsProcessed(state.iterations() * GROUPS * 10);
}
BENCHMARK(BM_CompileBody_Lua)->Unit(benchmark::kMillisecond);

// The program as files: bench.wd (UTF-8) and bench.lua, in a folder of their own.
struct Files {
    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("quarn-bench-" + std::to_string(getpid()));
    Files() {
        std::filesystem::create_directories(folder);
        const std::u16string& body = Program().wendal;
        std::ofstream(folder / "bench.wd", std::ios::binary)
            << "bench(Integer x, Integer y, Structure s) {\n" << std::string(body.begin(), body.end()) << "\n";
        std::ofstream(folder / "bench.lua", std::ios::binary) << Program().lua;
    }
    ~Files() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

const Files& TheFiles() {
    static const Files files;
    return files;
}

void BM_CompileFile_Wendal(benchmark::State& state) {
    const std::string path = (TheFiles().folder / "bench.wd").string();
    const std::u16string name(path.begin(), path.end());
    for (auto _ : state) {
        ScriptEngine engine; // a file compiles once per engine
        uint32_t flags = DIRECTIVE_VERSION_PENDING;
        if (CompileSourceFile(&engine, name.c_str(), nullptr, &flags) != 0) {
            state.SkipWithError("the file did not compile");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * GROUPS * 10);
}
BENCHMARK(BM_CompileFile_Wendal)->Unit(benchmark::kMillisecond);

void BM_CompileFile_Lua(benchmark::State& state) {
    const std::string path = (TheFiles().folder / "bench.lua").string();
    lua_State* L = luaL_newstate();
    for (auto _ : state) {
        if (luaL_loadfile(L, path.c_str()) != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
        lua_pop(L, 1);
    }
    lua_close(L);
    state.SetItemsProcessed(state.iterations() * GROUPS * 10);
}
BENCHMARK(BM_CompileFile_Lua)->Unit(benchmark::kMillisecond);

constexpr int CLASSES = 200;

const Texts& HeaderProgram() {
    static const Texts texts = [] {
        std::string h = "#pragma once\n#define BENCH_LIMIT 64\n#define BENCH_NAME \"bench\"\n";
        std::string l;
        for (int i = 0; i < CLASSES; ++i) {
            const std::string n = std::to_string(i);
            h += "#ifdef _LINUX\n// Class " + n + " of the benchmark header.\nclass C" + n + " {\npublic:\n";
            h += "    enum Mode { FIRST = " + n + ", SECOND, THIRD = 0x40, FOURTH };\n";
            h += "    struct Item { unsigned short kind; unsigned int length; long long id; unsigned char* data; };\n";
            h += "    C" + n + "();\n    C" + n + "(const char16_t* name, bool open = false);\n    ~C" + n + "();\n";
            h += "    unsigned long long Open(const char16_t* path, Mode mode, unsigned int timeout = 1000);\n";
            h += "    unsigned long long Read(unsigned int table, long long id, Item* item, void** value);\n";
            h += "    virtual void Close(bool release);\n    static unsigned int Version();\n";
            h += "    const char* Name() const;\n    C" + n + "& operator=(const C" + n + "& other);\n";
            h += "    int Count(int from, int to, double scale = 1.5);\n";
            h += "private:\n    Item current;\n    void* state;\n    int flags;\n};\n#endif\n";
            l += "C" + n + " = { FIRST = " + n + ", SECOND = " + std::to_string(i + 1) + ", THIRD = 0x40, FOURTH = 0x41,\n";
            l += "  Item = { kind = 0, length = 0, id = 0, data = nil }, current = nil, state = nil, flags = 0 }\n";
            l += "function C" + n + ".new(name, open) open = open or false; return setmetatable({}, C" + n + ") end\n";
            l += "function C" + n + ":close_(release) end\n";
            l += "function C" + n + ":Open(path, mode, timeout) timeout = timeout or 1000 end\n";
            l += "function C" + n + ":Read(tbl, id, item, value) end\n";
            l += "function C" + n + ":Close(release) end\nfunction C" + n + ".Version() end\n";
            l += "function C" + n + ":Name() end\nfunction C" + n + ":assign(other) end\n";
            l += "function C" + n + ":Count(from, to, scale) scale = scale or 1.5 end\n";
        }
        return Texts{std::u16string(h.begin(), h.end()), l};
    }();
    return texts;
}

void BM_CompileHeader_Wendal(benchmark::State& state) {
    const std::u16string& text = HeaderProgram().wendal;
    for (auto _ : state) {
        ScriptEngine engine; // a header declares its classes once per engine
        engine.sourceName = u"bench.h";
        new CppDefined(&engine.macros, [] {
            char16_t* name = new char16_t[7];
            std::char_traits<char16_t>::copy(name, u"_LINUX", 7);
            return name;
        }());
        if (CompileHeader(&engine, text.data(), text.data() + text.size()) != 0) {
            state.SkipWithError("the header did not compile");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * CLASSES);
}
BENCHMARK(BM_CompileHeader_Wendal)->Unit(benchmark::kMillisecond);

void BM_CompileHeader_Lua(benchmark::State& state) {
    const std::string& chunk = HeaderProgram().lua;
    lua_State* L = luaL_newstate();
    for (auto _ : state) {
        if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "header") != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
        lua_pop(L, 1);
    }
    lua_close(L);
    state.SetItemsProcessed(state.iterations() * CLASSES);
}
BENCHMARK(BM_CompileHeader_Lua)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
