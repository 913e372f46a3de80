// The index flush: applies what a transaction collected for the index file (pending deletions,
// pending object-ID changes, the memory trees' entries of the committing objects, and the
// commit-time list and pattern updates), commits the index file (indexflush_commit.cpp) and
// then the memory file.
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"
#include "format/tablefile_format.h"
#include "index/btree.h"
#include "index/indexfile.h"
#include "index/spatial.h"
#include "index/wordlist.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool Contains(UInt64AVLTree* set, uint64_t id) {
    return UInt64AVLTree::Find(set, id) != nullptr;
}

// One pass over an index's memory tree by kind; kinds without memory trees have nothing.
uint64_t PurgeMemoryTree(Table* table, IndexFileHeader_tag* header, AtomicManager* manager, uint32_t index,
                         UInt64AVLTree* first, UInt64AVLTree* second) {
    const CQuarnix::SchemaIndex& descriptor = table->schema->indexes[index];
    switch (descriptor.type) {
        case CQuarnix::B_TREE:
            if (descriptor.flags & CQuarnix::VARIABLE_KEY)
                return BTreePurgeObjectIdsVariable(*table, header, manager, index, first, second);
            return BTreePurgeObjectIds(*table, header, manager, index, first, second);
        case CQuarnix::S_TREE:
            return SpatialTreePurgeObjectIds(*table, header, manager, index, first, second, nullptr);
        case CQuarnix::T_TREE:
            return TemporalTreePurgeObjectIds(*table, header, manager, index, first, second, nullptr);
        default:
            return 0;
    }
}

// The pending-deletion walk: left subtree, node, right subtree, stopping at the first failure.
uint64_t DeleteKeys(Table* table, IndexFileHeader_tag* header, AtomicManager* manager, uint32_t kind,
                    uint32_t index, IndexKeyNode* node) {
    for (; node; node = node->right) {
        if (uint64_t r = DeleteKeys(table, header, manager, kind, index, node->left)) return r;
        uint64_t r = 0;
        switch (kind) {
            case CQuarnix::B_TREE:
                r = BTreeDeleteKey(*table, header, nullptr, manager, index, node->key,
                                   static_cast<int64_t>(node->objectId));
                break;
            case CQuarnix::S_TREE:
                r = SpatialTreeDeleteKey(*table, header, nullptr, manager, index, node->key, node->objectId);
                break;
            case CQuarnix::T_TREE:
                r = TemporalTreeDeleteKey(*table, header, nullptr, manager, index, node->key, node->objectId);
                break;
            default:
                break;
        }
        if (r) return r;
    }
    return 0;
}

// The commit-time update of every index with descriptor flag COMMIT_MAINTAINED.
uint64_t UpdateEachCommitTimeIndex(Table* table, IndexFileHeader_tag* header, AtomicManager* manager,
                                   const uint8_t* newObject, uint32_t newLength, const uint8_t* oldObject,
                                   uint32_t oldLength, uint64_t id) {
    for (uint32_t j = 0; j < table->indexCount; ++j) {
        if (!indexkinds::CommitMaintained(table->schema->indexes[j])) continue;
        if (uint64_t r = indexkinds::UpdateCommitTimeIndex(table, header, manager, j, newObject, newLength,
                                                           oldObject, oldLength, id))
            return r;
    }
    return 0;
}

// Reads the stored version of an object that the transaction rewrote or deleted.  An ID whose
// entry holds no record (*object stays null) has no stored version.
uint64_t ReadStoredVersion(StoredObjectReader& reader, MetaData* record, Table* table, uint64_t id,
                           const uint8_t** object, uint32_t* length) {
    *object = nullptr;
    *length = 0;
    StoredObjectReader::State state;
    uint64_t offset = 0;
    if (uint64_t r = reader.Entry(id, &state, &offset)) return r;
    if (state == StoredObjectReader::State::Deleted)
        return FormatEngineError(record, ENGINE_CORRUPT_DELETE_LIST, table->name, nullptr,
                                 static_cast<int64_t>(id));
    if (state == StoredObjectReader::State::Unused) return 0;
    return reader.Read(id, offset, object, length);
}

