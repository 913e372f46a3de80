// CSV reader and writer (see csv.h).
#include "script/value/csv.h"

#include "script/value/element_tree.h"
#include "script/value/scanner.h"
#include "script/value/text_format.h"

#include "platform/crt.h"

#include <string>
#include <string_view>
#include <vector>

using namespace value;

namespace {

constexpr uint32_t CSV_BAD_OPTION = 35; // ERROR_INVALID_PARAMETER-like: an option of the wrong kind

// A NUL counts as blank, so NULs after a number do not turn the field into text.
inline bool Blank(char c) {
    return IsSpaceAt(&c) || c == 0;
}

const char* SkipBlanks(const char* p, const char* e) {
    while (p < e && Blank(*p)) ++p;
    return p;
}

// What the reader makes of an unquoted field [p, e) (CR already cut off): NONE, DECIMAL,
// INTEGER, BOOLEAN or ASTRING.  The number or Boolean goes to `typed` when given.
uint32_t FieldKind(const char* p, const char* e, TVariable* typed) {
    // Nothing between two separators means no value. An empty text is a different thing and must
    // be written as "" to survive, which CsvWriter::Text takes care of.
    if (p == e) return TVariable::NONE;
    // Setting bit 0x20 folds the case, so "NULL" and "Null" match too. The length must be exactly
    // 4: "null" with a blank after it is text.
    if (e - p == 4 && (p[0] | 0x20) == 'n' && (p[1] | 0x20) == 'u' && (p[2] | 0x20) == 'l' && (p[3] | 0x20) == 'l')
        return TVariable::NONE;
    const char* s = SkipBlanks(p, e);
    if (s == e) return TVariable::ASTRING; // blanks stay text
    const char c = *s;
    const char* stop = nullptr;
    // Only a digit, '-' or '.' can open a number, so "+5" stays text.
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') {
        double d;
        // The decimal form is tried before the integer form. Either one counts only if blanks
        // alone follow it up to the end of the field, so "12 apples" is text.
        if (IsDecimalAhead(s, e) && ReadDecimal(s, e, &stop, &d) == 0 && SkipBlanks(stop, e) == e) {
            if (typed) typed->type = TVariable::DECIMAL, typed->value.decimal = d;
            return TVariable::DECIMAL;
        }
        int64_t n;
        // A number too large for 64 bits stays text, which keeps its digits instead of clamping
        // them.
        if (IsIntegerAhead(s, e, nullptr, false) && ReadInt64(s, e, &stop, &n) == 0 && SkipBlanks(stop, e) == e &&
            !IntegerSaturated(s, stop, n)) {
            if (typed) typed->type = TVariable::INTEGER, typed->value.integer = n;
            return TVariable::INTEGER;
        }
        return TVariable::ASTRING;
    }
    // The first letter only picks the candidates; a longer word such as "trueish" is not used up
    // by a Boolean and ends as text.
    if ((c | 0x20) == 't' || (c | 0x20) == 'f') {
        bool b;
        if (ReadBoolean(s, e, &stop, &b) == 0 && SkipBlanks(stop, e) == e) {
            if (typed) typed->type = TVariable::BOOLEAN, typed->value.boolean = b;
            return TVariable::BOOLEAN;
        }
    }
    return TVariable::ASTRING;
}

// Whether the unquoted field [p, e) holds blanks only and a separator that is no white space
// (the default comma) ends it at `stop`: the decimal reader, which skips white space, then takes
// the field as a text without digits, the number 0.  Ended by a line break or by the end of the
// text the blanks stay text, since the reader would skip past the field's end.
bool BlanksEndedByMark(const char* p, const char* e, const char* stop, const char* end) {
    // With the default separators the middle field of "a,  ,b" gives true, while the last field of
    // "a,  " gives false because stop is the end.
    return p < e && SkipBlanks(p, e) == e && stop < end && !Blank(*stop);
}

// --- reading ---

