// Pieces shared by the readers and writers of structured text (the engine's notation, JSON, the
// PHP forms, Join): the nesting bound, element creation by label for both regimes, the growable
// output buffer, number texts and the UTF-8 / UTF-16 mappings of 8-bit strings.
//
// Contract:
//  - MAX_TEXT_DEPTH bounds the nesting of structures that a reader builds and that a writer
//    walks, the same for every format and every shape of nesting.  A reader meeting a deeper
//    structure fails with its format error; a writer fails with TEXT_TOO_DEEP and returns the
//    empty text.  They stop the same way where the thread's stack is nearly used up (TooDeep).
//  - TextOut<C> writes units into a buffer allocated with value::NewBytes (so that a value's
//    heap buffer can take it over); it is sized once from a writer's measure and grows only
//    when a measure fell short (it never writes past its end).  A failed growth sets `failed`
//    and drops further output.  A growth that finds the stop request set (value.h) sets
//    `stopped` instead: further output is dropped and the text is handed out empty, without a
//    failure; a writer may leave its walk when it sees it.
//  - Utf8ToUnits maps every valid UTF-8 sequence to its UTF-16 units and every byte that begins
//    no valid sequence (also an encoded surrogate) to the lone unit 0xDC00 + byte; UnitsToUtf8
//    maps those units back to their byte and encodes every other unit or pair (lone surrogates
//    as three bytes).  So any byte string survives a trip through UTF-16 text unchanged.
#pragma once

#include "script/value/engine_values.h"
#include "script/value/stack_guard.h"
#include "script/value/value.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace value {

constexpr int MAX_TEXT_DEPTH = 1000;
constexpr uint32_t TEXT_TOO_DEEP = 1001; // ERROR_STACK_OVERFLOW: a writer met deeper nesting

// A reader's or writer's test before it goes one level deeper: the nesting bound, or the
// thread's stack nearly used up (StackNearItsEnd), where they stop as at the bound.
inline bool TooDeep(int depth) {
    return depth >= MAX_TEXT_DEPTH || StackNearItsEnd();
}

// The element of structure s with the label (found, or created at the next free index): with an
// engine its label comes from the engine's label dictionary, without one the element owns a
// copy.  Null when memory ran out (or the next free index is exhausted).
TVariable* LabelledElement(EngineContext* engine, TVariable* s, const char16_t* label);
// The element of s with the index, created when missing (null when memory ran out).
TVariable* IndexedElement(TVariable* s, int64_t index);
// A new element at s's next free index (null when memory ran out or the index is exhausted).
TVariable* AppendedElement(TVariable* s);
// Gives an unlabelled element of s a label that no other element of s holds: 85 when one does
// or the element is labelled already, 8 when memory ran out.
uint32_t LabelElement(EngineContext* engine, TVariable* s, TVariable* element, const char16_t* label);

// Whether any element of the index subtree has a kind that reads STRUCTURE.
bool ContainsStructure(const TVariable* root);

template <class C> class TextOut {
public:
    // Takes over *buffer (capacity bytes, may be null) and makes room for `bytes` bytes.
    TextOut(unsigned char* buffer, int64_t capacity, int64_t bytes);
    ~TextOut() { delete[] data_; }
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;

    void Put(C c) {
        if (cursor_ == end_ && !Grow(1)) return;
        *cursor_++ = c;
    }
    void Put(const C* text, size_t count) {
        if (count == 0 || (static_cast<size_t>(end_ - cursor_) < count && !Grow(count))) return;
        std::memcpy(cursor_, text, count * sizeof(C));
        cursor_ += count;
    }
    void PutAscii(const char* text, size_t count) {
        if (static_cast<size_t>(end_ - cursor_) < count && !Grow(count)) return;
        for (size_t i = 0; i < count; ++i) *cursor_++ = static_cast<C>(static_cast<unsigned char>(text[i]));
    }
    void PutAscii(const char* text) { PutAscii(text, std::strlen(text)); }
    void Repeat(C c, int64_t count) {
        for (int64_t i = 0; i < count; ++i) Put(c);
    }
    // Removes the last `count` units (at most what was written).
    void Unput(int64_t count) {
        cursor_ -= count < cursor_ - begin_ ? count : cursor_ - begin_;
    }
    int64_t Units() const { return cursor_ - begin_; }
    C* Begin() const { return begin_; }
    bool Failed() const { return failed_; }
    bool Stopped() const { return stopped_; }
    // NUL-terminates the text and hands the buffer out; 8 when memory ran out on the way.
    uint32_t Finish(unsigned char** buffer, int64_t* capacity, int64_t* lengthInBytes);

private:
    bool Grow(size_t more);
    unsigned char* data_;
    int64_t capacity_;
    C* begin_;
    C* cursor_;
    C* end_; // one unit is always kept behind end_ for the NUL
    bool failed_ = false;
    bool stopped_ = false;
};

// Ends a writer's text: drops it when the writer met too deep a nesting, NUL-terminates it and
// hands the buffer out.  0, 8 or TEXT_TOO_DEEP.
template <class C>
uint32_t FinishText(TextOut<C>* out, bool tooDeep, unsigned char** buffer, int64_t* capacity, int64_t* length) {
    if (tooDeep) out->Unput(out->Units());
    const uint32_t status = out->Finish(buffer, capacity, length);
    return tooDeep && !status ? TEXT_TOO_DEEP : status;
}

