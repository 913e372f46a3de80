// Copying a table's objects into the new files of a schema change: one walk over the old
// records area, each live object converted into the new layout, entered into the new indexes
// and appended to the new records area; then the object-ID table, the deleted-ID list, the
// index roots and the header.
#include "table/objects.h"
#include "table/schemachange.h"

#include "core/atomic.h"
#include "core/dbfiles.h"
#include "core/metadata.h"
#include "core/freespace.h"
#include "core/result.h"
#include "core/table.h"
#include "index/indexfile.h"
#include "table/fieldconvert.h"
#include "core/tablefile.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr uint32_t READ_WINDOW = 256 * 1024;
constexpr uint32_t WRITE_BATCH = 1024 * 1024;
constexpr uint32_t ID_GROWTH = 600; // the object-ID table grows by record slots below this many bytes

// Reads or writes a range of any length in pieces a single call can move.
DWORD ReadRange(HANDLE file, uint64_t offset, uint8_t* buffer, uint64_t count) {
    for (uint64_t done = 0; done < count;) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(count - done, WRITE_BATCH));
        if (DWORD error = ReadFileAt(file, offset + done, buffer + done, piece)) return error;
        done += piece;
    }
    return 0;
}
DWORD WriteRange(HANDLE file, uint64_t offset, const uint8_t* buffer, uint64_t count) {
    for (uint64_t done = 0; done < count;) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(count - done, WRITE_BATCH));
        if (DWORD error = WriteFileAt(file, offset + done, buffer + done, piece)) return error;
        done += piece;
    }
    return 0;
}

// Reads the old records area front to back through one window buffer.
class AreaReader {
public:
    AreaReader(HANDLE file, uint64_t end) : file_(file), end_(end) {}

    // Makes the count bytes at `at` readable at *bytes: 0, a Windows code, or ERROR_HANDLE_EOF
    // when they pass the end of the area.
    DWORD Get(uint64_t at, uint32_t count, const uint8_t** bytes) {
        if (at > end_ || count > end_ - at) return ERROR_HANDLE_EOF;
        if (at < start_ || at + count > start_ + window_.size()) {
            const uint64_t length = std::min<uint64_t>(std::max(count, READ_WINDOW), end_ - at);
            window_.resize(length);
            if (DWORD error = ReadRange(file_, at, window_.data(), length)) return error;
            start_ = at;
        }
        *bytes = window_.data() + (at - start_);
        return 0;
    }

private:
    HANDLE file_;
    uint64_t end_;
    uint64_t start_ = 0;
    std::vector<uint8_t> window_;
};

// Appends records at the end of the new records area in large writes.
class AreaWriter {
public:
    AreaWriter(HANDLE file, uint64_t start) : file_(file), flushed_(start) {}

    uint64_t End() const { return flushed_ + pending_.size(); }
    // Room for count more bytes at the end (zeroed); flushes first when the batch is full.
    DWORD Reserve(uint32_t count, uint8_t** at) {
        if (pending_.size() + count > WRITE_BATCH && !pending_.empty())
            if (DWORD error = Flush()) return error;
        const size_t from = pending_.size();
        pending_.resize(from + count, 0);
        *at = pending_.data() + from;
        return 0;
    }
    // Drops the last count bytes reserved (an object left out).
    void Unreserve(uint32_t count) { pending_.resize(pending_.size() - count); }
    DWORD Flush() {
        if (pending_.empty()) return 0;
        if (DWORD error = WriteRange(file_, flushed_, pending_.data(), pending_.size())) return error;
        flushed_ += pending_.size();
        pending_.clear();
        return 0;
    }

private:
    HANDLE file_;
    uint64_t flushed_;
    std::vector<uint8_t> pending_;
};

class Copy {
public:
    Copy(MetaData* md, Table* oldTable, const TableHeader_tag* oldHeader, Table* newTable, TableHeader_tag* newHeader,
         const uint32_t* fieldMap, uint32_t parameter, const std::vector<SalvagedObject>* salvaged = nullptr)
        : md_(md), old_(oldTable), oldHeader_(*oldHeader), new_(newTable), newHeader_(newHeader), map_(fieldMap),
          skipErroring_(parameter == CQuarnix::SKIP_ERRORING_OBJECTS), salvaged_(salvaged) {}

