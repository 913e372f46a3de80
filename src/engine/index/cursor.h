// The index cursor of an open table: finds the object that a read or delete addresses, by
// object ID, through a B+Tree index, or over the last SearchIndex result of another index kind
// (index/cursor.cpp describes how it merges the committed data, the pending data of the
// running transactions, this transaction's sets and the search result).
//
// Contract: the caller holds the table's mutex and has read the table-file header; the cursor
// changes none of the data it merges and uses scratch buffers 1 to 3 of the record.
#pragma once

#include <cstdint>

class AtomicManager;
class Table;
struct MemoryFileHeader_tag;
struct TableHeader_tag;

// What MoveIndexCursor found (all 0 when nothing was found).
struct IndexCursorFound {
    uint64_t objectId;      // the object found, or the object of a lock conflict
    uint64_t recordOffset;  // its committed record in the table file; 0 for an own addition
    uint64_t pendingOffset; // this transaction's pending record in the memory file, else 0
    uint32_t pendingLength; // the pending record's object length
    uint32_t holder;        // the stamp in the object's lock word (locking reads), own number included
};

// The bare answer of a cursor or a search step that met an object another transaction holds
// (no class bits, no message): the caller waits and retries.
constexpr uint64_t LOCK_CONFLICT = 33;

// Finds the object that a read or delete addresses.  mode: the search mode (EQUALTO ..
// PREVIOUS) in bits 0 to 5, NO_LOCK for a read that takes no lock; index 0 reads by object
// ID, 1 to n through that index (a B+Tree directly, any other kind over the last SearchIndex
// result).  key: the object ID (u64 with 64-bit IDs, else u32) for reads by ID and over search
// results, a B+Tree key for B+Tree indexes; null for FIRST and LAST (and, over search results,
// for the current object).  Opens the memory file (and, for a B+Tree, the index file) and
// attaches the manager.  The caller holds the table's mutex and has read tableHeader.  Returns
// 0, a result word, or LOCK_CONFLICT (found names the object); EQUALTO on another
// transaction's pending key of a locking read gives ERROR_LOCK_VIOLATION (33) with its message
// instead.
// Reads the scratch buffers 1 to 3.
uint64_t MoveIndexCursor(Table* table, const TableHeader_tag* tableHeader, MemoryFileHeader_tag* memoryHeader,
                         AtomicManager* manager, uint32_t mode, uint32_t index, const void* key,
                         IndexCursorFound* found);
