// libFuzzer target of the archive readers: the bytes become a file that is opened as a zip
// archive (plainly and with recovery), listed, and whose entries are expanded into memory and
// into a folder; the same bytes are read as a gzip file and as a zlib stream.  Any crash, leak,
// sanitizer report or failed check (abort) is a finding.
//
// The first byte chooses what runs (bit 0: recovery first, bit 1: entries to a folder, bit 2:
// the gzip and zlib readers); the rest is the file.  With QUARN_FUZZ_SEEDS naming a folder, the
// initialisation writes real files there: archives of stored and deflated entries with names,
// comments and folders, a gzip file and a zlib stream.
#include "packwell.h"
#include "platform/winapi.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

void Check(bool ok) {
    if (!ok) std::abort();
}

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// A folder of this process's own, emptied before each input.
const fs::path& Folder() {
    static const fs::path folder = fs::temp_directory_path() / ("quarn_archive_fuzz_" + std::to_string(getpid()));
    return folder;
}

void WriteBytes(const fs::path& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    Check(f != nullptr);
    if (size) Check(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);
}

// Lists every entry, checks its details and expands it into memory (bounded).
void ListAndExpand(CPackwell& archive) {
    int entries = 0;
    for (unsigned r = archive.MoveFirst(); r == 0 && entries < 256; r = archive.MoveNext(), ++entries) {
        const unsigned char* name = nullptr;
        const unsigned char* comment = nullptr;
        long long size = -1, packed = -1;
        FILETIME time{};
        if (archive.GetFileDetails(&name, &comment, &size, &packed, &time) != 0) continue;
        Check(name != nullptr && size >= 0 && packed >= 0);
        const long long capacity = size < (1 << 20) ? size : (1 << 20);
        std::vector<unsigned char> out(static_cast<size_t>(capacity) + 1);
        archive.Extract(out.data(), capacity, &time);
        if (entries == 0) {
            std::vector<unsigned char> copy(name, name + std::char_traits<char>::length(reinterpret_cast<const char*>(name)) + 1);
            archive.MoveToFile(copy.data());
        }
    }
    Check(archive.GetLastMessage() != nullptr);
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return bytes;
}

void WriteSeed(const fs::path& seeds, const char* name, uint8_t control, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> seed(1, control);
    seed.insert(seed.end(), bytes.begin(), bytes.end());
    WriteBytes(seeds / name, seed.data(), seed.size());
}

const unsigned char* Text(const char* text) {
    return reinterpret_cast<const unsigned char*>(text);
}

