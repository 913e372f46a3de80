/*
 * Turns the bytes of a compiled script into display lines, each linked to its parent line.
 * ReadCompiledScript writes the two header lines, checks format and total size, and hands a padded
 * copy of the rest to a Reader. The Reader walks the sections to collect text pools, type records
 * and method sections, then links records to parents by name, and last writes the lines. These
 * steps must run in that order, since each uses what the earlier ones stored.
 * CompiledScriptTreeText prints the finished tree as indented text.
 */
#include "editor/core/compiledscript.h"

#include "packwell.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace {

constexpr size_t HEADER_SIZE = 40, SECTION_HEAD_SIZE = 16, RECORD_SIZE = 40, METHOD_HEAD_SIZE = 56;
constexpr size_t MEMBER_ENTRY_SIZE = 24;
constexpr uint32_t DECLARE_WORD = 141;
constexpr uint32_t TYPE_FLAG_BITS = 0xC0000000u; // by reference (30), optional (31)
constexpr uint32_t BY_REFERENCE_BIT = 0x40000000u, OPTIONAL_BIT = 0x80000000u, NOT_BUILT_IN_BIT = 0x20000000u;
constexpr uint64_t MAX_EXPANSION_RATIO = 1032;     // the most a zlib stream expands
constexpr uint64_t MAX_EXPANDED_SIZE = 256u << 20; // no comment pool is larger

uint16_t Read16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Read32(const uint8_t* p) {
    // The top byte is widened to unsigned before the shift, because shifting it as an int could
    // reach the sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Read64(const uint8_t* p) {
    return Read32(p) | static_cast<uint64_t>(Read32(p + 4)) << 32;
}

std::u16string Widen(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}
std::u16string Number(long long n) {
    return Widen(std::to_string(n));
}

// A byte range of the file: a pool, a section or the expanded comments.
struct Span {
    const uint8_t* data = nullptr;
    size_t size = 0;

    // The UTF-16 text at a byte offset when it starts inside and ends with its terminator inside.
    std::optional<std::u16string> Wide(int64_t offset) const {
        // The sign is tested before the cast, which would turn a negative offset into a huge one.
        if (offset < 0 || static_cast<uint64_t>(offset) >= size)
            return std::nullopt;
        std::u16string text;
        for (size_t at = static_cast<size_t>(offset); at + 2 <= size; at += 2) {
            char16_t unit = Read16(data + at);
            if (unit == 0)
                return text;
            text += unit;
        }
        return std::nullopt;
    }
    // Follows the same rule as Wide for text of single bytes: the search for the terminator covers
    // just the bytes left in the span.
    std::optional<std::u16string> Narrow(int64_t offset) const {
        if (offset < 0 || static_cast<uint64_t>(offset) >= size)
            return std::nullopt;
        const uint8_t* start = data + offset;
        const void* end = std::memchr(start, 0, size - static_cast<size_t>(offset));
        if (end == nullptr)
            return std::nullopt;
        return Widen(std::string_view(reinterpret_cast<const char*>(start),
                                      static_cast<size_t>(static_cast<const uint8_t*>(end) - start)));
    }
    // Written as a subtraction so that a large count cannot overflow at + count.
    bool Has(size_t at, size_t count) const { return at <= size && count <= size - at; }
    // Does no check of its own: the caller must first make sure with Has that four bytes are
    // there.
    uint32_t Word(size_t at) const { return Read32(data + at); }
};

// The name offset points into the wide pool, the text offset into the expanded comments.
struct Constant {
    int64_t nameOffset;
    int64_t textOffset;
};

// Links to other records and to sections are indexes into the reader's vectors, with -1 for none,
// so they stay valid while those vectors grow.
struct TypeRecord {
    char kind;
    uint32_t resourceId, baseTypeId, bodyId;
    int64_t nameOffset, textOffset;
    std::optional<std::u16string> name; // read once; empty optional: outside the pool
    int ownSection = -1;
    std::vector<int> methodSections;
    std::vector<Constant> constants;
    int parent = -1;
    std::vector<int> children;
};

