// The search-expression parser: one algorithm for 8-bit and UTF-16 texts.
//
// The parser never recurses.  An operator chain is built through a hole, the link (the level's
// root or an operator's second operand) that the next operand fills; a '(' saves the level's
// root and hole on an explicit stack and starts a fresh level, and the matching ')' (or the end
// of the text) puts the group's root into the saved hole.  Every node is linked into the tree
// of its level as soon as it exists, so a failure frees everything by deleting the level roots.
#include "index/searchexpr.h"

#include "core/metadata.h"
#include "core/result.h"
#include "platform/crt.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr uint32_t INVALID = ENGINE_INVALID_SEARCH;
constexpr uint32_t NO_MEMORY = 8;

bool IsSpace(char c) {
    return crt::isspace(static_cast<unsigned char>(c));
}
bool IsSpace(char16_t c) {
    return crt::iswspace(c);
}
char16_t Lower(char c) {
    return static_cast<char16_t>(crt::tolower(static_cast<unsigned char>(c)));
}
char16_t Lower(char16_t c) {
    return crt::towlower(c);
}

template <class Unit, class Key> bool Keyword(const Unit* p, const Key* keyword) {
    size_t i = 0;
    for (; keyword[i]; ++i)
        if (p[i] == 0 || Lower(p[i]) != static_cast<char16_t>(keyword[i])) return false;
    const Unit next = p[i];
    return next == 0 || IsSpace(next) || next == Unit('(') || next == Unit(')');
}

