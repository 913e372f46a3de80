// Hostile and damaged archives: names that try to leave the target folder, planted links,
// truncated, random and padded files, recovery, limits and failed adds.
#include "archive_test_util.h"

#include "archive/archive_state.h"
#include "zlib_work.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <functional>
#include <map>

using namespace archive_test;
using packwell::Put16;
using packwell::Put32;

namespace {

// Every path below root, to see that nothing appeared.
std::vector<std::string> Contents(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(root)) out.push_back(item.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// An archive of our own with text and random entries, and its bytes.
std::string MakeOwnArchive(const ScratchDir& dir, const std::string& name) {
    CPackwell archive;
    const auto path = U16(dir / name);
    EXPECT_EQ(archive.CreateArchive(path.c_str()), 0u);
    const std::string text = TextData(40000);
    const std::string random = RandomData(3000, 3);
    EXPECT_EQ(archive.AddFile(Bytes("text.txt"), Bytes(text), static_cast<long long>(text.size()), nullptr),
              0u);
    EXPECT_EQ(
        archive.AddFile(Bytes("random.bin"), Bytes(random), static_cast<long long>(random.size()), nullptr),
        0u);
    EXPECT_EQ(archive.AddFile(Bytes("last.txt"), Bytes("last"), 4, nullptr), 0u);
    archive.CloseArchive();
    return ReadFile(dir / name);
}

// Raw deflate data of count zero bytes.
std::string DeflatedZeros(size_t count) {
    const std::string zeros(count, '\0');
    std::string out(compressBound(static_cast<uLong>(count)) + 64, '\0');
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(count);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// One record of a hand-made archive.
struct RawEntry {
    std::string name;
    uint32_t offset;
    uint32_t compressed;
    uint32_t size;
    uint32_t crc;
    uint16_t method;
    uint16_t flags;
};

std::string LocalHeader(const RawEntry& e, uint16_t extraLength = 0) {
    unsigned char local[30] = {};
    Put32(local, 0x04034b50u);
    Put16(local + 4, 20);
    Put16(local + 6, e.flags);
    Put16(local + 8, e.method);
    Put16(local + 12, 0x21);
    Put32(local + 14, e.crc);
    Put32(local + 18, e.compressed);
    Put32(local + 22, e.size);
    Put16(local + 26, static_cast<uint16_t>(e.name.size()));
    Put16(local + 28, extraLength);
    return std::string(reinterpret_cast<const char*>(local), 30) + e.name;
}

// The central directory of the entries and the end record, for a directory at offset.
std::string DirectoryOf(const std::vector<RawEntry>& entries, size_t offset) {
    std::string directory;
    for (const RawEntry& e : entries) {
        unsigned char central[46] = {};
        Put32(central, 0x02014b50u);
        Put16(central + 4, 20);
        Put16(central + 6, 20);
        Put16(central + 8, e.flags);
        Put16(central + 10, e.method);
        Put16(central + 14, 0x21);
        Put32(central + 16, e.crc);
        Put32(central + 20, e.compressed);
        Put32(central + 24, e.size);
        Put16(central + 28, static_cast<uint16_t>(e.name.size()));
        Put32(central + 42, e.offset);
        directory.append(reinterpret_cast<const char*>(central), 46).append(e.name);
    }
    unsigned char end[22] = {};
    Put32(end, 0x06054b50u);
    Put16(end + 8, static_cast<uint16_t>(entries.size()));
    Put16(end + 10, static_cast<uint16_t>(entries.size()));
    Put32(end + 12, static_cast<uint32_t>(directory.size()));
    Put32(end + 16, static_cast<uint32_t>(offset));
    return directory + std::string(reinterpret_cast<const char*>(end), 22);
}

uint32_t CrcOf(const std::string& data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const unsigned char*>(data.data()), static_cast<uInt>(data.size())));
}

// Archives whose entries share their bytes.  "same": every central record names one local
// header and its stream of 1 MiB of zeros.  "nested": stacked local headers, each entry's data
// running over the headers after it to the end of the one stream.  "stretched": the sizes in the
// directory fit, but the first entry's own local header has an extra field that moves its data
// into the second entry.
std::string OverlappingArchive(const std::string& kind) {
    const std::string kernel = DeflatedZeros(0x100000);
    const uint32_t crc = CrcOf(std::string(0x100000, '\0'));
    std::vector<RawEntry> entries;
    std::string body;
    if (kind == "same") {
        RawEntry e{"zeros", 0, static_cast<uint32_t>(kernel.size()), 0x100000, crc, 8, 0};
        body = LocalHeader(e) + kernel;
        for (int i = 0; i < 200; ++i) {
            e.name = "copy" + std::to_string(i);
            entries.push_back(e);
        }
    } else if (kind == "nested") {
        const int count = 100;
        std::vector<std::string> headers;
        size_t total = 0;
        for (int i = 0; i < count; ++i) total += 30 + ("n" + std::to_string(i)).size();
        size_t offset = 0;
        for (int i = 0; i < count; ++i) {
            RawEntry e{"n" + std::to_string(i), static_cast<uint32_t>(offset), 0, 0x100000, crc, 8, 0};
            e.compressed = static_cast<uint32_t>(total + kernel.size() - offset - 30 - e.name.size());
            body += LocalHeader(e);
            offset += 30 + e.name.size();
            entries.push_back(e);
        }
        body += kernel;
    } else {
        const std::string first = "first entry data";
        const std::string second = "second entry";
        RawEntry a{"a", 0, static_cast<uint32_t>(first.size()), static_cast<uint32_t>(first.size()),
                   CrcOf(first), 0, 0};
        body = LocalHeader(a, 8) + first;
        RawEntry b{"b", static_cast<uint32_t>(body.size()), static_cast<uint32_t>(second.size()),
                   static_cast<uint32_t>(second.size()), CrcOf(second), 0, 0};
        body += LocalHeader(b) + second;
        entries = {a, b};
    }
    return body + DirectoryOf(entries, body.size());
}

// An archive of hand-made entries, each with its data as it is stored.
std::string RawArchive(std::vector<std::pair<RawEntry, std::string>> entries) {
    std::string body;
    std::vector<RawEntry> records;
    for (auto& [entry, data] : entries) {
        entry.offset = static_cast<uint32_t>(body.size());
        entry.compressed = static_cast<uint32_t>(data.size());
        body += LocalHeader(entry) + data;
        records.push_back(entry);
    }
    return body + DirectoryOf(records, body.size());
}

RawEntry Stored(const std::string& name, const std::string& data) {
    return {name, 0, 0, static_cast<uint32_t>(data.size()), CrcOf(data), 0, 0};
}

// Files that once made recovery work without bound.  "huge": an entry with a data descriptor
// whose stream of zeros expands past 4 GiB from about 4 MB.  "disagreeing": an entry without a
// descriptor whose stream of zeros expands to 3.6 GiB from about 3.6 MB, with sizes in its
// header that the data does not have.  "claims": 300 stored entries whose headers all claim
// the rest of the file (wrong checksums, and junk after their data), before 1 MiB of junk.
std::string SlowRecoveryFile(const std::string& kind) {
    if (kind == "huge" || kind == "disagreeing") {
        const bool huge = kind == "huge";
        // Full flushes make the 64 MiB pieces independent, so that one can be repeated.
        const std::string zeros(64 << 20, '\0');
        std::string piece(1 << 20, '\0');
        z_stream stream{};
        deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        stream.avail_in = static_cast<uInt>(zeros.size());
        stream.next_out = reinterpret_cast<Bytef*>(piece.data());
        stream.avail_out = static_cast<uInt>(piece.size());
        deflate(&stream, Z_FULL_FLUSH);
        piece.resize(stream.total_out);
        deflateEnd(&stream);
        RawEntry e{kind, 0, huge ? 0u : 1u, huge ? 0u : 1u, 0, 8, huge ? uint16_t{0x0008} : uint16_t{0}};
        std::string file = LocalHeader(e);
        for (int i = 0; i < (huge ? 65 : 58); ++i) file += piece;
        return file + std::string("\x03\x00", 2) + std::string(16, 'D');
    }
    std::string file;
    const std::string data = "0123456789abcdef";
    const size_t junk = 1 << 20;
    const size_t count = 300;
    const size_t entrySize = 30 + 4 + data.size();
    const size_t fileSize = count * entrySize + junk;
    for (size_t i = 0; i < count; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "s%03zu", i);
        RawEntry e = Stored(name, data);
        // The recorded end lies in the junk, 100 bytes before the end of the file.
        e.crc ^= 1;
        e.compressed = e.size = static_cast<uint32_t>(fileSize - 100 - (i * entrySize + 34));
        file += LocalHeader(e) + data;
    }
    return file + std::string(junk, 'J');
}

