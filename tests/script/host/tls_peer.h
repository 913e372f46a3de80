// Loopback TLS peers for the socket tests and benchmarks: a test certificate authority made at
// run time, whose certificate file becomes the trusted store of every TLS client in the process
// (SSL_CERT_FILE), server certificates it issues, and a listener that serves one connection on
// a thread of its own.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tlspeer {

inline EVP_PKEY* NewKey() {
    return EVP_EC_gen("P-256");
}

// A certificate for `name` (DNS name and 127.0.0.1), signed by issuer (self-signed when null),
// valid from `from` to `to` seconds relative to now.
inline X509* NewCertificate(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long from, long to, bool ca) {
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

inline TestAuthority& Authority() {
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
            // The peer's own writes to a client that went away must not end the test program;
            // the engine's side (the thread under test) keeps the default action.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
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
inline SSL* Accept(int fd, X509* cert, bool tls10Only = false) {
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

} // namespace tlspeer
