// The page layer: one AtomicManager per engine call manages the pages of a table's index file
// (".qsi") and memory file (".qsm").
//
// Each operation names its page space by a flag: memory-file space (true) or index-file space
// (false).  Memory-file pages that the call writes or allocates are held in memory until the
// memory file's commit (CommitPages), which writes them through a journal so that a process
// that stops at any point leaves the file in the state before or after the call.  An
// index-file page written with a memory file attached gets a shadow slot past the memory
// file's end, and the index-file commit copies the page into the index file through its
// journal; without a memory file, index-file pages are written in place.
//
// Index-file pages also pass through the call's page cache (core/pagecache.h): the latest
// image of every index-file page the call read or wrote, so that a page visited again is not
// read again.  Reads fill it, writes replace its entry, frees, allocations and resizes drop the
// entry, and Attach, DropChanges and the destructor empty it.
//
// Memory-file pages that the call reads are kept the same way, clean only (memoryCache): the
// record tree and the pending index trees are descended again and again within one call (the
// ID choice, the key look-ups and inserts, the record write).  Held pages come first; an entry
// goes when its page becomes held or is freed, and the commit and Attach empty the cache.
//
// Write-back: a written index-file page stays in the cache, dirty, instead of travelling at
// once, so that a page written many times in one call is written once.  With a memory file
// the commit takes dirty pages from the cache (a page whose image is no longer cached is read
// back from its shadow slot and checked against its digest); in place, write-back is on only
// where the caller asks for it (writeBackInPlace) and then FlushIndexPages must run before the
// caller writes anything that makes the pages live (the index file's roots and header).  The
// dirty images are written to their shadow slots or places, in file order, when they exceed
// half the cache's bound, and when the cache cannot keep one the page is written at once.  A
// dirty page that leaves in place (freed or resized) is written first, so the file holds the
// same bytes as with writes at once.  Nothing a dirty page holds is live before its commit or
// flush: a process that stops meanwhile loses only work that no header points to yet.
//
// Every page begins with an 8-byte header: u32 length (header included), u16 tag ("in"
// internal, "il" leaf), u16 entry count.  Space is handed out in multiples of 8 bytes and at
// least 32 bytes a block.
//
// Calling order in one call: construct; OpenMemoryFile (memfile.h, fills roots 0 to N and
// recovers an interrupted commit) and the index file's open (fills roots N+1 to 2N); Attach;
// reads, writes, allocations and frees; the index-file commit (with the shadow area open),
// then CommitPages; destruction on every path out of the call (uncommitted changes are lost).
//
// All operations return the engine result word (0 = success) and leave the manager
// consistent enough to be destroyed after a failure; the caller then does not commit.
#pragma once

#include "core/freespace.h"
#include "core/pagecache.h"
#include "core/smallvector.h"
#include "platform/winapi.h"
#include "shared/avl.h"

#include <cstdint>
#include <vector>

class Table;
struct MetaData;
struct MemoryFileHeader_tag;

constexpr uint16_t PAGE_TAG_INTERNAL = 0x6E69;    // "in"
constexpr uint16_t PAGE_TAG_LEAF = 0x6C69;        // "il"
constexpr uint16_t PAGE_TAG_OBJECT_LIST = 0x6269; // "ib", token-list object pages
constexpr uint32_t PAGE_HEADER_SIZE = 8;
constexpr uint32_t MINIMUM_PAGE_BLOCK = 32;

// The index file's header (80 bytes, little-endian) as a call holds it.  The page layer reads
// pageSize, firstFree and fileEnd; the index file's open and commit own the rest.
struct IndexFileHeader_tag {
    char magic[4];             // "QRNI"
    uint16_t versionMajor;     // 1
    uint16_t versionMinor;     // 0
    uint32_t indexCount;       // +8
    uint32_t pageSize;         // +12
    uint64_t firstFree;        // +16, head of the free chain, 0 none
    uint64_t fileEnd;          // +24, end of the used area
    uint64_t journalOldEnd;    // +32
    uint64_t journalEnd;       // +40
    uint64_t journalNewEnd;    // +48, nonzero while a commit (or a creation) is in progress
    uint64_t journalChecksum;  // +56
    uint64_t journalFirstFree; // +64
    uint32_t journalPageCount; // +72
    uint32_t journalFreeCount; // +76
};
static_assert(sizeof(IndexFileHeader_tag) == 80, "the index-file header is 80 bytes");

