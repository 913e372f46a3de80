// The built-in value methods called by name against Lua 5.4's string library on the same work,
// and the hashing module against OpenSSL's libcrypto.
//  - Text: 2e5 iterations of building "hello world <i>", Position of "world", Substring(6, 5)
//    and StringReplace("o", "0") (Lua: string.find plain, string.sub, string.gsub).
//  - Conversions: 1e6 iterations of ToString() of an integer and Integer() of the text (Lua:
//    tostring, tonumber).
//  - Hashing: SHA-1 of 1 MiB, HMAC-SHA1 of 64-byte messages, the PKCS#12 derivation of a 24-byte
//    key with 1024 iterations (OpenSSL: SHA1, HMAC, PKCS12_key_gen_uni).
// Compilation is outside the timed loop.  Report the ratio Wendal / peer of the times.
#include "script/compiler/source.h"
#include "script/runtime/hashing.h"
#include "script/runtime/interpreter.h"

#include "script_pair.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <string>
#include <vector>

namespace {

// Each pass adds p, s.length and x.length to total, so every string result feeds the value
// returned in r. StringReplace swaps one character for one, so x keeps the length of t: 13 for
// "hello world 7".
const char16_t kWendal[] =
    u"text(Integer n : Integer r) { Integer total = 0; Integer i = 0;\n"
    u"  while (i < n) { variable t = \"hello world \" + i; Integer p = t.Position(\"world\");\n"
    u"    variable s = t.Substring(6, 5); variable x = t.StringReplace(\"o\", \"0\");\n"
    u"    total = total + p + s.length + x.length; i++; } r = total; }\n"
    u"convert(Integer n : Integer r) { Integer total = 0; Integer i = 0;\n"
    u"  while (i < n) { variable x = i; variable t = x.ToString(); variable y = t.Integer();\n"
    u"    total = total + y; i++; } r = total; }\n";

// Lua counts from 1 with an inclusive end, so string.sub(t, 7, 11) takes the same five characters
// as Substring(6, 5). The true passed to string.find turns pattern matching off. string.find and
// string.gsub return several values, and each local keeps just the first.
const char kLua[] =
    "function text(n) local total, i = 0, 0\n"
    "  while i < n do local t = \"hello world \" .. i; local p = string.find(t, \"world\", 1, true)\n"
    "    local s = string.sub(t, 7, 11); local x = string.gsub(t, \"o\", \"0\")\n"
    "    total = total + p + #s + #x; i = i + 1 end return total end\n"
    "function convert(n) local total, i = 0, 0\n"
    "  while i < n do local t = tostring(i); local y = tonumber(t); total = total + y; i = i + 1 end\n"
    "  return total end\n";

// Compiles kWendal in the base constructor, which aborts on a compile error, so a benchmark body
// that gets past its declaration has both methods ready.
struct Wendal : WendalScript {
    Wendal() : WendalScript(kWendal) {}
};

struct Lua : LuaScript {
    Lua() : LuaScript(kLua) {}
};

void BM_Text2e5_Wendal(benchmark::State& state) {
    // Built before the loop so that compilation stays out of the measured time. One engine serves
    // all iterations.
    Wendal w;
    for (auto _ : state) benchmark::DoNotOptimize(w.Run(u"text", 200000));
}
void BM_Text2e5_Lua(benchmark::State& state) {
    Lua l;
    for (auto _ : state) benchmark::DoNotOptimize(l.Run("text", 200000));
}
void BM_Convert1e6_Wendal(benchmark::State& state) {
    Wendal w;
    for (auto _ : state) benchmark::DoNotOptimize(w.Run(u"convert", 1000000));
}
void BM_Convert1e6_Lua(benchmark::State& state) {
    Lua l;
    for (auto _ : state) benchmark::DoNotOptimize(l.Run("convert", 1000000));
}

// Builds the input on the first call and hands out the same bytes afterwards, so both libraries
// hash identical data. The reference stays valid until the program exits.
const std::vector<uint8_t>& Data() {
    static const std::vector<uint8_t> data = [] {
        // The size must stay 2^20 bytes, because the HMAC loops wrap their offset with the mask
        // 0xFFFFF.
        std::vector<uint8_t> d(1 << 20);
        // The cast keeps the low eight bits: the bytes start 7, 138, 13 (269 - 256). As 131 is
        // odd, the sequence repeats after 256 bytes.
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 131 + 7);
        return d;
    }();
    return data;
}

