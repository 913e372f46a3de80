// Text and binary operations of the script value: Fragment (split into a structure), Position
// (search), StringReplace, Substring, Copy, InitBinary and SetBinary.  Positions and lengths are
// byte offsets, also for UTF-16 text.  Searches and replacements use one matcher that tries
// every start position in turn (text_ops.h).  The host members may read and write the memory
// behind a POINTER (the host vouches for it); Position on a POINTER has no bound and gives -1.
#include "script/value/datetime.h"
#include "script/value/element_tree.h"
#include "script/value/scanner.h"
#include "script/value/text_forms.h"
#include "script/value/text_ops.h"
#include "script/value/value_methods.h"
#include "script/value/value_ops.h"

#include "platform/crt.h"

#include <vector>

using namespace value;

namespace {

// ---- splitting ----

template <class C> bool ReadsWhole(const C* p, const C* end, bool decimal, int64_t* n, double* x) {
    // The whole piece must be consumed: code 0 alone is not enough, stop must also reach end. A
    // piece such as "12a" is therefore not taken as the number 12 with its tail lost.
    const C* stop = p;
    uint32_t code;
    if constexpr (sizeof(C) == 1) code = decimal ? ReadDecimal(p, end, &stop, x) : ReadInt64(p, end, &stop, n);
    else code = decimal ? ReadDecimalW(p, end, &stop, x) : ReadInt64W(p, end, &stop, n);
    return code == 0 && stop == end;
}

TVariable EmptyStructure() {
    TVariable list;
    list.Cast(TVariable::STRUCTURE);
    return list;
}

// Stores a piece's bytes in its element; false when memory ran out (the failure is noted).
bool StorePiece(TVariable* element, uint32_t kind, const void* data, int64_t bytes) {
    StoreData(element, kind, data, bytes, true);
    return element->length == bytes;
}

// One piece of a split, as the element the split-results rules give; false when memory ran out.
template <class C> bool AddPiece(TVariable* list, uint32_t kind, const C* p, int64_t units) {
    // Indexing at the current length asks the list for a new element after its last one. If the
    // list itself comes back instead, the next line reports a failure, so that the piece does not
    // overwrite the list.
    TVariable& element = (*list)[list->length];
    if (&element == list) return false;
    // An empty piece still uses up an element, so the pieces after it keep their positions: "a,,b"
    // split at "," gives three elements, the middle one left as it was created. A lone quote is
    // treated the same way.
    if (units == 0 || (units == 1 && p[0] == '"')) return true;
    // Quotes force text: the piece "12" with its quotes is stored as the text 12, never as an
    // integer. Only the outer quotes go; backslashes inside are kept as they stand.
    if (units >= 2 && p[0] == '"' && p[units - 1] == '"')
        return StorePiece(&element, kind, p + 1, (units - 2) * static_cast<int64_t>(sizeof(C)));
    int64_t n;
    double x;
    // The integer reading comes first, so a piece that both readers would accept becomes an
    // integer. Text that neither reader consumes to its end keeps the kind of the split value.
    if (ReadsWhole(p, p + units, false, &n, &x)) element = static_cast<long long>(n);
    else if (ReadsWhole(p, p + units, true, &n, &x)) element = x;
    else return StorePiece(&element, kind, p, units * static_cast<int64_t>(sizeof(C)));
    return true;
}

// A split that ran out of memory gives an empty structure (the failure is noted); one that was
// asked to stop gives what it had.
template <class C> TVariable Split(const TVariable& v, const C* separator, int64_t separatorUnits) {
    TVariable list;
    list.Cast(TVariable::STRUCTURE);
    const C* text = reinterpret_cast<const C*>(v.value.bytes);
    // Whole units only: a BSTRING of 7 bytes split with a UTF-16 separator is scanned as 3 units,
    // and its last byte is in no piece.
    const int64_t units = text ? v.length / static_cast<int64_t>(sizeof(C)) : 0;
    // start is the first unit of the piece being gathered and at is the scan position. Only a
    // matched separator moves start, so quoted stretches stay within their piece.
    int64_t start = 0, at = 0;
    // An empty separator skips the loop, and the whole text becomes a single piece. Without that
    // test an empty match would never advance the scan.
    while (separatorUnits > 0 && at + separatorUnits <= units) {
        // Separators between quotes do not split: a,"b,c",d at "," gives a, then b,c, then d. A
        // backslash before a quote or another backslash makes the scan pass over both units. With
        // no closing quote the scan runs off the end, and everything from start on becomes the
        // last piece.
        if (text[at] == '"') {
            for (++at; at < units && text[at] != '"'; ++at)
                if (text[at] == '\\' && at + 1 < units && (text[at + 1] == '"' || text[at + 1] == '\\')) ++at;
            ++at;
            continue;
        }
        if (std::memcmp(text + at, separator, static_cast<size_t>(separatorUnits) * sizeof(C)) == 0) {
            if (!AddPiece(&list, v.type, text + start, at - start)) return EmptyStructure();
            if (StopDue()) return list;
            at += separatorUnits;
            start = at;
            continue;
        }
        ++at;
    }
    // The rest is added even when it is empty, so a completed split has one more element than the
    // separators it matched: "a," gives two.
    if (!AddPiece(&list, v.type, text + start, units - start)) return EmptyStructure();
    return list;
}

// Splits at any of the separators held in a structure. Unlike Split it knows no quotes and reads
// no numbers: each piece is stored as bytes of the value's own kind. Running out of memory gives a
// default value here, not an empty structure.
TVariable SplitAtAny(const TVariable& v, const TVariable& separators) {
    uint32_t count = static_cast<uint32_t>(CountElements(IndexRoot(&separators)));
    if (count == 0) return TVariable(v);
    if (!IsText(v.type) || !v.value.bytes) return TVariable();
    std::vector<const unsigned char*> starts(count);
    std::vector<int64_t> lengths(count);
    uint32_t found = 0;
    // count only sizes the arrays; found is the number of ranges really filled in and is the bound
    // for the loop below.
    CollectElementByteRanges(IndexRoot(&separators), starts.data(), &found, nullptr, lengths.data());
    // UTF-16 text is scanned two bytes at a time, so that a separator cannot match across the
    // halves of two neighbouring characters.
    const int unit = v.type == TVariable::WSTRING ? 2 : 1;
    TVariable list;
    const unsigned char* data = v.value.bytes;
    int64_t start = 0, at = 0;
    auto add = [&list, &v](const unsigned char* piece, int64_t bytes) {
        TVariable& element = list[list.length];
        return &element != &list && StorePiece(&element, v.type, piece, bytes);
    };
    while (at < v.length) {
        int64_t matched = 0;
        // The first separator in collected order wins, not the longest. With "-" listed before
        // "--", the text a--b gives a, an empty piece and b; in the other order it gives a and b.
        for (uint32_t i = 0; i < found && !matched; ++i)
            if (lengths[i] > 0 && at + lengths[i] <= v.length && std::memcmp(data + at, starts[i], static_cast<size_t>(lengths[i])) == 0)
                matched = lengths[i];
        if (!matched) {
            at += unit;
            continue;
        }
        if (!add(data + start, at - start)) return TVariable();
        if (StopDue()) return list;
        at += matched;
        start = at;
    }
    // A text that ends in a separator gets no empty last element, unlike in Split: "a," gives just
    // a.
    if (start < v.length && !add(data + start, v.length - start)) return TVariable();
    return list;
}

// Breaks a date or time into named numbers. A value of another kind, or one the conversion
// refuses, comes back as an unchanged copy, so a caller must check for a structure before reading
// the parts.
TVariable DateParts(const TVariable& v, const char16_t* zone) {
    SYSTEMTIME st;
    if (v.type == TVariable::DATE) {
        // The day is turned into the ticks of its noon, then cut into the low and high 32 bits
        // that FILETIME needs. No zone is applied to a DATE; zone matters only for UTC_TIME below.
        const FILETIME noon{static_cast<DWORD>(NoonTicks(v.value.day)), static_cast<DWORD>(static_cast<uint64_t>(NoonTicks(v.value.day)) >> 32)};
        if (!FileTimeToSystemTime(&noon, &st)) return TVariable(v);
    } else if (v.type == TVariable::UTC_TIME) {
        const FILETIME time{static_cast<DWORD>(v.value.bits), static_cast<DWORD>(v.value.bits >> 32)};
        if (FileTimeToZoneTime(&time, &st, zone, nullptr) != 0) return TVariable(v);
    } else {
        return TVariable(v);
    }
    TVariable parts;
    parts[u"year"] = static_cast<long long>(st.wYear);
    parts[u"month"] = static_cast<long long>(st.wMonth);
    parts[u"day"] = static_cast<long long>(st.wDay);
    // SYSTEMTIME counts the days of the week from 0 for Sunday to 6 for Saturday.
    parts[u"dayOfWeek"] = static_cast<long long>(st.wDayOfWeek);
    // A DATE leaves out the clock fields, since the noon used above is not part of its value.
    if (v.type == TVariable::UTC_TIME) {
        parts[u"hour"] = static_cast<long long>(st.wHour);
        parts[u"minute"] = static_cast<long long>(st.wMinute);
        parts[u"second"] = static_cast<long long>(st.wSecond);
        parts[u"milliseconds"] = static_cast<long long>(st.wMilliseconds);
    }
    return parts;
}

// ---- searching ----

// Candidates upward from start (>= 0) or downward from length + start (< 0).
int64_t SearchBytes(const TVariable& v, const std::vector<std::pair<const unsigned char*, int64_t>>& patterns,
                    int64_t start, int unit, bool anyDownward) {
    const unsigned char* data = v.value.bytes;
    const int64_t bytes = data ? v.length : 0;
    // Tests all patterns at one offset. Empty patterns are passed over, and the length test keeps
    // memcmp inside the text. Because offsets are the outer loop, the nearest match in the search
    // direction wins, whichever pattern it belongs to.
    auto matchAt = [&](int64_t at) {
        for (const auto& p : patterns)
            if (p.second > 0 && at + p.second <= bytes && std::memcmp(data + at, p.first, static_cast<size_t>(p.second)) == 0) return true;
        return false;
    };
    if (start >= 0) {
        // Steps run from start, not from the beginning of the text, so with a unit of 2 only
        // offsets of the same parity as start are tried. A search in UTF-16 text needs an even
        // start.
        for (int64_t at = start; at < bytes; at += unit)
            if (matchAt(at)) return at;
        return -1;
    }
    // For a single pattern a negative start counts back from the end: in 10 bytes, -3 tries
    // offsets 7, 6, 5 and so on. For a set of patterns the scan begins at the last unit, whatever
    // the negative value is.
    int64_t from = anyDownward ? bytes - unit : bytes + start;
    if (from >= bytes) from = bytes - 1;
    for (int64_t at = from; at >= 0; at -= unit)
        if (matchAt(at)) return at;
    return -1;
}

// Gives the default step for a search that names none. An integer is looked for at every eighth
// byte from the start; 0 means the kind has no natural step, and PositionOf then answers -1.
int UnitOfKind(uint32_t kind) {
    if (kind == TVariable::ASTRING || kind == TVariable::BSTRING) return 1;
    if (kind == TVariable::WSTRING) return 2;
    if (kind == TVariable::INTEGER) return 8;
    return 0;
}

// A structure as pattern means "any of its elements"; other patterns are searched as one run of
// bytes. The value searched may itself be a structure, in which case the element search does the
// work and its result is handed back.
int64_t PositionOf(const TVariable& v, const TVariable& pattern, int64_t start, int unit) {
    if (IsStructure(&pattern)) {
        const uint32_t count = static_cast<uint32_t>(CountElements(IndexRoot(&pattern)));
        // One extra slot keeps the arrays non-empty, so data() points at real storage even when
        // the pattern has no elements.
        std::vector<const unsigned char*> starts(count + 1), ends(count + 1);
        std::vector<int64_t> lengths(count + 1);
        uint32_t found = 0;
        CollectElementByteRanges(IndexRoot(&pattern), starts.data(), &found, ends.data(), lengths.data());
        // For a set the default step comes from the value searched, as the patterns may differ in
        // kind; for a single pattern it comes from the pattern. A value that is neither text nor
        // INTEGER therefore needs an explicit unit when searched for a set.
        if (unit == 0) unit = UnitOfKind(v.type);
        if (unit <= 0 || found == 0) return -1;
        if (IsStructure(&v))
            return FindElementByAnyBytes(IndexRoot(&v), starts.data(), ends.data(), found, static_cast<uint32_t>(unit), start, false);
        if (!IsText(v.type)) return -1;
        std::vector<std::pair<const unsigned char*, int64_t>> list;
        for (uint32_t i = 0; i < found; ++i) list.emplace_back(starts[i], lengths[i]);
        return SearchBytes(v, list, start, unit, true);
    }
    const unsigned char* bytes;
    int64_t size;
    if (IsText(pattern.type)) bytes = pattern.value.bytes, size = bytes ? pattern.length : 0;
    else if (pattern.type == TVariable::INTEGER) bytes = pattern.value.data, size = 8;
    else return -1;
    if (unit <= 0) unit = UnitOfKind(pattern.type);
    if (size <= 0 || unit <= 0) return -1;
    if (IsStructure(&v)) return FindElementByBytes(IndexRoot(&v), bytes, bytes + size, static_cast<uint32_t>(unit), start);
    if (!IsText(v.type)) return -1;
    return SearchBytes(v, {{bytes, size}}, start, unit, false);
}

// ---- replacing ----

using Items8 = std::vector<std::string>;
using Items16 = std::vector<std::u16string>;

std::string NumberItem(const TVariable& item, bool wide) {
    if (item.type == TVariable::INTEGER) return std::to_string(item.value.integer);
    return DoubleText(item.value.decimal, wide ? 12 : 6, false, 0);
}

// Adds one find or replacement item in the encoding of the text being changed, so only one of the
// two lists is filled: wideItems when wide is set, narrow otherwise. The list not in use is not
// touched and may stay empty.
void AddItem(const TVariable& item, bool wide, Items8* narrow, Items16* wideItems) {
    switch (item.type) {
    case TVariable::ASTRING:
        if (wide) wideItems->push_back(Widen(item.value.text, item.length));
        else narrow->emplace_back(TextOrEmpty(item), static_cast<size_t>(item.length));
        break;
    case TVariable::WSTRING:
        if (wide) wideItems->emplace_back(WideOrEmpty(item), static_cast<size_t>(item.length / 2));
        else narrow->push_back(Narrow(item.value.wideText, item.length / 2));
        break;
    case TVariable::BSTRING:
        // Bytes are taken as UTF-16 units without conversion: 5 bytes give 2 units, and the last
        // byte is dropped.
        if (wide) wideItems->emplace_back(reinterpret_cast<const char16_t*>(item.value.bytes), static_cast<size_t>(item.length / 2));
        else narrow->emplace_back(reinterpret_cast<const char*>(item.value.bytes), static_cast<size_t>(item.length));
        break;
    case TVariable::INTEGER:
    case TVariable::DECIMAL: {
        const std::string number = NumberItem(item, wide);
        if (wide) wideItems->emplace_back(number.begin(), number.end());
        else narrow->push_back(number);
        break;
    }
    // Other kinds add nothing, not even an empty item. Since finds and replacements are paired by
    // position, a skipped item moves all later ones up by one.
    default: break;
    }
}

// A plain value counts as a list of one item. A structure is walked through FirstIndex and
// NextIndex, so the items come in index order and nested structures within it are not opened.
void CollectItems(const TVariable& value, bool wide, Items8* narrow, Items16* wideItems) {
    if (!IsStructure(&value)) return AddItem(value, wide, narrow, wideItems);
    for (int64_t i = value.FirstIndex(); i < value.length; i = value.NextIndex(i)) {
        const TVariable* e = FindElementByIndex(IndexRoot(&value), i);
        if (e) AddItem(*e, wide, narrow, wideItems);
    }
}

// One pass: at each unit the find items are tried in order; the first whole match is replaced.
template <class S> S ReplaceAll(const typename S::value_type* text, int64_t units, const std::vector<S>& finds,
                                const std::vector<S>& replacements, int64_t* count) {
    S out;
    // Matching always looks at the source and never at the output, so replaced text is not
    // replaced again: a to b and b to c turns ab into bc, not cc.
    for (int64_t at = 0; at < units;) {
        // The size of finds serves as "no match"; it also ends the inner loop as soon as a real
        // index is stored.
        size_t matched = finds.size();
        for (size_t i = 0; i < finds.size() && matched == finds.size(); ++i) {
            const S& f = finds[i];
            // An empty find item must not match: it would advance by nothing, and the loop would
            // never end.
            if (!f.empty() && at + static_cast<int64_t>(f.size()) <= units && std::equal(f.begin(), f.end(), text + at)) matched = i;
        }
        if (matched == finds.size()) {
            out.push_back(text[at++]);
            continue;
        }
        // When there are fewer replacements than finds, the last one serves for the rest: three
        // finds with x and y put y for the second and third. The list must not be empty, or size()
        // - 1 would wrap; the callers see to that.
        out += replacements[matched < replacements.size() ? matched : replacements.size() - 1];
        at += static_cast<int64_t>(finds[matched].size());
        if (count) ++*count;
    }
    return out;
}

TVariable ReplaceNarrow(const char* text, int64_t bytes, const Items8& finds, const Items8& replacements, int64_t* count) {
    const std::string out = ReplaceAll<std::string>(text, bytes, finds, replacements, count);
    // The result is cut at its first NUL, so text after a zero byte in a BSTRING is lost here.
    // ReplaceWide keeps the full length.
    return MakeText(TVariable::ASTRING, out.data(), UnitsToNul(out.data(), static_cast<int64_t>(out.size())));
}

TVariable ReplaceWide(const char16_t* text, int64_t units, const Items16& finds, const Items16& replacements, int64_t* count) {
    const std::u16string out = ReplaceAll<std::u16string>(text, units, finds, replacements, count);
    return MakeText(TVariable::WSTRING, out.data(), static_cast<int64_t>(out.size()) * 2);
}

// ---- copying bytes ----

// The bytes a source writes into a byte string, by the source's kind and the count.
std::string SourceBytes(const TVariable& s, int64_t count, bool pointersAllowed) {
    // A count from 1 to max is used as given; anything else means the whole value. With max 8, a
    // count of 3 gives 3, while 0, -1 and 20 give 8.
    auto clamp = [](int64_t c, int64_t max) { return c >= 1 && c <= max ? c : max; };
    const char* word = reinterpret_cast<const char*>(s.value.data);
    switch (s.type) {
    case TVariable::NONE: return std::string(static_cast<size_t>(count > 0 ? count : 0), '\0');
    case TVariable::BOOLEAN: return std::string(1, s.value.boolean ? '\1' : '\0');
    case TVariable::INTEGER: {
        std::string out(word, static_cast<size_t>(clamp(count, 8)));
        // A shortened negative integer keeps its sign in the top bit of the last byte copied: -200
        // ends in the byte 0x38, and with a count of 1 it is written as 0xB8.
        if (s.value.integer < 0) out.back() = static_cast<char>(out.back() | 0x80);
        return out;
    }
    case TVariable::DECIMAL:
        // Four bytes mean a converted float. Any other short count copies the leading bytes of the
        // stored double, which are not a number in themselves.
        if (count == 4) {
            const float f = static_cast<float>(s.value.decimal);
            return std::string(reinterpret_cast<const char*>(&f), 4);
        }
        return std::string(word, static_cast<size_t>(clamp(count, 8)));
    case TVariable::UTC_TIME: return std::string(word, static_cast<size_t>(clamp(count, 8)));
    case TVariable::DATE: return std::string(word, static_cast<size_t>(clamp(count, 4)));
    case TVariable::ASTRING: {
        // The closing NUL counts as part of the text: "abc" gives 4 bytes when no count is set,
        // and 2 bytes for a count of 2.
        const int64_t whole = s.length + 1;
        return std::string(TextOrEmpty(s), static_cast<size_t>(count > 0 && count < whole ? count : whole));
    }
    case TVariable::WSTRING: {
        if (!s.value.bytes) return std::string();
        // Zero gives the text without its terminator; a negative or too large count includes the
        // two zero bytes. For two characters, 0 gives 4 bytes, -1 gives 6 and 3 gives 3.
        const int64_t n = count == 0 ? s.length : count > s.length + 2 || count < 0 ? s.length + 2 : count;
        return std::string(s.value.text, static_cast<size_t>(n));
    }
    case TVariable::BSTRING:
        if (!s.value.bytes) return std::string();
        return std::string(s.value.text, static_cast<size_t>(count <= 0 || count > s.length ? s.length : count));
    case TVariable::POINTER:
        // A pointer carries no length of its own, so without a positive count nothing is copied.
        if (!pointersAllowed || !s.value.pointer || count <= 0) return std::string();
        return std::string(s.value.text, static_cast<size_t>(count));
    default: return std::string();
    }
}

// Overwrites part of a text in place. The length of the text does not change and its buffer never
// grows; a piece that would not fit is dropped whole, not shortened.
void CopyIntoText(TVariable* v, const TVariable& source, int64_t offset, int64_t count) {
    const bool wide = v->type == TVariable::WSTRING;
    const int64_t terminator = wide ? 2 : 1;
    std::string bytes;
    // Text of the same kind is taken by length, with any NUL inside it. Other kinds go through
    // ToString and end at the first NUL.
    if (source.type == v->type) {
        bytes.assign(source.value.text ? source.value.text : "", static_cast<size_t>(source.value.bytes ? source.length : 0));
    } else {
        TVariable text = const_cast<TVariable&>(source).ToString(0u);
        if (wide) {
            const char16_t* w = text.WString(0u);
            bytes.assign(reinterpret_cast<const char*>(w), crt::wcslen(w) * 2);
        } else {
            bytes = text.AString(0u);
        }
    }
    bytes.append(static_cast<size_t>(terminator), '\0');
    const int64_t whole = static_cast<int64_t>(bytes.size());
    // Without a count the terminator is written too. Putting XY at offset 1 of abcdef writes X, Y
    // and a NUL, whereas a count of 2 gives aXYdef. The count is in bytes, also for UTF-16.
    const int64_t n = count > 0 && count < whole ? count : whole;
    if (!v->value.bytes || offset < 0 || offset > v->length + terminator - n) return; // never past the text's end
    std::memmove(v->value.bytes + offset, bytes.data(), static_cast<size_t>(n));
}

void CopyIntoBytes(TVariable* v, const TVariable& source, int64_t offset, int64_t count, bool pointersAllowed) {
    const std::string bytes = SourceBytes(source, count, pointersAllowed);
    const int64_t n = static_cast<int64_t>(bytes.size());
    // A source that yields no bytes changes nothing; in particular it does not extend the value up
    // to offset.
    if (offset < 0 || n == 0) return;
    if (v->type == TVariable::POINTER) {
        if (pointersAllowed && v->value.pointer) std::memcpy(v->value.bytes + offset, bytes.data(), static_cast<size_t>(n));
        return;
    }
    // The limit is checked by subtraction before the sum is formed, so offset + n cannot overflow.
    if (offset > (int64_t(1) << 46) - n) return;
    const int64_t end = offset + n;
    if (end > v->length) {
        // The old bytes are gathered in a separate string before StoreData replaces the value's
        // storage. Any gap is filled with zeros: 2 bytes with 3 more written at offset 5 become 8,
        // of which bytes 2 to 4 are zero.
        std::string grown(v->value.bytes ? reinterpret_cast<const char*>(v->value.bytes) : "", static_cast<size_t>(v->length));
        grown.resize(static_cast<size_t>(end), '\0');
        StoreData(v, TVariable::BSTRING, grown.data(), end, true);
        if (v->length != end) return; // out of memory
    }
    // The address is read again here because StoreData may have moved the bytes.
    std::memcpy(v->value.bytes + offset, bytes.data(), static_cast<size_t>(n));
}

// Makes v an empty BSTRING (another kind is cleared first; the heap buffer is kept).
void BecomeBytes(TVariable* v) {
    // A value that is already a BSTRING keeps its old contents here; the StoreBytes call that
    // follows replaces them.
    if (v->type != TVariable::BSTRING) {
        ClearValue(v, true);
        v->type = TVariable::BSTRING;
    }
}

// Stores n bytes (zeros when data is null) by the rule: inline up to 8, else the heap buffer
// when n < capacity <= limit, else a new one.
void StoreBytes(TVariable* v, const void* data, int64_t n, int64_t limit) {
    unsigned char* target;
    if (n <= 8) {
        // All inline bytes are cleared first, so data shorter than 8 bytes is followed by zeros. A
        // heap buffer the value owns is not released and can serve a later, larger store.
        v->inlineBuffer.bits = 0;
        target = v->inlineBuffer.data;
    } else if (v->heapBuffer && n < v->capacity && v->capacity <= limit) {
        // n is strictly below the capacity, so at least one byte stays spare. The limit stops a
        // small value from holding on to a large buffer.
        target = v->heapBuffer;
    } else {
        // The old buffer goes before the new one is requested, so data must not point into it.
        // SetBinary copies its input first for this reason.
        FreeHeap(v);
        const int64_t capacity = n < INT64_MAX ? RoundBufferCapacity(n + 1) : RoundBufferCapacity(n);
        target = capacity > 0 ? NewBytes(capacity) : nullptr;
        if (!target) {
            // Without memory the value becomes empty and stays usable; callers can tell by its
            // length, which is then 0. Setting n to 0 also makes the copy below do nothing.
            n = 0;
            v->inlineBuffer.bits = 0;
            target = v->inlineBuffer.data;
        } else {
            v->heapBuffer = target;
            v->capacity = capacity;
        }
    }
    if (data) std::memcpy(target, data, static_cast<size_t>(n));
    else std::memset(target, 0, static_cast<size_t>(n));
    v->value.bytes = target;
    v->length = n;
}

// The unit at index i of a text whose start may be unaligned (a caller's bytes).
template <class C> C UnitAt(const void* data, int64_t i) {
    C unit;
    std::memcpy(&unit, static_cast<const unsigned char*>(data) + i * static_cast<int64_t>(sizeof(C)), sizeof(C));
    return unit;
}

// "BX" or "Bx" followed by hexadecimal digits (other characters skipped) up to the NUL.
template <class C> bool HexLiteral(const void* data, std::string* bytes) {
    // The second unit is read only once the first is known to be 'B', so the test does not step
    // past the NUL of an empty text.
    const C b = UnitAt<C>(data, 0);
    if (b != 'B') return false;
    const C x = UnitAt<C>(data, 1);
    if (x != 'X' && x != 'x') return false;
    std::basic_string<C> digits;
    for (int64_t i = 2; UnitAt<C>(data, i) != 0; ++i) digits.push_back(UnitAt<C>(data, i));
    *bytes = HexDecode(digits.data(), static_cast<int64_t>(digits.size()));
    // The prefix alone is enough for success: "BX" without digits gives no bytes and still counts
    // as a literal. "BX0aF" gives the bytes 0x0A and 0x0F.
    return true;
}

} // namespace

