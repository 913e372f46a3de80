// Zip archives exchanged with Debian's zip and unzip and with Python's zipfile.
#include "archive_test_util.h"

#include <cstring>

using namespace archive_test;

namespace {

// A small tree with text, random and empty files, a subfolder and an empty folder.
void MakeTree(const fs::path& root) {
    // create_directories also makes root and sub, so callers may pass a path that does not exist
    // yet.
    fs::create_directories(root / "sub" / "deeper");
    fs::create_directories(root / "empty-folder");
    WriteFile(root / "a.txt", TextData(20000));
    WriteFile(root / "empty.txt", "");
    // Random bytes hardly shrink under deflate, and 70000 of them are more than the 65535 that one
    // stored deflate block can hold, so the entry's data spans several blocks.
    WriteFile(root / "sub" / "random.bin", RandomData(70000, 7));
    WriteFile(root / "sub" / "deeper" / "small.txt", "small\n");
}

// Runs diff -r, which names differing files as well as files and folders present on one side only,
// even empty folders. Callers must therefore first remove from the source whatever the archive
// does not carry. Since stderr is merged in, a missing folder also shows up as output, and the
// EXPECT puts the differences in the test log.
bool SameTree(const fs::path& a, const fs::path& b) {
    std::string output;
    const int status = Shell("diff -r " + Quote(a) + " " + Quote(b) + " 2>&1", &output);
    EXPECT_EQ(output, "");
    return status == 0;
}

// Opens an archive made by another tool, lists it and extracts it whole.
uint32_t OpenAndExtract(const fs::path& archivePath, const fs::path& out,
                        std::vector<Listed>* listed = nullptr) {
    // Returns the first non-zero code. If opening fails, listed stays untouched and nothing is
    // extracted.
    CPackwell archive;
    uint32_t result = archive.OpenArchive(U16(archivePath).c_str(), false);
    if (result != 0) return result;
    if (listed != nullptr) *listed = List(archive);
    return archive.Extract(U16(out).c_str(), true);
}

// Takes the archive and the output folder as arguments. testzip reads every entry, checks its CRC
// and returns the first bad name, which ends the script with status 1. Parent folders are made for
// each file, because an archive need not hold entries for them.
const char* const PY_TEST_AND_DUMP = R"(
import sys, zipfile, os
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
if bad is not None:
    print('bad entry', bad); sys.exit(1)
out = sys.argv[2]
for info in z.infolist():
    path = os.path.join(out, info.filename)
    if info.filename.endswith('/'):
        os.makedirs(path, exist_ok=True); continue
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, 'wb').write(z.read(info))
)";

} // namespace

TEST(ZipInterop, OurArchivesPassUnzipAndPython) {
    REQUIRE_TOOL(UNZIP);
    REQUIRE_TOOL(PYTHON);
    ScratchDir dir;
    const fs::path src = dir / "src";
    MakeTree(src);
    // The sizes are 2097169 and 1048579 bytes, so copying in 1 MiB blocks ends with a short block
    // of 17 or 3 bytes.
    WriteFile(src / "big.txt", TextData(2 * 0x100000 + 17));
    WriteFile(src / "big.bin", RandomData(0x100000 + 3, 9));
    const fs::path zipPath = dir / "ours.zip";
    {
        // No close call is made, so the end of this scope is the last point at which the object
        // can finish the file before unzip and Python read it.
        CPackwell archive;
        ASSERT_EQ(archive.CreateArchive(U16(zipPath).c_str()), 0u);
        for (const char* name :
             {"a.txt", "empty.txt", "sub/random.bin", "sub/deeper/small.txt", "big.txt", "big.bin"}) {
            ASSERT_EQ(archive.AddFile(Bytes(name), U16(src / name).c_str(), nullptr), 0u) << name;
        }
        const std::string text = TextData(3000);
        ASSERT_EQ(
            archive.AddFile(Bytes("buffer.txt"), Bytes(text), static_cast<long long>(text.size()), nullptr),
            0u);
        // The entry came from memory, so the source tree needs the same file for the comparisons
        // below to match.
        WriteFile(src / "buffer.txt", text);
        ASSERT_EQ(archive.AddArchiveComment(Bytes("made by packwell")), 0u);
    }
    // Only files were added above, so no entry stands for the empty folder and diff would report
    // it as missing from the extracted trees.
    fs::remove_all(src / "empty-folder");
    std::string output;
    EXPECT_EQ(Shell(std::string(UNZIP) + " -t " + Quote(zipPath) + " 2>&1", &output), 0) << output;
    EXPECT_EQ(Shell(std::string(UNZIP) + " -q " + Quote(zipPath) + " -d " + Quote(dir / "by-unzip") + " 2>&1",
                    &output),
              0)
        << output;
    EXPECT_TRUE(SameTree(src, dir / "by-unzip"));
    EXPECT_EQ(RunPython(PY_TEST_AND_DUMP, {zipPath.string(), (dir / "by-python").string()}, &output), 0)
        << output;
    EXPECT_TRUE(SameTree(src, dir / "by-python"));
}

