// Changing log files: opening and rolling the current file, reserving a block (placing it and
// entering it in the transaction index) and removing one, each as one journaled update.
//
// Flush order of an update (WriteUpdate): journal records, flush; arming header bytes 32..111,
// flush; pages, block head and free-block headers in place (with a commit's fill: its entries
// too), flush; (a commit's complete block head,) disarmed header with the new root, first free
// block and end of data, flush.  The journal records past the new end of data
// are dead bytes from then on: the file is cut at the new end only when more than
// DEAD_TAIL_BYTES lie past it (core/dbfiles.h), so that its size, and with it the flushes of the
// next updates and blocks, stays as it is.  Dead bytes are safe because the journal records are
// flushed before the header that arms them: an armed header never covers stale records.  A
// flush where nothing was written since the last one (an update without journal records or
// pages) is left out.
#include "log/logfile.h"

#include "core/check.h"
#include "core/checksum.h"
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/freespace.h"
#include "core/result.h"
#include "platform/mutexowner.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

namespace {

constexpr uint64_t FILETIME_HOUR = 36000000000ull;
constexpr uint64_t DEFAULT_LOG_BYTES = 0x2000000;
constexpr uint16_t DEFAULT_LOG_HOURS = 120;
constexpr uint32_t SPLIT_KEEP = 20; // a full page keeps 20 entries (an internal page 19 keys)

uint64_t Corrupt(MetaData* md) {
    return FormatEngineError(md, ENGINE_CORRUPT_LOG);
}

// One page on the descent path of an index update.
struct PathNode {
    uint64_t offset = 0;
    LogIndexPage page{};
    uint32_t index = 0; // child taken (internal) or insertion / removal index (leaf)
    bool changed = false;
    uint64_t siblingOffset = 0;
    LogIndexPage sibling{};
};

// The pieces of one structure update.
struct Update {
    std::vector<std::pair<uint64_t, const LogIndexPage*>> pages; // journal and write order
    FreeTablePage* table = nullptr;
    FreeExtentNode* freed = nullptr;
    std::deque<FreeExtentNode> extents; // stable addresses: the tree links them
    uint64_t oldEnd = 0, newEnd = 0, root = 0, firstFree = 0;
    uint64_t block = 0, blockLength = 0;
    uint32_t transaction = 0;
    const LogBlockHeader_tag* head = nullptr;
    LogBlockFill* fill = nullptr;
    Update() = default;
    Update(const Update&) = delete;
    Update& operator=(const Update&) = delete;
    ~Update() { FreeTable(table); }
    void Free(uint64_t offset, uint64_t size) {
        extents.emplace_back();
        FreeExtentNode::Insert(&extents.back(), &freed, offset, size);
    }
};

// Takes space for a page or block: first fit from the free blocks, else the end of data.
uint64_t Place(MetaData* md, HANDLE file, Update& u, uint64_t head, uint64_t wanted, uint32_t minimum,
               uint64_t* offset, uint64_t* allocated) {
    if (uint64_t r = AllocateFromFreeTable(md, file, &u.table, head, wanted, offset, allocated, minimum)) return r;
    if (*offset == 0) {
        *offset = u.newEnd;
        u.newEnd += *allocated;
    }
    return 0;
}

// Journals and writes an update (see the file comment), leaving *log clean with the new values.
uint64_t WriteUpdate(MetaData* md, HANDLE file, LogFileHeader_tag* log, Update& u) {
    uint32_t freeCount = 0;
    uint64_t checksum = 0;
    uint64_t end = u.newEnd;
    if (uint64_t r = MergeFreeTable(md, file, &u.firstFree, u.newEnd, u.freed, &u.table, &end, &freeCount, &checksum))
        return r;
    u.newEnd = end;
    const uint64_t journalAt = std::max(u.oldEnd, u.newEnd);
    std::vector<uint8_t> records(u.pages.size() * LOG_PAGE_RECORD);
    for (size_t i = 0; i < u.pages.size(); ++i) {
        le::Put<uint64_t>(&records[i * LOG_PAGE_RECORD], u.pages[i].first);
        std::memcpy(&records[i * LOG_PAGE_RECORD + 8], u.pages[i].second, LOG_PAGE_SIZE);
    }
    log->journalOldEnd = u.oldEnd;
    log->journalNewEnd = u.newEnd;
    log->journalEnd = journalAt + records.size() + uint64_t{freeCount} * LOG_FREE_RECORD;
    log->journalRoot = u.root;
    log->journalFirstFree = u.firstFree;
    log->journalBlock = u.block;
    log->journalBlockLength = u.blockLength;
    log->journalPageCount = static_cast<uint32_t>(u.pages.size());
    log->journalFreeCount = freeCount;
    log->journalTransaction = u.transaction;
    log->zero = 0;
    auto* bytes = reinterpret_cast<uint8_t*>(log);
    XorChecksum64(checksum, bytes + LOG_SUMMED_FIELDS, LOG_HEADER_SIZE - LOG_SUMMED_FIELDS, 0);
    XorChecksum64(checksum, records.data(), records.size(), 0);
    log->journalChecksum = checksum;

    if (DWORD error = SeekFile(file, journalAt)) return LogFileError(md, error);
    if (DWORD error = WriteFileFully(file, records.data(), static_cast<int64_t>(records.size())))
        return LogFileError(md, error);
    if (uint64_t r = JournalFreeTable(md, file, u.table)) return r;
    if (DWORD error = FlushOwnWrites(file)) return LogFileError(md, error);
    if (DWORD error = WriteFileAt(file, LOG_JOURNAL_FIELDS, bytes + LOG_JOURNAL_FIELDS,
                                  LOG_HEADER_SIZE - LOG_JOURNAL_FIELDS))
        return LogFileError(md, error);
    if (DWORD error = FlushOwnWrites(file)) return LogFileError(md, error);

    for (const auto& [offset, page] : u.pages)
        if (DWORD error = WriteFileAt(file, offset, page, LOG_PAGE_SIZE)) return LogFileError(md, error);
    if (u.head)
        if (DWORD error = WriteFileAt(file, u.block, u.head, LOG_BLOCK_HEAD)) return LogFileError(md, error);
    if (uint64_t r = WriteLogFreeTable(md, file, u.table)) return r;
    if (u.fill)
        if (uint64_t r = u.fill->Body(u.block, u.blockLength)) return r;
    if (DWORD error = FlushOwnWrites(file)) return LogFileError(md, error);
    if (u.fill)
        if (uint64_t r = u.fill->Head()) return r;

    std::memset(bytes + LOG_JOURNAL_FIELDS, 0, LOG_HEADER_SIZE - LOG_JOURNAL_FIELDS);
    log->indexRoot = u.root;
    log->firstFree = u.firstFree;
    log->endOfData = u.newEnd;
    if (DWORD error = WriteFileAt(file, 8, bytes + 8, LOG_HEADER_SIZE - 8)) return LogFileError(md, error);
    if (DWORD error = FlushOwnWrites(file)) return LogFileError(md, error);
    if (DWORD error = TrimDeadTail(file, u.newEnd)) return LogFileError(md, error);
    return 0;
}

// Descends from the root to the leaf of the transaction, keeping the path.  Internal pages
// record the child taken; the leaf records the number of keys <= the transaction.  *separator:
// the deepest internal page on the path that holds a key equal to it (-1 none).
uint64_t Descend(MetaData* md, HANDLE file, const LogFileHeader_tag& log, uint32_t transaction,
                 std::vector<PathNode>& path, int* separator) {
    if (separator) *separator = -1;
    uint64_t at = log.indexRoot;
    for (;;) {
        if (path.size() == LOG_MAX_DEPTH) return Corrupt(md);
        PathNode& node = path.emplace_back();
        node.offset = at;
        if (uint64_t r = ReadLogIndexPage(md, file, at, log.endOfData, &node.page)) return r;
        const LogIndexPage& p = node.page;
        node.index = static_cast<uint32_t>(std::upper_bound(p.keys, p.keys + p.count, transaction) - p.keys);
        if (p.tag == LOG_TAG_LEAF) return 0;
        if (separator && node.index > 0 && p.keys[node.index - 1] == transaction)
            *separator = static_cast<int>(path.size() - 1);
        at = p.values[node.index];
    }
}

// Puts key (and value: the block offset in a leaf, the right child in an internal page) into
// a page with room at index.
void PutKey(LogIndexPage& p, uint32_t index, uint32_t key, uint64_t value) {
    const bool leaf = p.tag == LOG_TAG_LEAF;
    std::memmove(&p.keys[index + 1], &p.keys[index], (p.count - index) * sizeof p.keys[0]);
    p.keys[index] = key;
    const uint32_t v = leaf ? index : index + 1;
    std::memmove(&p.values[v + 1], &p.values[v], (p.count + (leaf ? 0 : 1) - v) * sizeof p.values[0]);
    p.values[v] = value;
    ++p.count;
}

// Inserts (key, value) into the page at path level `level`, splitting full pages upwards.
uint64_t InsertAt(MetaData* md, HANDLE file, Update& u, std::vector<PathNode>& path, size_t level, uint32_t key,
                  uint64_t value, LogIndexPage* newRoot, uint64_t* newRootOffset) {
    for (;;) {
        PathNode& node = path[level];
        LogIndexPage& p = node.page;
        node.changed = true;
        const uint32_t index = node.index;
        if (p.count < LOG_PAGE_KEYS) {
            PutKey(p, index, key, value);
            return 0;
        }
        uint64_t allocated = 0;
        if (uint64_t r = Place(md, file, u, u.firstFree, LOG_PAGE_SIZE, LOG_SINGLE_MINIMUM, &node.siblingOffset,
                               &allocated))
            return r;
        LogIndexPage& s = node.sibling;
        s = LogIndexPage{};
        s.allocated = allocated;
        s.tag = p.tag;
        uint32_t separator = 0;
        if (p.tag == LOG_TAG_LEAF) {
            s.count = LOG_PAGE_KEYS - SPLIT_KEEP;
            std::memcpy(s.keys, &p.keys[SPLIT_KEEP], s.count * sizeof s.keys[0]);
            std::memcpy(s.values, &p.values[SPLIT_KEEP], s.count * sizeof s.values[0]);
            p.count = SPLIT_KEEP;
        } else {
            separator = p.keys[SPLIT_KEEP - 1];
            s.count = LOG_PAGE_KEYS - SPLIT_KEEP;
            std::memcpy(s.keys, &p.keys[SPLIT_KEEP], s.count * sizeof s.keys[0]);
            std::memcpy(s.values, &p.values[SPLIT_KEEP], (s.count + 1) * sizeof s.values[0]);
            p.count = SPLIT_KEEP - 1;
        }
        std::memset(&p.keys[p.count], 0, (LOG_PAGE_KEYS - p.count) * sizeof p.keys[0]);
        const uint32_t kept = p.tag == LOG_TAG_LEAF ? p.count : p.count + 1;
        std::memset(&p.values[kept], 0, (LOG_PAGE_KEYS + 1 - kept) * sizeof p.values[0]);
        if (index < SPLIT_KEEP) PutKey(p, index, key, value);
        else PutKey(s, index - SPLIT_KEEP, key, value);
        if (p.tag == LOG_TAG_LEAF) separator = s.keys[0];
        if (level == 0) {
            *newRoot = LogIndexPage{};
            if (uint64_t r = Place(md, file, u, u.firstFree, LOG_PAGE_SIZE, LOG_SINGLE_MINIMUM, newRootOffset,
                                   &allocated))
                return r;
            newRoot->allocated = allocated;
            newRoot->tag = LOG_TAG_INTERNAL;
            newRoot->count = 1;
            newRoot->keys[0] = separator;
            newRoot->values[0] = node.offset;
            newRoot->values[1] = node.siblingOffset;
            return 0;
        }
        key = separator;
        value = node.siblingOffset;
        --level;
    }
}

// The changed pages of a path in journal order: the leaf and its changed ancestors from the
// bottom up, each followed by its new sibling.
void CollectPages(Update& u, const std::vector<PathNode>& path) {
    for (size_t i = path.size(); i-- > 0;) {
        if (!path[i].changed) continue;
        u.pages.emplace_back(path[i].offset, &path[i].page);
        if (path[i].siblingOffset) u.pages.emplace_back(path[i].siblingOffset, &path[i].sibling);
    }
}

uint64_t LogPositionError(MetaData* md, uint64_t requested, const LogFileHeader_tag& log) {
    return FormatEngineError(md, ENGINE_LOG_POSITION, md->baseName, u".qsl", static_cast<int64_t>(requested),
                             log.fileNumber);
}

// A reservation at a requested offset inside the data where a block of that length is
// already there.  *done: it is returned as it stands (reserved, or damaged and to be rewritten).
uint64_t ExistingBlock(MetaData* md, HANDLE file, const LogFileHeader_tag& log, uint32_t transaction,
                       uint64_t requested, uint64_t length, bool* done) {
    *done = false;
    LogBlockHeader_tag head;
    if (requested < LOG_HEADER_SIZE || log.endOfData - requested < LOG_BLOCK_HEAD) return 0;
    if (DWORD error = ReadFileAt(file, requested, &head, LOG_BLOCK_HEAD)) return LogFileError(md, error);
    if (!IsSingleLogMagic(head.magic) || head.length != length || length > log.endOfData - requested) return 0;
    if (head.entryCount != 0) {
        uint64_t checksum = 0;
        if (uint64_t r = LogBlockChecksum(md, file, requested, length, &checksum)) return r;
        if (checksum == head.checksum)
            return FormatEngineError(md, ENGINE_LOG_ID_IN_USE, nullptr, nullptr, transaction);
    }
    *done = true;
    return 0;
}

} // namespace