// ---- members ----

TVariable TVariable::Fragment(const TVariable& separator, const char16_t* zone) const {
    // The separator's kind chooses the operation: text splits, a structure splits at any of its
    // elements, and every other kind asks for date parts.
    switch (separator.type) {
    case ASTRING:
        // Split compares raw units, so a narrow separator must be widened before it can match
        // UTF-16 text.
        if (type == WSTRING) {
            const std::u16string wide = Widen(separator.value.text, separator.length);
            return Fragment(wide.c_str());
        }
        return Fragment(reinterpret_cast<const unsigned char*>(TextOrEmpty(separator)));
    case WSTRING: return Fragment(WideOrEmpty(separator));
    default:
        if (IsStructure(&separator)) return SplitAtAny(*this, separator);
        return DateParts(*this, zone);
    }
}

TVariable TVariable::Fragment(const unsigned char* separator) const {
    // The separator's unit width must suit the value; a text of the other width comes back whole,
    // as a copy. A BSTRING has no fixed width and accepts both forms.
    if (type != ASTRING && type != BSTRING) return TVariable(*this);
    const char* s = separator ? reinterpret_cast<const char*>(separator) : "";
    return Split(*this, s, static_cast<int64_t>(std::strlen(s)));
}

TVariable TVariable::Fragment(const char16_t* separator) const {
    if (type != WSTRING && type != BSTRING) return TVariable(*this);
    const char16_t* s = separator ? separator : u"";
    return Split(*this, s, static_cast<int64_t>(crt::wcslen(s)));
}