// Walks the memory file's record tree along its leaves: every record of the running
// transaction gives its new version (and, for a rewritten object, its stored one) to the
// commit-time indexes.
class PendingRecordWalk {
public:
    PendingRecordWalk(Table* table, const TableHeader_tag* tableHeader, IndexFileHeader_tag* header,
                      AtomicManager* manager)
        : table_(table), header_(header), manager_(manager), record_(manager->record),
          reader_(manager->record, table, tableHeader) {}
    ~PendingRecordWalk() { std::free(page_); }

    uint64_t Run();

private:
    uint64_t Corrupt() {
        return FormatEngineError(record_, ENGINE_CORRUPT_MEMORY_FILE, table_->name, u".qsm");
    }
    // Reads a record-tree page (a held image or the file's) and checks its shape.
    uint64_t Read(uint64_t offset, RecordPage* page);
    uint64_t Record(const RecordPage& leaf, uint32_t i);

    Table* table_;
    IndexFileHeader_tag* header_;
    AtomicManager* manager_;
    MetaData* record_;
    StoredObjectReader reader_;
    uint8_t* page_ = nullptr;
    uint32_t capacity_ = 0;
    std::vector<uint8_t> object_;
};

uint64_t PendingRecordWalk::Read(uint64_t offset, RecordPage* page) {
    uint8_t* image = nullptr;
    if (uint64_t r = manager_->ReadPage(true, offset, &image, &page_, &capacity_)) return r;
    if (!image) return Corrupt();
    page->image = image;
    if (page->Length() < RECORD_PAGE_SIZE) return Corrupt();
    if (page->IsLeaf()) return page->Count() <= RECORD_LEAF_MAX ? 0 : Corrupt();
    if (page->Tag() != PAGE_TAG_INTERNAL || page->Count() > RECORD_INTERNAL_MAX) return Corrupt();
    return 0;
}

uint64_t PendingRecordWalk::Record(const RecordPage& leaf, uint32_t i) {
    const uint64_t id = static_cast<uint64_t>(leaf.Key(i));
    // A deleted object keeps no words, whatever record of it is left.
    if (Contains(table_->deletedObjects, id)) return 0;
    if (!leaf.RecordInside(i, manager_->memoryEnd)) return Corrupt();
    const uint32_t length = leaf.ObjectLength(i);
    const uint64_t at = leaf.RecordOffset(i) + 4;
    object_.resize(length);
    if (DWORD error = ReadFileAt(manager_->memoryFile, at, object_.data(), length))
        return manager_->FileError(error, true);
    const uint8_t* old = nullptr;
    uint32_t oldLength = 0;
    if (table_->IsPending(id))
        if (uint64_t r = ReadStoredVersion(reader_, record_, table_, id, &old, &oldLength)) return r;
    return UpdateEachCommitTimeIndex(table_, header_, manager_, object_.data(), length, old, oldLength, id);
}

uint64_t PendingRecordWalk::Run() {
    uint64_t offset = manager_->MemoryRoots()[0];
    if (offset == 0) return 0;
    RecordPage page{};
    // Down the first children to the first leaf.
    for (uint32_t depth = 0;; ++depth) {
        if (depth > 64) return Corrupt();
        if (uint64_t r = Read(offset, &page)) return r;
        if (page.IsLeaf()) break;
        offset = page.Child(0);
        if (offset == 0) return Corrupt();
    }
    // Along the leaves; a chain longer than the file has pages is damaged.
    const uint64_t limit = manager_->memoryEnd / RECORD_PAGE_SIZE + 1;
    for (uint64_t leaves = 0;; ++leaves) {
        if (leaves > limit) return Corrupt();
        for (uint32_t i = 0; i < page.Count(); ++i)
            if (page.Transaction(i) == record_->transactionNumber)
                if (uint64_t r = Record(page, i)) return r;
        offset = page.Next();
        if (offset == 0) return 0;
        if (uint64_t r = Read(offset, &page)) return r;
        if (!page.IsLeaf()) return Corrupt();
    }
}

} // namespace

uint64_t DeletePendingKeys(Table& table, IndexFileHeader_tag* header, AtomicManager* manager, uint32_t kind,
                           uint32_t index, IndexKeyNode* root) {
    if (!header) return 0;
    return DeleteKeys(&table, header, manager, kind, index, root);
}

