// TCP streams with WinSock semantics: connecting, sending and receiving wait in slices of the
// poll interval so that a cancel request or the time-out ends them; descriptors are
// non-blocking from creation (close-on-exec), so no call can block inside the system.
#include "platform/win_internal.h"
#include "platform/winsock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// Nothing wakes poll() when the cancel flag is set, so this slice bounds how long a request can go
// unnoticed: about 50 ms.
constexpr int POLL_SLICE_MS = 50;

// The monotonic clock keeps a change of the wall clock from stretching or cutting short a wait.
int64_t NowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int Fail(DWORD code) {
    SetLastError(code);
    return SOCKET_ERROR;
}

int FailErrno(int error) {
    return Fail(winimpl::WinSockErrorFromErrno(error));
}

// Waits until the descriptor is ready for `events`: 0, or SOCKET_ERROR with 10004 (cancelled)
// or 10060 (time-out) as the last error.
int WaitReady(int fd, short events, WsaCancel cancel, int timeoutMs) {
    // The deadline is fixed once, so neither further slices nor interrupted polls extend the wait.
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        // Cancelling is tested before the first poll, so a request already cancelled fails even if
        // the descriptor is ready. A null cancel means the wait can end only by readiness, error
        // or time-out.
        if (cancel && cancel->load(std::memory_order_relaxed)) return Fail(WSAEINTR_CODE);
        const int64_t left = deadline - NowMs();
        if (left <= 0) return Fail(WSAETIMEDOUT_CODE);
        pollfd p{fd, events, 0};
        // With 120 ms left, the loop polls for about 50, 50 and then 20 ms.
        const int n = ::poll(&p, 1, static_cast<int>(left < POLL_SLICE_MS ? left : POLL_SLICE_MS));
        if (n > 0) return 0; // ready, or an error condition the next call reports
        if (n < 0 && errno != EINTR) return FailErrno(errno);
    }
}

// Descriptors are ints, so a larger value would change in the cast that follows this check. Only
// the range is tested; a closed descriptor is left for the system call to report.
bool ValidSocket(SOCKET socket) {
    return socket <= static_cast<SOCKET>(INT32_MAX);
}

// Copies the entries in the resolver's order into nodes of our own, so that Resolve can free the
// system's list at once. The caller releases the copy with WsaFreeAddresses.
WsaAddress* CopyList(addrinfo* list) {
    // tail points at the link to fill next, at first head itself, so the first node needs no
    // special case.
    WsaAddress *head = nullptr, **tail = &head;
    for (addrinfo* a = list; a; a = a->ai_next) {
        // The node's address array has a fixed size; skipping longer addresses keeps the memcpy
        // within it.
        if (a->ai_addrlen > sizeof(WsaAddress::address)) continue;
        auto* node = new (std::nothrow) WsaAddress{};
        // Nodes copied so far are still returned; Resolve reports an error only when there are
        // none.
        if (!node) break;
        node->family = a->ai_family;
        node->socketType = a->ai_socktype;
        node->protocol = a->ai_protocol;
        node->addressLength = a->ai_addrlen;
        std::memcpy(node->address, a->ai_addr, a->ai_addrlen);
        *tail = node;
        tail = &node->next;
    }
    return head;
}

DWORD Resolve(const char* host, const char* service, const addrinfo* hints, WsaAddress** out) {
    *out = nullptr;
    addrinfo* list = nullptr;
    const int result = ::getaddrinfo(host, service, hints, &list);
    if (result != 0) {
        // errno only matters for EAI_SYSTEM, and must be passed on before another call can change
        // it.
        const DWORD code = winimpl::WinSockErrorFromResolver(result, errno);
        SetLastError(code);
        return code;
    }
    *out = CopyList(list);
    ::freeaddrinfo(list);
    if (!*out) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return 0;
}

} // namespace

DWORD WsaResolve(const char* host, const char* service, WsaAddress** out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo can list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    return Resolve(host, service, &hints, out);
}

DWORD WsaResolveName(const char* host, WsaAddress** out) {
    return Resolve(host, nullptr, nullptr, out);
}

void WsaFreeAddresses(WsaAddress* list) {
    while (list) {
        // The link is read before the node that holds it is deleted.
        WsaAddress* next = list->next;
        delete list;
        list = next;
    }
}

SOCKET WsaSocket(int family, int socketType, int protocol) {
    // Setting both flags at creation leaves no moment in which another thread's fork and exec
    // could inherit the descriptor.
    const int fd = ::socket(family, socketType | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        FailErrno(errno);
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

int WsaConnect(SOCKET socket, const WsaAddress* address, WsaCancel cancel) {
    if (!ValidSocket(socket)) return Fail(10038);
    const int fd = static_cast<int>(socket);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(address->address), address->addressLength) == 0) return 0;
    // An interrupted connect goes on in the background, so it is awaited like one in progress
    // instead of being started again.
    if (errno != EINPROGRESS && errno != EINTR) return FailErrno(errno);
    if (WaitReady(fd, POLLOUT, cancel, SOCKET_CONNECT_TIMEOUT_MS) != 0) return SOCKET_ERROR;
    int error = 0;
    socklen_t size = sizeof error;
    // Writable means finished, not connected: a refused connection also ends the wait, and
    // SO_ERROR then holds ECONNREFUSED, returned as 10061.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return FailErrno(errno);
    return error ? FailErrno(error) : 0;
}

// Returns only when everything is sent or on failure, and a failure doesn't tell how much went
// out. The time-out applies to each wait, so a slow but moving transfer may take longer in total.
int64_t WsaSend(SOCKET socket, const void* data, int64_t length, WsaCancel cancel, int timeoutMs) {
    if (!ValidSocket(socket)) return Fail(10038);
    const int fd = static_cast<int>(socket);
    const auto* p = static_cast<const unsigned char*>(data);
    int64_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that
        // would end the process.
        const ssize_t n = ::send(fd, p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (n >= 0) {
            sent += n;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno(errno);
        if (WaitReady(fd, POLLOUT, cancel, timeoutMs) != 0) return SOCKET_ERROR;
    }
    return sent;
}

// Returns what the first successful recv delivers, which may be less than capacity; 0 for a
// non-empty buffer means the peer ended the stream. Data already there is returned without a look
// at the cancel flag.
int64_t WsaReceive(SOCKET socket, void* buffer, int64_t capacity, WsaCancel cancel, int timeoutMs) {
    if (!ValidSocket(socket)) return Fail(10038);
    const int fd = static_cast<int>(socket);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, static_cast<size_t>(capacity), 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno(errno);
        if (WaitReady(fd, POLLIN, cancel, timeoutMs) != 0) return SOCKET_ERROR;
    }
}

int WsaGetHostName(char* name, int size) {
    // A size of zero or less never reaches gethostname, so errno would be stale; EFAULT stands in
    // for it and gives 10014.
    if (size <= 0 || ::gethostname(name, static_cast<size_t>(size)) != 0) return FailErrno(size <= 0 ? EFAULT : errno);
    // A truncated name need not be terminated by gethostname, so the last byte is set in any case.
    name[size - 1] = '\0';
    return 0;
}

int WsaGetNameInfo(const WsaAddress* address, char* host, uint32_t size) {
    const int result = ::getnameinfo(reinterpret_cast<const sockaddr*>(address->address), address->addressLength,
                                     host, size, nullptr, 0, 0);
    if (result == 0) return 0;
    return Fail(winimpl::WinSockErrorFromResolver(result, errno));
}
