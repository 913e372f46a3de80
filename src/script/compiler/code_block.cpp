// Compile-time code blocks.
#include "script/compiler/code_block.h"

#include "script/compiler/opcodes.h"

#include <cstring>
#include <new>

namespace {

// Grows the bitmap by 4 bytes, and 4 more while it holds no more than d / 8 bytes.
bool GrowBitmap(CodeBlock* block, uint32_t d) {
    uint64_t size = static_cast<uint64_t>(block->temporaryBitmapSize) + 4;
    while (size <= d / 8) size += 4;
    if (size > UINT32_MAX) return false;
    uint8_t* bitmap = new (std::nothrow) uint8_t[size];
    if (!bitmap) return false;
    if (block->temporaryBitmapSize) std::memcpy(bitmap, block->temporaryBitmap, block->temporaryBitmapSize);
    std::memset(bitmap + block->temporaryBitmapSize, 0, size - block->temporaryBitmapSize);
    delete[] block->temporaryBitmap;
    block->temporaryBitmap = bitmap;
    block->temporaryBitmapSize = static_cast<uint32_t>(size);
    return true;
}

// The first clear bit at or above d, or UINT32_MAX.
uint32_t FindClearBit(const CodeBlock* block, uint32_t d) {
    if (!block->temporaryBitmap) return UINT32_MAX;
    const uint32_t bits = block->temporaryBitmapSize * 8;
    for (uint32_t bit = d; bit < bits;) {
        const uint8_t byte = block->temporaryBitmap[bit / 8];
        if (bit % 8 == 0 && byte == 0xFF) {
            bit += 8;
            continue;
        }
        if (!(byte & (1u << (bit % 8)))) return bit;
        ++bit;
    }
    return UINT32_MAX;
}

} // namespace

void InitCodeBlock(CodeBlock* block, bool noThis, DefinedVariableResource* thisType) {
    *block = CodeBlock{};
    block->noThis = noThis ? 1 : 0;
    block->thisType = thisType;
}

void OpenNestedBlock(CodeBlock* block, CodeBlock* parent) {
    *block = CodeBlock{};
    block->noThis = parent->noThis;
    block->thisType = parent->thisType;
    block->firstSlot = parent->firstSlot + parent->variableCount;
    block->parent = parent;
    block->breakList = parent->breakList;
    block->continueList = parent->continueList;
}

void AppendCodeChunk(CodeChunk* chunk, CodeBlock* block, uint32_t n) {
    chunk->next = nullptr;
    if (block->chunkTail) block->chunkTail->next = chunk;
    else block->chunkHead = chunk;
    block->chunkTail = chunk;
    block->wordCount += n;
    chunk->count = n;
    chunk->words = new (std::nothrow) uint32_t[n ? n : 1];
}

uint32_t EmitWords(CodeBlock* block, const uint32_t* words, uint32_t n) {
    CodeChunk* chunk = new (std::nothrow) CodeChunk{};
    if (!chunk) return 8;
    AppendCodeChunk(chunk, block, n);
    if (!chunk->words) return 8;
    std::memcpy(chunk->words, words, n * sizeof(uint32_t));
    return 0;
}

uint32_t AllocateTemporary(const CodeBlock* scope, CodeBlock* outermost, bool mark) {
    const uint32_t d = scope->firstSlot + scope->variableCount;
    uint32_t slot = FindClearBit(outermost, d);
    if (slot == UINT32_MAX) {
        if (!GrowBitmap(outermost, d)) return TEMPORARY_FAILED;
        slot = FindClearBit(outermost, d);
        if (slot == UINT32_MAX || slot >= OPERAND_NULL) return TEMPORARY_FAILED;
    }
    if (mark) outermost->temporaryBitmap[slot / 8] |= static_cast<uint8_t>(1u << (slot % 8));
    if (slot >= outermost->frameSize) outermost->frameSize = slot + 1;
    return slot | OPERAND_RAW;
}

void ResolveJumpList(JumpPatch* list, uint32_t target) {
    for (JumpPatch* p = list; p; p = p->next) *p->displacement = target - p->origin;
}

uint32_t AddJumpPatch(JumpPatch** list, uint32_t* displacement, uint32_t origin) {
    JumpPatch* patch = new (std::nothrow) JumpPatch{displacement, origin, *list};
    if (!patch) return 8;
    *list = patch;
    return 0;
}

uint32_t* JoinCodeChunks(const CodeBlock* block, uint32_t* count) {
    *count = 0;
    if (block->wordCount == 0) return nullptr;
    uint32_t* code = new (std::nothrow) uint32_t[block->wordCount];
    if (!code) return nullptr;
    uint32_t at = 0;
    for (const CodeChunk* c = block->chunkHead; c; c = c->next) {
        if (c->words) std::memcpy(code + at, c->words, c->count * sizeof(uint32_t));
        at += c->count;
    }
    *count = at;
    return code;
}

void FreeCodeBlock(CodeBlock* block) {
    delete[] block->temporaryBitmap;
    block->temporaryBitmap = nullptr;
    block->temporaryBitmapSize = 0;
    while (VariableName* n = block->variableNames) {
        block->variableNames = n->next;
        delete[] n->name;
        delete n;
    }
    while (CodeChunk* c = block->chunkHead) {
        block->chunkHead = c->next;
        delete[] c->words;
        delete c;
    }
    block->chunkTail = nullptr;
    while (JumpPatch* p = block->breakHead) {
        block->breakHead = p->next;
        delete p;
    }
    while (JumpPatch* p = block->continueHead) {
        block->continueHead = p->next;
        delete p;
    }
    while (CaseEntry* e = block->caseHead) {
        block->caseHead = e->next;
        delete e;
    }
    block->caseTail = nullptr;
}
