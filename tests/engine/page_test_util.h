// Helpers of the paged-file tests: per-process temporary files, positioned reads and writes,
// and a reader of the 16-byte free chain as it stands on disk.
#pragma once

#include "core/dbfiles.h"
#include "core/fileio.h"
#include "core/freespace.h"
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/table.h"
#include "platform/winapi.h"
#include "schema_test_util.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace page_test {

inline std::u16string TempPath(const std::string& what) {
    const std::string text = engine_test::TempRoot() + "quarn_page_" + std::to_string(getpid()) + "_" + what;
    return std::u16string(text.begin(), text.end());
}

// A file opened for reading and writing, shared, created empty; deleted with the object.
class TempFile {
public:
    explicit TempFile(const std::string& what) : path(TempPath(what)) {
        DeleteFileW(path.c_str());
        Open();
    }
    ~TempFile() {
        Close();
        DeleteFileW(path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void Open() {
        handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    }
    void Close() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }

    void Write(uint64_t offset, const void* data, uint32_t count) const {
        ASSERT_EQ(WriteFileAt(handle, offset, data, count), 0u);
    }
    template <class T> void Put(uint64_t offset, T value) const { Write(offset, &value, sizeof value); }
    std::vector<uint8_t> Read(uint64_t offset, uint32_t count) const {
        std::vector<uint8_t> bytes(count);
        EXPECT_EQ(ReadFileAt(handle, offset, bytes.data(), count), 0u);
        return bytes;
    }
    template <class T> T Get(uint64_t offset) const {
        T value{};
        EXPECT_EQ(ReadFileAt(handle, offset, &value, sizeof value), 0u);
        return value;
    }
    uint64_t Size() const {
        uint64_t size = 0;
        EXPECT_EQ(FileSize(handle, &size), 0u);
        return size;
    }
    std::vector<uint8_t> All() const { return Read(0, static_cast<uint32_t>(Size())); }
    void Truncate(uint64_t size) const { ASSERT_EQ(TruncateFile(handle, size), 0u); }

    std::u16string path;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

struct Block {
    uint64_t offset;
    uint64_t size;
    bool operator==(const Block&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Block& b) {
    return out << "[" << b.offset << "+" << b.size << "]";
}

// Writes a 16-byte free-block header.
inline void PutFreeHeader(const TempFile& file, uint64_t offset, uint32_t size, uint64_t next,
                          uint32_t marker = FREE_BLOCK_MARKER) {
    uint8_t header[16];
    le::Put<uint32_t>(header, size);
    le::Put<uint32_t>(header + 4, marker);
    le::Put<uint64_t>(header + 8, next);
    file.Write(offset, header, sizeof header);
}

// Writes a chain of 16-byte headers for the blocks in order and returns the head.
inline uint64_t PutChain(const TempFile& file, const std::vector<Block>& blocks) {
    for (size_t i = 0; i < blocks.size(); ++i)
        PutFreeHeader(file, blocks[i].offset, static_cast<uint32_t>(blocks[i].size),
                      i + 1 < blocks.size() ? blocks[i + 1].offset : 0);
    return blocks.empty() ? 0 : blocks[0].offset;
}

// Walks the 16-byte chain on disk from head (at most limit blocks, so that a broken chain
// cannot hang a test).
inline std::vector<Block> ReadChain(const TempFile& file, uint64_t head, size_t limit = 100000) {
    std::vector<Block> blocks;
    while (head != 0 && blocks.size() < limit) {
        const uint32_t size = file.Get<uint32_t>(head);
        EXPECT_EQ(file.Get<uint32_t>(head + 4), FREE_BLOCK_MARKER) << "at " << head;
        blocks.push_back({head, size});
        head = file.Get<uint64_t>(head + 8);
    }
    return blocks;
}

// The free bytes of a file as maximal intervals, with its end.  Blocks are handed out first
// fit in offset order: the tail of a block when the rest keeps at least the minimum, else the
// whole block.
struct FreeModel {
    std::map<uint64_t, uint64_t> free; // offset -> size
    uint64_t end = 0;

    static uint64_t Round(uint64_t want, uint64_t minimum) {
        return ((want < minimum ? minimum : want) + 7) & ~7ull;
    }

    // The block that an allocation takes: offset and size; offset 0 when nothing fits.
    Block FirstFit(uint64_t want, uint64_t minimum, uint64_t lowest) const {
        for (auto [offset, size] : free) {
            if (offset < lowest || size < want) continue;
            if (size - want >= minimum) return {offset + size - want, want};
            return {offset, size};
        }
        return {0, want};
    }
    void Take(Block b) {
        auto it = std::prev(free.upper_bound(b.offset));
        const auto [offset, size] = *it;
        ASSERT_LE(b.offset + b.size, offset + size);
        free.erase(it);
        if (b.offset > offset) free[offset] = b.offset - offset;
        if (b.offset + b.size < offset + size) free[b.offset + b.size] = offset + size - b.offset - b.size;
    }
    void Give(Block b) {
        uint64_t offset = b.offset, size = b.size;
        auto next = free.lower_bound(offset);
        if (next != free.begin()) {
            auto prev = std::prev(next);
            ASSERT_LE(prev->first + prev->second, offset);
            if (prev->first + prev->second == offset) {
                offset = prev->first;
                size += prev->second;
                free.erase(prev);
            }
        }
        if (next != free.end()) {
            ASSERT_GE(next->first, b.offset + b.size);
            if (next->first == b.offset + b.size) {
                size += next->second;
                free.erase(next);
            }
        }
        free[offset] = size;
    }
    void TrimEnd() {
        if (free.empty()) return;
        auto last = std::prev(free.end());
        if (last->first + last->second >= end) {
            end = last->first;
            free.erase(last);
        }
    }
    std::vector<Block> Blocks() const {
        std::vector<Block> out;
        for (auto [offset, size] : free) out.push_back({offset, size});
        return out;
    }
};

// Live blocks carry a byte pattern, so that a header written into live space shows.
struct LiveBlocks {
    std::map<uint64_t, std::pair<uint64_t, uint8_t>> blocks; // offset -> size, pattern
    uint8_t nextPattern = 1;

    void Add(const TempFile& file, Block b) {
        const uint8_t pattern = nextPattern++ | 1;
        blocks[b.offset] = {b.size, pattern};
        std::vector<uint8_t> bytes(b.size, pattern);
        file.Write(b.offset, bytes.data(), static_cast<uint32_t>(b.size));
    }
    Block TakeRandom(std::mt19937_64& random) {
        auto it = blocks.begin();
        std::advance(it, random() % blocks.size());
        const Block b{it->first, it->second.first};
        blocks.erase(it);
        return b;
    }
    void Check(const TempFile& file) const {
        for (auto& [offset, entry] : blocks) {
            const std::vector<uint8_t> bytes = file.Read(offset, static_cast<uint32_t>(entry.first));
            ASSERT_EQ(bytes, std::vector<uint8_t>(entry.first, entry.second)) << "live block at " << offset;
        }
    }
};

// Checks an allocation against the model's first fit and takes the block (appended at the end
// when the offset is 0) from the model into the live blocks.
inline void TakeAllocation(FreeModel& model, LiveBlocks& live, const TempFile& file, const Block& expected,
                           uint64_t offset, uint64_t allocated) {
    ASSERT_EQ(offset, expected.offset);
    ASSERT_EQ(allocated, expected.size);
    Block got{offset, allocated};
    if (offset == 0) {
        got.offset = model.end;
        model.end += allocated;
    } else {
        model.Take(got);
    }
    live.Add(file, got);
}

// An allocation of want bytes checked against the model's first fit above lowest and taken into
// the live blocks; allocate(want, lowest, &offset, &allocated) runs the engine's allocation.
template <class Allocate>
void ModelAllocation(FreeModel& model, LiveBlocks& live, const TempFile& file, uint64_t want, uint32_t minimum,
                     uint64_t lowest, Allocate allocate) {
    const Block expected = model.FirstFit(FreeModel::Round(want, minimum), minimum, lowest);
    uint64_t offset = 99, allocated = 0;
    ASSERT_EQ(allocate(want, lowest, &offset, &allocated), 0u);
    TakeAllocation(model, live, file, expected, offset, allocated);
}

// A random live block freed by a commit: kept for the session's merge, which gives it back to
// the model after the session's other work.
inline void DeferRelease(LiveBlocks& live, std::mt19937_64& random, FreeExtentNode** freed,
                         std::vector<Block>* deferred) {
    const Block b = live.TakeRandom(random);
    FreeExtentNode::Insert(new FreeExtentNode{}, freed, b.offset, b.size);
    deferred->push_back(b);
}

// A database record and an open-table record whose index and memory files live in a folder of
// their own: table name "t", N indexes of the given key lengths in words (a list kind when
// listIndex is set: the binary length and maxObjects share the word).
class TableFixture {
public:
    struct Index {
        uint8_t type = CQuarnix::B_TREE;
        uint32_t length = 2;
        uint16_t binaryLength = 0;
        uint16_t maxObjects = 0;
    };

    explicit TableFixture(const std::string& what, std::vector<Index> indexes = {}, bool wideIds = false)
        : folder(TempPath(what) + u"/") {
        const std::string narrow(folder.begin(), folder.end());
        std::string command = "rm -rf '" + narrow + "' && mkdir -p '" + narrow + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        table = new Table(static_cast<uint16_t>(indexes.size()));
        const std::u16string name = u"t";
        const size_t units = name.size() + 1 + folder.size() + 1;
        table->name = static_cast<char16_t*>(std::calloc(units, sizeof(char16_t)));
        std::memcpy(table->name, name.c_str(), name.size() * 2);
        table->indexFolder = table->name + name.size() + 1;
        std::memcpy(table->indexFolder, folder.c_str(), folder.size() * 2);
        std::vector<CQuarnix::SchemaIndex> descriptors(indexes.size());
        for (size_t i = 0; i < indexes.size(); ++i) {
            descriptors[i].type = indexes[i].type;
            if (indexes[i].type == CQuarnix::A_LIST || indexes[i].type == CQuarnix::W_LIST) {
                descriptors[i].binaryLength = indexes[i].binaryLength;
                descriptors[i].maxObjects = indexes[i].maxObjects;
            } else {
                descriptors[i].length = indexes[i].length;
            }
        }
        table->schema = schema_test::IndexOnlySchema(descriptors, wideIds ? CQuarnix::USE_64BIT_OBJECT_IDS : 0);
        md.transactionNumber = 7;
    }
    ~TableFixture() {
        delete table;
        const std::string narrow(folder.begin(), folder.end());
        std::string command = "rm -rf '" + narrow + "'";
        (void)!std::system(command.c_str());
    }
    TableFixture(const TableFixture&) = delete;
    TableFixture& operator=(const TableFixture&) = delete;

    std::u16string MemoryPath() const { return folder + u"t.qsm"; }
    std::u16string IndexPath() const { return folder + u"t.qsi"; }
    // Closes the table's memory file (it is opened again by the next OpenMemoryFile).
    void CloseMemoryFile() {
        if (table->memoryFile != INVALID_HANDLE_VALUE) CloseDataFile(table->memoryFile);
        table->memoryFile = INVALID_HANDLE_VALUE;
    }

    std::u16string folder;
    MetaData md;
    Table* table = nullptr;
};

// One engine call on the memory file: a manager with the file opened and attached.
struct MemoryCall {
    explicit MemoryCall(TableFixture& f) : fixture(f), manager(&f.md, f.table) {
        result = OpenMemoryFile(f.table, &manager, &header);
        if (result == 0) manager.Attach(INVALID_HANDLE_VALUE, nullptr, f.table->memoryFile, &header);
    }
    TableFixture& fixture;
    AtomicManager manager;
    MemoryFileHeader_tag header{};
    uint64_t result = 0;
};

// Reads a whole file by path.
inline std::vector<uint8_t> FileBytes(const std::u16string& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::vector<uint8_t> bytes;
    if (h == INVALID_HANDLE_VALUE) return bytes;
    uint64_t size = 0;
    FileSize(h, &size);
    bytes.resize(size);
    if (size) {
        EXPECT_EQ(ReadFileAt(h, 0, bytes.data(), static_cast<uint32_t>(size)), 0u);
    }
    CloseHandle(h);
    return bytes;
}

inline void WriteFileBytes(const std::u16string& path, const std::vector<uint8_t>& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    if (!bytes.empty()) {
        ASSERT_EQ(WriteFileAt(h, 0, bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
    }
    CloseHandle(h);
}

} // namespace page_test