uint64_t RemoveDeletedObjectKeys(Table& table, const TableHeader_tag* tableHeader,
                                 IndexFileHeader_tag* header, AtomicManager* manager) {
    MetaData* record = manager->record;
    StoredObjectReader reader(record, &table, tableHeader);
    for (UInt64AVLTree* node = UInt64AVLTree::First(table.deletedObjects); node;
         node = UInt64AVLTree::Next(table.deletedObjects, node)) {
        // An object added in this transaction has no stored version and no committed words.
        if (Contains(table.addedObjects, node->key)) continue;
        const uint8_t* old = nullptr;
        uint32_t length = 0;
        if (uint64_t r = ReadStoredVersion(reader, record, &table, node->key, &old, &length)) return r;
        if (!old) continue;
        if (uint64_t r =
                UpdateEachCommitTimeIndex(&table, header, manager, nullptr, 0, old, length, node->key))
            return r;
    }
    return 0;
}

uint64_t UpdateCommitTimeIndexes(Table& table, const TableHeader_tag* tableHeader,
                                 IndexFileHeader_tag* header, AtomicManager* manager) {
    if (uint64_t r = RemoveDeletedObjectKeys(table, tableHeader, header, manager)) return r;
    return PendingRecordWalk(&table, tableHeader, header, manager).Run();
}

namespace {

// A memory file shorter than its data's end was cut behind the table's back (by its path):
// damage.  The calls that wrote it find a cut that took whole pages under their copies
// (platform/lockcheck.h), not one inside the last page that they wrote; the flush, which reads
// and commits what the transaction left there, asks the system once (*bytes: the answer).
uint64_t CheckMemoryFileSize(Table& table, AtomicManager* manager, uint64_t* bytes) {
    if (manager->memoryFile == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(manager->memoryFile, &size)) return manager->FileError(GetLastError(), true);
    *bytes = static_cast<uint64_t>(size.QuadPart);
    if (*bytes < manager->memoryEnd)
        return FormatEngineError(manager->record, ENGINE_CORRUPT_MEMORY_FILE, table.name, u".qsm");
    return 0;
}

} // namespace

uint64_t FlushIndexChanges(Table& table, const TableHeader_tag* tableHeader, IndexFileHeader_tag* indexHeader,
                           MemoryFileHeader_tag* memoryHeader, AtomicManager* manager, UInt64AVLTree* first,
                           UInt64AVLTree* second) {
    uint64_t memorySize = 0;
    if (memoryHeader)
        if (uint64_t r = CheckMemoryFileSize(table, manager, &memorySize)) return r;
    IndexFileHeader_tag unused{};
    indexfile::ClearJournalWords clear{indexHeader ? indexHeader : &unused};
    if (indexHeader) {
        indexHeader->journalOldEnd = indexHeader->fileEnd;
        manager->OpenShadowArea();
    }

    uint64_t r = 0;
    bool commitTime = false;
    for (uint32_t i = 0; i < table.indexCount && r == 0; ++i) {
        const CQuarnix::SchemaIndex& descriptor = table.schema->indexes[i];
        if (indexkinds::CommitMaintained(descriptor)) {
            commitTime = true;
            continue;
        }
        r = DeletePendingKeys(table, indexHeader, manager, descriptor.type, i,
                              table.indexStates[i].pendingDeletedTree);
        if (r == 0)
            r = BTreeReplaceObjectIds(table, indexHeader, manager, descriptor.type, i,
                                      table.indexStates[i].pendingIdChangeTree);
        if (r == 0 && manager->MemoryRoots()[i + 1] != 0)
            r = PurgeMemoryTree(&table, indexHeader, manager, i, first, second);
    }
    if (r == 0 && commitTime && tableHeader && indexHeader)
        r = UpdateCommitTimeIndexes(table, tableHeader, indexHeader, manager);
    manager->CloseShadowArea();
    if (r) return r;

    if (indexHeader &&
        (manager->indexPages || manager->indexFreeChain || manager->indexEnd != indexHeader->fileEnd))
        if ((r = CommitIndexFile(table, manager, indexHeader, memorySize)) != 0) return r;
    FreeChain(manager->indexFreeChain);
    manager->indexFreeChain = nullptr;
    UInt64AVLTree::DeleteTree(manager->indexPages);
    manager->indexPages = nullptr;
    manager->indexPageCount = 0;
    manager->CloseShadowArea();

    if (!memoryHeader) return 0;
    r = manager->CommitPages(memoryHeader);
    std::memset(reinterpret_cast<uint8_t*>(memoryHeader) + 32, 0, 48);
    return r;
}