// Calls f(element) for every element of a structure, in no particular order (for walks that
// only sum: a writer's measure, which may fall short).  The index tree is balanced, so a stack
// of 128 holds any of its paths.  Ends early at the stop request (value.h).
template <class F>
void ForEachElement(const TVariable* structure, F f) {
    const TVariable* stack[128];
    int top = 0;
    if (IndexRoot(structure)) stack[top++] = IndexRoot(structure);
    while (top && !StopDue()) {
        const TVariable* e = stack[--top];
        f(e);
        if (e->indexLeft) stack[top++] = e->indexLeft;
        if (e->indexRight) stack[top++] = e->indexRight;
    }
}

// The characters of an ASTRING value (bytes) or a WSTRING value (UTF-16 units) before its
// first NUL, within its length; 0 without text.
int64_t AnsiTextLength(const TVariable* v);
int64_t WideTextLength(const TVariable* v);

// Decimal digits of a signed or unsigned 64-bit number into out (room for 24); returns the count.
size_t SignedDigits(int64_t v, char* out);
size_t UnsignedDigits(uint64_t v, char* out);
// The shortest digits that read back to the same double, always in a form that reads as a
// decimal ("1.0", "0.25", "1e300", "-2.5e-8"); NaN and infinity as "NaN", "Infinity",
// "-Infinity".  out has room for 40.
size_t ShortestDecimal(double x, char* out);

// The end of an unquoted word at p: the next white space or one of the stop characters.
const char* WordEnd(const char* p, const char* end, const char* stops);

// A number at ts: -?digits[.digits][(e|E)[+-]digits] (or "0x" and hexadecimal digits) into
// target: INTEGER when it has neither point nor exponent and fits 64 bits, else DECIMAL.  *out
// is behind it.  0x100E when no digit stands there.
uint32_t ReadNumberText(const char* ts, const char* end, const char** out, TVariable* target);

// Whether the integer reader (ReadInt64) saturated on the number text [s, stop) that it read as
// n: a number beyond 64 bits, which readers keep as text.
bool IntegerSaturated(const char* s, const char* stop, int64_t n);
// One code point as UTF-8 (four bytes at most; no check of the value).
void AppendUtf8(uint32_t cp, std::string* out);

// The escapes of a quoted text's content [p, e) resolved into out: \" \\ \/ \' \? \b \f \n \r
// \t, \u with four hexadecimal digits (a surrogate pair joined; a lone surrogate kept as its
// three-byte form), \x with up to two digits and up to three octal digits; with doubledQuotes
// also two double quotes for one.  0 or 0x100A (out then holds what was resolved).
uint32_t ResolveEscapes(const char* p, const char* e, std::string* out, bool doubledQuotes);

// UTF-8 bytes (any bytes) to UTF-16 units and back, as in the contract above ("byte" forms:
// the text of an 8-bit string).  The plain forms serve UTF-16 texts (WSTRING, labels) written as
// UTF-8: every unit is encoded (lone surrogates as three bytes) and decoding takes encoded
// surrogates back; a byte that begins no sequence decodes to U+FFFD.
void BytesToUnits(const unsigned char* bytes, int64_t count, std::u16string* out);
void AppendBytesAsUnits(const unsigned char* bytes, int64_t count, TextOut<char16_t>* out);
void UnitsToBytes(const char16_t* units, int64_t count, std::string* out);
void Utf8ToUnits(const unsigned char* bytes, int64_t count, std::u16string* out);
void UnitsToUtf8(const char16_t* units, int64_t count, std::string* out);
void AppendUnitsAsUtf8(const char16_t* units, int64_t count, TextOut<char>* out);

// The date and time options of the writers ("Timezone", "TimeFormat", "DateFormat": the UTF-16
// texts of the options structure's elements with exactly these labels; null when absent or when
// the options value is no structure).  The texts stay valid while the options value is not
// changed.
struct DateOptions {
    const char16_t* zone;
    const char16_t* timeFormat;
    const char16_t* dateFormat;
};
DateOptions ReadDateOptions(TVariable* options);
// A day or a UTC time as 8-bit text under a UTF-16 format (null: the formatter's default) and a
// zone (null: the computer's).
std::string DateText(uint32_t day, const char16_t* format);
std::string TimeText(uint64_t ticks, const char16_t* format, const char16_t* zone);

// Reader failures: builds "Pass error %s - line %d, column %d:-\n%s" with the code's text, the
// 1-based line and column of `at` counted from `start`, and an excerpt of at most
// `excerptUnits` units from `excerpt` (clipped at `end`).  Only while *errorText is null.
void StoreParseError(char16_t** errorText, uint32_t code, const char* start, const char* at, const char* end,
                     const char* excerpt, int64_t excerptUnits);
void StoreParseError(char16_t** errorText, uint32_t code, const char16_t* start, const char16_t* at,
                     const char16_t* end, const char16_t* excerpt, int64_t excerptUnits);

} // namespace value