uint64_t ReserveLogBlock(MetaData* md, HANDLE file, LogFileHeader_tag* log, uint32_t transaction, uint64_t* length,
                         uint64_t* position, LogBlockHeader_tag* head, uint64_t requested,
                         LogBlockFill* fill) {
    // The log mutex, or the exclusive transaction (a replica's append reserves without the
    // mutex): no other member writes the log meanwhile.
    ENGINE_ASSERT(MutexOwnedByThisThread(md->logMutex) || md->transactionNumber == 1);
    *position = 0;
    *head = LogBlockHeader_tag{};
    std::memcpy(head->magic, "QRNL", 4);
    head->transaction = transaction;
    head->versionMajor = ENGINE_VERSION_MAJOR;
    head->versionMinor = ENGINE_VERSION_MINOR;
    if (uint64_t r = ReadLogFileHeader(md, file, log, true)) return r;
    const uint32_t minimum = LogMinimumBlock(*log);
    const uint64_t wanted = (std::max<uint64_t>(*length, minimum) + 7) & ~uint64_t{7};

    if (log->indexRoot != 0 && requested != 0 && requested < log->endOfData) {
        bool done = false;
        if (uint64_t r = ExistingBlock(md, file, *log, transaction, requested, wanted, &done)) return r;
        if (done) {
            *position = requested;
            *length = head->length = wanted;
            return 0;
        }
    }

    Update u;
    u.oldEnd = u.newEnd = log->endOfData;
    u.firstFree = log->firstFree;
    u.root = log->indexRoot;
    u.transaction = transaction;
    std::vector<PathNode> path;
    path.reserve(LOG_MAX_DEPTH);
    LogIndexPage newRoot{};
    uint64_t newRootOffset = 0, blockOffset = 0, blockLength = 0, allocated = 0;
    if (log->indexRoot == 0) {
        // An empty index: the root leaf first (at 112 in a new file), then the block (at 432).
        PathNode& leaf = path.emplace_back();
        if (uint64_t r = Place(md, file, u, u.firstFree, LOG_PAGE_SIZE, LOG_SINGLE_MINIMUM, &leaf.offset, &allocated))
            return r;
        if (uint64_t r = Place(md, file, u, u.firstFree, wanted, minimum, &blockOffset, &blockLength)) return r;
        if (requested != 0 && requested != blockOffset) return LogPositionError(md, requested, *log);
        leaf.page.allocated = allocated;
        leaf.page.tag = LOG_TAG_LEAF;
        leaf.page.count = 1;
        leaf.page.keys[0] = transaction;
        leaf.page.values[0] = blockOffset;
        leaf.changed = true;
        u.root = leaf.offset;
    } else {
        if (uint64_t r = Descend(md, file, *log, transaction, path, nullptr)) return r;
        if (uint64_t r = Place(md, file, u, u.firstFree, wanted, minimum, &blockOffset, &blockLength)) return r;
        if (requested != 0 && requested != blockOffset) return LogPositionError(md, requested, *log);
        if (uint64_t r = InsertAt(md, file, u, path, path.size() - 1, transaction, blockOffset, &newRoot,
                                  &newRootOffset))
            return r;
        if (newRootOffset) {
            u.root = newRootOffset;
            u.pages.emplace_back(newRootOffset, &newRoot);
        }
    }
    CollectPages(u, path);
    head->length = blockLength;
    u.block = blockOffset;
    u.blockLength = blockLength;
    u.head = head;
    u.fill = fill;
    if (uint64_t r = WriteUpdate(md, file, log, u)) return r;
    *position = blockOffset;
    *length = blockLength;
    return 0;
}