// One separator byte from an option element; 35 for a kind without one.
uint32_t SeparatorByte(const TVariable* e, bool row, char* out) {
    switch (e->type) {
    case TVariable::WSTRING: {
        const char16_t* w = e->value.wideText;
        // Only the first unit counts, so u"; " separates at ';'. length is in bytes, hence 2 for
        // one unit. A missing or empty text makes NUL the separator.
        const char16_t c = w && e->length >= 2 ? w[0] : 0;
        // The reader compares single bytes, so a unit above 0xFF cannot serve as separator.
        if (c > 0xFF) return CSV_BAD_OPTION;
        *out = row && c == '\r' && e->length >= 4 && w[1] == '\n' ? '\n' : static_cast<char>(c);
        return 0;
    }
    case TVariable::ASTRING: {
        const char* t = e->value.text;
        const char c = t && e->length >= 1 ? t[0] : 0;
        *out = row && c == '\r' && e->length >= 2 && t[1] == '\n' ? '\n' : c;
        return 0;
    }
    // Only the low byte is used: 9 selects the tab, and so would 0x109.
    case TVariable::INTEGER: *out = static_cast<char>(e->value.integer & 0xFF); return 0;
    default: return CSV_BAD_OPTION;
    }
}

// Holds the state of one parse. ParseCSV calls Options first, then Header unless the options name
// the fields, then Rows, which calls Field for every cell. The methods take a position and hand
// back the next one, while the separators and column names stay here. The text is borrowed and
// must outlive the reader.
struct CsvReader {
    EngineContext* engine = nullptr;
    const char* start = nullptr;
    const char* end = nullptr;
    char fieldSep = ',';
    char rowSep = '\n';
    // Set by Fail only. It stays null when Options fails, and ParseCSV then reports the start of
    // the text.
    const char* failedAt = nullptr;
    // names and named run in parallel, one entry per column, and must grow together. Where named
    // is false, the column's fields are stored by index and not under a label.
    std::vector<std::u16string> names;
    std::vector<bool> named;
    // Holds the unescaped content of the last quoted field; the next one with escapes overwrites
    // it, so callers use the content at once.
    std::string scratch;

    uint32_t Fail(uint32_t code, const char* at) {
        failedAt = at;
        return code;
    }
    uint32_t Options(TVariable* options);
    // The end of an unquoted field at p: the next separator or the end.
    const char* FieldEnd(const char* p) const {
        while (p < end && *p != fieldSep && *p != rowSep) ++p;
        return p;
    }
    // The field's last byte when a CR stands before a line feed (or the end).
    const char* CutCR(const char* p, const char* fe) const {
        // With another row separator a CR is ordinary content and is kept.
        return rowSep == '\n' && fe > p && fe[-1] == '\r' ? fe - 1 : fe;
    }
    uint32_t Quoted(const char* q, const char** content, int64_t* length, const char** after);
    uint32_t Header(const char* p, const char** out);
    uint32_t Rows(const char* p, TVariable* target);
    uint32_t Field(const char* p, TVariable* element, const char** out);
};

uint32_t CsvReader::Options(TVariable* options) {
    // Without an options structure the comma and the line feed stay in force. WriteCSV, by
    // contrast, takes a plain option value as its field separator.
    if (!options || !IsStructure(options)) return 0;
    if (const TVariable* e = FindElementByLabel(LabelRoot(options), u"fieldSeperator"))
        if (uint32_t status = SeparatorByte(e, false, &fieldSep)) return status;
    if (const TVariable* e = FindElementByLabel(LabelRoot(options), u"rowSeperator"))
        if (uint32_t status = SeparatorByte(e, true, &rowSep)) return status;
    TVariable* fields = FindElementByLabel(LabelRoot(options), u"fields");
    if (!fields) return 0;
    if (!IsStructure(fields)) return CSV_BAD_OPTION;
    const int64_t count = fields->length;
    // A negative length must not reach the cast, where it would turn into a huge size.
    names.assign(static_cast<size_t>(count > 0 ? count : 0), std::u16string());
    named.assign(names.size(), false);
    for (TVariable* e = FirstElementByIndex(IndexRoot(fields)); e; e = NextElementByIndex(IndexRoot(fields), e->index)) {
        // The vectors hold count entries, so elements outside 0 to count - 1 are skipped. Places
        // without an element stay unnamed.
        if (e->index < 0 || e->index >= count) continue;
        const char16_t* text = e->WString(0u);
        names[static_cast<size_t>(e->index)] = text ? text : u"";
        // An empty name leaves the column unnamed, so its fields go by index.
        named[static_cast<size_t>(e->index)] = text && *text;
    }
    return 0;
}