// The journal of an atomic commit, as the memory file and the index file keep it: from start
// (the larger of the old and the new end) to end, pageCount page records (a u64 target, then
// the page, whose first u32 is its length) followed by freeCount 40-byte free-space entries.
// Its checksum folds the header's bytes 64 to 79, the journal roots, and then every journal
// byte as one running pass.
struct CommitJournal {
    HANDLE file;
    uint64_t start;
    uint64_t end;
    uint64_t floor;  // the end of the file's header area: no page lies below it
    uint64_t newEnd; // the end the commit leaves: no page reaches past it
    uint32_t pageCount;
    uint32_t freeCount;
};

// Whether a journal that was written to its end may be replayed: it holds its free entries,
// its checksum equals expected, every root is 0 or lies in [floor, newEnd), every page record
// holds at least a page header inside the page part and targets [floor, newEnd), the records
// fill the page part exactly, and every free entry describes a block in [floor, newEnd).  The
// free entries are read into *entries (the caller frees them).  Reads go through the record's
// second scratch buffer.  Returns a Windows code; on 0, *sound gives the answer.
DWORD CheckCommitJournal(MetaData* record, const CommitJournal& journal, const uint8_t* words64to79,
                         const uint64_t* roots, uint32_t rootCount, uint64_t expected,
                         FreeTablePage** entries, bool* sound);

// Writes every page record of a checked journal at its target and the free entries' headers
// (no size tags).  Returns a Windows code.
DWORD ReplayCommitJournal(MetaData* record, const CommitJournal& journal, FreeTablePage* entries);

// Memory-file pages that this thread's calls copied out of the call's cache or the file, past
// the images the process holds (held pages, the table's set): the work of the tree descents,
// counted apart from the machine's speed.
uint64_t StoredMemoryPageReads();

class AtomicManager {
public:
    // One page of a map, keyed by its file offset.  Memory-file pages hold their image (a
    // buffer of the page's length whose first u32 is that length); index-file pages hold only
    // where their latest image lies in the memory file (the shadow slot) and its length.
    class Page : public UInt64AVLTree {
    public:
        // An index-file entry without image, linked into the map.
        Page(Page** map, uint64_t offset, uint64_t shadowOffset, uint32_t pageLength);
        ~Page() override; // frees the image
        // A memory-file page with a zero-filled image of size bytes whose first u32 is size,
        // linked into the map; null when memory cannot be had.
        static Page* ConstructZeroed(Page** map, uint64_t offset, uint32_t size);
        // The same with a copy of the size bytes at image instead of zeros: nothing is cleared
        // that the copy overwrites.  The copy goes into buffer (std::malloc'ed, at least size
        // bytes, owned by the page from here, freed on failure) when one is given; a buffer
        // that is the image itself is taken as it is.
        static Page* ConstructCopy(Page** map, uint64_t offset, const uint8_t* image, uint32_t size,
                                   uint8_t* buffer = nullptr);
        static Page* Find(Page* map, uint64_t offset);
        static Page* First(Page* map);
        static Page* Next(Page* map, Page* page);
        // Unlinks the page from the map and destroys it.
        static void Drop(Page** map, Page* page);

        uint8_t* image = nullptr;
        uint32_t length = 0;
        uint64_t shadow = 0;
        // Index-file entries: PageDigest of the image last written to the shadow slot, 0 while
        // none was written; the commit checks the slot against it.
        uint64_t digest = 0;
    };

    // N from the table's index count; a zeroed root array of 2N + 1 words; nothing attached.
    AtomicManager(MetaData* record, Table* table);
    ~AtomicManager();
    AtomicManager(const AtomicManager&) = delete;
    AtomicManager& operator=(const AtomicManager&) = delete;

    // Prepares the manager for the work of one call: drops both loaded free chains and both
    // page maps without writing anything, stores the handles, and copies first free and end
    // from the headers given (at least one), and the page size (the memory file's when it is
    // attached, else the index file's).  The roots are not touched.  Returns the page size.
    uint32_t Attach(HANDLE indexFile, const IndexFileHeader_tag* indexHeader, HANDLE memoryFile,
                    const MemoryFileHeader_tag* memoryHeader);

    // Makes the page at offset readable through *page: a held memory-file page directly (the
    // caller may change it in place and must then WritePage it); an index-file page with a
    // shadow from its shadow slot; any other page from its file into the caller's buffer
    // (freed and allocated again with std::malloc when shorter than the page).  When the
    // space's file is not attached nothing is read and *page is left as it was.  A length of 4
    // or less, or one that runs past the end of the file, is CORRUPT_INDEX_FILE.
    uint64_t ReadPage(bool memory, uint64_t offset, uint8_t** page, uint8_t** buffer, uint32_t* capacity);

