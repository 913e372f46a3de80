// Zip archives written and read by the library itself: round trips, the bytes written,
// navigation, details, comments, messages and the life cycle of the object.
#include "archive_test_util.h"

#include "archive/archive_state.h"

#include <cstring>

using namespace archive_test;

namespace {

// One entry to write and what must come back. `fromFile` picks which AddFile overload supplies the
// bytes, and `expectDeflated` decides whether the listed compressed size has to be below the
// original size or equal to it. Names must stay distinct without regard to letter case, because
// RoundTrip looks entries up with MoveToFile, which stops at the first match. They also become
// file names on disk.
struct Source {
    std::string name;
    std::string content;
    bool fromFile;
    bool expectDeflated;
};

// Adds every source, reopens the archive and checks what it lists and what it extracts.
void RoundTrip(const ScratchDir& dir, const std::vector<Source>& sources) {
    const auto path = U16(dir / "round.zip");
    // The odd second is deliberate input for the time check further down: zip times count in steps
    // of two seconds, so 31 is kept as 15 and read back as 30.
    const FILETIME stamp = MakeFileTime(2021, 6, 15, 13, 45, 31);
    {
        // The writing object ends with this block, so the checks below run on a second object that
        // knows just what is on disk.
        CPackwell archive;
        ASSERT_EQ(archive.CreateArchive(path.c_str()), 0u);
        for (const Source& s : sources) {
            if (s.fromFile) {
                const auto file = dir / ("src-" + s.name);
                WriteFile(file, s.content);
                ASSERT_EQ(archive.AddFile(Bytes(s.name), U16(file).c_str(), &stamp), 0u) << s.name;
            } else {
                ASSERT_EQ(archive.AddFile(Bytes(s.name), Bytes(s.content),
                                          static_cast<long long>(s.content.size()), &stamp),
                          0u)
                    << s.name;
            }
        }
    }
    CPackwell archive(path.c_str());
    const std::vector<Listed> listed = List(archive);
    // Has to stop the function on a mismatch, since the loop indexes `listed` by the positions of
    // `sources`.
    ASSERT_EQ(listed.size(), sources.size());
    // The time comes back to the even second below.
    const uint64_t expectedTime = Ticks(stamp) - 10000000u;
    // Entries are compared by position, which also checks that the listing keeps the order in
    // which they were added.
    for (size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(sources[i].name);
        EXPECT_EQ(listed[i].name, sources[i].name);
        EXPECT_EQ(listed[i].size, static_cast<long long>(sources[i].content.size()));
        EXPECT_EQ(listed[i].time, expectedTime);
        if (sources[i].expectDeflated) {
            // Strictly smaller, so an entry that was merely stored fails here; in the other branch
            // equal sizes mean stored, and an empty entry passes as 0 == 0.
            EXPECT_LT(listed[i].compressed, listed[i].size);
        } else {
            EXPECT_EQ(listed[i].compressed, listed[i].size);
        }
        // Sets the current entry for the three buffer extractions that follow. They depend on
        // extraction leaving the position where it is.
        ASSERT_EQ(archive.MoveToFile(Bytes(sources[i].name)), 0u);
        std::string content;
        ASSERT_EQ(ExtractCurrent(archive, &content), 0u);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of content.
        EXPECT_TRUE(content == sources[i].content);
        // Exactly the size fits; one byte less is refused with 24.
        std::vector<unsigned char> exact(sources[i].content.size() + 1);
        // The vector is one byte longer than the content so that data() is a real pointer for an
        // empty entry too. The size passed is still the exact one: ten bytes of content give a
        // vector of 11 and a size of 10.
        const auto size = static_cast<long long>(sources[i].content.size());
        EXPECT_EQ(archive.Extract(exact.data(), size, nullptr), 0u);
        // An empty entry has no size one below its own; it would pass -1, which is a different
        // case.
        if (size > 0) {
            EXPECT_EQ(archive.Extract(exact.data(), size - 1, nullptr), 24u);
        }
    }
    // Files extracted to a folder match too.
    ASSERT_EQ(archive.Extract(U16(dir / "out").c_str(), true), 0u);
    for (const Source& s : sources) EXPECT_TRUE(ReadFile(dir / "out" / s.name) == s.content) << s.name;
}

} // namespace