void MakeSeeds(const fs::path& seeds) {
    fs::create_directories(seeds);
    const fs::path& folder = Folder();
    fs::create_directories(folder);
    const fs::path zip = folder / "seed.zip";
    const std::u16string zipPath = Wide(zip.string());
    std::string text;
    for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of a text that compresses well\n";
    const std::string binary = "\x01\x02\x03\xff\x00\x7f";
    {
        CPackwell archive;
        Check(archive.CreateArchive(zipPath.c_str()) == 0);
        Check(archive.AddFile(Text("text.txt"), Text(text.c_str()), static_cast<long long>(text.size()), nullptr) == 0);
        Check(archive.AddFile(Text("dir/small.bin"), Text(binary.c_str()), static_cast<long long>(binary.size()),
                              nullptr) == 0);
        Check(archive.AddFile(Text("empty"), Text(""), 0, nullptr) == 0);
        Check(archive.AddArchiveComment(Text("an archive comment")) == 0);
        archive.CloseArchive();
    }
    const std::vector<uint8_t> archive = ReadBytes(zip);
    WriteSeed(seeds, "zip", 0, archive);
    WriteSeed(seeds, "zip-recover-extract", 3, archive);
    // The archive cut after its entries: recovery must find them without a directory.
    WriteSeed(seeds, "zip-cut", 1, std::vector<uint8_t>(archive.begin(), archive.begin() + archive.size() * 2 / 3));
    // Entries nested many folders deep, and one whose name is past the longest extracted.
    {
        CPackwell deepArchive;
        const fs::path deepZip = folder / "deep.zip";
        Check(deepArchive.CreateArchive(Wide(deepZip.string()).c_str()) == 0);
        std::string deep;
        for (int i = 0; i < 2000; ++i) deep += "d/";
        Check(deepArchive.AddFile(Text((deep + "leaf").c_str()), Text("deep"), 4, nullptr) == 0);
        Check(deepArchive.AddFile(Text(std::string(33000, 'n').c_str()), Text("long"), 4, nullptr) == 0);
        deepArchive.CloseArchive();
        WriteSeed(seeds, "zip-deep-names", 2, ReadBytes(deepZip));
    }
    // A deflated entry whose local header's sizes are not its data's, without a directory:
    // recovery measures the data and may expand it to checksum it.
    {
        std::vector<uint8_t> zeros;
        const std::string filler(1 << 20, '\0');
        std::vector<unsigned char> packedZeros(filler.size() / 100 + 1024);
        long long packedLength = 0;
        Check(CPackwell::CompressBuffer(Text(filler.c_str()), static_cast<long long>(filler.size()),
                                        packedZeros.data(), static_cast<long long>(packedZeros.size()),
                                        &packedLength, false) == 0);
        // The zlib stream's 2-byte head and 4-byte tail around the raw deflate data.
        const size_t raw = static_cast<size_t>(packedLength) - 6;
        const unsigned char local[30] = {'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0};
        zeros.assign(local, local + 30);
        zeros.insert(zeros.end(), {'z', 'e', 'r', 'o', 's'});
        zeros.insert(zeros.end(), packedZeros.begin() + 2, packedZeros.begin() + 2 + static_cast<long>(raw));
        zeros.insert(zeros.end(), 16, 'J');
        WriteSeed(seeds, "zip-recover-disagreeing", 1, zeros);
    }

    const fs::path source = folder / "seed.txt";
    WriteBytes(source, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    long long packed = 0;
    const std::u16string gz = Wide((folder / "seed.gz").string());
    Check(CPackwell::gzCompressFile(Wide(source.string()).c_str(), gz.c_str(), false, false, &packed) == 0);
    WriteSeed(seeds, "gzip", 4, ReadBytes(folder / "seed.gz"));
    std::vector<unsigned char> stream(text.size() + 64);
    long long length = 0;
    Check(CPackwell::CompressBuffer(Text(text.c_str()), static_cast<long long>(text.size()), stream.data(),
                                    static_cast<long long>(stream.size()), &length, false) == 0);
    stream.resize(static_cast<size_t>(length));
    WriteSeed(seeds, "zlib", 4, stream);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* seeds = std::getenv("QUARN_FUZZ_SEEDS")) MakeSeeds(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    const fs::path& folder = Folder();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder / "out");
    const fs::path file = folder / "input.zip";
    WriteBytes(file, data, size);
    const std::u16string path = Wide(file.string());
    const std::u16string out = Wide((folder / "out").string() + "/");

    for (int pass = 0; pass < 2; ++pass) {
        const bool recover = (pass == 0) == ((control & 1) != 0);
        CPackwell archive;
        if (archive.OpenArchive(path.c_str(), recover) != 0) continue;
        ListAndExpand(archive);
        if (control & 2) {
            archive.MoveFirst();
            archive.Extract(out.c_str(), true);
        }
        archive.CloseArchive();
    }

    if (control & 4) {
        // The same bytes as a gzip file and as a zlib stream.
        const std::u16string expanded = Wide((folder / "expanded").string());
        long long extracted = 0;
        CPackwell::gzExtractFile(path.c_str(), expanded.c_str(), false, &extracted);
        std::vector<unsigned char> buffer(64 * 1024);
        long long length = 0;
        CPackwell::ExtractBuffer(data, static_cast<long long>(size), buffer.data(),
                                 static_cast<long long>(buffer.size()), &length);
        Check(length >= 0 && length <= static_cast<long long>(buffer.size()));
    }
    fs::remove_all(folder, ignored);
    return 0;
}
