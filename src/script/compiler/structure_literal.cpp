// Structure literals rewritten into structure notation text.
#include "script/compiler/literals.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/report.h"
#include "script/compiler/type_names.h"
#include "script/value/diagnostics.h"
#include "script/value/scanner.h"
#include "script/value/text_format.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// The notation text being written: grows (doubling) instead of running past its end.
class Output {
public:
    // Frees whatever Release has not handed over, so a translation that stops at an error needs no
    // clean-up of its own.
    ~Output() { delete[] text_; }
    // Grows to exactly `capacity` units and never shrinks. The new array is filled before the old
    // one is deleted, so after a failed allocation the text and its length are still intact.
    bool Reserve(size_t capacity) {
        if (capacity <= capacity_) return true;
        char16_t* text = new (std::nothrow) char16_t[capacity];
        if (!text) return false;
        // Before the first Put, text_ is null, and memcpy must not be given a null pointer even
        // for zero bytes; hence the test of the length.
        if (length_) std::memcpy(text, text_, length_ * sizeof(char16_t));
        delete[] text_;
        text_ = text;
        capacity_ = capacity;
        return true;
    }
    bool Put(const char16_t* s, size_t n) {
        // The extra unit keeps room for the NUL that Release adds. Putting 3 units into an empty
        // Output needs 0 + 3 + 1 = 4 and reserves 8, so small pieces do not cause one allocation
        // each.
        if (length_ + n + 1 > capacity_ && !Reserve((length_ + n + 1) * 2)) return false;
        std::memcpy(text_ + length_, s, n * sizeof(char16_t));
        length_ += n;
        return true;
    }
    bool Put(char16_t c) { return Put(&c, 1); }
    // Widens each character to one UTF-16 unit. At most 32 characters are taken and a longer
    // string is cut without an error, so use it only for short fixed text and formatted numbers.
    bool PutAscii(const char* s) {
        char16_t units[32];
        size_t n = 0;
        while (s[n] && n < 32) units[n] = static_cast<unsigned char>(s[n]), ++n;
        return Put(units, n);
    }
    bool PutNumber(const char* format, int64_t number) {
        // 32 characters hold a one-letter prefix and the longest int64_t, which has 20 characters
        // with its sign, plus the NUL. A longer format would be truncated by snprintf.
        char digits[32];
        std::snprintf(digits, sizeof digits, format, number);
        return PutAscii(digits);
    }
    // The text, NUL-terminated, handed over to the caller.
    char16_t* Release() {
        // Put has already left room for the NUL, so this allocates only when nothing has been
        // written yet. On failure the text stays with this object and the destructor frees it.
        if (!Reserve(length_ + 1)) return nullptr;
        text_[length_] = 0;
        char16_t* text = text_;
        text_ = nullptr;
        // Back to the empty state, so that the destructor does not free the text the caller now
        // owns; the caller has to release it with delete[].
        capacity_ = length_ = 0;
        return text;
    }

private:
    char16_t* text_ = nullptr;
    size_t capacity_ = 0;
    size_t length_ = 0;
};

// The state shared by all the functions below. A null `block` means that no code can be generated:
// names are then copied as names and nothing is compiled. With a block, names and expressions are
// compiled into it and appear in the text as slot references.
struct Translation {
    ScriptEngine* engine;
    CodeBlock* block;
    const ExpressionContext* context;
    const char16_t* end; // the end of the outermost literal's text
    Output out;
};

bool IsNameStart(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
}

// Reports the error and hands back the status to return. Running out of memory has nothing to do
// with the source text, so it is reported without a position.
uint32_t Fail(Translation* t, uint32_t code, const char16_t* at) {
    if (code == NO_MEMORY) return ReportWindowsError(t->engine, code, nullptr, nullptr, 0, 0);
    return ReportAtPosition(t->engine, code, at, t->end);
}

// The next token (white space and comments skipped); false at the end of the text.
bool NextToken(const char16_t* p, const char16_t* end, const char16_t** start, const char16_t** after) {
    return ScanTokenW(p, end, after, start, nullptr) == 0 && *start < end;
}

