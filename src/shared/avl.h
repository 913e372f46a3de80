// Intrusive, height-balanced (AVL) binary search trees.
//
// A keyed object simply is a tree node (it derives from one of the node classes below), and a
// tree is a pointer to its root node; a null pointer is the empty tree.  Every operation that
// can change the shape of a tree takes the address of that pointer (the root link).  Nodes are
// ordered by key and, among equal keys, by node address, so equal keys are allowed and an
// in-order walk visits them in ascending address order.
//
// The trees never allocate or free a node on their own, except that DeleteTree destroys the
// nodes of a subtree (through the virtual destructor, the only virtual operation), Clone makes
// new nodes, and the string classes own their key buffers (allocated with new[], released with
// delete[] by the destructor or when InsertWithKey gives the node a different key).
//
// A node is either unlinked (default constructor, or after Remove) or a member of exactly one
// tree; its key must not change while it is linked.  Unlink a node before destroying it.  Every
// operation accepts a null subtree (counts are 0, finds return null, walks do nothing).
//
// Lookups: Find gives the first node in order whose key equals the key (the one with the lowest
// address); FindGreater the first node whose key is greater, FindLess the last node whose key is
// less; Next and Previous the neighbours of a linked node in order.  InsertWithKey and Insert
// return 1 when the tree grew in height, Remove 1 when it shrank (callers may ignore both).
//
// Copy operations write into the array at *cursor, advance *cursor and never write at or past
// end; they return the number of entries written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

// ---------------------------------------------------------------------------------------------
// 8-bit strings (NUL-terminated, owned by the node).

// Byte order: the bytes compared as unsigned values (strcmp order).
class AStrAVLTree {
public:
    AStrAVLTree();
    AStrAVLTree(AStrAVLTree** root, char* key);
    virtual ~AStrAVLTree();
    AStrAVLTree(const AStrAVLTree&) = delete;
    AStrAVLTree& operator=(const AStrAVLTree&) = delete;

    // Shared by every class of the family (they never compare keys).
    static uint32_t CountNodes(AStrAVLTree* subtree);
    static void DeleteTree(AStrAVLTree* subtree);
    static int32_t UnlinkLeftmost(AStrAVLTree** link, AStrAVLTree** out);
    static int32_t UnlinkRightmost(AStrAVLTree** link, AStrAVLTree** out);
    static void RotateLeft(AStrAVLTree** link);
    static void RotateRight(AStrAVLTree** link);
    static uint32_t CopyKeys(AStrAVLTree* subtree, char*** cursor, char** end);
    // The caller has made room for every node (CountNodes).
    static uint32_t CopyKeys(AStrAVLTree* subtree, char*** cursor);
    static uint32_t CopyNodes(AStrAVLTree* subtree, AStrAVLTree*** cursor, AStrAVLTree** end);
    // Each key's characters and a NUL; a key that does not fit whole ends the copy unwritten.
    static uint32_t CopyKeyStrings(AStrAVLTree* subtree, char** cursor, char* end);

    // In this class's order.
    static AStrAVLTree* Find(AStrAVLTree* root, const char* key);
    static int32_t InsertWithKey(AStrAVLTree* node, AStrAVLTree** root, char* key);
    static int32_t Insert(AStrAVLTree* node, AStrAVLTree** root);
    static int32_t Remove(AStrAVLTree* node, AStrAVLTree** root);
    static AStrAVLTree* Next(AStrAVLTree* root, AStrAVLTree* node);
    static AStrAVLTree* Previous(AStrAVLTree* root, AStrAVLTree* node);

    int32_t balance;
    char* key;
    AStrAVLTree* left;
    AStrAVLTree* right;
};

// Case-insensitive: A to Z compare as a to z.
class AStrIAVLTree : public AStrAVLTree {
public:
    AStrIAVLTree(AStrAVLTree** root, char* key);

    static AStrAVLTree* Find(AStrAVLTree* root, const char* key);
    static int32_t InsertWithKey(AStrAVLTree* node, AStrAVLTree** root, char* key);
    static int32_t Insert(AStrAVLTree* node, AStrAVLTree** root);
    static int32_t Remove(AStrAVLTree* node, AStrAVLTree** root);
    static AStrAVLTree* Next(AStrAVLTree* root, AStrAVLTree* node);
    static AStrAVLTree* Previous(AStrAVLTree* root, AStrAVLTree* node);
};

