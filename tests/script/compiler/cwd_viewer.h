// The editor's reading of a compiled-script file, as its compiled-script viewer lists it: the
// header lines, then the types (nested under their parents by name), their constants, member
// variables and listed methods, each line with its depth in the tree.  The compiler's tests
// check the writer against it, so that what the writer puts in a file is what the viewer shows.
// An error ends the listing with what was listed so far and its box text in `error`.
#pragma once

#include "packwell.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace cwd_viewer {

struct Line {
    int depth;
    std::u16string text;
    bool operator==(const Line&) const = default;
};

struct Listing {
    std::vector<Line> lines;
    std::string error; // the box text of an error, else empty
};

inline std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

class Viewer {
public:
    // engineVersion: the top two 16-bit fields of the engine's version (major << 16 | minor).
    Listing Read(const std::vector<uint8_t>& file, uint32_t engineVersion) {
        Listing out;
        listing_ = &out;
        if (file.size() < 40) {
            out.error = "Incomplete file";
            return out;
        }
        const bool x64 = std::memcmp(file.data(), "cwdX", 4) == 0;
        const uint32_t major = U16(file, 8), minor = U16(file, 10);
        const bool compatible = x64 && (major << 16 | minor) == engineVersion;
        Add(0, "#wendal " + std::to_string(major) + "." + std::to_string(minor) + " (" + (x64 ? "x64" : "x86") +
                   ") " + (compatible ? "" : "in") + "compatible");
        const uint64_t version = U64(file, 24);
        std::string v;
        for (int i = 0; i < 4; ++i) v += (i ? "." : "") + std::to_string((version >> (48 - 16 * i)) & 0xFFFF);
        while (v.size() >= 2 && v.compare(v.size() - 2, 2, ".0") == 0) v.resize(v.size() - 2);
        Add(0, "#version " + v);
        if (!(x64 || std::memcmp(file.data(), "cwdx", 4) == 0) || U16(file, 4) != 1 || U16(file, 6) != 0) {
            out.error = "Bad file version";
            return out;
        }
        const uint64_t total = U64(file, 32);
        if (total < 40) {
            out.error = "Incomplete file";
            return out;
        }
        // The data: total - 40 bytes, of which the file gives what it has.
        const uint64_t wanted = total - 40;
        const uint64_t read = file.size() - 40 < wanted ? file.size() - 40 : wanted;
        if (total != ((40 + read + 3) & ~uint64_t{3})) {
            out.error = "Incomplete file";
            return out;
        }
        data_.assign(static_cast<size_t>(wanted), 0);
        if (read) std::memcpy(data_.data(), file.data() + 40, static_cast<size_t>(read));
        WalkSections();
        FindParents();
        for (size_t i = 0; i < types_.size(); ++i)
            if (types_[i].name >= 0 && types_[i].parent < 0) Show(i, 0);
        return out;
    }

private:
    struct Constant {
        int64_t name, text;
    };
    struct Type {
        char kind = 0;
        uint32_t id = 0, base = 0, body = 0;
        int64_t name = -1, text = -1;
        int64_t own = -1;             // data offset of the own method section
        std::vector<size_t> methods;  // data offsets of the method sections
        std::vector<Constant> constants;
        std::vector<size_t> children;
        long parent = -1;
    };

