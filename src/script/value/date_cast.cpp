// TVariable::Date (any kind read as a day number, texts in free form) and TVariable::Cast (a
// change of kind in place).
#include "script/value/date_text.h"
#include "script/value/datetime.h"
#include "script/value/value_ops.h"

#include "platform/crt.h"
#include "platform/winapi.h"

#include <cmath>
#include <cstring>

using namespace value;

namespace {

// Reads a script value as a day number counted from 1601-01-01 and changes a value's kind in
// place. Date leaves the value untouched and hands texts to the free-form reader, answering with
// today's UTC day when a text is unreadable or the kind carries no day. Cast works out the new
// content from the old one first, then empties the value, stores the result and sets the type
// last. The helpers for byte strings serve Cast when the source is a BSTRING; TerminateBytes turns
// such bytes into text without converting them.
uint64_t Ticks(const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

uint32_t Today() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<uint32_t>(Ticks(now) / TICKS_PER_DAY);
}

// The kinds whose value word holds no number: their content is dropped by a numeric cast.
bool HoldsNoNumber(uint32_t kind) {
    return kind == TVariable::STRUCTURE || kind == TVariable::REFERENCE || kind == TVariable::POINTER ||
           kind == TVariable::OS_HANDLE || kind == TVariable::ERROR_MSG;
}

// A byte string of 1, 2, 4 or 8 bytes as a signed little-endian number; other lengths 0.
int64_t BytesAsInteger(const TVariable* v) {
    const unsigned char* b = v->value.bytes;
    switch (v->length) {
    // The signed type extends the sign: the single byte FE gives -2.
    case 1: return static_cast<int8_t>(b[0]);
    case 2: {
        int16_t x;
        std::memcpy(&x, b, 2);
        return x;
    }
    case 4: {
        int32_t x;
        std::memcpy(&x, b, 4);
        return x;
    }
    case 8: {
        int64_t x;
        std::memcpy(&x, b, 8);
        return x;
    }
    default: return 0;
    }
}

// Four bytes are read as a float and eight as a double; other lengths give 0.
double BytesAsDecimal(const TVariable* v) {
    if (v->length == 4) {
        float f;
        std::memcpy(&f, v->value.bytes, 4);
        return f;
    }
    if (v->length == 8) {
        double d;
        std::memcpy(&d, v->value.bytes, 8);
        return d;
    }
    return 0.0;
}

// Makes the bytes of a BSTRING a text of `kind` with its terminator behind them, moving them to
// a new heap buffer when the terminator does not fit where they are.  Out of memory: empty.
void TerminateBytes(TVariable* v, uint32_t kind) {
    const int64_t terminator = TerminatorBytes(kind);
    const int64_t need = v->length + terminator;
    const bool inlineData = v->value.bytes == v->inlineBuffer.data;
    // The inline buffer holds 8 bytes, so 6 bytes with a two-byte terminator still fit. Bytes
    // lying in neither of the value's own buffers take the copying path, because no room is known
    // behind them.
    if (inlineData ? need <= 8 : (v->heapBuffer && v->value.bytes == v->heapBuffer && need <= v->capacity)) {
        std::memset(v->value.bytes + v->length, 0, static_cast<size_t>(terminator));
        return;
    }
    // A capacity that is not positive counts as a failed allocation and ends in the empty text
    // too.
    const int64_t capacity = RoundBufferCapacity(need);
    unsigned char* fresh = capacity > 0 ? NewBytes(capacity) : nullptr;
    if (fresh == nullptr) {
        ClearValue(v, true);
        StoreData(v, kind, nullptr, 0, true);
        return;
    }
    // The copy must precede FreeHeap, since the old bytes may lie in the heap buffer. The length
    // stays as it was and does not count the terminator.
    std::memcpy(fresh, v->value.bytes, static_cast<size_t>(v->length));
    std::memset(fresh + v->length, 0, static_cast<size_t>(terminator));
    FreeHeap(v);
    v->heapBuffer = fresh;
    v->capacity = capacity;
    v->value.bytes = fresh;
}

// Drops the content (a structure's elements too) and keeps the heap buffer.
void Empty(TVariable* v) {
    ClearValue(v, true);
}

} // namespace

