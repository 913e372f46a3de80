// Text building blocks of the value operators (text_ops.h).
#include "script/value/text_ops.h"

#include <algorithm>
#include <string>

namespace value {

namespace {

// ERROR_MSG text is UTF-16 and so ends in two zero bytes; TerminatorBytes answers for other kinds,
// such as 1 for ASTRING and 0 for BSTRING.
int64_t TerminatorOf(uint32_t type) {
    return type == TVariable::ERROR_MSG ? 2 : TerminatorBytes(type);
}

// RemoveLastOccurrence steps by this width, so a match never starts in the middle of a two-byte
// unit.
int UnitOf(uint32_t type) {
    return type == TVariable::ASTRING || type == TVariable::BSTRING ? 1 : 2;
}

constexpr int64_t MAX_TEXT_BYTES = int64_t(1) << 46;
// Bytes a repetition copies between two looks at the stop request (about).
constexpr int64_t REPEAT_STEP_BYTES = int64_t(64) << 20;

} // namespace

bool AppendData(TVariable* v, const void* data, int64_t bytes) {
    if (bytes <= 0) return true;
    std::string stable;
    // Appending may free the buffer that the source lies in, as when a text is appended to itself;
    // the copy must live until the final memcpy.
    if (InOwnStorage(v, data, bytes)) {
        stable.assign(static_cast<const char*>(data), static_cast<size_t>(bytes));
        data = stable.data();
    }
    const int64_t terminator = TerminatorOf(v->type);
    unsigned char* old = v->value.bytes;
    const int64_t oldLength = old ? v->length : 0;
    // Written as a subtraction so that the sum cannot overflow; when bytes alone is above the
    // maximum, the right side is negative and the append is still refused.
    if (oldLength > MAX_TEXT_BYTES - bytes) {
        NoteFailure(VALUE_NO_MEMORY);
        return false;
    }
    const int64_t newLength = oldLength + bytes;
    const int64_t need = newLength + terminator;
    unsigned char* target;
    // An ASTRING of 3 bytes plus 4 more needs 8 with its terminator and stays inline; adding 5
    // would move it to the heap. An ERROR_MSG keeps its code in inlineBuffer, so its text must not
    // go there.
    if (old && old == v->inlineBuffer.data && need <= 8 && v->type != TVariable::ERROR_MSG) {
        target = old;
    } else {
        const int64_t limit = need < 512 ? 256 : 2 * need;
        // With need 600 the limit is 1200: a buffer of 1024 is written in place, one of 4096 is
        // replaced.
        if (v->heapBuffer && old == v->heapBuffer && need < v->capacity && v->capacity <= limit) {
            target = old;
        } else {
            // Growth by appending is geometric, so that a text built piece by piece is copied
            // a bounded number of times per byte.
            const int64_t capacity = GrowthCapacity(need);
            // Nothing in v has changed yet, so a failed allocation keeps the old text. FreeHeap
            // must come after the memcpy because old may point into the buffer it frees.
            target = capacity > 0 ? NewBytes(capacity) : nullptr;
            if (!target) return false;
            if (oldLength) std::memcpy(target, old, static_cast<size_t>(oldLength));
            FreeHeap(v);
            v->heapBuffer = target;
            v->capacity = capacity;
        }
    }
    std::memcpy(target + oldLength, data, static_cast<size_t>(bytes));
    std::memset(target + newLength, 0, static_cast<size_t>(terminator));
    v->value.bytes = target;
    v->length = newLength;
    return true;
}

// Neither a nor b may lie in v's own storage: the inline area is cleared, or the heap buffer
// possibly replaced, before they are read.
void StoreConcatenation(TVariable* v, uint32_t kind, const void* a, int64_t aBytes, const void* b, int64_t bBytes) {
    const int64_t terminator = TerminatorBytes(kind);
    if (aBytes > MAX_TEXT_BYTES - bBytes) {
        NoteFailure(VALUE_NO_MEMORY);
        StoreData(v, kind, nullptr, 0, true);
        return;
    }
    const int64_t length = aBytes + bBytes;
    const int64_t need = length + terminator;
    unsigned char* target;
    if (need <= 8) {
        v->inlineBuffer.bits = 0;
        target = v->inlineBuffer.data;
    } else {
        target = AssignHeap(v, need);
        if (!target) {
            StoreData(v, kind, nullptr, 0, true);
            return;
        }
    }
    if (aBytes) std::memcpy(target, a, static_cast<size_t>(aBytes));
    if (bBytes) std::memcpy(target + aBytes, b, static_cast<size_t>(bBytes));
    std::memset(target + length, 0, static_cast<size_t>(terminator));
    v->type = kind;
    v->value.bytes = target;
    v->length = length;
}

int64_t FindForward(const unsigned char* data, int64_t bytes, const void* pattern, int64_t patternBytes, int64_t from,
                    int unit) {
    if (patternBytes <= 0 || from < 0 || !data) return -1;
    const unsigned char* p = static_cast<const unsigned char*>(pattern);
    // Starts keep the alignment of `from`, and the first-byte test skips memcmp where no match is
    // possible.
    for (int64_t at = from; at + patternBytes <= bytes; at += unit) {
        if (data[at] == p[0] && std::memcmp(data + at, p, static_cast<size_t>(patternBytes)) == 0) return at;
    }
    return -1;
}

int64_t CountOccurrences(const TVariable& text, const TVariable& pattern, int unit) {
    const int64_t patternBytes = pattern.value.bytes ? pattern.length : 0;
    if (patternBytes <= 0) return 0;
    int64_t count = 0;
    // Resuming behind the whole match keeps occurrences apart: "aa" is counted twice in "aaaa" but
    // once in "aaa".
    for (int64_t at = 0;; at += patternBytes) {
        at = FindForward(text.value.bytes, text.length, pattern.value.bytes, patternBytes, at, unit);
        if (at < 0) return count;
        ++count;
    }
}

void RemoveLastOccurrence(TVariable* v, const void* pattern, int64_t patternBytes) {
    const int unit = UnitOf(v->type);
    if (patternBytes <= 0 || !v->value.bytes || patternBytes > v->length) return;
    unsigned char* data = v->value.bytes;
    const unsigned char* p = static_cast<const unsigned char*>(pattern);
    // The first start is rounded down to a unit boundary: 7 bytes, a 2-byte pattern and unit 2
    // give 4. Going backwards, "aa" in "aaa" is removed at 1, not at 0.
    for (int64_t at = (v->length - patternBytes) / unit * unit; at >= 0; at -= unit) {
        if (std::memcmp(data + at, p, static_cast<size_t>(patternBytes)) != 0) continue;
        const int64_t tail = v->length - at - patternBytes;
        // The terminator moves along with the tail, so the shortened text needs no separate write.
        std::memmove(data + at, data + at + patternBytes, static_cast<size_t>(tail + TerminatorOf(v->type)));
        v->length -= patternBytes;
        return;
    }
}

TVariable RepeatText(const TVariable& text, int64_t count) {
    TVariable result;
    const int64_t piece = text.value.bytes ? text.length : 0;
    // Testing count first keeps the division from a zero divisor, and dividing checks the product
    // without computing it.
    if (count <= 0 || piece == 0 || piece > MAX_TEXT_BYTES / count) {
        if (count > 0 && piece > 0) NoteFailure(VALUE_NO_MEMORY); // the length overflows
        StoreData(&result, text.type, nullptr, 0, true);
        return result;
    }
    const int64_t total = piece * count;
    const int64_t terminator = TerminatorBytes(text.type);
    if (total + terminator <= 8) {
        StoreData(&result, text.type, nullptr, 0, true);
        for (int64_t i = 0; i < count; ++i) std::memcpy(result.inlineBuffer.data + i * piece, text.value.bytes, static_cast<size_t>(piece));
        result.length = total;
        return result;
    }
    unsigned char* target = AssignHeap(&result, total + terminator);
    if (!target) {
        StoreData(&result, text.type, nullptr, 0, true);
        return result;
    }
    // The first piece, then what is written so far again (whole pieces, at most a step at a
    // time), with a look at the stop request before each copy; a stop leaves the empty text.
    std::memcpy(target, text.value.bytes, static_cast<size_t>(piece));
    // Rounded down to whole pieces, but at least one: a 3-byte piece gives 22369621 * 3 = 67108863
    // bytes.
    const int64_t step = std::max<int64_t>(REPEAT_STEP_BYTES / piece, 1) * piece;
    int64_t done = piece;
    while (done < total && !StopRequested()) {
        // Because n never exceeds done, source and target do not overlap, and as a multiple of
        // piece it keeps the repetition in phase. Piece 3 and total 30 give done = 3, 6, 12, 24,
        // 30.
        const int64_t n = std::min({done, total - done, step});
        std::memcpy(target + done, target, static_cast<size_t>(n));
        done += n;
    }
    if (done < total) done = 0;
    std::memset(target + done, 0, static_cast<size_t>(terminator));
    result.type = text.type;
    result.value.bytes = target;
    result.length = done;
    return result;
}

} // namespace value