// A quoted field at q: its content (in scratch when it held escapes) and the position after
// the closing quote, which must stand before a separator, CR LF or the end.
uint32_t CsvReader::Quoted(const char* q, const char** content, int64_t* length, const char** after) {
    bool escapes = false;
    const char* p = q + 1;
    for (;;) {
        while (p < end && *p != '"' && *p != '\\') ++p;
        // Reports the opening quote, since the place where the closing one belongs is unknown. The
        // test is >= because a backslash as the very last byte moves p one past end.
        if (p >= end) return Fail(SCAN_END_OF_TEXT, q);
        if (*p == '\\') {
            escapes = true;
            p += 2;
            continue;
        }
        // A doubled quote stands for one quote inside the field, so "a""b" goes on to the last
        // quote.
        if (p + 1 < end && p[1] == '"') {
            escapes = true;
            p += 2;
            continue;
        }
        break;
    }
    if (p > end) return Fail(SCAN_END_OF_TEXT, q);
    const char* a = p + 1;
    // Anything else behind the closing quote, such as the b in "a"b, is an error at that byte. A
    // CR passes only when rows end in a line feed, and *after then skips it, so callers always
    // find a separator or the end.
    if (!(a == end || *a == fieldSep || *a == rowSep ||
          (rowSep == '\n' && *a == '\r' && (a + 1 == end || a[1] == '\n'))))
        return Fail(SCAN_BAD_STRING_CHAR, a);
    // A field without escapes is returned as a pointer into the source text. Only escapes cost a
    // copy, which goes to scratch.
    if (escapes) {
        if (uint32_t status = ResolveEscapes(q + 1, p, &scratch, true)) return Fail(status, q);
        *content = scratch.data();
        *length = static_cast<int64_t>(scratch.size());
    } else {
        *content = q + 1;
        *length = p - (q + 1);
    }
    *after = a < end && *a == '\r' && rowSep == '\n' ? a + 1 : a;
    return 0;
}

// Reads the first line into names. Fields are not typed here, so a heading 2024 is the name
// "2024". On return *out stands behind the row separator, at the first data row, or at the end.
uint32_t CsvReader::Header(const char* p, const char** out) {
    std::u16string name;
    for (;;) {
        const char* text;
        int64_t n;
        if (p < end && *p == '"') {
            if (uint32_t status = Quoted(p, &text, &n, &p)) return status;
        } else {
            const char* fe = FieldEnd(p);
            text = p;
            n = CutCR(p, fe) - p;
            p = fe;
        }
        name.clear();
        Utf8ToUnits(reinterpret_cast<const unsigned char*>(text), n, &name);
        name.resize(std::char_traits<char16_t>::length(name.c_str())); // a label ends at a NUL
        // named has to be filled before the move below, which leaves name with unspecified
        // content.
        named.push_back(!name.empty());
        names.push_back(std::move(name));
        if (p >= end) break;
        if (*p++ == rowSep) break;
        // "a,b," without a line break yields three names, the last one empty. The loop alone would
        // stop after two, since nothing is left to read.
        if (p == end) { // a separator at the very end: one more (empty) name
            names.emplace_back();
            named.push_back(false);
            break;
        }
    }
    *out = p;
    return 0;
}

uint32_t CsvReader::Field(const char* p, TVariable* element, const char** out) {
    // Clearing first matters when the element already holds a value; NONE is then the result for
    // an empty field.
    ClearValue(element, true);
    element->type = TVariable::NONE;
    // A quoted field is always text, so "12" in quotes never becomes a number. This is how the
    // writer protects texts that look like numbers.
    if (p < end && *p == '"') {
        const char* text;
        int64_t n;
        if (uint32_t status = Quoted(p, &text, &n, out)) return status;
        StoreData(element, TVariable::ASTRING, text, n, true);
        return 0;
    }
    const char* fe = FieldEnd(p);
    const char* ve = CutCR(p, fe);
    *out = fe;
    TVariable typed;
    uint32_t kind = FieldKind(p, ve, &typed);
    // FieldKind sees only the field itself and calls blanks text; which separator ended them is
    // known only here.
    if (kind == TVariable::ASTRING && BlanksEndedByMark(p, ve, fe, end)) {
        typed.type = TVariable::DECIMAL;
        typed.value.decimal = 0;
        kind = TVariable::DECIMAL;
    }
    switch (kind) {
    case TVariable::NONE: return 0;
    // The bytes are stored with their outer blanks, up to but without a CR before the line feed.
    case TVariable::ASTRING: StoreData(element, TVariable::ASTRING, p, ve - p, true); return 0;
    default:
        // Only numbers and Booleans get here. They own no buffer, so copying the union is enough.
        element->type = typed.type;
        element->value = typed.value;
        return 0;
    }
}