// A stored zip archive; names are taken as given.
std::string BuildArchive(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::pair<RawEntry, std::string>> raw;
    for (const auto& [name, content] : entries) raw.emplace_back(Stored(name, content), content);
    return RawArchive(raw);
}

// Every file and link below root with its content (a link with its target).
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string key = fs::relative(item.path(), root).string();
        if (item.is_symlink()) {
            out[key] = "link to " + fs::read_symlink(item.path()).string();
        } else if (item.is_regular_file()) {
            out[key] = ReadFile(item.path());
        } else {
            out[key] = "folder";
        }
    }
    return out;
}

// A hostile archive or call: `prepare` lays out files under the work folder (the archive is
// work/evil.zip) and under the outside folder, `act` answers a code.  Nothing outside may
// change, and nothing in the work folder either unless `writes` says so.
struct HostileCase {
    const char* label;
    std::function<void(const fs::path& work, const fs::path& outside)> prepare;
    std::function<uint32_t(const fs::path& work)> act;
    uint32_t expected;
    bool writes;
    // When set, the bytes zlib expands and checksums stay below this many times the archive's size.
    uint64_t workFactor = 0;
};

void RunHostileCases(const std::vector<HostileCase>& cases) {
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        const fs::path work = dir / "work";
        const fs::path outside = dir / "outside";
        fs::create_directories(work);
        fs::create_directories(outside);
        WriteFile(outside / "victim.txt", "victim");
        c.prepare(work, outside);
        const auto outsideBefore = Snapshot(outside);
        const auto workBefore = Snapshot(work);
        ResetZlibWork();
        EXPECT_EQ(c.act(work), c.expected);
        if (c.workFactor != 0) {
            EXPECT_LE(ZlibWork(), c.workFactor * fs::file_size(work / "evil.zip"));
        }
        EXPECT_EQ(Snapshot(outside), outsideBefore);
        if (!c.writes) {
            EXPECT_EQ(Snapshot(work), workBefore);
        }
    }
}

