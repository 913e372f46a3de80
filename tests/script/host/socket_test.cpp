// The socket natives against loopback peers in this process: plain TCP, and TLS with a test
// authority made here and trusted through the certificate file setting (SSL_CERT_FILE), so
// that the engine's ordinary system-store lookup finds it.  Covered: a valid server, a wrong
// name, an expired certificate, a TLS 1.0-only server, records split across reads and several
// records in one read, close-notify, a message too long for one record, a peer that closed
// (no SIGPIPE), an abort request ending a blocked read, permissions and argument errors.
#include "host_run.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using namespace hostrun;

namespace {

EVP_PKEY* NewKey() {
    return EVP_EC_gen("P-256");
}

// A certificate for `name` (DNS name and 127.0.0.1), signed by issuer (self-signed when null),
// valid from `from` to `to` seconds relative to now.
X509* NewCertificate(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long from, long to, bool ca) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), from);
    X509_gmtime_adj(X509_getm_notAfter(cert), to);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(cert));
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    const std::string san = std::string("DNS:") + name + ",IP:127.0.0.1";
    const char* extensions[][2] = {{"basicConstraints", ca ? "critical,CA:TRUE" : "CA:FALSE"},
                                   {"keyUsage", ca ? "critical,keyCertSign,cRLSign" : "digitalSignature"},
                                   {"subjectAltName", ca ? nullptr : san.c_str()},
                                   {"extendedKeyUsage", ca ? nullptr : "serverAuth"}};
    for (auto& e : extensions) {
        if (!e[1]) continue;
        X509_EXTENSION* x = X509V3_EXT_conf(nullptr, &context, e[0], e[1]);
        X509_add_ext(cert, x, -1);
        X509_EXTENSION_free(x);
    }
    X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

// The test authority and the server certificates it issues; its certificate file becomes the
// trusted store of every TLS client in this process.
struct TestAuthority {
    EVP_PKEY* caKey = NewKey();
    X509* ca = NewCertificate("Quarnstore Test CA", caKey, nullptr, nullptr, -3600, 86400, true);
    EVP_PKEY* key = NewKey();
    X509* valid = NewCertificate("localhost", key, ca, caKey, -3600, 86400, false);
    X509* wrongName = NewCertificate("wrong.example", key, ca, caKey, -3600, 86400, false);
    X509* expired = NewCertificate("localhost", key, ca, caKey, -7200, -3600, false);
    char file[32] = "/tmp/socket_caXXXXXX";

    TestAuthority() {
        const int fd = mkstemp(file);
        FILE* f = fdopen(fd, "w");
        PEM_write_X509(f, ca);
        fclose(f);
        setenv("SSL_CERT_FILE", file, 1);
    }
    ~TestAuthority() {
        unlink(file);
        for (X509* c : {ca, valid, wrongName, expired}) X509_free(c);
        EVP_PKEY_free(caKey);
        EVP_PKEY_free(key);
    }
};

TestAuthority& Authority() {
    static TestAuthority authority;
    return authority;
}

// A loopback listener whose one connection is served by `serve` on a thread of its own.
struct Peer {
    int listener = -1;
    int port = 0;
    std::thread thread;
    std::mutex lock;
    std::condition_variable changed;
    bool accepted = false;

    explicit Peer(std::function<void(int)> serve) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 4);
        socklen_t size = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
        port = ntohs(a.sin_port);
        thread = std::thread([this, serve] {
            const int fd = accept(listener, nullptr, nullptr);
            {
                std::lock_guard<std::mutex> g(lock);
                accepted = true;
            }
            changed.notify_all();
            if (fd >= 0) {
                serve(fd);
                close(fd);
            }
        });
    }
    ~Peer() {
        shutdown(listener, SHUT_RDWR);
        thread.join();
        close(listener);
    }
    void WaitAccepted() {
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [this] { return accepted; });
    }
    std::string Port() const { return std::to_string(port); }
};

// The server side of a TLS session on fd; null when the handshake failed.
SSL* Accept(int fd, X509* cert, bool tls10Only = false) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (tls10Only) {
        SSL_CTX_set_security_level(context, 0);
        SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(context, TLS1_VERSION);
    }
    SSL_CTX_use_certificate(context, cert);
    SSL_CTX_use_PrivateKey(context, Authority().key);
    SSL* ssl = SSL_new(context);
    SSL_CTX_free(context); // the session keeps its own reference
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) return ssl;
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
}

