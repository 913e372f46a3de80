// Buffers of the script value: allocation without exceptions, the capacity rule, the reuse
// rules of assignments and engine copies, and storing texts, byte strings and messages.
#include "script/value/element_tree.h"
#include "script/value/value.h"

#include "shared/utf.h"

#include <cassert>
#include <new>

namespace value {

namespace {
// Larger buffers are refused before they reach the allocator (no value holds 2^46 bytes).
constexpr int64_t MAX_BUFFER_BYTES = int64_t(1) << 46;
} // namespace

// Manages the memory behind a value: it picks a capacity, allocates without throwing, and puts
// data either in the eight-byte inline buffer or in a heap buffer the value owns. StoreData and
// StoreMessage get heap space from AssignHeap, which keeps a fitting buffer or replaces it. A
// failed allocation leaves a code in the per-thread failureNote, and the value being stored ends
// up empty. Data passed for storing must not lie in the value's own buffers.
constinit thread_local uint32_t failureNote = 0;
constinit thread_local const std::atomic<uint32_t>* stopRequest = nullptr;
constinit thread_local ValueTestHook valueTestHook = nullptr;
constinit thread_local uint32_t stepsToStopLook = STEPS_PER_STOP_LOOK;

void NoteFailure(uint32_t code) {
    if (valueTestHook) valueTestHook(ValueEvent::FAILURE_NOTE);
    // The first failure wins; later ones do not replace its code while it is still set.
    if (!failureNote) failureNote = code;
}

unsigned char* NewBytes(int64_t count) {
    // Zero bytes gives null without a failure note, so null alone does not mean that memory ran
    // out.
    if (count == 0) return nullptr;
    unsigned char* bytes = count < 0 || count > MAX_BUFFER_BYTES || AllocationRefused()
                               ? nullptr
                               : new (std::nothrow) unsigned char[static_cast<size_t>(count)];
    if (!bytes) NoteFailure(VALUE_NO_MEMORY);
    return bytes;
}

char16_t* NewUnits(int64_t count) {
    if (count == 0) return nullptr;
    char16_t* units = count < 0 || count > MAX_BUFFER_BYTES / 2 || AllocationRefused()
                          ? nullptr
                          : new (std::nothrow) char16_t[static_cast<size_t>(count)];
    if (!units) NoteFailure(VALUE_NO_MEMORY);
    return units;
}

size_t LabelUnits(const char16_t* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

char16_t* CopyLabelText(const char16_t* text) {
    size_t units = LabelUnits(text) + 1;
    char16_t* copy = NewUnits(static_cast<int64_t>(units));
    if (copy) std::memcpy(copy, text, units * sizeof(char16_t));
    return copy;
}

// The capacity exceeds need + 2: 6 gives 16, 1000 gives 1024 and 8192 gives 16384. Needs from 8192
// up are rounded in steps of 8192 instead of by doubling.
int64_t RoundBufferCapacity(int64_t need) {
    if (need > INT64_MAX - 2 * 8192) {
        NoteFailure(VALUE_NO_MEMORY);
        return -1;
    }
    int64_t b = need + 2;
    if (need >= 8192) return b / 8192 * 8192 + 8192;
    if (b <= 1) return 2;
    int64_t capacity = 2;
    while (capacity <= b) capacity *= 2;
    return capacity;
}

// Leaves room for half as much again but stays within twice the need, so AssignHeap would still
// keep the buffer for that need. For 20000 both bounds come to 32768, against a plain capacity of
// 24576.
int64_t GrowthCapacity(int64_t need) {
    const int64_t capacity = RoundBufferCapacity(need);
    if (need < 8192 || need > MAX_BUFFER_BYTES) return capacity;
    const int64_t grown = RoundBufferCapacity(need + need / 2);
    const int64_t within = 2 * need / 8192 * 8192;
    const int64_t chosen = grown < within ? grown : within;
    return chosen > capacity ? chosen : capacity;
}

void FreeHeap(TVariable* v) {
    delete[] v->heapBuffer;
    v->heapBuffer = nullptr;
    v->capacity = 0;
}

namespace {
unsigned char* Reallocate(TVariable* v, int64_t need) {
    // The old buffer goes first, so its contents are lost and a failed allocation leaves null with
    // capacity 0.
    FreeHeap(v);
    int64_t capacity = RoundBufferCapacity(need);
    if (capacity < 0) return nullptr;
    v->heapBuffer = NewBytes(capacity);
    if (v->heapBuffer) v->capacity = capacity;
    return v->heapBuffer;
}
} // namespace

unsigned char* AssignHeap(TVariable* v, int64_t need) {
    // The limit drops buffers far too large for the new contents: for a need of 100 a capacity of
    // 128 is kept and 512 is replaced; for 1000 the limit is 2000.
    int64_t limit = need < 512 ? 256 : (need > INT64_MAX / 2 ? INT64_MAX : 2 * need);
    if (v->heapBuffer && need < v->capacity && v->capacity <= limit) return v->heapBuffer;
    return Reallocate(v, need);
}

unsigned char* CopyHeap(TVariable* v, int64_t need) {
    if (v->heapBuffer && need <= v->capacity) return v->heapBuffer;
    return Reallocate(v, need);
}

void ClearValue(TVariable* v, bool keepHeap) {
    // The elements must go while the type and root are still intact. The type word itself is left
    // for the caller to change.
    if (IsStructure(v)) DeleteElementTree(IndexRoot(v));
    v->value.bits = 0;
    v->inlineBuffer.bits = 0;
    v->length = 0;
    v->instanceId = 0;
    if (!keepHeap) FreeHeap(v);
}

void MakeStructure(TVariable* v, bool keepHeap) {
    if (IsStructure(v)) return;
    ClearValue(v, keepHeap);
    v->type = TVariable::STRUCTURE;
}

bool InOwnStorage(const TVariable* v, const void* data, int64_t length) {
    auto p = reinterpret_cast<uintptr_t>(data);
    auto overlaps = [&](const void* base, int64_t size) {
        auto b = reinterpret_cast<uintptr_t>(base);
        return size > 0 && p < b + static_cast<uintptr_t>(size) && b < p + static_cast<uintptr_t>(length > 0 ? length : 1);
    };
    return overlaps(v->inlineBuffer.data, 8) || (v->heapBuffer && overlaps(v->heapBuffer, v->capacity));
}

void StoreData(TVariable* v, uint32_t kind, const void* data, int64_t length, bool allowInline) {
    assert(!data || !InOwnStorage(v, data, length));
    int64_t terminator = TerminatorBytes(kind);
    v->type = kind;
    if (!data) length = 0;
    int64_t need = length + terminator;
    unsigned char* target;
    // With a one-byte terminator, 7 bytes of data fit inline and 8 go to the heap. Empty data
    // stays inline even when allowInline is false.
    if (length == 0 || (allowInline && need <= 8)) {
        target = v->inlineBuffer.data;
        v->inlineBuffer.bits = 0;
    } else {
        target = AssignHeap(v, need);
        if (!target) {
            // Out of memory: an empty text.
            length = 0;
            target = v->inlineBuffer.data;
            v->inlineBuffer.bits = 0;
        }
    }
    if (length) std::memcpy(target, data, static_cast<size_t>(length));
    if (terminator) std::memset(target + length, 0, static_cast<size_t>(terminator));
    v->value.bytes = target;
    v->length = length;
}

void StoreMessage(TVariable* v, const void* data, int64_t length, bool utf8) {
    assert(!data || !InOwnStorage(v, data, length));
    v->type = TVariable::ERROR_MSG;
    v->value.pointer = nullptr;
    v->length = 0;
    if (!data || length <= 0) return;
    // A UTF-8 byte gives at most one two-byte unit, hence twice the length plus the terminator.
    // The inline buffer is not used, because a message keeps its error code there.
    int64_t need = utf8 ? 2 * length + 2 : length + 2;
    unsigned char* target = AssignHeap(v, need);
    if (!target) return;
    char16_t* text = reinterpret_cast<char16_t*>(target);
    if (utf8) {
        const uint8_t* in = static_cast<const uint8_t*>(data);
        char16_t* cursor = text;
        // A text cut inside a sequence keeps the units decoded before it.
        Utf8ToUtf16(&in, in + length, &cursor, text + length + 1);
        *cursor = 0;
        v->length = static_cast<int64_t>(cursor - text) * 2;
    } else {
        std::memcpy(text, data, static_cast<size_t>(length));
        text[length / 2] = 0;
        v->length = length;
    }
    v->value.wideText = text;
}

void StealValue(TVariable* dst, TVariable* src) {
    if (dst == src) return;
    // Only the heap buffer is released, so a structure in dst must have been cleared before. Label
    // and tree links stay with dst.
    FreeHeap(dst);
    bool inlineText = src->value.bytes == src->inlineBuffer.data;
    dst->type = src->type;
    dst->instanceId = src->instanceId;
    dst->heapBuffer = src->heapBuffer;
    dst->capacity = src->capacity;
    dst->value = src->value;
    dst->inlineBuffer = src->inlineBuffer;
    dst->length = src->length;
    // An inline text points into its own object and has to be aimed at the new one. The kind test
    // keeps a number that happens to equal that address unchanged.
    if (inlineText && IsText(KindOf(src->type))) dst->value.bytes = dst->inlineBuffer.data;
    src->type = TVariable::NONE;
    src->instanceId = 0;
    src->heapBuffer = nullptr;
    src->capacity = 0;
    src->value.bits = 0;
    src->inlineBuffer.bits = 0;
    src->length = 0;
}

bool NextIndexAvailable(const TVariable* s) {
    // INT64_MAX as the next index is ambiguous, since RaiseNextIndex stops there; the lookup tells
    // whether that index is taken.
    return s->length != INT64_MAX || !FindElementByIndex(IndexRoot(s), INT64_MAX);
}

void RaiseNextIndex(TVariable* s, int64_t index) {
    if (index >= s->length) s->length = index == INT64_MAX ? INT64_MAX : index + 1;
}

} // namespace value
