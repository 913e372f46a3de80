// The user and system services on Linux: message boxes only through the host's handler, the
// event log's handle and type checks (records caught before syslog), the temporary folder with
// its buffer sizes, and the caller's write access.
#include "platform/winsystem.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

int Answer(void* context, LPCWSTR text, LPCWSTR caption, UINT style) {
    auto* seen = static_cast<std::vector<std::u16string>*>(context);
    seen->push_back(std::u16string(text) + u"|" + caption + u"|" + static_cast<char16_t>(u'0' + style));
    return IDYES;
}

TEST(WinSystem, MessageBoxNeedsAHandler) {
    SetMessageBoxHandler(nullptr, nullptr);
    EXPECT_FALSE(HasMessageBoxHandler());
    SetLastError(0);
    EXPECT_EQ(MessageBoxW(nullptr, u"t", u"c", MB_OK), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    std::vector<std::u16string> seen;
    SetMessageBoxHandler(Answer, &seen);
    EXPECT_TRUE(HasMessageBoxHandler());
    EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", 3), IDYES);
    EXPECT_EQ(MessageBoxW(nullptr, nullptr, nullptr, 0), IDYES); // as Windows: no caption reads "Error"
    SetMessageBoxHandler(nullptr, nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], u"text|caption|3");
    EXPECT_EQ(seen[1], u"|Error|0");
}

std::vector<std::string> g_records;
void Catch(int priority, const char* source, const char* text) {
    g_records.push_back(std::to_string(priority) + " " + source + " " + text);
}

TEST(WinSystem, EventLogChecksAndRecords) {
    g_records.clear();
    platform_test::SetSyslogHook(Catch);
    EXPECT_EQ(RegisterEventSourceW(u"remote", u"Wendal"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(RegisterEventSourceW(nullptr, u""), nullptr);
    HANDLE log = RegisterEventSourceW(nullptr, u"Wendal");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(RegisterEventSourceW(nullptr, u"Other"), nullptr); // one identity at a time
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    LPCWSTR strings[] = {u"one", u"two \u00e9"};
    EXPECT_TRUE(ReportEventW(log, EVENTLOG_AUDIT_FAILURE, 0, 0, nullptr, 2, 0, strings, nullptr));
    EXPECT_FALSE(ReportEventW(log, 3, 0, 0, nullptr, 1, 0, strings, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ReportEventW(reinterpret_cast<HANDLE>(8), EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(DeregisterEventSource(log));
    EXPECT_FALSE(DeregisterEventSource(log));
    EXPECT_FALSE(ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr));
    platform_test::SetSyslogHook(nullptr);
    const std::string prefix = std::to_string(LOG_USER | LOG_WARNING) + " Wendal ";
    EXPECT_EQ(g_records, (std::vector<std::string>{prefix + "one", prefix + "two \xc3\xa9"}));
}

TEST(WinSystem, TempPathFromTmpdir) {
    const char* saved = std::getenv("TMPDIR");
    const std::string keep = saved ? saved : "";
    setenv("TMPDIR", "/var/tmp", 1);
    char16_t buffer[64];
    EXPECT_EQ(GetTempPathW(0, nullptr), 10u); // "/var/tmp/" and its terminator
    EXPECT_EQ(GetTempPathW(9, buffer), 10u);
    EXPECT_EQ(GetTempPathW(10, buffer), 9u);
    EXPECT_EQ(std::u16string(buffer), u"/var/tmp/");
    unsetenv("TMPDIR");
    EXPECT_EQ(GetTempPathW(64, buffer), 5u);
    EXPECT_EQ(std::u16string(buffer), u"/tmp/");
    if (saved) setenv("TMPDIR", keep.c_str(), 1);
}

TEST(WinSystem, WritableByCaller) {
    char pattern[] = "/tmp/win_system_XXXXXX";
    const std::string folder = mkdtemp(pattern);
    const std::u16string wide(folder.begin(), folder.end());
    BOOL writable = FALSE;
    ASSERT_TRUE(IsPathWritableByCallerW(wide.c_str(), &writable));
    EXPECT_TRUE(writable);
    if (geteuid() != 0) { // the superuser may write anything
        chmod(folder.c_str(), 0555);
        ASSERT_TRUE(IsPathWritableByCallerW(wide.c_str(), &writable));
        EXPECT_FALSE(writable);
    }
    EXPECT_FALSE(IsPathWritableByCallerW((wide + u"/missing").c_str(), &writable));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    rmdir(folder.c_str());
}

} // namespace