uint32_t ExtractAll(const fs::path& work, const fs::path& target, bool recover = false) {
    CPackwell archive;
    const uint32_t result = archive.OpenArchive(U16(work / "evil.zip").c_str(), recover);
    if (result != 0) return result;
    return archive.Extract(U16(target).c_str(), true);
}

} // namespace

TEST(ZipHostile, HostileArchivesAndCallsTouchNothingElse) {
    const auto addItself = [](const std::string& path) {
        return [path](const fs::path& work) {
            CPackwell archive;
            EXPECT_EQ(archive.OpenArchive(U16(work / "evil.zip").c_str(), false), 0u);
            return archive.AddFile(Bytes("itself"), U16(work / path).c_str(), nullptr);
        };
    };
    const auto plain = [](const fs::path& work, const fs::path&) {
        WriteFile(work / "evil.zip", BuildArchive({{"a.txt", "a"}}));
        fs::create_hard_link(work / "evil.zip", work / "hard.zip");
        fs::create_symlink(work / "evil.zip", work / "soft.zip");
    };
    const auto overlapping = [](const std::string& kind) {
        return [kind](const fs::path& work, const fs::path&) { WriteFile(work / "evil.zip", OverlappingArchive(kind)); };
    };
    const auto open = [](bool recover) {
        return [recover](const fs::path& work) {
            CPackwell archive;
            return archive.OpenArchive(U16(work / "evil.zip").c_str(), recover);
        };
    };
    const auto extractAll = [](bool recover) {
        return [recover](const fs::path& work) { return ExtractAll(work, work, recover); };
    };
    const auto archiveOf = [](std::vector<std::pair<RawEntry, std::string>> entries) {
        return [entries](const fs::path& work, const fs::path& outside) {
            WriteFile(work / "evil.zip", RawArchive(entries));
            WriteFile(work / "existing.txt", "previous content");
            fs::create_hard_link(outside / "victim.txt", work / "linked.txt");
            fs::create_hard_link(work / "evil.zip", work / "alias.zip");
        };
    };
    RawEntry encrypted = Stored("existing.txt", "secret");
    encrypted.flags = 1;
    RawEntry bzip2 = Stored("existing.txt", "BZh9");
    bzip2.method = 12;
    RawEntry corrupt = Stored("existing.txt", std::string(40, 'x'));
    corrupt.method = 8;
    corrupt.size = 1000;
    const auto slow = [](const std::string& kind) {
        return [kind](const fs::path& work, const fs::path&) { WriteFile(work / "evil.zip", SlowRecoveryFile(kind)); };
    };
    const auto recoveredCount = [](const fs::path& work) {
        CPackwell archive;
        const uint32_t result = archive.OpenArchive(U16(work / "evil.zip").c_str(), true);
        return result != 0 ? result : static_cast<uint32_t>(List(archive).size());
    };
    RunHostileCases({
        {"recovery of an entry expanding past 4 GiB", slow("huge"), recoveredCount, 0, false, 4},
        {"recovery of headers that claim the rest of the file", slow("claims"), recoveredCount, 300, false, 4},
        // Recovered with the local header's checksum, without expanding the data.
        {"recovery of an entry expanding a thousand times", slow("disagreeing"), recoveredCount, 1, false, 4},
        {"an entry with the archive's own name", archiveOf({{Stored("evil.zip", "replaced"), "replaced"}}),
         extractAll(false), 32, false},
        {"an entry with the name of a hard link of the archive",
         archiveOf({{Stored("alias.zip", "replaced"), "replaced"}}), extractAll(false), 32, false},
        {"an encrypted entry over an existing file", archiveOf({{encrypted, "secret"}}), extractAll(false),
         ZLIB(-3), false},
        {"an unknown method over an existing file", archiveOf({{bzip2, "BZh9"}}), extractAll(false), ZLIB(-3),
         false},
        {"corrupt data over an existing file", archiveOf({{corrupt, std::string(40, 'x')}}), extractAll(false),
         ZLIB(-3), false},
        {"a planted hard link to a file outside", archiveOf({{Stored("linked.txt", "replaced"), "replaced"}}),
         extractAll(false), 0, true},
        {"entries sharing one stream", overlapping("same"), open(false), 180, false},
        {"entries sharing one stream, recovered", overlapping("same"), extractAll(true), 0, true},
        {"entries nested in each other", overlapping("nested"), open(false), 180, false},
        {"an entry stretched into the next", overlapping("stretched"), extractAll(false), ZLIB(-3), false},
        {"adding the archive to itself", plain, addItself("evil.zip"), 32, false},
        {"adding the archive through a hard link", plain, addItself("hard.zip"), 32, false},
        {"adding the archive through a symbolic link", plain, addItself("soft.zip"), 32, false},
    });
}