// Whether the element at p has a key: "=>" comes before a ',' or the closing bracket at the
// element's own level (strings, character literals, comments and nested brackets are passed
// over).
bool HasKey(const char16_t* p, const char16_t* end, char16_t close) {
    const char16_t *start, *after;
    while (NextToken(p, end, &start, &after)) {
        // Nested brackets are skipped whole further down, so a closing bracket met here belongs to
        // the element's own level. For `[1 => 2], 3` the inner "=>" is passed over and the ','
        // gives false.
        const char16_t c = *start;
        if (c == u',' || c == close || c == u']' || c == u'}' || c == u')') return false;
        if (c == u'=' && after < end && *after == u'>') return true;
        if (c == u'"' || c == u'\'') {
            // An unterminated string or bracket counts as "no key"; the element is then translated
            // as a value.
            if (ScanQuotedW(start, end, &after, nullptr, true) != 0) return false;
        } else if (c == u'[' || c == u'{' || c == u'(') {
            const char16_t closer = c == u'[' ? u']' : c == u'{' ? u'}' : u')';
            if (SkipBracketedW(start, end, c, closer, &after, true) != 0) return false;
        }
        p = after;
    }
    return false;
}

// A qualified name (tokens joined by "::"), copied as it stands.
uint32_t CopyName(Translation* t, const char16_t* p, const char16_t** outEnd) {
    const char16_t *start, *after;
    // The first token has to begin like a name; digits, quotes and brackets are refused here.
    if (!NextToken(p, t->end, &start, &after) || !IsNameStart(*start)) return Fail(t, SCRIPT_ILLEGAL_TOKEN, p);
    for (;;) {
        if (!t->out.Put(start, after - start)) return Fail(t, NO_MEMORY, start);
        p = after;
        const char16_t *colon, *colonEnd, *second, *secondEnd;
        // A single ':' ends the name without an error, and p still stands behind the last name
        // token. The two colons must be adjacent, because the second is looked for exactly where
        // the first token ends.
        if (!NextToken(p, t->end, &colon, &colonEnd) || *colon != u':' || colonEnd >= t->end || *colonEnd != u':')
            break;
        // After "::" another name is required. White space around the colons is not copied: `A ::
        // B` becomes `A::B`.
        if (!NextToken(colonEnd + 1, t->end, &second, &secondEnd) || !IsNameStart(*second))
            return Fail(t, SCRIPT_ILLEGAL_TOKEN, colon);
        if (!t->out.PutAscii("::")) return Fail(t, NO_MEMORY, colon);
        start = second;
        after = secondEnd;
    }
    *outEnd = p;
    return 0;
}

// Compiles the expression at p and writes its slot reference.
uint32_t WriteSlotReference(Translation* t, const char16_t* p, const char16_t* end, const char16_t** outEnd) {
    if (!t->block || !t->context || !t->context->compile) return Fail(t, SCRIPT_ILLEGAL_TOKEN, p);
    std::basic_string<uint32_t> operand;
    const char16_t* q = p;
    // The status is passed on without Fail, so the callback has to report its own errors.
    if (uint32_t status = t->context->compile(t->engine, t->block, t->context->data, &q, end, &operand))
        return status;
    if (operand.empty()) return Fail(t, SCRIPT_ILLEGAL_TOKEN, p);
    uint32_t slot = operand[0] & OPERAND_NAME_MASK;
    // Only a single operand word without the path flag names a slot directly. A longer operand, a
    // path, `this` or `error` has no frame slot of its own that the text could refer to.
    const bool direct = operand.size() == 1 && !(operand[0] & OPERAND_PATH);
    if (!direct || slot == OPERAND_THIS || slot == OPERAND_ERROR) {
        // Anything but a frame slot is copied into a temporary, so that the reader of the text
        // only ever meets slots of the frame.
        const CodeBlock* scope = t->context->scope ? t->context->scope : t->block;
        const uint32_t temporary = AllocateTemporary(scope, t->block, true);
        if (temporary == TEMPORARY_FAILED) return Fail(t, NO_MEMORY, p);
        // The instruction is the opcode, the target temporary and then all words of the operand,
        // in that order.
        std::basic_string<uint32_t> assign{OP_ASSIGN, temporary};
        assign += operand;
        if (EmitWords(t->block, assign.data(), static_cast<uint32_t>(assign.size())) != 0)
            return Fail(t, NO_MEMORY, p);
        slot = temporary & OPERAND_NAME_MASK;
    }
    if (!t->out.PutNumber("@%" PRId64, slot)) return Fail(t, NO_MEMORY, p);
    *outEnd = q;
    return 0;
}