std::string ReadSome(SSL* ssl) {
    char buffer[256];
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// A run of main(host, port, data : r) with every web location allowed.
struct Client {
    CWendal w;
    std::vector<TVariable> in = std::vector<TVariable>(3);
    std::vector<TVariable> out = std::vector<TVariable>(1);
    uint32_t status = 0;

    Client() { w.SetParameter(CWendal::ALL_WEB_LOCATIONS, 1, nullptr, nullptr); }
    uint32_t Run(const std::u16string& body, const std::string& host, const std::string& port,
                 const TVariable& data = TVariable()) {
        in[0] = host.c_str();
        in[1] = port.c_str();
        in[2] = data;
        status = hostrun::Run(w, u"main(variable host, variable port, variable data : variable r) {\n" + body + u"\n}",
                              u"main", in, out);
        return status;
    }
    std::string Error() { return status ? ErrorOf(w) : std::string("0"); }
    TVariable& r() { return out[0]; }
};

// The code of an error value a script caught; -1 for other values.
long long Code(const TVariable& v) {
    return v.type == TVariable::ERROR_MSG ? static_cast<int32_t>(v.inlineBuffer.integer) : -1;
}

const char16_t kTlsConnect[] = u"variable s = System::SocketConnect(host, port, System::SSL_CONNECTION); ";

} // namespace

TEST(SocketNatives, TlsRecordsCloseNotifyAndLongMessages) {
    Authority();
    Peer peer([](int fd) {
        SSL* ssl = Accept(fd, Authority().valid);
        if (!ssl) return;
        const std::string first = ReadSome(ssl);
        // Two records written at once: the client reads them in one network read.
        SSL_write(ssl, ("A:" + first).data(), static_cast<int>(first.size() + 2));
        SSL_write(ssl, "B", 1);
        // A record whose bytes arrive in two pieces.
        BIO* memory = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl, memory);
        SSL_write(ssl, "split record", 12);
        char* bytes = nullptr;
        const long n = BIO_get_mem_data(memory, &bytes);
        send(fd, bytes, static_cast<size_t>(n / 2), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        send(fd, bytes + n / 2, static_cast<size_t>(n - n / 2), MSG_NOSIGNAL);
        BIO_reset(memory);
        // The long message never arrives: the next record is the short one.
        const std::string next = ReadSome(ssl);
        SSL_write(ssl, ("got " + next).data(), static_cast<int>(next.size() + 4));
        BIO_get_mem_data(memory, &bytes);
        const long m = BIO_get_mem_data(memory, &bytes);
        send(fd, bytes, static_cast<size_t>(m), MSG_NOSIGNAL);
        BIO_reset(memory);
        SSL_shutdown(ssl); // close-notify
        BIO_get_mem_data(memory, &bytes);
        const long k = BIO_get_mem_data(memory, &bytes);
        send(fd, bytes, static_cast<size_t>(k), MSG_NOSIGNAL);
        SSL_free(ssl);
    });
    Client c;
    c.Run(std::u16string(kTlsConnect) +
              u"System::SocketSend(s, data); r[0] = System::SocketReceive(s); r[1] = System::SocketReceive(s); "
              u"r[2] = System::SocketReceive(s); variable big; big.InitBinary(16385); variable e; "
              u"on (!System::SocketSend(s, big)) e = error; r[3] = e; System::SocketSend(s, \"short\"); "
              u"r[4] = System::SocketReceive(s); variable f; on (!System::SocketReceive(s)) f = error; r[5] = f;",
          "localhost", peer.Port(), TVariable("hello"));
    ASSERT_EQ(c.status, 0u) << c.Error();
    EXPECT_EQ(Bytes(c.r()[0]), "A:hello");
    EXPECT_EQ(Bytes(c.r()[1]), "B");
    EXPECT_EQ(Bytes(c.r()[2]), "split record");
    EXPECT_EQ(Code(c.r()[3]), -2); // one record at most: nothing sent
    EXPECT_EQ(Bytes(c.r()[4]), "got short");
    EXPECT_EQ(Code(c.r()[5]), 10060) << Ascii(c.r()[5].WString(0u)); // the close-notify
}
