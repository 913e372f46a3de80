// Opening the index file: the path, the header checks, the unfinished creation, and the roots.
// Recovery of an interrupted commit is in indexfile_recover.cpp, the build in
// indexfile_build.cpp.
#include "core/dbfiles.h"
#include "core/freespace.h"
#include "core/keptreads.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"
#include "index/indexfile.h"

#include <algorithm>
#include <cstring>

uint32_t IndexFilePageSize(uint32_t indexCount, const CQuarnix::Schema* schema) {
    if (indexCount == 0) return 0;
    uint64_t keyWords = 0;
    bool wideIds = false;
    if (schema) {
        wideIds = (schema->flags & CQuarnix::USE_64BIT_OBJECT_IDS) != 0;
        for (uint32_t i = 0; i < schema->indexTotal && i < indexCount; ++i) {
            const CQuarnix::SchemaIndex& index = schema->indexes[i];
            const bool list = index.type == CQuarnix::A_LIST || index.type == CQuarnix::W_LIST;
            keyWords += list ? index.binaryLength : index.length;
        }
    }
    uint64_t size = INDEX_MINIMUM_PAGE;
    while (size < 16ull * indexCount + INDEX_HEADER_SIZE) size *= 2;
    const uint64_t target = ((keyWords + 2) * (wideIds ? 400 : 200) + 20) / indexCount;
    while (size < target && size < INDEX_MAXIMUM_PAGE) size *= 2;
    return static_cast<uint32_t>(size);
}

namespace indexfile {

uint64_t IndexFileError(MetaData* record, Table* table, DWORD code) {
    if (code == ERROR_NOT_ENOUGH_MEMORY) return FormatWindowsError(record, code);
    return FormatWindowsError(record, code, table->name, u".qsi");
}

DWORD EmptyIndexFile(Table* table, HANDLE file) {
    // A change of the table's files like any other: other processes' reads kept across calls
    // (core/keptreads.h) must not outlive the bytes.
    const FileChangeSection counted(table->tableFile);
    return TruncateFile(file, 0);
}

ClearJournalWords::~ClearJournalWords() {
    std::memset(reinterpret_cast<uint8_t*>(header) + 32, 0, INDEX_HEADER_SIZE - 32);
}

uint64_t DropDamagedIndexFile(MetaData* record, Table* table) {
    if (table->indexFile == INVALID_HANDLE_VALUE) return 0;
    if (DWORD error = EmptyIndexFile(table, table->indexFile)) return IndexFileError(record, table, error);
    if (DWORD error = FlushFile(table->indexFile)) return IndexFileError(record, table, error);
    return 0;
}

void EmptyAndClose(Table* table) {
    if (table->indexFile == INVALID_HANDLE_VALUE) return;
    EmptyIndexFile(table, table->indexFile);
    CloseDataFile(table->indexFile);
    table->indexFile = INVALID_HANDLE_VALUE;
}

} // namespace indexfile

namespace {

// Whether the file's header never reached the disk: every byte of its first sector that the
// file holds is zero (a power loss kept the size that a build's first writes gave the file, or
// the pages after its header area, but not the sector that holds the header: the build writes
// the area first, the header and zeros after it, and flushes it with the pages).  A header that
// was ever written starts with the magic.
DWORD HeaderNeverWritten(HANDLE file, bool* unwritten) {
    uint8_t bytes[512];
    DWORD done = 0;
    *unwritten = false;
    const DWORD error = ReadFileAtMost(file, 0, bytes, sizeof bytes, &done);
    if (error && error != ERROR_HANDLE_EOF) return error;
    *unwritten = std::all_of(bytes, bytes + done, [](uint8_t b) { return b == 0; });
    return 0;
}


using indexfile::IndexFileError;

size_t Length(const char16_t* text) {
    size_t n = 0;
    while (text && text[n]) ++n;
    return n;
}

// Validate's answer when an unfinished creation was emptied and is to be built again (no
// result word is this small).
constexpr uint64_t REBUILD = 1;

// Tables with at most this many indexes read the index file's header area in one read.
constexpr uint32_t PREFETCHED_INDEXES = 32;

class IndexFileOpen {
public:
    IndexFileOpen(Table* table, const TableHeader_tag* tableHeader, IndexFileHeader_tag* header,
                  AtomicManager* manager, bool create)
        : table_(table), tableHeader_(tableHeader), header_(header), manager_(manager),
          record_(manager->record), n_(table->indexCount), create_(create) {}