// A quoted string at p (8-bit, or with an L / u prefix), escapes resolved except an escaped
// quote or backslash.  An 8-bit string is written as the UTF-16 text of its UTF-8 bytes, which
// the notation reader turns back into the same bytes.
uint32_t CopyString(Translation* t, const char16_t* p, const char16_t** outEnd) {
    const char16_t *start, *after;
    uint32_t status = ScanPrefixedQuotedW(p, t->end, &after, &start, false);
    if (status) return Fail(t, status, p);
    // `start` stands on the prefix if there is one, so anything but a quote means a wide string.
    // Both L and u are written with the prefix u.
    const bool wide = *start != u'"';
    const size_t units = static_cast<size_t>(after - start);
    int64_t length = 0;
    if (wide) {
        char16_t* buffer = new (std::nothrow) char16_t[units + 1];
        if (!buffer) return Fail(t, NO_MEMORY, start);
        status = UnescapeLiteralToWideW(start, after, buffer, buffer + units + 1, &length, false, true);
        // The unescaped length is in bytes, hence the halving to get units. The closing quote is
        // added at the end of the function for both kinds.
        const bool ok = status == 0 && t->out.PutAscii("u\"") && t->out.Put(buffer, static_cast<size_t>(length / 2));
        delete[] buffer;
        if (status) return Fail(t, status, start);
        if (!ok) return Fail(t, NO_MEMORY, start);
    } else {
        // One UTF-16 unit takes at most 3 bytes in UTF-8; a surrogate pair takes 4 bytes for its 2
        // units. 10 units thus need at most 30 bytes, plus one to spare.
        const size_t room = units * 3 + 1;
        char* buffer = new (std::nothrow) char[room];
        if (!buffer) return Fail(t, NO_MEMORY, start);
        // Unlike the wide variant, this call gets only the characters between the quotes.
        status = UnescapeLiteralToUtf8W(start + 1, after - 1, buffer, buffer + room, &length, true);
        std::u16string units;
        if (status == 0) value::BytesToUnits(reinterpret_cast<const unsigned char*>(buffer), length, &units);
        delete[] buffer;
        const bool ok = status == 0 && t->out.Put(u'"') && t->out.Put(units.data(), units.size());
        if (status) return Fail(t, status, start);
        if (!ok) return Fail(t, NO_MEMORY, start);
    }
    if (!t->out.Put(u'"')) return Fail(t, NO_MEMORY, start);
    *outEnd = after;
    return 0;
}

// Declared ahead because values and literals call each other: TranslateValue enters a nested
// literal with depth + 1.
uint32_t TranslateElements(Translation* t, const char16_t* open, const char16_t** outEnd, int depth);

// Skips white space and comments: the next token's start (end when there is none).
const char16_t* SkipSpace(const char16_t* p, const char16_t* end) {
    const char16_t *start, *after;
    return NextToken(p, end, &start, &after) ? start : end;
}

// D or T + digits, written as the letter and the number.
bool IsLetterNumber(const char16_t* p, const char16_t* end) {
    return IsDateLiteralAheadW(p, end) || IsUTCTimeLiteralAheadW(p, end);
}

