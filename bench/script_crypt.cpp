// The Crypt and socket natives from a script against OpenSSL called directly, which is what
// python's hashlib and ssl modules run underneath (their own interpreter cost left out).
//  - SHA-256 of 1 MiB: Crypt::InitializeKey(HASH_SHA256) once, Crypt::Transform per iteration
//    (OpenSSL: EVP_Digest).
//  - Loopback TLS throughput: per iteration a TLS connection (handshake included) and 1024
//    records of 16 KiB sent to a server thread that reads and discards them (OpenSSL: the same
//    connection and SSL_write of the same records).
// Compilation is outside the timed loop.  Report the ratio Wendal / peer.
#include "script/host/tls_peer.h" // tests/script/host
#include "wendal.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

constexpr long long kMiB = 1 << 20;
constexpr int kRecords = 1024;
constexpr int kRecordBytes = 16384;

const std::string& Data() {
    static const std::string data(kMiB, 'q');
    return data;
}

[[noreturn]] void Fail(CWendal& w) {
    long long code = 0;
    const char16_t* text = nullptr;
    w.GetParameter(CWendal::LAST_ERROR, &code, &text, nullptr);
    std::string message;
    for (; text && *text; ++text) message += static_cast<char>(*text);
    std::fprintf(stderr, "%lld: %s\n", code, message.c_str());
    std::abort();
}

// A server that reads and discards until the client closes.
struct Sink : tlspeer::Peer {
    Sink()
        : Peer([](int fd) {
              SSL* ssl = tlspeer::Accept(fd, tlspeer::Authority().valid);
              char buffer[kRecordBytes];
              while (ssl && SSL_read(ssl, buffer, sizeof buffer) > 0) {
              }
              SSL_free(ssl);
          }) {}
};

void BM_Sha256_1MiB_Wendal(benchmark::State& state) {
    CWendal w;
    if (w.SetParameter(CWendal::COMPILE_SOURCE, 0,
                       u"main(variable d, Integer n : variable r) { variable h = "
                       u"Crypt::InitializeKey(Crypt::HASH_SHA256); Integer i; for (i = 0; i < n; i++) "
                       u"r = Crypt::Transform(h, d); }",
                       nullptr))
        std::abort();
    TVariable in[2] = {TVariable(Data().data(), kMiB), TVariable(1LL)};
    for (auto _ : state) {
        in[1] = static_cast<long long>(1);
        TVariable out;
        if (w.ExecuteStaticMethod(nullptr, in, 2, &out, 1, nullptr)) std::abort();
        benchmark::DoNotOptimize(out.length);
    }
    state.SetBytesProcessed(state.iterations() * kMiB);
}

void BM_Sha256_1MiB_OpenSSL(benchmark::State& state) {
    unsigned char digest[32];
    for (auto _ : state) {
        EVP_Digest(Data().data(), kMiB, digest, nullptr, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest[0]);
    }
    state.SetBytesProcessed(state.iterations() * kMiB);
}

// Each iteration connects (handshake included) and sends kRecords records to a fresh sink.
void BM_TlsSend16MiB_Wendal(benchmark::State& state) {
    tlspeer::Authority();
    CWendal w;
    w.SetParameter(CWendal::ALL_WEB_LOCATIONS, 1, nullptr, nullptr);
    if (w.SetParameter(CWendal::COMPILE_SOURCE, 0,
                       u"main(variable port, variable d, Integer n) { variable s = System::SocketConnect("
                       u"\"localhost\", port, System::SSL_CONNECTION); Integer i; for (i = 0; i < n; i++) "
                       u"System::SocketSend(s, d); }",
                       nullptr))
        Fail(w);
    TVariable in[3] = {TVariable(), TVariable(Data().data(), kRecordBytes), TVariable(static_cast<long long>(kRecords))};
    for (auto _ : state) {
        state.PauseTiming();
        {
            Sink sink;
            in[0] = sink.Port().c_str();
            state.ResumeTiming();
            if (w.ExecuteStaticMethod(nullptr, in, 3, nullptr, 0, nullptr)) Fail(w);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kRecords * kRecordBytes);
}

void BM_TlsSend16MiB_OpenSSL(benchmark::State& state) {
    tlspeer::Authority();
    for (auto _ : state) {
        state.PauseTiming();
        {
            Sink sink;
            state.ResumeTiming();
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(sink.port));
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) std::abort();
            SSL_CTX* context = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
            SSL_CTX_set_default_verify_paths(context);
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            SSL_set1_host(ssl, "localhost");
            SSL_set_tlsext_host_name(ssl, "localhost");
            if (SSL_connect(ssl) != 1) std::abort();
            for (int i = 0; i < kRecords; ++i)
                if (SSL_write(ssl, Data().data(), kRecordBytes) != kRecordBytes) std::abort();
            SSL_shutdown(ssl);
            SSL_free(ssl);
            SSL_CTX_free(context);
            close(fd);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kRecords * kRecordBytes);
}

} // namespace

BENCHMARK(BM_Sha256_1MiB_Wendal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256_1MiB_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TlsSend16MiB_Wendal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TlsSend16MiB_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
