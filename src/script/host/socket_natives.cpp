// The System socket natives: TCP connections, plain or TLS, held by OS_HANDLE values (kind 3 a
// plain socket, kind 4 a TlsSocket), and the local host's name.  A connection type that asks
// for a DNS record type other than A first looks the host up with that type: when the first
// record is an MX record, the connection goes to its mail exchanger (and TLS checks that name).
//
// Every wait (connecting, the TLS handshake, reading, writing) ends when the engine's abort
// request is set (the native then fails with the request's code) or after the platform's
// time-out (10060).  Writes never raise SIGPIPE; a closed peer is an error (10054).
#include "script/host/host_engine.h"

#include "platform/windns.h"
#include "platform/winsock.h"
#include "script/compiler/report.h"
#include "script/compiler/source.h"
#include "script/host/permissions.h"
#include "script/host/tls.h"
#include "script/value/engine_values.h"
#include "script/value/text_format.h"
#include "script/value/value.h"
#include "script/value/value_pending.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int64_t RECEIVE_STEP = 0x4000; // 16 KiB
constexpr uint32_t SSL_CONNECTION = 0x8000;
constexpr uint32_t DNS_TYPE_BITS = 0x7FFF; // the DNS record type asked for before connecting
constexpr uint32_t HOST_NAME = 1;
constexpr int SOCKET_RETRIES = 10;
constexpr uint32_t GENERIC_FAILURE = 0xFFFFFFFFu; // -1
constexpr uint32_t MESSAGE_TOO_LONG = 0xFFFFFFFEu; // -2
constexpr uint16_t FLAG_ALL_WEB_LOCATIONS = 1u << 4;

// The session and socket of a TLS connection; deleting it sends the close-notify and closes
// the socket.
struct TlsSocket : SystemResource {
    SOCKET socket;
    TlsSession* session;
    TlsSocket(SOCKET s, TlsSession* t) : socket(s), session(t) {}
    ~TlsSocket() override {
        TlsClose(session);
        closesocket(socket);
    }
};

WsaCancel CancelOf(ScriptRuntime* engine) {
    return &engine->abortRequest;
}

// The 8-bit text of a slot (UTF-16 as UTF-8).
std::string Text8(const TVariable& v) {
    if (v.type == TVariable::ASTRING) return std::string(v.value.text, static_cast<size_t>(v.length));
    std::string out;
    if (v.type == TVariable::WSTRING) value::UnitsToUtf8(v.value.wideText, v.length / 2, &out);
    return out;
}

std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// A failure of a wait: the abort request's code when it ended the wait, a TLS failure with the
// text that names its cause, else the Windows error.
uint32_t WaitFailure(ScriptRuntime* engine, uint32_t code, const std::u16string& t1, const std::u16string& t2) {
    if (code == WSAEINTR_CODE)
        if (uint32_t request = engine->abortRequest.load(std::memory_order_relaxed))
            return ReportErrorCode(engine, request, nullptr, nullptr, 0, 0);
    if (const char16_t* cause = TlsFailureText(code)) {
        std::u16string text = cause;
        if (!t1.empty()) text += u"\nURL:- " + t1 + u"; port:- " + t2;
        return ReportErrorText(engine, code, text.c_str());
    }
    return ReportWindowsError(engine, code, t1.empty() ? nullptr : t1.c_str(), t2.empty() ? nullptr : t2.c_str(),
                              0, 0);
}

bool SameText(const char16_t* a, const std::string& b) {
    size_t i = 0;
    for (; a[i] && i < b.size(); ++i) {
        char16_t x = a[i], y = static_cast<unsigned char>(b[i]);
        if (x >= u'A' && x <= u'Z') x += 32;
        if (y >= u'A' && y <= u'Z') y += 32;
        if (x != y) return false;
    }
    return !a[i] && i == b.size();
}

