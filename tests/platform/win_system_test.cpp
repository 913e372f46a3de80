// The user and system services on Linux: message boxes only through the host's handler, the
// event log's handle and type checks (records caught before syslog), the temporary folder with
// its buffer sizes, private temporary folders and their removal, and the caller's write access.
#include "platform/winsystem.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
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

// A private temporary folder: unique, 0700, beneath TMPDIR; its removal takes files, folders
// and links inside it, but never what a link points at.
TEST(WinSystem, PrivateTempFolderAndItsRemoval) {
    char pattern[] = "/tmp/win_system_XXXXXX";
    const std::string base = mkdtemp(pattern);
    const char* saved = std::getenv("TMPDIR");
    const std::string keep = saved ? saved : "";
    setenv("TMPDIR", base.c_str(), 1);
    char16_t first[256], second[256];
    const DWORD n = CreatePrivateTempFolderW(u"p-", 256, first);
    ASSERT_GT(n, 0u);
    ASSERT_GT(CreatePrivateTempFolderW(u"p-", 256, second), 0u);
    if (saved) setenv("TMPDIR", keep.c_str(), 1);
    else unsetenv("TMPDIR");
    const std::string folder(first, first + n);
    EXPECT_NE(std::u16string(first), std::u16string(second));
    EXPECT_EQ(folder.rfind(base + "/p-", 0), 0u) << folder;
    EXPECT_EQ(folder.back(), '/');
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(CreatePrivateTempFolderW(u"p-", 4, first), 0u); // too small: nothing is left behind
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Contents: a file, a folder with a file, links to a file and a folder outside.
    const std::string outside = base + "/outside.txt";
    FILE* f = std::fopen(outside.c_str(), "w");
    std::fclose(f);
    ASSERT_EQ(mkdir((folder + "sub").c_str(), 0700), 0);
    for (const std::string& name : {folder + "a.txt", folder + "sub/b.txt"}) std::fclose(std::fopen(name.c_str(), "w"));
    ASSERT_EQ(symlink(outside.c_str(), (folder + "sub/link").c_str()), 0);
    ASSERT_EQ(symlink(base.c_str(), (folder + "up").c_str()), 0);
    EXPECT_TRUE(RemoveFolderTreeW(first));
    EXPECT_NE(lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(lstat(outside.c_str(), &info), 0);
    EXPECT_TRUE(RemoveFolderTreeW(second));
    EXPECT_FALSE(RemoveFolderTreeW(second)); // gone already
    unlink(outside.c_str());
    EXPECT_EQ(rmdir(base.c_str()), 0); // nothing else was left in it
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