// The number is not read; its presence only selects this overload, which gives the date parts.
TVariable TVariable::Fragment(unsigned int, const char16_t* zone) const {
    return DateParts(*this, zone);
}

long long TVariable::Position(const TVariable& pattern, long long start, int unit) const {
    return PositionOf(*this, pattern, start, unit);
}

long long TVariable::Position(const unsigned char* pattern, long long start) const {
    if (!pattern || !*pattern) return -1;
    const int64_t size = static_cast<int64_t>(std::strlen(reinterpret_cast<const char*>(pattern)));
    if (IsStructure(this)) return FindElementByBytes(IndexRoot(this), pattern, pattern + size, 1, start);
    if (!IsText(type)) return -1;
    return SearchBytes(*this, {{pattern, size}}, start, 1, false);
}

long long TVariable::Position(const char16_t* pattern, long long start) const {
    if (!pattern || !*pattern) return -1;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(pattern);
    // The length is doubled because matching works on bytes. The result is a byte offset too: b is
    // found in the UTF-16 text ab at 2, not at 1.
    const int64_t size = static_cast<int64_t>(crt::wcslen(pattern)) * 2;
    if (IsStructure(this)) return FindElementByBytes(IndexRoot(this), bytes, bytes + size, 2, start);
    if (!IsText(type)) return -1;
    return SearchBytes(*this, {{bytes, size}}, start, 2, false);
}

