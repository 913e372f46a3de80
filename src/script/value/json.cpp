// JSON reader and writer (see json.h).
#include "script/value/json.h"

#include "script/value/element_tree.h"
#include "script/value/scanner.h"
#include "script/value/text_format.h"

#include "platform/crt.h"

#include <cmath>
#include <string>

using namespace value;

namespace {

// --- reading ---

inline bool Single(const char* ts, const char* te, char c) {
    return te - ts == 1 && *ts == c;
}
inline bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
inline bool WordAnyCase(const char* ts, const char* te, const char* word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(te - ts) != n) return false;
    // Clearing bit 0x20 turns an ASCII letter into its capital, so the word has to be given in
    // capitals: 't' (0x74) and 'T' (0x54) both compare as 0x54.
    for (size_t i = 0; i < n; ++i)
        if ((ts[i] & ~0x20) != word[i]) return false;
    return true;
}

// Recursive descent over the text. The position is not a member: a method takes the place to begin
// at and reports through *out where reading goes on. A failure is recorded once, by Fail at the
// place where it was noticed; the callers above hand the code on without calling Fail again, so
// failedAt keeps the innermost place.
struct JsonReader {
    EngineContext* engine;
    const char* start;
    const char* end;
    const char* document;
    const char* failedAt;
    bool firstToken; // the failure lies in the first token of the text
    // Holds the last string that had escapes. The next such string overwrites it, so its bytes
    // must be used or copied before reading goes on.
    std::string scratch;

    uint32_t Fail(uint32_t code, const char* at) {
        failedAt = at;
        return code;
    }
    uint32_t Token(const char* p, const char** ts, const char** te) { return ScanToken(p, end, te, ts, nullptr); }

    uint32_t Value(const char* p, const char** out, TVariable* target, int depth);
    uint32_t FromToken(const char* ts, const char* te, const char** out, TVariable* target, int depth);
    uint32_t Object(const char* open, const char** out, TVariable* target, int depth);
    uint32_t Array(const char* open, const char** out, TVariable* target, int depth);
    uint32_t String(const char* quote, const char** out, const char** bytes, int64_t* length);
    uint32_t Number(const char* ts, const char** out, TVariable* target);
};

uint32_t JsonReader::Value(const char* p, const char** out, TVariable* target, int depth) {
    const char *ts, *te;
    const uint32_t status = Token(p, &ts, &te);
    // Running out of text is no error at this level. Inside an object a missing value is still
    // caught: after {"a": Object asks for the next token and fails with SCAN_END_OF_TEXT.
    if (status == SCAN_END_OF_TEXT) {
        *out = end;
        return 0;
    }
    if (status) return Fail(status, p);
    return FromToken(ts, te, out, target, depth);
}

// A quoted string at `quote`: its bytes with the escapes resolved (in `scratch` when there were
// escapes); a \u0000 escape stays a NUL byte inside the string.
uint32_t JsonReader::String(const char* quote, const char** out, const char** bytes, int64_t* length) {
    const char q = *quote;
    bool escapes = false;
    const char* p = quote + 1;
    for (; p < end && *p != q; ++p) {
        // A backslash takes the next character with it, so the inner quote of "a\"b" does not end
        // the string. A backslash as the very last character leaves p at end and counts as an
        // unclosed string.
        if (*p == '\\') {
            escapes = true;
            if (++p == end) break;
        }
    }
    if (p >= end) return Fail(SCAN_END_OF_TEXT, quote);
    *out = p + 1;
    // Without escapes the result points straight into the source text. There the closing quote,
    // not a NUL, stands behind the bytes, so callers must go by *length.
    if (!escapes) {
        *bytes = quote + 1;
        *length = p - (quote + 1);
    } else {
        if (const uint32_t status = ResolveEscapes(quote + 1, p, &scratch, false)) return Fail(status, quote);
        *bytes = scratch.data();
        *length = static_cast<int64_t>(scratch.size());
    }
    return 0;
}