    uint64_t Run();

private:
    // The table's index file is closed: opens it (opened false when there is nothing to open).
    uint64_t OpenHandle(bool* opened);
    // Nothing to open: a zero header and zero roots.
    uint64_t NothingOpen() {
        std::memset(header_, 0, sizeof *header_);
        if (manager_->indexRoots) std::memset(manager_->indexRoots, 0, 8ull * n_);
        return 0;
    }
    uint64_t Build() {
        if (uint64_t r = indexfile::BuildIndexFile(table_, record_, tableHeader_)) {
            NothingOpen();
            return r;
        }
        return 0;
    }
    // The header area's first 80 + 16n bytes (header, journal roots, roots) in one read into
    // area: false when the file is shorter or the area does not fit (the caller then reads
    // the pieces).
    bool Prefetch(uint8_t* area, uint32_t capacity, uint64_t* result);
    // Checks the header and loads the roots, from the prefetched bytes when given.
    uint64_t Validate(const uint8_t* area);
    // A file whose build never finished is started afresh: emptied and closed when the caller
    // did not ask for the file, else emptied for a build now (REBUILD).
    uint64_t Unfinished(HANDLE file) {
        if (!create_) {
            indexfile::EmptyAndClose(table_);
            return NothingOpen();
        }
        if (DWORD error = indexfile::EmptyIndexFile(table_, file)) return IndexFileError(record_, table_, error);
        return REBUILD;
    }