// Natural order (CompareNatural).
class AStrNAVLTree : public AStrAVLTree {
public:
    AStrNAVLTree(AStrAVLTree** root, char* key);

    static AStrAVLTree* Find(AStrAVLTree* root, const char* key);
    static int32_t InsertWithKey(AStrAVLTree* node, AStrAVLTree** root, char* key);
    static int32_t Insert(AStrAVLTree* node, AStrAVLTree** root);
    static int32_t Remove(AStrAVLTree* node, AStrAVLTree** root);
    static AStrAVLTree* Next(AStrAVLTree* root, AStrAVLTree* node);
    static AStrAVLTree* Previous(AStrAVLTree* root, AStrAVLTree* node);
    // -1, 0 or 1.  Runs of decimal digits compare by value (leading zeros ignored: "a007" equals
    // "a7", "file9" is less than "file10"); other characters compare with A to Z folded to a to z.
    static int32_t CompareNatural(const char* a, const char* b);
};

// ---------------------------------------------------------------------------------------------
// Byte strings (owned by the node).  BStrAVLTree keys begin with a u32 total length that counts
// its own 4 bytes; LBStrAVLTree keys with a u64 total length that counts its own 8 bytes.  The
// bytes after the length compare as unsigned bytes; a prefix sorts before the longer string.

class BStrAVLTree {
public:
    BStrAVLTree();
    BStrAVLTree(BStrAVLTree** root, uint8_t* key);
    virtual ~BStrAVLTree();
    BStrAVLTree(const BStrAVLTree&) = delete;
    BStrAVLTree& operator=(const BStrAVLTree&) = delete;

    static uint32_t CountNodes(BStrAVLTree* subtree);
    static void DeleteTree(BStrAVLTree* subtree);
    static int32_t UnlinkLeftmost(BStrAVLTree** link, BStrAVLTree** out);
    static int32_t UnlinkRightmost(BStrAVLTree** link, BStrAVLTree** out);
    static void RotateLeft(BStrAVLTree** link);
    static void RotateRight(BStrAVLTree** link);
    static uint32_t CopyKeys(BStrAVLTree* subtree, uint8_t*** cursor, uint8_t** end);
    static uint32_t CopyNodes(BStrAVLTree* subtree, BStrAVLTree*** cursor, BStrAVLTree** end);

    // Find returns a node with the key (these trees hold each key once).
    static BStrAVLTree* Find(BStrAVLTree* root, const uint8_t* key);
    static int32_t InsertWithKey(BStrAVLTree* node, BStrAVLTree** root, uint8_t* key);
    static int32_t Insert(BStrAVLTree* node, BStrAVLTree** root);
    static int32_t Remove(BStrAVLTree* node, BStrAVLTree** root);
    static BStrAVLTree* Next(BStrAVLTree* root, BStrAVLTree* node);
    static BStrAVLTree* Previous(BStrAVLTree* root, BStrAVLTree* node);

    int32_t balance;
    uint8_t* key;
    BStrAVLTree* left;
    BStrAVLTree* right;
};

class LBStrAVLTree : public BStrAVLTree {
public:
    LBStrAVLTree(BStrAVLTree** root, uint8_t* key);

    static BStrAVLTree* Find(BStrAVLTree* root, const uint8_t* key);
    static int32_t InsertWithKey(BStrAVLTree* node, BStrAVLTree** root, uint8_t* key);
    static int32_t Insert(BStrAVLTree* node, BStrAVLTree** root);
    static int32_t Remove(BStrAVLTree* node, BStrAVLTree** root);
    static BStrAVLTree* Next(BStrAVLTree* root, BStrAVLTree* node);
    static BStrAVLTree* Previous(BStrAVLTree* root, BStrAVLTree* node);
};

// ---------------------------------------------------------------------------------------------
// UTF-16 strings (NUL-terminated, owned by the node).

// Code-unit order (units as unsigned 16-bit values, a prefix first).
class WStrAVLTree {
public:
    WStrAVLTree();
    WStrAVLTree(WStrAVLTree** root, char16_t* key);
    virtual ~WStrAVLTree();
    WStrAVLTree(const WStrAVLTree&) = delete;
    WStrAVLTree& operator=(const WStrAVLTree&) = delete;