// The web-location permission: every host, a host the engine's list approves (any case of
// letters), or one the user approves at a security prompt; an approved host is added to the
// list so that the engine object does not ask again.  0, or the error already reported (33 with
// the host and port when refused).
uint32_t CheckWebLocation(HostEngine* engine, const std::string& host, bool tls, const std::u16string& host16,
                          const std::u16string& port16) {
    if (engine->flagWord & FLAG_ALL_WEB_LOCATIONS) return 0;
    if (engine->promptWord & 1) {
        for (EngineParameter* p = engine->parameters; p; p = p->next)
            if (p->id == CWendal::WEB_LOCATION && p->text && SameText(p->text, host)) return 0;
        const std::u16string prompt = u"Current Executing Wendal wishes to access web location:-\r\nhttp" +
                                      std::u16string(tls ? u"s" : u"") + u"://" + host16 +
                                      u"/.\r\nTo you wish to allow this security exception?";
        if (ApproveByPrompt(engine, prompt.c_str()))
            return AddEngineParameter(engine, CWendal::WEB_LOCATION, host16.c_str(), 0);
    }
    return ReportErrorCode(engine, SCRIPT_PERMISSION_REFUSED, host16.c_str(), port16.c_str(), 0, 0);
}

// Replaces *host by the mail exchanger of the first record of a DNS query of that type when
// the query succeeds and that record is an MX record; a failed query leaves the host.
bool MailExchanger(std::string* host, WORD type) {
    DNS_RECORDA* records = nullptr;
    if (DnsQuery_A(host->c_str(), type, DNS_QUERY_STANDARD, nullptr, &records, nullptr) != 0) return false;
    const bool redirected = records && records->wType == DNS_TYPE_MX && records->Data.MX.pNameExchange;
    if (redirected) *host = records->Data.MX.pNameExchange;
    DnsRecordListFree(records, DnsFreeRecordList);
    return redirected;
}

// The host's extra trust anchors (TRUST_ANCHOR_LOCATION entries), oldest first, as UTF-8 paths.
std::vector<std::string> TrustAnchors(ScriptRuntime* engine) {
    std::vector<std::string> anchors;
    for (const EngineParameter* p = engine->parameters; p; p = p->next)
        if (p->id == CWendal::TRUST_ANCHOR_LOCATION && p->text) {
            std::string path;
            value::UnitsToUtf8(p->text, static_cast<int64_t>(std::u16string_view(p->text).size()), &path);
            anchors.insert(anchors.begin(), path);
        }
    return anchors;
}

SOCKET NewSocket(const WsaAddress* a) {
    SOCKET s = WsaSocket(a->family, a->socketType, a->protocol);
    for (int retry = 0; s == INVALID_SOCKET && WSAGetLastError() == WSATRY_AGAIN_CODE && retry < SOCKET_RETRIES; ++retry)
        s = WsaSocket(a->family, a->socketType, a->protocol);
    return s;
}

