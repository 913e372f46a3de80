// Internals of the script value shared by the value sources: kinds, flags, result codes, the
// heap-buffer rules and the storage helpers behind the constructors and assignments.
//
// Storage invariants of a text or byte string (ASTRING, WSTRING, BSTRING, ERROR_MSG):
//  - value.pointer points into inlineBuffer or to heapBuffer (an ERROR_MSG may hold null: no
//    text); an empty text points to inlineBuffer holding a terminator;
//  - inline data is at most 8 bytes with its terminator; an ERROR_MSG text is never inline;
//  - heapBuffer (capacity bytes, array new) belongs to the value whatever its kind and is kept
//    for reuse: an assignment keeps it when need < capacity <= limit (limit 256 when need < 512,
//    else 2 * need), an engine copy whenever the data and its terminator fit.
// A structure (low 6 bits 14) keeps its index-tree root in value, its label-tree root in
// inlineBuffer and its next free index in length; its elements are owned (new / delete).
// An element's label is its own heap copy when OWNED_LABEL is set in flags, else a text
// interned in an engine's label dictionary (labels.h).
#pragma once

#include "script/value/wendal_export.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace value {

constexpr uint32_t KIND_MASK = 63;
constexpr uint32_t KIND_13 = 13;       // reserved kind: named, never created, copies give NONE
constexpr uint16_t OWNED_LABEL = 1;    // flags bit 0 (bit 1 is REFERENCED, references.h)
// flags bit 15: the value has been linked into a structure's index tree (InsertElementByIndex
// sets it and nothing clears it), so a value without it is no element of any structure.
constexpr uint16_t INDEXED_ELEMENT = 0x8000;

// Status codes of the value operations (Windows error codes).
constexpr uint32_t VALUE_OK = 0;
constexpr uint32_t VALUE_NO_MEMORY = 8;         // ERROR_NOT_ENOUGH_MEMORY
constexpr uint32_t VALUE_INVALID_PARAMETER = 87; // ERROR_INVALID_PARAMETER
constexpr uint32_t VALUE_ALREADY_ASSIGNED = 85; // ERROR_ALREADY_ASSIGNED

inline uint32_t KindOf(uint32_t type) {
    return type & KIND_MASK;
}
inline bool IsStructure(const TVariable* v) {
    return KindOf(v->type) == TVariable::STRUCTURE;
}
inline bool IsText(uint32_t type) {
    return type == TVariable::ASTRING || type == TVariable::WSTRING || type == TVariable::BSTRING;
}
// Bytes of the terminator a kind stores behind its data.
inline int64_t TerminatorBytes(uint32_t kind) {
    return kind == TVariable::ASTRING ? 1 : kind == TVariable::BSTRING ? 0 : 2;
}

inline TVariable*& IndexRoot(TVariable* s) {
    return s->value.element;
}
inline TVariable*& LabelRoot(TVariable* s) {
    return s->inlineBuffer.element;
}
inline TVariable* IndexRoot(const TVariable* s) {
    return s->value.element;
}
inline TVariable* LabelRoot(const TVariable* s) {
    return s->inlineBuffer.element;
}

// Array-new buffers that report exhaustion by null instead of throwing.
unsigned char* NewBytes(int64_t count);
char16_t* NewUnits(int64_t count);
// A heap copy of a NUL-terminated label (owned-label form); null when memory ran out.
char16_t* CopyLabelText(const char16_t* text);
size_t LabelUnits(const char16_t* text);

// Frees the heap buffer and sets capacity 0.
void FreeHeap(TVariable* v);
// Makes heapBuffer hold at least need bytes under the assignment reuse rule; null (and no heap
// buffer) when memory ran out or need cannot be rounded.
unsigned char* AssignHeap(TVariable* v, int64_t need);
// The engine-copy rule: keeps the buffer whenever need fits.
unsigned char* CopyHeap(TVariable* v, int64_t need);

// Clears what the kind held before a change of kind: destroys a structure's elements and zeroes
// value, inlineBuffer, length and instanceId; frees heapBuffer unless keepHeap.  The element
// identity (label, index, links, balances, flags) is untouched.
void ClearValue(TVariable* v, bool keepHeap);
// Makes v an empty structure unless it already is one (the previous value is dropped without
// being released).
void MakeStructure(TVariable* v, bool keepHeap);

