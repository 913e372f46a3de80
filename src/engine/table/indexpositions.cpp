// Index positions and key sets: dropping them, and rebuilding them from the object a read
// loaded (SetIndexPositions) with the choice of the matched key of a multi-entry index
// (SelectMatchingKey).
#include "table/indexpositions.h"
#include "table/indexkeys.h"

#include "core/check.h"
#include "core/freespace.h"
#include "core/keypool.h"
#include "core/objbuf.h"
#include "core/result.h"
#include "core/table.h"
#include "index/indexfile.h"
#include "index/keybuild.h"

namespace {

// Answers false, rather than failing, when the table has no schema, no index array or no such
// index, so the return helpers then treat the key as a fixed-size one.
bool VariableKeys(const Table* table, uint32_t index) {
    const CQuarnix::Schema* schema = table->schema;
    return schema && index < schema->indexTotal && schema->indexes &&
           (schema->indexes[index].flags & CQuarnix::VARIABLE_KEY) != 0;
}

// Clears the caller's pointer after the return, so a tree is given back once even if the same
// state is dropped again.
void ReturnTree(Table* table, uint32_t index, IndexKeyNode** tree) {
    if (VariableKeys(table, index))
        TableReturnVariableKeyTree(table, index, *tree);
    else
        TableReturnKeyTree(table, index, *tree);
    *tree = nullptr;
}

void ReturnKey(Table* table, uint32_t index, uint32_t** key) {
    if (*key) {
        if (VariableKeys(table, index))
            TableReturnVariableKeyBuffer(table, index, *key);
        else
            TableReturnKeyBuffer(table, index, *key);
    }
    *key = nullptr;
}

// One version's keys: the tree when there is one, else the single key.
void ReturnVersion(Table* table, uint32_t index, uint32_t** key, IndexKeyNode** tree) {
    // Only one of the two is given back. With a tree, *key is merely cleared, so it must not then
    // hold a buffer of its own.
    if (*tree)
        ReturnTree(table, index, tree);
    else
        ReturnKey(table, index, key);
    *key = nullptr;
}

// A selected node that no index claimed goes back to the node pool of the searched index
// (counted from 1).
void ReturnSelected(Table* table, uint32_t index, IndexKeyNode* node) {
    // Index 0 means that no index was searched. The pools count from 0, so searched index 3
    // returns its node to pool 2.
    if (!node || index == 0 || index > table->indexCount) return;
    if (VariableKeys(table, index - 1))
        TableReturnVariableKeyNode(table, index - 1, node);
    else
        TableReturnKeyNode(table, index - 1, node);
}

} // namespace

// Leaves the pending deleted and ID-change trees alone; ReturnPendingKeyTrees gives those back
// separately.
void DropIndexPositions(Table* table) {
    for (uint32_t i = 0; i < table->indexCount; ++i) {
        IndexState& state = table->indexStates[i];
        // currentKey only borrows a key that one of the position keys or trees owns. It is cleared
        // and not returned, since returning it too would put the same buffer into the pool twice.
        state.currentKey = nullptr;
        ReturnKey(table, i, &state.keyBuffer);
        ReturnVersion(table, i, &state.firstPositionKey, &state.firstPositionTree);
        ReturnVersion(table, i, &state.secondPositionKey, &state.secondPositionTree);
    }
}

void ReturnPendingKeyTrees(Table* table) {
    for (uint32_t i = 0; i < table->indexCount; ++i) {
        IndexState& state = table->indexStates[i];
        ReturnTree(table, i, &state.pendingDeletedTree);
        ReturnTree(table, i, &state.pendingIdChangeTree);
    }
}

