// File handles: dispositions, errors, file pointer and size, per-handle mandatory byte-range
// locks and share modes, within one process and across real processes.
#include "platform/lockcheck.h"
#include "platform/overlapped.h"
#include "platform/testhooks.h"
#include "win_test_support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace wintest;

namespace {

// Runs the Win32-style file calls on files in a temporary folder and checks three things after a
// call: its result, GetLastError, and what the file holds. Two handles on one file act as rivals
// within the process; for rivals in another process a Child runs a lambda, and Signal and Await on
// both sides fix the order of steps. Counters and fault plans in platform_test belong to the whole
// process, so tests reset the counters just before the calls they count and set faults only inside
// a child.
TEST(WinFile, DispositionsCreateOpenAndTruncateAsOnWindows) {
    struct Case {
        DWORD disposition;
        bool exists;
        bool opens;
        DWORD lastError;
        const char* contentAfter; // nullptr: no file
    };
    // CREATE_ALWAYS and OPEN_ALWAYS both succeed on an existing file and report
    // ERROR_ALREADY_EXISTS, but only the first empties it. The values 0 and 6 lie just outside the
    // valid dispositions 1 to 5 and must leave the file alone.
    const Case cases[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
        {0, true, false, ERROR_INVALID_PARAMETER, "old"},
        {6, true, false, ERROR_INVALID_PARAMETER, "old"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
        std::filesystem::remove(dir.Path("f"));
        if (c.exists) WriteText(dir.Path("f"), "old");
        // A value no row expects: rows with ERROR_SUCCESS pass only if the successful open itself
        // resets the last error.
        SetLastError(12345);
        HANDLE file = OpenFile(dir.WPath("f"), RW, 0, c.disposition);
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
        EXPECT_EQ(GetLastError(), c.lastError);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        EXPECT_EQ(std::filesystem::exists(dir.Path("f")), c.contentAfter != nullptr);
        if (c.contentAfter != nullptr) {
            EXPECT_EQ(ReadText(dir.Path("f")), c.contentAfter);
        }
    }
    // TRUNCATE_EXISTING needs write access.
    EXPECT_EQ(OpenFile(dir.WPath("f"), GENERIC_READ, 0, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
    // The last row left "f" in place, so the refusal comes from the access right and not from a
    // missing file.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WinFile, NewFilesGetTheUmaskedDefaultMode) {
    TempDir dir;
    // The mask is process-wide, so it is put back right after the open and before an assertion can
    // leave the test. With 027 the default 0666 becomes 0666 & ~027 = 0640.
    mode_t old = umask(027);
    HANDLE file = OpenFile(dir.WPath("m"), RW, 0, CREATE_NEW);
    umask(old);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    struct stat st;
    ASSERT_EQ(stat(dir.Path("m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(WinFile, PathErrorsMapToWindowsCodes) {
    TempDir dir;
    WriteText(dir.Path("file"), "x");
    // 0xD800 is the first half of a surrogate pair and is followed by "b" instead of a second
    // half, so the name has no valid conversion.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    struct Case {
        std::u16string path;
        DWORD error;
    };
    // The code depends on which part of the path fails: a missing last name, a missing folder
    // before it, or a file used as a folder. The folder itself cannot be opened as a file, and a
    // name of 300 characters exceeds the usual Linux limit of 255 bytes.
    const Case cases[] = {
        {dir.WPath("missing"), ERROR_FILE_NOT_FOUND},
        {dir.WPath("nofolder/missing"), ERROR_PATH_NOT_FOUND},
        {dir.WPath("file/below"), ERROR_PATH_NOT_FOUND},
        {dir.WPath(), ERROR_ACCESS_DENIED},
        {u"", ERROR_PATH_NOT_FOUND},
        {lone, ERROR_INVALID_NAME},
        {dir.WPath(std::string(300, 'n')), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        EXPECT_EQ(OpenFile(c.path, GENERIC_READ, SHARE_RW), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Creating a file does not create its folder, so CREATE_NEW reports the missing parent.
    EXPECT_EQ(OpenFile(dir.WPath("nofolder/new"), RW, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(WinFile, PointerSizeEndAndTransfers) {
    TempDir dir;
    HANDLE file = OpenFile(dir.WPath("p"), RW, 0, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(file, "0123456789", 10, &count, nullptr));
    EXPECT_EQ(count, 10u);
    DWORD high = 0;
    EXPECT_EQ(GetFileSize(file, &high), 10u);
    EXPECT_EQ(high, 0u);

    // Moves relative to each origin; a result before the start fails with 131.
    EXPECT_EQ(SetFilePointer(file, -4, nullptr, FILE_END), 6u);
    // From the end 10 - 4 = 6, then 6 - 2 = 4. The read of 3 bytes moves the pointer to 7, and a
    // step of -8 would give -1, so it is refused.
    EXPECT_EQ(SetFilePointer(file, -2, nullptr, FILE_CURRENT), 4u);
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(file, buffer, 3, &count, nullptr));
    EXPECT_EQ(std::string(buffer, count), "456");
    EXPECT_EQ(SetFilePointer(file, -8, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 7u); // unchanged by the failure
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, 3), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // 64-bit positions: through the high word, and refused without it.
    LONG highWord = 1;
    // The high word counts units of 2^32, so 1 and 5 give position 4294967301. The function
    // returns only the low word, and the high word comes back through the pointer.
    EXPECT_EQ(SetFilePointer(file, 5, &highWord, FILE_BEGIN), 5u);
    EXPECT_EQ(highWord, 1);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // 4294967301 + 2147483647 = 6442450948 does not fit in 32 bits, and without a high word there
    // is no way to report it. The 64-bit query below shows that the pointer has not moved.
    EXPECT_EQ(SetFilePointer(file, 0x7FFFFFFF, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    LARGE_INTEGER distance, position;
    distance.QuadPart = 0;
    ASSERT_TRUE(SetFilePointerEx(file, distance, &position, FILE_CURRENT));
    EXPECT_EQ(position.QuadPart, (1ll << 32) + 5);
    // A read far past the end delivers nothing and succeeds.
    ASSERT_TRUE(ReadFile(file, buffer, 4, &count, nullptr));
    EXPECT_EQ(count, 0u);

    // SetEndOfFile cuts and extends at the pointer.
    distance.QuadPart = 3;
    ASSERT_TRUE(SetFilePointerEx(file, distance, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file));
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 3);
    distance.QuadPart = 5000;
    ASSERT_TRUE(SetFilePointerEx(file, distance, nullptr, FILE_BEGIN));
    // No SetEndOfFile is needed to grow the file: writing one byte at 5000 makes the size 5001,
    // and the gap after byte 2 reads as zeros.
    ASSERT_TRUE(WriteFile(file, "Z", 1, &count, nullptr));
    EXPECT_EQ(GetFileSize(file, nullptr), 5001u);
    ASSERT_TRUE(FlushFileBuffers(file));
    ASSERT_TRUE(CloseHandle(file));
    std::string content = ReadText(dir.Path("p"));
    EXPECT_EQ(content.substr(0, 3), "012");
    EXPECT_EQ(content[4000], '\0');
    EXPECT_EQ(content.back(), 'Z');
}

// A transfer given an OVERLAPPED moves its bytes at the structure's offset and leaves the pointer
// behind them, with the lock checks and counts of the plain transfer; an event or a negative
// offset is refused.
TEST(WinFile, PositionedTransfersMoveAtTheirOffsetAndLeaveThePointerBehind) {
    TempDir dir;
    HANDLE file = OpenFile(dir.WPath("o"), RW, SHARE_RW, CREATE_NEW);
    HANDLE other = OpenFile(dir.WPath("o"), RW, SHARE_RW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    // Splits a 64-bit offset into the two halves of OVERLAPPED; the zeroed structure leaves hEvent
    // null, which a transfer here requires.
    auto at = [](uint64_t offset) {
        OVERLAPPED o{};
        o.Offset = static_cast<DWORD>(offset);
        o.OffsetHigh = static_cast<DWORD>(offset >> 32);
        return o;
    };
    // Moves by zero from the current position, which reports the pointer without changing it.
    auto pointer = [](HANDLE h) {
        LARGE_INTEGER position{};
        SetFilePointerEx(h, LARGE_INTEGER{}, &position, FILE_CURRENT);
        return position.QuadPart;
    };
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(file, "0123456789", 10, &count, nullptr));
    // The plain write left the pointer at 10. Writing "abc" at 3 gives "012abc6789" and a pointer
    // of 3 + 3 = 6, so the offset wins over the old pointer.
    OVERLAPPED o = at(3);
    ASSERT_TRUE(WriteFile(file, "abc", 3, &count, &o));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(pointer(file), 6);
    char buffer[16] = {};
    o = at(2);
    ASSERT_TRUE(ReadFile(file, buffer, 5, &count, &o));
    EXPECT_EQ(std::string(buffer, count), "2abc6");
    EXPECT_EQ(pointer(file), 7);
    // Past the end: a short read stops at the end, an empty one leaves the pointer at the offset.
    o = at(8);
    // Eight bytes are asked for at 8 but the file ends at 10, so two arrive and the pointer stops
    // at 10.
    ASSERT_TRUE(ReadFile(file, buffer, 8, &count, &o));
    EXPECT_EQ(std::string(buffer, count), "89");
    EXPECT_EQ(pointer(file), 10);
    o = at(1ull << 32);
    ASSERT_TRUE(ReadFile(file, buffer, 8, &count, &o));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(pointer(file), 1ll << 32);
    // Another handle's lock refuses the bytes it covers and moves nothing.
    ASSERT_TRUE(LockFile(other, 4, 0, 2, 0));
    o = at(0);
    // A non-zero start value shows that the refused read sets the count to 0 itself.
    count = 7;
    EXPECT_FALSE(ReadFile(file, buffer, 10, &count, &o));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_EQ(count, 0u);
    // The refused read moved no bytes, but the pointer did change: it went from 2^32 to the
    // requested offset 0. The refused write at 5 likewise leaves it at 5.
    EXPECT_EQ(pointer(file), 0);
    o = at(5);
    EXPECT_FALSE(WriteFile(file, "x", 1, &count, &o));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    ASSERT_TRUE(UnlockFile(other, 4, 0, 2, 0));
    // An event, or an offset past 2^63 - 1, is refused before anything moves.
    o = at(0);
    o.hEvent = other;
    EXPECT_FALSE(ReadFile(file, buffer, 1, &count, &o));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    o = at(1ull << 63);
    EXPECT_FALSE(WriteFile(file, "x", 1, &count, &o));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The pointer is still 5 from the write refused by the lock. The two calls refused for their
    // arguments asked for offsets 0 and 2^63 and did not set it.
    EXPECT_EQ(pointer(file), 5);
    ASSERT_TRUE(CloseHandle(other));
    ASSERT_TRUE(CloseHandle(file));
    EXPECT_EQ(ReadText(dir.Path("o")), "012abc6789");
}

// A gathered write leaves the file, the pointer and the count exactly as one WriteFile of the
// joined segments would, counted as one write; with the lock check of either regime, a range
// that another handle locked refuses it whole.
TEST(WinFile, GatheredWritesWriteTheJoinedSegments) {
    TempDir dir;
    std::vector<std::string> many;
    // Every seventh piece is empty and the others are 1 to 5 bytes long. Even without the 429
    // empty ones 2571 pieces remain, well above the 1024 buffers that Linux takes in one vectored
    // write.
    for (int i = 0; i < 3000; ++i) many.push_back(i % 7 == 0 ? std::string() : std::string(1 + i % 5, char('a' + i % 26)));
    struct Case {
        const char* name;
        uint32_t at;
        std::vector<std::string> segments;
    };
    const Case cases[] = {
        {"one segment", 0, {"hello"}},
        {"two adjacent pieces", 3, {"abc", "defgh"}},
        {"empty segments among them", 10, {"", "x", "", "", "yz", ""}},
        {"past the end", 5000, {"tail", "end"}},
        {"more segments than one system call takes", 7, many},
        {"nothing at all", 2, {"", ""}},
    };
    // The whole set runs once with the handles as opened and once after UseFileLockTable, since
    // results must not depend on which of the two keeps the locks.
    for (const bool table : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (table ? ", lock table" : ", kernel locks"));
            std::filesystem::remove(dir.Path("g"));
            std::filesystem::remove(dir.Path("w"));
            HANDLE gathered = OpenFile(dir.WPath("g"), RW, SHARE_RW, CREATE_NEW);
            HANDLE single = OpenFile(dir.WPath("w"), RW, SHARE_RW, CREATE_NEW);
            ASSERT_NE(gathered, INVALID_HANDLE_VALUE);
            ASSERT_NE(single, INVALID_HANDLE_VALUE);
            if (table) {
                ASSERT_TRUE(UseFileLockTable(gathered));
            }
            std::vector<FILE_WRITE_SEGMENT> segments;
            std::string joined;
            for (const std::string& piece : c.segments) {
                // An empty piece becomes a null pointer with length 0, which must be accepted; the
                // null pointer with length 3 further down must not. The pointers refer to strings
                // in cases, which outlive the call.
                segments.push_back({piece.empty() ? nullptr : piece.data(), static_cast<DWORD>(piece.size())});
                joined += piece;
            }
            DWORD count = 0;
            // Both files start with the same ten bytes, so bytes outside the written range are
            // compared too. Writing "abc" and "defgh" at 3, for example, gives "012abcdefgh" in
            // both.
            ASSERT_TRUE(WriteFile(gathered, "0123456789", 10, &count, nullptr));
            ASSERT_TRUE(WriteFile(single, "0123456789", 10, &count, nullptr));
            SetFilePointer(gathered, static_cast<LONG>(c.at), nullptr, FILE_BEGIN);
            SetFilePointer(single, static_cast<LONG>(c.at), nullptr, FILE_BEGIN);
            // Reset after the preparing writes so that WriteCalls counts the gathered write alone.
            platform_test::ResetCounters();
            // Shows that the count is written in each case, even when the segments are empty and
            // it must become 0.
            count = 12345;
            ASSERT_TRUE(WriteFileGathered(gathered, segments.data(), static_cast<DWORD>(segments.size()), &count));
            EXPECT_EQ(platform_test::WriteCalls(), 1u);
            EXPECT_EQ(count, joined.size());
            ASSERT_TRUE(WriteFile(single, joined.data(), static_cast<DWORD>(joined.size()), &count, nullptr));
            EXPECT_EQ(SetFilePointer(gathered, 0, nullptr, FILE_CURRENT), c.at + joined.size());
            CloseHandle(gathered);
            CloseHandle(single);
            EXPECT_EQ(ReadText(dir.Path("g")), ReadText(dir.Path("w")));
        }
        // Another handle's lock anywhere in the range refuses the whole write; the pointer stays.
        HANDLE writer = OpenFile(dir.WPath("g"), RW, SHARE_RW);
        HANDLE holder = OpenFile(dir.WPath("g"), RW, SHARE_RW);
        if (table) {
            ASSERT_TRUE(UseFileLockTable(writer) && UseFileLockTable(holder));
        }
        // Locks [8, 10). The write of 10 bytes from 1 covers [1, 11): its first segment [1, 5) is
        // clear of the lock and only later ones meet it. Checking segment by segment would already
        // have written "ABCD".
        ASSERT_TRUE(LockFile(holder, 8, 0, 2, 0));
        const std::string before = ReadText(dir.Path("g"));
        const FILE_WRITE_SEGMENT over[] = {{"ABCD", 4}, {"EFGH", 4}, {"IJ", 2}};
        SetFilePointer(writer, 1, nullptr, FILE_BEGIN);
        DWORD count = 7;
        EXPECT_FALSE(WriteFileGathered(writer, over, 3, &count));
        EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(SetFilePointer(writer, 0, nullptr, FILE_CURRENT), 1u);
        EXPECT_EQ(ReadText(dir.Path("g")), before);
        // Beside the lock it writes.
        SetFilePointer(writer, 10, nullptr, FILE_BEGIN);
        EXPECT_TRUE(WriteFileGathered(writer, over, 3, &count));
        EXPECT_EQ(ReadText(dir.Path("g")).substr(10, 10), "ABCDEFGHIJ");
        CloseHandle(writer);
        CloseHandle(holder);
    }
    // Bad segments and a handle without write access move nothing.
    HANDLE file = OpenFile(dir.WPath("g"), RW, SHARE_RW);
    // The first segment is good and the second is not; the count of 0 shows that the good one is
    // not reported as written on its own.
    const FILE_WRITE_SEGMENT hole[] = {{"ab", 2}, {nullptr, 3}};
    DWORD count = 7;
    EXPECT_FALSE(WriteFileGathered(file, hole, 2, &count));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(WriteFileGathered(file, nullptr, 1, &count));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(file);
    HANDLE reader = OpenFile(dir.WPath("g"), GENERIC_READ, SHARE_RW);
    const FILE_WRITE_SEGMENT two[] = {{"ab", 2}, {"cd", 2}};
    EXPECT_FALSE(WriteFileGathered(reader, two, 2, &count));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(reader);
}

// While changes are tracked (power loss), a gathered write is recorded as one write of its
// joined bytes: a fault plan tears it at a boundary inside its range like a WriteFile.
TEST(WinFile, AGatheredWriteIsOneTrackedWrite) {
    TempDir dir;
    const std::u16string path = dir.WPath("torn");
    // The plan ends the process that performs the write, so it has to run in a child. A plan that
    // did not fire would show as exit code 0 instead of 42.
    Child child([&](Child&) {
        HANDLE file = OpenFile(path, RW, 0, CREATE_NEW);
        platform_test::FaultPlan plan;
        plan.at = 1;
        plan.calls = platform_test::FAULT_WRITE;
        plan.exitCode = 42;
        // Unit 4 times boundary 2 puts the tear at byte 8 of 12. The first two segments hold 7
        // bytes, so it falls one byte into the third, which shows that the tear follows the joined
        // bytes and not the segment borders.
        plan.tornUnit = 4;
        plan.tornBoundary = 2;
        platform_test::SetFaultPlan(plan);
        const FILE_WRITE_SEGMENT segments[] = {{"abc", 3}, {"defg", 4}, {"hijkl", 5}};
        DWORD count;
        WriteFileGathered(file, segments, 3, &count); // lands up to byte 8, then the process ends
        return 0;
    });
    EXPECT_EQ(child.Join(), 42);
    EXPECT_EQ(ReadText(dir.Path("torn")), "abcdefgh");
}

TEST(WinFile, AccessRightsAndHandlesAreChecked) {
    TempDir dir;
    WriteText(dir.Path("a"), "data");
    HANDLE reader = OpenFile(dir.WPath("a"), GENERIC_READ, SHARE_RW);
    HANDLE writer = OpenFile(dir.WPath("a"), GENERIC_WRITE, SHARE_RW);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    char buffer[4];
    DWORD count = 99;
    EXPECT_FALSE(WriteFile(reader, "x", 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(SetEndOfFile(reader));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Flushing needs write access as well, so a read-only handle is refused.
    EXPECT_FALSE(FlushFileBuffers(reader));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ReadFile(writer, buffer, 4, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(reader);
    CloseHandle(writer);
    // The first value was a real handle until the close above, and nothing has been opened since
    // that could reuse it. All three must be refused by each call, including a further
    // CloseHandle.
    for (HANDLE bad : {reader, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        EXPECT_FALSE(ReadFile(bad, buffer, 4, &count, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(GetFileSize(bad, nullptr), INVALID_FILE_SIZE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    EXPECT_FALSE(ReadFile(mutex, buffer, 4, &count, nullptr)); // a handle of another kind
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(mutex);
}

// Handles used in turn by one thread, closed by another and reopened into the same slot:
// every use names the object the handle has at that moment.
TEST(WinFile, HandlesAnswerForTheirCurrentObjectFromEveryThread) {
    TempDir dir;
    std::vector<HANDLE> handles;
    for (int i = 0; i < 40; ++i) { // more handles than a thread remembers, so some share its entries
        const std::string name = "f" + std::to_string(i);
        // Each file holds a different character, from "A" upward, so one byte read through a
        // handle tells which file it reached.
        WriteText(dir.Path(name), std::string(1, static_cast<char>('A' + i)));
        handles.push_back(OpenFile(dir.WPath(name), GENERIC_READ, SHARE_RW));
        ASSERT_NE(handles.back(), INVALID_HANDLE_VALUE);
    }
    // Goes back to the start before reading, because an earlier call on the same handle has moved
    // its pointer past the only byte.
    auto firstByte = [](HANDLE handle, char* byte) {
        LARGE_INTEGER start{};
        DWORD count = 0;
        return SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) && ReadFile(handle, byte, 1, &count, nullptr) &&
               count == 1;
    };
    for (int round = 0; round < 2; ++round) // the second round finds them remembered
        for (size_t i = 0; i < handles.size(); ++i) {
            char byte = 0;
            ASSERT_TRUE(firstByte(handles[i], &byte));
            EXPECT_EQ(byte, static_cast<char>('A' + i));
        }
    const HANDLE closed = handles[17];
    // Closing on another thread means this thread, which has used the handle, does not perform the
    // close itself. The join makes sure the close is complete before the handle is tried again.
    std::thread([closed] { EXPECT_TRUE(CloseHandle(closed)); }).join();
    char byte = 0;
    EXPECT_FALSE(firstByte(closed, &byte));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    WriteText(dir.Path("again"), "z");
    const HANDLE reopened = OpenFile(dir.WPath("again"), GENERIC_READ, SHARE_RW);
    // Fatal on purpose: the checks below mean something only if the same handle value now stands
    // for a different file.
    ASSERT_EQ(reopened, closed); // the freed slot is handed out again
    ASSERT_TRUE(firstByte(reopened, &byte));
    EXPECT_EQ(byte, 'z');
    std::thread([&] {
        char other = 0;
        EXPECT_TRUE(firstByte(reopened, &other));
        EXPECT_EQ(other, 'z');
        // The list still contains the reused value at index 17, so this loop closes the reopened
        // file too and needs no separate call for it.
        for (HANDLE handle : handles) EXPECT_TRUE(CloseHandle(handle));
    }).join();
    // This thread used each of these handles before the other thread closed them, so whatever it
    // remembers about them must no longer count.
    for (HANDLE handle : {handles[0], handles[16], reopened}) {
        EXPECT_FALSE(firstByte(handle, &byte));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST(WinFile, LocksBelongToTheHandle) {
    TempDir dir;
    WriteText(dir.Path("l"), std::string(100, 'a'));
    HANDLE first = OpenFile(dir.WPath("l"), RW, SHARE_RW);
    HANDLE second = OpenFile(dir.WPath("l"), RW, SHARE_RW);
    // Arguments are offset low, offset high, length low, length high, so this locks [10, 30). A
    // range from 29 overlaps it by one byte, and one from 30 only touches it.
    ASSERT_TRUE(LockFile(first, 10, 0, 20, 0));
    // The same handle may not lock an overlapping range; adjacent ranges are fine.
    EXPECT_FALSE(LockFile(first, 29, 0, 5, 0));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_TRUE(LockFile(first, 30, 0, 5, 0));
    // Another handle of the same process is excluded from locking, reading and writing.
    EXPECT_FALSE(LockFile(second, 0, 0, 11, 0));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    char buffer[100];
    DWORD count = 7;
    // The range [0, 100) includes locked bytes, so the whole read is refused; it does not shorten
    // to the ten free bytes, which must be asked for on their own.
    EXPECT_FALSE(ReadFile(second, buffer, 100, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(SetFilePointer(second, 0, nullptr, FILE_CURRENT), 0u); // nothing moved
    EXPECT_TRUE(ReadFile(second, buffer, 10, &count, nullptr));      // the bytes before the lock
    EXPECT_EQ(count, 10u);
    // The holder itself reads and writes its range.
    SetFilePointer(first, 12, nullptr, FILE_BEGIN);
    EXPECT_TRUE(WriteFile(first, "LOCK", 4, &count, nullptr));
    SetFilePointer(first, 0, nullptr, FILE_BEGIN);
    EXPECT_TRUE(ReadFile(first, buffer, 100, &count, nullptr));
    EXPECT_EQ(count, 100u);
    // Unlocking needs exactly a range that the handle holds.
    EXPECT_FALSE(UnlockFile(first, 10, 0, 10, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    EXPECT_FALSE(UnlockFile(second, 10, 0, 20, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    EXPECT_TRUE(UnlockFile(first, 10, 0, 20, 0));
    EXPECT_FALSE(UnlockFile(first, 10, 0, 20, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    EXPECT_TRUE(LockFile(second, 0, 0, 30, 0)); // [30, 35) is still held by the first handle
    EXPECT_FALSE(LockFile(second, 34, 0, 1, 0));
    // Ranges past the end of the file and up to the 64-bit limit work; they do not stop reads.
    EXPECT_TRUE(LockFile(first, 0, 1, 0xFFFFFFFF, 0xFFFFFFFE));
    // The first handle's range starts at 2^32 and ends at 2^64 - 1, so offset 2 * 2^32 lies inside
    // it.
    EXPECT_FALSE(LockFile(second, 0, 2, 1, 0));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    SetFilePointer(second, 30, nullptr, FILE_BEGIN);
    EXPECT_FALSE(ReadFile(second, buffer, 70, &count, nullptr)); // [30, 35) is held
    SetFilePointer(second, 35, nullptr, FILE_BEGIN);
    EXPECT_TRUE(ReadFile(second, buffer, 100, &count, nullptr));
    // The file has 100 bytes, so a read from 35 gets 65. It asks for [35, 135), clear of both
    // locks of the first handle.
    EXPECT_EQ(count, 65u);
    // Closing a handle drops its locks.
    CloseHandle(first);
    EXPECT_TRUE(LockFile(second, 0, 2, 1, 0));
    EXPECT_TRUE(LockFile(second, 30, 0, 5, 0));
    // A range whose end passes 2^64 is invalid.
    EXPECT_FALSE(LockFile(second, 0xFFFFFFFF, 0xFFFFFFFF, 2, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(second);
}

// A handle whose lock check is off moves bytes over another handle's lock; the other handles,
// the handle's own locks and its check once switched on again keep the rules.
TEST(WinFile, ALockCheckSwitchedOffConcernsOnlyItsHandle) {
    TempDir dir;
    WriteText(dir.Path("u"), std::string(64, 'u'));
    HANDLE holder = OpenFile(dir.WPath("u"), RW, SHARE_RW);
    HANDLE unchecked = OpenFile(dir.WPath("u"), RW, SHARE_RW);
    HANDLE checked = OpenFile(dir.WPath("u"), RW, SHARE_RW);
    ASSERT_TRUE(LockFile(holder, 8, 0, 8, 0));
    ASSERT_TRUE(SetFileLockCheck(unchecked, FALSE));
    char buffer[64];
    DWORD count = 0;
    // Both transfers start at 0 and cross the lock on [8, 16): the read covers [0, 32) and the
    // write [0, 16). Only the check decides whether they pass.
    auto transfer = [&](HANDLE file, bool read) {
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        return read ? ReadFile(file, buffer, 32, &count, nullptr) : WriteFile(file, "abcdefghijklmnop", 16, &count, nullptr);
    };
    EXPECT_TRUE(transfer(unchecked, true));
    EXPECT_TRUE(transfer(unchecked, false));
    EXPECT_FALSE(transfer(checked, true));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    // Locking stays mandatory for the unchecked handle, and its own locks stop the others.
    EXPECT_FALSE(LockFile(unchecked, 12, 0, 1, 0));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    ASSERT_TRUE(LockFile(unchecked, 40, 0, 4, 0));
    SetFilePointer(checked, 40, nullptr, FILE_BEGIN);
    EXPECT_FALSE(ReadFile(checked, buffer, 4, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    // The holder's lock has been there all along, so the same read that passed above is refused
    // again as soon as the check is back.
    ASSERT_TRUE(SetFileLockCheck(unchecked, TRUE));
    EXPECT_FALSE(transfer(unchecked, true));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_FALSE(SetFileLockCheck(INVALID_HANDLE_VALUE, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(holder);
    CloseHandle(unchecked);
    CloseHandle(checked);
}

// Locks stay mandatory through each handle's first and last lock, failed attempts and closes.
TEST(WinFile, LocksStayMandatoryThroughEveryFirstAndLastLock) {
    TempDir dir;
    WriteText(dir.Path("c"), std::string(32, 'c'));
    HANDLE holder = OpenFile(dir.WPath("c"), RW, SHARE_RW);
    HANDLE reader = OpenFile(dir.WPath("c"), RW, SHARE_RW);
    char buffer[32];
    DWORD count = 0;
    // Reads one byte at the given offset, so the result tells whether that single byte is locked
    // against the reader.
    auto readAt = [&](LONG offset) {
        SetFilePointer(reader, offset, nullptr, FILE_BEGIN);
        return ReadFile(reader, buffer, 1, &count, nullptr);
    };
    EXPECT_TRUE(readAt(20));
    ASSERT_TRUE(LockFile(holder, 0, 0, 4, 0));
    ASSERT_TRUE(LockFile(holder, 20, 0, 4, 0));
    // Releasing one of two locks must not end checking for the file: byte 0 becomes readable while
    // byte 20 stays refused.
    ASSERT_TRUE(UnlockFile(holder, 0, 0, 4, 0));
    EXPECT_TRUE(readAt(0));
    EXPECT_FALSE(readAt(20)); // one lock left
    ASSERT_TRUE(UnlockFile(holder, 20, 0, 4, 0));
    EXPECT_TRUE(readAt(20));
    // The reader's range from 8 is 2^48 - 1 bytes long and shuts out the holder's one-byte lock.
    // The condition would also be false if the reader's own lock failed; the unlock on the next
    // line shows that it was granted.
    EXPECT_FALSE(LockFile(reader, 8, 0, 0xFFFFFFFF, 0xFFFF) && LockFile(holder, 8, 0, 1, 0));
    EXPECT_TRUE(UnlockFile(reader, 8, 0, 0xFFFFFFFF, 0xFFFF));
    ASSERT_TRUE(LockFile(holder, 8, 0, 1, 0)); // a failed attempt by the holder left nothing behind
    EXPECT_FALSE(readAt(8));
    CloseHandle(holder); // closing with a lock held counts the handle out
    EXPECT_TRUE(readAt(8));
    HANDLE again = OpenFile(dir.WPath("c"), RW, SHARE_RW);
    // A new handle takes its first lock after the count went down through a close, and the reader
    // must be stopped again.
    ASSERT_TRUE(LockFile(again, 8, 0, 1, 0));
    EXPECT_FALSE(readAt(8));
    CloseHandle(again);
    CloseHandle(reader);
}

// The acceptance scenario: a lock held by another process is mandatory for this one.
TEST(WinFile, LocksAreMandatoryAcrossProcesses) {
    TempDir dir;
    WriteText(dir.Path("x"), std::string(64, 'a'));
    const std::u16string path = dir.WPath("x");
    // The lambda returns a different number for each step that fails. The child takes both locks
    // before it signals, so the parent's attempts cannot come too early.
    Child child([&](Child& self) {
        HANDLE file = OpenFile(path, RW, SHARE_RW);
        // The first lock covers [8, 24). The second has a high offset of 4, so it starts at 4 *
        // 2^32, far past the 64 bytes of the file.
        if (!LockFile(file, 8, 0, 16, 0) || !LockFile(file, 0, 4, 100, 0)) return 1;
        self.Signal();
        // The holder reads and writes its own range while the parent is refused.
        char buffer[64];
        DWORD count = 0;
        SetFilePointer(file, 8, nullptr, FILE_BEGIN);
        if (!WriteFile(file, "HOLDER", 6, &count, nullptr)) return 2;
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        if (!ReadFile(file, buffer, 64, &count, nullptr) || count != 64) return 3;
        self.Await();
        if (!UnlockFile(file, 8, 0, 16, 0)) return 4;
        // A second release must fail with ERROR_NOT_LOCKED, which shows that the first one removed
        // the range.
        if (UnlockFile(file, 8, 0, 16, 0) || GetLastError() != ERROR_NOT_LOCKED) return 5;
        self.Signal();
        self.Await(); // killed here, still holding the lock beyond the end of the file
        return 0;
    });
    ASSERT_TRUE(child.Await());
    HANDLE file = OpenFile(path, RW, SHARE_RW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char buffer[64];
    // Filled with a marker so that a refused read that still copied bytes would show.
    memset(buffer, '-', sizeof buffer);
    DWORD count = 99;
    EXPECT_FALSE(ReadFile(file, buffer, 64, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(buffer[0], '-');
    // The write would cover [6, 12). Bytes 6 and 7 are free, but it is refused whole and the
    // pointer stays at 6.
    SetFilePointer(file, 6, nullptr, FILE_BEGIN);
    EXPECT_FALSE(WriteFile(file, "PARENT", 6, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 6u);
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    EXPECT_FALSE(LockFile(file, 20, 0, 1, 0));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_FALSE(LockFile(file, 0, 4, 1, 0)); // the lock beyond the end of the file
    EXPECT_FALSE(UnlockFile(file, 8, 0, 16, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    EXPECT_TRUE(ReadFile(file, buffer, 8, &count, nullptr));
    EXPECT_EQ(count, 8u);
    // Lets the child release its first range. The parent waits for the answer before reading, so
    // the read comes after both the unlock and the child's own write of "HOLDER".
    child.Signal();
    ASSERT_TRUE(child.Await());
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    EXPECT_TRUE(ReadFile(file, buffer, 64, &count, nullptr));
    EXPECT_EQ(std::string(buffer + 8, 6), "HOLDER");
    EXPECT_FALSE(LockFile(file, 0, 4, 1, 0));
    child.Kill();
    EXPECT_EQ(child.Join(), 128 + SIGKILL);
    // Join has seen the process end, so the range it held until it was killed can be taken at
    // once.
    EXPECT_TRUE(LockFile(file, 0, 4, 1, 0)); // the dead process's locks are gone
    CloseHandle(file);
}

TEST(WinFile, ShareModesDecideWhetherASecondOpenSucceeds) {
    struct Case {
        DWORD access1, share1, access2, share2;
        bool opens;
    };
    const DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE,
                SD = FILE_SHARE_DELETE;
    // Two opens go together only if each one's share mode allows the access of the other. A reader
    // sharing only reads stops a writer however much the writer shares, and DELETE needs
    // FILE_SHARE_DELETE from the first. An open with access 0 conflicts with nothing here, even
    // with share mode 0 on both sides.
    const Case cases[] = {
        {R, SR, R, SR, true},
        {R, SR, R, 0, false},
        {R, 0, R, SR, false},
        {R, SR, W, SR | SW, false},
        {R, SR | SW, W, SR, true},
        {W, SR, R, SR, false},
        {W, SR | SW, R, SR | SW, true},
        {RW, SR | SW, RW, SR | SW, true},
        {RW, SR | SW, RW, SR, false},
        {R, SR, DELETE, SR, false},
        {R, SR | SD, DELETE, SR, true},
        {0, 0, RW, 0, true},
        {RW, 0, 0, 0, true},
    };
    TempDir dir;
    WriteText(dir.Path("s"), "s");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2);
        HANDLE first = OpenFile(dir.WPath("s"), c.access1, c.share1);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        HANDLE second = OpenFile(dir.WPath("s"), c.access2, c.share2);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.opens);
        if (!c.opens) {
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        }
        if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
        // Both handles are closed before the next row; one left open would take part in its share
        // check.
        CloseHandle(first);
    }
    // CREATE_ALWAYS on a held file fails without truncating it.
    HANDLE holder = OpenFile(dir.WPath("s"), GENERIC_READ, FILE_SHARE_READ);
    // The content check below would find an empty file if truncation came before the share check.
    EXPECT_EQ(OpenFile(dir.WPath("s"), RW, SHARE_RW, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ReadText(dir.Path("s")), "s");
    CloseHandle(holder);
}

TEST(WinFile, ShareModesHoldAcrossProcessesAndDieWithTheHolder) {
    TempDir dir;
    WriteText(dir.Path("held"), "held");
    const std::u16string path = dir.WPath("held");
    Child child([&](Child& self) {
        // Share mode 0 excludes every access from elsewhere, so the parent's open is refused
        // although it shares everything itself.
        HANDLE file = OpenFile(path, RW, 0);
        if (file == INVALID_HANDLE_VALUE) return 1;
        self.Signal();
        self.Await();
        return 0;
    });
    ASSERT_TRUE(child.Await());
    platform_test::ResetCounters();
    EXPECT_EQ(OpenFile(path, GENERIC_READ, SHARE_RW | FILE_SHARE_DELETE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // One call counts as one attempt: the sharing violation is returned without repeated tries.
    EXPECT_EQ(platform_test::CreateFileAttempts(), 1u);
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileW(path.c_str(), dir.WPath("moved").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(std::filesystem::exists(dir.Path("held")));
    child.Kill();
    child.Join();
    // Join comes first, so the killed process is gone and its share mode must have gone with it,
    // although it did not close the handle.
    HANDLE file = OpenFile(path, RW, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_TRUE(DeleteFileW(path.c_str()));
}

TEST(WinFile, FaultPointEndsTheProcessAfterTheKthWriteOrFlush) {
    TempDir dir;
    const std::u16string path = dir.WPath("fault");
    Child child([&](Child&) {
        HANDLE file = OpenFile(path, RW, 0, CREATE_NEW);
        // Writes and flushes share one count: "1" is the first, the flush the second and "2" the
        // third, after which the process ends with code 42. So "2" is in the file and "3" is not.
        platform_test::SetFaultAfter(3, 42);
        DWORD count;
        WriteFile(file, "1", 1, &count, nullptr);
        FlushFileBuffers(file);
        WriteFile(file, "2", 1, &count, nullptr); // the process ends right after this one
        WriteFile(file, "3", 1, &count, nullptr);
        return 0;
    });
    EXPECT_EQ(child.Join(), 42);
    EXPECT_EQ(ReadText(dir.Path("fault")), "12");

    // The child counted in its own process; this resets the parent's counters before its calls.
    platform_test::ResetCounters();
    HANDLE file = OpenFile(path, RW, 0);
    DWORD count;
    WriteFile(file, "x", 1, &count, nullptr);
    // A write of zero bytes still counts as a write call, hence 2 below.
    WriteFile(file, "y", 0, &count, nullptr);
    FlushFileBuffers(file);
    EXPECT_EQ(platform_test::WriteCalls(), 2u);
    EXPECT_EQ(platform_test::FlushCalls(), 1u);
    EXPECT_EQ(platform_test::CreateFileAttempts(), 1u);
    CloseHandle(file);
}

TEST(WinFile, FileTimesRoundTrip) {
    TempDir dir;
    HANDLE file = OpenFile(dir.WPath("t"), RW, 0, CREATE_NEW);
    // The low half comes first in FILETIME. The two times differ in both halves, so mixing up
    // access and write time, or high and low, would show.
    FILETIME written = {0x12345670, 0x01D00000}, access = {0x76543210, 0x01C00000}, zero = {0, 0};
    ASSERT_TRUE(SetFileTime(file, nullptr, &access, &written));
    ASSERT_TRUE(SetFileTime(file, nullptr, &zero, nullptr)); // zero and null change nothing
    FILETIME creation, gotAccess, gotWritten;
    ASSERT_TRUE(GetFileTime(file, &creation, &gotAccess, &gotWritten));
    EXPECT_EQ(gotWritten.dwHighDateTime, written.dwHighDateTime);
    EXPECT_EQ(gotWritten.dwLowDateTime, written.dwLowDateTime);
    EXPECT_EQ(gotAccess.dwHighDateTime, access.dwHighDateTime);
    EXPECT_EQ(gotAccess.dwLowDateTime, access.dwLowDateTime);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // Only the high halves are compared; one step of them is 2^32 units of 100 ns, about 429
    // seconds, so this is a coarse upper limit.
    EXPECT_LE(creation.dwHighDateTime, now.dwHighDateTime);
    // The top bit of the high half is set, which makes the time negative when read as a signed
    // 64-bit value.
    FILETIME invalid = {0, 0x80000000u};
    EXPECT_FALSE(SetFileTime(file, nullptr, nullptr, &invalid));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(file);
}

TEST(WinFile, FileInformationNamesTheFile) {
    TempDir dir;
    HANDLE first = OpenFile(dir.WPath("a"), RW, SHARE_RW, CREATE_NEW);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(first, "12345", 5, &written, nullptr));
    // A hard link is a second name of the same file and raises its link count to 2. The symbolic
    // link is a file of its own that the open follows, so it leads to the same identity without
    // being counted.
    ASSERT_EQ(link(dir.Path("a").c_str(), dir.Path("b").c_str()), 0);
    ASSERT_EQ(symlink(dir.Path("a").c_str(), dir.Path("c").c_str()), 0);
    HANDLE byLink = OpenFile(dir.WPath("b"), GENERIC_READ, SHARE_RW, OPEN_EXISTING);
    HANDLE bySymlink = OpenFile(dir.WPath("c"), GENERIC_READ, SHARE_RW, OPEN_EXISTING);
    HANDLE other = OpenFile(dir.WPath("d"), RW, SHARE_RW, CREATE_NEW);
    BY_HANDLE_FILE_INFORMATION a{}, b{}, c{}, d{};
    ASSERT_TRUE(GetFileInformationByHandle(first, &a));
    ASSERT_TRUE(GetFileInformationByHandle(byLink, &b));
    ASSERT_TRUE(GetFileInformationByHandle(bySymlink, &c));
    ASSERT_TRUE(GetFileInformationByHandle(other, &d));
    // A file is identified by the volume serial number and both halves of the index together; the
    // index alone is unique only within one volume.
    auto same = [](const BY_HANDLE_FILE_INFORMATION& x, const BY_HANDLE_FILE_INFORMATION& y) {
        return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
               x.nFileIndexLow == y.nFileIndexLow;
    };
    EXPECT_TRUE(same(a, b));
    EXPECT_TRUE(same(a, c));
    EXPECT_FALSE(same(a, d));
    EXPECT_EQ(a.nNumberOfLinks, 2u);
    EXPECT_EQ(a.nFileSizeLow, 5u);
    EXPECT_EQ(a.nFileSizeHigh, 0u);
    EXPECT_EQ(d.nFileSizeLow, 0u);
    EXPECT_EQ(a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    FILETIME lastWrite;
    ASSERT_TRUE(GetFileTime(first, nullptr, nullptr, &lastWrite));
    EXPECT_EQ(a.ftLastWriteTime.dwLowDateTime, lastWrite.dwLowDateTime);
    EXPECT_EQ(a.ftLastWriteTime.dwHighDateTime, lastWrite.dwHighDateTime);
    EXPECT_FALSE(GetFileInformationByHandle(first, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    for (HANDLE h : {first, byLink, bySymlink, other}) CloseHandle(h);
    // The structure still holds the earlier answer, so the refusal has to be read from the result
    // and the last error.
    EXPECT_FALSE(GetFileInformationByHandle(first, &a));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
