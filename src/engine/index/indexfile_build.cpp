// Building the index file from the table file: a new header whose journal words mark the
// creation as unfinished, every stored object in ascending object-ID order into every index in
// index order, then the roots, the free chain and a header that marks the file complete.  Any
// failure leaves the file empty and closed, so that the next open builds it again.
#include "core/dbfiles.h"
#include "core/freespace.h"
#include "core/keptreads.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"
#include "format/tablefile_format.h"
#include "index/indexfile.h"

#include <cstring>
#include <vector>

// --- stored objects ----------------------------------------------------------------------------

StoredObjectReader::StoredObjectReader(MetaData* record, Table* table, const TableHeader_tag* header)
    : record_(record), table_(table), header_(header) {
    const bool wide = table->schema && (table->schema->flags & CQuarnix::USE_64BIT_OBJECT_IDS);
    objectHeader_ = wide ? 10 : 6;
}

uint64_t StoredObjectReader::TableError(DWORD code, uint64_t id) {
    if (code == ERROR_NOT_ENOUGH_MEMORY) return FormatWindowsError(record_, code);
    return FormatWindowsError(record_, code, table_->name, u".qst", static_cast<int64_t>(id));
}

uint64_t StoredObjectReader::Corrupt() {
    return FormatEngineError(record_, ENGINE_CORRUPT_TABLE, table_->name);
}

uint64_t StoredObjectReader::Entry(uint64_t id, State* state, uint64_t* recordOffset) {
    // Only the offset part of the entry is read: its last 4 bytes are the object's lock, which
    // another process may hold.
    if (id == 0 || id > header_->recordsStart / 12) return Corrupt();
    const uint64_t at = uint64_t{header_->objectIdBase} + 12 * id;
    if (at + 12 > header_->recordsStart) return Corrupt();
    uint64_t entry = 0;
    if (DWORD error = ReadFileAt(table_->tableFile, at, &entry, 8)) return TableError(error);
    *recordOffset = entry & ~(uint64_t{1} << 63);
    *state = (entry >> 63) ? State::Deleted : entry == 0 ? State::Unused : State::Stored;
    return 0;
}

uint64_t StoredObjectReader::Read(uint64_t id, uint64_t recordOffset, const uint8_t** object,
                                  uint32_t* length) {
    const uint64_t start = header_->recordsStart, end = header_->recordsEnd;
    if (recordOffset < start || recordOffset >= end) return Corrupt();
    const uint64_t room = end - recordOffset;
    HANDLE file = table_->tableFile;
    uint32_t size = header_->fixedSize;
    uint64_t dataAt = recordOffset;
    if (header_->fixedSize != header_->minimumSize) {
        // A record block: u32 block size, u32 data length, the object buffer.
        if (room < 8) return Corrupt();
        if (DWORD error = ReadFileAt(file, recordOffset + 4, &size, 4)) return TableError(error);
        if (size == 0) return TableError(ERROR_BUSY, id);
        if (size > room - 8) return Corrupt();
        dataAt += 8;
    } else if (size > room) {
        return Corrupt();
    }
    if (size < objectHeader_) return Corrupt();
    buffer_.resize(size);
    if (DWORD error = ReadFileAt(file, dataAt, buffer_.data(), size)) return TableError(error);
    if (header_->fixedSize == header_->minimumSize && le::Get<uint16_t>(buffer_.data()) == 0)
        return TableError(ERROR_BUSY, id);
    const uint64_t stored =
        objectHeader_ == 10 ? le::Get<uint64_t>(buffer_.data() + 2) : le::Get<uint32_t>(buffer_.data() + 2);
    if (stored != id) return Corrupt();
    *object = buffer_.data();
    *length = size;
    return 0;
}

// --- the build -----------------------------------------------------------------------------------

namespace {

using indexfile::IndexFileError;

class Build {
public:
    Build(Table* table, MetaData* record, const TableHeader_tag* tableHeader)
        : table_(table), record_(record), tableHeader_(tableHeader), n_(table->indexCount) {}

    uint64_t Run();

private:
    // Every stored object into every index.
    uint64_t AddObjects(AtomicManager* manager);

