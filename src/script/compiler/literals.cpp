// Readers of string and byte-string literals.
#include "script/compiler/literals.h"

#include "script/compiler/report.h"
#include "script/value/scanner.h"
#include "script/value/value.h"
#include "shared/utf.h"

#include <cstring>
#include <new>

namespace {

// Makes the scratch buffer hold at least `units` UTF-16 units of `capacity` (rounded by the
// caller); keeps the first `keepBytes` bytes.  False when memory ran out (the buffer is gone).
bool EnsureScratch(ScriptEngine* engine, int64_t units, int64_t capacity, int64_t keepBytes) {
    // A buffer that is already large enough stays as it is, content included, whatever keepBytes
    // says.
    if (engine->scratchText && engine->scratchCapacity >= units) return true;
    // A rounded capacity below the need counts as out of memory; at this point the old buffer is
    // still in place.
    if (capacity < units) return false;
    // With nothing to keep, the old block is freed before the new one is requested, so the two
    // never exist together. Pointer and capacity are cleared with it, which keeps the pair
    // consistent.
    if (keepBytes == 0) {
        delete[] engine->scratchText;
        engine->scratchText = nullptr;
        engine->scratchCapacity = 0;
    }
    char16_t* buffer = value::NewUnits(capacity);
    if (buffer && keepBytes) std::memcpy(buffer, engine->scratchText, static_cast<size_t>(keepBytes));
    delete[] engine->scratchText;
    engine->scratchText = buffer;
    // Capacity follows the pointer: a failed allocation leaves null and 0, so the next reader
    // allocates afresh.
    engine->scratchCapacity = buffer ? capacity : 0;
    return buffer != nullptr;
}

bool IsHexDigit(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

uint32_t HexValue(char16_t c) {
    // Valid only for units that pass IsHexDigit. Setting bit 0x20 folds upper case into lower
    // case: 'C' (0x43) becomes 0x63, minus 0x61 plus 10 gives 12.
    return c <= u'9' ? c - u'0' : (c | 0x20) - u'a' + 10;
}

// UTF-8 bytes the content may need: one per ASCII unit, three per other unit.
int64_t Utf8Bound(const char16_t* s, const char16_t* e) {
    int64_t bytes = 0;
    // The bound may exceed the real need: a surrogate pair counts as 6 bytes although its UTF-8
    // form takes 4.
    for (; s < e; ++s) bytes += *s < 0x80 ? 1 : 3;
    return bytes;
}

// The content of a quoted piece [start, after): without the prefix and the quotes.
void PieceContent(const char16_t* start, const char16_t* after, const char16_t** s, const char16_t** e) {
    *s = start + (*start == u'"' ? 1 : 2);
    *e = after - 1;
}

// The end of the text (only white space or comments) after a piece also completes a literal.
bool NothingFollows(uint32_t status, const char16_t* after, const char16_t* end) {
    const char16_t *start, *next;
    // The status alone does not settle it; the literal is complete only if a plain token scan from
    // the same place also finds no more text.
    return status == SCAN_END_OF_TEXT && ScanTokenW(after, end, &next, &start, nullptr) == SCAN_END_OF_TEXT;
}

} // namespace

// Runs of ASCII units go through the scanner's unescaper, other characters become UTF-8.
uint32_t UnescapeLiteralToUtf8W(const char16_t* s, const char16_t* e, char* out, char* outEnd, int64_t* length,
                                bool keepEscapes) {
    char* cursor = out;
    while (s < e) {
        const char16_t* run = s;
        while (s < e && *s < 0x80) ++s;
        if (s > run) {
            size_t backslashes = 0;
            // Counts the backslashes that end the run. An even number is made of escaped pairs; an
            // odd number leaves the last one pointing at the non-ASCII character that follows,
            // which has no escape form.
            for (const char16_t* b = s; b > run && b[-1] == u'\\'; --b) ++backslashes;
            if (s < e && backslashes % 2 == 1) return SCAN_BAD_ESCAPE;
            int64_t n = 0;
            if (uint32_t status = UnescapeLiteralToBytesW(run, s, cursor, outEnd, &n, false, keepEscapes))
                return status;
            cursor += n;
        }
        while (s < e && *s >= 0x80) {
            uint32_t codePoint = 0;
            Utf16DecodeChar(&s, e, &codePoint);
            uint8_t* o = reinterpret_cast<uint8_t*>(cursor);
            // The limit is one byte short of outEnd, so the terminator still fits after the last
            // character.
            if (Utf8EncodeChar(codePoint, &o, reinterpret_cast<uint8_t*>(outEnd) - 1) != 0) return SCAN_END_OF_TEXT;
            cursor = reinterpret_cast<char*>(o);
        }
    }
    *cursor = 0;
    *length = cursor - out;
    return 0;
}

uint32_t ParseAStringLiteral(ScriptEngine* engine, const char16_t* position, const char16_t* end,
                             const char16_t** outEnd, int64_t* length) {
    const char16_t* start = nullptr;
    const char16_t* after = nullptr;
    uint32_t status = ScanQuotedW(position, end, &after, &start, false);
    if (status) return ReportAtPosition(engine, status, position, end);
    int64_t produced = 0; // bytes so far, without the NUL
    // Each turn unescapes one piece over the terminator of the piece before it, so the joined text
    // ends with a single NUL.
    for (bool first = true;; first = false) {
        const char16_t *s, *e;
        PieceContent(start, after, &s, &e);
        // The units the piece needs: its source length (+ what is there) + 1, and room for its
        // UTF-8 form.
        int64_t units = (after - start) + 1 + (first ? 0 : produced);
        // The 2 stands for the NUL and for rounding bytes up to whole units. Twenty characters of
        // three bytes each take 22 source units with their quotes, so the first estimate is 23,
        // while their UTF-8 form needs (60 + 2) / 2 = 31; the larger value is used.
        const int64_t utf8Units = (produced + Utf8Bound(s, e) + 2) / 2;
        if (utf8Units > units) units = utf8Units;
        // From the second piece on, the bytes so far and their NUL must survive an enlargement.
        if (!EnsureScratch(engine, units, value::RoundBufferCapacity(units), first ? 0 : produced + 1))
            return NoMemory(engine);
        // Taken again on each turn, because EnsureScratch may have moved the buffer.
        char* bytes = reinterpret_cast<char*>(engine->scratchText);
        int64_t n = 0;
        status = UnescapeLiteralToUtf8W(s, e, bytes + produced, bytes + engine->scratchCapacity * 2, &n, false);
        if (status) return ReportAtPosition(engine, status, start, end);
        produced += n;
        const char16_t* nextStart = nullptr;
        const char16_t* nextAfter = nullptr;
        status = ScanQuotedW(after, end, &nextAfter, &nextStart, false);
        // Looking ahead does not consume anything: when no further piece follows, *outEnd stays
        // directly behind the last closing quote.
        if (status == SCAN_NO_STRING || NothingFollows(status, after, end)) break;
        if (status) return ReportAtPosition(engine, status, after, end);
        start = nextStart;
        after = nextAfter;
    }
    *outEnd = after;
    if (length) *length = produced;
    return 0;
}

uint32_t ParseWStringLiteral(ScriptEngine* engine, const char16_t* position, const char16_t* end,
                             const char16_t** outEnd, int64_t* length) {
    const char16_t* start = nullptr;
    const char16_t* after = nullptr;
    uint32_t status = ScanPrefixedQuotedW(position, end, &after, &start, false);
    if (status) return ReportAtPosition(engine, status, position, end);
    int64_t produced = 0; // units so far, without the NUL
    for (bool first = true;; first = false) {
        // The two quotes counted in the source length leave room for the terminator: "abc" spans 5
        // units and fills 4. Later pieces add what is already there.
        const int64_t units = (after - start) + (first ? 0 : produced + 2);
        // The capacity is rounded up to a multiple of 64 units: 5 becomes 64, 65 becomes 128.
        if (!EnsureScratch(engine, units, (units + 63) / 64 * 64, first ? 0 : (produced + 1) * 2))
            return NoMemory(engine);
        int64_t n = 0;
        // This unescaper is given the whole piece with prefix and quotes, unlike the 8-bit reader,
        // which cuts them off with PieceContent.
        status = UnescapeLiteralToWideW(start, after, engine->scratchText + produced,
                                        engine->scratchText + engine->scratchCapacity, &n, false, false);
        if (status) return ReportAtPosition(engine, status, start, end);
        produced += n / 2; // the unescaper counts bytes
        const char16_t* nextStart = nullptr;
        const char16_t* nextAfter = nullptr;
        status = ScanPrefixedQuotedW(after, end, &nextAfter, &nextStart, false);
        if (status == SCAN_NO_STRING || NothingFollows(status, after, end)) break;
        if (status) return ReportErrorCode(engine, status, nullptr, nullptr, 0, 0);
        start = nextStart;
        after = nextAfter;
    }
    *outEnd = after;
    if (length) *length = produced;
    return 0;
}

uint32_t ParseBStringLiteral(ScriptEngine* engine, const char16_t* position, const char16_t* end,
                             const char16_t** outEnd) {
    const char16_t* p = position;
    if (end - p >= 2 && p[0] == u'B' && (p[1] == u'X' || p[1] == u'x')) p += 2;
    int64_t digits = 0;
    const char16_t* runEnd = p;
    // The first pass counts digits and finds the end of the run, so the buffer is sized once.
    // White space after the last digit belongs to the run, and *outEnd lies behind it.
    for (; runEnd < end; ++runEnd) {
        if (IsHexDigit(*runEnd)) ++digits;
        else if (!scan::IsWhiteSpace(runEnd, end)) break;
    }
    const int64_t bytes = digits / 2;
    // The total, including its own 4 bytes, has to fit the uint32 in front of the data.
    if (bytes > static_cast<int64_t>(UINT32_MAX) - 4) return NoMemory(engine);
    // Two units hold the length and every four digits fill one more. Five digits give (5 + 3) / 4
    // + 2 = 4 units, of which 6 bytes are used.
    const int64_t units = (digits + 3) / 4 + 2;
    if (!EnsureScratch(engine, units, units, 0)) return NoMemory(engine);
    uint8_t* out = reinterpret_cast<uint8_t*>(engine->scratchText);
    const uint32_t total = static_cast<uint32_t>(4 + bytes);
    std::memcpy(out, &total, 4);
    uint8_t* cursor = out + 4;
    int64_t written = 0;
    uint32_t high = 0;
    bool pending = false;
    // Stopping at `bytes` drops an unpaired last digit: "ABC" has 3 digits, so one byte 0xAB is
    // written, the total is 5 and the C is ignored.
    for (const char16_t* q = p; q < runEnd && written < bytes; ++q) {
        if (!IsHexDigit(*q)) continue;
        if (pending) {
            *cursor++ = static_cast<uint8_t>(high << 4 | HexValue(*q));
            ++written;
        } else {
            high = HexValue(*q);
        }
        pending = !pending;
    }
    *outEnd = runEnd;
    return 0;
}