uint64_t RemoveLogTransaction(MetaData* md, uint32_t transaction) {
    return RemoveLogTransactionIn(md, md->logFile, transaction);
}

uint64_t RemoveLogTransactionIn(MetaData* md, HANDLE file, uint32_t transaction) {
    MutexGuard guard;
    if (uint64_t r = guard.Wait(md, md->logMutex, LOG_WAIT)) return r;
    if (file == INVALID_HANDLE_VALUE)
        return FormatEngineError(md, ENGINE_NO_LOG_ENTRY, nullptr, nullptr, transaction);
    LogFileHeader_tag log;
    if (uint64_t r = ReadLogFileHeader(md, file, &log, true)) return r;
    if (log.indexRoot == 0) return FormatEngineError(md, ENGINE_NO_LOG_ENTRY, nullptr, nullptr, transaction);
    std::vector<PathNode> path;
    path.reserve(LOG_MAX_DEPTH);
    int separator = -1;
    if (uint64_t r = Descend(md, file, log, transaction, path, &separator)) return r;
    PathNode& leaf = path.back();
    if (leaf.index == 0 || leaf.page.keys[leaf.index - 1] != transaction)
        return FormatEngineError(md, ENGINE_NO_LOG_ENTRY, nullptr, nullptr, transaction);
    const uint32_t at = leaf.index - 1;
    const uint64_t block = leaf.page.values[at];
    uint64_t blockLength = 0;
    if (block < LOG_HEADER_SIZE || block >= log.endOfData) return Corrupt(md);
    if (DWORD error = ReadFileAt(file, block, &blockLength, 8)) return LogFileError(md, error);
    if (blockLength < LOG_BLOCK_HEAD || blockLength > log.endOfData - block) return Corrupt(md);

    Update u;
    u.oldEnd = u.newEnd = log.endOfData;
    u.firstFree = log.firstFree;
    u.root = log.indexRoot;
    u.Free(block, blockLength);
    // The separator's key equal to the number, which the removal replaces.
    auto replaceSeparator = [&](uint32_t key) {
        if (separator < 0) return;
        PathNode& s = path[separator];
        s.page.keys[s.index - 1] = key;
        s.changed = true;
    };
    LogIndexPage& p = leaf.page;
    if (p.count > 1) {
        std::memmove(&p.keys[at], &p.keys[at + 1], (p.count - at - 1) * sizeof p.keys[0]);
        std::memmove(&p.values[at], &p.values[at + 1], (p.count - at - 1) * sizeof p.values[0]);
        --p.count;
        p.keys[p.count] = 0;
        p.values[p.count] = 0;
        leaf.changed = true;
        replaceSeparator(p.keys[0]);
    } else {
        u.Free(leaf.offset, leaf.page.allocated);
        size_t level = path.size() - 1;
        while (level > 0 && path[level - 1].page.count == 0) {
            --level;
            u.Free(path[level].offset, path[level].page.allocated);
        }
        if (level == 0) {
            u.root = 0;
        } else {
            PathNode& a = path[level - 1];
            LogIndexPage& q = a.page;
            const uint32_t child = a.index;
            if (level - 1 == 0 && q.count == 1) {
                // The root keeps one child: it goes, and so do 0-key pages below that child.
                u.Free(a.offset, q.allocated);
                uint64_t root = q.values[1 - child];
                for (uint32_t depth = 0;; ++depth) {
                    if (depth == LOG_MAX_DEPTH) return Corrupt(md);
                    LogIndexPage below;
                    if (uint64_t r = ReadLogIndexPage(md, file, root, log.endOfData, &below)) return r;
                    if (below.tag == LOG_TAG_LEAF || below.count > 0) break;
                    u.Free(root, below.allocated);
                    root = below.values[0];
                }
                u.root = root;
                for (PathNode& n : path) n.changed = false;
            } else {
                const uint32_t key = child > 0 ? child - 1 : 0;
                const uint32_t dropped = q.keys[key];
                std::memmove(&q.keys[key], &q.keys[key + 1], (q.count - key - 1) * sizeof q.keys[0]);
                std::memmove(&q.values[child], &q.values[child + 1], (q.count - child) * sizeof q.values[0]);
                --q.count;
                q.keys[q.count] = 0;
                q.values[q.count + 1] = 0;
                a.changed = true;
                if (separator >= 0 && static_cast<size_t>(separator) != level - 1) replaceSeparator(dropped);
                // Pages below the ancestor are gone; none of them is written.
                for (size_t i = level; i < path.size(); ++i) path[i].changed = false;
            }
        }
        if (separator >= 0 && static_cast<size_t>(separator) >= level) path[separator].changed = false;
    }
    CollectPages(u, path);
    return WriteUpdate(md, file, &log, u);
}