TEST(ZipInterop, ArchivesOfInfoZipAreReadAndExtended) {
    REQUIRE_TOOL(ZIP);
    REQUIRE_TOOL(UNZIP);
    ScratchDir dir;
    const fs::path src = dir / "src";
    MakeTree(src);
    struct Variant {
        const char* label;
        const char* options;
    };
    // -r writes folder entries and extra fields that differ between the local and central
    // headers; -z takes the archive comment from standard input.
    const Variant variants[] = {
        {"default", "-r"}, {"stored", "-r -0"}, {"best", "-r -9"}, {"comment", "-r -z"}};
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.label);
        const fs::path zipPath = dir / (std::string(v.label) + ".zip");
        std::string output;
        // The cd makes entry names relative to src; otherwise they would carry the scratch path
        // and the extracted tree would not line up. The echoed text is piped in for all variants,
        // but only -z makes zip take it as the comment. The status checked is that of zip, the
        // last command in the pipe.
        ASSERT_EQ(Shell("cd " + Quote(src) + " && echo 'an archive comment' | " + ZIP + " -q " + v.options +
                            " " + Quote(zipPath) + " . 2>&1",
                        &output),
                  0)
            << output;
        const fs::path out = dir / (std::string("out-") + v.label);
        std::vector<Listed> listed;
        ASSERT_EQ(OpenAndExtract(zipPath, out, &listed), 0u);
        bool sawFolder = false;
        // A folder entry is told by its trailing slash.
        for (const Listed& entry : listed) sawFolder |= entry.name == "empty-folder/";
        EXPECT_TRUE(sawFolder);
        EXPECT_TRUE(SameTree(src, out));

        // Appending keeps the old entries valid for unzip: their central records are written
        // back as they were.
        const std::string original = ReadFile(zipPath);
        // The first central header signature marks the start of the directory and the last end
        // record signature marks its end. The end record is searched for backwards because an
        // archive comment may follow it, so its distance from the end of the file varies.
        const size_t directory = original.find("PK\x01\x02");
        const size_t end = original.rfind("PK\x05\x06");
        ASSERT_NE(directory, std::string::npos);
        {
            CPackwell archive;
            ASSERT_EQ(archive.OpenArchive(U16(zipPath).c_str(), false), 0u);
            ASSERT_EQ(archive.AddFile(Bytes("added.txt"), Bytes("appended"), 8, nullptr), 0u);
        }
        const std::string extended = ReadFile(zipPath);
        const size_t newEnd = extended.rfind("PK\x05\x06");
        ASSERT_NE(newEnd, std::string::npos);
        // In the end record the directory's offset is a four-byte little-endian number at byte 16,
        // so 34 12 00 00 means 0x1234. Reading through unsigned char avoids sign extension, and
        // the cast to size_t keeps a top byte of 0x80 or more from shifting into the sign bit of
        // an int.
        const auto* offset = reinterpret_cast<const unsigned char*>(extended.data() + newEnd + 16);
        const size_t newDirectory =
            offset[0] | (offset[1] << 8) | (offset[2] << 16) | (size_t{offset[3]} << 24);
        // Compares only the length of the old directory, so the old records must come first, byte
        // for byte, with the record of added.txt after them. These records hold the offsets of
        // their local headers, so the old entries must also stay where they were in the file.
        EXPECT_TRUE(extended.compare(newDirectory, end - directory, original, directory, end - directory) ==
                    0);
        EXPECT_EQ(Shell(std::string(UNZIP) + " -t " + Quote(zipPath) + " 2>&1", &output), 0) << output;
        const fs::path again = dir / (std::string("again-") + v.label);
        ASSERT_EQ(
            Shell(std::string(UNZIP) + " -q " + Quote(zipPath) + " -d " + Quote(again) + " 2>&1", &output), 0)
            << output;
        EXPECT_EQ(ReadFile(again / "added.txt"), "appended");
        // The source tree has no such file, so it has to go before the trees are compared.
        fs::remove(again / "added.txt");
        EXPECT_TRUE(SameTree(src, again));
        if (std::strcmp(v.label, "comment") == 0) {
            // Appending writes a new end record, and the comment is stored there, so it must be
            // carried over.
            EXPECT_EQ(Shell(std::string(UNZIP) + " -z " + Quote(zipPath), &output), 0);
            EXPECT_NE(output.find("an archive comment"), std::string::npos) << output;
        }
    }
}

