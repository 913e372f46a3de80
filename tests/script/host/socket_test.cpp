// The socket natives against loopback peers in this process: plain TCP, and TLS with a test
// authority made here and trusted through the certificate file setting (SSL_CERT_FILE), so
// that the engine's ordinary system-store lookup finds it.  Covered: a valid server, a wrong
// name, an expired and a not yet valid certificate, an untrusted issuer and the host's extra
// trust anchors for it, each failure's text naming its cause, a TLS 1.0-only server, records split across reads and several
// records in one read, close-notify, a message too long for one record, a peer that closed
// (no SIGPIPE), an abort request ending a blocked read, permissions, the web-location prompt
// and argument errors.
#include "host_run.h"
#include "tls_peer.h"

#include "platform/dns_message.h"
#include "platform/windns.h"
#include "platform/winsystem.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

using namespace hostrun;
using namespace tlspeer;

namespace {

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
    // The compiled main again, with another host.
    uint32_t Again(const std::string& host, const std::string& port) {
        in[0] = host.c_str();
        in[1] = port.c_str();
        status = w.ExecuteStaticMethod(u"main", in.data(), static_cast<unsigned short>(in.size()), out.data(),
                                       static_cast<unsigned short>(out.size()), nullptr);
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

TEST(SocketNatives, HandshakeFailuresCarryTheSecureChannelCodes) {
    TestAuthority& ca = Authority();
    struct Case {
        const char* name;
        X509* cert;
        bool tls10Only;
        const char* host;
        uint32_t code;
    } cases[] = {
        {"valid name", ca.valid, false, "localhost", 0},
        {"valid address", ca.valid, false, "127.0.0.1", 0},
        {"wrong name", ca.wrongName, false, "localhost", 0x800B010Fu},
        {"expired", ca.expired, false, "localhost", 0x800B0101u},
        {"TLS 1.0 only", ca.valid, true, "localhost", 0x80090331u},
    };
    std::map<uint32_t, std::string> causes = {
        {0x800B010Fu, "does not name the host connected to (name mismatch)"},
        {0x800B0101u, "has expired or is not yet valid"},
        {0x80090331u, "no TLS protocol version in common"},
    };
    for (const Case& c : cases) {
        Peer peer([&c](int fd) {
            if (SSL* ssl = Accept(fd, c.cert, c.tls10Only)) {
                SSL_write(ssl, "welcome", 7);
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
        });
        Client client;
        client.Run(std::u16string(kTlsConnect) + u"r = System::SocketReceive(s);", c.host, peer.Port());
        if (c.code == 0) {
            ASSERT_EQ(client.status, 0u) << c.name << ": " << client.Error();
            EXPECT_EQ(Bytes(client.r()), "welcome") << c.name;
        } else {
            EXPECT_EQ(client.status, c.code) << c.name << ": " << client.Error();
            // The failure names its cause, the host and the port.
            EXPECT_NE(client.Error().find(causes[c.code]), std::string::npos) << client.Error();
            EXPECT_NE(client.Error().find(std::string("URL:- ") + c.host + "; port:- " + peer.Port()),
                      std::string::npos)
                << client.Error();
        }
    }
}

TEST(SocketNatives, PlainConnectionsClosedPeersAndErrors) {
    // An echo of one message; the peer's close gives an empty receive.
    {
        Peer peer([](int fd) {
            char buffer[12];
            size_t have = 0;
            for (ssize_t n = 1; have < sizeof buffer && n > 0; have += static_cast<size_t>(n > 0 ? n : 0))
                n = recv(fd, buffer + have, sizeof buffer - have, 0);
            send(fd, buffer, have, MSG_NOSIGNAL);
        });
        Client c;
        c.Run(u"variable s = System::SocketConnect(host, port); System::SocketSend(s, data); "
              u"System::SocketSend(s, 7); r[0] = System::SocketReceive(s); r[1] = System::SocketReceive(s);",
              "127.0.0.1", peer.Port(), TVariable(u"hi"));
        ASSERT_EQ(c.status, 0u) << c.Error();
        const std::string echoed = Bytes(c.r()[0]);
        EXPECT_EQ(echoed, std::string("h\0i\0\x07\0\0\0\0\0\0\0", 12)); // the text's bytes, the Integer's 8
        EXPECT_EQ(c.r()[1].type, static_cast<unsigned>(TVariable::BSTRING));
        EXPECT_EQ(c.r()[1].length, 0);
    }
    // A peer that closed: sending fails with a WinSock code and the process gets no SIGPIPE.
    Authority(); // trusted before any client connects
    for (bool tls : {false, true}) {
        Peer peer([tls](int fd) {
            if (tls) SSL_free(Accept(fd, Authority().valid));
            shutdown(fd, SHUT_RDWR);
        });
        Client c;
        c.Run(std::u16string(tls ? kTlsConnect : u"variable s = System::SocketConnect(host, port); ") +
                  u"variable big; big.InitBinary(16000); variable i; r = 0; "
                  u"for (i = 0; i < 400; i++) System::SocketSend(s, big);",
              "localhost", peer.Port());
        EXPECT_TRUE(c.status == 10054 || c.status == 10053) << tls << " " << c.Error();
    }
    // Refused connections, permissions and values that are no connection.
    Peer closed([](int) {});
    struct Case {
        const char16_t* body;
        bool allowed;
        const char* error;
    } cases[] = {
        {u"r = System::SocketConnect(\"127.0.0.1\", \"1\");", true,
         "10061:No connection could be made because the target machine actively refused it.\r\nURL:- 127.0.0.1; "
         "port:- 1"},
        {u"r = System::SocketConnect(\"no-such-host.invalid\", \"80\");", true, "11001:"},
        {u"r = System::SocketConnect(\"127.0.0.1\", \"1\");", false,
         "33:Invalid permission to access \"127.0.0.1\"."},
        {u"variable h = Crypt::InitializeKey(Crypt::HASH_SHA1); r = System::SocketReceive(h);", true, "4294967295:"},
        {u"variable h = Crypt::InitializeKey(Crypt::HASH_SHA1); System::SocketSend(h, \"x\");", true, "4294967295:"},
        {u"variable s = System::SocketConnect(host, port); System::SocketSend(s, 1.5);", true, "4294967295:"},
        {u"r = System::SocketGetInfo(2);", true, "4294967295:"},
    };
    for (const Case& c : cases) {
        Client client;
        if (!c.allowed) client.w.SetParameter(CWendal::ALL_WEB_LOCATIONS, 0, nullptr, nullptr);
        client.Run(c.body, "127.0.0.1", closed.Port());
        EXPECT_EQ(client.Error().substr(0, std::string(c.error).size()), c.error) << Ascii(c.body);
    }
}

TEST(SocketNatives, ApprovedHostsAndHostName) {
    Peer peer([](int) {});
    for (const char* host : {"localhost", "127.0.0.1"}) {
        Client c;
        c.w.SetParameter(CWendal::ALL_WEB_LOCATIONS, 0, nullptr, nullptr);
        c.w.SetParameter(CWendal::SECURITY_PROMPTS, 1, nullptr, nullptr);
        c.w.SetParameter(CWendal::WEB_LOCATION, 0, u"LocalHost", nullptr);
        // Only the approved host (any case of letters); the first run takes the one connection.
        EXPECT_EQ(c.Run(u"r = System::SocketConnect(host, port);", host, peer.Port()),
                  std::string(host) == "localhost" ? 0u : 33u)
            << c.Error();
    }

    Client info;
    ASSERT_EQ(info.Run(u"r[0] = System::SocketGetInfo(System::HOST_NAME, 1); "
                       u"on (System::SocketGetInfo(System::HOST_NAME : r[1])) r[2] = 1;",
                       "", ""),
              0u)
        << info.Error();
    EXPECT_NE(info.r()[0].type, static_cast<unsigned>(TVariable::ASTRING)); // a given value: nothing asked
    const unsigned kind = info.r()[1].type; // the name, or nothing when no address of it has a name
    EXPECT_TRUE(kind == TVariable::ASTRING || kind == TVariable::NONE) << kind;
    if (kind == TVariable::ASTRING) {
        EXPECT_GT(info.r()[1].length, 0);
    }
}

// The web-location prompt goes through the host's message box handler; a host approved there
// stays approved for the engine object, in any case of letters.
struct PromptBox {
    std::string text;
    int calls = 0;
    int answer = IDYES;
    static int Answer(void* context, LPCWSTR text, LPCWSTR caption, UINT style) {
        auto* box = static_cast<PromptBox*>(context);
        EXPECT_EQ(Ascii(caption), "Wendal Security Warning");
        EXPECT_EQ(style, static_cast<UINT>(MB_SYSTEMMODAL | MB_ICONERROR | MB_YESNOCANCEL));
        box->text = Ascii(text);
        ++box->calls;
        return box->answer;
    }
};

TEST(SocketNatives, WebLocationPrompt) {
    Peer peer([](int) {}); // the listener's backlog takes the connections
    const std::string plainText = "Current Executing Wendal wishes to access web "
                                  "location:-\r\nhttp://LocalHost/.\r\nTo you wish to allow "
                                  "this security exception?";
    const std::u16string connect = u"r = System::SocketConnect(host, port);";
    struct Case {
        const char* what;
        bool prompts, handler;
        int answer;
        uint32_t status; // of the first and of the second run
        int calls;       // prompts after both runs
    } cases[] = {
        {"Yes approves the host for the engine", true, true, IDYES, 0, 1},
        {"No refuses, and asks again", true, true, IDNO, 33, 2},
        {"Cancel refuses", true, true, IDCANCEL, 33, 2},
        {"no handler, no prompt", true, false, IDYES, 33, 0},
        {"prompts not allowed", false, true, IDYES, 33, 0},
    };
    for (const Case& t : cases) {
        PromptBox box;
        box.answer = t.answer;
        if (t.handler) SetMessageBoxHandler(PromptBox::Answer, &box);
        Client c;
        c.w.SetParameter(CWendal::ALL_WEB_LOCATIONS, 0, nullptr, nullptr);
        c.w.SetParameter(CWendal::SECURITY_PROMPTS, t.prompts ? 1 : 0, nullptr, nullptr);
        EXPECT_EQ(c.Run(connect, "LocalHost", peer.Port()), t.status) << t.what << " " << c.Error();
        if (t.calls) {
            EXPECT_EQ(box.text, plainText) << t.what;
        }
        if (t.status) {
            EXPECT_EQ(c.Error(), "33:Invalid permission to access \"LocalHost\".") << t.what;
        }
        EXPECT_EQ(c.Again("localhost", peer.Port()), t.status) << t.what << " " << c.Error();
        EXPECT_EQ(box.calls, t.calls) << t.what;
        // Another host is asked for again.
        if (t.answer == IDYES && t.calls) {
            box.answer = IDNO;
            EXPECT_EQ(c.Again("127.0.0.1", peer.Port()), 33u) << t.what;
            EXPECT_EQ(box.calls, t.calls + 1) << t.what;
        }
        SetMessageBoxHandler(nullptr, nullptr);
    }
    // A TLS connection asks for the https location (refused here: no server is needed).
    PromptBox box;
    box.answer = IDNO;
    SetMessageBoxHandler(PromptBox::Answer, &box);
    Client c;
    c.w.SetParameter(CWendal::ALL_WEB_LOCATIONS, 0, nullptr, nullptr);
    c.w.SetParameter(CWendal::SECURITY_PROMPTS, 1, nullptr, nullptr);
    EXPECT_EQ(c.Run(kTlsConnect, "example.test", "443"), 33u);
    EXPECT_EQ(box.text,
              "Current Executing Wendal wishes to access web location:-\r\nhttps://example.test/.\r\nTo you "
              "wish to allow this security exception?");
    SetMessageBoxHandler(nullptr, nullptr);
}

// Mail-exchanger redirection with the DNS answers given through the platform's query hook:
// "mail.test" has the exchanger "localhost", "dead.test" one that does not resolve, "alias.test"
// answers an A record first, and any other name does not exist.
static int MailAnswers(const char* name, int type, unsigned char* answer, int size) {
    using namespace dnsmessage;
    if (type != DNS_TYPE_MX) return -1;
    if (std::string(name) == "mail.test")
        return Answer(
            Message(name, DNS_TYPE_MX, {{kQuestionName, DNS_TYPE_MX, MxData(10, Name("localhost"))}}), answer,
            size);
    if (std::string(name) == "dead.test")
        return Answer(Message(name, DNS_TYPE_MX,
                              {{kQuestionName, DNS_TYPE_MX, MxData(10, Name("no-such-host.invalid"))}}),
                      answer, size);
    if (std::string(name) == "alias.test")
        return Answer(Message(name, DNS_TYPE_MX,
                              {{kQuestionName, DNS_TYPE_A, std::string("\x7F\0\0\x01", 4)},
                               {kQuestionName, DNS_TYPE_MX, MxData(10, Name("localhost"))}}),
                      answer, size);
    return -1;
}

TEST(SocketNatives, MailExchangerRedirection) {
    Authority(); // trusted before any client connects
    platform_test::SetDnsQueryHook(MailAnswers);
    // TLS to the exchanger: the certificate is checked against the exchanger's name.
    {
        Peer peer([](int fd) {
            SSL* ssl = Accept(fd, Authority().valid);
            if (ssl) SSL_write(ssl, "mx", 2);
            SSL_free(ssl);
        });
        Client c;
        c.Run(
            u"variable s = System::SocketConnect(host, port, System::DNS_TYPE_MX + System::SSL_CONNECTION); "
            u"r = System::SocketReceive(s);",
            "mail.test", peer.Port());
        EXPECT_EQ(c.Error(), "0");
        EXPECT_EQ(Bytes(c.r()), "mx");
    }
    Peer peer([](int) {}); // the listener's backlog takes the plain connections
    struct Case {
        const char* host;
        const char16_t* type;
        const char* error; // prefix; "0" connected
        const char* named; // the host the error names
    } cases[] = {
        {"mail.test", u"System::DNS_TYPE_MX", "0", ""},
        {"localhost", u"System::DNS_TYPE_MX", "0", ""},                 // failed query: the host itself
        {"alias.test", u"System::DNS_TYPE_MX", "11001:", "alias.test"}, // first record not MX: no redirection
        {"mail.test", u"System::DNS_TYPE_A", "11001:", "mail.test"},    // no query for A
        {"dead.test", u"System::DNS_TYPE_MX", "11001:", "no-such-host.invalid"}, // errors name the exchanger
    };
    for (const Case& t : cases) {
        Client c;
        c.Run(u"r = System::SocketConnect(host, port, " + std::u16string(t.type) + u");", t.host,
              peer.Port());
        EXPECT_EQ(c.Error().substr(0, std::string(t.error).size()), t.error) << t.host;
        EXPECT_NE(c.Error().find(t.named), std::string::npos) << c.Error();
    }
    platform_test::SetDnsQueryHook(nullptr);
}

TEST(SocketNatives, AbortEndsABlockedRead) {
    Authority(); // trusted before any client connects
    for (bool tls : {false, true}) {
        std::promise<void> release;
        std::shared_future<void> done = release.get_future().share();
        Peer peer([tls, done](int fd) {
            SSL* ssl = tls ? Accept(fd, Authority().valid) : nullptr;
            done.wait(); // sends nothing until the client gave up
            SSL_free(ssl);
        });
        Client c;
        auto run = std::async(std::launch::async, [&] {
            return c.Run(std::u16string(tls ? kTlsConnect : u"variable s = System::SocketConnect(host, port); ") +
                             u"r = System::SocketReceive(s);",
                         "localhost", peer.Port());
        });
        peer.WaitAccepted();
        // The request may come while the handshake still runs: it ends that wait as well.
        c.w.SetParameter(CWendal::ABORT_REQUEST, 46, nullptr, nullptr);
        ASSERT_EQ(run.wait_for(std::chrono::minutes(10)), std::future_status::ready); // ends at once
        EXPECT_EQ(run.get(), 46u) << tls << " " << c.Error();
        release.set_value();
    }
}

namespace {

// A certification authority that no system store knows, with a server certificate for
// localhost, a certificate of localhost not valid before tomorrow, and its certificate as a file
// and as a folder of subject-hash names.
struct PrivateAuthority {
    EVP_PKEY* caKey = NewKey();
    X509* ca = NewCertificate("Private Test CA", caKey, nullptr, nullptr, -3600, 86400, true);
    X509* server = NewCertificate("localhost", Authority().key, ca, caKey, -3600, 86400, false);
    X509* notYetValid = NewCertificate("localhost", Authority().key, Authority().ca, Authority().caKey, 86400,
                                       2 * 86400, false);
    std::string folder, file;

    PrivateAuthority() {
        char pattern[] = "/tmp/socket_anchorsXXXXXX";
        folder = std::string(mkdtemp(pattern)) + "/";
        file = folder + "private-ca.pem";
        char hashed[32];
        std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca));
        for (const std::string& path : {file, folder + hashed}) {
            FILE* f = std::fopen(path.c_str(), "w");
            PEM_write_X509(f, ca);
            std::fclose(f);
        }
    }
    ~PrivateAuthority() {
        const std::string command = "rm -rf '" + folder + "'";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
        for (X509* c : {ca, server, notYetValid}) X509_free(c);
        EVP_PKEY_free(caKey);
    }
};

} // namespace

// A server whose authority the system does not trust fails as an untrusted issuer, and one whose
// certificate is not valid yet as outside its validity; the host's extra trust anchors (a file
// or a hashed folder) make the private authority's server trusted, for that engine only.
TEST(SocketNatives, UntrustedIssuersAndTheHostsTrustAnchors) {
    Authority();
    PrivateAuthority p;
    struct Case {
        const char* name;
        X509* cert;
        std::string anchor; // "" for none
        uint32_t code;
        const char* cause;
    } cases[] = {
        {"private authority, no anchor", p.server, "", 0x800B0109u, "(untrusted issuer)"},
        {"not yet valid", p.notYetValid, "", 0x800B0101u, "has expired or is not yet valid"},
        {"private authority, anchor file", p.server, p.file, 0, ""},
        {"private authority, anchor folder", p.server, p.folder, 0, ""},
    };
    for (const Case& c : cases) {
        Peer peer([&c](int fd) {
            if (SSL* ssl = Accept(fd, c.cert)) {
                SSL_write(ssl, "welcome", 7);
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
        });
        Client client;
        if (!c.anchor.empty()) {
            ASSERT_EQ(client.w.SetParameter(CWendal::TRUST_ANCHOR_LOCATION, 0, Wide(c.anchor).c_str(), nullptr), 0u)
                << ErrorOf(client.w);
        }
        client.Run(std::u16string(kTlsConnect) + u"r = System::SocketReceive(s);", "localhost", peer.Port());
        EXPECT_EQ(client.status, c.code) << c.name << ": " << client.Error();
        if (c.code) {
            EXPECT_NE(client.Error().find(c.cause), std::string::npos) << c.name << ": " << client.Error();
        } else {
            EXPECT_EQ(Bytes(client.r()), "welcome") << c.name;
        }
    }
    CWendal w;
    EXPECT_EQ(w.SetParameter(CWendal::TRUST_ANCHOR_LOCATION, 0, (Wide(p.folder) + u"missing.pem").c_str(), nullptr), 2u);
    EXPECT_EQ(w.SetParameter(CWendal::TRUST_ANCHOR_LOCATION, 0, nullptr, nullptr), 35u);
}