    Table* table_;
    const TableHeader_tag* tableHeader_;
    IndexFileHeader_tag* header_;
    AtomicManager* manager_;
    MetaData* record_;
    uint32_t n_;
    bool create_;
};

uint64_t IndexFileOpen::OpenHandle(bool* opened) {
    *opened = false;
    const char16_t* folder = table_->indexFolder ? table_->indexFolder : record_->folder;
    const size_t folderLength = Length(folder), nameLength = Length(table_->name);
    char16_t* path =
        reinterpret_cast<char16_t*>(record_->GrowScratch(1, 2 * (folderLength + nameLength + 5), 1024));
    if (!path) return FormatWindowsError(record_, ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(path, folder, folderLength * 2);
    std::memcpy(path + folderLength, table_->name, nameLength * 2);
    std::memcpy(path + folderLength + nameLength, u".qsi", 5 * 2);

    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = OpenDataFile(path, OPEN_EXISTING, &file, record_->controlFile);
    // Only a missing file or folder means "no index file yet"; anything else (access denied,
    // a sharing violation that outlasted the retries, ...) is reported.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        if (!create_) return 0;
        if (error == ERROR_FILE_NOT_FOUND) error = OpenDataFile(path, OPEN_ALWAYS, &file, record_->controlFile);
    }
    if (error) return FormatWindowsError(record_, error, path);
    table_->indexFile = file;
    *opened = true;
    return 0;
}

bool IndexFileOpen::Prefetch(uint8_t* area, uint32_t capacity, uint64_t* result) {
    *result = 0;
    const uint64_t bytes = IndexRootsOffset(n_) + 8ull * n_;
    if (bytes > capacity) return false;
    DWORD done = 0;
    const DWORD error = ReadFileAtMost(table_->indexFile, 0, area, static_cast<uint32_t>(bytes), &done);
    if (error == ERROR_HANDLE_EOF) return false;
    if (error) *result = IndexFileError(record_, table_, error);
    return error == 0;
}

uint64_t IndexFileOpen::Validate(const uint8_t* area) {
    HANDLE file = table_->indexFile;
    if (area) {
        std::memcpy(header_, area, INDEX_HEADER_SIZE);
    } else if (DWORD error = ReadFileAt(file, 0, header_, INDEX_HEADER_SIZE)) {
        // A file shorter than its header: a build's first write that never reached the disk
        // (zeros only), else the read's failure.
        bool unwritten = false;
        if (error == ERROR_HANDLE_EOF)
            if (DWORD e = HeaderNeverWritten(file, &unwritten)) error = e;
        return unwritten ? Unfinished(file) : IndexFileError(record_, table_, error);
    }
    if (std::memcmp(header_->magic, "QRNI", 4) != 0) {
        bool unwritten = false;
        if (DWORD error = HeaderNeverWritten(file, &unwritten)) return IndexFileError(record_, table_, error);
        if (!unwritten) return FormatEngineError(record_, ENGINE_CORRUPT_INDEX_FILE);
        return Unfinished(file);
    }
    if (header_->versionMajor != INDEX_VERSION_MAJOR || header_->versionMinor != INDEX_VERSION_MINOR)
        return FormatEngineError(record_, ENGINE_INDEX_VERSION, nullptr, nullptr, header_->versionMajor,
                                 header_->versionMinor);
    if (header_->indexCount != n_ || !ValidIndexPageSize(header_->pageSize))
        return FormatEngineError(record_, ENGINE_CORRUPT_INDEX_FILE);

    if (header_->journalNewEnd != 0) {
        if (header_->journalEnd == 0) {
            // The file was being built when its process stopped: start it afresh, at once when
            // the caller asked for the file.  A build marks its header so and no other way; a
            // commit's header without its journal end is damage, not a file to empty.
            if (header_->journalNewEnd != IndexHeaderArea(n_, header_->pageSize) || header_->journalOldEnd != 0)
                return FormatEngineError(record_, ENGINE_CORRUPT_INDEX_FILE);
            return Unfinished(file);
        }
        if (uint64_t r = indexfile::RecoverIndexJournal(table_, manager_, header_)) return r;
        area = nullptr; // the recovery rewrote the roots
    }
    if (header_->fileEnd < IndexHeaderArea(n_, header_->pageSize))
        return FormatEngineError(record_, ENGINE_CORRUPT_INDEX_FILE);
    // The end word bounds every read and walk of the pages; a commit writes its pages before the
    // end that counts them, so an end past the file's true end is damage.  A header byte for
    // byte the one last found sound through this handle was checked then: a sound writer cuts
    // the file only below an end it has written first.
    static_assert(sizeof(table_->soundIndexHeader) == INDEX_HEADER_SIZE);
    if (table_->soundIndexFile != file || std::memcmp(table_->soundIndexHeader, header_, INDEX_HEADER_SIZE) != 0) {
        uint64_t size = 0;
        if (DWORD error = FileSize(file, &size)) return IndexFileError(record_, table_, error);
        if (header_->fileEnd > size) return FormatEngineError(record_, ENGINE_CORRUPT_INDEX_FILE);
        std::memcpy(table_->soundIndexHeader, header_, INDEX_HEADER_SIZE);
        table_->soundIndexFile = file;
    }
    if (area)
        std::memcpy(manager_->indexRoots, area + IndexRootsOffset(n_), 8ull * n_);
    else if (DWORD error = ReadFileAt(file, IndexRootsOffset(n_), manager_->indexRoots, 8 * n_))
        return IndexFileError(record_, table_, error);
    return 0;
}

uint64_t IndexFileOpen::Run() {
    indexfile::ClearJournalWords clear{header_};
    if (n_ == 0) return NothingOpen();
    if (table_->indexFile == INVALID_HANDLE_VALUE) {
        bool opened = false;
        if (uint64_t r = OpenHandle(&opened)) return r;
        if (!opened) return NothingOpen();
    }
    // Usually the whole header area comes in one read.  Otherwise the file is short: also a
    // file held open since an earlier call may have been emptied meanwhile by another process
    // that found an unfinished creation in it.
    uint8_t area[INDEX_HEADER_SIZE + 16 * PREFETCHED_INDEXES];
    uint64_t r = 0;
    const bool prefetched = Prefetch(area, sizeof area, &r);
    if (r) return r;
    if (!prefetched) {
        uint64_t size = 0;
        if (DWORD error = FileSize(table_->indexFile, &size)) return IndexFileError(record_, table_, error);
        if (size == 0) {
            if (!create_) {
                CloseDataFile(table_->indexFile);
                table_->indexFile = INVALID_HANDLE_VALUE;
                return NothingOpen();
            }
            if (uint64_t b = Build()) return b;
        }
    }
    r = Validate(prefetched ? area : nullptr);
    if (r == REBUILD) {
        // An unfinished creation was emptied and the caller asked for the file: build it now.
        if ((r = Build()) != 0) return r;
        r = Validate(nullptr);
        if (r == REBUILD) r = FormatEngineError(record_, ENGINE_CORRUPT_INDEX_FILE);
    }
    return r;
}

} // namespace

uint64_t OpenIndexFile(Table& table, const TableHeader_tag* tableHeader, IndexFileHeader_tag* header,
                       AtomicManager* manager, bool create) {
    return IndexFileOpen(&table, tableHeader, header, manager, create).Run();
}