TVariable TVariable::StringReplace(const unsigned char* findText, const unsigned char* replacement, long long* count) const {
    // The count is cleared before any early return, so the caller never reads a stale number.
    if (count) *count = 0;
    const char* find = reinterpret_cast<const char*>(findText);
    const char* put = replacement ? reinterpret_cast<const char*>(replacement) : "";
    // The find and replacement texts are converted to the encoding of this value, never the other
    // way round, so the result keeps the kind of the text. A null find becomes empty and matches
    // nothing.
    if (type == WSTRING) {
        const std::u16string f = Widen(find, find ? static_cast<int64_t>(std::strlen(find)) : 0);
        const std::u16string r = Widen(put, static_cast<int64_t>(std::strlen(put)));
        return StringReplace(f.c_str(), r.c_str(), count);
    }
    if (type != ASTRING && type != BSTRING) return MakeText(ASTRING, nullptr, 0);
    const Items8 finds{find ? find : ""}, puts{put};
    return ReplaceNarrow(TextOrEmpty(*this), value.bytes ? length : 0, finds, puts, reinterpret_cast<int64_t*>(count));
}

TVariable TVariable::StringReplace(const char16_t* find, const char16_t* replacement, long long* count) const {
    if (count) *count = 0;
    const char16_t* put = replacement ? replacement : u"";
    if (type == ASTRING) {
        const std::string f = Narrow(find, find ? static_cast<int64_t>(crt::wcslen(find)) : 0);
        const std::string r = Narrow(put, static_cast<int64_t>(crt::wcslen(put)));
        return StringReplace(reinterpret_cast<const unsigned char*>(f.c_str()), reinterpret_cast<const unsigned char*>(r.c_str()), count);
    }
    if (type != WSTRING && type != BSTRING) return MakeText(WSTRING, nullptr, 0);
    const Items16 finds{find ? find : u""}, puts{put};
    // With no bytes the inline buffer stands in as a valid address, and a length of 0 keeps it
    // from being read.
    return ReplaceWide(reinterpret_cast<const char16_t*>(value.bytes ? value.bytes : inlineBuffer.data),
                       value.bytes ? length / 2 : 0, finds, puts, reinterpret_cast<int64_t*>(count));
}