    uint64_t Run();

private:
    uint64_t OldError(DWORD error) { return FormatWindowsError(md_, error, old_->name, u".qst"); }
    uint64_t NewError(DWORD error) { return FormatWindowsError(md_, error, new_->name, u".qst"); }
    uint64_t OldCorrupt() { return FormatEngineError(md_, ENGINE_CORRUPT_TABLE, old_->name); }

    uint64_t ReadOldEntries();
    void SizeNewIdTable();
    uint64_t WalkOldRecords();
    uint64_t CopySalvaged();
    // A salvaged object of the old file read back whole (*sound), or the failure of the read.
    uint64_t ReadSalvaged(StoredObjectReader& reader, const SalvagedObject& object, const uint8_t** bytes,
                          uint32_t* length, bool* sound);
    // Converts, indexes and appends one old object (its bytes from the object header on).
    uint64_t CopyObject(uint64_t id, const uint8_t* record, uint32_t length);
    uint64_t IndexObject(uint64_t id, const uint8_t* object, uint32_t length, bool* skipped);
    uint64_t WriteIdTableAndHeader();

    MetaData* md_;
    Table* old_;
    TableHeader_tag oldHeader_;
    Table* new_;
    TableHeader_tag* newHeader_;
    const uint32_t* map_;
    bool skipErroring_;
    const std::vector<SalvagedObject>* salvaged_; // null: the old records area is walked
    bool keep_ = false;                           // the object copied now is never left out

    std::unique_ptr<FieldMapEntry[]> entries_;
    std::vector<uint64_t> oldOffsets_; // old record offset of each live ID (index = ID), else 0
    std::vector<uint64_t> newOffsets_; // new record offset of each copied ID, else 0
    std::vector<uint8_t> object_;      // the converted object, grown in steps of 64 bytes
    std::unique_ptr<AreaWriter> writer_;
    std::unique_ptr<AtomicManager> manager_;
    IndexFileHeader_tag indexHeader_{};
    uint64_t highestId_ = 0;
};

uint64_t Copy::ReadOldEntries() {
    const uint64_t issued = oldHeader_.objectIdsIssued;
    const uint64_t base = oldHeader_.objectIdBase;
    // The ID table lies inside the file: a damaged header sizes no allocation past it.
    uint64_t fileSize = 0;
    if (DWORD error = FileSize(old_->tableFile, &fileSize)) return OldError(error);
    if (oldHeader_.recordsStart < base + 12 || oldHeader_.recordsStart > fileSize ||
        issued > (oldHeader_.recordsStart - base) / 12 - 1)
        return OldCorrupt();
    oldOffsets_.assign(issued + 1, 0);
    std::vector<uint8_t> table(12 * issued);
    // Lock words of the entries may be locked by a reader of another process: then the
    // offsets are read one by one.
    DWORD error = ReadRange(old_->tableFile, base + 12, table.data(), table.size());
    for (uint64_t id = 1; id <= issued; ++id) {
        uint64_t entry = 0;
        if (error == ERROR_LOCK_VIOLATION) {
            if (DWORD single = ReadFileAt(old_->tableFile, base + 12 * id, &entry, 8)) return OldError(single);
        } else if (error) {
            return OldError(error);
        } else {
            entry = le::Get<uint64_t>(table.data() + 12 * (id - 1));
        }
        if ((entry & DELETED_ID_BIT) == 0) oldOffsets_[id] = entry;
    }
    return 0;
}

void Copy::SizeNewIdTable() {
    const uint64_t need = uint64_t{newHeader_->objectIdBase} + 12 * (oldHeader_.objectIdsIssued + 1);
    const uint64_t f = std::max<uint32_t>(newHeader_->expectedSize, 1);
    const uint64_t step = std::max<uint64_t>(f, (ID_GROWTH - 1) / f * f);
    uint64_t start = newHeader_->recordsStart;
    if (start < need) start += (need - start + step - 1) / step * step;
    newHeader_->recordsStart = newHeader_->recordsEnd = start;
    newOffsets_.assign(oldHeader_.objectIdsIssued + 1, 0);
}