// The pool and section spans point into the bytes given to WalkSections, so these must outlive the
// reader's work.
class Reader {
public:
    Reader(CompiledScriptTree* tree, bool wide64) : tree_(tree), wide64_(wide64) {}
    void WalkSections(const Span& data);
    void FindParents();
    void ShowRoots();

private:
    void Named(const Span& section);
    void Method(const Span& section);
    void Expand(const Span& section);
    // Returns the index of the new line, which later lines take as their parent; a parent
    // therefore stands before its children in the list.
    int Line(int parent, std::u16string text, bool expanded = false) {
        tree_->lines.push_back({parent, std::move(text), expanded});
        return static_cast<int>(tree_->lines.size()) - 1;
    }
    // Adds no line when the offset gives no text, so a type, constant or method without a comment
    // simply has none below it.
    void TextLine(int parent, int64_t offset) {
        if (auto text = expanded_.Wide(offset))
            Line(parent, std::move(*text));
    }
    int RecordOf(uint32_t resourceId) const {
        auto it = byResource_.find(resourceId);
        return it == byResource_.end() ? -1 : it->second;
    }
    std::u16string TypeName(uint32_t word) const;
    void ShowHead(int record, int parentLine, size_t cut, std::vector<std::pair<int, int>>* pending);
    void ShowRest(int record, int line);
    void Members(const TypeRecord& record, int line);
    void MemberEntries(int section, int line);
    void MethodLine(const Span& section, int line);

    CompiledScriptTree* tree_;
    bool wide64_; // parameter-name offsets take 8 bytes (x64 files) or 4 (x86 files)
    Span narrowPool_, widePool_, expanded_;
    std::vector<uint8_t> expandedBuffer_;
    std::vector<Span> sections_;
    std::vector<TypeRecord> records_;
    std::unordered_map<uint32_t, int> byResource_, byBody_;
};

// Each section starts with an 8-byte length that includes its 16-byte head, and has its tag at
// byte 8. Constants and methods look up their owner as soon as they are met, so they are attached
// only to records that came earlier in the data.
void Reader::WalkSections(const Span& data) {
    size_t at = 0;
    while (data.Has(at, SECTION_HEAD_SIZE)) {
        uint64_t length = Read64(data.data + at);
        // A length below the head size would include 0, on which the walk would never advance. A
        // bad length ends the walk but keeps what was read so far.
        if (length < SECTION_HEAD_SIZE || length > data.size - at)
            break;
        Span section{data.data + at, static_cast<size_t>(length)};
        Span content{section.data + SECTION_HEAD_SIZE, section.size - SECTION_HEAD_SIZE};
        switch (section.data[8]) {
        case 'A': narrowPool_ = content; break;
        case 'W': widePool_ = content; break;
        case 'N': Named(content); break;
        // Methods and comments get the section with its head, because their field offsets count
        // from the section's start.
        case 'M': Method(section); break;
        case 'O': Expand(section); break;
        default: break; // "B" and unknown sections
        }
        at += section.size;
    }
    // Names are read after the walk because the wide pool may follow the records that point into
    // it.
    for (TypeRecord& record : records_)
        record.name = widePool_.Wide(record.nameOffset);
}

// Reads records of 40 bytes; a shorter rest at the end is ignored. A constant whose owner is not
// yet known is dropped, and so are records with other tags.
void Reader::Named(const Span& content) {
    for (size_t at = 0; content.Has(at, RECORD_SIZE); at += RECORD_SIZE) {
        const uint8_t* r = content.data + at;
        if (r[0] == 'C') {
            int owner = RecordOf(Read32(r + 8));
            if (owner >= 0)
                records_[owner].constants.push_back(
                    {static_cast<int64_t>(Read64(r + 16)), static_cast<int64_t>(Read64(r + 24))});
        } else if (r[0] == 'N' || r[0] == 'V') {
            TypeRecord record;
            record.kind = static_cast<char>(r[0]);
            record.resourceId = Read32(r + 4);
            record.baseTypeId = Read32(r + 8);
            record.bodyId = Read32(r + 12);
            record.nameOffset = static_cast<int64_t>(Read64(r + 24));
            record.textOffset = static_cast<int64_t>(Read64(r + 32));
            int index = static_cast<int>(records_.size());
            // For a repeated id try_emplace keeps the first record, so lookups find the earliest
            // one in the file.
            byResource_.try_emplace(record.resourceId, index);
            byBody_.try_emplace(record.bodyId, index);
            records_.push_back(std::move(record));
        }
    }
}

