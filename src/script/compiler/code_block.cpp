// Compile-time code blocks.
#include "script/compiler/code_block.h"

#include "script/compiler/opcodes.h"

#include <cstring>
#include <new>

namespace {

// Gathers the code words, variable names, temporaries and pending jumps of one method body while
// it is compiled. Chunks never move once allocated, so pointers into them (lastEmitted, a patch's
// displacement) last until FreeCodeBlock. Names are linked in their own block and also in a hash
// index on the outermost block, which is reached through the parent pointers. Jumps are resolved
// before JoinCodeChunks, because the joined array is a copy that later patches would not reach.
// Nested blocks are freed before their parents.
constexpr uint32_t FIRST_CHUNK_WORDS = 64;
constexpr uint32_t LAST_CHUNK_WORDS = 4096;

// Grows the bitmap by 4 bytes, and 4 more while it holds no more than d / 8 bytes.
bool GrowBitmap(CodeBlock* block, uint32_t d) {
    // With an empty bitmap and d = 40 the size goes from 4 to 8, since 4 <= 40 / 8, and bit 40
    // then lies within the 64 bits.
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
        // A full byte is skipped whole only from its first bit: a search from d = 5 tests bits 5
        // to 7 singly.
        if (bit % 8 == 0 && byte == 0xFF) {
            bit += 8;
            continue;
        }
        if (!(byte & (1u << (bit % 8)))) return bit;
        ++bit;
    }
    return UINT32_MAX;
}

constexpr uint32_t FIRST_INDEX_BUCKETS = 64;

const CodeBlock* OutermostOf(const CodeBlock* block) {
    while (block->parent) block = block->parent;
    return block;
}

// Doubles the buckets and relinks the existing nodes, so VariableName pointers stay valid. The
// bucket count must stay a power of two, because a bucket is chosen by masking the hash. The new
// array is allocated first, so a failure leaves the old index usable.
bool Grow(CodeBlock* outer) {
    const uint32_t buckets = outer->nameIndex ? (outer->nameIndexMask + 1) * 2 : FIRST_INDEX_BUCKETS;
    VariableName** index = new (std::nothrow) VariableName*[buckets]();
    if (!index) return false;
    for (uint32_t i = 0; outer->nameIndex && i <= outer->nameIndexMask; ++i) {
        while (VariableName* v = outer->nameIndex[i]) {
            outer->nameIndex[i] = v->sameBucket;
            v->sameBucket = index[v->hash & (buckets - 1)];
            index[v->hash & (buckets - 1)] = v;
        }
    }
    delete[] outer->nameIndex;
    outer->nameIndex = index;
    outer->nameIndexMask = buckets - 1;
    return true;
}

// Takes the name out of the outermost block's index (names made without it are not there).
void Unindex(CodeBlock* outer, const VariableName* v) {
    if (!outer->nameIndex) return;
    for (VariableName** link = &outer->nameIndex[v->hash & outer->nameIndexMask]; *link; link = &(*link)->sameBucket)
        if (*link == v) {
            *link = v->sameBucket;
            --outer->nameIndexCount;
            return;
        }
}

} // namespace

// FNV-1a over whole UTF-16 units instead of bytes, wrapping modulo 2^32.
uint32_t NameHash(const char16_t* name, size_t length) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < length; ++i) h = (h ^ name[i]) * 16777619u;
    return h;
}

VariableName* AppendVariableName(CodeBlock* block, const char16_t* name, size_t length) {
    CodeBlock* outer = const_cast<CodeBlock*>(OutermostOf(block));
    // With 64 buckets the mask is 63, so the 64th name first doubles the index to 128.
    if ((!outer->nameIndex || outer->nameIndexCount >= outer->nameIndexMask) && !Grow(outer)) return nullptr;
    VariableName* v = new (std::nothrow) VariableName{};
    if (!v || !(v->name = new (std::nothrow) char16_t[length + 1])) {
        delete v;
        return nullptr;
    }
    std::memcpy(v->name, name, length * sizeof(char16_t));
    v->name[length] = 0;
    v->length = static_cast<uint32_t>(length);
    v->hash = NameHash(name, length);
    // With firstSlot 3 and two names declared, the new name gets slot 5 and frameSize becomes at
    // least 6.
    v->slot = block->firstSlot + block->variableCount++;
    v->block = block;
    VariableName** link = block->lastVariable ? &block->lastVariable->next : &block->variableNames;
    while (*link) link = &(*link)->next; // only when names were linked by hand
    *link = v;
    block->lastVariable = v;
    VariableName** bucket = &outer->nameIndex[v->hash & outer->nameIndexMask];
    v->sameBucket = *bucket;
    *bucket = v;
    ++outer->nameIndexCount;
    if (outer->frameSize < v->slot + 1) outer->frameSize = v->slot + 1;
    return v;
}

int64_t FindVariableSlot(const CodeBlock* scope, const char16_t* name, size_t length) {
    const CodeBlock* outer = OutermostOf(scope);
    if (!outer->nameIndex) return -1;
    const uint32_t hash = NameHash(name, length);
    for (const VariableName* v = outer->nameIndex[hash & outer->nameIndexMask]; v; v = v->sameBucket) {
        if (v->hash != hash || v->length != length || std::memcmp(v->name, name, length * sizeof(char16_t)) != 0)
            continue;
        // A name of equal text in a live block that does not enclose the scope is passed over, and
        // the bucket search goes on.
        for (const CodeBlock* b = scope; b; b = b->parent)
            if (b == v->block) return v->slot;
    }
    return -1;
}

