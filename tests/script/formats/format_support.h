// Helpers of the structured-text tests: deep comparison of values, random value trees for the
// round trips (each format has its own model of what it can carry), and small builders.
#pragma once

#include "wendal.h"

#include "script/value/element_tree.h"
#include "script/value/notation.h"
#include "script/value/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

namespace format_test {

inline std::string Utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// What the trees of a format can hold.
struct Model {
    bool allKinds;      // every scalar kind (else BOOLEAN, INTEGER, DECIMAL, ASTRING, NONE)
    bool sparse;        // any indexes and labels on any element
    bool objectsDense;  // JSON-like: arrays (indexes 0..n-1) and objects (every element labelled)
    bool finiteDecimals;
    bool validUtf8;     // 8-bit strings hold valid UTF-8 only
    bool nones;         // NONE elements
    bool smallIntegers; // integers within +-2^53 (texts that pass through doubles)
};

// The initialisers are positional, so a new field of Model goes at the end, where models that
// leave it out get false, or into the same place in all four.
inline const Model kNotationModel{true, true, false, false, false, true, false};
inline const Model kJsonModel{false, false, true, true, true, true, false};
inline const Model kJqModel{false, false, true, true, true, true, true};
inline const Model kPhpModel{false, true, false, false, true, true, false};

// Fill chooses between Scalar and Structure, and Structure calls Fill for each element it makes.
// Every choice draws from the one generator, so a seed and a model fix the tree, and an added or
// moved draw changes all that come after it.
class TreeMaker {
public:
    TreeMaker(uint32_t seed, const Model& model) : random_(seed), model_(model) {}

    void Fill(TVariable* v, int depth) {
        // Picks 10 and 11 make a structure, about one value in six. Past depth 4 only 0..9 can
        // come up, which ends the recursion: an element at depth 5 is a scalar.
        const int pick = Below(depth > 4 ? 10 : 12);
        if (pick >= 10) return Structure(v, depth);
        Scalar(v, pick);
    }

