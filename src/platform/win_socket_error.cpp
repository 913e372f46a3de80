// Socket and resolver errors as the WinSock codes that the scripting engine's texts expect.
#include "platform/win_internal.h"

#include <cerrno>
#include <netdb.h>

namespace {

struct SocketEntry {
    int error;
    DWORD code;
};

// EPIPE and ECONNRESET share 10054, so callers see one code for a lost connection whether sending
// or receiving noticed it. EAGAIN needs no entry of its own because Linux gives it the value of
// EWOULDBLOCK.
constexpr SocketEntry socketTable[] = {
    {EINTR, 10004},       {EBADF, 10009},         {EACCES, 10013},        {EFAULT, 10014},
    {EINVAL, 10022},      {EMFILE, 10024},        {EWOULDBLOCK, 10035},   {EINPROGRESS, 10036},
    {EALREADY, 10037},    {ENOTSOCK, 10038},      {EDESTADDRREQ, 10039},  {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},  {ENOPROTOOPT, 10042},   {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},  {EPFNOSUPPORT, 10046},  {EAFNOSUPPORT, 10047},  {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},    {ENETUNREACH, 10051},   {ENETRESET, 10052},
    {ECONNABORTED, 10053}, {ECONNRESET, 10054},   {EPIPE, 10054},         {ENOBUFS, 10055},
    {EISCONN, 10056},     {ENOTCONN, 10057},      {ESHUTDOWN, 10058},     {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061}, {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},
};

} // namespace

namespace winimpl {

// The table is searched first so that socket errors get their 100xx codes, as ECONNREFUSED gives
// 10061; other values fall back to the general mapping.
DWORD WinSockErrorFromErrno(int error) {
    for (const SocketEntry& entry : socketTable)
        if (entry.error == error) return entry.code;
    return ErrorFromErrno(error);
}

// Takes a getaddrinfo or getnameinfo result, not an errno; error is read for EAI_SYSTEM alone,
// where the resolver leaves the real cause in errno.
DWORD WinSockErrorFromResolver(int result, int error) {
    switch (result) {
    case 0: return 0;
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_FAIL: return 11001; // WSAHOST_NOT_FOUND
    case EAI_AGAIN: return 11002; // WSATRY_AGAIN
    case EAI_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case EAI_FAMILY: return 10047; // WSAEAFNOSUPPORT
    case EAI_SERVICE: return 10109; // WSATYPE_NOT_FOUND
    case EAI_SOCKTYPE: return 10044; // WSAESOCKTNOSUPPORT
    case EAI_SYSTEM: return WinSockErrorFromErrno(error);
    default: return 11003; // WSANO_RECOVERY
    }
}

} // namespace winimpl

#include "platform/winsock.h"

#include <unistd.h>

int closesocket(SOCKET socket) {
    // The range is checked before the cast, which could otherwise turn a bad value into the number
    // of some other open descriptor.
    if (socket > static_cast<SOCKET>(INT32_MAX)) {
        SetLastError(10038);
        return SOCKET_ERROR;
    }
    // Linux has released the descriptor even when close reports EINTR. Trying again could close
    // one that another thread has just been given, so the interruption counts as success.
    if (::close(static_cast<int>(socket)) != 0 && errno != EINTR) {
        SetLastError(winimpl::WinSockErrorFromErrno(errno));
        return SOCKET_ERROR;
    }
    return 0;
}