void InitCodeBlock(CodeBlock* block, bool noThis, DefinedVariableResource* thisType) {
    *block = CodeBlock{};
    block->noThis = noThis ? 1 : 0;
    block->thisType = thisType;
}

void OpenNestedBlock(CodeBlock* block, CodeBlock* parent) {
    *block = CodeBlock{};
    block->noThis = parent->noThis;
    block->thisType = parent->thisType;
    // Fixed when the block opens: a parent with firstSlot 2 and three names gives 5. A name added
    // to the parent while this block is open would take the same slot as this block's first name.
    block->firstSlot = parent->firstSlot + parent->variableCount;
    block->parent = parent;
    block->breakList = parent->breakList;
    block->continueList = parent->continueList;
}

namespace {

// Links a chunk of `capacity` words holding n at the chain's tail.
void LinkChunk(CodeChunk* chunk, CodeBlock* block, uint32_t n, uint32_t capacity) {
    chunk->next = nullptr;
    if (block->chunkTail) block->chunkTail->next = chunk;
    else block->chunkHead = chunk;
    block->chunkTail = chunk;
    block->wordCount += n;
    chunk->count = n;
    chunk->words = new (std::nothrow) uint32_t[capacity ? capacity : 1];
    // When the allocation fails, capacity is 0 while count and wordCount already include n.
    // Callers therefore test words before they use the chunk.
    chunk->capacity = chunk->words ? capacity : 0;
    block->lastEmitted = chunk->words;
}

} // namespace

void AppendCodeChunk(CodeChunk* chunk, CodeBlock* block, uint32_t n) {
    LinkChunk(chunk, block, n, n);
}

uint32_t EmitWords(CodeBlock* block, const uint32_t* words, uint32_t n) {
    CodeChunk* tail = block->chunkTail;
    // The test of words comes first because a chunk whose allocation failed has count above
    // capacity, and the unsigned difference would wrap to a large value.
    if (tail && tail->words && tail->capacity - tail->count >= n) {
        block->lastEmitted = tail->words + tail->count;
        tail->count += n;
        block->wordCount += n;
    } else {
        // Chunks grow with the method: few allocations for long bodies, little room for short ones.
        uint32_t capacity = tail ? tail->capacity * 2 : FIRST_CHUNK_WORDS;
        if (capacity > LAST_CHUNK_WORDS) capacity = LAST_CHUNK_WORDS;
        // One call's words always share a chunk, so 5000 words get a chunk of 5000 despite the
        // 4096 limit.
        if (capacity < n) capacity = n;
        CodeChunk* chunk = new (std::nothrow) CodeChunk{};
        if (!chunk) return 8;
        LinkChunk(chunk, block, n, capacity);
        if (!chunk->words) return 8;
    }
    std::memcpy(block->lastEmitted, words, n * sizeof(uint32_t));
    return 0;
}

// With firstSlot 2, three variables and bit 5 set, the search starts at 5 and yields slot 6. If
// the bitmap has no clear bit from there on, it is grown and searched again.
uint32_t AllocateTemporary(const CodeBlock* scope, CodeBlock* outermost, bool mark) {
    const uint32_t d = scope->firstSlot + scope->variableCount;
    uint32_t slot = FindClearBit(outermost, d);
    if (slot == UINT32_MAX) {
        if (!GrowBitmap(outermost, d)) return TEMPORARY_FAILED;
        slot = FindClearBit(outermost, d);
        if (slot == UINT32_MAX || slot >= OPERAND_NULL) return TEMPORARY_FAILED;
    }
    // Without mark the bit stays clear, so the next call may return the same slot.
    if (mark) outermost->temporaryBitmap[slot / 8] |= static_cast<uint8_t>(1u << (slot % 8));
    if (slot >= outermost->frameSize) outermost->frameSize = slot + 1;
    return slot | OPERAND_RAW;
}

void ResolveJumpList(JumpPatch* list, uint32_t target) {
    // The subtraction wraps for a backward jump: target 10 and origin 25 give 0xFFFFFFF1, which is
    // -15 as a signed word. The patches stay in the list until FreeCodeBlock.
    for (JumpPatch* p = list; p; p = p->next) *p->displacement = target - p->origin;
}

uint32_t AddJumpPatch(JumpPatch** list, uint32_t* displacement, uint32_t origin) {
    // Adding at the head reverses the order, which does no harm because each patch carries its own
    // origin. The list pointer is dereferenced here, so a null breakList or continueList must be
    // caught by the caller.
    JumpPatch* patch = new (std::nothrow) JumpPatch{displacement, origin, *list};
    if (!patch) return 8;
    *list = patch;
    return 0;
}

uint32_t* JoinCodeChunks(const CodeBlock* block, uint32_t* count) {
    *count = 0;
    // Empty code and exhausted memory both give null and a count of 0; wordCount tells them apart.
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
    CodeBlock* outer = const_cast<CodeBlock*>(OutermostOf(block));
    while (VariableName* n = block->variableNames) {
        block->variableNames = n->next;
        // Must come before the deletes, since the index links run through the nodes themselves.
        // The outermost block skips this because its whole index is dropped below.
        if (outer != block) Unindex(outer, n);
        delete[] n->name;
        delete n;
    }
    block->lastVariable = nullptr;
    if (outer == block) {
        delete[] block->nameIndex;
        block->nameIndex = nullptr;
        block->nameIndexMask = block->nameIndexCount = 0;
    }
    while (CodeChunk* c = block->chunkHead) {
        block->chunkHead = c->next;
        delete[] c->words;
        delete c;
    }
    block->chunkTail = nullptr;
    block->lastEmitted = nullptr;
    // Frees only the jumps in this block's own list; those a nested block added through breakList
    // belong to the enclosing loop or switch.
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