uint64_t Copy::IndexObject(uint64_t id, const uint8_t* object, uint32_t length, bool* skipped) {
    *skipped = false;
    for (uint32_t j = 0; j < new_->indexCount; ++j) {
        const uint64_t r = indexkinds::InsertObject(new_, &indexHeader_, manager_.get(), j, object, length, id);
        if (r == 0) continue;
        if (!skipErroring_ || keep_ || !IsEngineResult(r, ENGINE_DUPLICATE_KEY)) return r;
        // The object is left out: the keys it received come out again, the failing index's too.
        for (uint32_t k = 0; k <= j; ++k)
            if (uint64_t undo = indexkinds::RemoveObject(new_, &indexHeader_, manager_.get(), k, object, length, id))
                return undo;
        md_->FreeErrorText();
        *skipped = true;
        return 0;
    }
    return 0;
}

uint64_t Copy::CopyObject(uint64_t id, const uint8_t* record, uint32_t length) {
    const CQuarnix::Schema* oldSchema = old_->schema;
    const CQuarnix::Schema* newSchema = new_->schema;
    const uint32_t oldHeaderSize = oldHeader_.objectHeader, newHeaderSize = newHeader_->objectHeader;
    const uint8_t* data = record + oldHeaderSize;
    const uint8_t* dataEnd = record + length;
    uint64_t bound = 0;
    if (uint64_t r = EstimateConvertedSize(md_, newSchema->fields, newSchema->fieldTotal, entries_.get(),
                                           oldSchema->fields, oldSchema->fieldTotal, oldSchema->nestedFieldTotal,
                                           data, dataEnd, &bound, 0, nullptr))
        return r;
    const uint64_t need = newHeaderSize + bound + 20;
    if (need > UINT32_MAX - 128) return FormatWindowsError(md_, ERROR_NOT_ENOUGH_MEMORY);
    if (object_.size() < need) object_.resize((need + 83) / 64 * 64);
    std::memset(object_.data(), 0, need);
    uint8_t* object = object_.data();
    if (newHeaderSize == 10)
        le::Put<uint64_t>(object + 2, id);
    else
        le::Put<uint32_t>(object + 2, static_cast<uint32_t>(id));
    uint8_t* cursor = object + newHeaderSize;
    if (uint64_t r = ConvertObjectFields(md_, new_->name, id, newSchema->fields, newSchema->fieldTotal, entries_.get(),
                                         oldSchema->fields, oldSchema->fieldTotal, oldSchema->nestedFieldTotal,
                                         &cursor, object + need, data, dataEnd, 0))
        return r;
    const uint32_t objectLength = static_cast<uint32_t>(cursor - object);
    new_->object = object;
    new_->objectLength = objectLength;
    le::Put<uint16_t>(object, ComputeObjectSignature(new_));
    new_->object = nullptr;
    new_->objectLength = 0;

    bool skipped = false;
    if (uint64_t r = IndexObject(id, object, objectLength, &skipped)) return r;
    if (skipped) return 0;

    const bool variable = newHeader_->fixedSize != newHeader_->minimumSize;
    const uint64_t at = writer_->End();
    uint8_t* out = nullptr;
    if (variable) {
        const uint32_t block = std::max(objectLength + 12, newHeader_->expectedSize);
        if (DWORD error = writer_->Reserve(block, &out)) return NewError(error);
        le::Put<uint32_t>(out, block);
        le::Put<uint32_t>(out + 4, objectLength);
        std::memcpy(out + 8, object, objectLength);
        le::Put<uint32_t>(out + block - 4, block);
    } else {
        // Without variable fields every object is exactly the fixed record size.
        if (DWORD error = writer_->Reserve(newHeader_->fixedSize, &out)) return NewError(error);
        std::memcpy(out, object, std::min(objectLength, newHeader_->fixedSize));
    }
    newOffsets_[id] = at;
    highestId_ = std::max(highestId_, id);
    return 0;
}

