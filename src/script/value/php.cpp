// PHP serialize() reader, PHP array literal reader and writer (see php.h).
#include "script/value/php.h"

#include "script/value/element_tree.h"
#include "script/value/scanner.h"
#include "script/value/text_format.h"

#include "platform/crt.h"

#include <cmath>
#include <limits>
#include <string>

using namespace value;

namespace {

inline bool Single(const char* ts, const char* te, char c) {
    return te - ts == 1 && *ts == c;
}
// word must be given in capital letters: clearing bit 0x20 folds the text's letters to upper case
// ('a' 0x61 becomes 'A' 0x41) but leaves word as it stands. The length is compared first, so
// "nullx" does not match "NULL".
inline bool WordAnyCase(const char* ts, const char* te, const char* word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(te - ts) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if ((ts[i] & ~0x20) != word[i]) return false;
    return true;
}

void SetDecimal(TVariable* v, double x) {
    ClearValue(v, true);
    v->type = TVariable::DECIMAL;
    v->value.decimal = x;
}

// An element that a key names again starts over.
TVariable* Reused(EngineContext* engine, TVariable* e) {
    // A null element is passed through, so the callers can test for a failed allocation once,
    // after the call. Without an engine the type is reset to NONE by hand after the value is
    // cleared.
    if (e && e->type != TVariable::NONE) {
        if (engine) ReleaseVariable(engine, e, false);
        else ClearValue(e, true), e->type = TVariable::NONE;
    }
    return e;
}

// The element that an integer key names.  A labelled element that sits at that index (it took
// the next free index when its label was read) moves on to the next free index, so that a PHP
// array whose integer keys follow string keys keeps every entry.
TVariable* KeyedElement(EngineContext* engine, TVariable* s, int64_t index) {
    MakeStructure(s, true);
    TVariable* e = FindElementByIndex(IndexRoot(s), index);
    // Example: 'a' => 1, 0 => 2. The label 'a' was given index 0, so key 0 finds it. It moves to
    // index 1, and a fresh element is made at 0 for the value 2.
    if (e && e->label && NextIndexAvailable(s)) {
        // The element leaves the tree under its old index before e->index changes, because the
        // tree is ordered by that field. RaiseNextIndex then moves the next free index past the
        // place just taken.
        RemoveElementByIndex(&IndexRoot(s), index);
        e->index = s->length;
        InsertElementByIndex(&IndexRoot(s), e);
        RaiseNextIndex(s, e->index);
        e = nullptr;
    }
    // An unlabelled element found here is emptied and read again, so the last of two equal integer
    // keys wins.
    return e ? Reused(engine, e) : IndexedElement(s, index);
}

// --- serialize() ---

struct SerializeReader {
    EngineContext* engine;
    const char* start;
    const char* end;
    // Set by Fail and meaningful after a nonzero status. ParsePHPSerialize turns it into *outEnd
    // and the position in the error message.
    const char* failedAt;
    // True until the header of an array has been read. While it is true, the error report is given
    // the start of the text in place of the failure position.
    bool firstToken;