// A method section belongs to the first type record (file order) that has its body id (its own
// section) or its owner's resource id (one of its methods); the body id wins on the same record.
void Reader::Method(const Span& section) {
    if (section.size < METHOD_HEAD_SIZE)
        return;
    auto body = byBody_.find(Read32(section.data + 24));
    auto owner = byResource_.find(Read32(section.data + 20));
    int byBody = body == byBody_.end() ? -1 : body->second;
    int byOwner = owner == byResource_.end() ? -1 : owner->second;
    int index = static_cast<int>(sections_.size());
    // With a body match at record 2 and an owner match at record 5, the section becomes the own
    // section of 2; with the numbers swapped it becomes a method of record 2.
    if (byBody >= 0 && (byOwner < 0 || byBody <= byOwner)) {
        records_[byBody].ownSection = index;
    } else if (byOwner >= 0) {
        records_[byOwner].methodSections.push_back(index);
    } else {
        // A section without a match is not stored. The index taken above is used only when the
        // push below follows, so it fits the section's place in the vector.
        return;
    }
    sections_.push_back(section);
}

void Reader::Expand(const Span& section) {
    // The old result is dropped first, so every early return leaves an empty span, and comments
    // and parameter names are then left out while the rest of the tree is still shown.
    expandedBuffer_.clear();
    expanded_ = Span{};
    // 16 bytes of section head and 8 bytes of declared length come before the compressed data.
    if (section.size < 24)
        return;
    uint64_t declared = Read64(section.data + SECTION_HEAD_SIZE);
    size_t compressed = section.size - 24;
    // Both limits are tested before anything is allocated: 100 compressed bytes, for example, may
    // declare at most 100 * 1032 + 64 = 103264 bytes.
    if (declared > MAX_EXPANDED_SIZE || declared > compressed * MAX_EXPANSION_RATIO + 64)
        return;
    expandedBuffer_.resize(static_cast<size_t>(declared) + 16);
    long long produced = 0;
    if (CPackwell::ExtractBuffer(section.data + 24, static_cast<long long>(compressed), expandedBuffer_.data(),
                                 static_cast<long long>(expandedBuffer_.size()), &produced) != 0 ||
        produced <= 0 || static_cast<uint64_t>(produced) > expandedBuffer_.size()) {
        expandedBuffer_.clear();
        return;
    }
    // The span covers the bytes actually produced, not the buffer's spare room, so no offset can
    // reach past the real text.
    expanded_ = Span{expandedBuffer_.data(), static_cast<size_t>(produced)};
}

// Parents: the longest other name that, followed by "::", begins the record's name.
void Reader::FindParents() {
    // The keys are views of the names held in records_, so that vector must not change while the
    // map is in use.
    std::unordered_map<std::u16string_view, int> byName;
    std::vector<int> order;
    for (int i = 0; i < static_cast<int>(records_.size()); ++i)
        if (records_[i].name)
            order.push_back(i);
    // The sort is stable, so among equal names the first in the file enters the map and becomes
    // the parent.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return records_[a].name->size() > records_[b].name->size(); });
    for (int i : order)
        byName.try_emplace(std::u16string_view(*records_[i].name), i);
    for (int i : order) {
        std::u16string_view name(*records_[i].name);
        // Searches for "::" from the right, so the longest prefix is tried first: "A::B::C" looks
        // up "A::B" and then "A". Names shorter than two characters skip the loop, and name[at +
        // 1] stays inside the name.
        for (size_t at = name.size() < 2 ? 0 : name.size() - 1; at-- > 0;) {
            if (name[at] != u':' || name[at + 1] != u':')
                continue;
            auto found = byName.find(name.substr(0, at));
            if (found != byName.end() && found->second != i) {
                // A parent's name is strictly shorter than its child's, so the parent links cannot
                // form a cycle.
                records_[i].parent = found->second;
                break;
            }
        }
    }
    // Going through the records by rising index keeps the children in file order.
    for (int i = 0; i < static_cast<int>(records_.size()); ++i)
        if (records_[i].parent >= 0)
            records_[records_[i].parent].children.push_back(i);
}

