// The plain model behind the random workload of the public object calls: three tables whose
// objects the model holds as field values, their stored bytes and the answers of every index
// (B+Tree walks and key reads, spatial and temporal searches, word searches), and a checker that
// compares a database, through the public header and the file checker, with the model.
//
// Tables (one database holds all three; IDs are fixed at creation):
//   fixed:    {INT32 k, INT32 g, RECT box, DATE from, DATE to, ARRAY blob}  (fixed fields only;
//             the array length is chosen per seed, up to several pages)
//             indexes: 1 B+Tree k (unique), 2 B+Tree (g descending, ID), 3 Spatial Tree box,
//             4 Temporal Tree (from, to)
//   variable: {INT32 k, INT32 g, ASTR text, USTR wide, BSTR bin}
//             indexes: 1 B+Tree k (unique), 2 B+Tree (text, ID), 3 ASCII List on text (lower
//             case), 4 Wide List on wide
//   rows:     {INT32 k, ASTR name, SUB_TABLE rows {INT32 code, INT32 qty}}  (64-bit IDs per seed)
//             indexes: 1 B+Tree k (unique), 2 B+Tree rows.code (multi-entry, unique),
//             3 B+Tree (rows.qty, ID, row) (multi-entry)
//
// Keys are modelled as the byte strings the engine compares (big-endian, signed values with
// their top bit inverted, descending bytes inverted, padded to whole words), so a walk of a
// B+Tree is the model's entries sorted by those bytes.  List, spatial and temporal answers are
// checked after commits only: inside a transaction those indexes answer from the committed
// state plus the transaction's own entries, which is not a plain function of the objects.
#pragma once

#include "core/quarnix_export.h"
#include "engine/table_test_util.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace model_workload {

using Q = CQuarnix;
using Bytes = std::vector<uint8_t>;

enum TableKind { FIXED = 0, VARIABLE = 1, ROWS = 2, TABLE_KINDS = 3 };

struct Row {
    int32_t code = 0, qty = 0;
    bool operator==(const Row&) const = default;
};

// One object's field values; each table uses its own subset.
struct Obj {
    int32_t k = 0, g = 0;
    int32_t box[4] = {0, 0, 0, 0};
    uint32_t from = 0, to = 0;
    Bytes blob;            // fixed: the ARRAY bytes (its declared length); variable: the BSTR content
    std::string text;      // variable: text; rows: name
    std::u16string wide;   // variable
    std::vector<Row> rows; // rows
    bool operator==(const Obj&) const = default;
};

using Objects = std::map<uint64_t, Obj>;
struct Model {
    Objects tables[TABLE_KINDS];
    bool operator==(const Model&) const = default;
};

// Where the fields of a table lie, filled from the schema the engine completed.
struct TableShape {
    uint32_t id = 0;
    uint32_t header = 6;         // object header: 6, or 10 with 64-bit IDs
    uint32_t fixedPart = 0;      // bytes of the fixed part (after the header)
    uint32_t offsets[6] = {};    // per top-level field: offset in the fixed part
    uint32_t arrayLength = 0;    // fixed: the ARRAY length
    bool wideIds = false;
};

struct Layout {
    TableShape tables[TABLE_KINDS];
    bool cyclical = false;
};

// ---- stored form ---------------------------------------------------------------------------

inline void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void Append32(Bytes& b, uint32_t v) {
    b.resize(b.size() + 4);
    Put32(b, b.size() - 4, v);
}

// The stored variable values of an object, one Bytes per variable field in field order.
inline std::vector<Bytes> VariableValues(TableKind kind, const Obj& o) {
    std::vector<Bytes> values;
    if (kind == VARIABLE) {
        values.emplace_back(o.text.begin(), o.text.end());
        values.back().push_back(0);
        Bytes wide(o.wide.size() * 2 + 2, 0);
        std::memcpy(wide.data(), o.wide.data(), o.wide.size() * 2);
        values.push_back(wide);
        Bytes bin;
        Append32(bin, static_cast<uint32_t>(o.blob.size() + 4));
        bin.insert(bin.end(), o.blob.begin(), o.blob.end());
        values.push_back(bin);
    } else if (kind == ROWS) {
        values.emplace_back(o.text.begin(), o.text.end());
        values.back().push_back(0);
        Bytes rows;
        Append32(rows, static_cast<uint32_t>(4 + 8 * o.rows.size()));
        for (const Row& r : o.rows) {
            Append32(rows, static_cast<uint32_t>(r.code));
            Append32(rows, static_cast<uint32_t>(r.qty));
        }
        values.push_back(rows);
    }
    return values;
}