    std::u16string Label() {
        static const char16_t specials[] = {u'"', u'\\', u'/', u'=', u'>', u',', u' ', u'\t', u'\n', u'{', u'}',
                                            u'[', u']', 0xE9, 0x4E2D, 0xD83D, 0xDE00, 0xDC80};
        std::u16string s;
        const int n = 1 + Below(6);
        for (int i = 0; i < n; ++i) {
            const int r = Below(4);
            // The three surrogates stand last in the table, so the limit of 15 leaves them out
            // when the text must be valid UTF-8; picked one at a time they would mostly be
            // unpaired. A new special character goes before them and raises the 15.
            if (r == 0) s.push_back(specials[Below(model_.validUtf8 ? 15 : sizeof specials / sizeof specials[0])]);
            else s.push_back(static_cast<char16_t>(u'a' + Below(26)));
        }
        return s;
    }

private:
    int Below(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
    uint64_t Bits() { return (static_cast<uint64_t>(random_()) << 32) | random_(); }

    std::string Bytes8() {
        std::string s;
        const int n = Below(12);
        for (int i = 0; i < n; ++i) {
            if (model_.validUtf8) {
                // One draw in six each gives a two-, three- or four-byte sequence or one of 11
                // quotes, slashes and control characters; the rest is printable ASCII. Neither
                // mode yields a zero byte, which would cut the text short, since Scalar passes it
                // on as a zero-terminated string.
                const int r = Below(6);
                if (r == 0) s += "\xC3\xA9";
                else if (r == 1) s += "\xE4\xB8\xAD";
                else if (r == 2) s += "\xF0\x9F\x98\x80";
                else if (r == 3) s.push_back("\"\\/\b\f\n\r\t\x01\x1f'"[Below(11)]);
                else s.push_back(static_cast<char>(0x20 + Below(95)));
            } else {
                s.push_back(static_cast<char>(1 + Below(255)));
            }
        }
        return s;
    }

    void Scalar(TVariable* v, int pick) {
        // With five kinds the ten picks fold onto them by the remainder, two picks to a kind: pick
        // 7 gives 7 % 5 = 2, a DECIMAL.
        const int kinds = model_.allKinds ? 10 : 5;
        switch (pick % kinds) {
        case 0: *v = Below(2) == 1; break;
        case 1: {
            int64_t x = Below(3) ? static_cast<int64_t>(Bits()) : Below(100) - 50;
            if (model_.smallIntegers) x %= (int64_t{1} << 53);
            // INT64_MIN has no positive counterpart in int64_t and is kept out of the trees.
            if (x == INT64_MIN) x = 0;
            *v = static_cast<long long>(x);
            break;
        }
        case 2: {
            double x;
            const uint64_t bits = Bits();
            // Random bits reach values that arithmetic seldom gives, such as NaN, the infinities
            // and subnormals. One draw in three is then replaced by a multiple of 1/8 from -125 to
            // 124.875, which has a short exact decimal form.
            std::memcpy(&x, &bits, sizeof x);
            if (Below(3) == 0) x = (Below(2000) - 1000) / 8.0;
            if (model_.finiteDecimals && !std::isfinite(x)) x = 0.5;
            *v = x;
            break;
        }
        case 3: {
            const std::string s = Bytes8();
            *v = reinterpret_cast<const unsigned char*>(s.c_str());
            break;
        }
        case 4:
            if (model_.nones) v->Cast(TVariable::NONE);
            else *v = 7;
            break;
        case 5: {
            std::u16string s;
            const int n = Below(8);
            // 1..0xFFFF takes in unpaired surrogates but no zero, which would end the string
            // early.
            for (int i = 0; i < n; ++i) s.push_back(static_cast<char16_t>(1 + Below(0xFFFF)));
            *v = s.c_str();
            break;
        }
        case 6: {
            std::string b(static_cast<size_t>(Below(10)), '\0');
            for (char& c : b) c = static_cast<char>(Below(256));
            v->SetBinary(b.data(), static_cast<long long>(b.size()));
            break;
        }
        case 7: v->SetDate(static_cast<unsigned>(Bits())); break;
        case 8:
            // Type and bits are set by hand here, so whatever the variable held is first cast away
            // under its old type.
            v->Cast(TVariable::NONE);
            v->type = TVariable::UTC_TIME;
            v->value.bits = Bits();
            break;
        // Pick 9 gives NONE whatever the model's nones says, so a model with allKinds has to allow
        // NONE elements.
        default: v->Cast(TVariable::NONE); break;
        }
    }

    void Structure(TVariable* v, int depth) {
        v->Cast(TVariable::STRUCTURE);
        // n counts the draws, not the elements: where a label or index comes up again, the
        // subscript leads back to the earlier element, which is filled anew.
        const int n = Below(depth == 0 ? 12 : 7);
        // One choice for the whole structure, so labelled and unlabelled elements mix only in the
        // sparse case. With n = 0 both choices give the same empty structure.
        const bool object = model_.objectsDense && Below(2) == 0;
        for (int i = 0; i < n; ++i) {
            TVariable* e;
            if (model_.sparse) {
                const int r = Below(4);
                if (r == 0) {
                    e = &(*v)[Label().c_str()];
                } else if (r == 1) {
                    // Indexes run from -5 to 34, so negative ones and gaps occur. A label goes
                    // only on an element that has none yet.
                    const long long index = Below(40) - 5;
                    e = &(*v)[index];
                    if (Below(2) && !e->label) v->SetLabel(index, Label().c_str(), false);
                } else {
                    e = &(*v)[static_cast<long long>(v->length)];
                }
            } else if (object) {
                e = &(*v)[Label().c_str()];
            } else {
                e = &(*v)[static_cast<long long>(i)];
            }
            Fill(e, depth + 1);
        }
    }

    std::mt19937 random_;
    Model model_;
};

struct Compare {
    // Elements without a label are still matched by index.
    bool labelsByName = false; // labelled elements are matched by label, whatever their index
    bool looseNumbers = false; // an INTEGER equals a DECIMAL of the same value
};

inline double Number(const TVariable& v) {
    return v.type == TVariable::INTEGER ? static_cast<double>(v.value.integer) : v.value.decimal;
}

// Equal kinds and contents; structures element by element (index, label, value).
inline ::testing::AssertionResult SameTree(const TVariable& a, const TVariable& b, const std::string& path = "$",
                                           Compare how = {}) {
    const bool numbers = (a.type == TVariable::INTEGER || a.type == TVariable::DECIMAL) &&
                         (b.type == TVariable::INTEGER || b.type == TVariable::DECIMAL);
    // Only unlike kinds are compared as doubles; two INTEGERs or two DECIMALs go on to the exact
    // comparison below. The conversion rounds, so INTEGER 9007199254740993 equals DECIMAL
    // 9007199254740992.
    if (how.looseNumbers && numbers && a.type != b.type) {
        if (Number(a) != Number(b)) return ::testing::AssertionFailure() << path << ": " << Number(a) << " vs " << Number(b);
        return ::testing::AssertionSuccess();
    }
    if ((a.type & 63) != (b.type & 63))
        return ::testing::AssertionFailure() << path << ": kind " << a.type << " vs " << b.type;
    switch (a.type & 63) {
    case TVariable::NONE: return ::testing::AssertionSuccess();
    case TVariable::BOOLEAN:
        if (a.value.boolean != b.value.boolean) return ::testing::AssertionFailure() << path << ": boolean";
        return ::testing::AssertionSuccess();
    case TVariable::DECIMAL:
        // Two NaNs match whatever their bits. All other decimals fall through to the bit
        // comparison, in which 0.0 and -0.0 differ.
        if (std::isnan(a.value.decimal) && std::isnan(b.value.decimal)) return ::testing::AssertionSuccess();
        [[fallthrough]];
    case TVariable::INTEGER:
    case TVariable::UTC_TIME:
        if (a.value.bits != b.value.bits)
            return ::testing::AssertionFailure() << path << ": " << a.value.bits << " vs " << b.value.bits << " ("
                                                 << a.value.decimal << " vs " << b.value.decimal << ")";
        return ::testing::AssertionSuccess();
    case TVariable::DATE:
        if (a.value.day != b.value.day) return ::testing::AssertionFailure() << path << ": day";
        return ::testing::AssertionSuccess();
    case TVariable::ASTRING:
    case TVariable::WSTRING:
    case TVariable::BSTRING:
        // Lengths are in bytes for all three kinds. The length test also keeps memcmp away from
        // the pointers of empty strings.
        if (a.length != b.length || (a.length && std::memcmp(a.value.bytes, b.value.bytes, static_cast<size_t>(a.length))))
            return ::testing::AssertionFailure() << path << ": text of " << a.length << " vs " << b.length << " bytes";
        return ::testing::AssertionSuccess();
    case TVariable::STRUCTURE: {
        // The counts are compared first because the loop walks a alone and would not notice an
        // extra element of b.
        const uint32_t count = CountElements(value::IndexRoot(&a));
        if (count != CountElements(value::IndexRoot(&b)))
            return ::testing::AssertionFailure() << path << ": " << count << " vs "
                                                 << CountElements(value::IndexRoot(&b)) << " elements";
        // NextIndex rather than i + 1 steps from element to element, as sparse structures have
        // gaps and can start below zero.
        for (long long i = a.FirstIndex(); i < a.length; i = a.NextIndex(i)) {
            const TVariable* x = FindElementByIndex(value::IndexRoot(&a), i);
            if (!x) break;
            const TVariable* y = how.labelsByName && x->label ? FindElementByLabel(value::LabelRoot(&b), x->label)
                                                              : FindElementByIndex(value::IndexRoot(&b), i);
            const std::string at = path + "[" + std::to_string(i) + "]";
            if (!y) return ::testing::AssertionFailure() << at << ": missing";
            if ((x->label == nullptr) != (y->label == nullptr) ||
                (x->label && std::u16string(x->label) != std::u16string(y->label)))
                return ::testing::AssertionFailure() << at << ": label";
            auto r = SameTree(*x, *y, at, how);
            if (!r) return r;
        }
        return ::testing::AssertionSuccess();
    }
    default: return ::testing::AssertionSuccess();
    }
}

// A reader's result on an 8-bit text: status, where it stopped, its message.
struct Read {
    uint32_t status;
    size_t stop;
    std::u16string error;
};

// parse(start, end, &stop, target, &error) on the text.
template <class Parse> Read ReadWith(Parse parse, const std::string& text, TVariable* target) {
    const auto* start = reinterpret_cast<const unsigned char*>(text.c_str());
    const unsigned char* stop = nullptr;
    char16_t* error = nullptr;
    Read r{parse(start, start + text.size(), &stop, target, &error), 0, u""};
    // SIZE_MAX marks a parser that left stop null; no offset in the text can equal it.
    r.stop = stop ? static_cast<size_t>(stop - start) : SIZE_MAX;
    if (error) r.error = error;
    // The message array belongs to the caller; delete[] accepts the null left when there was none.
    delete[] error;
    return r;
}

// write(value, options, &buffer, &capacity, &length) as an 8-bit text.
template <class Write> std::string WriteWith(Write write, const TVariable& v, TVariable* options) {
    unsigned char* buffer = nullptr;
    int64_t capacity = 0, length = 0;
    // EXPECT_EQ because the ASSERT forms return void and can't be used in a function with a
    // result.
    EXPECT_EQ(write(&v, options, &buffer, &capacity, &length), 0u);
    std::string out(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
    delete[] buffer;
    return out;
}

// The engine's notation of a value on one line: the layout's breaks and TABs dropped (texts
// escape their own).
inline std::string OneLineNotation(const TVariable& v) {
    unsigned char* buffer = nullptr;
    int64_t capacity = 0, length = 0;
    EXPECT_EQ(WriteNotation(&v, &buffer, &capacity, &length), 0u);
    std::string out;
    for (int64_t i = 0; i < length; ++i)
        if (buffer[i] != '\r' && buffer[i] != '\n' && buffer[i] != '\t') out.push_back(static_cast<char>(buffer[i]));
    delete[] buffer;
    return out;
}

// The value that a notation text reads back as (the text must read without an error).
inline TVariable FromNotation(const std::string& text) {
    TVariable v;
    const auto* n = reinterpret_cast<const unsigned char*>(text.c_str());
    EXPECT_EQ(ParseNotation(nullptr, nullptr, nullptr, 0, n, nullptr, nullptr, &v, nullptr), 0u) << text;
    return v;
}

} // namespace format_test