    uint32_t Fail(uint32_t code, const char* at) {
        failedAt = at;
        return code;
    }
    // The character c right at p: *after behind it.
    bool At(const char* p, char c) const { return p < end && *p == c; }
    // An integer right behind p (no white space), *out behind it.
    uint32_t Integer(const char* p, const char** out, int64_t* value) {
        // A digit must come directly after the optional '-', so "i: 5;" and "i:-;" fail here
        // before ReadInt64 sees them. The failure is placed at the start of the number.
        const char* q = p;
        if (q < end && *q == '-') ++q;
        if (q >= end || *q < '0' || *q > '9') return Fail(SCAN_BAD_STRING_CHAR, p);
        if (ReadInt64(p, end, out, value) != 0) return Fail(SCAN_BAD_STRING_CHAR, p);
        return 0;
    }
    // s:L:"  ... the L bytes ...  ": the bytes' start and count; *out behind the closing quote.
    uint32_t Bytes(const char* letter, const char** out, const char** bytes, int64_t* count) {
        // The stated length finds the end, not a search for a quote, so quotes inside the bytes
        // need no escape: s:3:"a"b"; yields the three bytes a"b. The length counts bytes, not
        // characters.
        int64_t length = 0;
        const char* p;
        if (!At(letter + 1, ':')) return Fail(SCAN_BAD_STRING_CHAR, letter);
        if (const uint32_t status = Integer(letter + 2, &p, &length)) return status;
        if (!At(p, ':') || !At(p + 1, '"')) return Fail(SCAN_BAD_STRING_CHAR, p);
        p += 2;
        // Tested before p moves, so a length beyond the text cannot carry p past end. A length
        // that uses up the text exactly passes here and fails at the closing quote below.
        if (length < 0 || length > end - p) return Fail(SCAN_BAD_STRING_CHAR, letter);
        *bytes = p;
        *count = length;
        p += length;
        if (!At(p, '"')) return Fail(SCAN_BAD_STRING_CHAR, p);
        *out = p + 1;
        return 0;
    }
    uint32_t Value(const char* p, const char** out, TVariable* target, int depth);
    uint32_t Array(const char* letter, const char** out, TVariable* target, int depth);
};

// Reads one value by its type letter and leaves *out behind it. Array calls this for each entry
// with depth + 1, and this calls Array for the letter 'a', so the two recurse together until
// TooDeep stops them.
uint32_t SerializeReader::Value(const char* p, const char** out, TVariable* target, int depth) {
    const char *ts, *te;
    uint32_t status = ScanToken(p, end, &te, &ts, nullptr);
    // Running out of text counts as success and leaves the target alone. Inside an array that does
    // not hide a cut-off text: Array continues at end, where its next scan for a key or for '}'
    // fails.
    if (status == SCAN_END_OF_TEXT) {
        *out = end;
        return 0;
    }
    if (status) return Fail(status, p);
    if (te - ts != 1) return Fail(SCAN_BAD_STRING_CHAR, ts);
    const char* q;
    switch (*ts) {
    case 'a': return Array(ts, out, target, depth);
    case 's': {
        const char* bytes;
        int64_t count;
        if ((status = Bytes(ts, &q, &bytes, &count)) != 0) return status;
        if (!At(q, ';')) return Fail(SCAN_BAD_STRING_CHAR, q);
        // The stored string ends at the first NUL, but reading goes on behind the full count: five
        // bytes "ab", NUL, "cd" store "ab", and *out still lies behind the ';'.
        const void* nul = std::memchr(bytes, 0, static_cast<size_t>(count));
        ClearValue(target, true);
        StoreData(target, TVariable::ASTRING, bytes, nul ? static_cast<const char*>(nul) - bytes : count, true);
        *out = q + 1;
        return 0;
    }
    case 'i':
    case 'b': {
        int64_t k = 0;
        if (!At(ts + 1, ':')) return Fail(SCAN_BAD_STRING_CHAR, ts);
        if ((status = Integer(ts + 2, &q, &k)) != 0) return status;
        if (!At(q, ';')) return Fail(SCAN_BAD_STRING_CHAR, q);
        // The target is changed once the ';' has been seen, so a malformed integer or boolean
        // leaves it as it was. For 'b', each nonzero number is true.
        ClearValue(target, true);
        if (*ts == 'i') target->type = TVariable::INTEGER, target->value.integer = k;
        else target->type = TVariable::BOOLEAN, target->value.boolean = k != 0;
        *out = q + 1;
        return 0;
    }
    case 'd': {
        if (!At(ts + 1, ':')) return Fail(SCAN_BAD_STRING_CHAR, ts);
        q = ts + 2;
        // The remaining length is compared before memcmp, so a text that ends inside "INF" is not
        // read past its end.
        const auto word = [&](const char* w) {
            const size_t n = std::strlen(w);
            return static_cast<size_t>(end - q) >= n && std::memcmp(q, w, n) == 0;
        };
        // A number without a fraction may come back from ReadNumberText as INTEGER; it is
        // converted so that d:5; still gives the DECIMAL 5.0. Here the target is written before
        // the ';' is checked, so a missing ';' fails with the new number already stored.
        if (word("INF")) SetDecimal(target, HUGE_VAL), q += 3;
        else if (word("-INF")) SetDecimal(target, -HUGE_VAL), q += 4;
        else if (word("NAN")) SetDecimal(target, std::numeric_limits<double>::quiet_NaN()), q += 3;
        else if (ReadNumberText(q, end, &q, target) != 0) return Fail(SCAN_BAD_STRING_CHAR, ts + 2);
        else if (target->type == TVariable::INTEGER) SetDecimal(target, static_cast<double>(target->value.integer));
        if (!At(q, ';')) return Fail(SCAN_BAD_STRING_CHAR, q);
        *out = q + 1;
        return 0;
    }
    case 'N':
        if (!At(ts + 1, ';')) return Fail(SCAN_BAD_STRING_CHAR, ts);
        ClearValue(target, true);
        target->type = TVariable::NONE;
        *out = ts + 2;
        return 0;
    default: return Fail(SCAN_BAD_STRING_CHAR, ts);
    }
}

// Reads a:N:{ key value ... } with letter at the 'a'. Example: a:2:{i:0;s:1:"x";s:1:"k";i:7;}
// gives "x" at index 0 and 7 under the label k.
uint32_t SerializeReader::Array(const char* letter, const char** out, TVariable* target, int depth) {
    // Checked before the target is touched or anything deeper is read, which bounds the recursion
    // between Value and Array.
    if (TooDeep(depth)) return Fail(SCAN_BAD_STRING_CHAR, letter);
    int64_t count = 0;
    const char* p;
    if (!At(letter + 1, ':')) return Fail(SCAN_BAD_STRING_CHAR, letter);
    if (const uint32_t status = Integer(letter + 2, &p, &count)) return status;
    if (count < 0 || !At(p, ':') || !At(p + 1, '{')) return Fail(SCAN_BAD_STRING_CHAR, p);
    firstToken = false;
    // The old value goes after the header has been accepted, so a bad count leaves the target
    // unchanged. MakeStructure runs even for a:0:{}, which therefore yields an empty structure and
    // not NONE.
    ClearValue(target, true);
    MakeStructure(target, true);
    p += 2;
    std::u16string label;
    // The count drives the loop but reserves nothing ahead: an exaggerated count ends with an
    // error as soon as the text runs out or a '}' stands where a key is due.
    for (int64_t i = 0; i < count; ++i) {
        const char *ts, *te;
        uint32_t status = ScanToken(p, end, &te, &ts, nullptr);
        // Unlike in Value, the end of the text is an error here, since entries are still owed. It
        // is reported as SCAN_BAD_STRING_CHAR at end.
        if (status) return Fail(status == SCAN_END_OF_TEXT ? static_cast<uint32_t>(SCAN_BAD_STRING_CHAR) : status, status == SCAN_END_OF_TEXT ? end : p);
        TVariable* element;
        if (Single(ts, te, 'i')) {
            int64_t k = 0;
            if (!At(te, ':')) return Fail(SCAN_BAD_STRING_CHAR, ts);
            if ((status = Integer(te + 1, &p, &k)) != 0) return status;
            if (!At(p, ';')) return Fail(SCAN_BAD_STRING_CHAR, p);
            ++p;
            // KeyedElement may move a labelled element out of the way, so pointers to elements
            // found earlier must not be taken to have kept their index.
            element = KeyedElement(engine, target, k);
        } else if (Single(ts, te, 's')) {
            const char* bytes;
            int64_t n;
            if ((status = Bytes(ts, &p, &bytes, &n)) != 0) return status;
            if (!At(p, ';')) return Fail(SCAN_BAD_STRING_CHAR, p);
            ++p;
            label.clear();
            // Labels are UTF-16 while the length in the text counts UTF-8 bytes, so a two-byte
            // letter written as s:2 becomes one unit.
            Utf8ToUnits(reinterpret_cast<const unsigned char*>(bytes), n, &label);
            const size_t nul = label.find(u'\0');
            // The label is passed on as NUL-terminated text, so it is cut at the first NUL. Two
            // keys that differ only behind a NUL name the same element.
            if (nul != std::u16string::npos) label.resize(nul);
            element = Reused(engine, LabelledElement(engine, target, label.c_str()));
        } else {
            return Fail(SCAN_BAD_STRING_CHAR, ts); // a bad key, or '}' before the N entries
        }
        // Both kinds of key end here with null when no element could be made.
        if (!element) return Fail(VALUE_NO_MEMORY, ts);
        if ((status = Value(p, &p, element, depth + 1)) != 0) return status;
    }
    const char *ts, *te;
    // The '}' must follow directly after the Nth entry; a surplus entry is reported here as
    // SCAN_ELEMENT_NOT_CLOSED.
    if (ScanToken(p, end, &te, &ts, nullptr) != 0 || !Single(ts, te, '}'))
        return Fail(SCAN_ELEMENT_NOT_CLOSED, p < end ? p : end);
    *out = te;
    return 0;
}

// --- array literals ---

struct ArrayReader {
    EngineContext* engine;
    const char* start;
    const char* end;
    const char* failedAt;
    // Shared by all nesting levels and overwritten by each call of Quoted. Its content must be
    // used or copied before another value is read.
    std::string scratch;

