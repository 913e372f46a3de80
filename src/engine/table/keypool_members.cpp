// The key pools as members of the open-table record; the work is done in keypool.cpp.
#include "core/table.h"
#include "table/keypool.h"

uint32_t* Table::TakeKeyBuffer(uint32_t index) {
    return TableTakeKeyBuffer(this, index);
}
// The caller passes the size in words because keys of a B+Tree index with VARIABLE_KEY differ in
// length.
uint32_t* Table::TakeVariableKeyBuffer(uint32_t index, uint32_t words) {
    return TableTakeVariableKeyBuffer(this, index, words);
}
void Table::ReturnKeyBuffer(uint32_t index, uint32_t* key) {
    TableReturnKeyBuffer(this, index, key);
}
// Meant for B_TREE indexes with VARIABLE_KEY; the caller chooses by that flag, as DataReplay::Keys
// does, since nothing here looks at it.
void Table::ReturnVariableKeyBuffer(uint32_t index, uint32_t* key) {
    TableReturnVariableKeyBuffer(this, index, key);
}
// Taking a node names no index but returning one does, so the caller must keep track of the index
// it served.
IndexKeyNode* Table::TakeKeyNode() {
    return TableTakeKeyNode(this);
}
void Table::ReturnKeyNode(uint32_t index, IndexKeyNode* node) {
    TableReturnKeyNode(this, index, node);
}
void Table::ReturnVariableKeyNode(uint32_t index, IndexKeyNode* node) {
    TableReturnVariableKeyNode(this, index, node);
}
void Table::ReturnKeyTree(uint32_t index, IndexKeyNode* root) {
    TableReturnKeyTree(this, index, root);
}
void Table::ReturnVariableKeyTree(uint32_t index, IndexKeyNode* root) {
    TableReturnVariableKeyTree(this, index, root);
}