    // A memory-file page for looking only: an image that this process holds (a held page, or
    // one the table's set keeps for a call that reads through it) is given in place with
    // *inProcess set; any other page comes as ReadPage gives it.  The caller must not change
    // the image; it stays valid until the call changes, holds or frees that page, or commits.
    uint64_t ViewMemoryPage(uint64_t offset, uint8_t** page, bool* inProcess, uint8_t** buffer,
                            uint32_t* capacity);

    // A memory-file page that the table's set keeps (core/memfile_deferred.h) held for change,
    // for a caller about to read and hold it (ReadPage then gives the held image): a written
    // set lends its image to the call (no copy: the set holds only images the file holds too,
    // so a page that does not come back with the commit is read from the file again); a set of
    // deferred changes gives a copy of its image (a call that fails leaves it as it was).
    // Nothing when the call does not read through the set, the set has no image at offset, or
    // the page is held already.
    uint64_t HoldKeptPage(uint64_t offset);

    // A change of one record-tree leaf that the table's set keeps for a call that defers into
    // it, made at the commit on the set's own image instead of on a held copy of the page: the
    // leaf is copied once per transaction (when it joins the set), not once per call.  A rewrite
    // gives entry `at` a new length and record offset; an insert puts a new entry at `at` (the
    // leaf has room).  The commit applies it after every step that can fail, so a call that fails
    // leaves the set's leaf as it was.
    struct LeafPatch {
        uint64_t leaf = 0; // offset of the leaf; 0: no patch waits
        bool insert = false;
        uint32_t at = 0;
        int64_t key = 0;
        uint32_t transaction = 0;
        uint32_t length = 0;
        uint64_t recordOffset = 0;
    };
    // Whether the leaf at offset may take a LeafPatch: the call defers into the table's set, the
    // set keeps the page, the call does not hold it and no patch waits.
    bool MayPatchKeptLeaf(uint64_t offset) const;
    // Hands the patch to the commit.
    void PatchKeptLeaf(const LeafPatch& patch);

    // Stores the page: memory-file space holds it (a copy, unless the image is the held one)
    // and *held receives the held image; index-file space writes it to its shadow slot (a new
    // slot when there is none or the page grew past it), or in place without a memory file.
    uint64_t WritePage(bool memory, uint64_t offset, uint8_t* image, uint8_t** held = nullptr);

    // A new zero-filled page of at least size bytes (first fit from the free chain, minimum 32,
    // multiples of 8, a whole larger block when the rest would be under 32; else appended at
    // the file's end).  Its first u32 holds its real size.  Memory-file space: a held image;
    // index-file space: the caller's buffer (with a shadow slot when a memory file is attached).
    uint64_t AllocatePage(bool memory, uint32_t size, uint8_t** page, uint64_t* offset, uint8_t** buffer,
                          uint32_t* capacity);

    // Gives a page's space back to its file and forgets any held image or shadow of it.
    uint64_t FreePage(bool memory, uint64_t offset, uint32_t size);

    // Writes every dirty index-file page to its shadow slot (memory file attached) or its place,
    // in file order, adjacent pages in one write, and marks them clean.
    uint64_t FlushIndexPages();

    // Grows or shrinks a variable-size page (header, front area, free gap, trailing array at
    // the end) of a token-list index, in index-file space: the gap counter at byte 8 (internal)
    // or 24 (leaf) counts bytes; the trailing array is 8 x count + 8 bytes (internal) or
    // 8 x count (leaf).  Growing moves the page to a new block (the caller's buffer is replaced
    // by the new image); shrinking keeps the offset and frees the tail when that is at least
    // 32 bytes.  Nothing is written: the caller writes the page.
    uint64_t ResizeListPage(uint64_t offset, uint32_t allocated, uint32_t wanted, uint64_t* newOffset,
                            uint8_t** page, uint8_t** buffer, uint32_t* capacity);
    // The same for a B+Tree page with variable-length keys, in either space: the gap counter
    // counts 32-bit words and a leaf's trailing array is count << leafEntryShift bytes.
    // *wanted returns the size the page has afterwards.
    uint64_t ResizeTreePage(bool memory, uint32_t leafEntryShift, uint64_t offset, uint32_t allocated,
                            uint32_t* wanted, uint64_t* newOffset, uint8_t** page, uint8_t** buffer,
                            uint32_t* capacity);