    static uint32_t CountNodes(WStrAVLTree* subtree);
    static void DeleteTree(WStrAVLTree* subtree);
    static int32_t UnlinkLeftmost(WStrAVLTree** link, WStrAVLTree** out);
    static int32_t UnlinkRightmost(WStrAVLTree** link, WStrAVLTree** out);
    static void RotateLeft(WStrAVLTree** link);
    static void RotateRight(WStrAVLTree** link);
    static uint32_t CopyKeys(WStrAVLTree* subtree, char16_t*** cursor, char16_t** end);
    // The caller has made room for every node (CountNodes).
    static uint32_t CopyKeys(WStrAVLTree* subtree, char16_t*** cursor);
    static uint32_t CopyNodes(WStrAVLTree* subtree, WStrAVLTree*** cursor, WStrAVLTree** end);
    // Each key's units and a NUL; a key that does not fit whole ends the copy unwritten.
    static uint32_t CopyKeyStrings(WStrAVLTree* subtree, char16_t** cursor, char16_t* end);

    static WStrAVLTree* Find(WStrAVLTree* root, const char16_t* key);
    static int32_t InsertWithKey(WStrAVLTree* node, WStrAVLTree** root, char16_t* key);
    static int32_t Insert(WStrAVLTree* node, WStrAVLTree** root);
    static int32_t Remove(WStrAVLTree* node, WStrAVLTree** root);
    static WStrAVLTree* Next(WStrAVLTree* root, WStrAVLTree* node);
    static WStrAVLTree* Previous(WStrAVLTree* root, WStrAVLTree* node);
    static WStrAVLTree* FindGreater(WStrAVLTree* root, const char16_t* key);
    static WStrAVLTree* FindLess(WStrAVLTree* root, const char16_t* key);

    int32_t balance;
    char16_t* key;
    WStrAVLTree* left;
    WStrAVLTree* right;
};

// Case-insensitive: both sides lower-cased unit by unit (A to Z fold).
class WStrIAVLTree : public WStrAVLTree {
public:
    WStrIAVLTree(WStrAVLTree** root, char16_t* key);

    static WStrAVLTree* Find(WStrAVLTree* root, const char16_t* key);
    static int32_t InsertWithKey(WStrAVLTree* node, WStrAVLTree** root, char16_t* key);
    static int32_t Insert(WStrAVLTree* node, WStrAVLTree** root);
    static int32_t Remove(WStrAVLTree* node, WStrAVLTree** root);
    static WStrAVLTree* Next(WStrAVLTree* root, WStrAVLTree* node);
    static WStrAVLTree* Previous(WStrAVLTree* root, WStrAVLTree* node);
    static WStrAVLTree* FindGreater(WStrAVLTree* root, const char16_t* key);
    static WStrAVLTree* FindLess(WStrAVLTree* root, const char16_t* key);
};

// Natural order (CompareNatural).
class WStrNAVLTree : public WStrAVLTree {
public:
    WStrNAVLTree(WStrAVLTree** root, char16_t* key);

    static WStrAVLTree* Find(WStrAVLTree* root, const char16_t* key);
    static int32_t InsertWithKey(WStrAVLTree* node, WStrAVLTree** root, char16_t* key);
    static int32_t Insert(WStrAVLTree* node, WStrAVLTree** root);
    static int32_t Remove(WStrAVLTree* node, WStrAVLTree** root);
    static WStrAVLTree* Next(WStrAVLTree* root, WStrAVLTree* node);
    static WStrAVLTree* Previous(WStrAVLTree* root, WStrAVLTree* node);
    static WStrAVLTree* FindGreater(WStrAVLTree* root, const char16_t* key);
    static WStrAVLTree* FindLess(WStrAVLTree* root, const char16_t* key);
    // As AStrNAVLTree::CompareNatural, on UTF-16 units.
    static int32_t CompareNatural(const char16_t* a, const char16_t* b);
};