uint64_t Copy::WalkOldRecords() {
    const bool variable = oldHeader_.fixedSize != oldHeader_.minimumSize;
    const uint32_t headerSize = oldHeader_.objectHeader;
    if (headerSize != 6 && headerSize != 10) return OldCorrupt();
    AreaReader reader(old_->tableFile, oldHeader_.recordsEnd);
    uint64_t at = oldHeader_.recordsStart;
    while (at < oldHeader_.recordsEnd) {
        const uint8_t* bytes = nullptr;
        uint64_t recordAt = at, next = 0;
        uint32_t length = 0;
        if (variable) {
            if (DWORD error = reader.Get(at, 8, &bytes)) return error == ERROR_HANDLE_EOF ? OldCorrupt() : OldError(error);
            const uint32_t block = le::Get<uint32_t>(bytes);
            length = le::Get<uint32_t>(bytes + 4);
            if (block < 12 || block > oldHeader_.recordsEnd - at) return OldCorrupt();
            next = at + block;
            if (length == 0xFFFFFFFF || length < oldHeader_.minimumSize || length > block - 8) {
                at = next;
                continue;
            }
            if (DWORD error = reader.Get(at + 8, length, &bytes)) return OldError(error);
        } else {
            length = oldHeader_.fixedSize;
            if (length < headerSize) return OldCorrupt();
            next = at + length;
            if (DWORD error = reader.Get(at, length, &bytes)) {
                if (error == ERROR_HANDLE_EOF) break; // a partial slot at the end holds no object
                return OldError(error);
            }
        }
        at = next;
        const uint64_t id = headerSize == 10 ? le::Get<uint64_t>(bytes + 2) : le::Get<uint32_t>(bytes + 2);
        // ID 0 never names an object; only the record the object-ID table points to is the
        // object's (a freed slot or block may still hold a deleted or moved object's bytes).
        if (id == 0 || id >= oldOffsets_.size() || oldOffsets_[id] != recordAt || newOffsets_[id] != 0) continue;
        if (uint64_t r = CopyObject(id, bytes, length)) return r;
    }
    return 0;
}

uint64_t Copy::ReadSalvaged(StoredObjectReader& reader, const SalvagedObject& object, const uint8_t** bytes,
                            uint32_t* length, bool* sound) {
    *sound = false;
    const uint64_t r = reader.Read(object.id, object.recordOffset, bytes, length);
    // Damage: a record outside the area, of another ID, left with only its header, or past the
    // file's end.
    if (IsEngineResult(r, ENGINE_CORRUPT_TABLE) || IsWindowsResult(r, ERROR_BUSY) ||
        IsWindowsResult(r, ERROR_HANDLE_EOF)) {
        md_->FreeErrorText();
        return 0;
    }
    if (r) return r;
    // A record whose bytes changed no longer has its signature.
    old_->object = const_cast<uint8_t*>(*bytes);
    old_->objectLength = *length;
    *sound = le::Get<uint16_t>(*bytes) == ComputeObjectSignature(old_);
    old_->object = nullptr;
    old_->objectLength = 0;
    return 0;
}

uint64_t Copy::CopySalvaged() {
    StoredObjectReader reader(md_, old_, &oldHeader_);
    for (const SalvagedObject& object : *salvaged_) {
        if (object.id == 0 || object.id >= newOffsets_.size() || newOffsets_[object.id] != 0) continue;
        keep_ = object.logged != nullptr;
        if (keep_) {
            if (uint64_t r = CopyObject(object.id, object.logged, object.length)) return r;
            continue;
        }
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        bool sound = false;
        if (uint64_t r = ReadSalvaged(reader, object, &bytes, &length, &sound)) return r;
        if (sound)
            if (uint64_t r = CopyObject(object.id, bytes, length)) return r;
    }
    keep_ = false;
    return 0;
}

