// Sockets of the Windows-API subset: TCP streams with Windows semantics on the system's sockets.
// A SOCKET is the system's descriptor number.
//
// Contract:
//  - Every call that fails returns SOCKET_ERROR (or INVALID_SOCKET, or a non-zero resolver
//    code) and leaves the WinSock code of the failure as the thread's last error
//    (WSAGetLastError is GetLastError).  closesocket of a value that is no open descriptor: 10038.
//  - Blocking calls (WsaConnect, WsaSend, WsaReceive) never wait for ever: they wait in short
//    slices, end with 10004 (WSAEINTR, "interrupted") as soon as the cancel word holds a non-zero
//    value, and with 10060 (WSAETIMEDOUT) when the time-out passes without progress.
//  - WsaSend hands every byte to the system (partial sends are continued) and never raises
//    SIGPIPE: a peer that closed the connection gives 10054.
//  - WsaReceive reads once (what is there, at most `capacity` bytes); 0 means the peer closed.
//  - Address lists come from WsaResolve and go back through WsaFreeAddresses; their socket
//    addresses are opaque bytes here.
#pragma once

#include "platform/winapi.h"

#include <atomic>
#include <cstdint>

typedef uintptr_t SOCKET;
constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
constexpr int SOCKET_ERROR = -1;

constexpr DWORD WSAEINTR_CODE = 10004;
constexpr DWORD WSAETIMEDOUT_CODE = 10060;
constexpr DWORD WSATRY_AGAIN_CODE = 11002;

// Time-outs of the blocking calls, in milliseconds.
constexpr int SOCKET_CONNECT_TIMEOUT_MS = 60000;
constexpr int SOCKET_IO_TIMEOUT_MS = 120000;

// One resolved address (family, socket type and protocol as the system numbers them).
struct WsaAddress {
    int family;
    int socketType;
    int protocol;
    uint32_t addressLength;
    unsigned char address[128]; // the socket address
    WsaAddress* next;
};

// The cancel word of a blocking call: a non-zero value ends the wait (null: never cancelled).
using WsaCancel = const std::atomic<uint32_t>*;

inline DWORD WSAGetLastError() {
    return GetLastError();
}

int closesocket(SOCKET socket);
// Resolves a host and a service (port number or name) to TCP stream addresses of any family;
// 0 and the list, or the WinSock code of the resolver's failure (also the last error).
DWORD WsaResolve(const char* host, const char* service, WsaAddress** out);
// Resolves a name without service or hints (every address the resolver gives).
DWORD WsaResolveName(const char* host, WsaAddress** out);
void WsaFreeAddresses(WsaAddress* list);
SOCKET WsaSocket(int family, int socketType, int protocol);
// Connects within SOCKET_CONNECT_TIMEOUT_MS; 0 or SOCKET_ERROR.
int WsaConnect(SOCKET socket, const WsaAddress* address, WsaCancel cancel);
// Sends all `length` bytes; the count sent, or SOCKET_ERROR.
int64_t WsaSend(SOCKET socket, const void* data, int64_t length, WsaCancel cancel,
                int timeoutMs = SOCKET_IO_TIMEOUT_MS);
// One read of at most `capacity` bytes after waiting for data; the count (0: closed), or
// SOCKET_ERROR.
int64_t WsaReceive(SOCKET socket, void* buffer, int64_t capacity, WsaCancel cancel,
                   int timeoutMs = SOCKET_IO_TIMEOUT_MS);
// The local host name into `name` (NUL-terminated, at most size - 1 bytes); 0 or SOCKET_ERROR.
int WsaGetHostName(char* name, int size);
// The host name of an address (default flags); 0 or SOCKET_ERROR.
int WsaGetNameInfo(const WsaAddress* address, char* host, uint32_t size);
