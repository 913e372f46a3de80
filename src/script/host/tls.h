// TLS client sessions over the platform's sockets (OpenSSL): the layer beneath the socket
// natives' TLS connections.
//
// Contract:
//  - TlsConnect runs the whole client handshake on a connected socket: TLS 1.2 or later, the
//    system's trusted certificates and the host's extra trust anchors (UTF-8 paths: a PEM file,
//    or a folder ending in '/' whose certificates are named by subject hash), the host name sent (SNI, for names) and checked against the
//    server's certificate (names and IP addresses), server-authentication purpose.  There is no
//    way to switch the checks off.  Failures come back as the Windows codes a Secure Channel
//    client reports (TLS_* below) or as the WinSock code of the socket failure (10004 when the
//    cancel word ended a wait, 10060 time-out, 10054 for a peer that closed during the
//    handshake).
//  - TlsReceive returns the plaintext of one TLS record per call (at most TLS_MAX_MESSAGE
//    bytes); records that arrived with it stay buffered for the next call.  A close-notify gives
//    TLS_CLOSED; a connection that ends without one gives 0 bytes and status 0.
//  - TlsSend sends `length` <= TLS_MAX_MESSAGE bytes as one record.
//  - TlsClose sends the close-notify (bounded wait, failures ignored) and frees the session;
//    the socket stays open (its owner closes it).
//  - The socket and cancel word are used by one thread at a time (the engine's).
#pragma once

#include "platform/winsock.h"

#include <cstdint>
#include <string>
#include <vector>

struct TlsSession;

constexpr int64_t TLS_MAX_MESSAGE = 16384;

// The codes of a Secure Channel client.
constexpr uint32_t TLS_ILLEGAL_MESSAGE = 0x80090326u;   // SEC_E_ILLEGAL_MESSAGE: handshake failure
constexpr uint32_t TLS_ALGORITHM_MISMATCH = 0x80090331u; // SEC_E_ALGORITHM_MISMATCH: no common protocol
constexpr uint32_t TLS_INTERNAL_ERROR = 0x80090304u;     // SEC_E_INTERNAL_ERROR
constexpr uint32_t TLS_CERT_EXPIRED = 0x800B0101u;       // CERT_E_EXPIRED (also not yet valid)
constexpr uint32_t TLS_CERT_UNTRUSTED_ROOT = 0x800B0109u; // CERT_E_UNTRUSTEDROOT
constexpr uint32_t TLS_CERT_CHAINING = 0x800B010Au;      // CERT_E_CHAINING
constexpr uint32_t TLS_CERT_REVOKED = 0x800B010Cu;       // CERT_E_REVOKED
constexpr uint32_t TLS_CERT_NAME_MISMATCH = 0x800B010Fu; // CERT_E_CN_NO_MATCH
constexpr uint32_t TLS_CERT_WRONG_USAGE = 0x800B0110u;   // CERT_E_WRONG_USAGE
constexpr uint32_t TLS_CERT_SIGNATURE = 0x80096004u;     // TRUST_E_CERT_SIGNATURE
constexpr uint32_t TLS_CLOSED = 10060;                   // the server closed the session (close-notify)

// 0 and the session, or a code (see above).
uint32_t TlsConnect(SOCKET socket, const char* host, const std::vector<std::string>& anchors, WsaCancel cancel,
                    TlsSession** out);
// The text that names the cause of a TLS failure code above; null for any other code.
const char16_t* TlsFailureText(uint32_t code);
// Bytes of one record (> 0); 0 with *status 0 when the peer closed without close-notify; -1
// with *status the failure.
int64_t TlsReceive(TlsSession* session, void* buffer, int64_t capacity, WsaCancel cancel, uint32_t* status);
// 0 or the failure.
uint32_t TlsSend(TlsSession* session, const void* data, int64_t length, WsaCancel cancel);
void TlsClose(TlsSession* session);