    // The memory file's atomic commit (atomic_commit.cpp): writes every held page, the object
    // record when one is given (record: its first u32 is the record's allocated size;
    // recordBytes of it are written in place at recordOffset), the changed free-chain headers
    // and the roots 0 to N, journal first.  On success the header copy holds the new first free
    // and end and its journal words (the caller clears bytes 32 to 79 when it goes on using
    // it), and the held pages and loaded memory-file chain are gone.
    uint64_t CommitPages(MemoryFileHeader_tag* header, const uint8_t* record = nullptr,
                         uint32_t recordBytes = 0, uint64_t recordOffset = 0);

    // Pending-object records of the memory file (memfile_records.cpp); see memfile.h.
    uint64_t WriteObjectRecord(Table* table, MemoryFileHeader_tag* header, uint8_t* record,
                               uint32_t objectLength, uint64_t* pendingBytes);
    uint64_t DeleteObjectRecord(MemoryFileHeader_tag* header, uint64_t objectId, uint64_t* pendingBytes);
    uint64_t PurgeTransaction(MemoryFileHeader_tag* header, uint32_t transaction);
    uint64_t PurgeTransactionRecords(uint32_t transaction, uint64_t pageOffset, UInt64AVLTree** objectIds,
                                     uint8_t** page, uint64_t* firstKey);
    // Moves the table file's deleted-ID list counter before records leave the tree
    // (core/listcounter.h), unless removingStoredRecords.
    void NoteRemoval() const;

    // The shadow area of an index-file commit: opened at the memory file's end before index
    // pages change, closed (frontier 0) afterwards.  A shadow write while it is closed opens it.
    // A shadow slot is not reused while its page's entry lives: with entries in the map (pages
    // written earlier in the call) the frontier stays where it is, and it never moves back.
    void OpenShadowArea() {
        if (!indexPages) shadowFrontier = memoryEnd;
    }
    void CloseShadowArea() {
        if (!indexPages) shadowFrontier = 0;
    }

    // Roots 0 to N of the memory file: [0] the record tree, [1..N] the pending index trees.
    uint64_t* MemoryRoots() { return roots; }

    // Public fields: the index file's open and commit and the index trees use them directly.
    Page* memoryPages = nullptr;    // held memory-file pages by offset
    Page* indexPages = nullptr;     // index-file pages with a shadow, by index-file offset
    uint32_t indexCount = 0;        // N
    int32_t indexPageCount = 0;     // entries of indexPages
    uint32_t memoryPageCount = 0;   // entries of memoryPages
    uint32_t pageSize = 0;          // the memory file's page size, else the index file's
    uint64_t* indexRoots = nullptr; // &roots[N + 1], null when N is 0
    uint64_t* roots = nullptr;      // 2N + 1 words: record tree, N memory trees, N index trees
    // The roots of a table with few indexes, so that most calls allocate none.
    static constexpr uint32_t INLINE_ROOTS = 9;
    uint64_t inlineRoots[INLINE_ROOTS] = {};
    uint64_t indexFirstFree = 0;
    uint64_t memoryFirstFree = 0;
    uint64_t indexEnd = 0;
    uint64_t memoryEnd = 0;
    uint64_t shadowFrontier = 0; // memory-file offset of the next shadow slot
    Table* table = nullptr;
    FreeChainNode* indexFreeChain = nullptr;
    FreeChainNode* memoryFreeChain = nullptr;
    MetaData* record = nullptr;
    HANDLE indexFile = INVALID_HANDLE_VALUE;
    HANDLE memoryFile = INVALID_HANDLE_VALUE;
    PageCache indexCache; // latest images of index-file pages this call read or wrote
    PageCache memoryCache; // images of memory-file pages this call read and holds no image of
    // In place (no memory file): keep written index-file pages dirty until FlushIndexPages.
    bool writeBackInPlace = false;
    // Memory-file commits go to the table's set while the database is held alone
    // (core/memfile_deferred.h): set by the caller before OpenMemoryFile.
    bool deferMemory = false;
    // Shared (not held alone): the call holds the table's mutex from before OpenMemoryFile to
    // after its commit, and its commits keep the table's written set (core/memfile_deferred.h)
    // in step with the file.  Set by the caller before OpenMemoryFile, with deferMemory.
    bool writeThrough = false;
    // OpenMemoryFile found the table's written set in step with the file (its change counter
    // where the set's last commit left it): the call reads through it.
    bool writtenSetTaken = false;
    // The set's chain could not be copied at Attach: memory-file space is refused.
    bool deferChainLost = false;
    // The records that leave the tree are a commit's own, of objects its table-file update has
    // just stored: their removal leaves the deleted-ID list counter alone (core/listcounter.h).
    bool removingStoredRecords = false;
    // The call ends the transaction and drops its records: a memory file found cut below its
    // header starts afresh even while the table's sets name records (core/memfile.cpp).  Set by
    // the caller before OpenMemoryFile.
    bool droppingRecords = false;
    // Copies of the memory-file pages that the call read from the file (its cache's images),
    // taken by a commit that writes through while the call reads through the table's written
    // set: they join the set with the commit's pages when nobody else wrote the file since the
    // set was last in step (core/memfile_deferred.h).
    Page* readPages = nullptr;
    // The record-tree leaf change that the next deferred commit makes on the set's image.
    LeafPatch leafPatch;
    // Memory-file blocks released since the last commit: their images leave the set with it.
    // (The few of a one-object commit stay inside the manager.)
    SmallVector<uint64_t, 8> releasedBlocks;