// Stores a text or byte string of the kind (ASTRING, WSTRING, BSTRING) with the given byte
// length; inline when it fits and `allowInline`, else in a heap buffer by the assignment rule.
// The data must not lie in v's own storage.  On exhaustion the value holds empty data.
void StoreData(TVariable* v, uint32_t kind, const void* data, int64_t length, bool allowInline);
// Makes v an ERROR_MSG message from UTF-16 units (length in bytes) or, with `utf8`, from 8-bit
// text converted to UTF-16; null or empty data leaves no text.  The error code is untouched.
void StoreMessage(TVariable* v, const void* data, int64_t length, bool utf8);
// True when [data, data + length) overlaps v's heap buffer or inline area.
bool InOwnStorage(const TVariable* v, const void* data, int64_t length);

// Moves kind, instanceId, buffers, value, inlineBuffer and length from src to dst (whose
// previous value must be cleared and which must have no heap buffer left to leak: dst's heap is
// freed first); an inline text is re-aimed at dst.  src becomes NONE without heap buffer.
void StealValue(TVariable* dst, TVariable* src);

// Buffer capacity for a need of `need` bytes: the smallest power of two above need + 2 below
// 8192, else (need + 2) rounded down to a multiple of 8192 plus 8192; -1 when that overflows.
int64_t RoundBufferCapacity(int64_t need);
// The capacity for data that grows by appending: RoundBufferCapacity below 8192 (already
// geometric there), above it half as much again as the need, within twice the need (so the
// reuse rule keeps the buffer for the appends that follow); -1 when the need overflows.
int64_t GrowthCapacity(int64_t need);

// Failures of the operations that return no status (operators, conversions, setters): an
// allocation that failed or a size that overflowed notes Windows error 8 on the running thread
// (NewBytes, NewUnits and RoundBufferCapacity do so themselves); a writer that met too deep a
// nesting notes TEXT_TOO_DEEP.  The interpreter takes the note after every instruction and
// raises it to the script; host code may ignore it.  The first note stands until taken.
void NoteFailure(uint32_t code);
extern constinit thread_local uint32_t failureNote; // the running thread's note, 0 for none
// The note of the running thread (0 for none), cleared.
inline uint32_t TakeFailure() {
    const uint32_t code = failureNote;
    if (code) failureNote = 0;
    return code;
}

// The stop request of the script that runs on the thread, as the operations that may run long
// see it (splitting, repeating, copying structures): the engine points it at its abort request
// while it runs a script (StopRequestScope); such an operation looks at it every so many steps
// (StopDue) and ends early when it is set, leaving an incomplete result but no failure, so that
// the interpreter ends the run with the request as soon as the instruction ends.  Null outside
// a run, so host code is never stopped.  Such an operation also ends at its first failed
// allocation.
extern constinit thread_local const std::atomic<uint32_t>* stopRequest;

// Test hook, null in production: told of every look at the stop request, every failure note and
// every allocation of a buffer or an element, which fails when the hook answers true.
enum class ValueEvent { STOP_LOOK, FAILURE_NOTE, ALLOCATION };
using ValueTestHook = bool (*)(ValueEvent);
extern constinit thread_local ValueTestHook valueTestHook;
inline bool AllocationRefused() {
    return valueTestHook && valueTestHook(ValueEvent::ALLOCATION);
}

inline bool StopRequested() {
    if (valueTestHook) valueTestHook(ValueEvent::STOP_LOOK);
    return stopRequest && stopRequest->load(std::memory_order_relaxed) != 0;
}

// Steps of a long operation between two looks at the stop request (counted per thread, across
// operations and their recursion).
constexpr uint32_t STEPS_PER_STOP_LOOK = 4096;
extern constinit thread_local uint32_t stepsToStopLook;

// One step of a long operation: true when the stop request is set at a look that falls due.
// Once a look found the request set, every step looks again, so that an operation made of
// nested loops leaves each of them at once.
inline bool StopDue() {
    if (--stepsToStopLook) return false;
    const bool stop = StopRequested();
    stepsToStopLook = stop ? 1 : STEPS_PER_STOP_LOOK;
    return stop;
}

// Points the thread's stop request at a run's abort request for the scope's life.
class StopRequestScope {
public:
    explicit StopRequestScope(const std::atomic<uint32_t>* request) : saved_(stopRequest) { stopRequest = request; }
    ~StopRequestScope() { stopRequest = saved_; }
    StopRequestScope(const StopRequestScope&) = delete;
    StopRequestScope& operator=(const StopRequestScope&) = delete;

private:
    const std::atomic<uint32_t>* saved_;
};

// Appending at the next free index fails only when it is saturated at INT64_MAX and taken.
bool NextIndexAvailable(const TVariable* s);
// Raises the next free index above `index` (saturating at INT64_MAX).
void RaiseNextIndex(TVariable* s, int64_t index);

} // namespace value