TEST(ZipArchive, RoundTripOfBuffersAndFiles) {
    ScratchDir dir;
    const std::string tenDistinct = "0123456789";
    // Ten distinct digits cannot shrink: a fixed Huffman block needs 3 + 10 * 8 + 7 = 90 bits,
    // which is 12 bytes, so the entry must be stored. Empty content is tried from a buffer and
    // from a file.
    std::vector<Source> sources = {
        {"empty.bin", "", false, false},
        {"ten.bin", tenDistinct, false, false},
        {"text.txt", TextData(100 * 1000), false, true},
        {"zero-file", "", true, false},
    };
    const size_t MiB = 0x100000;
    // One byte below 1 MiB, exactly on it, twice it and one byte past that, so code that reads
    // files in MiB pieces meets a short, a full and a nearly empty last piece.
    const std::pair<const char*, size_t> sizes[] = {
        {"mib-1", MiB - 1}, {"mib", MiB}, {"2mib", 2 * MiB}, {"2mib+1", 2 * MiB + 1}};
    uint32_t seed = 1;
    for (const auto& [label, size] : sizes) {
        sources.push_back({std::string("text-") + label, TextData(size), true, true});
        // Random bytes do not compress, so these files must end up stored at their exact size
        // however many pieces they are read in. The seed moves on for each file.
        sources.push_back({std::string("random-") + label, RandomData(size, seed++), true, false});
    }
    RoundTrip(dir, sources);
}