uint64_t RewriteLogBlock(MetaData* md, uint32_t transaction, uint64_t position, const uint8_t* entries,
                         uint64_t length, uint32_t count) {
    return RewriteLogBlockIn(md, md->logFile, transaction, position, entries, length, count);
}

uint64_t RewriteLogBlockIn(MetaData* md, HANDLE file, uint32_t transaction, uint64_t position,
                           const uint8_t* entries, uint64_t length, uint32_t count) {
    MutexGuard guard;
    if (uint64_t r = guard.Wait(md, md->logMutex, LOG_WAIT)) return r;
    if (file == INVALID_HANDLE_VALUE) return FormatEngineError(md, ENGINE_NO_LOG_ENTRY, nullptr, nullptr, transaction);
    LogFileHeader_tag log;
    if (uint64_t r = ReadLogFileHeader(md, file, &log, true)) return r;
    if (!IsSingleLogMagic(log.magic)) return Corrupt(md);
    uint64_t found = 0;
    if (uint64_t r = SearchLogIndex(md, file, log, transaction, &found)) return r;
    if (found != position) return FormatEngineError(md, ENGINE_NO_LOG_ENTRY, nullptr, nullptr, transaction);
    LogBlockHeader_tag head;
    if (uint64_t r = ReadLogBlockHead(md, file, position, log.endOfData, &head)) return r;
    // Single-log blocks are never shorter than a page record, so the records cover the block
    // alone; the entries are what is left of the block's own.
    if (head.length < LOG_PAGE_SIZE || length > head.length - LOG_BLOCK_HEAD || count == 0) return Corrupt(md);
    std::vector<uint8_t> image;
    std::vector<LogIndexPage> pages;
    try {
        image.resize(head.length);
        pages.resize((head.length + LOG_PAGE_SIZE - 1) / LOG_PAGE_SIZE);
    } catch (const std::bad_alloc&) {
        return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
    }
    std::memcpy(image.data() + LOG_BLOCK_HEAD, entries, length);
    head.entryCount = count;
    head.checksum = 0;
    XorChecksum64(head.checksum, image.data() + LOG_BLOCK_HEAD, head.length - LOG_BLOCK_HEAD, 0);
    std::memcpy(image.data(), &head, LOG_BLOCK_HEAD);
    // The last record ends with the block, overlapping the one before it where the length is
    // no multiple of a page: both carry the same new bytes there.
    Update u;
    u.oldEnd = u.newEnd = log.endOfData;
    u.firstFree = log.firstFree;
    u.root = log.indexRoot;
    for (size_t i = 0; i < pages.size(); ++i) {
        const uint64_t at = std::min<uint64_t>(i * LOG_PAGE_SIZE, head.length - LOG_PAGE_SIZE);
        std::memcpy(&pages[i], image.data() + at, LOG_PAGE_SIZE);
        u.pages.emplace_back(position + at, &pages[i]);
    }
    return WriteUpdate(md, file, &log, u);
}