uint64_t Copy::WriteIdTableAndHeader() {
    if (DWORD error = writer_->Flush()) return NewError(error);
    TableHeader_tag& header = *newHeader_;
    const uint64_t base = header.objectIdBase;
    // Entries of ID 1 to the start of the records: the copied objects, the deleted-ID list
    // through the unused IDs below the highest copied one, zeros after it.
    std::vector<uint8_t> table(header.recordsStart - (base + 12), 0);
    uint64_t previous = 0, count = 0;
    header.firstDeletedId = 0;
    for (uint64_t id = 1; id <= highestId_; ++id) {
        uint8_t* entry = table.data() + 12 * (id - 1);
        if (newOffsets_[id]) {
            le::Put<uint64_t>(entry, newOffsets_[id]);
            continue;
        }
        if (previous)
            le::Put<uint64_t>(table.data() + 12 * (previous - 1), id | DELETED_ID_BIT);
        else
            header.firstDeletedId = id;
        previous = id;
        ++count;
    }
    if (previous) le::Put<uint64_t>(table.data() + 12 * (previous - 1), DELETED_ID_BIT);
    header.objectIdsIssued = highestId_;
    header.deletedIdCount = count;
    header.firstFreeBlock = 0;
    header.recordsEnd = writer_->End();
    if (!table.empty())
        if (DWORD error = WriteRange(new_->tableFile, base + 12, table.data(), table.size())) return NewError(error);

    if (new_->indexFile != INVALID_HANDLE_VALUE)
        if (uint64_t r = FinishIndexBuild(*new_, md_, &indexHeader_, manager_.get())) return r;
    auto* bytes = reinterpret_cast<uint8_t*>(&header);
    std::memset(bytes + 80, 0, TABLE_HEADER_SIZE - 80);
    if (DWORD error = WriteFileAt(new_->tableFile, 32, bytes + 32, TABLE_HEADER_SIZE - 32)) return NewError(error);
    if (DWORD error = FlushFile(new_->tableFile)) return NewError(error);
    return 0;
}

uint64_t Copy::Run() {
    const CQuarnix::Schema* newSchema = new_->schema;
    const CQuarnix::Schema* oldSchema = old_->schema;
    const uint32_t newCount = newSchema->nestedFieldTotal;
    entries_.reset(new (std::nothrow) FieldMapEntry[newCount ? newCount : 1]);
    if (!entries_) return FormatWindowsError(md_, ERROR_NOT_ENOUGH_MEMORY);
    const uint32_t built = BuildFieldMapping(newSchema->fields, newSchema->fieldTotal, map_, oldSchema->fields,
                                             oldSchema->nestedFieldTotal, entries_.get(), 0, 0);
    if (built != newCount) return FormatEngineError(md_, ENGINE_UNCLASSIFIED, new_->name);

    if (!salvaged_)
        if (uint64_t r = ReadOldEntries()) return r;
    SizeNewIdTable();
    writer_ = std::make_unique<AreaWriter>(new_->tableFile, newHeader_->recordsStart);
    if (new_->indexFile != INVALID_HANDLE_VALUE) {
        manager_ = std::make_unique<AtomicManager>(md_, new_);
        if (uint64_t r = BeginIndexBuild(*new_, md_, &indexHeader_, manager_.get())) return r;
    }
    if (uint64_t r = salvaged_ ? CopySalvaged() : WalkOldRecords()) return r;
    return WriteIdTableAndHeader();
}

} // namespace

bool TableTreeHasPendingChanges(const Table* root) {
    auto* tree = const_cast<UInt32AVLTree*>(static_cast<const UInt32AVLTree*>(root));
    for (UInt32AVLTree* node = UInt32AVLTree::First(tree); node; node = UInt32AVLTree::Next(tree, node)) {
        const Table* table = static_cast<const Table*>(node);
        if (table->addedObjects || table->HasPendingObjects() || table->deletedObjects) return true;
    }
    return false;
}

uint64_t CopyTableObjects(MetaData* md, Table* oldTable, const TableHeader_tag* oldHeader, Table* newTable,
                          TableHeader_tag* newHeader, const uint32_t* fieldMap, uint32_t parameter) {
    try {
        return Copy(md, oldTable, oldHeader, newTable, newHeader, fieldMap, parameter).Run();
    } catch (const std::bad_alloc&) {
        return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
    }
}

uint64_t CopySalvagedObjects(MetaData* md, Table* oldTable, const TableHeader_tag* oldHeader, Table* newTable,
                             TableHeader_tag* newHeader, const uint32_t* fieldMap, uint32_t parameter,
                             const std::vector<SalvagedObject>& objects) {
    try {
        return Copy(md, oldTable, oldHeader, newTable, newHeader, fieldMap, parameter, &objects).Run();
    } catch (const std::bad_alloc&) {
        return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
    }
}