    uint32_t Fail(uint32_t code, const char* at) {
        failedAt = at;
        return code;
    }
    uint32_t Value(const char* p, const char** out, TVariable* target, int depth);
    uint32_t FromToken(const char* ts, const char* te, const char** out, TVariable* target, int depth);
    uint32_t Array(const char* word, const char** out, TVariable* target, int depth);
    // A quoted string at q: its bytes (escapes resolved) in scratch; *out behind it.
    uint32_t Quoted(const char* q, const char** out);
};

uint32_t ArrayReader::Quoted(const char* q, const char** out) {
    const char quote = *q;
    const char* p = q + 1;
    // Finds the closing quote first. A backslash takes the next character with it, so the quote in
    // 'it\'s' does not end the string. A backslash as the last character of the text leaves p at
    // end and fails below.
    for (; p < end && *p != quote; ++p)
        if (*p == '\\' && ++p == end) break;
    if (p >= end) return Fail(SCAN_END_OF_TEXT, q);
    *out = p + 1;
    scratch.clear();
    if (quote == '\'') {
        // PHP's single-quoted string: only \\ and \' are escapes.
        for (const char* s = q + 1; s < p; ++s) {
            // The backslash is skipped and the character behind it kept. In front of anything else
            // it stays: 'a\nb' keeps both the backslash and the n.
            if (*s == '\\' && s + 1 < p && (s[1] == '\\' || s[1] == '\'')) ++s;
            scratch.push_back(*s);
        }
        return 0;
    }
    // The buffer must be sized before the call because the result is written straight into it. For
    // "ab", p - q is 3, which gives 7 bytes; the string is cut to the n bytes written afterwards.
    scratch.resize(static_cast<size_t>(p - q) * 2 + 1);
    int64_t n = 0;
    const uint32_t status = UnescapeLiteralToBytes(q, p + 1, scratch.data(), scratch.data() + scratch.size(), &n, false,
                                                   false);
    if (status) return Fail(status, q);
    scratch.resize(static_cast<size_t>(n));
    return 0;
}

// As in the other reader, an empty text succeeds without touching the target. When nothing follows
// a "=>", Array notices it at its next scan for ',' or ')'.
uint32_t ArrayReader::Value(const char* p, const char** out, TVariable* target, int depth) {
    const char *ts, *te;
    const uint32_t status = ScanToken(p, end, &te, &ts, nullptr);
    if (status == SCAN_END_OF_TEXT) {
        *out = end;
        return 0;
    }
    if (status) return Fail(status, p);
    return FromToken(ts, te, out, target, depth);
}

// Separate from Value because Array has already scanned the first token of an element while
// looking for a key. The tests run from keywords over numbers to quoted strings; what is left is
// taken as a bare word.
uint32_t ArrayReader::FromToken(const char* ts, const char* te, const char** out, TVariable* target, int depth) {
    if (WordAnyCase(ts, te, "ARRAY")) return Array(ts, out, target, depth);
    *out = te;
    if (WordAnyCase(ts, te, "NULL")) {
        ClearValue(target, true);
        target->type = TVariable::NONE;
        return 0;
    }
    if (WordAnyCase(ts, te, "TRUE") || WordAnyCase(ts, te, "FALSE")) {
        ClearValue(target, true);
        target->type = TVariable::BOOLEAN;
        // Length tells the two words apart: TRUE has 4 letters, FALSE has 5.
        target->value.boolean = te - ts == 4;
        return 0;
    }
    if (WordAnyCase(ts, te, "NAN") || WordAnyCase(ts, te, "INF")) {
        SetDecimal(target, te - ts == 3 && (*ts & ~0x20) == 'N' ? std::numeric_limits<double>::quiet_NaN() : HUGE_VAL);
        return 0;
    }
    // The minus sign arrives as a token of its own, so INF is looked for directly behind it. The
    // length test comes first because three characters are read there.
    if (Single(ts, te, '-') && end - te >= 3 && WordAnyCase(te, te + 3, "INF")) {
        SetDecimal(target, -HUGE_VAL);
        *out = te + 3;
        return 0;
    }
    // The number is read from ts up to end and not just to te, so it may reach beyond this token.
    // If it cannot be read, control falls through and the text is stored as a bare word.
    if (*ts == '-' || *ts == '.' || (*ts >= '0' && *ts <= '9')) {
        if (ReadNumberText(ts, end, out, target) == 0) return 0;
    }
    const char* bytes;
    size_t n;
    if (*ts == '"' || *ts == '\'') {
        if (const uint32_t status = Quoted(ts, out)) return status;
        bytes = scratch.data();
        n = scratch.size();
    } else {
        // A bare word: up to the next white space, ',' or ')'.
        const char* ve = WordEnd(ts, end, ",)");
        // The word is stored as text and not evaluated: an unquoted foo becomes the string "foo".
        bytes = ts;
        n = static_cast<size_t>(ve - ts);
        *out = ve;
    }
    // As in the serialize() reader, a string is cut at its first NUL while *out stays behind the
    // whole source text.
    if (const void* nul = std::memchr(bytes, 0, n)) n = static_cast<size_t>(static_cast<const char*>(nul) - bytes);
    ClearValue(target, true);
    StoreData(target, TVariable::ASTRING, bytes, static_cast<int64_t>(n), true);
    return 0;
}

// An "=>" behind p: *after behind it.
bool Arrow(const char* p, const char* end, const char** after) {
    // The '>' must touch the '=', so "= >" is no arrow. On false, *after is not set and the caller
    // must not use it.
    const char *ts, *te;
    if (ScanToken(p, end, &te, &ts, nullptr) != 0 || !Single(ts, te, '=') || te >= end || *te != '>') return false;
    *after = te + 1;
    return true;
}

// Reads from the word array to its ')'. Each round settles whether the element has a key, reads
// its value, then requires ',' or ')'.
uint32_t ArrayReader::Array(const char* word, const char** out, TVariable* target, int depth) {
    if (TooDeep(depth)) return Fail(SCAN_ELEMENT_NOT_CLOSED, word);
    // array() is an empty array: the target becomes an empty STRUCTURE.
    ClearValue(target, true);
    MakeStructure(target, true);
    const char* p;
    // The search starts at the word, so "array (" with a space is accepted too. The target is
    // already an empty structure at this point and stays one if there is no '('.
    if (FindChar(word, end, '(', &p) != 0) return Fail(SCAN_END_OF_TEXT, end);
    ++p;
    std::u16string label;
    for (;;) {
        const char *ts, *te;
        uint32_t status = ScanToken(p, end, &te, &ts, nullptr);
        if (status) return Fail(status, status == SCAN_END_OF_TEXT ? end : p);
        // Accepts both array() and a trailing comma, as in array(1, 2,), because the loop comes
        // back here after each comma.
        if (Single(ts, te, ')')) {
            *out = te;
            return 0;
        }
        TVariable* element = nullptr;
        // Stays null while the element has no key; it then decides between a keyed and an appended
        // element and between the two ways to read the value.
        const char* valueAt = nullptr;
        const char* after;
        if (*ts == '"' || *ts == '\'') {
            const char* quoteEnd;
            // A quoted string may be a key or a value, which is known only when the text behind it
            // has been looked at. Without an arrow the result is dropped and FromToken reads the
            // string again from ts.
            if ((status = Quoted(ts, &quoteEnd)) != 0) return status;
            if (Arrow(quoteEnd, end, &after)) {
                // The key is copied from scratch into label before the value is read, since a
                // quoted value would overwrite scratch.
                label.clear();
                Utf8ToUnits(reinterpret_cast<const unsigned char*>(scratch.data()), static_cast<int64_t>(scratch.size()),
                            &label);
                const size_t nul = label.find(u'\0');
                if (nul != std::u16string::npos) label.resize(nul);
                element = Reused(engine, LabelledElement(engine, target, label.c_str()));
                valueAt = after;
            }
        } else if (IsIntegerAhead(ts, end, nullptr, false)) {
            int64_t index = 0;
            const char* digitsEnd;
            // In array(5 => 'x') the 5 is a key; in array(5) no arrow follows, valueAt stays null,
            // and the number is read again as a value.
            if (ReadInt64(ts, end, &digitsEnd, &index) == 0 && Arrow(digitsEnd, end, &after)) {
                element = KeyedElement(engine, target, index);
                valueAt = after;
            }
        }
        if (!valueAt) element = AppendedElement(target);
        if (!element) return Fail(VALUE_NO_MEMORY, ts);
        // A keyed value needs a fresh scan behind the arrow. An unkeyed one starts with the token
        // already in ts and te.
        status = valueAt ? Value(valueAt, &p, element, depth + 1) : FromToken(ts, te, &p, element, depth + 1);
        if (status) return status;
        if ((status = ScanToken(p, end, &te, &ts, nullptr)) != 0) return Fail(status, status == SCAN_END_OF_TEXT ? end : p);
        if (Single(ts, te, ')')) {
            *out = te;
            return 0;
        }
        if (!Single(ts, te, ',')) return Fail(SCAN_ELEMENT_NOT_CLOSED, ts);
        p = te;
    }
}

// --- writing ---

class PhpWriter {
public:
    PhpWriter(TextOut<char>* out, const DateOptions& options) : out_(out), options_(options) {}
    // Set when a structure lies deeper than the limit. Elements then stops at its next check, and
    // WritePHPArray passes the flag to FinishText.
    bool tooDeep = false;
    void Value(const TVariable* v, int depth, bool labelled);

private:
    void Quoted(const char* s, size_t n) {
        out_->Put('\'');
        const char* run = s;
        for (const char* p = s; p < s + n; ++p) {
            if (*p != '\\' && *p != '\'') continue;
            out_->Put(run, static_cast<size_t>(p - run));
            out_->Put('\\');
            run = p;
        }
        out_->Put(run, static_cast<size_t>(s + n - run));
        out_->Put('\'');
    }
    void QuotedUnits(const char16_t* s, int64_t n) {
        std::string bytes;
        UnitsToUtf8(s, n, &bytes);
        Quoted(bytes.data(), bytes.size());
    }
    void Digits(int64_t x) {
        // The longest number, -9223372036854775808, takes 20 characters.
        char text[24];
        out_->PutAscii(text, SignedDigits(x, text));
    }
    // first and next are pointers because one walk over the index tree shares them: what the left
    // subtree wrote decides the line break and key of the element after it.
    void Elements(const TVariable* e, int depth, bool multi, bool firstInline, bool* first, int64_t* next);
    TextOut<char>* out_;
    // Held by value because the constructor is given a temporary, which is gone before writing
    // starts. out_ is merely borrowed and must outlive the writer.
    DateOptions options_;
};

void PhpWriter::Value(const TVariable* v, int depth, bool labelled) {
    if (KindOf(v->type) == TVariable::STRUCTURE) {
        const TVariable* root = IndexRoot(v);
        if (!root) return out_->PutAscii("array()", 7);
        if (TooDeep(depth)) {
            tooDeep = true;
            return;
        }
        // One element per line for nested or longer structures. length is the next free index and
        // not a count, so a few elements at high indexes also choose this layout.
        const bool multi = v->length > 5 || ContainsStructure(root);
        out_->PutAscii(" array ( ", 9);
        bool first = true;
        int64_t next = 0;
        Elements(root, depth, multi, !labelled, &first, &next);
        if (multi) {
            // Each element leaves ", " behind it. The multi-line form keeps the comma, which the
            // reader accepts before ')'. The one-line form drops both characters: " array ( 1, 2,
            // " becomes " array ( 1, 2)".
            out_->Unput(1); // the space behind the last comma becomes a line break
            out_->Put('\n');
            out_->Repeat('\t', depth);
        } else {
            out_->Unput(2);
        }
        return out_->Put(')');
    }
    switch (v->type) {
    case TVariable::BOOLEAN: return out_->PutAscii(v->value.boolean ? "true" : "false");
    case TVariable::INTEGER: return Digits(v->value.integer);
    case TVariable::DECIMAL: {
        const double x = v->value.decimal;
        // NAN, INF and -INF are spelled as ArrayReader::FromToken recognises them, so they read
        // back as decimals.
        if (std::isnan(x)) return out_->PutAscii("NAN", 3);
        if (std::isinf(x)) return out_->PutAscii(x < 0 ? "-INF" : "INF");
        char text[40];
        return out_->PutAscii(text, ShortestDecimal(x, text));
    }
    case TVariable::ASTRING: {
        const size_t n = static_cast<size_t>(AnsiTextLength(v));
        return Quoted(v->value.text, n);
    }
    case TVariable::WSTRING: {
        const int64_t n = WideTextLength(v);
        return QuotedUnits(v->value.wideText, n);
    }
    case TVariable::BSTRING: {
        // Bytes are written as a list of numbers: 1 and 255 give array(1,255), which reads back as
        // a structure of integers. A null pointer gives array().
        out_->PutAscii("array(", 6);
        for (int64_t i = 0; v->value.bytes && i < v->length; ++i) {
            if (i) out_->Put(',');
            Digits(v->value.bytes[i]);
        }
        return out_->Put(')');
    }
    case TVariable::DATE: {
        // Dates and times are written as quoted text in the format from the options, so the reader
        // returns them as strings.
        const std::string text = DateText(v->value.day, options_.dateFormat);
        return Quoted(text.data(), text.size());
    }
    case TVariable::UTC_TIME: {
        const std::string text = TimeText(v->value.bits, options_.timeFormat, options_.zone);
        return Quoted(text.data(), text.size());
    }
    default: return out_->PutAscii("null", 4);
    }
}

// In index order.  `next` is PHP's automatic index (the last integer key + 1, or -1 when that
// key was negative): an unlabelled element at another index gets its index as key.
void PhpWriter::Elements(const TVariable* e, int depth, bool multi, bool firstInline, bool* first, int64_t* next) {
    // Left subtree, element, right subtree gives ascending index order, on which the omission of
    // keys depends.
    if (e->indexLeft) Elements(e->indexLeft, depth, multi, firstInline, first, next);
    if (tooDeep || StopDue()) return; // a stop leaves the text incomplete
    if (multi && !(*first && firstInline)) {
        out_->Put('\n');
        out_->Repeat('\t', depth + 1);
    }
    *first = false;
    if (e->label) {
        QuotedUnits(e->label, static_cast<int64_t>(crt::wcslen(e->label)));
        out_->PutAscii(" => ", 4);
        // A reader of the text may give the labelled element an index of its own: the next
        // unlabelled element is written with its key.
        *next = -1;
    } else {
        // PHP versions differ on the index that follows a negative key: such an element and the
        // one after it are written with their keys.
        if (e->index != *next || e->index < 0) {
            // Example: indexes 0, 1, 5, 6 are written as a, b, 5 => c, d. For -3, -2, 0 all three
            // get keys, as next is -1 after a negative index. INT64_MAX is kept as it is because
            // adding 1 would overflow.
            Digits(e->index);
            out_->PutAscii(" => ", 4);
        }
        *next = e->index < 0 ? -1 : e->index == INT64_MAX ? INT64_MAX : e->index + 1;
    }
    Value(e, depth + 1, e->label != nullptr);
    out_->PutAscii(", ", 2);
    if (e->indexRight) Elements(e->indexRight, depth, multi, firstInline, first, next);
}

// Computes the room for the text before writing, so it must follow each change to PhpWriter. A
// string may double through escapes and has two quotes; a UTF-16 unit takes at most 3 UTF-8 bytes;
// a byte takes up to 4 characters, as in "255,".
int64_t Measure(const TVariable* v, int depth) {
    if (KindOf(v->type) != TVariable::STRUCTURE) {
        switch (v->type) {
        case TVariable::ASTRING: return v->length * 2 + 2;
        case TVariable::WSTRING: return v->length / 2 * 6 + 2;
        case TVariable::BSTRING: return 4 * v->length + 12;
        case TVariable::DATE:
        case TVariable::UTC_TIME: return 256;
        default: return 40;
        }
    }
    // Stops at the same depth as the writer, which also bounds this recursion.
    if (TooDeep(depth)) return 16;
    // Covers " array ( " (9), a line break, depth tabs and ')': 11 + depth.
    int64_t n = 16 + depth;
    ForEachElement(v, [&](const TVariable* e) {
        // Covers a line break, depth + 1 tabs, an index of up to 20 characters, " => " and ", ":
        // 28 + depth. A label is added at 6 per unit, and its quotes fit in the reserve.
        n += depth + 32 + (e->label ? static_cast<int64_t>(crt::wcslen(e->label)) * 6 : 0) + Measure(e, depth + 1);
    });
    return n;
}

} // namespace