    Table* table_;
    MetaData* record_;
    const TableHeader_tag* tableHeader_;
    uint32_t n_;
    IndexFileHeader_tag header_{};
};

uint64_t Build::AddObjects(AtomicManager* manager) {
    StoredObjectReader reader(record_, table_, tableHeader_);
    for (uint64_t id = 1; id <= tableHeader_->objectIdsIssued; ++id) {
        StoredObjectReader::State state;
        uint64_t offset = 0;
        if (uint64_t r = reader.Entry(id, &state, &offset)) return r;
        if (state != StoredObjectReader::State::Stored) continue;
        const uint8_t* object = nullptr;
        uint32_t length = 0;
        if (uint64_t r = reader.Read(id, offset, &object, &length)) return r;
        for (uint32_t j = 0; j < n_; ++j)
            if (uint64_t r = indexkinds::InsertObject(table_, &header_, manager, j, object, length, id))
                return r;
    }
    return 0;
}

uint64_t Build::Run() {
    TableHeader_tag local;
    if (!tableHeader_) {
        if (uint64_t r = record_->ReadTableFileHeader(table_->name, table_->tableFile, &local)) return r;
        tableHeader_ = &local;
    }
    if (!table_->schema || table_->schema->indexTotal < n_)
        return FormatEngineError(record_, ENGINE_UNCLASSIFIED, table_->name);

    AtomicManager manager(record_, table_);
    if (uint64_t r = BeginIndexBuild(*table_, record_, &header_, &manager)) return r;
    if (uint64_t r = AddObjects(&manager)) return r;
    return FinishIndexBuild(*table_, record_, &header_, &manager);
}

} // namespace

uint64_t BeginIndexBuild(Table& table, MetaData* record, IndexFileHeader_tag* header, AtomicManager* manager) {
    // The header of a file being built: its new end set, its journal end 0.
    const uint32_t n = table.indexCount;
    const uint32_t pageSize = IndexFilePageSize(n, table.schema);
    const uint64_t area = IndexHeaderArea(n, pageSize);
    *header = IndexFileHeader_tag{};
    std::memcpy(header->magic, "QRNI", 4);
    header->versionMajor = INDEX_VERSION_MAJOR;
    header->versionMinor = INDEX_VERSION_MINOR;
    header->indexCount = n;
    header->pageSize = pageSize;
    header->journalNewEnd = area;
    {
        std::vector<uint8_t> image(area);
        std::memcpy(image.data(), header, sizeof *header);
        if (DWORD error = WriteFileAt(table.indexFile, 0, image.data(), static_cast<uint32_t>(area)))
            return IndexFileError(record, &table, error);
    }
    // A page manager on the index file alone: pages go to their places, written back once each
    // when the objects are in (nothing points to them before the roots are written).
    manager->Attach(table.indexFile, header, INVALID_HANDLE_VALUE, nullptr);
    manager->writeBackInPlace = true;
    manager->indexFirstFree = 0;
    manager->indexEnd = area;
    return 0;
}

uint64_t FinishIndexBuild(Table& table, MetaData* record, IndexFileHeader_tag* header, AtomicManager* manager) {
    const HANDLE file = table.indexFile;
    const uint32_t n = table.indexCount;
    if (uint64_t r = manager->FlushIndexPages()) return r;
    if (uint64_t r = WriteFreeList(record, file, manager->indexFreeChain, false)) return r;
    if (DWORD error = WriteFileAt(file, IndexRootsOffset(n), manager->indexRoots, 8 * n))
        return IndexFileError(record, &table, error);
    header->firstFree = manager->indexFirstFree;
    header->fileEnd = manager->indexEnd;
    std::memset(reinterpret_cast<uint8_t*>(header) + 32, 0, INDEX_HEADER_SIZE - 32);
    if (DWORD error = FlushFile(file)) return IndexFileError(record, &table, error);
    if (DWORD error = WriteFileAt(file, 16, reinterpret_cast<const uint8_t*>(header) + 16, 64))
        return IndexFileError(record, &table, error);
    if (DWORD error = FlushFile(file)) return IndexFileError(record, &table, error);
    return 0;
}

namespace indexfile {

uint64_t BuildIndexFile(Table* table, MetaData* record, const TableHeader_tag* tableHeader) {
    const FileChangeSection counted(table->tableFile);
    const uint64_t r = Build(table, record, tableHeader).Run();
    if (r) EmptyAndClose(table);
    return r;
}

} // namespace indexfile