uint32_t JsonReader::Number(const char* ts, const char** out, TVariable* target) {
    const uint32_t status = ReadNumberText(ts, end, out, target);
    return status ? Fail(status, ts) : 0;
}

uint32_t JsonReader::FromToken(const char* ts, const char* te, const char** out, TVariable* target, int depth) {
    if (Single(ts, te, '{')) return Object(ts, out, target, depth);
    if (Single(ts, te, '[')) return Array(ts, out, target, depth);
    firstToken = false;
    // The comparison is exact: NULL in capitals falls through to the unquoted word below and
    // becomes an ASTRING. Since the target is not touched, an element that should end up as NONE
    // must hold nothing before this.
    if (te - ts == 4 && std::memcmp(ts, "null", 4) == 0) {
        *out = te;
        return 0;
    }
    // Reading starts again at the first character instead of using the token, so ReadNumberText
    // alone decides how far the number extends.
    if (*ts == '-' || *ts == '.' || IsDigit(*ts)) return Number(ts, out, target);
    if (WordAnyCase(ts, te, "TRUE") || WordAnyCase(ts, te, "FALSE")) {
        ClearValue(target, true);
        target->type = TVariable::BOOLEAN;
        target->value.boolean = te - ts == 4;
        *out = te;
        return 0;
    }
    const char* bytes;
    int64_t length;
    if (*ts == '"' || *ts == '\'') {
        if (const uint32_t status = String(ts, out, &bytes, &length)) return status;
    } else {
        // An unquoted word: its characters up to the next white space or ',', ']', '}', ':'.
        const char* ve = WordEnd(ts, end, ":,]}");
        if (ve == ts) return Fail(SCAN_BAD_STRING_CHAR, ts); // a bracket or separator out of place
        bytes = ts;
        length = ve - ts;
        *out = ve;
    }
    // The old value is dropped only now, so a string that failed above has left the target
    // unchanged.
    ClearValue(target, true);
    StoreData(target, TVariable::ASTRING, bytes, length, true);
    return 0;
}

uint32_t JsonReader::Object(const char* open, const char** out, TVariable* target, int depth) {
    // Checked before MakeStructure, so a bracket that is too deep leaves its target as it was. The
    // depth starts at 0 in ParseJSON and grows by one with each nested value.
    if (TooDeep(depth)) return Fail(SCAN_BAD_STRING_CHAR, open);
    firstToken = false;
    MakeStructure(target, true);
    std::u16string label;
    const char* p = open + 1;
    for (;;) {
        const char *ts, *te;
        uint32_t status = Token(p, &ts, &te);
        if (status) return Fail(status, status == SCAN_END_OF_TEXT ? end : p);
        // Tested at the start of each round, so an empty object ends here, and so does one with a
        // comma before the brace: {"a":1,} has one element.
        if (Single(ts, te, '}')) {
            *out = te;
            return 0;
        }
        if (*ts != '"' && *ts != '\'') return Fail(SCAN_BAD_STRING_CHAR, ts);
        const char* bytes;
        int64_t length;
        if ((status = String(ts, &p, &bytes, &length)) != 0) return status;
        label.clear();
        Utf8ToUnits(reinterpret_cast<const unsigned char*>(bytes), length, &label);
        const char *cs, *ce;
        if (Token(p, &cs, &ce) != 0 || !Single(cs, ce, ':')) return Fail(SCAN_BAD_STRING_CHAR, p);
        // Must be asked before LabelledElement, which returns an element in either case. An
        // element found here still holds the earlier value, and a null would not replace it:
        // without the release below, {"a":1,"a":null} would keep 1.
        const bool existed = FindElementByLabel(LabelRoot(target), label.c_str()) != nullptr;
        TVariable* element = LabelledElement(engine, target, label.c_str());
        if (!element) return Fail(VALUE_NO_MEMORY, ts);
        if (existed) {
            // The last of the members with one name wins.
            if (engine) ReleaseVariable(engine, element, false);
            else ClearValue(element, true), element->type = TVariable::NONE;
        }
        if ((status = Value(ce, &p, element, depth + 1)) != 0) return status;
        if ((status = Token(p, &ts, &te)) != 0) return Fail(status, status == SCAN_END_OF_TEXT ? end : p);
        if (Single(ts, te, '}')) {
            *out = te;
            return 0;
        }
        if (!Single(ts, te, ',')) return Fail(SCAN_BAD_STRING_CHAR, ts);
        p = te;
    }
}

