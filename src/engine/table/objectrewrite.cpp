// CQuarnix::RewriteObject and CQuarnix::RestoreObject.
//
// A rewrite stores the current object as the pending version of the object it holds.  The key
// plan is worked out once, before the table mutex, from the current object's key sets: P the
// pending version's keys that the stored version lacks, S the stored version's keys, D the
// transaction's pending deletions, R its re-pointed entries (entries of deleted objects that a
// new object took over).  A node state word of 1 marks a node that no key of the new version
// has met yet.  The plan is then applied in passes (at most 150) under the table mutex: keys
// leave or enter the memory-file trees, the record is written (which commits every page
// change at once), and only then do the sets and key sets change.
//
// A restore takes back the transaction's change to one object: its pending keys leave the
// memory-file trees (entries it took over go back to the pending deletions), its record goes,
// and the stored version's keys stop being pending deletions.  For the current object the key
// sets give both versions; for another object both are read under the table mutex and their
// keys built.
#include "core/atomic.h"
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/freespace.h"
#include "core/keypool.h"
#include "core/memfile.h"
#include "core/memfile_deferred.h"
#include "core/objbuf.h"
#include "core/result.h"
#include "format/tablefile_format.h"
#include "index/btree.h"
#include "index/indexfile.h"
#include "table/indexkeys.h"
#include "table/indexpositions.h"
#include "table/objectlocks.h"
#include "table/objects.h"
#include "core/tablefile.h"
#include "table/calls.h"

#include <vector>

namespace {

using Q = CQuarnix;
using namespace objects;

constexpr uint32_t REWRITE_ATTEMPTS = 150;
constexpr uint32_t BUSY_INDEX_FILE = 170;
constexpr uint32_t ROUNDING = 1024;

// One planned change of one index.
struct Entry {
    uint32_t index;
    uint32_t* key = nullptr;      // the key; owned by the plan when owned is set
    IndexKeyNode* node = nullptr; // a node of D (taken over or given back) or of R (removal)
    bool owned = false;
    bool remove = false;
    bool markStored = false;
};

bool Multi(const Table* table, uint32_t index) {
    return (table->schema->indexes[index].flags & Q::MULTI_ENTRY) != 0;
}
uint32_t Kind(const Table* table, uint32_t index) {
    return table->schema->indexes[index].type;
}
int32_t Compare(const Table* table, uint32_t index, const uint32_t* a, const uint32_t* b) {
    const Q::SchemaIndex& d = table->schema->indexes[index];
    return (d.flags & Q::VARIABLE_KEY) ? CompareVariableKeys(a, b) : CompareKeyWords(a, b, d.length);
}
// The node of a key held by the object in a tree of fixed keys, or the key's node (variable).
IndexKeyNode* OwnNode(const Table* table, uint32_t index, IndexKeyNode* root, const uint32_t* key, uint64_t id) {
    return FindKeyOf(table, index, root, key, id);
}

class Plan {
public:
    Plan(MetaData* md, Table* table, uint64_t id) : md_(md), table_(table), id_(id) {}
    ~Plan() {
        for (Entry& e : entries_)
            if (e.owned) ReturnKey(table_, e.index, e.key);
    }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    uint64_t Build();
    uint64_t Apply(const MemoryFileHeader_tag* memory, AtomicManager* manager);
    void Settle();

private:
    uint64_t MultiBTree(uint32_t i);
    uint64_t MultiBoxes(uint32_t i);
    uint64_t Single(uint32_t i);
    void Add(Entry e) { entries_.push_back(e); }
    uint64_t Clash(uint32_t i, uint64_t other = 0) { return DuplicateKey(md_, table_, i, id_, other); }
    void RemoveUnmet(uint32_t i);
    void SettleEntry(Entry& e);
    void KeepStoredEntries(uint32_t i);

