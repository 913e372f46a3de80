// Placement of converted texts in the value's heap buffer (text_place.h).
#include "script/value/text_place.h"

namespace value {

namespace {

// Two zero bytes or more end a text of either unit width, so one constant serves both.
const unsigned char kEmpty[4] = {0, 0, 0, 0};

// Bytes of the value's own data with its terminator, kept at the start of the heap buffer.
int64_t OwnBytes(const TVariable* v) {
    if (!v->value.bytes) return 0;
    if (v->type == TVariable::ERROR_MSG) return v->length + 2;
    return v->length + TerminatorBytes(v->type);
}

} // namespace

// The data must lie outside the heap buffer, which may be freed before the copy. A wide "42" needs
// 4 + 2 bytes, so a minimum of 64 decides the size.
const unsigned char* PlaceHead(TVariable* v, const void* data, int64_t bytes, int64_t unit, int64_t minimum) {
    const int64_t need = bytes + unit;
    const int64_t size = need > minimum ? need : minimum;
    if (!v->heapBuffer || v->capacity < size) {
        FreeHeap(v);
        v->heapBuffer = NewBytes(size);
        if (!v->heapBuffer) return kEmpty;
        v->capacity = size;
    }
    std::memcpy(v->heapBuffer, data, static_cast<size_t>(bytes));
    std::memset(v->heapBuffer + bytes, 0, static_cast<size_t>(unit));
    return v->heapBuffer;
}

const unsigned char* PlaceTail(TVariable* v, const void* data, int64_t bytes, int64_t unit) {
    const int64_t own = OwnBytes(v);
    // Rounds up to a whole unit: an ASTRING of 4 bytes owns 5 with its terminator, so a wide text
    // starts at 6.
    const int64_t offset = (own + unit - 1) / unit * unit;
    const int64_t need = offset + bytes + unit;
    const bool inHeap = v->heapBuffer && v->value.bytes == v->heapBuffer;
    if (!inHeap || v->capacity < need) {
        const int64_t capacity = RoundBufferCapacity(need);
        unsigned char* fresh = capacity > 0 ? NewBytes(capacity) : nullptr;
        if (!fresh) return kEmpty;
        // The value's data must be copied before FreeHeap, which may release it; a failed
        // allocation has returned by now with the value unchanged.
        if (own) std::memcpy(fresh, v->value.bytes, static_cast<size_t>(own));
        FreeHeap(v);
        v->heapBuffer = fresh;
        v->capacity = capacity;
        // A null value stays null, so a value without data does not appear to gain some.
        if (v->value.bytes) v->value.bytes = fresh;
    }
    std::memcpy(v->heapBuffer + offset, data, static_cast<size_t>(bytes));
    std::memset(v->heapBuffer + offset + bytes, 0, static_cast<size_t>(unit));
    return v->heapBuffer + offset;
}

} // namespace value