// With bit 29 clear, the low 28 bits choose a built-in name: 0x40000002 loses its by-reference bit
// and gives "Integer". Numbers outside the table, and its one empty slot, go on to the record
// lookup.
std::u16string Reader::TypeName(uint32_t word) const {
    static const char16_t* const BUILT_IN[] = {u"variable", u"Boolean",  u"Integer",  u"Decimal", u"AString",
                                               u"WString",  u"BString",  u"Date",     u"UTCTime", u"OSHandle",
                                               u"Reference", u"Pointer", u"ErrorMsg", nullptr,    u"Structure"};
    uint32_t kind = word & 0x0FFFFFFFu;
    if (!(word & NOT_BUILT_IN_BIT) && kind < std::size(BUILT_IN) && BUILT_IN[kind])
        return BUILT_IN[kind];
    // Only the two flag bits are removed here; bit 29 remains part of the resource id being looked
    // up.
    int record = RecordOf(word & ~TYPE_FLAG_BITS);
    if (record < 0 || !records_[record].name)
        return u"Structure";
    return *records_[record].name;
}

// Roots in file order, each shown depth first with an explicit stack: a record's head line, its
// comment and its children come before its constants, members and methods.
void Reader::ShowRoots() {
    for (int root = 0; root < static_cast<int>(records_.size()); ++root) {
        // A record with a negative name offset gets no line of its own; its members appear under
        // the types that build on it.
        if (records_[root].nameOffset < 0 || records_[root].parent >= 0)
            continue;
        // (record, parent line) still to head; a negative record -(r + 1) means "rest of r" at line.
        std::vector<std::pair<int, int>> pending{{root, -1}};
        while (!pending.empty()) {
            auto [record, line] = pending.back();
            pending.pop_back();
            if (record < 0) {
                ShowRest(-record - 1, line);
                continue;
            }
            const TypeRecord& r = records_[record];
            // Cuts off the parent's name and the "::" after it: under "A::B" the cut is 6, so
            // "A::B::C" is shown as "C". The parent's name is present, since FindParents links
            // named records only.
            size_t cut = r.parent >= 0 ? records_[r.parent].name->size() + 2 : 0;
            ShowHead(record, line, cut, &pending);
        }
    }
}

void Reader::ShowHead(int index, int parentLine, size_t cut, std::vector<std::pair<int, int>>* pending) {
    const TypeRecord& r = records_[index];
    std::u16string shown = r.name && cut <= r.name->size() ? r.name->substr(cut) : u"<unknown>";
    std::u16string text = u"public " + std::u16string(r.kind == 'N' ? u"native" : u"variable") + u" " + shown;
    int base = r.baseTypeId != 0 ? RecordOf(r.baseTypeId) : -1;
    if (base >= 0 && records_[base].name && cut <= records_[base].name->size())
        text += u" extends " + records_[base].name->substr(cut);
    int line = Line(parentLine, std::move(text), true);
    TextLine(line, r.textOffset);
    // The stack gives back the last entry first. The rest of this record is pushed before its
    // children, and the children in reverse, so the children come out in file order and the rest
    // follows them.
    pending->push_back({-index - 1, line});
    for (auto child = r.children.rbegin(); child != r.children.rend(); ++child)
        pending->push_back({*child, line});
}

void Reader::ShowRest(int index, int line) {
    const TypeRecord& r = records_[index];
    for (const Constant& constant : r.constants) {
        auto name = widePool_.Wide(constant.nameOffset);
        int constantLine = Line(line, u"public constant " + (name ? *name : u"<unknown>"));
        TextLine(constantLine, constant.textOffset);
    }
    Members(r, line);
    for (int section : r.methodSections)
        MethodLine(sections_[section], line);
}

// Scans the words after the section head for the declare word and moves on by 4 bytes until it
// finds one. An entry takes 24 bytes, with the type word at 4 and the name offset at 16; one cut
// off by the section's end stops the scan.
void Reader::MemberEntries(int section, int line) {
    if (section < 0)
        return;
    const Span& s = sections_[section];
    for (size_t at = METHOD_HEAD_SIZE; s.Has(at, 4);) {
        if (s.Word(at) != DECLARE_WORD) {
            at += 4;
            continue;
        }
        if (!s.Has(at, MEMBER_ENTRY_SIZE))
            break;
        auto name = widePool_.Wide(static_cast<int64_t>(Read64(s.data + at + 16)));
        Line(line, TypeName(s.Word(at + 4)) + u" " + (name ? *name : u"<unknown>") + u";");
        at += MEMBER_ENTRY_SIZE;
    }
}

