// Socket errno values and resolver results map to the WinSock codes that the scripting
// engine's messages expect.
#include "platform/win_internal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <netdb.h>

namespace {

// Checks two translators by return value alone, the errno one through a table and the resolver one
// through single calls.
TEST(WinSockErrors, ErrnoAndResolverResults) {
    const struct {
        int error;
        DWORD code;
    } errnos[] = {{ENOTSOCK, 10038},    {EPROTONOSUPPORT, 10043}, {ENETUNREACH, 10051}, {ECONNABORTED, 10053},
                  {ECONNRESET, 10054},  {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061}, {ENOENT, ERROR_FILE_NOT_FOUND},
                  {ENOMEM, ERROR_NOT_ENOUGH_MEMORY}};
    // The rows share one assertion, so the errno is printed to tell which failed.
    for (const auto& e : errnos) EXPECT_EQ(winimpl::WinSockErrorFromErrno(e.error), e.code) << e.error;
    EXPECT_EQ(winimpl::WinSockErrorFromResolver(0, 0), 0u);
    EXPECT_EQ(winimpl::WinSockErrorFromResolver(EAI_NONAME, 0), 11001u);
    EXPECT_EQ(winimpl::WinSockErrorFromResolver(EAI_AGAIN, 0), 11002u);
    EXPECT_EQ(winimpl::WinSockErrorFromResolver(EAI_MEMORY, 0), ERROR_NOT_ENOUGH_MEMORY);
    // EAI_SYSTEM leaves the cause in errno, so here the second argument decides: ECONNREFUSED
    // gives 10061, as in the table above.
    EXPECT_EQ(winimpl::WinSockErrorFromResolver(EAI_SYSTEM, ECONNREFUSED), 10061u);
}

} // namespace