// Reads one value and does not look at what follows it; *outEnd tells the caller where to go on. A
// null endBytes means that the text ends at its NUL. documentStart lets an error be located in a
// larger text that contains this one.
uint32_t ParsePHPSerialize(EngineContext* engine, const unsigned char* startBytes, const unsigned char* endBytes,
                           const unsigned char** outEnd, TVariable* target, char16_t** errorText,
                           const unsigned char* documentStart) {
    if (!startBytes || !target) return VALUE_INVALID_PARAMETER;
    const char* start = reinterpret_cast<const char*>(startBytes);
    const char* end = endBytes ? reinterpret_cast<const char*>(endBytes) : start + std::strlen(start);
    const char* document = documentStart ? reinterpret_cast<const char*>(documentStart) : start;
    SerializeReader reader{engine, start, end, nullptr, true};
    const char* stop = start;
    const uint32_t status = reader.Value(start, &stop, target, 0);
    if (status) {
        // The same position goes to *outEnd and into the message, so both name one place.
        const char* at = reader.failedAt ? reader.failedAt : start;
        if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(at);
        StoreParseError(errorText, status, document, at, end, reader.firstToken ? start : at, 50);
        return status;
    }
    if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(stop);
    return 0;
}

// Works like ParsePHPSerialize for array literals. The outermost value need not be an array: a
// lone number, string or keyword is read as well.
uint32_t ParsePHPArray(EngineContext* engine, const unsigned char* startBytes, const unsigned char* endBytes,
                       const unsigned char** outEnd, TVariable* target, char16_t** errorText) {
    if (!startBytes || !target) return VALUE_INVALID_PARAMETER;
    const char* start = reinterpret_cast<const char*>(startBytes);
    const char* end = endBytes ? reinterpret_cast<const char*>(endBytes) : start + std::strlen(start);
    ArrayReader reader{engine, start, end, nullptr, {}};
    const char* stop = start;
    const uint32_t status = reader.Value(start, &stop, target, 0);
    if (status) {
        const char* at = reader.failedAt ? reader.failedAt : start;
        if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(at);
        // A failure at the very end has no text left behind it, so the start of the text is passed
        // in its place.
        StoreParseError(errorText, status, start, at, end, at >= end ? start : at, 50);
        return status;
    }
    if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(stop);
    return 0;
}

uint32_t WritePHPArray(const TVariable* value, TVariable* options, unsigned char** buffer, int64_t* capacity,
                       int64_t* length) {
    if (!value || !buffer || !capacity) return VALUE_INVALID_PARAMETER;
    // The caller's buffer is handed to out together with the measured size, and *buffer is
    // cleared, so that the pointer is not held in two places while writing. FinishText receives
    // buffer, capacity and length to report the result.
    TextOut<char> out(*buffer, *capacity, Measure(value, 0));
    *buffer = nullptr;
    PhpWriter writer(&out, ReadDateOptions(options));
    writer.Value(value, 0, value->label != nullptr);
    return FinishText(&out, writer.tooDeep, buffer, capacity, length);
}