namespace {

// Keeps the low six bits of a mode, which hold the search relation; higher bits are ignored here.
constexpr uint32_t MODE_MASK = 63;

// Follows one side of the ordered tree to its end: right links for the largest key, left links for
// the smallest. An empty tree gives null.
IndexKeyNode* Extreme(IndexKeyNode* node, bool last) {
    if (!node) return nullptr;
    while (last ? node->right : node->left) node = last ? node->right : node->left;
    return node;
}

// order must come from comparing the object's key with the reference key, in that order. A key of
// 7 against a reference of 5 gives a positive order, which passes GREATER_THAN and fails
// LESS_EQUALTO. NEXT and PREVIOUS are strict, so an equal key fails them.
bool Satisfies(uint32_t mode, int32_t order) {
    switch (mode) {
        case CQuarnix::EQUALTO: return order == 0;
        case CQuarnix::GREATER_THAN:
        case CQuarnix::NEXT: return order > 0;
        case CQuarnix::GREATER_EQUALTO: return order >= 0;
        case CQuarnix::LESS_EQUALTO: return order <= 0;
        case CQuarnix::LESS_THAN:
        case CQuarnix::PREVIOUS: return order < 0;
        default: return true;
    }
}

uint64_t Inconsistent(MetaData* md, Table* table, uint32_t index) {
    return FormatEngineError(md, ENGINE_INDEX_INCONSISTENT, table->name, nullptr, index);
}
uint64_t NoMatchingKey(MetaData* md, Table* table, uint32_t index) {
    return FormatEngineError(md, ENGINE_UNCLASSIFIED, table->name, u".qst", index);
}

// The node of the object's keys (tree) that the mode picks relative to p, or null.
IndexKeyNode* Pick(const IndexKeys& keys, IndexKeyNode* tree, uint32_t mode, const uint32_t* p) {
    switch (mode) {
        case CQuarnix::EQUALTO: return keys.Find(tree, p);
        // The inclusive modes try the equal key first and look for a neighbour only when there is
        // none. With keys 3 and 7 and p = 7, the node of 7 is the answer.
        case CQuarnix::GREATER_EQUALTO:
            if (IndexKeyNode* equal = keys.Find(tree, p)) return equal;
            return keys.Greater(tree, p);
        case CQuarnix::LESS_EQUALTO:
            if (IndexKeyNode* equal = keys.Find(tree, p)) return equal;
            return keys.Less(tree, p);
        case CQuarnix::GREATER_THAN:
        case CQuarnix::NEXT: return keys.Greater(tree, p);
        default: return keys.Less(tree, p);
    }
}

// One index's rebuild in SetIndexPositions.
class PositionBuilder {
public:
    PositionBuilder(MetaData* md, Table* table, uint32_t index, bool last, IndexKeyNode** selected,
                    uint32_t* matchingRow, uint32_t** built)
        : keys_(md, table, index), state_(table->indexStates[index]), last_(last), selected_(selected),
          matchingRow_(matchingRow), built_(built) {}