uint32_t CsvReader::Rows(const char* p, TVariable* target) {
    std::vector<TVariable*> elements;
    // Row i becomes element i of target. A line break at the very end adds no row because p has
    // then reached end; an empty line in between does make a row with one empty field.
    for (int64_t i = 0; p < end; ++i) {
        TVariable* row = IndexedElement(target, i);
        if (!row) return Fail(VALUE_NO_MEMORY, p);
        MakeStructure(row, true);
        size_t t = 0;
        for (;; ++t) {
            // Columns without a name, and fields beyond the last name, are stored under their
            // position.
            TVariable* element = t < names.size() && named[t] ? LabelledElement(engine, row, names[t].c_str())
                                                              : IndexedElement(row, static_cast<int64_t>(t));
            if (!element) return Fail(VALUE_NO_MEMORY, p);
            // Field moves p to the separator behind the field or to the end, which the tests below
            // rely on.
            if (uint32_t status = Field(p, element, &p)) return status;
            if (p >= end) break;
            if (*p++ == rowSep) break;
            // The text ends right after a separator: "1,2," has a third field, created here
            // without a call of Field as there is nothing to read.
            if (p == end) { // a separator at the very end: one more (empty) field
                ++t;
                TVariable* last = t < names.size() && named[t] ? LabelledElement(engine, row, names[t].c_str())
                                                               : IndexedElement(row, static_cast<int64_t>(t));
                if (!last) return Fail(VALUE_NO_MEMORY, p);
                break;
            }
        }
        // t is the index of the last field, so t + 1 is their number. With three names a row "1,2"
        // ends with t = 1 and fails, while a row with more fields than names is accepted.
        if (t + 1 < names.size()) return Fail(SCAN_END_OF_TEXT, p);
    }
    return 0;
}

// --- writing ---

// The 8-bit text of an option value: ASTRING bytes, WSTRING as UTF-8, other kinds as their text.
std::string OptionText(TVariable* v) {
    // The ASTRING length is kept, so a separator may have several bytes or contain a NUL. v is not
    // const because AString below may write into its buffer.
    if (v->type == TVariable::ASTRING) return std::string(v->value.text ? v->value.text : "", static_cast<size_t>(v->length));
    std::string out;
    if (v->type == TVariable::WSTRING) {
        UnitsToUtf8(v->value.wideText, v->length / 2, &out);
        return out;
    }
    const char* text = v->AString(0u);
    return text ? text : "";
}

bool Contains(const char* p, int64_t n, const std::string& what) {
    // An empty separator counts as not contained; find would report it at position 0 and every
    // text would be quoted.
    if (what.empty() || static_cast<int64_t>(what.size()) > n) return false;
    return std::string_view(p, static_cast<size_t>(n)).find(what) != std::string_view::npos;
}

// Writes one CSV text into a borrowed TextOut: Header once, then Row for each row. Every field
// puts its separator behind itself, and Header and Row take the last one back before the row
// separator. Once tooDeep is set, the text is incomplete and the caller must stop.
class CsvWriter {
public:
    CsvWriter(TextOut<char>* out, std::string fieldSep, std::string rowSep, const DateOptions& dates)
        : out_(out), fieldSep_(std::move(fieldSep)), rowSep_(std::move(rowSep)), dates_(dates) {}
    bool tooDeep = false;

    void Header(TVariable* options, const TVariable* value);
    void Row(const TVariable* row);

private:
    void Field(const TVariable* v, int depth);
    void Fields(const TVariable* e, int depth);
    void Text(const char* p, int64_t n);
    void Name(const char* p, int64_t n);
    void Number(const char* text, size_t n);
    void Quoted(const char* p, int64_t n);
    void Separator() { out_->Put(fieldSep_.data(), fieldSep_.size()); }
    bool HoldsSeparator(const char* p, int64_t n) const {
        return Contains(p, n, fieldSep_) || Contains(p, n, rowSep_);
    }
    // Whether a separator that the reader splits at (its first byte) is no white space: blanks
    // alone that it ends read back as the number 0, so such a text goes out quoted.
    bool MarkSeparator() const {
        return (!fieldSep_.empty() && !Blank(fieldSep_[0])) || (!rowSep_.empty() && !Blank(rowSep_[0]));
    }
    TextOut<char>* out_;
    std::string fieldSep_, rowSep_;
    DateOptions dates_;
    // Reused for each conversion to UTF-8, so its content lasts only until the next name or wide
    // text.
    std::string scratch_;
};