TEST(ZipInterop, StreamedArchivesWithDataDescriptorsAreRead) {
    REQUIRE_TOOL(ZIP);
    ScratchDir dir;
    const fs::path src = dir / "src";
    MakeTree(src);
    fs::remove_all(src / "empty-folder");
    // Written to a pipe, zip cannot seek back: sizes follow the data in descriptors.
    const fs::path zipPath = dir / "streamed.zip";
    std::string output;
    // The shell reports the status of cat here; that zip wrote a usable archive is shown by the
    // open, extract and compare below.
    ASSERT_EQ(Shell("cd " + Quote(src) + " && " + ZIP + " -q -r - . | cat > " + Quote(zipPath), &output), 0);
    ASSERT_EQ(OpenAndExtract(zipPath, dir / "out"), 0u);
    EXPECT_TRUE(SameTree(src, dir / "out"));
}

TEST(ZipInterop, ArchivesOfPythonAreRead) {
    REQUIRE_TOOL(PYTHON);
    ScratchDir dir;
    const fs::path src = dir / "src";
    MakeTree(src);
    // The script adds only the files that os.walk finds, so an empty folder would get no entry.
    fs::remove_all(src / "empty-folder");
    // The arguments are source folder, method, mode and target path. The walk skips
    // from-memory.txt because writestr adds it at the end; without the skip the name would be in
    // the archive twice. On a pipe zipfile cannot seek back to fill in the local header, so it
    // writes data descriptors.
    const char* const script = R"(
import sys, zipfile, os
method = zipfile.ZIP_DEFLATED if sys.argv[2] == 'deflated' else zipfile.ZIP_STORED
target = sys.stdout.buffer if sys.argv[3] == 'piped' else open(sys.argv[4], 'wb')
with zipfile.ZipFile(target, 'w', method) as z:
    for root, dirs, files in os.walk(sys.argv[1]):
        for f in sorted(files):
            if f == 'from-memory.txt': continue
            full = os.path.join(root, f)
            z.write(full, os.path.relpath(full, sys.argv[1]))
    z.writestr('from-memory.txt', 'written from memory\n' * 50)
)";
    // Must equal the text the script passes to writestr: 50 lines of 20 bytes, 1000 in all.
    WriteFile(src / "from-memory.txt", [] {
        std::string s;
        for (int i = 0; i < 50; ++i) s += "written from memory\n";
        return s;
    }());
    for (const char* method : {"stored", "deflated"}) {
        for (const char* mode : {"seekable", "piped"}) {
            SCOPED_TRACE(std::string(method) + " " + mode);
            const fs::path zipPath = dir / (std::string(method) + "-" + mode + ".zip");
            std::string output;
            const std::string args = Quote(src) + " " + method + " " + mode + " " + Quote(zipPath);
            // The shell expands the variable inside double quotes and does not parse the result
            // again, so the script's own quotes and line breaks need no escaping.
            setenv("PACKWELL_PY", script, 1);
            const std::string command = std::string(PYTHON) + " -c \"$PACKWELL_PY\" " + args;
            // In piped mode the script ignores the target path and cat creates the file; in
            // seekable mode Python opens it itself.
            ASSERT_EQ(Shell(std::string(mode) == "piped" ? command + " | cat > " + Quote(zipPath) : command,
                            &output),
                      0);
            // Each combination gets its own folder, so files left by an earlier round cannot hide
            // a missing one.
            const fs::path out = dir / (std::string("out-") + method + "-" + mode);
            ASSERT_EQ(OpenAndExtract(zipPath, out), 0u);
            EXPECT_TRUE(SameTree(src, out));
        }
    }
}