TEST(ZipHostile, TraversalNamesWriteNothingOutsideTheFolder) {
    ScratchDir dir;
    const fs::path sandbox = dir / "sandbox";
    const fs::path target = sandbox / "target";
    fs::create_directories(target);
    const char* const names[] = {
        "../x", "/abs/x", "a\\..\\..\\x", "C:\\x", "c:x",          "\\x",       "a/./b",    "a//b",
        "",     "./x",    "..",           "a/..",  "ok/..\\..\\x", "tab\tname", "bell\x07", "del\x7f",
    };
    for (const char* name : names) {
        SCOPED_TRACE(std::string("name '") + name + "'");
        const fs::path zipPath = dir / "evil.zip";
        // A harmless entry first: a refused archive writes nothing at all, not even it.
        WriteFile(zipPath, BuildArchive({{"harmless.txt", "fine"}, {name, "escaped"}}));
        const auto before = Contents(sandbox);
        CPackwell archive;
        ASSERT_EQ(archive.OpenArchive(U16(zipPath).c_str(), false), 0u);
        EXPECT_EQ(archive.Extract(U16(target).c_str(), true), 87u);
        ASSERT_EQ(archive.MoveToFile(Bytes(name)), 0u);
        EXPECT_EQ(archive.Extract(U16(target).c_str(), false), 87u);
        EXPECT_EQ(Contents(sandbox), before);
        EXPECT_FALSE(fs::exists(dir / "x"));
        EXPECT_FALSE(fs::exists("/abs/x"));
    }
}