    // Both records: the stored version's keys, then the current object's that it lacks.
    uint64_t Both(const uint8_t* stored, uint32_t length) {
        // The stored keys must be collected first, because the second pass leaves out whatever the
        // stored tree holds. With stored keys 3 and 5 and current keys 5 and 8, the second tree
        // gets 3 and 5 and the first tree only 8.
        if (keys_.MultiEntry()) {
            if (uint64_t r = Collect(stored, stored + length, &state_.secondPositionTree, false, false)) return r;
            if (uint64_t r = Collect(nullptr, nullptr, &state_.firstPositionTree, true, true)) return r;
            // currentKey was cleared before the rebuild, so it is set here only if the second pass
            // met the selected node's key.
            if (!state_.currentKey) StandOnExtreme();
            return 0;
        }
        uint32_t* s = nullptr;
        uint32_t* v = nullptr;
        if (uint64_t r = Single(stored, stored + length, &s)) return r;
        // Stored in the state before the next key is built: if that build fails, the state already
        // owns s and a later drop returns it.
        state_.secondPositionKey = s;
        if (uint64_t r = Single(nullptr, nullptr, &v)) return r;
        // Equal keys are kept once, as the stored version. The first position key stays null,
        // which shows that the current object adds no key of its own.
        if (v && s && keys_.Compare(v, s) == 0) {
            keys_.Return(v);
            state_.currentKey = s;
        } else if (v) {
            state_.firstPositionKey = state_.currentKey = v;
        } else {
            // The current object gave no key here. s may be null as well, and then the index has
            // no position.
            state_.currentKey = s;
        }
        return 0;
    }
    // One record: the current object's keys as the pending or the stored version.
    uint64_t One(bool pending) {
        // A lone record fills only one side of the state, and the other side stays empty from the
        // preceding drop.
        uint32_t** key = pending ? &state_.firstPositionKey : &state_.secondPositionKey;
        IndexKeyNode** tree = pending ? &state_.firstPositionTree : &state_.secondPositionTree;
        if (!keys_.MultiEntry()) {
            if (uint64_t r = Single(nullptr, nullptr, key)) return r;
            state_.currentKey = *key;
            return 0;
        }
        if (uint64_t r = Collect(nullptr, nullptr, tree, false, true)) return r;
        if (!state_.currentKey)
            if (IndexKeyNode* node = Extreme(*tree, last_)) state_.currentKey = node->key;
        return 0;
    }

private:
    // The single key of the buffer (null: the current object, whose key may be built already).
    uint64_t Single(const uint8_t* buffer, const uint8_t* end, uint32_t** key) {
        // Takes over the key built during the check instead of building it again. Clearing the
        // caller's pointer moves ownership, so the cleanup in SetIndexPositions does not return a
        // key now in use.
        if (!buffer && *built_) {
            *key = *built_;
            *built_ = nullptr;
            return 0;
        }
        if (uint64_t r = keys_.Begin(buffer, end)) return r;
        uint32_t row = 0;
        return keys_.Next(key, &row);
    }
    // Every key of the buffer (null: the current object) into the tree.  Against the stored
    // tree (againstStored), keys it holds go back and only the others enter the tree.  With
    // claim, the selected node is claimed by its equal key.
    uint64_t Collect(const uint8_t* buffer, const uint8_t* end, IndexKeyNode** tree, bool againstStored,
                     bool claim) {
        if (uint64_t r = keys_.Begin(buffer, end)) return r;
        for (;;) {
            uint32_t* v = nullptr;
            uint32_t row = 0;
            if (uint64_t r = keys_.Next(&v, &row)) return r;
            if (!v) return 0;
            // Read anew for each key, because a claim sets the pointer to null. Later rows with
            // the same key then find nothing to claim, and the first matching row stays the
            // reported one.
            IndexKeyNode* selected = claim ? *selected_ : nullptr;
            const bool matches = selected && keys_.Compare(selected->key, v) == 0;
            if (againstStored) {
                // The position moves to the stored tree's own key, since both v and the selected
                // node go back to their pools.
                if (IndexKeyNode* present = keys_.Find(state_.secondPositionTree, v)) {
                    keys_.Return(v);
                    if (matches) {
                        Stand(present->key, row);
                        keys_.ReturnNode(selected);
                        *selected_ = nullptr;
                    }
                    continue;
                }
            }
            // The selected node itself enters the tree, in place of a new one, and v goes back
            // because the node already carries an equal key. The object ID is set before linking,
            // as Link expects a node holding both.
            if (matches && !keys_.Find(*tree, v)) {
                keys_.Return(v);
                selected->objectId = keys_.id();
                keys_.Link(selected, tree);
                Stand(selected->key, row);
                *selected_ = nullptr;
                continue;
            }
            // Add returns v to the pool when the tree has it already, so rows that repeat a key
            // leave one node.
            keys_.Add(tree, v);
        }
    }
    void Stand(uint32_t* key, uint32_t row) {
        state_.currentKey = key;
        if (matchingRow_) *matchingRow_ = row;
    }
    // Without a position: the smallest (LAST: largest) key of both versions.
    void StandOnExtreme() {
        IndexKeyNode* stored = Extreme(state_.secondPositionTree, last_);
        IndexKeyNode* pending = Extreme(state_.firstPositionTree, last_);
        // With smallest keys 4 stored and 2 pending, the pending key 2 is picked; for LAST,
        // largest keys 9 stored and 6 pending keep 9. If only one tree has keys, its extreme is
        // taken, and if neither has, currentKey stays null.
        IndexKeyNode* pick = stored ? stored : pending;
        if (stored && pending) {
            const int32_t order = keys_.Compare(pending->key, stored->key);
            if (last_ ? order > 0 : order < 0) pick = pending;
        }
        if (pick) state_.currentKey = pick->key;
    }

    IndexKeys keys_;
    IndexState& state_;
    bool last_;
    // Points at the caller's variable, so setting it to null on a claim tells SetIndexPositions
    // that nothing is left to return.
    IndexKeyNode** selected_;
    uint32_t* matchingRow_;
    uint32_t** built_; // the current object's key of a single-entry index, when built already
};

} // namespace