TEST(ZipArchive, WritesTheRecordsByteForByte) {
    ScratchDir dir;
    const auto path = U16(dir / "layout.zip");
    // An even second, so the time fits the two-second field without rounding.
    const FILETIME stamp = MakeFileTime(2004, 2, 29, 23, 59, 58);
    CPackwell archive;
    ASSERT_EQ(archive.CreateArchive(path.c_str()), 0u);
    // A new archive is the 22-byte end record alone.
    std::string bytes = ReadFile(dir / "layout.zip");
    ASSERT_EQ(bytes.size(), 22u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x05\x06", 4));
    // The remaining 18 bytes are disk numbers, entry counts, directory size and offset, and
    // comment length; with no entries and no comment they are zero.
    EXPECT_EQ(bytes.substr(4), std::string(18, '\0'));

    // The file is read back below while the archive is still open, so each call has to leave a
    // complete archive on disk before it returns.
    ASSERT_EQ(archive.AddFile(Bytes("ab"), Bytes("0123456789"), 10, &stamp), 0u);
    const std::string text = TextData(5000);
    ASSERT_EQ(archive.AddFile(Bytes("t"), Bytes(text), static_cast<long long>(text.size()), &stamp), 0u);
    ASSERT_EQ(archive.AddArchiveComment(Bytes("hi")), 0u);
    bytes = ReadFile(dir / "layout.zip");
    // The pointers below point into `bytes`, so the string must not be changed or reassigned until
    // the last check.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    using packwell::Get16;
    using packwell::Get32;
    // Hours start at bit 11, minutes at bit 5, and seconds are halved: 47104 + 1888 + 29 = 49021.
    // The date counts years from 1980 at bit 9 and months at bit 5: 12288 + 64 + 29 = 12381.
    const uint16_t dosTime = 23 * 2048 + 59 * 32 + 29;
    const uint16_t dosDate = (2004 - 1980) * 512 + 2 * 32 + 29;
    // Stored entry.
    EXPECT_EQ(Get32(b), 0x04034b50u);
    // Version needed to extract, times ten: 1.0 is enough for a stored entry, while the deflated
    // one below asks for 2.0.
    EXPECT_EQ(Get16(b + 4), 10);
    EXPECT_EQ(Get16(b + 6), 0);
    EXPECT_EQ(Get16(b + 8), 0);
    EXPECT_EQ(Get16(b + 10), dosTime);
    EXPECT_EQ(Get16(b + 12), dosDate);
    EXPECT_EQ(Get32(b + 14), 0xA684C7C6u); // CRC-32 of "0123456789"
    EXPECT_EQ(Get32(b + 18), 10u);
    EXPECT_EQ(Get32(b + 22), 10u);
    EXPECT_EQ(Get16(b + 26), 2);
    EXPECT_EQ(Get16(b + 28), 0);
    EXPECT_EQ(bytes.substr(30, 12), "ab0123456789");
    // Deflated entry.
    const unsigned char* second = b + 42;
    // The second header starts at 42, which is the 30-byte header, the 2-byte name and 10 bytes of
    // data.
    EXPECT_EQ(Get32(second), 0x04034b50u);
    EXPECT_EQ(Get16(second + 4), 20);
    EXPECT_EQ(Get16(second + 8), 8);
    // The deflated length is taken from the header rather than fixed here, so the test does not
    // depend on the exact output of zlib. Every later offset builds on it, and a wrong value would
    // make the directory signature check fail.
    const uint32_t compressed = Get32(second + 18);
    EXPECT_EQ(Get32(second + 22), 5000u);
    // Central directory.
    const size_t directory = 42 + 31 + compressed;
    // The 31 in the directory offset is the second local header with its one-letter name.
    const unsigned char* c = b + directory;
    EXPECT_EQ(Get32(c), 0x02014b50u);
    EXPECT_EQ(Get16(c + 4), 10);
    EXPECT_EQ(Get16(c + 6), 10);
    EXPECT_EQ(Get16(c + 8), 0);
    EXPECT_EQ(Get16(c + 10), 0);
    EXPECT_EQ(Get16(c + 12), dosTime);
    EXPECT_EQ(Get16(c + 14), dosDate);
    EXPECT_EQ(Get32(c + 16), 0xA684C7C6u);
    EXPECT_EQ(Get16(c + 28), 2);
    // Extra field length, comment length, starting disk and both attribute fields are zero, so
    // nothing follows the name in this record.
    EXPECT_EQ(Get16(c + 30), 0);
    EXPECT_EQ(Get16(c + 32), 0);
    EXPECT_EQ(Get16(c + 34), 0);
    EXPECT_EQ(Get16(c + 36), 0);
    EXPECT_EQ(Get32(c + 38), 0u);
    // Offset of the entry's local header; the first entry starts the file.
    EXPECT_EQ(Get32(c + 42), 0u);
    // A central record is 46 bytes plus its name, so this one takes 48 and the next, with a
    // one-letter name, 47.
    const unsigned char* c2 = c + 48;
    EXPECT_EQ(Get32(c2), 0x02014b50u);
    EXPECT_EQ(Get16(c2 + 4), 20);
    EXPECT_EQ(Get16(c2 + 6), 20);
    EXPECT_EQ(Get16(c2 + 10), 8);
    EXPECT_EQ(Get32(c2 + 42), 42u);
    // End record with the comment; the file ends right after it.
    const unsigned char* e = c2 + 47;
    EXPECT_EQ(Get32(e), 0x06054b50u);
    EXPECT_EQ(Get16(e + 4), 0);
    EXPECT_EQ(Get16(e + 6), 0);
    EXPECT_EQ(Get16(e + 8), 2);
    EXPECT_EQ(Get16(e + 10), 2);
    EXPECT_EQ(Get32(e + 12), 48u + 47u);
    EXPECT_EQ(Get32(e + 16), directory);
    EXPECT_EQ(Get16(e + 20), 2);
    // 95 bytes of directory, 22 of end record and 2 of comment. With the 73 bytes before the
    // deflated data, the file is 192 bytes plus the compressed length.
    EXPECT_EQ(bytes.size(), directory + 95 + 22 + 2);
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "hi");
}

