// TLS client sessions with OpenSSL over the platform's sockets.  The session reads and writes
// through a BIO of its own that calls the platform's cancellable socket calls, so every wait of
// the handshake, of a read and of a write is bounded by the engine's abort request and a
// time-out.  The socket failure behind a failed BIO call is kept in the link and reported in
// place of OpenSSL's generic error.
#include "script/host/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace {

// Bounds the wait when TlsClose sends its close-notify to a peer that may no longer read.
constexpr int CLOSE_NOTIFY_TIMEOUT_MS = 2000;
constexpr uint32_t PEER_CLOSED = 10054; // WSAECONNRESET

// One link lives inside each TlsSession, and the BIO holds a plain pointer to it. The time-out is
// handed to every socket call anew, so a handshake of several reads may take longer in total than
// timeoutMs.
struct SocketLink {
    SOCKET socket;
    WsaCancel cancel;
    int timeoutMs;
    uint32_t failure; // the WinSock code of the last failed call, 0 when none
    bool ended;       // the peer closed the connection
};

int LinkWrite(BIO* bio, const char* data, int length) {
    auto* link = static_cast<SocketLink*>(BIO_get_data(bio));
    // With no retry flag set, OpenSSL treats a failed call as final and does not report that it
    // wants to read or write again.
    BIO_clear_retry_flags(bio);
    if (WsaSend(link->socket, data, length, link->cancel, link->timeoutMs) == SOCKET_ERROR) {
        // Read at once, because a later socket call could replace the code. Failure prefers it to
        // OpenSSL's own error.
        link->failure = WSAGetLastError();
        return -1;
    }
    return length;
}

int LinkRead(BIO* bio, char* buffer, int capacity) {
    auto* link = static_cast<SocketLink*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const int64_t n = WsaReceive(link->socket, buffer, capacity, link->cancel, link->timeoutMs);
    if (n == SOCKET_ERROR) {
        link->failure = WSAGetLastError();
        return -1;
    }
    // A return of 0 is an orderly end of the TCP stream, not an error, so failure stays 0 and this
    // flag tells Failure what happened.
    if (n == 0) link->ended = true;
    return static_cast<int>(n);
}

long LinkControl(BIO*, int command, long, void*) {
    // OpenSSL flushes the BIO during the handshake and takes anything but success as a failure.
    // Nothing is buffered here, so there is nothing to do; other commands are answered with 0.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* LinkMethod() {
    // Built once, on first use, and shared by all sessions. C++ makes the initialisation of a
    // local static thread-safe; a null result is kept too, and Prepare then fails each time.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wendal socket");
        if (m) {
            BIO_meth_set_write(m, LinkWrite);
            BIO_meth_set_read(m, LinkRead);
            BIO_meth_set_ctrl(m, LinkControl);
        }
        return m;
    }();
    return method;
}

uint32_t VerifyFailure(long result) {
    switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH: return TLS_CERT_NAME_MISMATCH;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return TLS_CERT_EXPIRED;
    case X509_V_ERR_INVALID_PURPOSE: return TLS_CERT_WRONG_USAGE;
    case X509_V_ERR_CERT_REVOKED: return TLS_CERT_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return TLS_CERT_SIGNATURE;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return TLS_CERT_CHAINING;
    // Self-signed certificates and an issuer not found in the local store end up here, along with
    // every code not listed above.
    default: return TLS_CERT_UNTRUSTED_ROOT;
    }
}

bool IsVersionFailure(unsigned long error) {
    // The reason is compared without the library part of the code. The list covers both a version
    // refused on this side and the server's protocol version alert.
    const int reason = ERR_GET_REASON(error);
    return reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION ||
           reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_NO_PROTOCOLS_AVAILABLE ||
           reason == SSL_R_UNSUPPORTED_SSL_VERSION;
}

} // namespace

struct TlsSession {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    SocketLink link{};

    ~TlsSession() {
        // Both calls accept null, so a session that Prepare left half built can be deleted. The
        // socket is not closed here; it stays with the caller.
        SSL_free(ssl); // frees the BIO with it
        SSL_CTX_free(context);
    }