TEST(ZipHostile, PlantedLinksAreNotFollowed) {
    ScratchDir dir;
    const fs::path outside = dir / "outside";
    const fs::path target = dir / "target";
    fs::create_directories(outside);
    fs::create_directories(target);
    WriteFile(outside / "victim.txt", "original");
    fs::create_symlink(outside, target / "link-dir");
    fs::create_symlink(outside / "victim.txt", target / "link-file");
    const std::pair<std::string, std::string> cases[] = {
        {"link-dir/victim.txt", "through a folder link"},
        {"link-file", "through a file link"},
        {"link-dir/new.txt", "new file through a folder link"},
        {"link-dir/", ""},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        const fs::path zipPath = dir / "links.zip";
        WriteFile(zipPath, BuildArchive({{name, content}}));
        CPackwell archive;
        ASSERT_EQ(archive.OpenArchive(U16(zipPath).c_str(), false), 0u);
        const uint32_t result = archive.Extract(U16(target).c_str(), true);
        if (name != "link-dir/") {
            EXPECT_NE(result, 0u);
        }
        EXPECT_EQ(ReadFile(outside / "victim.txt"), "original");
        EXPECT_FALSE(fs::exists(outside / "new.txt"));
        EXPECT_TRUE(fs::is_symlink(target / "link-file"));
    }
}

TEST(ZipHostile, DamagedFilesFailWithCodes) {
    ScratchDir dir;
    const std::string good = MakeOwnArchive(dir, "good.zip");
    const fs::path bad = dir / "bad.zip";
    // Every truncation fails cleanly, or opens with entries that extract or fail with a code.
    // Without recovery only a cut in the end record still opens: the directory is whole.
    const size_t endRecord = good.size() - 22;
    for (size_t length = 0; length < good.size();
         length += (length < 64 || length + 30 > good.size() ? 1 : 97)) {
        SCOPED_TRACE(length);
        WriteFile(bad, good.substr(0, length));
        for (bool recover : {false, true}) {
            CPackwell archive;
            const uint32_t result = archive.OpenArchive(U16(bad).c_str(), recover);
            if (!recover && length < endRecord + 4) {
                EXPECT_NE(result, 0u);
            }
            if (result != 0) continue;
            for (uint32_t r = archive.MoveFirst(); r == 0; r = archive.MoveNext()) {
                std::string content;
                const uint32_t extracted = ExtractCurrent(archive, &content);
                EXPECT_TRUE(extracted == 0 || extracted == ZLIB(-3) || extracted == ZLIB(-5)) << extracted;
            }
        }
    }
    // Random bytes, and random bytes after a local header signature.
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        std::string noise = RandomData(200 + seed * 37, seed);
        if (seed % 2 == 0) noise.replace(0, 4, "PK\x03\x04");
        WriteFile(bad, noise);
        CPackwell archive;
        EXPECT_NE(archive.OpenArchive(U16(bad).c_str(), false), 0u);
        if (archive.OpenArchive(U16(bad).c_str(), true) == 0) {
            for (uint32_t r = archive.MoveFirst(); r == 0; r = archive.MoveNext()) {
                std::string content;
                EXPECT_NE(ExtractCurrent(archive, &content), 0u);
            }
        }
    }
    // Bytes after the end record: 38, with or without recovery.
    WriteFile(bad, good + "trailing");
    CPackwell archive;
    EXPECT_EQ(archive.OpenArchive(U16(bad).c_str(), false), 38u);
    EXPECT_EQ(archive.OpenArchive(U16(bad).c_str(), true), 38u);
}