    MetaData* md_;
    Table* table_;
    uint64_t id_;
    std::vector<Entry> entries_;
};

uint64_t Plan::Build() {
    for (uint32_t i = 0; i < table_->indexCount; ++i) {
        if (indexkinds::CommitMaintained(table_->schema->indexes[i])) continue;
        uint64_t r;
        if (!Multi(table_, i))
            r = Single(i);
        else if (Kind(table_, i) == Q::B_TREE)
            r = MultiBTree(i);
        else
            r = MultiBoxes(i);
        if (r) return r;
    }
    return 0;
}

uint64_t Plan::MultiBTree(uint32_t i) {
    IndexState& s = table_->indexStates[i];
    IndexKeyNode::SetStateAll(s.firstPositionTree, 1);
    IndexKeyNode::SetStateAll(s.secondPositionTree, 1);
    IndexKeyNode::SetStateAll(s.pendingDeletedTree, 1);
    IndexKeys keys(md_, table_, i, id_);
    if (uint64_t r = keys.Begin(nullptr, nullptr)) return r;
    for (;;) {
        uint32_t* k = nullptr;
        uint32_t row = 0;
        if (uint64_t r = keys.Next(&k, &row)) return r;
        if (!k) return RemoveUnmet(i), 0;
        if (IndexKeyNode* p = FindKey(table_, i, s.firstPositionTree, k)) {
            ReturnKey(table_, i, k);
            if (p->state != 1) return Clash(i, id_);
            p->state = 0;
            continue;
        }
        if (IndexKeyNode* stored = FindKey(table_, i, s.secondPositionTree, k)) {
            ReturnKey(table_, i, k);
            if (stored->state != 1) return Clash(i, id_);
            stored->state = 0;
            if (IndexKeyNode* moved = FindKey(table_, i, s.pendingIdChangeTree, stored->key))
                return Clash(i, moved->secondId);
            if (IndexKeyNode* d = FindKey(table_, i, s.pendingDeletedTree, stored->key)) {
                if (d->state != 1) return Clash(i, id_);
                d->state = 0;
                Add({i, nullptr, d});
            }
            continue;
        }
        IndexKeyNode* d = FindKey(table_, i, s.pendingDeletedTree, k);
        if (d && d->state != 1) {
            ReturnKey(table_, i, k);
            return Clash(i, d->objectId);
        }
        if (d) d->state = 0;
        Add({i, k, d, true});
    }
}

uint64_t Plan::MultiBoxes(uint32_t i) {
    IndexState& s = table_->indexStates[i];
    IndexKeyNode::SetStateAll(s.firstPositionTree, 1);
    IndexKeyNode::SetStateAll(s.secondPositionTree, 1);
    IndexKeys keys(md_, table_, i, id_);
    if (uint64_t r = keys.Begin(nullptr, nullptr)) return r;
    for (;;) {
        uint32_t* k = nullptr;
        uint32_t row = 0;
        if (uint64_t r = keys.Next(&k, &row)) return r;
        if (!k) return RemoveUnmet(i), 0;
        if (IndexKeyNode* p = FindKey(table_, i, s.firstPositionTree, k)) {
            ReturnKey(table_, i, k);
            p->state = 0;
            continue;
        }
        if (IndexKeyNode* stored = FindKey(table_, i, s.secondPositionTree, k)) {
            stored->state = 0;
            if (IndexKeyNode* d = OwnNode(table_, i, s.pendingDeletedTree, k, id_)) Add({i, nullptr, d});
            ReturnKey(table_, i, k);
            continue;
        }
        Add({i, k, nullptr, true});
    }
}

// Every pending-version key of the index that no key of the new version met leaves it.
void Plan::RemoveUnmet(uint32_t i) {
    IndexState& s = table_->indexStates[i];
    std::vector<uint32_t*> unmet;
    for (;;) {
        IndexKeyNode* p = IndexKeyNode::FindByState(s.firstPositionTree, 1);
        if (!p) break;
        p->state = 0;
        unmet.push_back(p->key);
    }
    for (uint32_t* key : unmet) {
        Entry e{i, key, FindKey(table_, i, s.pendingIdChangeTree, key)};
        e.remove = true;
        Add(e);
    }
}

uint64_t Plan::Single(uint32_t i) {
    IndexState& s = table_->indexStates[i];
    const bool btree = Kind(table_, i) == Q::B_TREE;
    IndexKeys keys(md_, table_, i, id_);
    if (uint64_t r = keys.Begin(nullptr, nullptr)) return r;
    uint32_t* k = nullptr;
    uint32_t row = 0;
    if (uint64_t r = keys.Next(&k, &row)) return r;
    if (!k) return FormatEngineError(md_, ENGINE_UNCLASSIFIED, nullptr, nullptr, 0);
    uint32_t* p = s.firstPositionKey;
    uint32_t* stored = s.secondPositionKey;
    if (!p) {
        if (stored && Compare(table_, i, k, stored) == 0) return ReturnKey(table_, i, k), 0;
        Entry e{i, k, btree ? FindKey(table_, i, s.pendingDeletedTree, k) : nullptr, true};
        e.markStored = stored != nullptr;
        Add(e);
        return 0;
    }
    if (Compare(table_, i, k, p) == 0) return ReturnKey(table_, i, k), 0;
    Entry removal{i, p, btree ? FindKey(table_, i, s.pendingIdChangeTree, p) : nullptr};
    removal.remove = true;
    Add(removal);
    if (stored && Compare(table_, i, k, stored) == 0) {
        ReturnKey(table_, i, k);
        if (btree)
            if (IndexKeyNode* moved = FindKey(table_, i, s.pendingIdChangeTree, stored)) return Clash(i, moved->secondId);
        IndexKeyNode* d = OwnNode(table_, i, s.pendingDeletedTree, stored, id_);
        if (!d) return Clash(i);
        Add({i, nullptr, d});
        return 0;
    }
    Add({i, k, btree ? FindKey(table_, i, s.pendingDeletedTree, k) : nullptr, true});
    return 0;
}

// The file work of one pass: keys out of and into the memory-file trees.
uint64_t Plan::Apply(const MemoryFileHeader_tag* memory, AtomicManager* manager) {
    for (const Entry& e : entries_) {
        if (!e.key) continue;
        if (e.remove) {
            if (e.node) continue; // a taken-over entry: it stays and goes back to D
            if (uint64_t r = DeletePendingKey(table_, memory, manager, e.index, e.key, id_)) return r;
            continue;
        }
        if (Kind(table_, e.index) == Q::B_TREE) {
            if (e.node) continue; // the committed entry is taken over
            int64_t owner = 0;
            const uint64_t found = BTreeFindKey(*table_, manager, e.index, e.key, &owner);
            if (found == 0) return Clash(e.index, static_cast<uint64_t>(owner));
            if (found != ENGINE_NO_KEY) return found;
        }
        if (uint64_t r = InsertPendingKey(table_, memory, manager, e.index, e.key, id_)) return r;
    }
    return 0;
}

void Plan::Settle() {
    size_t at = 0;
    for (uint32_t i = 0; i < table_->indexCount; ++i) {
        for (; at < entries_.size() && entries_[at].index == i; ++at) SettleEntry(entries_[at]);
        if (!indexkinds::CommitMaintained(table_->schema->indexes[i]) && Multi(table_, i)) KeepStoredEntries(i);
    }
}

void Plan::SettleEntry(Entry& e) {
    IndexState& s = table_->indexStates[e.index];
    const uint32_t i = e.index;
    if (e.remove) {
        // The key leaves the pending version; as the position it stays, as the saved key.
        const bool position = s.currentKey == e.key;
        if (Multi(table_, i)) {
            IndexKeyNode* p = FindKey(table_, i, s.firstPositionTree, e.key);
            UnlinkNode(table_, i, p, &s.firstPositionTree);
            if (position) p->key = nullptr;
            ReturnNode(table_, i, p);
        } else {
            s.firstPositionKey = nullptr;
            if (!position) ReturnKey(table_, i, e.key);
        }
        if (position) {
            ReturnKey(table_, i, s.keyBuffer);
            s.keyBuffer = e.key;
        }
        if (e.node) {
            UnlinkNode(table_, i, e.node, &s.pendingIdChangeTree);
            e.node->secondId = 0;
            LinkNode(table_, i, e.node, &s.pendingDeletedTree);
        }
        e.key = nullptr;
        return;
    }
    if (e.markStored) AddNode(table_, i, &s.pendingDeletedTree, CopyKey(table_, i, s.secondPositionKey), id_);
    if (e.node && e.key) {
        UnlinkNode(table_, i, e.node, &s.pendingDeletedTree);
        e.node->secondId = id_;
        LinkNode(table_, i, e.node, &s.pendingIdChangeTree);
    } else if (e.node) {
        UnlinkNode(table_, i, e.node, &s.pendingDeletedTree);
        ReturnNode(table_, i, e.node);
    }
    if (!e.key) return;
    if (Multi(table_, i))
        AddNode(table_, i, &s.firstPositionTree, e.key, id_);
    else
        s.firstPositionKey = e.key;
    e.key = nullptr;
    e.owned = false;
}

// Stored entries that the new version no longer has become pending deletions.
void Plan::KeepStoredEntries(uint32_t i) {
    IndexState& s = table_->indexStates[i];
    std::vector<uint32_t*> dropped;
    for (;;) {
        IndexKeyNode* stored = IndexKeyNode::FindByState(s.secondPositionTree, 1);
        if (!stored) break;
        stored->state = 0;
        if (FindKey(table_, i, s.pendingIdChangeTree, stored->key)) continue;
        if (OwnNode(table_, i, s.pendingDeletedTree, stored->key, id_)) continue;
        dropped.push_back(stored->key);
    }
    for (uint32_t* key : dropped) AddNode(table_, i, &s.pendingDeletedTree, CopyKey(table_, i, key), id_);
}

uint64_t RewritePasses(MetaData* md, Table* table, Plan* plan, AtomicManager* manager) {
    for (uint32_t attempts = 0;;) {
        MutexGuard guard;
        if (uint64_t r = guard.Wait(md, table->mutex, TABLE_MUTEX_WAIT, table->name, u".qst")) return r;
        IndexFileHeader_tag ih{};
        if (uint64_t r = OpenIndexFile(*table, nullptr, &ih, manager, true)) {
            if (!IsWindowsResult(r, BUSY_INDEX_FILE)) return r;
            guard.Release();
            uint64_t slot = 0;
            uint32_t owner = 0;
            if (uint64_t f = md->FindMemberSlot(0, &slot, &owner, true)) return f;
            bool busy;
            if (owner != 0)
                if (uint64_t r = RecoverDeadMember(md, owner, slot, &busy)) return r;
            Sleep(10);
            if (++attempts == REWRITE_ATTEMPTS)
                return FormatEngineError(md, ENGINE_OBJECT_LOCK, table->name, u".qst",
                                         static_cast<int64_t>(table->currentObjectId));
            md->FreeErrorText();
            continue;
        }
        MemoryFileHeader_tag mh{};
        // Held alone, the rewrite's pages join the ones kept in memory, as an add's do (shared:
        // they are kept while nobody else writes the file).
        manager->deferMemory = MayDeferMemory(table);
        manager->writeThrough = true;
        if (uint64_t r = OpenMemoryFile(table, manager, &mh)) return r;
        manager->Attach(table->indexFile, &ih, table->memoryFile, &mh);
        if (uint64_t r = plan->Apply(&mh, manager)) return r;
        le::Put<uint16_t>(table->object, ComputeObjectSignature(table));
        if (uint64_t r = manager->WriteObjectRecord(table, &mh, table->object - 4, table->objectLength,
                                                    &table->pendingBytes)) {
            le::Put<uint16_t>(table->object, static_cast<uint16_t>(le::Get<uint16_t>(table->object) - 1));
            return r;
        }
        return 0;
    }
}

uint64_t Rewrite(MetaData* md, uint32_t tableId, Q::Object* descriptor) {
    Table* table = nullptr;
    if (uint64_t r = FindObjectTable(md, tableId, true, &table)) return r;
    const uint64_t id = table->currentObjectId;
    if (id == 0 || !table->object) return FormatEngineError(md, ENGINE_NO_CURRENT_OBJECT);
    if (Has(table->deletedObjects, id) ||
        !(table->IsPending(id) || Has(table->lockedObjects, id) ||
          Has(table->addedObjects, id)))
        return FormatEngineError(md, ENGINE_NOT_EDITABLE);
    if (uint64_t r = ValidateVariableFields(md, table, table->object, table->objectLength)) return r;
    AtomicManager manager(md, table);
    if (table->ObjectHeaderSize() == 10)
        le::Put<uint64_t>(table->object + 2, id);
    else
        le::Put<uint32_t>(table->object + 2, static_cast<uint32_t>(id));
    Plan plan(md, table, id);
    if (uint64_t r = plan.Build()) return r;
    if (uint64_t r = RewritePasses(md, table, &plan, &manager)) return r;
    if (Take(&table->lockedObjects, id)) table->PutPending(id);
    plan.Settle();
    RefreshObjectDescriptor(table, descriptor);
    return 0;
}

// ----- Restore ---------------------------------------------------------------------------------

enum class Change { Added, Edited, Deleted };

// The two versions' keys of the object being restored, per index: P the pending version's that
// the stored one lacks, S the stored version's.  Keys built here are owned and given back.
struct VersionKeys {
    std::vector<std::vector<uint32_t*>> pending, stored;
    std::vector<uint32_t*> owned;
    std::vector<uint32_t> ownedIndex;
};

void FromKeySets(Table* table, VersionKeys* v) {
    auto collect = [](IndexKeyNode* tree, uint32_t* key, std::vector<uint32_t*>* out) {
        if (tree) {
            out->resize(IndexKeyNode::CountNodes(tree));
            uint32_t** cursor = out->data();
            IndexKeyNode::CopyKeys(tree, &cursor);
        } else if (key) {
            out->push_back(key);
        }
    };
    for (uint32_t i = 0; i < table->indexCount; ++i) {
        IndexState& s = table->indexStates[i];
        collect(s.firstPositionTree, s.firstPositionKey, &v->pending[i]);
        collect(s.secondPositionTree, s.secondPositionKey, &v->stored[i]);
    }
}

// Every key of an object buffer for every index kept during the transaction.
uint64_t BuildKeys(MetaData* md, Table* table, uint64_t id, const uint8_t* buffer, uint32_t length,
                   std::vector<std::vector<uint32_t*>>* out, VersionKeys* v) {
    for (uint32_t i = 0; i < table->indexCount; ++i) {
        if (indexkinds::CommitMaintained(table->schema->indexes[i])) continue;
        IndexKeys keys(md, table, i, id);
        if (uint64_t r = keys.Begin(buffer, buffer + length)) return r;
        for (;;) {
            uint32_t* k = nullptr;
            uint32_t row = 0;
            if (uint64_t r = keys.Next(&k, &row)) return r;
            if (!k) break;
            v->owned.push_back(k);
            v->ownedIndex.push_back(i);
            (*out)[i].push_back(k);
        }
    }
    return 0;
}

class Restore {
public:
    Restore(MetaData* md, Table* table, uint64_t id, Change change)
        : md_(md), table_(table), id_(id), change_(change), manager_(md, table) {
        keys_.pending.resize(table->indexCount);
        keys_.stored.resize(table->indexCount);
    }
    ~Restore() {
        for (size_t n = 0; n < keys_.owned.size(); ++n) ReturnKey(table_, keys_.ownedIndex[n], keys_.owned[n]);
    }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