TVariable TVariable::StringReplace(const TVariable& find, const TVariable& replacement, long long* count) const {
    if (count) *count = 0;
    const bool wide = type == WSTRING;
    if (!wide && type != ASTRING && type != BSTRING) return TVariable();
    // Two plain texts of the same kind take the simple overloads. Mixed kinds, numbers and
    // structures go through item lists, which both lists' items enter in this value's encoding.
    if (find.type == ASTRING && replacement.type == ASTRING)
        return StringReplace(reinterpret_cast<const unsigned char*>(TextOrEmpty(find)), reinterpret_cast<const unsigned char*>(TextOrEmpty(replacement)), count);
    if (find.type == WSTRING && replacement.type == WSTRING) return StringReplace(WideOrEmpty(find), WideOrEmpty(replacement), count);
    Items8 finds8, puts8;
    Items16 finds16, puts16;
    CollectItems(find, wide, &finds8, &finds16);
    CollectItems(replacement, wide, &puts8, &puts16);
    if (wide) {
        // With nothing to find or nothing to put in, the text is returned unchanged; ReplaceAll
        // relies on a non-empty replacement list.
        if (finds16.empty() || puts16.empty()) return TVariable(*this);
        return ReplaceWide(WideOrEmpty(*this), length / 2, finds16, puts16, reinterpret_cast<int64_t*>(count));
    }
    if (finds8.empty() || puts8.empty()) return TVariable(*this);
    const std::string out = ReplaceAll<std::string>(TextOrEmpty(*this), value.bytes ? length : 0, finds8, puts8, reinterpret_cast<int64_t*>(count));
    // The full size is passed on, so a NUL inside the result is kept here, unlike in
    // ReplaceNarrow.
    return MakeText(ASTRING, out.data(), static_cast<int64_t>(out.size()));
}