template <class Unit> class Parser {
public:
    explicit Parser(const Unit* text) : p(text) {}

    ~Parser() {
        // Whatever was not handed out is freed: the level being read and every saved level.
        SearchNode::DeleteTree(root);
        for (const Frame& f : frames) SearchNode::DeleteTree(f.root);
    }

    // 0, INVALID or NO_MEMORY; on success the tree and the term chain move to the caller.
    uint32_t Run(SearchNode** rootOut, SearchNode** termsOut) {
        uint32_t r;
        try {
            r = Parse();
        } catch (const std::bad_alloc&) {
            r = NO_MEMORY;
        }
        if (r != 0) return r;
        *rootOut = root;
        *termsOut = head;
        root = nullptr;
        return 0;
    }

private:
    struct Frame {
        SearchNode* root;
        SearchNode** hole; // null: the hole was the level's root
        bool negate;       // "not"s before the '(' negate the group
    };

    void SkipSpace() {
        while (*p && IsSpace(*p)) ++p;
    }

    // Reads the "not"s at q and the white space after each; true when their number is odd.
    static bool ReadNots(const Unit*& q) {
        bool negate = false;
        while (Keyword(q, "not")) {
            q += 3;
            while (*q && IsSpace(*q)) ++q;
            negate = !negate;
        }
        return negate;
    }

    // A term node with room for n units and their terminator, not yet placed anywhere; null
    // when memory runs out.
    static SearchNode* NewTerm(size_t n) {
        SearchNode* node = new (std::nothrow) SearchNode;
        if (!node) return nullptr;
        node->text = ::operator new((n + 1) * sizeof(Unit), std::nothrow);
        if (!node->text) {
            delete node;
            return nullptr;
        }
        static_cast<Unit*>(node->text)[n] = 0;
        node->textLength = static_cast<uint32_t>(n);
        return node;
    }

    // Links a new term into the level's hole and the term chain.
    void Place(SearchNode* term) {
        *hole = term;
        *tail = term;
        tail = &term->nextTerm;
    }

    // A word at p: up to white space, ')' or the end.
    uint32_t ReadWord(SearchNode** out) {
        const Unit* s = p;
        while (*p && !IsSpace(*p) && *p != Unit(')')) ++p;
        const size_t n = static_cast<size_t>(p - s);
        if (n > UINT32_MAX) return NO_MEMORY;
        SearchNode* term = NewTerm(n);
        if (!term) return NO_MEMORY;
        std::memcpy(term->text, s, n * sizeof(Unit));
        term->kind = MATCH_CONTAINS;
        *out = term;
        return 0;
    }

    // A phrase at p (on its opening quote).
    uint32_t ReadPhrase(SearchNode** out) {
        const Unit* s = p + 1;
        const Unit* q = s;
        size_t n = 0; // units after unescaping
        for (;; ++n) {
            if (*q == 0) return INVALID;
            if (*q == Unit('\\') && q[1] == Unit('"')) {
                q += 2;
                continue;
            }
            if (*q == Unit('"')) break;
            ++q;
        }
        p = q + 1;
        if (n == 0 || n > UINT32_MAX) return n == 0 ? INVALID : NO_MEMORY;
        SearchNode* term = NewTerm(n);
        if (!term) return NO_MEMORY;
        Unit* t = static_cast<Unit*>(term->text);
        for (const Unit* c = s; c < q; ++t) {
            if (*c == Unit('\\') && c[1] == Unit('"')) {
                *t = Unit('"');
                c += 2;
            } else {
                *t = *c++;
            }
        }
        t = static_cast<Unit*>(term->text);
        size_t lead = 0, trail = 0;
        while (lead < n && IsSpace(t[lead])) ++lead;
        if (lead == n) { // white space only
            if (n == 1) {
                SearchNode::DeleteTree(term);
                return INVALID;
            }
            term->kind = MATCH_PREFIX;
            t[0] = 0;
            term->textLength = 0;
            *out = term;
            return 0;
        }
        while (IsSpace(t[n - 1 - trail])) ++trail;
        term->kind = lead ? (trail ? MATCH_EXACT : MATCH_PREFIX) : (trail ? MATCH_SUFFIX : MATCH_CONTAINS);
        const size_t length = n - lead - trail;
        std::memmove(t, t + lead, length * sizeof(Unit));
        t[length] = 0;
        term->textLength = static_cast<uint32_t>(length);
        *out = term;
        return 0;
    }

    uint32_t Parse() {
        SkipSpace();
        for (;;) {
            // An operand is expected.
            const bool negate = ReadNots(p);
            if (*p == 0 || *p == Unit(')')) return INVALID;
            if (*p == Unit('(')) {
                ++p;
                if (frames.size() >= MAX_SEARCH_NESTING) return INVALID;
                frames.push_back({root, hole == &root ? nullptr : hole, negate});
                root = nullptr;
                hole = &root;
                SkipSpace();
                continue;
            }
            SearchNode* term = nullptr;
            if (uint32_t r = *p == Unit('"') ? ReadPhrase(&term) : ReadWord(&term)) return r;
            term->negated = negate;
            Place(term);
            bool group = false;
            // An operator is expected.
            for (;;) {
                SkipSpace();
                if (*p == 0 || *p == Unit(')')) {
                    if (frames.empty()) return 0; // the rest after a ')' is ignored
                    if (*p) ++p;
                    SearchNode* inner = root;
                    const Frame f = frames.back();
                    frames.pop_back();
                    root = f.root;
                    hole = f.hole ? f.hole : &root;
                    if (f.negate) inner->negated ^= 1;
                    *hole = inner;
                    group = true;
                    continue;
                }
                int32_t op = SEARCH_AND;
                if (Keyword(p, "and")) {
                    p += 3;
                } else if (Keyword(p, "or")) {
                    op = SEARCH_OR;
                    p += 2;
                } else if (Keyword(p, "xor")) {
                    op = SEARCH_XOR;
                    p += 3;
                }
                SkipSpace();
                const Unit* q = p;
                const bool negateRest = ReadNots(q);
                if (*q == 0 || *q == Unit(')')) {
                    // Nothing follows the operator: dropped after a group, invalid after a term.
                    if (!group) return INVALID;
                    if (negateRest) (*hole)->negated ^= 1;
                    p = q;
                    continue;
                }
                SearchNode* node = new (std::nothrow) SearchNode;
                if (!node) return NO_MEMORY;
                node->kind = op;
                node->first = *hole;
                *hole = node;
                hole = &node->second;
                break;
            }
        }
    }

    const Unit* p;
    SearchNode* root = nullptr;
    SearchNode** hole = &root;
    SearchNode* head = nullptr;
    SearchNode** tail = &head;
    std::vector<Frame> frames;
};

template <class Unit> uint32_t ParseText(const Unit* text, SearchNode** root, SearchNode** terms) {
    static const Unit empty[1] = {};
    Parser<Unit> parser(text ? text : empty);
    return parser.Run(root, terms);
}

} // namespace

uint64_t ParseSearchExpression(MetaData* record, const char* text, SearchNode** root, SearchNode** terms) {
    *root = *terms = nullptr;
    const uint32_t r = ParseText(text, root, terms);
    if (r == INVALID)
        return FormatEngineErrorNarrow(record, ENGINE_INVALID_SEARCH, text ? text : "", nullptr);
    if (r != 0) return FormatWindowsError(record, r);
    return 0;
}

uint64_t ParseSearchExpressionWide(MetaData* record, const char16_t* text, SearchNode** root,
                                   SearchNode** terms) {
    *root = *terms = nullptr;
    const uint32_t r = ParseText(text, root, terms);
    if (r == INVALID) return FormatEngineError(record, ENGINE_INVALID_SEARCH, text ? text : u"");
    if (r != 0) return FormatWindowsError(record, r);
    return 0;
}

bool MatchSearchKeyword(const char* position, const char* keyword) {
    return Keyword(position, keyword);
}

bool MatchSearchKeywordWide(const char16_t* position, const char16_t* keyword) {
    return Keyword(position, keyword);
}