    uint64_t Run(bool release);

private:
    uint64_t PlanStored();
    uint64_t FileWork(bool current);
    uint64_t ReadVersions(const TableHeader_tag& header);
    uint64_t RemovePending();

    MetaData* md_;
    Table* table_;
    uint64_t id_;
    Change change_;
    AtomicManager manager_;
    VersionKeys keys_;
    MemoryFileHeader_tag memory_{};
    std::vector<std::pair<uint32_t, IndexKeyNode*>> giveBack_, toPendingDeletions_;
};

// The stored version's keys must be this object's pending deletions (deleted object),
// or may be (edited object); those go back.
uint64_t Restore::PlanStored() {
    if (change_ == Change::Added) return 0;
    for (uint32_t i = 0; i < table_->indexCount; ++i) {
        if (indexkinds::CommitMaintained(table_->schema->indexes[i])) continue;
        IndexState& s = table_->indexStates[i];
        const bool multi = Multi(table_, i);
        if (!multi && change_ == Change::Edited && keys_.pending[i].empty()) continue;
        for (uint32_t* key : keys_.stored[i]) {
            if (multi && change_ == Change::Edited) {
                if (FindKey(table_, i, s.pendingIdChangeTree, key)) return DuplicateKey(md_, table_, i, id_, 0);
                if (IndexKeyNode* d = OwnNode(table_, i, s.pendingDeletedTree, key, id_)) giveBack_.emplace_back(i, d);
                continue;
            }
            IndexKeyNode* d = OwnNode(table_, i, s.pendingDeletedTree, key, id_);
            if (!d) return DuplicateKey(md_, table_, i, id_, 0);
            giveBack_.emplace_back(i, d);
        }
    }
    return 0;
}

// The pending keys and the record leave the memory file (one commit).
uint64_t Restore::RemovePending() {
    for (uint32_t i = 0; i < table_->indexCount; ++i) {
        if (indexkinds::CommitMaintained(table_->schema->indexes[i])) continue;
        IndexState& s = table_->indexStates[i];
        for (uint32_t* key : keys_.pending[i]) {
            if (IndexKeyNode* moved = FindKey(table_, i, s.pendingIdChangeTree, key);
                moved && moved->secondId == id_) {
                toPendingDeletions_.emplace_back(i, moved);
                continue;
            }
            if (uint64_t r = DeletePendingKey(table_, &memory_, &manager_, i, key, id_)) return r;
        }
    }
    return manager_.DeleteObjectRecord(&memory_, id_, &table_->pendingBytes);
}

// Another object's versions: the stored one from the table file, the pending one from the
// memory file (this transaction's record), and their keys.
uint64_t Restore::ReadVersions(const TableHeader_tag& header) {
    std::vector<std::vector<uint32_t*>> pendingAll(table_->indexCount);
    if (change_ != Change::Deleted) {
        RecordEntry record;
        if (uint64_t r = LookUpRecord(md_, table_, &manager_, static_cast<int64_t>(id_), false, &record)) return r;
        if (!record.found || record.transaction != md_->transactionNumber)
            return FormatEngineError(md_, ENGINE_NO_OBJECT, table_->name, u".qsm", static_cast<int64_t>(id_));
        std::vector<uint8_t> pending(record.length);
        if (DWORD e = ReadFileAt(table_->memoryFile, record.offset + 4, pending.data(), record.length))
            return FormatWindowsError(md_, e, table_->name, u".qsm");
        if (uint64_t r = BuildKeys(md_, table_, id_, pending.data(), record.length, &pendingAll, &keys_)) return r;
    }
    if (change_ != Change::Added) {
        uint64_t offset = 0;
        if (DWORD e = ReadFileAt(table_->tableFile, uint64_t{header.objectIdBase} + OBJECT_ID_ENTRY_SIZE * id_, &offset, 8))
            return FormatWindowsError(md_, e, table_->name, u".qst");
        if (offset & DELETED_ID_BIT || offset < header.recordsStart)
            return FormatEngineError(md_, ENGINE_CORRUPT_TABLE, table_->name, u".qst");
        uint32_t length = table_->variableOffset;
        if (table_->HasVariableFields()) {
            uint32_t words[2] = {};
            if (DWORD e = ReadFileAt(table_->tableFile, offset, words, sizeof words))
                return FormatWindowsError(md_, e, table_->name, u".qst");
            if (words[1] < table_->minimumLength || words[0] < 12 || words[1] > words[0] - 12)
                return FormatEngineError(md_, ENGINE_CORRUPT_TABLE, table_->name, u".qst");
            length = words[1];
            offset += 8;
        }
        uint8_t* buffer = md_->GrowScratch(STORED_SCRATCH, length ? length : 1, ROUNDING);
        if (!buffer) return FormatWindowsError(md_, ERROR_NOT_ENOUGH_MEMORY);
        if (DWORD e = ReadFileAt(table_->tableFile, offset, buffer, length))
            return FormatWindowsError(md_, e, table_->name, u".qst");
        if (uint64_t r = BuildKeys(md_, table_, id_, buffer, length, &keys_.stored, &keys_)) return r;
    }
    // The pending keys are those of the pending version that the stored version lacks.
    for (uint32_t i = 0; i < table_->indexCount; ++i)
        for (uint32_t* key : pendingAll[i]) {
            bool inStored = false;
            for (uint32_t* s : keys_.stored[i]) inStored = inStored || Compare(table_, i, key, s) == 0;
            if (!inStored) keys_.pending[i].push_back(key);
        }
    return 0;
}

uint64_t Restore::FileWork(bool current) {
    MutexGuard guard;
    if (uint64_t r = guard.Wait(md_, table_->mutex, RESTORE_MUTEX_WAIT, table_->name, u".qst")) return r;
    if (!current) {
        TableHeader_tag header{};
        if (uint64_t r = md_->ReadTableFileHeader(table_->name, table_->tableFile, &header, table_)) return r;
        if (uint64_t r = OpenMemoryFile(table_, &manager_, &memory_)) return r;
        manager_.Attach(INVALID_HANDLE_VALUE, nullptr, table_->memoryFile, &memory_);
        if (uint64_t r = ReadVersions(header)) return r;
        if (uint64_t r = PlanStored()) return r;
    }
    if (change_ == Change::Deleted) return 0;
    if (current) {
        if (uint64_t r = OpenMemoryFile(table_, &manager_, &memory_)) return r;
        manager_.Attach(INVALID_HANDLE_VALUE, nullptr, table_->memoryFile, &memory_);
    }
    return RemovePending();
}

uint64_t Restore::Run(bool release) {
    const bool current = id_ == table_->currentObjectId;
    if (current) {
        FromKeySets(table_, &keys_);
        if (uint64_t r = PlanStored()) return r;
    }
    if (uint64_t r = FileWork(current)) return r;
    // Re-pointed entries go back to the pending deletions, given-back ones leave them.
    for (auto [i, node] : toPendingDeletions_) {
        IndexState& s = table_->indexStates[i];
        UnlinkNode(table_, i, node, &s.pendingIdChangeTree);
        node->secondId = 0;
        LinkNode(table_, i, node, &s.pendingDeletedTree);
    }
    for (auto [i, node] : giveBack_) {
        UnlinkNode(table_, i, node, &table_->indexStates[i].pendingDeletedTree);
        ReturnNode(table_, i, node);
    }
    // The object sets.
    switch (change_) {
        case Change::Added:
            Take(&table_->addedObjects, id_);
            --table_->addedCount;
            break;
        case Change::Edited: Take(&table_->PendingObjects(), id_); break;
        case Change::Deleted:
            Take(&table_->deletedObjects, id_);
            --table_->deletedCount;
            break;
    }
    // The current object no longer has the pending version that its key sets describe (a
    // deleted object's went with the delete; its keys stayed for the restore).  A later delete
    // of the current object marks its stored keys from these sets without reading it again.
    if (current) {
        keys_.pending.clear();
        for (uint32_t i = 0; i < table_->indexCount; ++i) {
            IndexState& s = table_->indexStates[i];
            if (s.firstPositionTree || s.firstPositionKey) {
                if (s.currentKey && s.currentKey != s.secondPositionKey) s.currentKey = nullptr;
                if (s.firstPositionTree) {
                    ReturnKeyTree(table_, i, &s.firstPositionTree);
                } else {
                    ReturnKey(table_, i, s.firstPositionKey);
                    s.firstPositionKey = nullptr;
                }
            }
        }
    }
    // The lock and the current object.
    if (release) {
        if (change_ == Change::Added) {
            if (current) DropIndexPositions(table_);
        } else {
            UnlockFileWord(table_->tableFile, ObjectLockOffset(table_->objectIdBase, id_));
        }
        if (current) table_->currentObjectId = 0;
    } else if (change_ != Change::Added) {
        Put(&table_->lockedObjects, id_);
    }
    return 0;
}

uint64_t RestoreOne(MetaData* md, uint32_t tableId, long long objectId, bool release) {
    Table* table = nullptr;
    if (uint64_t r = FindObjectTable(md, tableId, true, &table)) return r;
    const uint64_t id = objectId == 0 ? table->currentObjectId : static_cast<uint64_t>(objectId);
    if (Has(table->lockedObjects, id)) {
        if (release) {
            Take(&table->lockedObjects, id);
            UnlockFileWord(table->tableFile, ObjectLockOffset(table->objectIdBase, id));
            if (id == table->currentObjectId) table->currentObjectId = 0;
        }
        return 0;
    }
    Change change;
    if (Has(table->addedObjects, id))
        change = Change::Added;
    else if (table->IsPending(id))
        change = Change::Edited;
    else if (Has(table->deletedObjects, id))
        change = Change::Deleted;
    else
        return FormatEngineError(md, ENGINE_NO_OBJECT, table->name, u".qsm", static_cast<int64_t>(id));
    Restore restore(md, table, id, change);
    return restore.Run(release);
}

} // namespace

uint64_t calls::RewriteObject(MetaData* md, unsigned int tableId, CQuarnix::Object* object) {
    return Rewrite(md, tableId, object);
}

uint64_t calls::RestoreObject(MetaData* md, unsigned int tableId, long long objectId, bool release) {
    return RestoreOne(md, tableId, objectId, release);
}