    static uint32_t U16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }
    static uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
        return U16(b, at) | static_cast<uint32_t>(U16(b, at + 2)) << 16;
    }
    static uint64_t U64(const std::vector<uint8_t>& b, size_t at) {
        return U32(b, at) | static_cast<uint64_t>(U32(b, at + 4)) << 32;
    }
    void Add(int depth, const std::u16string& text) { listing_->lines.push_back({depth, text}); }
    void Add(int depth, const std::string& text) { Add(depth, Wide(text)); }

    void WalkSections() {
        for (size_t at = 0; at + 16 <= data_.size();) {
            const uint64_t length = U64(data_, at);
            if (length < 1 || length > data_.size() - at) break;
            const char tag = static_cast<char>(data_[at + 8]);
            const size_t end = at + static_cast<size_t>(length);
            if (tag == 'A') a_.assign(data_.begin() + at + 16, data_.begin() + end);
            else if (tag == 'W') w_.assign(data_.begin() + at + 16, data_.begin() + end);
            else if (tag == 'N') Records(at + 16, end);
            else if (tag == 'M' && length >= 56) Method(at);
            else if (tag == 'O' && length >= 24) Expand(at, end);
            at = end;
        }
    }
    void Records(size_t at, size_t end) {
        for (; at + 40 <= end; at += 40) {
            const char kind = static_cast<char>(data_[at]);
            if (kind == 'C') {
                for (Type& t : types_)
                    if (t.id == U32(data_, at + 8)) {
                        t.constants.push_back({static_cast<int64_t>(U64(data_, at + 16)),
                                               static_cast<int64_t>(U64(data_, at + 24))});
                        break;
                    }
            } else if (kind == 'N' || kind == 'V') {
                Type t;
                t.kind = kind;
                t.id = U32(data_, at + 4);
                t.base = U32(data_, at + 8);
                t.body = U32(data_, at + 12);
                t.name = static_cast<int64_t>(U64(data_, at + 24));
                t.text = static_cast<int64_t>(U64(data_, at + 32));
                types_.push_back(std::move(t));
            }
        }
    }
    void Method(size_t at) {
        const uint32_t owner = U32(data_, at + 20), body = U32(data_, at + 24);
        for (Type& t : types_) {
            if (t.body == body) {
                t.own = static_cast<int64_t>(at);
                return;
            }
            if (t.id == owner) {
                t.methods.push_back(at);
                return;
            }
        }
    }
    void Expand(size_t at, size_t end) {
        const uint64_t length = U64(data_, at + 16);
        if (length > (uint64_t{1} << 32)) return;
        expanded_.assign(static_cast<size_t>(length) + 16, 0);
        long long produced = 0;
        if (CPackwell::ExtractBuffer(data_.data() + at + 24, static_cast<long long>(end - at - 24), expanded_.data(),
                                     static_cast<long long>(expanded_.size()), &produced) != 0)
            produced = 0;
        expanded_.resize(static_cast<size_t>(produced));
    }

    // A UTF-16 text of a pool at an offset; false when the offset lies outside it.
    static bool Text(const std::vector<uint8_t>& pool, int64_t offset, std::u16string* out) {
        if (offset < 0 || static_cast<uint64_t>(offset) >= pool.size()) return false;
        out->clear();
        for (size_t i = static_cast<size_t>(offset); i + 1 < pool.size(); i += 2) {
            const char16_t c = static_cast<char16_t>(U16(pool, i));
            if (!c) break;
            out->push_back(c);
        }
        return true;
    }
    std::u16string Name(const Type& t) const {
        std::u16string s;
        Text(w_, t.name, &s);
        return s;
    }

    void FindParents() {
        std::vector<size_t> order;
        for (size_t i = 0; i < types_.size(); ++i)
            if (types_[i].name >= 0 && static_cast<uint64_t>(types_[i].name) < w_.size()) order.push_back(i);
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t x, size_t y) { return Name(types_[x]).size() > Name(types_[y]).size(); });
        for (size_t i : order) {
            const std::u16string name = Name(types_[i]);
            for (size_t j : order) {
                if (j == i) continue;
                const std::u16string prefix = Name(types_[j]) + u"::";
                if (name.compare(0, prefix.size(), prefix) == 0) {
                    types_[i].parent = static_cast<long>(j);
                    types_[j].children.push_back(i);
                    break;
                }
            }
        }
        for (Type& t : types_) std::sort(t.children.begin(), t.children.end()); // file order
    }

    const Type* FindType(uint32_t id) const {
        for (const Type& t : types_)
            if (t.id == id) return &t;
        return nullptr;
    }

    std::u16string TypeName(uint32_t word) const {
        static const char* const BUILT_IN[] = {"variable", "Boolean",  "Integer",   "Decimal", "AString",
                                               "WString",  "BString",  "Date",      "UTCTime", "OSHandle",
                                               "Reference", "Pointer", "ErrorMsg", nullptr,   "Structure"};
        const uint32_t low = word & 0x0FFFFFFF;
        if (!(word & 0x20000000) && low < 15 && BUILT_IN[low]) return Wide(BUILT_IN[low]);
        std::u16string s;
        const Type* t = FindType(word);
        if (!t || !Text(w_, t->name, &s)) return u"Structure";
        return s;
    }

    void Members(const Type& t, int depth) {
        if (t.own < 0) return;
        const size_t at = static_cast<size_t>(t.own), end = at + static_cast<size_t>(U64(data_, at));
        for (size_t p = at + 56; p + 4 <= end;) {
            if (U32(data_, p) != 141 || p + 24 > end) {
                p += 4;
                continue;
            }
            std::u16string name;
            if (!Text(w_, static_cast<int64_t>(U64(data_, p + 16)), &name)) name = u"<unknown>";
            Add(depth, TypeName(U32(data_, p + 4)) + u" " + name + u";");
            p += 24;
        }
    }

    void MethodLine(size_t at, int depth) {
        const size_t end = at + static_cast<size_t>(U64(data_, at));
        const uint32_t flags = U16(data_, at + 10), n = U16(data_, at + 12), m = U16(data_, at + 14);
        if (!(flags & 0x11)) return;
        std::u16string line = (flags & 0x30) ? u"" : u"public ";
        if (flags & 8) line += u"static ";
        std::u16string name;
        line += (Text(w_, static_cast<int64_t>(U64(data_, at + 40)), &name) ? name : u"<method>") + u"(";
        size_t types = at + 56, extra = types + 4 * (n + m), names = extra + ((flags & 0x100) ? 4 * n : 0);
        size_t table = names + 8 * n;
        if (table > end) return;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t word = U32(data_, types + 4 * i);
            if (i) line += u", ";
            line += TypeName(word);
            std::u16string parameter;
            if (Text(expanded_, static_cast<int64_t>(U64(data_, names + 8 * i)), &parameter))
                line += u" " + std::u16string((word & 0x40000000) ? u"&" : u"") + parameter;
            else if (word & 0x40000000)
                line += u" &";
            if (!(word & 0x80000000) || table + 4 > end) continue;
            const uint32_t code = U32(data_, table);
            if (code <= 50 || code > 62) {
                line += u" = null";
                continue;
            }
            const size_t words = code == 58 ? 4 : (code == 51 || code == 52) ? 3 : 0;
            if (!words || table + 4 * words > end) continue;
            const uint32_t position = (flags & 0x100) ? U32(data_, extra + 4 * i) : i;
            if (U32(data_, table + 4) != position) continue;
            const uint32_t value = U32(data_, table + 8);
            if (code == 51) line += value ? u" = true" : u" = false";
            else if (code == 52) line += Wide(" = " + std::to_string(static_cast<int32_t>(value)));
            else {
                const uint64_t offset = U64(data_, table + 8);
                std::string text;
                for (size_t k = static_cast<size_t>(offset); offset < a_.size() && k < a_.size() && a_[k]; ++k)
                    text += static_cast<char>(a_[k]);
                line += u" = \"" + Wide(text) + u"\"";
            }
            table += 4 * words;
        }
        for (uint32_t i = 0; i < m; ++i) line += (i ? u", " : u": ") + TypeName(U32(data_, types + 4 * (n + i)));
        Add(depth, line + u");");
        std::u16string text;
        if (Text(expanded_, static_cast<int64_t>(U64(data_, at + 48)), &text)) Add(depth + 1, text);
    }

    void Show(size_t index, int depth) {
        const Type& t = types_[index];
        const size_t cut = t.parent >= 0 ? Name(types_[static_cast<size_t>(t.parent)]).size() + 2 : 0;
        const std::u16string full = Name(t);
        const std::u16string shown = cut <= full.size() ? full.substr(cut) : u"<unknown>";
        std::u16string line = u"public " + Wide(t.kind == 'N' ? "native" : "variable") + u" " + shown;
        const Type* base = t.base ? FindType(t.base) : nullptr;
        std::u16string baseName;
        if (base && Text(w_, base->name, &baseName))
            line += u" extends " + (cut <= baseName.size() ? baseName.substr(cut) : std::u16string());
        Add(depth, line);
        std::u16string text;
        if (Text(expanded_, t.text, &text)) Add(depth + 1, text);
        for (size_t child : t.children) Show(child, depth + 1);
        for (const Constant& c : t.constants) {
            std::u16string name;
            Add(depth + 1, u"public constant " + (Text(w_, c.name, &name) ? name : u"<unknown>"));
            if (Text(expanded_, c.text, &text)) Add(depth + 2, text);
        }
        Members(t, depth + 1);
        for (const Type* b = base; b && b->name < 0; b = b->base ? FindType(b->base) : nullptr) Members(*b, depth + 1);
        for (size_t method : t.methods) MethodLine(method, depth + 1);
    }

    Listing* listing_ = nullptr;
    std::vector<uint8_t> data_, a_, w_, expanded_;
    std::vector<Type> types_;
};

inline Listing Read(const std::vector<uint8_t>& file, uint32_t engineVersion = 1u << 16 | 11) {
    return Viewer().Read(file, engineVersion);
}

} // namespace cwd_viewer