    // Batched releases: while a batch is open, freed memory-file blocks wait here and go back to
    // the chain in offset order in one walk (ReleaseSpaceRun), at the batch's end or before the
    // next memory-file allocation, so that space is handed out as if they had gone back at
    // once.  A purge of a pending index tree or of a transaction's records frees thousands of
    // pages and records, in no order of offset; one by one, each walked the chain from its start.
    void BeginReleaseBatch();
    // Ends the batch: the waiting blocks go back.  Returns the result of that.
    uint64_t EndReleaseBatch();
    // Whether a batch is open.
    bool ReleasesWait() const { return batchingReleases; }

    // A Windows failure on the index file (memory false) or the memory file, named by the
    // table's name and the file's extension; a memory-file write that found the file cut by
    // its path (ERROR_FILE_INVALID, platform/lockcheck.h) is the memory file's corruption code.
    uint64_t FileError(DWORD code, bool memory);
    // Drops both page maps, both loaded free chains and the page cache (dirty pages included)
    // without writing anything.
    void DropChanges();

private:
    bool batchingReleases = false;
    SmallVector<FreeBlock, 8> waitingReleases; // of the open batch, in the order freed

    // The memory-file page that the call holds (*held true) or that the table's set keeps for
    // a call that reads through it; null when neither has one.
    Page* OwnMemoryImage(uint64_t offset, bool* held) const;
    // ReadPage past the held and kept images: the call's caches, shadow slots and the file.
    uint64_t ReadStoredPage(bool memory, uint64_t offset, uint8_t** page, uint8_t** buffer, uint32_t* capacity);
    // Space of a file: first fit from its chain, else appended at its end.
    uint64_t AllocateBlock(bool memory, uint32_t size, uint64_t* offset, uint32_t* allocated);
    uint64_t ReleaseBlock(bool memory, uint64_t offset, uint32_t size);
    // Gives the batch's waiting blocks back to the memory file's chain.
    uint64_t ReleaseWaitingBlocks();
    uint64_t NewShadowSlot(uint32_t length, uint64_t* slot);
    // Keeps a written index-file page dirty when write-back applies: true when kept (then
    // *result holds the answer of a flush the bound may have called for).
    bool DeferIndexWrite(uint64_t offset, const uint8_t* image, uint32_t length, uint64_t* result);
    // Forgets the cached image of an index-file page that leaves its place; a dirty image in
    // place is written first.
    uint64_t ForgetIndexPage(uint64_t offset);
    // Where a dirty page goes: its shadow slot, or its place without a memory file.
    uint64_t WriteBackTarget(uint64_t offset, Page** entry);
    // What Resize needs to know of a variable-size page beyond its bytes.
    struct VariablePageLayout {
        bool memoryFile = false; // the page lies in the memory file, else in the index file
        bool gapInWords = false; // the gap counter counts 32-bit words, else bytes
        uint32_t leafShift = 0;  // a leaf's trailing array is count << leafShift bytes
    };
    uint64_t Resize(const VariablePageLayout& layout, uint64_t offset, uint32_t allocated, uint32_t* wanted,
                    uint64_t* newOffset, uint8_t** page, uint8_t** buffer, uint32_t* capacity);

    // Copies the clean images of the memory-file cache into readPages (what memory cannot be
    // had for is left out).
    void KeepReadPages();
    // The commit of a call that defers its memory-file changes (memfile_deferred.cpp).
    uint64_t DeferCommit(MemoryFileHeader_tag* header, const uint8_t* objectRecord, uint32_t recordBytes,
                         uint64_t recordOffset);

    // Record-tree helpers (memfile_records.cpp).
    friend class RecordTree;
};