// The record's own members, then those of unnamed bases in turn (a cycle ends the chain).
void Reader::Members(const TypeRecord& record, int line) {
    MemberEntries(record.ownSection, line);
    std::vector<bool> seen(records_.size());
    int base = record.baseTypeId != 0 ? RecordOf(record.baseTypeId) : -1;
    // A named base ends the chain: if a type has an unnamed base that itself builds on a named
    // one, the members of the unnamed base are listed and those of the named one are not.
    while (base >= 0 && !seen[base] && records_[base].nameOffset < 0) {
        seen[base] = true;
        MemberEntries(records_[base].ownSection, line);
        base = records_[base].baseTypeId != 0 ? RecordOf(records_[base].baseTypeId) : -1;
    }
}

// After the 56-byte head come the input types, the output types, the slots if flagged, the
// parameter names and the defaults. Method has already made sure that the head itself is present.
void Reader::MethodLine(const Span& s, int line) {
    uint32_t flags = Read16(s.data + 10);
    if (!(flags & 0x11))
        return;
    size_t inputs = Read16(s.data + 12), outputs = Read16(s.data + 14);
    bool slots = (flags & 0x100) != 0;
    // Example for x64 with 2 inputs, 1 output and no slots: types at 56, outputs at 64, names at
    // 68, defaults at 84. The counts have 16 bits, so these sums cannot overflow.
    size_t typesAt = METHOD_HEAD_SIZE, outputsAt = typesAt + 4 * inputs;
    size_t slotsAt = outputsAt + 4 * outputs, namesAt = slotsAt + (slots ? 4 * inputs : 0);
    size_t nameSize = wide64_ ? 8 : 4, defaultsAt = namesAt + nameSize * inputs;
    if (!s.Has(0, defaultsAt))
        return; // the declared tables do not fit the section
    std::u16string text = (flags & 0x30) ? u"" : u"public ";
    if (flags & 0x08)
        text += u"static ";
    auto name = widePool_.Wide(static_cast<int64_t>(Read64(s.data + 40)));
    text += (name ? *name : u"<method>") + u"(";
    size_t cursor = defaultsAt;
    for (size_t i = 0; i < inputs; ++i) {
        if (i > 0)
            text += u", ";
        uint32_t type = s.Word(typesAt + 4 * i);
        text += TypeName(type);
        // The 4-byte offset is sign-extended, so a negative one stays negative and yields no name.
        int64_t nameOffset = wide64_ ? static_cast<int64_t>(Read64(s.data + namesAt + 8 * i))
                                     : static_cast<int32_t>(s.Word(namesAt + 4 * i));
        if (auto parameter = expanded_.Wide(nameOffset))
            text += u" " + std::u16string((type & BY_REFERENCE_BIT) ? u"&" : u"") + *parameter;
        else if (type & BY_REFERENCE_BIT)
            text += u" &";
        // The cursor moves only past a default that was accepted, so the parameters that have none
        // leave it where it is.
        if (!(type & OPTIONAL_BIT) || !s.Has(cursor, 4))
            continue;
        uint32_t code = s.Word(cursor);
        // These codes show as null and use up no words, so the next optional parameter looks at
        // the same word again.
        if (code <= 50 || code > 62) {
            text += u" = null";
            continue;
        }
        // Codes 51 and 52 carry a one-word value after code and position, and 58 an 8-byte offset
        // into the narrow pool; hence 3 and 4 words.
        size_t words = code == 51 || code == 52 ? 3 : code == 58 ? 4 : 0;
        if (words == 0 || !s.Has(cursor, 4 * words))
            continue;
        uint32_t position = s.Word(cursor + 4);
        // The entry must name this parameter, by its index or by its slot number. Otherwise it
        // stays at the cursor for a later parameter.
        if (position != i && !(slots && position == s.Word(slotsAt + 4 * i)))
            continue;
        if (code == 51) {
            text += s.Word(cursor + 8) ? u" = true" : u" = false";
        } else if (code == 52) {
            // The value is signed: 0xFFFFFFFF is shown as -1.
            text += u" = " + Number(static_cast<int32_t>(s.Word(cursor + 8)));
        } else {
            auto literal = narrowPool_.Narrow(static_cast<int64_t>(Read64(s.data + cursor + 8)));
            text += u" = \"" + (literal ? *literal : u"") + u"\"";
        }
        cursor += 4 * words;
    }
    // Outputs stand inside the parentheses, after a colon: a method f with an Integer a and a
    // Boolean output reads "f(Integer a: Boolean);".
    for (size_t i = 0; i < outputs; ++i)
        text += (i == 0 ? u": " : u", ") + TypeName(s.Word(outputsAt + 4 * i));
    text += u");";
    int methodLine = Line(line, std::move(text));
    TextLine(methodLine, static_cast<int64_t>(Read64(s.data + 48)));
}

