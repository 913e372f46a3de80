// Script file throughput against Lua 5.4's io library on the same file: a script writes a file
// in 64 KiB pieces (System::CreateFile / WriteFile vs io.open / file:write), reads it whole
// (System::ReadFile vs file:read("a")), and reads it in 4 KiB records by count (ReadFile with a
// count vs file:read(4096)).  Each iteration opens, transfers and closes.  Report the ratio
// Wendal / Lua of the times per iteration (same bytes, same file, page cache warm).
#include "wendal.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

// readRecords reads 4096 bytes per step, so kPieces * 65536 and kRecords * 4096 have to agree: 64
// * 65536 and 1024 * 4096 are both 4194304. Lowering kRecords alone would leave the final position
// short of kBytes, and the run would abort.
constexpr long long kPieces = 64; // 4 MiB per file
constexpr long long kRecords = 1024; // 4 MiB in 4 KiB records

// Each method returns the file position after its transfers. The file is opened at offset 0, so
// that position is the number of bytes moved, which the benchmarks compare with kBytes. readFile
// takes n only to share the signature that Run calls.
const char16_t kWendal[] =
    u"writeFile(WString p, Integer n : Integer r) { variable c; c.InitBinary(65536);\n"
    u"  variable h = System::CreateFile(p, System::CREATE_ALWAYS); Integer i = 0;\n"
    u"  while (i < n) { System::WriteFile(h, c); i++; }\n"
    u"  r = System::SetFilePointer(h, 0, System::FILE_CURRENT); }\n"
    u"readFile(WString p, Integer n : Integer r) { variable h = System::CreateFile(p);\n"
    u"  variable b = System::ReadFile(h); r = System::SetFilePointer(h, 0, System::FILE_CURRENT); }\n"
    u"readRecords(WString p, Integer n : Integer r) { variable h = System::CreateFile(p); Integer i = 0;\n"
    u"  while (i < n) { variable b = System::ReadFile(h, 4096); i++; }\n"
    u"  r = System::SetFilePointer(h, 0, System::FILE_CURRENT); }\n";

// The same three methods under the same names. f:seek() without arguments returns the current
// position without moving it. The doubled backslash leaves the escape for Lua to decode, so the
// source holds no real NUL byte, which would end the C string early.
const char kLua[] =
    "function writeFile(p, n) local c = string.rep('\\0', 65536) local f = io.open(p, 'wb')\n"
    "  for i = 1, n do f:write(c) end local r = f:seek() f:close() return r end\n"
    "function readFile(p, n) local f = io.open(p, 'rb') local b = f:read('a') local r = f:seek() f:close() return r end\n"
    "function readRecords(p, n) local f = io.open(p, 'rb')\n"
    "  for i = 1, n do local b = f:read(4096) end local r = f:seek() f:close() return r end\n";

// Both engines put their files in one temporary folder, made on the first call and reused for the
// rest of the process. An unset or empty TMPDIR falls back to /tmp.
std::string Folder() {
    static std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_files_XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer; the
        // pattern then holds the real folder name.
        if (!mkdtemp(pattern.data())) std::abort();
        return pattern;
    }();
    return folder;
}

struct Wendal {
    CWendal engine;
    std::u16string path;
    Wendal() {
        const std::string folder = Folder();
        // Each byte becomes one UTF-16 unit, which gives the same path only as long as the folder
        // name is ASCII.
        const std::u16string wide(folder.begin(), folder.end());
        path = wide + u"/wendal.bin";
        // A nonzero result means failure here and in the calls below, hence the abort.
        if (engine.SetParameter(CWendal::READ_WRITE_LOCATION, 0, wide.c_str(), nullptr)) std::abort();
        if (engine.SetParameter(CWendal::COMPILE_SOURCE, 0, kWendal, nullptr)) std::abort();
    }
    // Passes the path and n in the order the script methods declare them. The result is read
    // straight from the integer field without a type check, so each method run through here must
    // declare an Integer output.
    long long Run(const char16_t* name, long long n) {
        TVariable in[2], out;
        in[0] = path.c_str();
        in[1] = n;
        if (engine.ExecuteStaticMethod(name, in, 2, &out, 1, nullptr)) std::abort();
        return out.value.integer;
    }
};

struct Lua {
    lua_State* L = luaL_newstate();
    std::string path = Folder() + "/lua.bin";
    Lua() {
        luaL_openlibs(L);
        // Running the chunk only defines the three global functions; Run later looks them up by
        // name.
        if (luaL_dostring(L, kLua)) std::abort();
    }
    ~Lua() { lua_close(L); }
    // Keeps the Lua stack balanced: the function and two arguments go on, lua_pcall replaces them
    // with one result, and the pop removes it. Without the pop the stack would grow with every
    // iteration.
    long long Run(const char* name, long long n) {
        lua_getglobal(L, name);
        lua_pushstring(L, path.c_str());
        lua_pushinteger(L, n);
        if (lua_pcall(L, 2, 1, 0)) std::abort();
        const long long r = lua_tointeger(L, -1);
        lua_pop(L, 1);
        return r;
    }
};

constexpr long long kBytes = kPieces * 65536;

void BM_FileWrite4MiB_Wendal(benchmark::State& state) {
    // Built before the loop, so engine start-up and script compilation stay out of the timing.
    Wendal w;
    for (auto _ : state)
        if (w.Run(u"writeFile", kPieces) != kBytes) std::abort();
    state.SetBytesProcessed(state.iterations() * kBytes);
}
void BM_FileWrite4MiB_Lua(benchmark::State& state) {
    Lua l;
    for (auto _ : state)
        if (l.Run("writeFile", kPieces) != kBytes) std::abort();
    state.SetBytesProcessed(state.iterations() * kBytes);
}
void BM_FileRead4MiB_Wendal(benchmark::State& state) {
    Wendal w;
    // The file has to exist before the first timed read. Writing it here is untimed, and a short
    // file would show up as a wrong position in the loop.
    w.Run(u"writeFile", kPieces);
    for (auto _ : state)
        if (w.Run(u"readFile", 0) != kBytes) std::abort();
    state.SetBytesProcessed(state.iterations() * kBytes);
}
void BM_FileRead4MiB_Lua(benchmark::State& state) {
    Lua l;
    l.Run("writeFile", kPieces);
    for (auto _ : state)
        if (l.Run("readFile", 0) != kBytes) std::abort();
    state.SetBytesProcessed(state.iterations() * kBytes);
}
void BM_FileRecords4KiB_Wendal(benchmark::State& state) {
    Wendal w;
    w.Run(u"writeFile", kPieces);
    // 1024 reads of 4096 bytes must end at position 4194304.
    for (auto _ : state)
        if (w.Run(u"readRecords", kRecords) != kBytes) std::abort();
    state.SetBytesProcessed(state.iterations() * kBytes);
}
void BM_FileRecords4KiB_Lua(benchmark::State& state) {
    Lua l;
    l.Run("writeFile", kPieces);
    for (auto _ : state)
        if (l.Run("readRecords", kRecords) != kBytes) std::abort();
    state.SetBytesProcessed(state.iterations() * kBytes);
}

BENCHMARK(BM_FileWrite4MiB_Wendal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileWrite4MiB_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileRead4MiB_Wendal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileRead4MiB_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileRecords4KiB_Wendal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileRecords4KiB_Lua)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