// ---------------------------------------------------------------------------------------------
// Integer keys held in the node.  Set operations (the trees taken as multisets of keys): the
// source trees are consumed, every node of them either moves into the target or is destroyed.
//   Subtract: each source node removes and destroys one target node of its key, if any.
//   SymmetricDifference: a source node whose key is in the target destroys itself and one such
//     target node; any other source node moves into the target.
//   Union: a source node whose key is in the target is destroyed; any other moves in.
//   Intersect: per key, the first min(count in a, count in b) nodes of a move into the target
//     (which must be neither a nor b); every other node of a and b is destroyed.

// Signed 64-bit keys.
class Int64AVLTree {
public:
    Int64AVLTree();
    Int64AVLTree(Int64AVLTree** root, int64_t key);
    virtual ~Int64AVLTree();
    Int64AVLTree(const Int64AVLTree&) = delete;
    Int64AVLTree& operator=(const Int64AVLTree&) = delete;

    static uint32_t CountNodes(Int64AVLTree* subtree);
    static void DeleteTree(Int64AVLTree* subtree);
    static int32_t UnlinkLeftmost(Int64AVLTree** link, Int64AVLTree** out);
    static int32_t UnlinkRightmost(Int64AVLTree** link, Int64AVLTree** out);
    static void RotateLeft(Int64AVLTree** link);
    static void RotateRight(Int64AVLTree** link);
    static uint32_t CopyKeys(Int64AVLTree* subtree, int64_t** cursor, int64_t* end);
    static uint32_t CopyNodes(Int64AVLTree* subtree, Int64AVLTree*** cursor, Int64AVLTree** end);

    static Int64AVLTree* Find(Int64AVLTree* root, int64_t key);
    static Int64AVLTree* First(Int64AVLTree* subtree);
    static Int64AVLTree* Last(Int64AVLTree* subtree);
    static int32_t InsertWithKey(Int64AVLTree* node, Int64AVLTree** root, int64_t key);
    static int32_t Remove(Int64AVLTree* node, Int64AVLTree** root);
    static Int64AVLTree* Next(Int64AVLTree* root, Int64AVLTree* node);
    static Int64AVLTree* Previous(Int64AVLTree* root, Int64AVLTree* node);
    static Int64AVLTree* FindGreater(Int64AVLTree* root, int64_t key);
    static Int64AVLTree* FindLess(Int64AVLTree* root, int64_t key);

    static void Subtract(Int64AVLTree** target, Int64AVLTree* source);
    static void SymmetricDifference(Int64AVLTree** target, Int64AVLTree* source);
    static void Union(Int64AVLTree** target, Int64AVLTree* source);
    static void Intersect(Int64AVLTree** target, Int64AVLTree* a, Int64AVLTree* b);

    int32_t balance;
    int64_t key;
    Int64AVLTree* left;
    Int64AVLTree* right;
};

// Unsigned 32-bit keys (the key directly follows balance).
class UInt32AVLTree {
public:
    UInt32AVLTree();
    UInt32AVLTree(UInt32AVLTree** root, uint32_t key);
    virtual ~UInt32AVLTree();
    UInt32AVLTree(const UInt32AVLTree&) = delete;
    UInt32AVLTree& operator=(const UInt32AVLTree&) = delete;

    static uint32_t CountNodes(UInt32AVLTree* subtree);
    static void DeleteTree(UInt32AVLTree* subtree);
    static int32_t UnlinkLeftmost(UInt32AVLTree** link, UInt32AVLTree** out);
    static int32_t UnlinkRightmost(UInt32AVLTree** link, UInt32AVLTree** out);
    static void RotateLeft(UInt32AVLTree** link);
    static void RotateRight(UInt32AVLTree** link);
    static uint32_t CopyKeys(UInt32AVLTree* subtree, uint32_t** cursor, uint32_t* end);
    static uint32_t CopyNodes(UInt32AVLTree* subtree, UInt32AVLTree*** cursor, UInt32AVLTree** end);
    // A copy of the subtree in the same shape, made of new plain UInt32AVLTree nodes.  When
    // memory runs out the partial copy is destroyed, *out is null and std::bad_alloc propagates.
    static void Clone(UInt32AVLTree* subtree, UInt32AVLTree** out);