uint32_t JsonReader::Array(const char* open, const char** out, TVariable* target, int depth) {
    if (TooDeep(depth)) return Fail(SCAN_BAD_STRING_CHAR, open);
    firstToken = false;
    MakeStructure(target, true);
    const char* p = open + 1;
    // The counter is the index of the next element. [1,2,] gives the elements 0 and 1, because the
    // bracket is seen before a third one is made. In [,1] the comma reaches FromToken and fails
    // there as a word without characters.
    for (int64_t counter = 0;; ++counter) {
        const char *ts, *te;
        uint32_t status = Token(p, &ts, &te);
        if (status) return Fail(status, status == SCAN_END_OF_TEXT ? end : p);
        if (Single(ts, te, ']')) {
            *out = te;
            return 0;
        }
        TVariable* element = IndexedElement(target, counter);
        if (!element) return Fail(VALUE_NO_MEMORY, ts);
        if ((status = FromToken(ts, te, &p, element, depth + 1)) != 0) return status;
        if ((status = Token(p, &ts, &te)) != 0) return Fail(status, status == SCAN_END_OF_TEXT ? end : p);
        if (Single(ts, te, ']')) {
            *out = te;
            return 0;
        }
        if (!Single(ts, te, ',')) return Fail(SCAN_BAD_STRING_CHAR, ts);
        p = te;
    }
}

// --- writing ---