// The fixed part as the object buffer holds it (padding zero).
inline Bytes FixedPart(TableKind kind, const TableShape& s, const Obj& o) {
    Bytes b(s.fixedPart, 0);
    Put32(b, s.offsets[0], static_cast<uint32_t>(o.k));
    if (kind == FIXED) {
        Put32(b, s.offsets[1], static_cast<uint32_t>(o.g));
        std::memcpy(b.data() + s.offsets[2], o.box, 16);
        Put32(b, s.offsets[3], o.from);
        Put32(b, s.offsets[4], o.to);
        std::copy(o.blob.begin(), o.blob.end(), b.begin() + s.offsets[5]);
    } else if (kind == VARIABLE) {
        Put32(b, s.offsets[1], static_cast<uint32_t>(o.g));
    }
    return b;
}

// The object's bytes after its header.
inline Bytes Stored(TableKind kind, const TableShape& s, const Obj& o) {
    Bytes b = FixedPart(kind, s, o);
    for (const Bytes& v : VariableValues(kind, o)) b.insert(b.end(), v.begin(), v.end());
    return b;
}

// ---- index answers -------------------------------------------------------------------------

using Key = Bytes;

inline void KeyInt32(Key& k, int32_t v, bool descending = false) {
    uint32_t u = static_cast<uint32_t>(v) ^ 0x80000000u;
    if (descending) u = ~u;
    for (int shift = 24; shift >= 0; shift -= 8) k.push_back(static_cast<uint8_t>(u >> shift));
}
inline void KeyId(Key& k, uint64_t id, bool wide) {
    for (int shift = wide ? 56 : 24; shift >= 0; shift -= 8) k.push_back(static_cast<uint8_t>(id >> shift));
}
inline Key Padded(Key k) {
    while (k.size() % 4) k.push_back(0);
    return k;
}

// Index numbers (from 1) of the B+Trees of each kind, and of its other indexes.
constexpr int BTREES[TABLE_KINDS][3] = {{1, 2, 0}, {1, 2, 0}, {1, 2, 3}};
constexpr unsigned UNIQUE_INDEX = 1;   // k, in every table
constexpr unsigned ROW_CODE_INDEX = 2; // rows: unique multi-entry
constexpr unsigned SPATIAL_INDEX = 3, TEMPORAL_INDEX = 4; // fixed
constexpr unsigned ASCII_INDEX = 3, WIDE_INDEX = 4;       // variable

// The B+Tree keys of one object in one index (several for a multi-entry index; duplicates
// included, as an object whose rows repeat a code has).
inline std::vector<Key> BTreeKeys(TableKind kind, const TableShape& s, unsigned index, uint64_t id, const Obj& o) {
    std::vector<Key> keys;
    Key k;
    if (index == 1) {
        KeyInt32(k, o.k);
        keys.push_back(Padded(k));
    } else if (kind == FIXED && index == 2) {
        KeyInt32(k, o.g, true);
        KeyId(k, id, s.wideIds);
        keys.push_back(Padded(k));
    } else if (kind == VARIABLE && index == 2) {
        k.insert(k.end(), o.text.begin(), o.text.end());
        k.push_back(0);
        KeyId(k, id, s.wideIds);
        keys.push_back(Padded(k));
    } else if (kind == ROWS && index == 2) {
        for (const Row& r : o.rows) {
            Key rk;
            KeyInt32(rk, r.code);
            keys.push_back(Padded(rk));
        }
    } else if (kind == ROWS && index == 3) {
        for (size_t i = 0; i < o.rows.size(); ++i) {
            Key rk;
            KeyInt32(rk, o.rows[i].qty);
            KeyId(rk, id, s.wideIds);
            for (int shift = 24; shift >= 0; shift -= 8) rk.push_back(static_cast<uint8_t>(i >> shift));
            keys.push_back(Padded(rk));
        }
    }
    return keys;
}

// The walk of a B+Tree from FIRST to its end: object IDs in key order.
inline std::vector<uint64_t> BTreeWalk(TableKind kind, const TableShape& s, unsigned index, const Objects& objects) {
    std::vector<std::pair<Key, uint64_t>> entries;
    for (const auto& [id, o] : objects)
        for (Key& k : BTreeKeys(kind, s, index, id, o)) entries.emplace_back(std::move(k), id);
    std::sort(entries.begin(), entries.end());
    std::vector<uint64_t> ids;
    for (const auto& e : entries) ids.push_back(e.second);
    return ids;
}

// The first unique-key clash among the objects (an index number, 0 when none): two entries of
// one unique index with equal keys.
inline unsigned UniqueClash(TableKind kind, const TableShape& s, const Objects& objects) {
    for (unsigned index : {UNIQUE_INDEX, kind == ROWS ? ROW_CODE_INDEX : 0u}) {
        if (!index) continue;
        std::set<Key> seen;
        for (const auto& [id, o] : objects)
            for (const Key& k : BTreeKeys(kind, s, index, id, o))
                if (!seen.insert(k).second) return index;
    }
    return 0;
}