    // The code of a failed SSL call (result r): the socket's failure, a peer that closed,
    // a certificate check, a protocol mismatch or a handshake failure.
    uint32_t Failure(int r) {
        // Must come before the queue is cleared, since SSL_get_error looks at this thread's error
        // queue as well as at r.
        const int kind = SSL_get_error(ssl, r);
        const unsigned long error = ERR_peek_last_error();
        ERR_clear_error();
        // The order goes from the most specific cause to the vaguest: a socket error or a rejected
        // certificate also makes the SSL call fail, and would otherwise be reported as a mere
        // protocol error.
        if (link.failure) return link.failure;
        if (kind == SSL_ERROR_ZERO_RETURN) return TLS_CLOSED;
        if (SSL_get_verify_result(ssl) != X509_V_OK) return VerifyFailure(SSL_get_verify_result(ssl));
        if (error && IsVersionFailure(error)) return TLS_ALGORITHM_MISMATCH;
        // Tested before kind, because some OpenSSL versions report an unexpected end of the stream
        // as SSL_ERROR_SSL, which would read as an illegal message.
        if (link.ended) return PEER_CLOSED;
        return kind == SSL_ERROR_SSL ? TLS_ILLEGAL_MESSAGE : TLS_INTERNAL_ERROR;
    }

    // Has to run before each SSL call: an old socket code or a leftover entry in the thread's
    // error queue would be taken for the cause of the next failure. The ended flag is not reset,
    // as a closed stream does not reopen.
    void Begin(WsaCancel cancel, int timeoutMs) {
        link.cancel = cancel;
        link.timeoutMs = timeoutMs;
        link.failure = 0;
        ERR_clear_error();
    }
};

namespace {

// Sets the name the certificate must carry: an IP address in its text form, or a host name
// (which also goes out as SNI).
bool SetPeerName(SSL* ssl, const char* host) {
    // Parsed only to learn whether the host is an IP address; the object is freed at once and the
    // text form is used. Addresses get no SNI, which carries host names only.
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host)) {
        ASN1_OCTET_STRING_free(ip);
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    }
    return SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
}

// A path ending in '/' is loaded as a directory of certificates, any other as a file. An empty
// path counts as a failure.
bool LoadAnchor(SSL_CTX* context, const std::string& path) {
    return !path.empty() && (path.back() == '/' ? SSL_CTX_load_verify_dir(context, path.c_str())
                                                : SSL_CTX_load_verify_file(context, path.c_str())) == 1;
}

// Fills the session in steps and frees nothing of it on failure; TlsConnect deletes it. All
// settings must be in place before SSL_connect, as the certificate is checked during the
// handshake.
uint32_t Prepare(TlsSession* s, SOCKET socket, const char* host, const std::vector<std::string>& anchors) {
    s->context = SSL_CTX_new(TLS_client_method());
    if (!s->context || SSL_CTX_set_min_proto_version(s->context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(s->context) != 1)
        return TLS_INTERNAL_ERROR;
    // Anchors add to the system's default ones. A single one that cannot be loaded stops the
    // connection, so a missing anchor does not show up later as an untrusted issuer.
    for (const std::string& anchor : anchors)
        if (!LoadAnchor(s->context, anchor)) return TLS_INTERNAL_ERROR;
    // For a client this makes SSL_connect fail when the certificate does not verify; without it
    // the handshake would go on regardless.
    SSL_CTX_set_verify(s->context, SSL_VERIFY_PEER, nullptr);
    s->ssl = SSL_new(s->context);
    BIO_METHOD* method = LinkMethod();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!s->ssl || !bio) {
        // Until SSL_set_bio the BIO belongs to this function. BIO_free accepts null, and an SSL
        // object already made is freed with the session.
        BIO_free(bio);
        return TLS_INTERNAL_ERROR;
    }
    s->link.socket = socket;
    BIO_set_data(bio, &s->link);
    // A BIO with a method of its own starts uninitialised, and OpenSSL refuses to read or write
    // through it until this is set.
    BIO_set_init(bio, 1);
    // The same BIO serves both directions and passes to the SSL object, so it must not be freed
    // separately from here on.
    SSL_set_bio(s->ssl, bio, bio);
    // Lets one socket read fetch more than the current record asks for, which saves calls. Bytes
    // can therefore wait in OpenSSL's buffer, which is why TlsReceive asks SSL_has_pending.
    SSL_set_read_ahead(s->ssl, 1);
    if (SSL_set_purpose(s->ssl, X509_PURPOSE_SSL_SERVER) != 1 || !SetPeerName(s->ssl, host)) return TLS_INTERNAL_ERROR;
    return 0;
}

} // namespace