uint32_t CopyLetterNumber(Translation* t, const char16_t* p, const char16_t* closeAt, const char16_t** outEnd) {
    const char16_t* after = nullptr;
    int64_t number = 0;
    uint32_t status;
    if (*p == u'D') {
        int32_t day = 0;
        status = ReadDateLiteralW(p, t->end, &after, &day);
        // The day goes through uint32_t, so a negative one is written as its unsigned 32-bit
        // value: -1 becomes D4294967295.
        number = static_cast<uint32_t>(day);
    } else {
        status = ReadUTCTimeLiteralW(p, t->end, &after, &number);
    }
    if (status) return Fail(t, status, p);
    // A '.' behind the literal makes it the start of a longer expression, so the whole is compiled
    // again from p. Nothing has been written for it yet, which is why this test has to come before
    // PutNumber. Without a block WriteSlotReference refuses it.
    if (after < t->end && *after == u'.') return WriteSlotReference(t, p, closeAt, outEnd);
    if (!t->out.PutNumber(*p == u'D' ? "D%" PRId64 : "T%" PRId64, number)) return Fail(t, NO_MEMORY, p);
    *outEnd = after;
    return 0;
}

// A decimal number's characters: an optional '-', digits, an optional '.', digits.
uint32_t CopyDecimal(Translation* t, const char16_t* p, const char16_t** outEnd) {
    const char16_t* q = p;
    if (q < t->end && *q == u'-') ++q;
    while (q < t->end && *q >= u'0' && *q <= u'9') ++q;
    if (q < t->end && *q == u'.') ++q;
    while (q < t->end && *q >= u'0' && *q <= u'9') ++q;
    if (!t->out.Put(p, q - p)) return Fail(t, NO_MEMORY, p);
    *outEnd = q;
    return 0;
}

// Reads the number and writes it anew in plain decimal, so the text does not keep the source
// spelling.
uint32_t CopyInteger(Translation* t, const char16_t* p, const char16_t** outEnd) {
    int64_t number = 0;
    const char16_t* after = nullptr;
    if (uint32_t status = ReadInt64W(p, t->end, &after, &number)) return Fail(t, status, p);
    if (!t->out.PutNumber("%" PRId64, number)) return Fail(t, NO_MEMORY, p);
    *outEnd = after;
    return 0;
}

bool IsIntegerAt(const char16_t* p, const char16_t* end) {
    const char16_t* digitsEnd = nullptr;
    return IsIntegerAheadW(p, end, &digitsEnd, true);
}

// Tells the kinds of value apart by what stands at p. The order matters: booleans and D/T literals
// also begin like names, so they are tested before the name and expression cases at the end.
// `closeAt` limits compiled expressions, and `close` is the bracket that ends the enclosing
// literal.
uint32_t TranslateValue(Translation* t, const char16_t* p, char16_t close, const char16_t* closeAt,
                        const char16_t** outEnd, int depth) {
    const char16_t* end = t->end;
    // A missing value ends here: `[1,,2]`, `[1,]` and `{a=>}` all give SCRIPT_ILLEGAL_TOKEN. The
    // test against `end` comes first because *p may not be read there.
    if (p >= end || *p == u',' || *p == u']' || *p == u'}') return Fail(t, SCRIPT_ILLEGAL_TOKEN, p);
    if (IsBooleanAheadW(p, end)) {
        bool value = false;
        if (uint32_t status = ReadBooleanW(p, end, outEnd, &value)) return Fail(t, status, p);
        return t->out.PutAscii(value ? "true" : "false") ? 0 : Fail(t, NO_MEMORY, p);
    }
    if (IsDecimalAheadW(p, end)) return CopyDecimal(t, p, outEnd);
    if (IsIntegerAt(p, end)) return CopyInteger(t, p, outEnd);
    if (IsLetterNumber(p, end)) return CopyLetterNumber(t, p, closeAt, outEnd);
    if (*p == u'[' || *p == u'{') return TranslateElements(t, p, outEnd, depth + 1);
    // L and u count as prefixes only directly before the quote; otherwise they begin a name.
    const bool quoted = *p == u'"' || ((*p == u'L' || *p == u'u') && p + 1 < end && p[1] == u'"');
    if (quoted) {
        if (!t->block) return CopyString(t, p, outEnd);
        const char16_t* after = nullptr;
        const char16_t* start = nullptr;
        if (uint32_t status = ScanPrefixedQuotedW(p, end, &after, &start, false)) return Fail(t, status, p);
        const char16_t* next = SkipSpace(after, end);
        // The string is a plain value only if a ',' or the closing bracket follows it. In `["a" +
        // x]` a '+' follows, so the whole expression is compiled from p and its slot written
        // instead.
        if (next < end && (*next == u',' || *next == close)) return CopyString(t, p, outEnd);
        return WriteSlotReference(t, p, closeAt, outEnd);
    }
    if (!t->block) return CopyName(t, p, outEnd);
    return WriteSlotReference(t, p, closeAt, outEnd);
}