TEST(ZipInterop, Zip64AndEncryptedArchivesAreRefused) {
    REQUIRE_TOOL(ZIP);
    ScratchDir dir;
    const fs::path src = dir / "src";
    MakeTree(src);
    std::string output;
    // Zip64 records: refused when opening, with or without recovery.
    const fs::path zip64 = dir / "zip64.zip";
    ASSERT_EQ(Shell("cd " + Quote(src) + " && " + ZIP + " -q -fz -r " + Quote(zip64) + " . 2>&1", &output), 0)
        << output;
    CPackwell archive;
    EXPECT_EQ(archive.OpenArchive(U16(zip64).c_str(), false), 180u);
    // The same object is used again after a refusal, here and for the locked archive, so a failed
    // open must leave it able to open another file.
    EXPECT_EQ(archive.OpenArchive(U16(zip64).c_str(), true), 180u);
    // Encrypted entries are listed but not extracted.
    const fs::path locked = dir / "locked.zip";
    ASSERT_EQ(
        Shell("cd " + Quote(src) + " && " + ZIP + " -q -P secret " + Quote(locked) + " a.txt 2>&1", &output),
        0)
        << output;
    ASSERT_EQ(archive.OpenArchive(U16(locked).c_str(), false), 0u);
    // Zip's password encryption covers the entry's data but not its name in the central directory,
    // so listing needs no password.
    ASSERT_EQ(List(archive).size(), 1u);
    ASSERT_EQ(archive.MoveFirst(), 0u);
    std::string content;
    EXPECT_EQ(ExtractCurrent(archive, &content), ZLIB(-3));
    EXPECT_EQ(archive.Extract(U16(dir / "out").c_str(), true), ZLIB(-3));
}

TEST(ZipInterop, NonAsciiNamesListRightInOtherTools) {
    ScratchDir dir;
    const fs::path zipPath = dir / "names.zip";
    // In the last name, 0xE9 would begin a three-byte UTF-8 sequence, but a dot follows, so the
    // name is not valid UTF-8.
    const std::string names[] = {"caf\xc3\xa9.txt", "\xe6\x97\xa5\xe6\x9c\xac/\xe8\xaa\x9e.txt",
                                 "emoji-\xf0\x9f\x98\x80.bin", "plain.txt", "latin1-\xe9.txt"};
    {
        CPackwell archive;
        ASSERT_EQ(archive.CreateArchive(U16(zipPath).c_str()), 0u);
        for (const std::string& name : names) ASSERT_EQ(archive.AddFile(Bytes(name), Bytes("x"), 1, nullptr), 0u);
    }
    // Python sees the UTF-8 flag on the UTF-8 names only and decodes them as they were given;
    // plain ASCII and bytes that are no UTF-8 keep the flags clear (and Python reads the latter
    // in code page 437).
    const char* const script = R"(
import sys, zipfile
for info in zipfile.ZipFile(sys.argv[1]).infolist():
    sys.stdout.buffer.write(info.filename.encode('utf-8', 'surrogateescape') + b'|%d\n' % (info.flag_bits & 0x800))
)";
    std::string output;
    ASSERT_EQ(RunPython(script, {zipPath.string()}, &output), 0) << output;
    // Bit 0x800 prints as 2048 when set. Byte 0xE9 is a capital theta in code page 437, which is
    // CE 98 in UTF-8, hence the changed last name. The lines follow the order in which the entries
    // were added.
    EXPECT_EQ(output, names[0] + "|2048\n" + names[1] + "|2048\n" + names[2] + "|2048\n" + names[3] + "|0\n" +
                          "latin1-\xce\x98.txt|0\n");
    ASSERT_EQ(Shell("LC_ALL=C.UTF-8 " + std::string(UNZIP) + " -l " + Quote(zipPath) + " 2>&1", &output), 0)
        << output;
    // The space before and the line break after make the match cover the whole name column. The
    // fifth name is left out because it is not UTF-8.
    for (size_t i = 0; i < 4; ++i) EXPECT_NE(output.find(" " + names[i] + "\n"), std::string::npos) << output;
    // The names come back unchanged through this library too.
    CPackwell archive;
    ASSERT_EQ(archive.OpenArchive(U16(zipPath).c_str(), false), 0u);
    const std::vector<Listed> listed = List(archive);
    ASSERT_EQ(listed.size(), std::size(names));
    // This includes the fifth name, which must return as its raw bytes and not converted from a
    // code page as Python does.
    for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(listed[i].name, names[i]);
}