TVariable value::SubstringOf(const TVariable& v, long long start, long long count, bool pointersAllowed) {
    if (v.type == TVariable::POINTER) {
        if (!pointersAllowed || count <= 0 || !v.value.pointer) return TVariable();
        return MakeText(TVariable::BSTRING, v.value.bytes + start, count);
    }
    if (!IsText(v.type) || !v.value.bytes) return TVariable();
    const int64_t total = v.length;
    // A negative start counts from the end and stops at the beginning: of 5 bytes, -2 gives 3 and
    // -9 gives 0.
    if (start < 0) start = start + total < 0 ? 0 : start + total;
    // Written so that no extreme start or length overflows: an odd INT64_MAX runs past the end
    // anyway, and start - count >= total is tested as count <= start - total (start >= 0).
    if (v.type == TVariable::WSTRING && count % 2 != 0 && count != INT64_MAX) ++count;
    // A negative count leaves that many bytes off the end: of 10 bytes, start 2 and count -3 give
    // 10 - 2 - 3 = 5 bytes. If nothing remains, the result is a default value, not an empty text.
    if (count < 0) {
        if (count <= start - total) return TVariable();
        count = total - start + count;
    }
    if (start >= total) return TVariable();
    // Zero means "to the end", and a longer count is cut to what is left.
    if (count == 0 || count > total - start) count = total - start;
    // The cut above can leave an odd number of bytes, for instance after an odd start; half a
    // UTF-16 unit must not be passed on.
    if (v.type == TVariable::WSTRING) count &= ~int64_t(1);
    return MakeText(v.type, v.value.bytes + start, count);
}