void BM_Sha1_1MiB_Wendal(benchmark::State& state) {
    uint8_t digest[20];
    for (auto _ : state) {
        Sha1(Data().data(), static_cast<int64_t>(Data().size()), digest);
        benchmark::DoNotOptimize(digest);
    }
    // Total bytes over all iterations, from which the library reports throughput beside the time.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Data().size()));
}
void BM_Sha1_1MiB_OpenSSL(benchmark::State& state) {
    uint8_t digest[20];
    for (auto _ : state) {
        SHA1(Data().data(), Data().size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Data().size()));
}

// Shorter than the 64-byte block of SHA-1, so HMAC pads this key with zeros and does not hash it
// first.
const uint8_t kKey[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

void BM_Hmac64B_Wendal(benchmark::State& state) {
    uint8_t mac[20];
    size_t at = 0;
    for (auto _ : state) {
        HmacSha1(kKey, sizeof kKey, Data().data() + at, 64, mac);
        // Moves to the next 64-byte message and wraps at the end: 1048512 + 64 = 1048576, which
        // the mask turns into 0. Offsets remain multiples of 64, so a message never runs past the
        // buffer.
        at = (at + 64) & 0xFFFFF;
        benchmark::DoNotOptimize(mac);
    }
}
void BM_Hmac64B_OpenSSL(benchmark::State& state) {
    uint8_t mac[20];
    unsigned int length = 0;
    size_t at = 0;
    for (auto _ : state) {
        HMAC(EVP_sha1(), kKey, sizeof kKey, Data().data() + at, 64, mac, &length);
        at = (at + 64) & 0xFFFFF;
        benchmark::DoNotOptimize(mac);
    }
}

// PKCS#12 takes the password as big-endian UTF-16 with a closing zero character. The six letters
// and that terminator make 14 bytes, all of them counted by sizeof.
const uint8_t kPassword[] = {0, 's', 0, 'e', 0, 'c', 0, 'r', 0, 'e', 0, 't', 0, 0};
const uint8_t kSalt[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

void BM_Pkcs12Key1024_Wendal(benchmark::State& state) {
    uint8_t key[24];
    for (auto _ : state) {
        DeriveKeyPkcs12(1, kPassword, sizeof kPassword, kSalt, sizeof kSalt, 1024, key, sizeof key);
        benchmark::DoNotOptimize(key);
    }
}
void BM_Pkcs12Key1024_OpenSSL(benchmark::State& state) {
    // SHA-1 gives 20 bytes per block, so a 24-byte key takes two blocks of 1024 iterations each,
    // and just 4 bytes of the second are used.
    uint8_t key[24];
    for (auto _ : state) {
        // The function takes its inputs through non-const pointers, hence the casts. The purpose
        // id 1 comes fifth here but first in DeriveKeyPkcs12; both calls must keep the same id,
        // salt and iteration count to stay comparable.
        PKCS12_key_gen_uni(const_cast<uint8_t*>(kPassword), sizeof kPassword, const_cast<uint8_t*>(kSalt),
                           sizeof kSalt, 1, 1024, sizeof key, key, EVP_sha1());
        benchmark::DoNotOptimize(key);
    }
}

BENCHMARK(BM_Text2e5_Wendal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Text2e5_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert1e6_Wendal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert1e6_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1_1MiB_Wendal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha1_1MiB_OpenSSL)->Unit(benchmark::kMicrosecond);
// One 64-byte message is short work, so the HMAC pair keeps the default unit of nanoseconds.
BENCHMARK(BM_Hmac64B_Wendal);
BENCHMARK(BM_Hmac64B_OpenSSL);
BENCHMARK(BM_Pkcs12Key1024_Wendal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pkcs12Key1024_OpenSSL)->Unit(benchmark::kMicrosecond);

} // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