// The key of a '{' element at p, written with its "=>"; *outEnd behind the "=>".
uint32_t TranslateKey(Translation* t, const char16_t* p, const char16_t** outEnd) {
    const char16_t* end = t->end;
    const char16_t* q = nullptr;
    if (*p == u'"') {
        const char16_t* start = nullptr;
        if (uint32_t status = ScanQuotedW(p, end, &q, &start, false)) return Fail(t, status, p);
        const size_t units = static_cast<size_t>(q - start);
        char16_t* label = new (std::nothrow) char16_t[units + 1];
        if (!label) return Fail(t, NO_MEMORY, p);
        int64_t length = 0;
        // The label is unescaped to UTF-16 and written as it is, without the detour through UTF-8
        // bytes that CopyString makes for 8-bit strings.
        const uint32_t status = UnescapeLiteralToWideW(start, q, label, label + units + 1, &length, false, true);
        const bool ok = status == 0 && t->out.Put(u'"') && t->out.Put(label, static_cast<size_t>(length / 2)) &&
                        t->out.Put(u'"');
        delete[] label;
        if (status) return Fail(t, status, p);
        if (!ok) return Fail(t, NO_MEMORY, p);
        const char16_t* slash = SkipSpace(q, end);
        if (slash < end && *slash == u'/') {
            const char16_t* number = SkipSpace(slash + 1, end);
            if (!IsIntegerAt(number, end)) return Fail(t, SCRIPT_ILLEGAL_TOKEN, number);
            if (!t->out.Put(u'/')) return Fail(t, NO_MEMORY, slash);
            // Moves q behind the number, so that the search for the arrow below starts after the
            // whole key.
            if (uint32_t status2 = CopyInteger(t, number, &q)) return status2;
        }
    } else if (IsIntegerAt(p, end)) {
        if (uint32_t status = CopyInteger(t, p, &q)) return status;
    } else if (IsNameStart(*p)) {
        // Finds the first "=>" in the raw text and uses it as the limit of the expression, which
        // keeps the arrow itself out of what is compiled.
        const char16_t* arrow = p;
        while (arrow + 1 < end && !(arrow[0] == u'=' && arrow[1] == u'>')) ++arrow;
        const uint32_t status = t->block ? WriteSlotReference(t, p, arrow, &q) : CopyName(t, p, &q);
        if (status) return status;
    } else {
        return Fail(t, SCRIPT_ILLEGAL_TOKEN, p);
    }
    // Whatever form the key had, q is behind it and only white space or comments may come before
    // the "=>". Anything left over from the key is an illegal token.
    const char16_t* arrow = SkipSpace(q, end);
    if (arrow + 1 >= end || arrow[0] != u'=' || arrow[1] != u'>') return Fail(t, SCRIPT_ILLEGAL_TOKEN, arrow);
    if (!t->out.PutAscii("=>")) return Fail(t, NO_MEMORY, arrow);
    *outEnd = arrow + 2;
    return 0;
}