// One address: 0 with the registered connection in `result`, or the failure code (not yet
// reported).
uint32_t ConnectTo(ScriptRuntime* engine, const WsaAddress* a, const std::string& host, bool tls, TVariable* result) {
    const SOCKET s = NewSocket(a);
    if (s == INVALID_SOCKET) return WSAGetLastError();
    if (WsaConnect(s, a, CancelOf(engine)) != 0) {
        const uint32_t code = WSAGetLastError();
        closesocket(s);
        return code ? code : 1;
    }
    if (!tls) {
        if (RegisterHandle(engine, RESOURCE_SOCKET, reinterpret_cast<void*>(s), result) == 0) return 0;
        closesocket(s);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    TlsSession* session = nullptr;
    if (uint32_t code = TlsConnect(s, host.c_str(), TrustAnchors(engine), CancelOf(engine), &session)) {
        closesocket(s);
        return code;
    }
    auto* resource = new (std::nothrow) TlsSocket(s, session);
    if (!resource) {
        TlsClose(session);
        closesocket(s);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (RegisterHandle(engine, RESOURCE_TLS_SOCKET, resource, result) == 0) return 0;
    delete resource;
    return ERROR_NOT_ENOUGH_MEMORY;
}

int64_t SlotInteger(const TVariable& v, int64_t fallback) {
    if (v.type == TVariable::INTEGER) return v.value.integer;
    if (v.type == TVariable::DECIMAL) return static_cast<int64_t>(v.value.decimal);
    return fallback;
}

// The bytes a value sends: an Integer's 8 bytes, the bytes of a text, byte string or message.
bool SendBytes(const TVariable& d, const void** data, int64_t* length) {
    switch (d.type) {
    case TVariable::INTEGER: *data = &d.value.integer, *length = 8; return true;
    case TVariable::ASTRING:
    case TVariable::WSTRING:
    case TVariable::BSTRING: *data = d.value.pointer, *length = d.length; return true;
    case TVariable::ERROR_MSG: {
        const char16_t* text = d.value.wideText;
        int64_t n = 0;
        while (text && text[n]) ++n;
        *data = text, *length = n * 2;
        return true;
    }
    default: return false;
    }
}

void StoreBytes(TVariable* out, const void* data, int64_t length) {
    value::StoreData(out, TVariable::BSTRING, data, length, true);
}

uint32_t ReceivePlain(ScriptRuntime* engine, SOCKET s, TVariable* out) {
    std::string buffer(static_cast<size_t>(RECEIVE_STEP), '\0');
    int64_t n = WsaReceive(s, buffer.data(), RECEIVE_STEP, CancelOf(engine));
    if (n == SOCKET_ERROR) return WaitFailure(engine, WSAGetLastError(), {}, {});
    int64_t total = n;
    // More of what has already arrived, without waiting for more to come.
    while (n == RECEIVE_STEP) {
        buffer.resize(static_cast<size_t>(total + RECEIVE_STEP));
        n = WsaReceive(s, buffer.data() + total, RECEIVE_STEP, CancelOf(engine), 0);
        if (n == SOCKET_ERROR) {
            const uint32_t code = WSAGetLastError();
            if (code == WSAETIMEDOUT_CODE) break;
            return WaitFailure(engine, code, {}, {});
        }
        total += n;
    }
    StoreBytes(out, buffer.data(), total);
    return 0;
}

uint32_t ReceiveTls(ScriptRuntime* engine, TlsSocket* t, TVariable* out) {
    unsigned char buffer[TLS_MAX_MESSAGE];
    uint32_t status = 0;
    const int64_t n = TlsReceive(t->session, buffer, sizeof buffer, CancelOf(engine), &status);
    if (n < 0) return WaitFailure(engine, status, {}, {});
    StoreBytes(out, buffer, n);
    return 0;
}

} // namespace

uint32_t NativeSystemSocketConnect(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount) {
    if (frameCount < 4) return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, 0, 0);
    auto* e = static_cast<HostEngine*>(engine);
    std::string host = Text8(frame[0]);
    const std::string port = frame[1].type == TVariable::NONE ? std::string("80") : Text8(frame[1]);
    const uint32_t type = static_cast<uint32_t>(SlotInteger(frame[2], 1));
    std::u16string host16 = Wide(host);
    const std::u16string port16 = Wide(port);
    if (uint32_t refused = CheckWebLocation(e, host, (type & SSL_CONNECTION) != 0, host16, port16))
        return refused;
    TVariable* result = &frame[3];
    ReleaseVariable(engine, result, false);
    result->type = TVariable::OS_HANDLE;
    result->value.integer = -1;
    if ((type & DNS_TYPE_BITS) != DNS_TYPE_A && MailExchanger(&host, static_cast<WORD>(type & DNS_TYPE_BITS)))
        host16 = Wide(host);
    WsaAddress* list = nullptr;
    if (DWORD code = WsaResolve(host.c_str(), port.c_str(), &list))
        return ReportWindowsError(engine, code, host16.c_str(), port16.c_str(), 0, 0);
    uint32_t status = 0;
    for (const WsaAddress* a = list; a; a = a->next) {
        result->type = TVariable::NONE;
        status = ConnectTo(engine, a, host, (type & SSL_CONNECTION) != 0, result);
        if (status == 0) break;
        result->type = TVariable::OS_HANDLE;
        result->value.integer = -1;
        if (status == WSAEINTR_CODE && engine->abortRequest.load(std::memory_order_relaxed)) break;
    }
    WsaFreeAddresses(list);
    return status ? WaitFailure(engine, status, host16, port16) : 0;
}