void value::CopyInto(TVariable* v, const TVariable& source, long long offset, long long count, bool pointersAllowed) {
    if (v->type != TVariable::ASTRING && v->type != TVariable::WSTRING && v->type != TVariable::BSTRING &&
        v->type != TVariable::POINTER)
        return;
    TVariable stable;
    stable = source; // the source may be this value or lie in it
    // Texts are overwritten within their fixed length, while byte strings may grow; that is why
    // the two take separate paths.
    if (v->type == TVariable::ASTRING || v->type == TVariable::WSTRING) CopyIntoText(v, stable, offset, count);
    else CopyIntoBytes(v, stable, offset, count, pointersAllowed);
}

TVariable TVariable::Substring(long long start, long long count) const {
    return SubstringOf(*this, start, count, true);
}

TVariable& TVariable::Copy(const TVariable& source, long long offset, long long count) {
    CopyInto(this, source, offset, count, true);
    return *this;
}

TVariable& TVariable::InitBinary(long long count) {
    if (count < 0) count = 0;
    BecomeBytes(this);
    // A buffer already owned is reused only up to the limit: 256 for a count of 100, 2000 for a
    // count of 1000. The null data makes all bytes zero.
    StoreBytes(this, nullptr, count, count < 512 ? 256 : 2 * count);
    return *this;
}

TVariable& TVariable::SetBinary(const void* data, long long count) {
    // The bytes are copied out first: they may lie in this value's own storage.
    std::string bytes;
    bool literal = true;
    // A count of -1 announces a NUL-terminated hexadecimal literal. The narrow reading can go
    // first because the UTF-16 form has a zero byte after its 'B' and so fails that test.
    if (data && count == -1)
        literal = HexLiteral<char>(data, &bytes) || HexLiteral<char16_t>(data, &bytes);
    else if (data)
        bytes.assign(static_cast<const char*>(data), static_cast<size_t>(count > 0 ? count : 0));
    // This runs even when data is null: another kind then becomes an empty BSTRING, whereas a
    // value that is already a BSTRING keeps its bytes.
    if (type != BSTRING) {
        BecomeBytes(this);
        StoreBytes(this, nullptr, 0, 0);
    }
    if (!data) return *this;
    // Text that is not a literal empties the value instead of being stored as raw bytes.
    if (!literal) {
        StoreBytes(this, nullptr, 0, 0);
        return *this;
    }
    const int64_t n = static_cast<int64_t>(bytes.size());
    StoreBytes(this, bytes.data(), n, n < 512 ? 1024 : 2 * n);
    return *this;
}
