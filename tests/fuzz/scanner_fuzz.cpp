// libFuzzer target of the token scanner: every reader, predicate, token scanner, search,
// bracket skipper, unescaper and quoting writer over the same text, in the width that the
// first byte chooses.  Texts end right before a guard page (behind their NUL), outputs too.
// A crash, sanitizer report or failed check (a position outside the text, an output past its
// end or unterminated) is a finding.
#include "guarded_text.h"
#include "script/value/scanner.h"

#include <vector>

namespace {

template <class C> void Within(const C* p, const C* begin, const C* end) {
    Check(p >= begin && p <= end);
}

template <class C> void Readers(const C* b, const C* e) {
    const C* out = b;
    int32_t i32;
    int64_t i64;
    double d;
    bool flag;
    if (scan::ReadBoolean(b, e, &out, &flag) == 0) Within(out, b, e);
    if (scan::ReadInt32(b, e, &out, &i32) == 0) Within(out, b, e);
    if (scan::ReadInt64(b, e, &out, &i64) == 0) Within(out, b, e);
    if (scan::ReadDecimal(b, e, &out, &d) == 0) Within(out, b, e);
    if (scan::ReadDateLiteral(b, e, &out, &i32) == 0) Within(out, b, e);
    if (scan::ReadUTCTimeLiteral(b, e, &out, &i64) == 0) Within(out, b, e);
    scan::BooleanAhead(b, e);
    scan::DecimalAhead(b, e);
    scan::LetterLiteralAhead(b, e, 'D');
    if (scan::IntegerAhead(b, e, &out, true)) Within(out, b, e);
    int32_t column;
    Check(scan::LineAndColumn(b, e, &column) >= 1 && column >= 1);
}

// Walks the text token by token with each token scanner; every step moves forward.
template <class C> void Tokens(const C* b, const C* e) {
    for (int kind = 0; kind < 5; ++kind) {
        const C* p = b;
        for (int guard = 0; p < e && guard < 100000; ++guard) {
            const C *start = nullptr, *end = nullptr, *comment = nullptr;
            uint32_t r;
            switch (kind) {
            case 0: r = scan::ScanToken(p, e, &end, &start, &comment); break;
            case 1: r = scan::ScanQuoted(p, e, &end, &start, true, true); break;
            case 2: r = scan::ScanValueToken(p, e, &end, &start, false); break;
            case 3: r = scan::ScanValueToken(p, e, &end, &start, true); break;
            default: r = scan::SkipBracketed(p, e, C('('), C(')'), &end, guard % 2 == 0); start = p; break;
            }
            if (r != 0) break;
            Within(start, p, e);
            Within(end, p, e);
            if (comment) Within(comment, p, e);
            if (end <= p) break;
            p = end;
        }
    }
    const C* out;
    if (scan::FindPair(b, e, C('*'), C('/'), &out, false) == 0) Within(out, b, e);
    if (scan::FindOne(b, e, C('"'), &out, true) == 0) Within(out, b, e + 1);
    if (scan::FindEither(b, e, C('\r'), C('\n'), &out, false) == 0) Within(out, b, e);
}

// An output buffer that ends right before a guard page.
template <class O> struct GuardedOutput {
    explicit GuardedOutput(size_t units) : storage(std::vector<O>(units, O('#')).data(), units) {}
    GuardedText<O> storage; // its NUL slot is not used; the usable end is storage.end()
    O* begin() { return storage.begin(); }
    O* end() { return storage.end(); }
};

void Narrow(const char* b, const char* e, size_t room, bool flags) {
    Readers(b, e);
    Tokens(b, e);
    GuardedOutput<char> bytes(room);
    int64_t length = -1;
    if (UnescapeLiteralToBytes(b, e, bytes.begin(), bytes.end(), &length, flags, !flags) == 0)
        Check(length >= 0 && bytes.begin() + length < bytes.end() && bytes.begin()[length] == 0);
    GuardedOutput<char16_t> units(room);
    if (UnescapeUTF8LiteralToWide(b, e, units.begin(), units.end(), &length, flags, flags) == 0)
        Check(length >= 0 && units.begin() + length < units.end() && units.begin()[length] == 0);
    if (UnescapeLiteralToWide(b, e, units.begin(), units.end(), &length, !flags, flags) == 0)
        Check(length % 2 == 0 && units.begin() + length / 2 < units.end() && units.begin()[length / 2] == 0);
    char* cursor = bytes.begin();
    WriteQuotedString(b, e, &cursor, bytes.end());
    Check(cursor >= bytes.begin() && (room == 0 || (cursor < bytes.end() && *cursor == 0)));
}

void Wide(const char16_t* b, const char16_t* e, size_t room, bool flags) {
    Readers(b, e);
    Tokens(b, e);
    GuardedOutput<char> bytes(room);
    int64_t length = -1;
    if (UnescapeLiteralToBytesW(b, e, bytes.begin(), bytes.end(), &length, flags, !flags) == 0)
        Check(length >= 0 && bytes.begin() + length < bytes.end() && bytes.begin()[length] == 0);
    GuardedOutput<char16_t> units(room);
    if (UnescapeLiteralToWideW(b, e, units.begin(), units.end(), &length, flags, flags) == 0)
        Check(length % 2 == 0 && units.begin() + length / 2 < units.end() && units.begin()[length / 2] == 0);
    char* cursor = bytes.begin();
    WriteQuotedStringW(b, e, &cursor, bytes.end());
    Check(cursor >= bytes.begin() && (room == 0 || (cursor < bytes.end() && *cursor == 0)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    const size_t room = (control >> 2) % 64; // output buffer units
    const bool flags = control & 2;
    if (control & 1) {
        GuardedText<char16_t> text(data, size / 2);
        Wide(text.begin(), text.end(), room, flags);
    } else {
        GuardedText<char> text(data, size);
        Narrow(text.begin(), text.end(), room, flags);
    }
    return 0;
}