uint64_t OpenLogFile(MetaData* md, bool cyclical, uint16_t number, bool rewrite, HANDLE* out,
                            LogFileHeader_tag* log) {
    const char* magic = cyclical ? "QRNO" : "QRNL";
    const std::u16string path = cyclical ? NumberedLogPath(md, number) : SingleLogPath(md);
    // A holder of the log mutex never meets the file between its creation and its header's flush.
    MutexGuard guard;
    if (uint64_t r = guard.Wait(md, md->logMutex, LOG_WAIT)) return r;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = rewrite ? ERROR_FILE_NOT_FOUND : OpenDataFile(path.c_str(), OPEN_EXISTING, &file, md->controlFile);
    bool fresh = false;
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        error = OpenDataFile(path.c_str(), rewrite ? OPEN_ALWAYS : CREATE_NEW, &file, md->controlFile);
        if (error) return FormatWindowsError(md, cyclical && !rewrite ? ERROR_FILE_NOT_FOUND : error, path.c_str());
        fresh = true;
    } else if (error) {
        return FormatWindowsError(md, error, path.c_str());
    } else if (uint64_t r = LogCreationUnfinished(md, file, cyclical, number, &fresh)) {
        CloseHandle(file);
        return r;
    }
    if (fresh) {
        *log = NewLogFileHeader(magic, number);
        error = WriteFileAt(file, 0, log, LOG_HEADER_SIZE);
        if (!error) error = FlushOwnWrites(file);
        if (error) {
            CloseHandle(file);
            DeleteFileW(path.c_str());
            return FormatWindowsError(md, error, path.c_str());
        }
    } else if (DWORD e = ReadFileAt(file, 0, log, LOG_HEADER_SIZE)) {
        CloseHandle(file);
        return FormatWindowsError(md, e, path.c_str());
    }
    if (std::memcmp(log->magic, magic, 4) != 0) {
        CloseHandle(file);
        return Corrupt(md);
    }
    *out = file;
    return 0;
}