TEST(ZipHostile, CorruptEntryDataIsDetected) {
    ScratchDir dir;
    const std::string good = MakeOwnArchive(dir, "good.zip");
    const fs::path bad = dir / "bad.zip";
    struct Case {
        const char* label;
        size_t offset;
        std::string bytes;
    };
    // Offsets into the first (deflated) entry and the second (stored) one.
    const size_t secondLocal = good.find("PK\x03\x04", 4);
    ASSERT_NE(secondLocal, std::string::npos);
    const Case cases[] = {
        {"deflated data", 30 + 8 + 100, "\xff\xff\xff\xff"},
        {"stored data", secondLocal + 30 + 10 + 50, "XXXX"},
        {"local signature", 0, "QK"},
        {"local name length", 26, "\xff\x7f"},
        {"central CRC-32", good.find("PK\x01\x02") + 16, "\x01\x02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string bytes = good;
        bytes.replace(c.offset, c.bytes.size(), c.bytes);
        WriteFile(bad, bytes);
        CPackwell archive;
        ASSERT_EQ(archive.OpenArchive(U16(bad).c_str(), false), 0u);
        uint32_t worst = 0;
        for (uint32_t r = archive.MoveFirst(); r == 0; r = archive.MoveNext()) {
            std::string content;
            const uint32_t result = ExtractCurrent(archive, &content);
            if (result != 0) worst = result;
        }
        EXPECT_NE(worst, 0u);
        EXPECT_TRUE(static_cast<int32_t>(worst) < 0) << worst;
    }
    // zlib's own text explains a stream it cannot read.
    {
        std::string bytes = good;
        bytes[30 + 8] = '\xff'; // first block: final, of the reserved type
        WriteFile(bad, bytes);
        CPackwell archive;
        ASSERT_EQ(archive.OpenArchive(U16(bad).c_str(), false), 0u);
        std::string content;
        EXPECT_EQ(ExtractCurrent(archive, &content), ZLIB(-3));
        EXPECT_STREQ(archive.GetLastMessage(), "invalid block type");
    }
    // A central record whose sizes differ for a stored entry, or point past the directory.
    std::string bytes = good;
    const size_t central = good.find("PK\x01\x02");
    const size_t secondCentral = good.find("PK\x01\x02", central + 4);
    bytes.replace(secondCentral + 24, 4, std::string("\x00\x10\x00\x00", 4));
    WriteFile(bad, bytes);
    CPackwell archive;
    ASSERT_EQ(archive.OpenArchive(U16(bad).c_str(), false), 0u);
    ASSERT_EQ(archive.MoveToFile(Bytes("random.bin")), 0u);
    std::vector<unsigned char> buffer(0x1000);
    EXPECT_EQ(archive.Extract(buffer.data(), 0x1000, nullptr), ZLIB(-3));
    EXPECT_EQ(archive.Extract(U16(dir / "out").c_str(), false), ZLIB(-3));
}

TEST(ZipHostile, RecoveryRebuildsTheEntries) {
    ScratchDir dir;
    const std::string good = MakeOwnArchive(dir, "good.zip");
    const size_t central = good.find("PK\x01\x02");
    const fs::path bad = dir / "bad.zip";
    // The directory is lost; junk stands in its place.
    WriteFile(bad, good.substr(0, central) + "garbage that is no directory at all");
    CPackwell archive;
    EXPECT_EQ(archive.OpenArchive(U16(bad).c_str(), false), 180u);
    ASSERT_EQ(archive.OpenArchive(U16(bad).c_str(), true), 0u);
    const auto listed = List(archive);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, "text.txt");
    EXPECT_EQ(listed[1].name, "random.bin");
    EXPECT_EQ(listed[2].name, "last.txt");
    ASSERT_EQ(archive.MoveToFile(Bytes("text.txt")), 0u);
    std::string content;
    ASSERT_EQ(ExtractCurrent(archive, &content), 0u);
    EXPECT_TRUE(content == TextData(40000));
    // Adding repairs the archive: the junk is overwritten by the new directory.
    ASSERT_EQ(archive.AddFile(Bytes("more.txt"), Bytes("more"), 4, nullptr), 0u);
    ASSERT_EQ(archive.OpenArchive(U16(bad).c_str(), false), 0u);
    EXPECT_EQ(List(archive).size(), 4u);
}

TEST(ZipHostile, RecoveryFindsEntriesAtAnyOffset) {
    ScratchDir dir;
    const std::string good = MakeOwnArchive(dir, "good.zip");
    const size_t second = good.find("PK\x03\x04", 4);
    const size_t third = good.find("PK\x03\x04", second + 4);
    const size_t central = good.find("PK\x01\x02");
    // Junk of odd lengths between the entries, and no directory.
    const std::string damaged = good.substr(0, second) + "junk!" + good.substr(second, third - second) +
                                "xyz" + good.substr(third, central - third);
    const fs::path bad = dir / "bad.zip";
    WriteFile(bad, damaged);
    CPackwell archive;
    ASSERT_EQ(archive.OpenArchive(U16(bad).c_str(), true), 0u);
    const auto listed = List(archive);
    ASSERT_EQ(listed.size(), 3u);
    const std::string expected[] = {TextData(40000), RandomData(3000, 3), "last"};
    ASSERT_EQ(archive.MoveFirst(), 0u);
    for (const std::string& content : expected) {
        std::string extracted;
        ASSERT_EQ(ExtractCurrent(archive, &extracted), 0u);
        EXPECT_TRUE(extracted == content);
        archive.MoveNext();
    }
}