// The index counts from 0 here, but from 1 in SetIndexPositions. A single-entry index hands its
// key over through checked, a multi-entry index its node through selected; the caller owns either
// one afterwards.
uint64_t SelectMatchingKey(MetaData* record, Table* table, uint32_t mode, uint32_t index,
                           const uint32_t* searchKey, IndexKeyNode** selected, uint32_t** checked) {
    const uint32_t m = mode & MODE_MASK;
    if (m == CQuarnix::FIRST || m == CQuarnix::LAST) return 0;
    if (!table->object) return FormatEngineError(record, ENGINE_NO_CURRENT_OBJECT);
    // NEXT and PREVIOUS are relative to the key the table stands on, so this must run before
    // DropIndexPositions clears currentKey.
    const uint32_t* p = m == CQuarnix::NEXT || m == CQuarnix::PREVIOUS ? table->indexStates[index].currentKey
                                                                        : searchKey;
    // Without a reference key there is nothing to check: the call succeeds and selects nothing.
    if (!p) return 0;
    IndexKeys keys(record, table, index);
    if (uint64_t r = keys.Begin(nullptr, nullptr)) return r;
    uint32_t row = 0;
    uint32_t* key = nullptr;
    if (!keys.MultiEntry()) {
        if (uint64_t r = keys.Next(&key, &row)) return r;
        if (!key) return NoMatchingKey(record, table, index);
        const bool ok = Satisfies(m, keys.Compare(key, p));
        // The key is passed on only when it satisfies the mode and the caller wants it; otherwise
        // it goes back to the pool below.
        if (ok && checked) {
            *checked = key;
            return 0;
        }
        keys.Return(key);
        return ok ? 0 : Inconsistent(record, table, index);
    }
    IndexKeyNode* tree = nullptr;
    // Returns the remaining nodes on every way out, including a failure midway through the walk.
    struct Drop {
        IndexKeys& keys;
        IndexKeyNode** tree;
        ~Drop() { keys.ReturnAll(tree); }
    } drop{keys, &tree};
    for (;;) {
        if (uint64_t r = keys.Next(&key, &row)) return r;
        if (!key) break;
        keys.Add(&tree, key);
    }
    IndexKeyNode* pick = Pick(keys, tree, m, p);
    if (!pick) return m == CQuarnix::EQUALTO ? NoMatchingKey(record, table, index) : Inconsistent(record, table, index);
    // Unlinked first, so that the cleanup of the tree does not return the node being handed to the
    // caller.
    keys.Unlink(pick, &tree);
    pick->left = pick->right = nullptr;
    *selected = pick;
    return 0;
}

// Takes ownership of selected and checked whatever the outcome: each ends up in an index state or
// back in its pool. Index 0 stands for no searched index.
uint64_t SetIndexPositions(MetaData* record, Table* table, uint32_t mode, uint32_t index, IndexKeyNode* selected,
                           bool hasPending, bool hasStored, const uint8_t* stored, uint32_t length,
                           uint32_t* matchingRow, uint32_t* checked) {
    // A key built for the searched index that no builder took goes back to its pool.
    struct Unclaimed {
        Table* table;
        uint32_t index;
        uint32_t** key;
        ~Unclaimed() {
            if (*key) ReturnKey(table, index - 1, key);
        }
    } unclaimed{table, index, &checked};
    ENGINE_ASSERT(!checked || (index != 0 && index <= table->indexCount));
    // Returns the old keys before new ones are built, so pointers into the previous positions must
    // not be used after this.
    DropIndexPositions(table);
    if (!table->object) {
        ReturnSelected(table, index, selected);
        return FormatEngineError(record, ENGINE_NO_CURRENT_OBJECT);
    }
    const bool last = (mode & MODE_MASK) == CQuarnix::LAST;
    uint64_t result = 0;
    // Stops at the first failure. Indexes already rebuilt keep their keys, which the next drop
    // returns.
    for (uint32_t i = 0; i < table->indexCount && result == 0; ++i) {
        if (indexkinds::CommitMaintained(table->schema->indexes[i])) continue;
        IndexKeyNode* none = nullptr;
        uint32_t* noKey = nullptr;
        // Only the searched index may claim the selected node and the prebuilt key, since both
        // have that index's key form. The others get pointers to null.
        IndexKeyNode** claimable = i + 1 == index ? &selected : &none;
        uint32_t** built = i + 1 == index ? &checked : &noKey;
        PositionBuilder builder(record, table, i, last, claimable, matchingRow, built);
        if (hasPending && hasStored)
            result = builder.Both(stored, length);
        else if (hasPending || hasStored)
            result = builder.One(hasPending);
    }
    ReturnSelected(table, index, selected);
    return result;
}

static bool HoldsId(const UInt64AVLTree* node, uint64_t id) {
    while (node && node->key != id) node = id < node->key ? node->left : node->right;
    return node != nullptr;
}

// Must run while the table's added and deleted sets still hold the transaction's objects, because
// they decide whether the current object was touched. An untouched object keeps its positions.
void SettleCurrentObjectKeys(MetaData* record, Table* table, bool committed) {
    const uint64_t id = table->currentObjectId;
    if (id == 0) return;
    const bool stored = HoldsId(table->addedObjects, id) || table->IsPending(id);
    if (!stored && !HoldsId(table->deletedObjects, id)) return;
    // After a commit the object's keys are rebuilt as the stored version, with no searched index.
    // A rollback, a deleted object or a failed rebuild falls through, and the table is left
    // without a current object.
    if (committed && stored &&
        SetIndexPositions(record, table, CQuarnix::EQUALTO, 0, nullptr, false, true, nullptr, 0, nullptr) == 0)
        return;
    DropIndexPositions(table);
    table->currentObjectId = 0;
}
