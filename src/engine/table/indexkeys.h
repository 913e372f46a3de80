// Key operations of one index of an open table by its key form (fixed words or variable
// keys): comparison, look-ups in key trees, pool returns, and the walk over the keys that an
// object buffer gives.  Memory of the transaction's thread only.
#pragma once

#include "core/freespace.h"
#include "core/keypool.h"
#include "core/keytree.h"
#include "core/objbuf.h"
#include "core/table.h"
#include "index/keybuild.h"

#include <cstdint>

// Key operations of one index of the table, by its key form.
class IndexKeys {
public:
    // The keys of the current object (its header's ID), or of objectId.
    IndexKeys(MetaData* md, Table* table, uint32_t index)
        : IndexKeys(md, table, index, ObjectId(table)) {}
    IndexKeys(MetaData* md, Table* table, uint32_t index, uint64_t objectId)
        : md_(md), table_(table), index_(index), descriptor_(table->schema->indexes[index]),
          variable_((descriptor_.flags & CQuarnix::VARIABLE_KEY) != 0), id_(objectId) {}

    bool MultiEntry() const { return (descriptor_.flags & CQuarnix::MULTI_ENTRY) != 0; }
    int32_t Compare(const uint32_t* a, const uint32_t* b) const {
        return variable_ ? CompareVariableKeys(a, b) : CompareKeyWords(a, b, descriptor_.length);
    }
    void Return(uint32_t* key) {
        if (!key) return;
        if (variable_)
            TableReturnVariableKeyBuffer(table_, index_, key);
        else
            TableReturnKeyBuffer(table_, index_, key);
    }
    void ReturnNode(IndexKeyNode* node) {
        if (!node) return;
        if (variable_)
            TableReturnVariableKeyNode(table_, index_, node);
        else
            TableReturnKeyNode(table_, index_, node);
    }
    void ReturnAll(IndexKeyNode** tree) {
        if (variable_)
            TableReturnVariableKeyTree(table_, index_, *tree);
        else
            TableReturnKeyTree(table_, index_, *tree);
        *tree = nullptr;
    }
    IndexKeyNode* Find(IndexKeyNode* root, const uint32_t* key) const {
        return variable_ ? IndexKeyNode::FindVariableKey(root, key)
                         : IndexKeyNode::FindFixedKey(root, key, descriptor_.length, 0);
    }
    IndexKeyNode* Greater(IndexKeyNode* root, const uint32_t* key) const {
        return variable_ ? IndexKeyNode::FindGreaterVariableKey(root, key)
                         : IndexKeyNode::FindGreaterFixedKey(root, key, descriptor_.length);
    }
    IndexKeyNode* Less(IndexKeyNode* root, const uint32_t* key) const {
        return variable_ ? IndexKeyNode::FindLessVariableKey(root, key)
                         : IndexKeyNode::FindLessFixedKey(root, key, descriptor_.length);
    }
    void Unlink(IndexKeyNode* node, IndexKeyNode** root) const {
        if (variable_)
            IndexKeyNode::RemoveVariableKey(node, root);
        else
            IndexKeyNode::RemoveFixedKey(node, root, descriptor_.length);
    }
    // Links a node that holds its key and the object's ID.
    void Link(IndexKeyNode* node, IndexKeyNode** root) const {
        node->left = node->right = nullptr;
        node->balance = 0;
        if (variable_)
            IndexKeyNode::InsertVariableKey(node, root);
        else
            IndexKeyNode::InsertFixedKey(node, root, descriptor_.length);
    }
    // Puts the key into the tree in a pooled or new node; a key the tree holds already goes
    // back to the pool.  Returns the node that holds the key.
    IndexKeyNode* Add(IndexKeyNode** root, uint32_t* key) {
        if (IndexKeyNode* present = Find(*root, key)) {
            Return(key);
            return present;
        }
        IndexKeyNode* node = TableTakeKeyNode(table_);
        if (!node) node = new IndexKeyNode{};
        if (variable_)
            IndexKeyNode::InsertWithVariableKey(node, root, id_, key);
        else
            IndexKeyNode::InsertWithFixedKey(node, root, id_, key, descriptor_.length);
        return node;
    }

    // The walk over the object's keys: Begin, then Next until it gives no key.
    uint64_t Begin(const uint8_t* buffer, const uint8_t* end) {
        started_ = false;
        return cursor_.Begin(md_, table_, index_, buffer, end);
    }
    // The next key (null after the last); *row its row counter.
    uint64_t Next(uint32_t** key, uint32_t* row) {
        *key = nullptr;
        if (started_) {
            if (!MultiEntry()) return 0;
            cursor_.Next();
        }
        started_ = true;
        *row = cursor_.counter;
        return BuildIndexKeys(md_, table_, index_, &cursor_, id_, key);
    }

    uint64_t id() const { return id_; }

private:
    static uint64_t ObjectId(const Table* table) {
        return table->ObjectHeaderSize() == 10 ? le::Get<uint64_t>(table->object + 2)
                                               : le::Get<uint32_t>(table->object + 2);
    }

    MetaData* md_;
    Table* table_;
    uint32_t index_;
    const CQuarnix::SchemaIndex& descriptor_;
    bool variable_;
    uint64_t id_;
    ObjectFieldCursor cursor_;
    bool started_ = false;
};