TEST(ZipArchive, NavigationAndDetails) {
    ScratchDir dir;
    const auto path = U16(dir / "nav.zip");
    CPackwell archive;
    EXPECT_STREQ(archive.GetLastMessage(), "No available error message");
    // Moving on an object that has nothing open answers 2, the same code as an open archive
    // without entries, whereas asking for details answers 6. A caller cannot tell the two states
    // apart by the result of a move.
    EXPECT_EQ(archive.MoveFirst(), 2u);
    EXPECT_EQ(archive.GetFileDetails(nullptr, nullptr, nullptr, nullptr, nullptr), 6u);
    EXPECT_STREQ(archive.GetLastMessage(), "archive is not currently open");

    ASSERT_EQ(archive.CreateArchive(path.c_str()), 0u);
    ASSERT_EQ(archive.CloseArchive(), 0u);
    ASSERT_EQ(archive.OpenArchive(path.c_str(), false), 0u);
    EXPECT_EQ(archive.MoveFirst(), 2u);
    EXPECT_EQ(archive.MoveNext(), 2u);

    // The first and last names differ just in letter case and both are accepted. Their order
    // matters below: one shows which match a lookup returns, the other is where a failed lookup
    // ends.
    for (const char* name : {"Alpha.txt", "beta/Gamma.TXT", "alpha.txt"}) {
        ASSERT_EQ(
            archive.AddFile(Bytes(name), Bytes(name), static_cast<long long>(std::strlen(name)), nullptr),
            0u);
    }
    // Reopens without closing first; this also puts the position back on the first entry.
    ASSERT_EQ(archive.OpenArchive(path.c_str(), false), 0u);
    const unsigned char* name = nullptr;
    const unsigned char* comment = nullptr;
    // Opening makes the first entry current.
    ASSERT_EQ(archive.GetFileDetails(&name, &comment, nullptr, nullptr, nullptr), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(name), "Alpha.txt");
    EXPECT_STREQ(reinterpret_cast<const char*>(comment), "");
    // Names compare without regard to letter case; the first match wins.
    ASSERT_EQ(archive.MoveToFile(Bytes("BETA/gamma.txt")), 0u);
    ASSERT_EQ(archive.GetFileDetails(&name, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(name), "beta/Gamma.TXT");
    // The search starts from the beginning and not from the current entry: standing on the second
    // entry, it returns the first, `Alpha.txt`, although `alpha.txt` comes next.
    ASSERT_EQ(archive.MoveToFile(Bytes("ALPHA.TXT")), 0u);
    ASSERT_EQ(archive.GetFileDetails(&name, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(name), "Alpha.txt");
    // An unknown name leaves the last entry current.
    EXPECT_EQ(archive.MoveToFile(Bytes("missing")), 2u);
    ASSERT_EQ(archive.GetFileDetails(&name, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(name), "alpha.txt");
    // Moving past the end fails without losing the position, so the last entry can still be read
    // afterwards.
    EXPECT_EQ(archive.MoveNext(), 2u);
    ASSERT_EQ(archive.GetFileDetails(&name, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(name), "alpha.txt");
    // Adding an existing name appends a second entry.
    ASSERT_EQ(archive.AddFile(Bytes("Alpha.txt"), Bytes("x"), 1, nullptr), 0u);
    EXPECT_EQ(List(archive).size(), 4u);
    // Closing releases everything.
    EXPECT_EQ(archive.CloseArchive(), 0u);
    EXPECT_EQ(archive.MoveFirst(), 2u);
    EXPECT_STREQ(archive.GetLastMessage(), "No available error message");
}

TEST(ZipArchive, EntryTimes) {
    ScratchDir dir;
    const auto path = U16(dir / "times.zip");
    CPackwell archive;
    ASSERT_EQ(archive.CreateArchive(path.c_str()), 0u);
    struct Case {
        FILETIME given;
        FILETIME expected;
    };
    // The year has seven bits counted from 1980, so 1980 + 127 = 2107 is the last one. 1970 would
    // need -10 and 2108 would need 128, and both would wrap to a wrong year if they were not
    // clamped. Inside the range an odd second is rounded down.
    const Case cases[] = {
        {MakeFileTime(1999, 12, 31, 23, 59, 59), MakeFileTime(1999, 12, 31, 23, 59, 58)},
        // Dates outside the fields' range are clamped into it.
        {MakeFileTime(1970, 1, 1, 0, 0, 0), MakeFileTime(1980, 1, 1, 0, 0, 0)},
        {MakeFileTime(1601, 1, 2, 0, 0, 0), MakeFileTime(1980, 1, 1, 0, 0, 0)},
        {MakeFileTime(2108, 1, 1, 0, 0, 0), MakeFileTime(2107, 12, 31, 23, 59, 58)},
        {MakeFileTime(2107, 12, 31, 23, 59, 59), MakeFileTime(2107, 12, 31, 23, 59, 58)},
        {MakeFileTime(2000, 2, 29, 12, 0, 1), MakeFileTime(2000, 2, 29, 12, 0, 0)},
    };
    // The counter gives each entry its own name; the results are matched by position, with the
    // file's entry last.
    int i = 0;
    for (const Case& c : cases) {
        const std::string name = "t" + std::to_string(i++);
        ASSERT_EQ(archive.AddFile(Bytes(name), Bytes("x"), 1, &c.given), 0u);
    }
    // A file added without a time takes the source's last-write time.
    const auto source = dir / "source.txt";
    WriteFile(source, "content");
    const uint64_t written = LastWriteSeconds(source);
    ASSERT_EQ(archive.AddFile(Bytes("from-file"), U16(source).c_str(), nullptr), 0u);
    ASSERT_EQ(archive.OpenArchive(path.c_str(), false), 0u);
    const std::vector<Listed> listed = List(archive);
    ASSERT_EQ(listed.size(), std::size(cases) + 1);
    for (size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(listed[k].time, Ticks(cases[k].expected)) << k;
    // Integer division drops an odd second: 1001 / 2 * 2 is 1000. The factor turns seconds into
    // the 100-nanosecond ticks of a FILETIME.
    EXPECT_EQ(listed.back().time, written / 2 * 2 * 10000000ull);
}

TEST(ZipArchive, CurrentTimesAreUniversalInEveryZone) {
    ScratchDir dir;
    const char* const saved = std::getenv("TZ");
    // The text is copied because setenv may invalidate what getenv returned; afterwards `saved`
    // serves just to tell whether the variable was set.
    const std::string savedZone = saved != nullptr ? saved : "";
    for (const char* zone : {"Europe/Berlin", "America/New_York", "UTC"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        // Makes the C library take up the new zone before any time is converted.
        tzset();
        // to_string on a character gives its code, so the files are `now-69.zip`, `now-65.zip` and
        // `now-85.zip`. Zones added here need a first letter of their own, or CreateArchive finds
        // an existing file and answers 80.
        const auto path = dir / (std::string("now-") + std::to_string(zone[0]) + ".zip");
        const auto source = dir / "fresh.txt";
        WriteFile(source, "fresh");
        FILETIME now{};
        // Taken after the source is written and before the entries are added, so the file's time
        // can lie slightly before it and the buffer's time slightly after.
        GetSystemTimeAsFileTime(&now);
        CPackwell archive;
        ASSERT_EQ(archive.CreateArchive(U16(path).c_str()), 0u);
        ASSERT_EQ(archive.AddFile(Bytes("file"), U16(source).c_str(), nullptr), 0u);
        ASSERT_EQ(archive.AddFile(Bytes("buffer"), Bytes("buffer"), 6, nullptr), 0u);
        const std::vector<Listed> listed = List(archive);
        ASSERT_EQ(listed.size(), 2u);
        // Both are the current universal time to the even second.
        const uint64_t twoSeconds = 20000000u;
        for (const Listed& entry : listed) {
            SCOPED_TRACE(entry.name);
            EXPECT_LE(entry.time, Ticks(now) + twoSeconds);
            // Four seconds cover the rounding down by up to two seconds plus the time the steps
            // take. Local time stored by mistake would be off by whole hours in the first two
            // zones. The allowance is added on the left, so nothing unsigned is subtracted.
            EXPECT_GE(entry.time + 2 * twoSeconds, Ticks(now));
        }
    }
    // An unset variable is not the same as an empty one, so it is removed rather than set to "".
    if (saved != nullptr) {
        setenv("TZ", savedZone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(ZipArchive, CommentsAndPassword) {
    ScratchDir dir;
    const auto path = U16(dir / "comment.zip");
    CPackwell archive;
    EXPECT_EQ(archive.AddArchiveComment(Bytes("x")), 6u);
    ASSERT_EQ(archive.CreateArchive(path.c_str()), 0u);
    ASSERT_EQ(archive.AddFile(Bytes("a"), Bytes("abc"), 3, nullptr), 0u);
    ASSERT_EQ(archive.AddArchiveComment(Bytes("a rather long archive comment")), 0u);
    // A shorter comment after a longer one: the file has to shrink, or the rest of the old text
    // would stay behind the new end.
    ASSERT_EQ(archive.AddArchiveComment(Bytes("short")), 0u);
    EXPECT_EQ(archive.AddArchivePassword(Bytes("secret")), 0u);
    EXPECT_EQ(archive.AddArchivePassword(nullptr), 0u);
    // One more than the 16-bit length field can hold. The refused call must leave the earlier
    // comment in place, which the bytes read below confirm.
    const std::string tooLong(65536, 'c');
    EXPECT_EQ(archive.AddArchiveComment(Bytes(tooLong)), 87u);
    ASSERT_EQ(archive.OpenArchive(path.c_str(), false), 0u);
    EXPECT_EQ(List(archive).size(), 1u);
    const std::string bytes = ReadFile(dir / "comment.zip");
    // The two length bytes, low byte first, and then the text. The explicit 7 is needed because
    // the literal contains a zero byte, at which the string would otherwise end.
    EXPECT_EQ(bytes.substr(bytes.size() - 7), std::string("\x05\x00short", 7));
    // The comment survives further adds, and nothing is encrypted with the password.
    ASSERT_EQ(archive.AddArchivePassword(Bytes("pw")), 0u);
    ASSERT_EQ(archive.AddFile(Bytes("b"), Bytes("def"), 3, nullptr), 0u);
    const std::string after = ReadFile(dir / "comment.zip");
    EXPECT_EQ(after.substr(after.size() - 5), "short");
    // The add made the archive longer, so its new entry is selected by name before the extraction.
    ASSERT_EQ(archive.MoveToFile(Bytes("b")), 0u);
    std::string content;
    EXPECT_EQ(ExtractCurrent(archive, &content), 0u);
    EXPECT_EQ(content, "def");
}

TEST(ZipArchive, OpenAndCreateResults) {
    ScratchDir dir;
    const auto path = U16(dir / "a.zip");
    CPackwell archive;
    // A null or empty path is a bad argument, 87, while a well-formed path to a file that does not
    // exist gives 2.
    EXPECT_EQ(archive.OpenArchive(nullptr, false), 87u);
    EXPECT_EQ(archive.OpenArchive(u"", false), 87u);
    EXPECT_EQ(archive.CreateArchive(nullptr), 87u);
    EXPECT_EQ(archive.OpenArchive(U16(dir / "missing.zip").c_str(), false), 2u);
    ASSERT_EQ(archive.CreateArchive(path.c_str()), 0u);
    // An existing file is refused and not overwritten. The failed call also closes the archive
    // this object had open, which is why the calls after it answer 6.
    EXPECT_EQ(archive.CreateArchive(path.c_str()), 80u);
    // Nothing is open after a failed call.
    EXPECT_EQ(archive.AddFile(Bytes("x"), Bytes("x"), 1, nullptr), 6u);
    unsigned char buffer[4];
    EXPECT_EQ(archive.Extract(buffer, 4, nullptr), 6u);
    EXPECT_EQ(archive.Extract(U16(dir / "out").c_str(), true), 6u);
    // An empty file and a file of another kind are no archives.
    WriteFile(dir / "empty", "");
    EXPECT_EQ(archive.OpenArchive(U16(dir / "empty").c_str(), false), 180u);
    EXPECT_EQ(archive.OpenArchive(U16(dir / "empty").c_str(), true), 180u);
    WriteFile(dir / "text", TextData(1000));
    EXPECT_EQ(archive.OpenArchive(U16(dir / "text").c_str(), true), 180u);
    // The constructor opens an archive when given a path.
    CPackwell opened(path.c_str());
    // A constructor returns no code, so the next call shows whether it worked: 0 here, and 6 for
    // the object given a missing file.
    EXPECT_EQ(opened.AddFile(Bytes("x"), Bytes("x"), 1, nullptr), 0u);
    CPackwell closed(U16(dir / "missing.zip").c_str());
    EXPECT_EQ(closed.AddFile(Bytes("x"), Bytes("x"), 1, nullptr), 6u);
}

TEST(ZipArchive, MovingHandsOverTheArchive) {
    ScratchDir dir;
    const auto path = U16(dir / "move.zip");
    CPackwell first;
    ASSERT_EQ(first.CreateArchive(path.c_str()), 0u);
    ASSERT_EQ(first.AddFile(Bytes("a"), Bytes("abc"), 3, nullptr), 0u);
    CPackwell second(std::move(first));
    // The moved-from object is closed but usable.
    EXPECT_EQ(first.MoveFirst(), 2u);
    EXPECT_EQ(first.AddFile(Bytes("b"), Bytes("b"), 1, nullptr), 6u);
    // The new owner goes on with the open archive without reopening it.
    EXPECT_EQ(second.AddFile(Bytes("b"), Bytes("def"), 3, nullptr), 0u);
    CPackwell third;
    ASSERT_EQ(third.CreateArchive(U16(dir / "other.zip").c_str()), 0u);
    // The target already has another archive open. After the assignment it lists the two entries
    // of the moved one, so its own archive has been replaced.
    third = std::move(second);
    EXPECT_EQ(List(third).size(), 2u);
    EXPECT_EQ(second.MoveFirst(), 2u);
    // The same file is opened a second time while `third` still holds it, so an open archive must
    // not lock out another reader. Both list the same two entries.
    ASSERT_EQ(first.OpenArchive(path.c_str(), false), 0u);
    EXPECT_EQ(List(first).size(), 2u);
}

TEST(ZipArchive, ExtractionToFilesCreatesFolders) {
    ScratchDir dir;
    const auto path = U16(dir / "tree.zip");
    // An even second, so the files' time can be compared exactly.
    const FILETIME stamp = MakeFileTime(2010, 3, 4, 5, 6, 8);
    CPackwell archive;
    ASSERT_EQ(archive.CreateArchive(path.c_str()), 0u);
    // Backslash and slash both separate folders, even mixed in one name; a trailing slash stands
    // for a folder without data; and the last name holds a UTF-8 letter.
    const std::pair<const char*, const char*> entries[] = {
        {"top.txt", "top"},      {"sub\\inner\\deep.txt", "deep"}, {"folder/", ""},
        {"mixed/a\\b.txt", "b"}, {"caf\xc3\xa9.txt", "utf8"},
    };
    for (const auto& [name, content] : entries) {
        ASSERT_EQ(archive.AddFile(Bytes(name), Bytes(content), static_cast<long long>(std::strlen(content)),
                                  &stamp),
                  0u);
    }
    // None of these three levels exists yet, so extraction has to create the target itself as well
    // as the folders inside it.
    const fs::path out = dir / "not" / "yet" / "there";
    ASSERT_EQ(archive.Extract(U16(out).c_str(), true), 0u);
    EXPECT_EQ(ReadFile(out / "top.txt"), "top");
    EXPECT_EQ(ReadFile(out / "sub" / "inner" / "deep.txt"), "deep");
    EXPECT_TRUE(fs::is_directory(out / "folder"));
    EXPECT_EQ(ReadFile(out / "mixed" / "a" / "b.txt"), "b");
    EXPECT_EQ(ReadFile(out / "caf\xc3\xa9.txt"), "utf8");
    // The files carry the entries' time.
    EXPECT_EQ(LastWriteSeconds(out / "top.txt") * 10000000ull, Ticks(stamp));
    // A target that cannot be created ends the extraction with its error.
    fs::create_directories(dir / "blocked" / "top.txt");
    // A folder stands where the first entry's file should go, which gives 5.
    EXPECT_EQ(archive.Extract(U16(dir / "blocked").c_str(), true), 5u);
    EXPECT_STREQ(archive.GetLastMessage(), "unknown error code");
    // One entry alone, over an existing longer file.
    WriteFile(out / "top.txt", "a much longer previous content");
    // With `false` just the current entry is extracted, so the position has to be on `top.txt`
    // first.
    ASSERT_EQ(archive.MoveFirst(), 0u);
    ASSERT_EQ(archive.Extract(U16(out).c_str(), false), 0u);
    // The 3 bytes must be the whole file; without cutting the old one, the rest of the longer text
    // would follow them.
    EXPECT_EQ(ReadFile(out / "top.txt"), "top");
}