void CsvWriter::Quoted(const char* p, int64_t n) {
    out_->Put('"');
    const char* run = p;
    for (const char* s = p; s < p + n; ++s) {
        // Only quotes and backslashes need an escape: a"b goes out as "a\"b", which
        // CsvReader::Quoted reads back.
        if (*s != '"' && *s != '\\') continue;
        out_->Put(run, static_cast<size_t>(s - run));
        out_->Put('\\');
        // The new run starts at the escaped character itself, so that character is written with
        // the next stretch.
        run = s;
    }
    out_->Put(run, static_cast<size_t>(p + n - run));
    out_->Put('"');
}

// A text field: quoted whenever reading it back unquoted would not give the same text.
void CsvWriter::Text(const char* p, int64_t n) {
    // The test for n == 0 stands first so that *p is never read from an empty text. An empty text
    // is quoted because a bare one reads back as no value; "12", "true" and "null" are quoted
    // because FieldKind would not call them text.
    bool quote = n == 0 || *p == '"' || HoldsSeparator(p, n) || std::memchr(p, '\r', static_cast<size_t>(n)) ||
                 std::memchr(p, '\n', static_cast<size_t>(n)) || FieldKind(p, p + n, nullptr) != TVariable::ASTRING ||
                 (SkipBlanks(p, p + n) == p + n && MarkSeparator());
    if (quote) Quoted(p, n);
    else out_->Put(p, static_cast<size_t>(n));
}

void CsvWriter::Name(const char* p, int64_t n) {
    // No FieldKind test as in Text: Header reads every name as text, so 2024 can stand bare.
    const bool quote = n == 0 || *p == '"' || HoldsSeparator(p, n) || std::memchr(p, '\r', static_cast<size_t>(n)) ||
                       std::memchr(p, '\n', static_cast<size_t>(n));
    if (quote) Quoted(p, n);
    else out_->Put(p, static_cast<size_t>(n));
}

void CsvWriter::Number(const char* text, size_t n) {
    bool quote = false;
    // A separator may itself be a character of a number: with '.' as separator 1.5 has to be
    // quoted. Any single byte of a longer separator is enough to cause quoting.
    for (char c : fieldSep_ + rowSep_)
        if (std::memchr(text, c, n)) quote = true;
    if (quote) out_->Put('"');
    out_->Put(text, n);
    if (quote) out_->Put('"');
}

void CsvWriter::Field(const TVariable* v, int depth) {
    switch (KindOf(v->type)) {
    case TVariable::STRUCTURE:
        if (TooDeep(depth)) {
            // Only the flag is set; Fields checks it before each element, and WriteCSV before each
            // row and at the end.
            tooDeep = true;
            return;
        }
        // A nested structure is flattened: its elements become further fields of the same row, and
        // an empty one adds nothing.
        if (IndexRoot(v)) Fields(IndexRoot(v), depth + 1);
        return; // no field of its own
    case TVariable::BOOLEAN: out_->PutAscii(v->value.boolean ? "true" : "false"); break;
    case TVariable::INTEGER: {
        char text[24];
        Number(text, SignedDigits(v->value.integer, text));
        break;
    }
    case TVariable::DECIMAL: {
        char text[40];
        Number(text, ShortestDecimal(v->value.decimal, text));
        break;
    }
    case TVariable::ASTRING: {
        const int64_t n = AnsiTextLength(v);
        Text(v->value.text, n);
        break;
    }
    case TVariable::WSTRING: {
        const int64_t n = WideTextLength(v);
        scratch_.clear();
        UnitsToUtf8(v->value.wideText, n, &scratch_);
        Text(scratch_.data(), static_cast<int64_t>(scratch_.size()));
        break;
    }
    case TVariable::BSTRING: {
        // A hex dump: two digits and a blank per byte, two blanks after the 8th of every 12,
        // a line feed after the 12th.
        static const char hex[] = "0123456789abcdef";
        for (int64_t i = 0; v->value.bytes && i < v->length; ++i) {
            const unsigned char b = v->value.bytes[i];
            out_->Put(hex[b >> 4]);
            out_->Put(hex[b & 15]);
            const int64_t place = i % 12;
            if (place == 11) out_->Put('\n');
            else out_->PutAscii(place == 7 ? "  " : " ");
        }
        break;
    }
    case TVariable::DATE: {
        // The result goes through Text, because a caller's format may contain a separator.
        const std::string text = DateText(v->value.day, dates_.dateFormat ? dates_.dateFormat : u"yyyy-MM-dd");
        Text(text.data(), static_cast<int64_t>(text.size()));
        break;
    }
    case TVariable::UTC_TIME: {
        const std::string text =
            TimeText(v->value.bits, dates_.timeFormat ? dates_.timeFormat : u"yyyy-MM-dd HH:mm:ss", dates_.zone);
        Text(text.data(), static_cast<int64_t>(text.size()));
        break;
    }
    default: break; // an empty field
    }
    // Reached by every kind but STRUCTURE, whose elements have already written their own
    // separators.
    Separator();
}