// The literal whose opening bracket is at `open`; *outEnd behind its closing bracket.
uint32_t TranslateElements(Translation* t, const char16_t* open, const char16_t** outEnd, int depth) {
    if (depth > MAX_LITERAL_DEPTH || value::StackNearItsEnd()) return ReportTooDeep(t->engine, open, t->end);
    const char16_t* end = t->end;
    const char16_t close = *open == u'[' ? u']' : u'}';
    const char16_t* closeAt = nullptr; // for expressions: where the literal ends at the latest
    if (SkipBracketedW(open, end, *open, close, &closeAt, true) != 0) return Fail(t, SCAN_END_OF_TEXT, open);
    if (!t->out.Put(*open)) return Fail(t, NO_MEMORY, open);
    const char16_t* p = SkipSpace(open + 1, end);
    // Has to be handled before the loop, since TranslateValue refuses a closing bracket where a
    // value is expected.
    if (p < end && *p == close) { // an empty literal
        if (!t->out.Put(close)) return Fail(t, NO_MEMORY, p);
        *outEnd = p + 1;
        return 0;
    }
    for (;;) {
        p = SkipSpace(p, end);
        if (p >= end) return Fail(t, SCAN_END_OF_TEXT, open);
        // Keys are looked for only in '{' literals, and there each element is tested by itself, so
        // elements with and without a key may be mixed.
        if (close == u'}' && HasKey(p, end, close)) {
            if (uint32_t status = TranslateKey(t, p, &p)) return status;
            p = SkipSpace(p, end);
        }
        // p is passed by value and is also the output, so it moves behind the element only through
        // *outEnd.
        if (uint32_t status = TranslateValue(t, p, close, closeAt, &p, depth)) return status;
        p = SkipSpace(p, end);
        if (p < end && *p == u',') {
            if (!t->out.Put(u',')) return Fail(t, NO_MEMORY, p);
            ++p;
            continue;
        }
        if (p < end && *p == close) {
            if (!t->out.Put(close)) return Fail(t, NO_MEMORY, p);
            *outEnd = p + 1;
            return 0;
        }
        return Fail(t, SCRIPT_ILLEGAL_TOKEN, p < end ? p : open);
    }
}

// Units between the brackets and the number of "=>" pairs in them.
size_t InitialCapacity(const char16_t* open, const char16_t* after) {
    size_t pairs = 0;
    for (const char16_t* p = open; p + 1 < after; ++p)
        if (p[0] == u'=' && p[1] == u'>') ++pairs;
    return static_cast<size_t>(after - open) + 17 + 5 * pairs;
}

} // namespace

// Checks that the literal's brackets match, then translates it in one pass. *position is moved to
// the opening bracket and stays there even if a later step fails. *outText is null after any
// error, and *outEnd is set only on success. The caller owns the returned text and frees it with
// delete[].
uint32_t TranslateStructureLiteral(ScriptEngine* engine, CodeBlock* block, const ExpressionContext* context,
                                   const char16_t** position, const char16_t* end, const char16_t** outEnd,
                                   char16_t** outText) {
    *outText = nullptr;
    const char16_t* open = SkipSpace(*position, end);
    // With only white space left, `open` equals `end`, so the error is placed at the original
    // position instead.
    if (open >= end || (*open != u'[' && *open != u'{'))
        return ReportAtPosition(engine, SCAN_END_OF_TEXT, open < end ? open : *position, end);
    *position = open;
    const char16_t* after = nullptr;
    if (SkipBracketedW(open, end, *open, *open == u'[' ? u']' : u'}', &after, true) != 0)
        return ReportAtPosition(engine, SCAN_END_OF_TEXT, open, end);
    Translation t{engine, block, context, end, {}};
    if (!t.out.Reserve(InitialCapacity(open, after))) return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    const char16_t* literalEnd = nullptr;
    // The error is already reported at this point; the partial text is freed with `t`.
    if (uint32_t status = TranslateElements(&t, open, &literalEnd, 0)) return status;
    *outText = t.out.Release();
    if (!*outText) return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    *outEnd = literalEnd;
    return 0;
}