// Bytes that a JSON string needs escaped.
struct EscapeTable {
    // Indexed by the byte as unsigned char. Bytes from 0x80 on stay false, so UTF-8 sequences pass
    // unchanged.
    bool escape[256];
    constexpr EscapeTable() : escape() {
        for (int c = 0; c < 0x20; ++c) escape[c] = true;
        escape[static_cast<unsigned char>('"')] = true;
        escape[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr EscapeTable kEscape;

// Writes by recursion: Value handles one value and Elements walks the index tree of a structure,
// calling Value again. Once tooDeep is set, Elements starts no further element, and WriteJSON
// hands the flag to FinishText after the walk.
class JsonWriter {
public:
    JsonWriter(TextOut<char>* out, const DateOptions& options) : out_(out), options_(options) {}
    bool tooDeep = false;

    void Value(const TVariable* v, int depth);

private:
    void Bytes(const char* s, int64_t n);
    void Units(const char16_t* s, int64_t n);
    void Escaped(unsigned char c);
    void Elements(const TVariable* e, int depth, bool keys);
    void Digits(int64_t x) {
        char text[24];
        out_->PutAscii(text, SignedDigits(x, text));
    }
    TextOut<char>* out_;
    DateOptions options_;
};

void JsonWriter::Escaped(unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    char e[6] = {'\\', 0, 0, 0, 0, 0};
    switch (c) {
    case '"': e[1] = '"'; break;
    case '\\': e[1] = '\\'; break;
    case '\b': e[1] = 'b'; break;
    case '\f': e[1] = 'f'; break;
    case '\n': e[1] = 'n'; break;
    case '\r': e[1] = 'r'; break;
    case '\t': e[1] = 't'; break;
    default:
        out_->PutAscii("\\u00", 4);
        out_->Put(hex[c >> 4]);
        out_->Put(hex[c & 15]);
        return;
    }
    out_->Put(e, 2);
}

void JsonWriter::Bytes(const char* s, int64_t n) {
    out_->Put('"');
    // Characters that need no escape are gathered into a run and put in one go: for a"b the run a
    // goes out, then the escaped quote, then the run b.
    const char* run = s;
    for (const char* p = s; p < s + n; ++p) {
        if (!kEscape.escape[static_cast<unsigned char>(*p)]) continue;
        out_->Put(run, static_cast<size_t>(p - run));
        Escaped(static_cast<unsigned char>(*p));
        run = p + 1;
    }
    out_->Put(run, static_cast<size_t>(s + n - run));
    out_->Put('"');
}

// UTF-16 text as UTF-8; a lone surrogate as a \u escape (valid JSON, and read back as itself).
void JsonWriter::Units(const char16_t* s, int64_t n) {
    out_->Put('"');
    for (int64_t i = 0; i < n; ++i) {
        const char16_t c = s[i];
        if (c < 0x80) {
            if (kEscape.escape[c]) Escaped(static_cast<unsigned char>(c));
            else out_->Put(static_cast<char>(c));
            continue;
        }
        const bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
        // The two halves of a pair form one code point and must be converted together: D83D DE00
        // becomes four UTF-8 bytes. The extra ++i passes the second half, which would otherwise be
        // taken for a lone surrogate.
        if (high && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            AppendUnitsAsUtf8(s + i, 2, out_);
            ++i;
        } else if (high || low) {
            char text[8];
            crt::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(c));
            out_->PutAscii(text, 6);
        } else {
            AppendUnitsAsUtf8(s + i, 1, out_);
        }
    }
    out_->Put('"');
}

void JsonWriter::Value(const TVariable* v, int depth) {
    if (KindOf(v->type) == TVariable::STRUCTURE) {
        const TVariable* root = IndexRoot(v);
        // Answered before the depth check, so an empty structure at the depth limit is still
        // written. Only structures with elements go on to the Unput below.
        if (!root) return out_->PutAscii("[]", 2);
        if (TooDeep(depth)) {
            tooDeep = true;
            return;
        }
        // One labelled element is enough to make the whole structure an object: x at index 0 and
        // an unlabelled value at index 1 give {"x": 5, "1": 6}.
        const bool keys = LabelRoot(v) != nullptr;
        out_->Put(keys ? '{' : '[');
        Elements(root, depth + 1, keys);
        out_->Unput(2); // ", " behind the last element
        out_->Put(keys ? '}' : ']');
        return;
    }
    switch (v->type) {
    case TVariable::BOOLEAN: return out_->PutAscii(v->value.boolean ? "true" : "false");
    case TVariable::INTEGER: return Digits(v->value.integer);
    case TVariable::DECIMAL: {
        if (!std::isfinite(v->value.decimal)) return out_->PutAscii("null", 4);
        char text[40];
        return out_->PutAscii(text, ShortestDecimal(v->value.decimal, text));
    }
    case TVariable::ASTRING: {
        const int64_t n = AnsiTextLength(v);
        return Bytes(v->value.text, n);
    }
    case TVariable::WSTRING: {
        int64_t n = 0;
        // The length counts bytes. The text ends at its first NUL unit or after length / 2 units,
        // whichever comes first.
        const int64_t units = v->length / 2;
        while (v->value.wideText && n < units && v->value.wideText[n]) ++n;
        return Units(v->value.wideText, n);
    }
    case TVariable::BSTRING: {
        out_->Put('[');
        for (int64_t i = 0; v->value.bytes && i < v->length; ++i) {
            if (i) out_->Put(',');
            Digits(v->value.bytes[i]);
        }
        return out_->Put(']');
    }
    case TVariable::DATE: {
        const std::string text = DateText(v->value.day, options_.dateFormat);
        return Bytes(text.data(), static_cast<int64_t>(text.size()));
    }
    case TVariable::UTC_TIME: {
        const std::string text = TimeText(v->value.bits, options_.timeFormat ? options_.timeFormat : u"yyyy-MM-ddTHH:mm:ssPP",
                                          options_.zone ? options_.zone : u"UTC");
        return Bytes(text.data(), static_cast<int64_t>(text.size()));
    }
    default: return out_->PutAscii("null", 4);
    }
}

// Left subtree, element, right subtree: this yields ascending indexes. The depth is that of the
// structure's elements and does not grow with the levels of the tree.
void JsonWriter::Elements(const TVariable* e, int depth, bool keys) {
    if (e->indexLeft) Elements(e->indexLeft, depth, keys);
    if (tooDeep || StopDue()) return; // a stop leaves the text incomplete
    if (keys) {
        if (e->label) {
            Units(e->label, static_cast<int64_t>(crt::wcslen(e->label)));
        } else {
            out_->Put('"');
            Digits(e->index);
            out_->Put('"');
        }
        out_->PutAscii(": ", 2);
    }
    Value(e, depth);
    out_->PutAscii(", ", 2);
    if (e->indexRight) Elements(e->indexRight, depth, keys);
}

// A bound of the text: per element 12 and its label's UTF-8, per kind the longest form.
int64_t Measure(const TVariable* v, int depth) {
    int64_t n = 0;
    if (KindOf(v->type) == TVariable::STRUCTURE) {
        if (TooDeep(depth)) return 16;
        n = 15;
        ForEachElement(v, [&](const TVariable* e) {
            n += 12 + 24 + (e->label ? static_cast<int64_t>(crt::wcslen(e->label)) * 6 : 0) + Measure(e, depth + 1);
        });
        return n;
    }
    switch (v->type) {
    case TVariable::BOOLEAN: return 5;
    case TVariable::INTEGER: return 32;
    case TVariable::DECIMAL: return 40;
    case TVariable::ASTRING: {
        n = 2;
        for (int64_t i = 0; v->value.text && i < v->length; ++i)
            n += kEscape.escape[static_cast<unsigned char>(v->value.text[i])] ? 6 : 1;
        return n;
    }
    case TVariable::WSTRING: return v->length / 2 * 6 + 2;
    // A byte takes at most three digits and a comma: two bytes give at most [255,255], 9
    // characters, against a bound of 20.
    case TVariable::BSTRING: return 4 * v->length + 12;
    case TVariable::DATE:
    case TVariable::UTC_TIME: return 256;
    default: return 4;
    }
}

} // namespace

uint32_t ParseJSON(EngineContext* engine, const unsigned char* startBytes, const unsigned char* endBytes,
                   const unsigned char** outEnd, TVariable* target, char16_t** errorText,
                   const unsigned char* documentStart) {
    if (!startBytes || !target) return VALUE_INVALID_PARAMETER;
    const char* start = reinterpret_cast<const char*>(startBytes);
    const char* end = endBytes ? reinterpret_cast<const char*>(endBytes) : start + std::strlen(start);
    const char* document = documentStart ? reinterpret_cast<const char*>(documentStart) : start;
    JsonReader reader{engine, start, end, document, nullptr, true, {}};
    const char* stop = start;
    // One value is read and the text behind it is not looked at: for "[1] x" the call succeeds
    // with *outEnd behind the bracket, and the caller has to judge the rest.
    const uint32_t status = reader.Value(start, &stop, target, 0);
    if (status) {
        const char* at = reader.failedAt ? reader.failedAt : start;
        if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(at);
        // When even the first token could not be scanned, the message quotes from the start of the
        // text. Otherwise it quotes from 10 characters before the failure, or from the document's
        // start if that is nearer.
        if (reader.firstToken) {
            StoreParseError(errorText, status, document, at, end, start, 50);
        } else {
            const char* excerpt = at - document > 10 ? at - 10 : document;
            StoreParseError(errorText, status, document, at, end, excerpt, 100);
        }
        return status;
    }
    if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(stop);
    return 0;
}

uint32_t WriteJSON(const TVariable* value, TVariable* options, unsigned char** buffer, int64_t* capacity,
                   int64_t* length) {
    if (!value || !buffer || !capacity) return VALUE_INVALID_PARAMETER;
    // The bound is measured first so that the output begins with enough room. The caller's pointer
    // is emptied because out now works with that memory; FinishText sets it again.
    TextOut<char> out(*buffer, *capacity, Measure(value, 0));
    *buffer = nullptr;
    JsonWriter writer(&out, ReadDateOptions(options));
    writer.Value(value, 0);
    return FinishText(&out, writer.tooDeep, buffer, capacity, length);
}