// Walks the left subtree, the element, then the right one, so fields come out in index order. e
// must not be null; callers test the root first.
void CsvWriter::Fields(const TVariable* e, int depth) {
    if (e->indexLeft) Fields(e->indexLeft, depth);
    if (tooDeep || StopDue()) return; // a stop leaves the text incomplete
    Field(e, depth);
    if (e->indexRight) Fields(e->indexRight, depth);
}

void CsvWriter::Header(TVariable* options, const TVariable* value) {
    const int64_t before = out_->Units();
    TVariable* fields = options && IsStructure(options) ? FindElementByLabel(LabelRoot(options), u"fields") : nullptr;
    if (fields) {
        for (TVariable* e = FirstElementByIndex(IndexRoot(fields)); e; e = NextElementByIndex(IndexRoot(fields), e->index)) {
            const std::string name = OptionText(e);
            Name(name.data(), static_cast<int64_t>(name.size()));
            Separator();
        }
    } else {
        // Without a list of names the first row supplies them: the label of each element, or its
        // index when it has none. If that row is no structure, no header is written.
        const TVariable* first = FirstElementByIndex(IndexRoot(value));
        if (!first || !IsStructure(first)) return;
        TVariable* root = IndexRoot(first);
        for (const TVariable* e = FirstElementByIndex(root); e; e = NextElementByIndex(root, e->index)) {
            if (e->label) {
                scratch_.clear();
                UnitsToUtf8(e->label, static_cast<int64_t>(crt::wcslen(e->label)), &scratch_);
                Name(scratch_.data(), static_cast<int64_t>(scratch_.size()));
            } else {
                char text[24];
                out_->PutAscii(text, SignedDigits(e->index, text));
            }
            Separator();
        }
    }
    // No names at all means no header line, not an empty one.
    if (out_->Units() == before) return;
    out_->Unput(static_cast<int64_t>(fieldSep_.size()));
    if (out_->Units() > before) out_->Put(rowSep_.data(), rowSep_.size());
}

void CsvWriter::Row(const TVariable* row) {
    const int64_t before = out_->Units();
    if (IsStructure(row)) {
        // A row is the second level of the value: its fields the third (depth 2, counted from 0).
        if (IndexRoot(row)) Fields(IndexRoot(row), 2);
    } else {
        Field(row, 1);
    }
    // Three fields stand as "1,2,3," at this point, and the last separator is removed. A row that
    // wrote nothing has none to take back, yet it still gets its row separator.
    if (out_->Units() > before && !fieldSep_.empty()) out_->Unput(static_cast<int64_t>(fieldSep_.size()));
    out_->Put(rowSep_.data(), rowSep_.size());
}

// A bound of the text: per element its separators and the longest form of its kind.
int64_t Measure(const TVariable* v, int depth, int64_t separators) {
    if (KindOf(v->type) == TVariable::STRUCTURE) {
        if (TooDeep(depth)) return 0;
        int64_t n = separators;
        ForEachElement(v, [&](const TVariable* e) {
            n += separators + 8 + (e->label ? static_cast<int64_t>(crt::wcslen(e->label)) * 6 : 0) +
                 Measure(e, depth + 1, separators);
        });
        return n;
    }
    switch (v->type) {
    // Every byte may need a backslash, and two quotes surround the text.
    case TVariable::ASTRING: return 2 * v->length + 2;
    // Six bytes per unit leave room for the up to 3 bytes a unit takes in UTF-8, and for an
    // escaped ASCII character.
    case TVariable::WSTRING: return v->length / 2 * 6 + 2;
    // A byte takes two digits and one or two blanks, or a line feed.
    case TVariable::BSTRING: return 4 * v->length;
    case TVariable::DATE:
    case TVariable::UTC_TIME: return 256;
    // Covers the 40-byte number buffer of CsvWriter::Field and two quotes.
    default: return 42;
    }
}

} // namespace

