// Index positions and the current object's key sets.
//
// Per index (IndexState): the position (currentKey, pointing at one of the keys below, owning
// nothing), the saved key (keyBuffer), the keys of the current object's pending version that
// its stored version lacks (firstPositionKey, or firstPositionTree for a multi-entry index),
// the keys of its stored version (secondPositionKey / secondPositionTree), and the
// transaction's pending-deleted and re-pointed entries (pendingDeletedTree,
// pendingIdChangeTree).  Indexes with COMMIT_MAINTAINED have no position and no key sets.
// Keys and nodes come from and go back to the table's pools (core/keypool.h).  All of it is
// memory of the transaction's thread: no file, no mutex.
#pragma once

#include "core/keytree.h"

#include <cstdint>

class Table;
struct MetaData;

// For every index: the position cleared, the saved key and both versions' keys back to the
// pools.  The pending-deleted and re-pointed sets are kept.
void DropIndexPositions(Table* table);
// For every index: both pending trees back to the pools.
void ReturnPendingKeyTrees(Table* table);
// For every open table of the tree in table-ID order: gives both pending key trees of every
// index back to the key pools and releases and empties the locked set (table/indexstates.cpp).
void ReleaseTablePendingState(Table* root);

// After a commit or an abort that keeps the locks, before the object sets are settled: the
// current object's key sets describe its versions as they were before.  A current object the
// transaction changed gets the key sets of its stored version again: after a commit (committed)
// its pending version, now stored, is the current object and its keys are built anew; after an
// abort its buffer holds a version that no longer exists, so it stops being the current object
// (a delete or rewrite reads it again and finds its stored keys).  An object only read keeps its
// key sets.
void SettleCurrentObjectKeys(MetaData* record, Table* table, bool committed);

// Run by a read or delete through the B+Tree index (from 0) after the object was loaded into
// the current object: checks that its keys agree with the search (mode's low 6 bits; searchKey,
// or for NEXT and PREVIOUS the index's position).  For a multi-entry index the node of the
// matched key is stored into *selected (the caller owns it); never for a single-entry index.
// INDEX_INCONSISTENT when the object's key does not satisfy the mode, UNCLASSIFIED when it
// yields no key (single-entry) or none equal to the key of an EQUALTO read (multi-entry);
// key-builder failures.  With checked, the key of a single-entry index that satisfied the mode
// is stored into *checked (the caller owns it) instead of going back to the pool, for
// SetIndexPositions to stand on.
uint64_t SelectMatchingKey(MetaData* record, Table* table, uint32_t mode, uint32_t index,
                           const uint32_t* searchKey, IndexKeyNode** selected, uint32_t** checked = nullptr);

// Rebuilds the positions and the current object's key sets of every index after a read (index
// counted from 1, 0 = the read by object ID).  hasPending and hasStored tell which records the
// object has; with both, the current object is its pending version and stored (length bytes)
// its committed one.  Takes ownership of selected.  *matchingRow (when given) receives the row
// of the matched key of the searched multi-entry index.  Takes ownership of checked: the
// current object's key of the searched single-entry index as SelectMatchingKey built it, used
// instead of building it again.
uint64_t SetIndexPositions(MetaData* record, Table* table, uint32_t mode, uint32_t index, IndexKeyNode* selected,
                           bool hasPending, bool hasStored, const uint8_t* stored, uint32_t length,
                           uint32_t* matchingRow, uint32_t* checked = nullptr);