TEST(ZipHostile, RecoveryFindsDataDescribedEntries) {
    REQUIRE_TOOL(ZIP);
    REQUIRE_TOOL(PYTHON);
    ScratchDir dir;
    fs::create_directories(dir / "src");
    const std::string text = TextData(30000);
    const std::string random = RandomData(5000, 11);
    WriteFile(dir / "src" / "text.txt", text);
    WriteFile(dir / "src" / "random.bin", random);
    const std::string python = std::string(PYTHON) + " -c \"import zipfile, sys\n"
                                                     "with zipfile.ZipFile(sys.stdout.buffer, 'w') as z:\n"
                                                     "    z.write('text.txt'); z.write('random.bin')\"";
    // Written to a pipe, both tools put the sizes in descriptors after the data: zip deflates,
    // Python stores.
    const std::string writers[] = {std::string(ZIP) + " -q - text.txt random.bin", python};
    for (const std::string& writer : writers) {
        SCOPED_TRACE(writer);
        const fs::path zipPath = dir / "streamed.zip";
        ASSERT_EQ(Shell("cd " + Quote(dir / "src") + " && " + writer + " | cat > " + Quote(zipPath)), 0);
        std::string bytes = ReadFile(zipPath);
        const size_t central = bytes.find("PK\x01\x02");
        ASSERT_NE(central, std::string::npos);
        WriteFile(zipPath, bytes.substr(0, central));
        CPackwell archive;
        EXPECT_EQ(archive.OpenArchive(U16(zipPath).c_str(), false), 180u);
        ASSERT_EQ(archive.OpenArchive(U16(zipPath).c_str(), true), 0u);
        const auto listed = List(archive);
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0].size, 30000);
        EXPECT_EQ(listed[1].size, 5000);
        std::string content;
        ASSERT_EQ(archive.MoveFirst(), 0u);
        ASSERT_EQ(ExtractCurrent(archive, &content), 0u);
        EXPECT_TRUE(content == text);
        ASSERT_EQ(archive.MoveNext(), 0u);
        ASSERT_EQ(ExtractCurrent(archive, &content), 0u);
        EXPECT_TRUE(content == random);
        // An add writes a directory over the descriptors' tail: the archive opens normally.
        ASSERT_EQ(archive.AddFile(Bytes("added"), Bytes("added"), 5, nullptr), 0u);
        ASSERT_EQ(archive.OpenArchive(U16(zipPath).c_str(), false), 0u);
        EXPECT_EQ(List(archive).size(), 3u);
    }
}

TEST(ZipHostile, LimitsAreRefusedBeforeAnythingIsWritten) {
    ScratchDir dir;
    const fs::path zipPath = dir / "limits.zip";
    CPackwell archive;
    ASSERT_EQ(archive.CreateArchive(U16(zipPath).c_str()), 0u);
    ASSERT_EQ(archive.AddFile(Bytes("first"), Bytes("1"), 1, nullptr), 0u);
    const std::string before = ReadFile(zipPath);
    const std::string longName(65536, 'n');
    EXPECT_EQ(archive.AddFile(Bytes(longName), Bytes("x"), 1, nullptr), 87u);
    EXPECT_EQ(archive.AddFile(nullptr, Bytes("x"), 1, nullptr), 87u);
    EXPECT_EQ(archive.AddFile(Bytes("negative"), Bytes("x"), -1, nullptr), 87u);
    // The data is never touched when the length is refused.
    const unsigned char small[1] = {0};
    EXPECT_EQ(archive.AddFile(Bytes("huge"), small, 1LL << 32, nullptr), 223u);
    const fs::path sparse = dir / "sparse.bin";
    WriteFile(sparse, "");
    fs::resize_file(sparse, uint64_t{1} << 32);
    EXPECT_EQ(archive.AddFile(Bytes("huge-file"), U16(sparse).c_str(), nullptr), 223u);
    EXPECT_EQ(ReadFile(zipPath), before);
    EXPECT_EQ(List(archive).size(), 1u);

    // Zip64 markers in a central record cannot be represented: refused, also with recovery.
    std::string marked = BuildArchive({{"a", "abc"}});
    const size_t record = marked.find("PK\x01\x02");
    marked.replace(record + 20, 4, "\xff\xff\xff\xff");
    const fs::path zip64 = dir / "zip64.zip";
    WriteFile(zip64, marked);
    CPackwell other;
    EXPECT_EQ(other.OpenArchive(U16(zip64).c_str(), false), 180u);
    EXPECT_EQ(other.OpenArchive(U16(zip64).c_str(), true), 180u);

    // An archive of 65535 entries takes no further one.
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 65535; ++i) entries.emplace_back(std::to_string(i), "");
    WriteFile(zipPath, BuildArchive(entries));
    const std::string full = ReadFile(zipPath);
    ASSERT_EQ(archive.OpenArchive(U16(zipPath).c_str(), false), 0u);
    EXPECT_EQ(archive.AddFile(Bytes("one-more"), Bytes("x"), 1, nullptr), 223u);
    EXPECT_TRUE(ReadFile(zipPath) == full);
}