uint32_t TlsConnect(SOCKET socket, const char* host, const std::vector<std::string>& anchors, WsaCancel cancel,
                    TlsSession** out) {
    *out = nullptr;
    auto* s = new (std::nothrow) TlsSession;
    if (!s) return ERROR_NOT_ENOUGH_MEMORY;
    ERR_clear_error();
    if (uint32_t status = Prepare(s, socket, host, anchors)) {
        ERR_clear_error();
        delete s;
        return status;
    }
    s->Begin(cancel, SOCKET_CONNECT_TIMEOUT_MS);
    const int r = SSL_connect(s->ssl);
    if (r != 1) {
        // The cause is taken from the session before it is deleted. On failure *out stays null; on
        // success the caller owns the session and ends it with TlsClose.
        const uint32_t status = s->Failure(r);
        delete s;
        return status;
    }
    *out = s;
    return 0;
}

int64_t TlsReceive(TlsSession* s, void* buffer, int64_t capacity, WsaCancel cancel, uint32_t* status) {
    s->Begin(cancel, SOCKET_IO_TIMEOUT_MS);
    *status = 0;
    // Limited before the cast to int that SSL_read needs. A caller with a larger buffer gets less
    // than it asked for and calls again.
    const int want = static_cast<int>(capacity < TLS_MAX_MESSAGE ? capacity : TLS_MAX_MESSAGE);
    const int r = SSL_read(s->ssl, buffer, want);
    if (r > 0) return r;
    const uint32_t failure = s->Failure(r);
    // A connection that ends between records without close-notify: nothing more to read.
    if (failure == PEER_CLOSED && SSL_pending(s->ssl) == 0 && !SSL_has_pending(s->ssl)) return 0;
    *status = failure;
    return -1;
}

uint32_t TlsSend(TlsSession* s, const void* data, int64_t length, WsaCancel cancel) {
    // SSL_write has no defined behaviour for 0 bytes, so an empty send succeeds without touching
    // the connection.
    if (length <= 0) return 0;
    s->Begin(cancel, SOCKET_IO_TIMEOUT_MS);
    const int r = SSL_write(s->ssl, data, static_cast<int>(length));
    // Partial writes are not enabled, so SSL_write reports success only once all the data has been
    // written.
    return r == length ? 0 : s->Failure(r);
}

// Null is accepted. SSL_shutdown is called once, which sends close-notify without waiting for the
// peer's answer, and the session is deleted whatever comes of it. The socket stays open for the
// caller to close.
void TlsClose(TlsSession* s) {
    if (!s) return;
    s->Begin(nullptr, CLOSE_NOTIFY_TIMEOUT_MS);
    if (!s->link.failure && !s->link.ended) SSL_shutdown(s->ssl);
    ERR_clear_error();
    delete s;
}

const char16_t* TlsFailureText(uint32_t code) {
    switch (code) {
    case TLS_CERT_UNTRUSTED_ROOT:
        return u"The server's certificate was not issued by a trusted certification authority (untrusted issuer).";
    case TLS_CERT_CHAINING: return u"The server's certificate chain is incomplete: an issuer's certificate is missing.";
    case TLS_CERT_EXPIRED: return u"The server's certificate has expired or is not yet valid.";
    case TLS_CERT_NAME_MISMATCH: return u"The server's certificate does not name the host connected to (name mismatch).";
    case TLS_CERT_WRONG_USAGE: return u"The server's certificate is not meant for server authentication.";
    case TLS_CERT_REVOKED: return u"The server's certificate has been revoked.";
    case TLS_CERT_SIGNATURE: return u"A signature in the server's certificate chain does not verify.";
    case TLS_ALGORITHM_MISMATCH: return u"The client and the server have no TLS protocol version in common.";
    case TLS_ILLEGAL_MESSAGE: return u"The TLS handshake failed: the server sent a message the client does not accept.";
    case TLS_INTERNAL_ERROR: return u"The TLS client could not be set up, or a trust anchor the host named cannot be read.";
    // Codes without a text of their own, such as TLS_CLOSED, give null, so the caller must be
    // ready for that. The texts are literals and are not freed.
    default: return nullptr;
    }
}