// Prints four 16-bit fields from the top down and drops zero fields at the end: 0x0001000200000000
// gives "1.2". The dot is part of the test, so "1.10" keeps its last digit and a version of 0
// still gives "0".
std::u16string VersionText(uint64_t version) {
    std::u16string text;
    for (int shift = 48; shift >= 0; shift -= 16)
        text += Number(static_cast<long long>((version >> shift) & 0xFFFF)) + (shift ? u"." : u"");
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, u".0") == 0)
        text.resize(text.size() - 2);
    return text;
}

} // namespace

CompiledScriptTree ReadCompiledScript(const uint8_t* data, size_t size, uint64_t engineVersion) {
    CompiledScriptTree tree;
    if (size < HEADER_SIZE) {
        tree.error = u"Incomplete file";
        return tree;
    }
    bool x64 = std::memcmp(data, "cwdX", 4) == 0;
    uint16_t major = Read16(data + 8), minor = Read16(data + 10);
    // Both language numbers must equal the engine's, and a file without the x64 mark counts as
    // incompatible whatever its numbers are.
    bool compatible = x64 && major == ((engineVersion >> 48) & 0xFFFF) && minor == ((engineVersion >> 32) & 0xFFFF);
    tree.lines.push_back({-1,
                          u"#wendal " + Number(major) + u"." + Number(minor) + (x64 ? u" (x64) " : u" (x86) ") +
                              (compatible ? u"" : u"in") + u"compatible",
                          false});
    tree.lines.push_back({-1, u"#version " + VersionText(Read64(data + 24)), false});
    // Tested after the two header lines are added, so they remain visible beside the error.
    if ((!x64 && std::memcmp(data, "cwdx", 4) != 0) || Read16(data + 4) != 1 || Read16(data + 6) != 0) {
        tree.error = u"Bad file version";
        return tree;
    }
    // The total covers the header, the sections and the unwritten padding of the last section.
    uint64_t total = Read64(data + 32);
    size_t present = size - HEADER_SIZE;
    // The test against the header size comes first, so the subtractions cannot wrap. A file of 143
    // bytes has 103 after the header, rounded up to 104, so its total must be 144.
    if (total < HEADER_SIZE || total - HEADER_SIZE < present || total - HEADER_SIZE != ((present + 3) & ~size_t{3})) {
        tree.error = u"Incomplete file";
        return tree;
    }
    std::vector<uint8_t> body(data + HEADER_SIZE, data + size);
    // The zeros stand for the padding that the last section's length may count; without them
    // WalkSections would reject that section as too long.
    body.resize(static_cast<size_t>(total - HEADER_SIZE), 0);
    Reader reader(&tree, x64);
    reader.WalkSections(Span{body.data(), body.size()});
    reader.FindParents();
    reader.ShowRoots();
    return tree;
}

std::string CompiledScriptTreeText(const CompiledScriptTree& tree) {
    std::vector<int> depth(tree.lines.size());
    std::string out;
    for (size_t i = 0; i < tree.lines.size(); ++i) {
        const CompiledScriptLine& line = tree.lines[i];
        // One pass is enough, because a parent's line comes before its children and its depth is
        // already known.
        depth[i] = line.parent >= 0 ? depth[line.parent] + 1 : 0;
        out.append(2 * depth[i], ' ');
        for (char16_t c : line.text) {
            // Writes each unit as one, two or three bytes by its size: 0xE9 becomes C3 A9.
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c < 0x800) {
                out += static_cast<char>(0xC0 | c >> 6);
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | c >> 12);
                out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        out += '\n';
    }
    if (!tree.error.empty())
        out += "! " + std::string(tree.error.begin(), tree.error.end()) + "\n";
    return out;
}