TEST(ZipHostile, FailedAddLeavesAValidArchive) {
    ScratchDir dir;
    const fs::path zipPath = dir / "failed.zip";
    CPackwell archive;
    ASSERT_EQ(archive.CreateArchive(U16(zipPath).c_str()), 0u);
    ASSERT_EQ(archive.AddFile(Bytes("kept.txt"), Bytes("kept"), 4, nullptr), 0u);
    ASSERT_EQ(archive.AddArchiveComment(Bytes("comment")), 0u);
    const std::string before = ReadFile(zipPath);
    // A source whose third MiB another handle has locked fails after two chunks were written.
    const fs::path source = dir / "source.bin";
    WriteFile(source, TextData(3 * 0x100000));
    HANDLE holder =
        CreateFileW(U16(source).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(LockFile(holder, 2 * 0x100000 + 10, 0, 1, 0));
    EXPECT_EQ(archive.AddFile(Bytes("locked.bin"), U16(source).c_str(), nullptr), 33u);
    CloseHandle(holder);
    // The old directory is back in place and the file ends after it.
    EXPECT_TRUE(ReadFile(zipPath) == before);
    EXPECT_EQ(List(archive).size(), 1u);
    ASSERT_EQ(archive.AddFile(Bytes("next.txt"), Bytes("next"), 4, nullptr), 0u);
    CPackwell reopened;
    ASSERT_EQ(reopened.OpenArchive(U16(zipPath).c_str(), false), 0u);
    const auto listed = List(reopened);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].name, "next.txt");
    std::string content;
    ASSERT_EQ(reopened.MoveToFile(Bytes("next.txt")), 0u);
    ASSERT_EQ(ExtractCurrent(reopened, &content), 0u);
    EXPECT_EQ(content, "next");
}

// One entry nested 8000 folders deep is extracted in time linear in its name (each level is
// made and entered once); a name longer than the longest path Windows takes is refused with
// the library's code for bad names, before anything is written.
TEST(ZipHostile, DeepNamesAreExtractedOnceAndLongNamesRefused) {
    ScratchDir dir;
    const fs::path target = dir / "target";
    fs::create_directories(target);
    std::string deep;
    for (int i = 0; i < 8000; ++i) deep += "d/";
    const fs::path zipPath = dir / "deep.zip";
    WriteFile(zipPath, BuildArchive({{deep + "leaf.txt", "deep"}, {deep + "e/", ""}}));
    {
        CPackwell archive;
        ASSERT_EQ(archive.OpenArchive(U16(zipPath).c_str(), false), 0u);
        EXPECT_EQ(archive.Extract(U16(target).c_str(), true), 0u);
    }
    // Paths this deep are past what path-based calls take: walk down one level at a time.
    int fd = open(target.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 8000 && fd >= 0; ++i) {
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    struct stat st;
    EXPECT_EQ(fstatat(fd, "leaf.txt", &st, 0), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(fstatat(fd, "e", &st, 0), 0);
    close(fd);
    EXPECT_EQ(std::system(("rm -rf '" + target.string() + "'").c_str()), 0);

    fs::create_directories(target);
    const std::string longest = std::string(32767 - 4, 'n') + ".txt";
    WriteFile(zipPath, BuildArchive({{"harmless.txt", "fine"}, {longest + "x", "long"}}));
    CPackwell archive;
    ASSERT_EQ(archive.OpenArchive(U16(zipPath).c_str(), false), 0u);
    EXPECT_EQ(archive.Extract(U16(target).c_str(), true), 87u);
    EXPECT_TRUE(fs::is_empty(target));
}