unsigned int TVariable::Date(bool monthFirst) const {
    switch (type) {
    case UTC_TIME: {
        // The day wanted is the local one: 23:30 UTC, seen two hours further east, belongs to the
        // next day. If the conversion fails, the UTC moment stands.
        const FILETIME utc{static_cast<DWORD>(value.bits), static_cast<DWORD>(value.bits >> 32)};
        FILETIME local;
        if (!FileTimeToLocalFileTime(&utc, &local)) local = utc;
        return static_cast<unsigned int>(Ticks(local) / TICKS_PER_DAY);
    }
    case DATE:
    case INTEGER: return static_cast<unsigned int>(value.bits);
    case DECIMAL: return static_cast<unsigned int>(Truncate(value.decimal));
    case ASTRING: {
        uint32_t day;
        const char* text = value.text;
        if (text && ReadDateText(text, text + length, monthFirst, &day)) return day;
        return Today();
    }
    case WSTRING: {
        uint32_t day;
        const char16_t* text = value.wideText;
        // length counts bytes, so half of it is the number of 16-bit units.
        if (text && ReadDateTextW(text, text + length / 2, monthFirst, &day)) return day;
        return Today();
    }
    default: return Today();
    }
}

TVariable& TVariable::Cast(VariableType kind) {
    const uint32_t target = static_cast<uint32_t>(kind);
    const uint32_t from = KindOf(type);
    // Equal kinds keep their content and just take over the requested type word.
    if (KindOf(target) == from) {
        type = target;
        return *this;
    }
    switch (KindOf(target)) {
    case INTEGER: {
        int64_t n;
        // n has to be read before Empty drops the text or bytes behind it. atoi stops at the first
        // character that does not fit: "12abc" gives 12.
        if (from == DECIMAL) n = Truncate(value.decimal);
        else if (from == ASTRING) n = value.text ? crt::atoi(value.text) : 0;
        else if (from == WSTRING) n = value.wideText ? crt::_wtoi(value.wideText) : 0;
        else if (from == BSTRING) n = BytesAsInteger(this);
        else if (HoldsNoNumber(from)) n = 0;
        else n = static_cast<int64_t>(value.bits);
        Empty(this);
        value.integer = n;
        break;
    }
    case DECIMAL: {
        double d;
        if (from == INTEGER) d = static_cast<double>(value.integer);
        else if (from == ASTRING) d = value.text ? crt::atof(value.text) : 0.0;
        else if (from == WSTRING) d = value.wideText ? crt::_wtof(value.wideText) : 0.0;
        else if (from == BSTRING) d = BytesAsDecimal(this);
        else if (HoldsNoNumber(from)) d = 0.0;
        else std::memcpy(&d, &value.bits, sizeof d);
        Empty(this);
        value.decimal = d;
        break;
    }
    case ASTRING:
    case WSTRING:
        // A BSTRING keeps its bytes on the way to a text kind; a number or a text of the other
        // width becomes an empty text.
        if (from == BSTRING) {
            TerminateBytes(this, KindOf(target));
        } else {
            Empty(this);
            StoreData(this, KindOf(target), nullptr, 0, true);
        }
        break;
    case BSTRING:
        // A text keeps its bytes and length here; nothing but the type changes.
        if (from != ASTRING && from != WSTRING) {
            Empty(this);
            StoreData(this, BSTRING, nullptr, 0, true);
        }
        break;
    case DATE: {
        // Stays 0 when the text does not parse and for kinds that are no text. The null format
        // reads year, month, day in that order, so "20240315" and "2024-03-15" both work.
        uint32_t day = 0;
        if (from == ASTRING && value.text) ParseDate(value.text, nullptr, &day);
        if (from == WSTRING && value.wideText) ParseDateW(value.wideText, nullptr, &day);
        Empty(this);
        value.day = day;
        break;
    }
    default: Empty(this); break;
    }
    type = target;
    return *this;
}