// The side log's newest block of the number, when one is there: whether it holds the entries
// (*same), or (count 0, a write a stop cut short) it was removed.
static uint64_t SideNewest(MetaData* md, HANDLE file, uint32_t transaction, const uint8_t* entries, uint64_t length,
                           uint32_t count, uint64_t* position, LogBlockHeader_tag* head, bool* same) {
    *same = false;
    LogFileHeader_tag log;
    {
        MutexGuard guard;
        if (uint64_t r = guard.Wait(md, md->logMutex, LOG_WAIT)) return r;
        if (uint64_t r = ReadLogFileHeader(md, file, &log, true)) return r;
        if (uint64_t r = SearchLogIndex(md, file, log, transaction, position)) return r;
        if (*position == 0) return 0;
        if (uint64_t r = ReadLogBlockHead(md, file, *position, log.endOfData, head)) return r;
    }
    if (head->entryCount == 0) return RemoveLogTransactionIn(md, file, transaction);
    if (head->entryCount != count || head->length - LOG_BLOCK_HEAD < length) return 0;
    std::vector<uint8_t> body;
    try {
        body.resize(head->length - LOG_BLOCK_HEAD);
    } catch (const std::bad_alloc&) {
        return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
    }
    if (DWORD error = ReadFileAt(file, *position + LOG_BLOCK_HEAD, body.data(), body.size()))
        return LogFileError(md, error);
    *same = std::memcmp(body.data(), entries, length) == 0 &&
            std::all_of(body.begin() + length, body.end(), [](uint8_t b) { return b == 0; });
    return 0;
}