uint32_t NativeSystemSocketReceive(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount) {
    if (frameCount < 2) return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, 0, 0);
    ResourceHandle* node = frame[0].type == TVariable::OS_HANDLE ? FindHandle(engine, &frame[0]) : nullptr;
    if (!node || (node->kind != RESOURCE_SOCKET && node->kind != RESOURCE_TLS_SOCKET))
        return ReportErrorCode(engine, GENERIC_FAILURE, nullptr, nullptr, 0, 0);
    TVariable* out = &frame[1];
    ReleaseVariable(engine, out, false);
    if (node->kind == RESOURCE_SOCKET) return ReceivePlain(engine, reinterpret_cast<SOCKET>(node->system), out);
    return ReceiveTls(engine, static_cast<TlsSocket*>(static_cast<SystemResource*>(node->system)), out);
}

uint32_t NativeSystemSocketSend(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount) {
    if (frameCount < 2) return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, 0, 0);
    ResourceHandle* node = frame[0].type == TVariable::OS_HANDLE ? FindHandle(engine, &frame[0]) : nullptr;
    if (!node)
        return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr,
                               static_cast<int32_t>(frame[0].value.integer), 0);
    const void* data = nullptr;
    int64_t length = 0;
    if (!SendBytes(frame[1], &data, &length))
        return ReportWindowsError(engine, GENERIC_FAILURE, nullptr, nullptr, static_cast<int32_t>(frame[1].type), 0);
    if (node->kind == RESOURCE_SOCKET) {
        if (WsaSend(reinterpret_cast<SOCKET>(node->system), data, length, CancelOf(engine)) == SOCKET_ERROR)
            return WaitFailure(engine, WSAGetLastError(), {}, {});
        return 0;
    }
    if (node->kind != RESOURCE_TLS_SOCKET) return ReportErrorCode(engine, GENERIC_FAILURE, nullptr, nullptr, 0, 0);
    if (length > TLS_MAX_MESSAGE)
        return ReportErrorCode(engine, MESSAGE_TOO_LONG, nullptr, nullptr, static_cast<int32_t>(length),
                               static_cast<int32_t>(TLS_MAX_MESSAGE));
    auto* t = static_cast<TlsSocket*>(static_cast<SystemResource*>(node->system));
    if (uint32_t code = TlsSend(t->session, data, length, CancelOf(engine))) return WaitFailure(engine, code, {}, {});
    return 0;
}

uint32_t NativeSystemSocketGetInfo(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount) {
    if (frameCount < 3 || SlotInteger(frame[0], 0) != HOST_NAME)
        return ReportErrorCode(engine, GENERIC_FAILURE, nullptr, nullptr, 0, 0);
    if (frame[1].type != TVariable::NONE) return 0;
    TVariable* r = &frame[2];
    ReleaseVariable(engine, r, false);
    char name[256] = {};
    if (WsaGetHostName(name, sizeof name) != 0) return ReportWindowsError(engine, WSAGetLastError(), nullptr, nullptr, 0, 0);
    *r = name;
    const char c = name[0];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return 0;
    WsaAddress* list = nullptr;
    if (DWORD code = WsaResolveName(name, &list)) {
        const std::u16string text = Wide(name);
        return ReportWindowsError(engine, code, text.c_str(), nullptr, 0, 0);
    }
    uint32_t reported = 0;
    bool named = false;
    for (const WsaAddress* a = list; a && !named; a = a->next) {
        bool zero = true;
        for (int i = 2; i < 16; ++i) zero = zero && a->address[i] == 0;
        if (zero) continue;
        char host[1025] = {};
        if (WsaGetNameInfo(a, host, sizeof host) == 0) {
            *r = host;
            named = true;
        } else {
            *r = "";
            reported = ReportWindowsError(engine, WSAGetLastError(), nullptr, nullptr, 0, 0);
        }
    }
    WsaFreeAddresses(list);
    if (named) return 0;
    ReleaseVariable(engine, r, false);
    return reported;
}
