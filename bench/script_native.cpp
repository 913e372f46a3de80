// Bound native calls from a script against Lua 5.4 calling C functions through its C API, the
// same engine library on both sides: a static member without arguments (CQuarnix::Version,
// a Lua C function pushing its result) and a member of an object with an out parameter
// (CQuarnix::GetErrorMessage on a script instance, the object as a Lua userdata whose method
// pushes the text).  Each iteration loads and binds the library once and runs n calls in the
// script's own loop.  Report the ratio
// Wendal / Lua of the times per iteration.
#include "quarnix.h"
#include "wendal.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <cstdlib>
#include <string>

namespace {

constexpr long long kCalls = 100000;

std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::string LibraryName() {
    std::string p = QUARN_QUARNIX_LIBRARY;
    p = p.substr(p.rfind('/') + 1);
    return p.substr(0, p.rfind(".so"));
}

struct Wendal {
    CWendal engine;
    Wendal() {
        const std::u16string bind =
            u"  variable lib; System::LoadLibrary(\"" + Wide(LibraryName()) + u"\" : lib);\n"
            u"  System::LinkSymbol(lib, \"CQuarnix::CQuarnix\"); System::LinkSymbol(lib, \"CQuarnix::~CQuarnix\");\n"
            u"  System::LinkSymbol(lib, \"CQuarnix::Version\"); System::LinkSymbol(lib, \"CQuarnix::GetErrorMessage\");\n";
        const std::u16string source =
            u"versions(Integer n : variable r) {\n" + bind + u"  Integer i = 0;\n"
            u"  while (i < n) { CQuarnix::Version(: r); i++; } }\n"
            u"messages(Integer n : variable r) {\n" + bind + u"  CQuarnix q; Integer i = 0;\n"
            u"  while (i < n) { q.GetErrorMessage(r); i++; } }\n";
        if (engine.SetParameter(CWendal::ALL_LIBRARIES, 1, nullptr, nullptr) ||
            engine.SetParameter(CWendal::READ_ONLY_LOCATION, 0, Wide(QUARN_QUARNIX_LIBRARY).c_str(), nullptr) ||
            engine.SetParameter(CWendal::COMPILE_FILE, 0, Wide(QUARN_PUBLIC_INCLUDE "/quarnix.h").c_str(), nullptr) ||
            engine.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr))
            std::abort();
    }
    void Run(const char16_t* name) {
        TVariable in(kCalls), out;
        if (engine.ExecuteStaticMethod(name, &in, 1, &out, 1, nullptr)) std::abort();
        benchmark::DoNotOptimize(out.value.integer);
    }
};

int Version(lua_State* L) {
    lua_pushinteger(L, static_cast<lua_Integer>(CQuarnix::Version()));
    return 1;
}

int Message(lua_State* L) {
    auto* q = static_cast<CQuarnix*>(luaL_checkudata(L, 1, "CQuarnix"));
    const char16_t* text = nullptr;
    q->GetErrorMessage(&text);
    std::string narrow;
    for (const char16_t* p = text; p && *p; ++p) narrow += static_cast<char>(*p);
    lua_pushlstring(L, narrow.data(), narrow.size());
    return 1;
}

int Collect(lua_State* L) {
    static_cast<CQuarnix*>(luaL_checkudata(L, 1, "CQuarnix"))->~CQuarnix();
    return 0;
}

int NewQuarnix(lua_State* L) {
    new (lua_newuserdatauv(L, sizeof(CQuarnix), 0)) CQuarnix();
    luaL_setmetatable(L, "CQuarnix");
    return 1;
}

struct Lua {
    lua_State* L = luaL_newstate();
    Lua() {
        luaL_openlibs(L);
        lua_register(L, "version", Version);
        lua_register(L, "quarnix", NewQuarnix);
        luaL_newmetatable(L, "CQuarnix");
        lua_pushcfunction(L, Collect);
        lua_setfield(L, -2, "__gc");
        lua_newtable(L);
        lua_pushcfunction(L, Message);
        lua_setfield(L, -2, "message");
        lua_setfield(L, -2, "__index");
        lua_pop(L, 1);
        if (luaL_dostring(L, "function versions(n) local r for i = 1, n do r = version() end return r end\n"
                             "function messages(n) local q = quarnix() local r\n"
                             "  for i = 1, n do r = q:message() end return r end\n"))
            std::abort();
    }
    ~Lua() { lua_close(L); }
    Lua(const Lua&) = delete;
    Lua& operator=(const Lua&) = delete;
    void Run(const char* name) {
        lua_getglobal(L, name);
        lua_pushinteger(L, kCalls);
        if (lua_pcall(L, 1, 1, 0)) std::abort();
        lua_pop(L, 1);
    }
};

void BM_NativeStatic_Wendal(benchmark::State& state) {
    Wendal w;
    for (auto _ : state) w.Run(u"versions");
}
void BM_NativeStatic_Lua(benchmark::State& state) {
    Lua lua;
    for (auto _ : state) lua.Run("versions");
}
void BM_NativeMember_Wendal(benchmark::State& state) {
    Wendal w;
    for (auto _ : state) w.Run(u"messages");
}
void BM_NativeMember_Lua(benchmark::State& state) {
    Lua lua;
    for (auto _ : state) lua.Run("messages");
}

} // namespace

BENCHMARK(BM_NativeStatic_Wendal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeStatic_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeMember_Wendal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeMember_Lua)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