uint64_t WriteSideLogBlock(MetaData* md, uint32_t transaction, const uint8_t* entries, uint64_t length,
                           uint32_t count, uint64_t* position, LogBlockHeader_tag* head) {
    ENGINE_ASSERT(transaction != 0 && transaction != 0xFFFFFFFFu && count != 0);
    HANDLE file = INVALID_HANDLE_VALUE;
    LogFileHeader_tag log{};
    {
        MutexGuard guard;
        if (uint64_t r = guard.Wait(md, md->logMutex, LOG_WAIT)) return r;
        if (uint64_t r = OpenLogFile(md, false, 0, false, &file, &log)) return r;
    }
    struct Closer {
        HANDLE file;
        ~Closer() { CloseHandle(file); }
    } closer{file};
    bool same = false;
    if (uint64_t r = SideNewest(md, file, transaction, entries, length, count, position, head, &same)) return r;
    if (same) return 0;
    uint64_t blockLength = LOG_BLOCK_HEAD + length;
    {
        MutexGuard guard;
        if (uint64_t r = guard.Wait(md, md->logMutex, LOG_WAIT)) return r;
        if (uint64_t r = ReserveLogBlock(md, file, &log, transaction, &blockLength, position, head, 0)) return r;
    }
    std::vector<uint8_t> body;
    try {
        body.assign(blockLength - LOG_BLOCK_HEAD, 0);
    } catch (const std::bad_alloc&) {
        return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
    }
    std::memcpy(body.data(), entries, length);
    if (DWORD error = WriteFileAt(file, *position + LOG_BLOCK_HEAD, body.data(), body.size()))
        return LogFileError(md, error);
    if (DWORD error = FlushOwnWrites(file)) return LogFileError(md, error);
    head->length = blockLength;
    head->entryCount = count;
    head->checksum = 0;
    XorChecksum64(head->checksum, body.data(), body.size(), 0);
    if (DWORD error = WriteFileAt(file, *position, head, LOG_BLOCK_HEAD)) return LogFileError(md, error);
    if (DWORD error = FlushOwnWrites(file)) return LogFileError(md, error);
    return 0;
}

namespace {

// The numbers of the dead members whose newest block a recovery still needs: a slot that
// carries a number and a commit mark other than 0 (1, or the waiting mark of entries of the
// block that wait for damaged tables: table/logreplay.h) with its lock bytes free; not
// MEMBER_SIDE_WAITING, whose waiting entries lie in the side log, the numbered block applied.  A live member's lock bytes fail the read: its block went
// into the current file, which no roll deletes.  false when the slots cannot be read.
bool BlocksStillNeeded(MetaData* md, const ControlFileHeader& header, std::vector<uint32_t>* numbers) {
    uint64_t size = 0;
    if (FileSize(md->controlFile, &size) != 0) return false;
    for (uint64_t slot = header.memberSlotOffset; slot + MEMBER_SLOT_SIZE <= size; slot += MEMBER_SLOT_SIZE) {
        uint32_t words[2] = {};
        const DWORD error = ReadFileAt(md->controlFile, slot, words, MEMBER_SLOT_SIZE);
        if (error == ERROR_LOCK_VIOLATION) continue;
        if (error) return false;
        if (words[0] > 1 && words[1] != 0 && words[1] != MEMBER_SIDE_WAITING) numbers->push_back(words[0]);
    }
    return true;
}

// Whether an aged numbered file holds a block of one of the numbers (or cannot be read).
bool HoldsNeededBlock(MetaData* md, HANDLE file, const std::vector<uint32_t>& numbers) {
    LogFileHeader_tag log{};
    bool holds = ReadLogFileHeader(md, file, &log, false) != 0;
    for (size_t i = 0; i < numbers.size() && !holds; ++i) {
        uint64_t position = 0;
        holds = SearchLogIndex(md, file, log, numbers[i], &position) != 0 || position != 0;
    }
    md->FreeErrorText();
    return holds;
}

} // namespace

// Writes CYCLICAL_CURR_MIN and CYCLICAL_CURR_MAX at control-file offset 28; the file handle is
// closed on a failure.
static uint64_t WriteFileNumbers(MetaData* md, const ControlFileHeader& header, HANDLE* file) {
    uint16_t words[2] = {header.cyclicalCurrMin, header.cyclicalCurrMax};
    if (DWORD error = WriteFileAt(md->controlFile, 28, words, 4)) {
        CloseHandle(*file);
        *file = INVALID_HANDLE_VALUE;
        return md->ControlFileError(error);
    }
    return 0;
}

// Whether the numbered file holds a block that a dead member's recovery still needs (true as
// well when the slots or the file cannot be read); a missing file holds none.
static bool FileStillNeeded(MetaData* md, const ControlFileHeader& header, uint16_t number) {
    std::vector<uint32_t> needed;
    if (!BlocksStillNeeded(md, header, &needed)) return true;
    if (needed.empty()) return false;
    HANDLE file = INVALID_HANDLE_VALUE;
    const DWORD error = OpenDataFile(NumberedLogPath(md, number).c_str(), OPEN_EXISTING, &file, md->controlFile);
    if (error) return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
    const bool holds = HoldsNeededBlock(md, file, needed);
    CloseHandle(file);
    return holds;
}