    static UInt32AVLTree* Find(UInt32AVLTree* root, uint32_t key);
    static UInt32AVLTree* First(UInt32AVLTree* subtree);
    static UInt32AVLTree* Last(UInt32AVLTree* subtree);
    static int32_t InsertWithKey(UInt32AVLTree* node, UInt32AVLTree** root, uint32_t key);
    static int32_t Remove(UInt32AVLTree* node, UInt32AVLTree** root);
    static UInt32AVLTree* Next(UInt32AVLTree* root, UInt32AVLTree* node);
    static UInt32AVLTree* Previous(UInt32AVLTree* root, UInt32AVLTree* node);
    static UInt32AVLTree* FindGreater(UInt32AVLTree* root, uint32_t key);
    static UInt32AVLTree* FindLess(UInt32AVLTree* root, uint32_t key);

    static void Subtract(UInt32AVLTree** target, UInt32AVLTree* source);
    static void SymmetricDifference(UInt32AVLTree** target, UInt32AVLTree* source);
    static void Union(UInt32AVLTree** target, UInt32AVLTree* source);
    static void Intersect(UInt32AVLTree** target, UInt32AVLTree* a, UInt32AVLTree* b);

    int32_t balance;
    uint32_t key;
    UInt32AVLTree* left;
    UInt32AVLTree* right;
};

// Unsigned 64-bit keys: the engine's object-ID sets (one node per ID, the ID as key) and the
// base of records keyed by a 64-bit number.
class UInt64AVLTree {
public:
    UInt64AVLTree();
    UInt64AVLTree(UInt64AVLTree** root, uint64_t key);
    virtual ~UInt64AVLTree();
    UInt64AVLTree(const UInt64AVLTree&) = delete;
    UInt64AVLTree& operator=(const UInt64AVLTree&) = delete;

    // Nodes of this class (the engine's ID sets) and of derived classes up to 128 bytes come
    // from and go back to a bounded per-thread cache of freed nodes of their size, so that a set
    // that grows and empties again in every transaction, and records made and freed in every
    // call, cost no allocator call per node.  Off under AddressSanitizer, which then still sees
    // every use of a freed node.  Larger derived nodes use the global allocator.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* node, std::size_t size) noexcept;
    static void operator delete(void* node, const std::nothrow_t&) noexcept;

    static uint32_t CountNodes(UInt64AVLTree* subtree);
    static void DeleteTree(UInt64AVLTree* subtree);
    static int32_t UnlinkLeftmost(UInt64AVLTree** link, UInt64AVLTree** out);
    static int32_t UnlinkRightmost(UInt64AVLTree** link, UInt64AVLTree** out);
    static void RotateLeft(UInt64AVLTree** link);
    static void RotateRight(UInt64AVLTree** link);
    static uint32_t CopyKeys(UInt64AVLTree* subtree, uint64_t** cursor, uint64_t* end);
    // The low 32 bits of each key (object IDs of a table with 32-bit IDs).
    static uint32_t CopyKeys32(UInt64AVLTree* subtree, uint32_t** cursor, uint32_t* end);
    static uint32_t CopyNodes(UInt64AVLTree* subtree, UInt64AVLTree*** cursor, UInt64AVLTree** end);

    static UInt64AVLTree* Find(UInt64AVLTree* root, uint64_t key);
    static UInt64AVLTree* First(UInt64AVLTree* subtree);
    static UInt64AVLTree* Last(UInt64AVLTree* subtree);
    static int32_t InsertWithKey(UInt64AVLTree* node, UInt64AVLTree** root, uint64_t key);
    static int32_t Remove(UInt64AVLTree* node, UInt64AVLTree** root);
    static UInt64AVLTree* Next(UInt64AVLTree* root, UInt64AVLTree* node);
    static UInt64AVLTree* Previous(UInt64AVLTree* root, UInt64AVLTree* node);
    static UInt64AVLTree* FindGreater(UInt64AVLTree* root, uint64_t key);
    static UInt64AVLTree* FindLess(UInt64AVLTree* root, uint64_t key);

    static void Subtract(UInt64AVLTree** target, UInt64AVLTree* source);
    static void SymmetricDifference(UInt64AVLTree** target, UInt64AVLTree* source);
    static void Union(UInt64AVLTree** target, UInt64AVLTree* source);
    static void Intersect(UInt64AVLTree** target, UInt64AVLTree* a, UInt64AVLTree* b);

    int32_t balance;
    uint64_t key;
    UInt64AVLTree* left;
    UInt64AVLTree* right;
};