uint32_t ParseCSV(EngineContext* engine, const unsigned char* startBytes, const unsigned char* endBytes,
                  TVariable* options, const unsigned char** outEnd, TVariable* target, char16_t** errorText) {
    // A null endBytes means that the text ends at its first NUL.
    if (!startBytes || !target) return VALUE_INVALID_PARAMETER;
    const char* start = reinterpret_cast<const char*>(startBytes);
    const char* end = endBytes ? reinterpret_cast<const char*>(endBytes) : start + std::strlen(start);
    CsvReader reader;
    reader.engine = engine;
    reader.start = start;
    reader.end = end;
    const char* p = start;
    // Options are read before target is touched, so a bad option leaves target as it was. Later
    // failures leave the rows read so far in it.
    uint32_t status = reader.Options(options);
    if (!status) {
        // A byte-order mark is stepped over, or it would become part of the first name or field.
        if (end - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
        MakeStructure(target, true);
        // When the options bring their own field list, the first line is data and not a header.
        const bool header = p < end && !(options && IsStructure(options) &&
                                         FindElementByLabel(LabelRoot(options), u"fields"));
        if (header) status = reader.Header(p, &p);
        if (!status) status = reader.Rows(p, target);
    }
    if (status) {
        const char* at = reader.failedAt ? reader.failedAt : start;
        if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(at);
        // The excerpt begins up to 10 bytes before the failure, but never before the text: a
        // failure at offset 25 starts it at 15, one at offset 4 at 0.
        const char* excerpt = at - start > 10 ? at - 10 : start;
        StoreParseError(errorText, status, start, at, end, excerpt, 101);
        return status;
    }
    if (outEnd) *outEnd = reinterpret_cast<const unsigned char*>(end);
    return 0;
}

uint32_t WriteCSV(const TVariable* value, TVariable* options, unsigned char** buffer, int64_t* capacity,
                  int64_t* length) {
    if (!value || !buffer || !capacity) return VALUE_INVALID_PARAMETER;
    std::string fieldSep = ",", rowSep = "\r\n";
    if (options && IsStructure(options)) {
        TVariable* f = FindElementByLabel(LabelRoot(options), u"fieldSeperator");
        if (!f) {
            // An unlabelled first element can give the field separator in place of the labelled
            // one. If the element at index 0 has a label, it is some other option and is ignored
            // here.
            f = FindElementByIndex(IndexRoot(options), 0);
            if (f && f->label) f = nullptr;
        }
        if (f) fieldSep = OptionText(f);
        if (TVariable* r = FindElementByLabel(LabelRoot(options), u"rowSeperator")) rowSep = OptionText(r);
        TVariable* fields = FindElementByLabel(LabelRoot(options), u"fields");
        // This return comes before *buffer is taken over, so the caller still holds its buffer.
        if (fields && !IsStructure(fields)) return CSV_BAD_OPTION;
    } else if (options && options->type != TVariable::NONE) {
        // A plain value in place of a structure is the field separator itself, for example ";"
        // alone.
        fieldSep = OptionText(options);
    }
    // The caller's buffer is handed to out together with the estimate from Measure. *buffer is
    // then cleared, and FinishText receives it again for the result.
    TextOut<char> out(*buffer, *capacity,
                      Measure(value, 0, static_cast<int64_t>(fieldSep.size() + rowSep.size())) + 64);
    *buffer = nullptr;
    CsvWriter writer(&out, fieldSep, rowSep, ReadDateOptions(options));
    // A value that is no structure has no rows, so neither header nor row is written.
    if (IsStructure(value)) {
        writer.Header(options, value);
        TVariable* root = IndexRoot(value);
        for (const TVariable* row = FirstElementByIndex(root); row && !writer.tooDeep && !StopDue();
             row = NextElementByIndex(root, row->index))
            writer.Row(row);
    }
    return FinishText(&out, writer.tooDeep, buffer, capacity, length);
}