uint64_t StartNumberedLogFile(MetaData* md, ControlFileHeader* header, bool strictOpen, HANDLE* file,
                              LogFileHeader_tag* log, bool mayStay) {
    *file = INVALID_HANDLE_VALUE;
    // Delete aged files from the oldest end, up to the first that holds a block a dead member's
    // recovery still needs (a member waiting there for a damaged table may wait for long).
    std::vector<uint32_t> needed;
    bool slotsRead = false;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t hours = header->cyclicalLogHours ? header->cyclicalLogHours : DEFAULT_LOG_HOURS;
    const uint64_t nowTicks = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    const uint64_t cutoff = nowTicks - hours * FILETIME_HOUR;
    while (header->cyclicalCurrMin != header->cyclicalCurrMax) {
        const std::u16string path = NumberedLogPath(md, header->cyclicalCurrMin);
        HANDLE aged = INVALID_HANDLE_VALUE;
        const DWORD error = OpenDataFile(path.c_str(), OPEN_EXISTING, &aged, md->controlFile);
        if (error == 0) {
            FILETIME written;
            if (!GetFileTime(aged, nullptr, nullptr, &written)) {
                const DWORD e = GetLastError();
                CloseHandle(aged);
                return FormatWindowsError(md, e ? e : ERROR_INVALID_FUNCTION, path.c_str());
            }
            const uint64_t when = (uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime;
            bool keep = when >= cutoff;
            if (!keep && !slotsRead) {
                slotsRead = true;
                keep = !BlocksStillNeeded(md, *header, &needed);
            }
            if (!keep && !needed.empty()) keep = HoldsNeededBlock(md, aged, needed);
            CloseHandle(aged);
            if (keep) break;
            DeleteFileW(path.c_str());
        } else if (error != ERROR_FILE_NOT_FOUND && (strictOpen || error != ERROR_PATH_NOT_FOUND)) {
            return FormatWindowsError(md, error, path.c_str());
        }
        ++header->cyclicalCurrMin;
    }
    // The numbers wrapped onto the oldest kept file: it goes whatever its age, unless it holds a
    // block that a dead member's recovery still needs and the caller can stay: then no file is
    // started, and blocks go on into the current one past its size limit.
    const uint16_t next = static_cast<uint16_t>(header->cyclicalCurrMax + 1);
    if (header->cyclicalCurrMin == next && mayStay && FileStillNeeded(md, *header, next)) {
        if (uint64_t r = OpenLogFile(md, true, header->cyclicalCurrMax, false, file, log)) return r;
        return WriteFileNumbers(md, *header, file);
    }
    if (header->cyclicalCurrMin == next) {
        const std::u16string path = NumberedLogPath(md, next);
        if (!DeleteFileW(path.c_str())) {
            const DWORD e = GetLastError();
            if (e != ERROR_FILE_NOT_FOUND) return FormatWindowsError(md, e ? e : ERROR_ACCESS_DENIED, path.c_str());
        }
        ++header->cyclicalCurrMin;
    }
    header->cyclicalCurrMax = next;
    if (uint64_t r = OpenLogFile(md, true, next, true, file, log)) return r;
    return WriteFileNumbers(md, *header, file);
}

uint64_t RollLogFile(MetaData* md, ControlFileHeader* header, LogFileHeader_tag* log) {
    ENGINE_ASSERT(MutexOwnedByThisThread(md->databaseMutex));
    const bool cyclical = (header->flags & CONTROL_CYCLICAL_LOGGING) != 0;
    const char* magic = cyclical ? "QRNO" : "QRNL";
    if (md->logFile != INVALID_HANDLE_VALUE) {
        const DWORD error = ReadFileAt(md->logFile, 0, log, LOG_HEADER_SIZE);
        if (error || std::memcmp(log->magic, magic, 4) != 0 || (cyclical && log->fileNumber != header->cyclicalCurrMax)) {
            CloseHandle(md->logFile);
            md->logFile = INVALID_HANDLE_VALUE;
        }
    }
    if (md->logFile == INVALID_HANDLE_VALUE)
        if (uint64_t r = OpenLogFile(md, cyclical, header->cyclicalCurrMax, false, &md->logFile, log)) return r;
    if (!cyclical) return 0;
    const uint64_t limit = header->cyclicalLogSize ? uint64_t{header->cyclicalLogSize} * 1048576 : DEFAULT_LOG_BYTES;
    if (log->endOfData <= limit) return 0;
    // Roll: the previous file is closed, the next number started (or, when the numbers wrapped
    // onto a file still needed, the current one opened again).
    CloseHandle(md->logFile);
    md->logFile = INVALID_HANDLE_VALUE;
    return StartNumberedLogFile(md, header, false, &md->logFile, log, true);
}