inline std::set<uint64_t> SpatialAnswer(const Objects& objects, const int32_t box[4]) {
    const int32_t x1 = std::min(box[0], box[2]), x2 = std::max(box[0], box[2]);
    const int32_t y1 = std::min(box[1], box[3]), y2 = std::max(box[1], box[3]);
    std::set<uint64_t> ids;
    for (const auto& [id, o] : objects) {
        const int32_t ox1 = std::min(o.box[0], o.box[2]), ox2 = std::max(o.box[0], o.box[2]);
        const int32_t oy1 = std::min(o.box[1], o.box[3]), oy2 = std::max(o.box[1], o.box[3]);
        if (ox1 <= x2 && x1 <= ox2 && oy1 <= y2 && y1 <= oy2) ids.insert(id);
    }
    return ids;
}

inline std::set<uint64_t> TemporalAnswer(const Objects& objects, uint32_t a, uint32_t b) {
    const uint32_t s = std::min(a, b), f = std::max(a, b);
    std::set<uint64_t> ids;
    for (const auto& [id, o] : objects) {
        const uint32_t os = std::min(o.from, o.to), of = std::max(o.from, o.to);
        if (os <= f && s <= of) ids.insert(id);
    }
    return ids;
}

// Words as the lists cut them (class none: white space, ',' and '.' separate); the ASCII list
// folds to lower case.  A bare search term matches a word that contains it.
template <typename Text> std::vector<Text> Words(const Text& text, bool lower) {
    std::vector<Text> words;
    Text word;
    for (auto c : text) {
        const bool separator = c == ' ' || (c >= 9 && c <= 13) || c == ',' || c == '.';
        if (separator) {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word.push_back(lower && c >= 'A' && c <= 'Z' ? static_cast<decltype(c)>(c - 'A' + 'a') : c);
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

template <typename Text> std::set<uint64_t> WordAnswer(const Objects& objects, const Text& term) {
    constexpr bool ascii = std::is_same_v<Text, std::string>;
    std::set<uint64_t> ids;
    for (const auto& [id, o] : objects) {
        const Text* text;
        if constexpr (ascii) text = &o.text;
        else text = &o.wide;
        for (const Text& w : Words(*text, ascii))
            if (w.find(term) != Text::npos) ids.insert(id);
    }
    return ids;
}
inline std::set<uint64_t> AsciiAnswer(const Objects& objects, const std::string& term) { return WordAnswer(objects, term); }
inline std::set<uint64_t> WideAnswer(const Objects& objects, const std::u16string& term) { return WordAnswer(objects, term); }

// ---- random values -------------------------------------------------------------------------

inline const std::vector<std::string>& Vocabulary() {
    static const std::vector<std::string> words = {"amber", "Basil", "cedar", "delta", "ember", "fjord",
                                                   "gamma", "harbor", "Iris",  "juniper", "kelp",  "lumen",
                                                   "maple", "nectar", "onyx",  "pepper",  "quartz", "raven"};
    return words;
}
inline const std::vector<std::u16string>& WideVocabulary() {
    static const std::vector<std::u16string> words = {u"alpha", u"b\u00e9ta",   u"gamma", u"d\u4e2delta",
                                                      u"echo",  u"foxtrot", u"golf",  u"h\u00f4tel",
                                                      u"india", u"juliett"};
    return words;
}

class Random {
public:
    explicit Random(uint64_t seed) : rng_(seed) {}
    uint32_t Below(uint32_t n) { return n ? static_cast<uint32_t>(rng_() % n) : 0; }
    bool Chance(uint32_t percent) { return Below(100) < percent; }
    int32_t Range(int32_t lo, int32_t hi) { return lo + static_cast<int32_t>(Below(static_cast<uint32_t>(hi - lo + 1))); }
    uint64_t Next() { return rng_(); }
    // A byte count: mostly small, sometimes across several pages.
    size_t Size() {
        const uint32_t p = Below(100);
        if (p < 60) return Below(80);
        if (p < 88) return 80 + Below(3000);
        return 3000 + Below(18000);
    }
    std::string Text(size_t maxWords) {
        std::string t;
        const size_t n = 1 + Below(static_cast<uint32_t>(maxWords));
        for (size_t i = 0; i < n; ++i) {
            if (i) t += Chance(80) ? " " : Chance(50) ? ", " : ".";
            t += Vocabulary()[Below(static_cast<uint32_t>(Vocabulary().size()))];
            if (Chance(20)) t += std::to_string(Below(100));
        }
        return t;
    }
    std::u16string Wide(size_t maxWords) {
        std::u16string t;
        const size_t n = Below(static_cast<uint32_t>(maxWords + 1));
        for (size_t i = 0; i < n; ++i) {
            if (i) t += u" ";
            t += WideVocabulary()[Below(static_cast<uint32_t>(WideVocabulary().size()))];
        }
        return t;
    }

private:
    std::mt19937_64 rng_;
};

} // namespace model_workload
