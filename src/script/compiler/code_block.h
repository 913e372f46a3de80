// Compile-time code blocks: the records into which every compiler of method code writes.
//
// A method body has one outermost CodeBlock; each compound statement opens nested blocks on its
// own stack frame (OpenNestedBlock) and frees them on every way out (FreeCodeBlock).  All code
// goes to the outermost block: its chunk chain collects the instruction words in emission order
// and its wordCount is the current code position; it also holds the temporaries bitmap and the
// frame size.  Nested blocks hold names and jump lists only.  Expressions are given the
// outermost block as their code block and the current block as their scope.
//
// Slots: the variables of a block take frame slots firstSlot .. firstSlot + variableCount - 1,
// where firstSlot = parent's firstSlot + parent's variableCount when the block opens.  Names are
// declared through AppendVariableName only: the outermost block indexes every live name by
// hash (FreeCodeBlock takes a nested block's names out again), and FindVariableSlot answers
// from that index, accepting a name only when its block is on the scope's parent chain.
// Temporaries: bit i of the outermost block's bitmap (byte i / 8, lowest bit first) is set
// while slot i is a temporary in use; the bitmap grows in steps of 4 bytes; frameSize is kept
// above every slot handed out.  The statement compiler clears the bitmap before each statement.
//
// Jumps to positions not yet known go into JumpPatch lists; resolving a list to target T writes
// T - origin into each pending displacement word.  Loops and switches own their lists' heads
// (breakHead, continueHead in their block) and nested blocks share them by reference through
// breakList / continueList, which point at the innermost enclosing loop's (or switch's) list
// cursor; null where break / continue is not allowed.
#pragma once

#include "script/compiler/resources.h"

#include <cstdint>

struct CodeChunk {
    uint32_t* words; // owned
    uint32_t count;
    CodeChunk* next;
    uint32_t capacity; // words allocated; EmitWords fills a chunk's spare room before making another
};

struct JumpPatch {
    uint32_t* displacement; // the word that receives the displacement
    uint32_t origin;        // code position just after the instruction owning that word
    JumpPatch* next;
};

struct CaseEntry {
    uint32_t kind;     // 0 default, else the literal kind of the label
    uint32_t position; // where the label's statements begin
    uint64_t value;    // the literal, or a resource id in the low half
    CaseEntry* next;
};

// One declared name (AppendVariableName makes them; FreeCodeBlock frees them).
struct VariableName {
    char16_t* name; // owned, NUL-terminated
    VariableName* next;     // the block's next name, in declaration order
    uint32_t length;        // of name, in units
    uint32_t hash;          // of name (NameHash)
    uint32_t slot;          // its frame slot
    const struct CodeBlock* block; // the block that declared it
    VariableName* sameBucket;      // next name in the same bucket of the outermost block's index
};

struct CodeBlock {
    uint8_t noThis;
    uint32_t frameSize;           // outermost block
    uint32_t firstSlot;
    uint32_t variableCount;
    uint32_t temporaryBitmapSize; // outermost block, bytes
    uint32_t wordCount;           // outermost block: the current code position
    uint8_t* temporaryBitmap;     // outermost block
    DefinedVariableResource* thisType;
    CodeBlock* parent;
    VariableName* variableNames; // in declaration order
    VariableName* lastVariable;  // the list's last node (where AppendVariableName links)
    CodeChunk* chunkHead;
    CodeChunk* chunkTail;
    uint32_t* lastEmitted; // outermost block: the first word of the last instruction emitted
    JumpPatch* breakHead;
    JumpPatch** breakList;    // where a break adds its jump; null: not allowed
    JumpPatch* continueHead;
    JumpPatch** continueList; // where a continue adds its jump; null: not allowed
    CaseEntry* caseHead;
    CaseEntry** caseTail;     // set only in a switch body's block
    // Outermost block: every live name of the method's blocks by hash, so that a name is found
    // without walking the lists (a visible one is a name of the scope chain).
    VariableName** nameIndex; // nameIndexMask + 1 buckets, or null before the first name
    uint32_t nameIndexMask;
    uint32_t nameIndexCount;
};

constexpr uint32_t TEMPORARY_FAILED = static_cast<uint32_t>(-3);

uint32_t NameHash(const char16_t* name, size_t length);
// Declares a name in the block: a copy at the end of its list, slot firstSlot + variableCount
// (variableCount counts it; the outermost block's frameSize covers it) and an entry in the
// outermost block's index.  Null when memory ran out (nothing is changed then).
VariableName* AppendVariableName(CodeBlock* block, const char16_t* name, size_t length);
// The frame slot of the name as the scope sees it (its own and its parents' names), or -1.
int64_t FindVariableSlot(const CodeBlock* scope, const char16_t* name, size_t length);

// A fresh outermost block (all zero but the given fields).
void InitCodeBlock(CodeBlock* block, bool noThis, DefinedVariableResource* thisType);
// A nested block of `parent`, as the statement compilers open them.
void OpenNestedBlock(CodeBlock* block, CodeBlock* parent);
// Links `chunk` at the chain's tail, counts n words and gives it an uninitialised array of n
// words for the caller to fill (block->lastEmitted points at it); chunk->words is null when
// that allocation failed (8 for the caller to report; the chunk stays linked and is freed with
// the block).
void AppendCodeChunk(CodeChunk* chunk, CodeBlock* block, uint32_t n);
// Appends a copy of the words (into the tail chunk's spare room, else a new chunk); 0 or 8.
// block->lastEmitted then points at the copy, which stays in place until the chunks are freed.
uint32_t EmitWords(CodeBlock* block, const uint32_t* words, uint32_t n);
// The first free temporary at or above scope's firstSlot + variableCount, with bit 30 set;
// marked when `mark`.  TEMPORARY_FAILED when the bitmap cannot grow.
uint32_t AllocateTemporary(const CodeBlock* scope, CodeBlock* outermost, bool mark);
void ResolveJumpList(JumpPatch* list, uint32_t target);
// Adds a pending jump to *list (its head); 0 or 8.
uint32_t AddJumpPatch(JumpPatch** list, uint32_t* displacement, uint32_t origin);
// The chunks joined into one new[] array of wordCount words (null when empty or out of memory).
uint32_t* JoinCodeChunks(const CodeBlock* block, uint32_t* count);
// Releases what the record owns and leaves it empty (the record itself stays).
void FreeCodeBlock(CodeBlock* block);
