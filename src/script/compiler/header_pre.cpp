// The header preprocessor.
#include "script/compiler/header_pre.h"

#include "script/compiler/report.h"
#include "script/compiler/statement_support.h"
#include "script/value/diagnostics.h"
#include "script/value/scanner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

using statement::Is;
using statement::IsNameStart;
// The most text units an error excerpt quotes; the buffer that holds it has one more for the
// terminator.
constexpr uint32_t EXCERPT_UNITS = 32;

bool IsLineBreak(char16_t c) {
    return c == u'\r' || c == u'\n';
}
bool IsBlank(char16_t c) { // white space other than line breaks
    return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f';
}
bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}
const char16_t* SkipBlanks(const char16_t* p, const char16_t* end) {
    while (p < end && IsBlank(*p)) ++p;
    return p;
}
// A prefix test on the token [s, a), not an equality test: "if" also matches "ifdef" and "ifndef",
// and "else" also matches "elseif". Skip relies on this; where the exact word matters, Is is used.
bool StartsWith(const char16_t* s, const char16_t* a, const char* word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(a - s) < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (s[i] != static_cast<char16_t>(word[i])) return false;
    return true;
}

CppDefined* FindMacro(const ScriptEngine* engine, const char16_t* s, const char16_t* a) {
    // The tree is searched by a NUL-terminated name, and the token in the header text has no
    // terminator, so it is copied first.
    const std::u16string name(s, a);
    return static_cast<CppDefined*>(WStrAVLTree::Find(engine->macros, name.c_str()));
}

// A number in the text, passed over whole: 0x.. with lower-case digits, 0X.. with upper-case
// ones, else decimal digits with an optional fraction.
const char16_t* PassNumber(const char16_t* s, const char16_t* end) {
    // The caller has already seen a digit at s, so reading starts at the next unit. A suffix is
    // left behind: for "10UL" the result points at "UL", which the main loop then reads as a name.
    const char16_t* q = s + 1;
    if (q < end && *q == u'x') {
        for (++q; q < end && (IsDigit(*q) || (*q >= u'a' && *q <= u'f')); ++q) {}
    } else if (q < end && *q == u'X') {
        for (++q; q < end && (IsDigit(*q) || (*q >= u'A' && *q <= u'F')); ++q) {}
    } else {
        while (q < end && IsDigit(*q)) ++q;
        if (q < end && *q == u'.')
            for (++q; q < end && IsDigit(*q); ++q) {}
    }
    return q;
}

// Error 30 (or another code) quoting the text at position, without line or column.
uint32_t ReportWithoutLine(ScriptEngine* engine, uint32_t code, const char16_t* position, const char16_t* end) {
    char16_t excerpt[EXCERPT_UNITS + 1];
    size_t n = 0;
    // The excerpt ends at the line break, at a NUL, at the end of the text or after EXCERPT_UNITS
    // units, whichever comes first.
    while (position + n < end && n < EXCERPT_UNITS && !IsLineBreak(position[n]) && position[n])
        excerpt[n] = position[n], ++n;
    excerpt[n] = 0;
    return ReportErrorCode(engine, code, engine->sourceName, excerpt, 0, 0);
}

struct Output {
    // The buffer, its capacity and the written count are the caller's own variables, reached
    // through pointers. A copy of Output therefore still writes to the same text, and the caller
    // sees the new buffer after each growth.
    ScriptEngine* engine;
    char16_t** buffer;
    uint32_t* capacity;
    uint32_t* written;
    std::vector<HeaderAnchor>* anchors; // null: no map kept

    // Room for n more units and the terminator; false when memory ran out.
    bool Reserve(size_t n) {
        // Summed in 64 bits so that it cannot wrap; the 1 is for the terminator that Append writes
        // after the text.
        const uint64_t need = uint64_t{*written} + n + 1;
        if (*buffer && need <= *capacity) return true;
        // Growing by n + 4096 beyond the old capacity covers the need as long as written is at
        // most capacity. From an empty buffer, a request for 10 units allocates 4106.
        const uint64_t grown = uint64_t{*capacity} + n + 4096;
        // The capacity is kept in 32 bits, so a larger buffer could not be described to the
        // caller.
        if (grown > UINT32_MAX) return false;
        char16_t* larger = new (std::nothrow) char16_t[grown];
        if (!larger) return false;
        // Just the written units move; the terminator is not copied because Append sets a new one.
        // The old buffer is released with delete[], so a buffer passed in by the caller must come
        // from new char16_t[] or be null.
        if (*buffer) std::memcpy(larger, *buffer, *written * sizeof(char16_t));
        delete[] *buffer;
        *buffer = larger;
        *capacity = static_cast<uint32_t>(grown);
        return true;
    }
    // Marks where the output continues and from which header text (see HeaderAnchor).
    uint32_t Anchor(const char16_t* from, bool fixed) {
        if (!anchors) return 0;
        // An anchor at the same offset covers no output, so the new one replaces it. This keeps
        // the offsets strictly rising, which the binary search in MapToHeader needs.
        if (!anchors->empty() && anchors->back().outputOffset == *written) anchors->pop_back();
        try {
            // The vector may throw when memory runs out; the exception is turned into an error
            // code here, like the other failures.
            anchors->push_back(HeaderAnchor{*written, from, fixed});
        } catch (const std::bad_alloc&) {
            return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
        }
        return 0;
    }
    uint32_t Append(const char16_t* p, size_t n) {
        if (!Reserve(n)) return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
        // An empty append may come with a null p, which must not reach memcpy. The terminator is
        // still written, so the buffer exists and is terminated even when nothing was copied.
        if (n) std::memcpy(*buffer + *written, p, n * sizeof(char16_t));
        *written += static_cast<uint32_t>(n);
        (*buffer)[*written] = 0;
        return 0;
    }
    // The header text [p, p + n) copied to the output.
    uint32_t Copy(const char16_t* p, size_t n) {
        // No anchor for an empty piece, but Append still runs to provide the terminated buffer.
        if (!n) return Append(nullptr, 0);
        if (uint32_t status = Anchor(p, false)) return status;
        return Append(p, n);
    }
    // The value of the macro used at `use`.
    uint32_t Expand(const CppDefined* macro, const char16_t* use) {
        // A macro without a value, such as an include guard, vanishes from the output.
        if (!macro->hasValue) return Append(nullptr, 0);
        // The anchor is fixed because the value's text does not stand at the place of use: each of
        // its units maps back to the macro's name there.
        if (uint32_t status = Anchor(use, true)) return status;
        std::u16string text;
        if (macro->value) {
            text = macro->value;
        } else {
            // The longest result, "-2147483648", takes 11 units and the terminator, so 16 are
            // enough.
            char digits[16];
            std::snprintf(digits, sizeof digits, "%d", macro->integer);
            text.assign(digits, digits + std::strlen(digits));
        }
        // The space keeps the value from running into the text after the name: with N defined as
        // 5, "N;" becomes "5 ;".
        text += u' ';
        return Append(text.data(), text.size());
    }
};

// ---- Conditions ---------------------------------------------------------------------------

struct Condition {
    const ScriptEngine* engine;
    const char16_t* p;
    const char16_t* end; // the end of the directive's line
    // Set at the first failure and then kept nonzero. The loops in Or and And stop on it, and a
    // result is meaningful only while it is 0.
    uint32_t status = 0;
    // Counts the Unary calls now open. Both "!" and "(" lead back into Unary, so this one count
    // bounds the whole recursion.
    int depth = 0;

    void Blanks() { p = SkipBlanks(p, end); }
    // Returns false so that a reader can fail and return in one statement. False alone is no sign
    // of an error; status tells the two apart.
    bool Fail() {
        status = SCAN_BAD_STRING_CHAR;
        return false;
    }
    bool Number(int32_t* n) {
        Blanks();
        // A digit is required at once, so a signed number such as -1 fails here.
        if (p >= end || !IsDigit(*p)) return Fail();
        const char16_t* q = p;
        if (ReadInt32W(p, end, &q, n) != 0) return Fail();
        p = q;
        return true;
    }
    bool Or() {
        bool value = And();
        for (Blanks(); !status && p + 1 < end && p[0] == u'|' && p[1] == u'|'; Blanks()) {
            p += 2;
            // The right side is read before it is joined, since "value || And()" would not read it
            // when value is already true, and p would stay in front of the operand. And does the
            // same. In "1 || 0 && 0" And takes "0 && 0" first, so the result is 1 || 0, true.
            const bool right = And();
            value = value || right;
        }
        return value;
    }
    bool And() {
        bool value = Unary();
        for (Blanks(); !status && p + 1 < end && p[0] == u'&' && p[1] == u'&'; Blanks()) {
            p += 2;
            const bool right = Unary();
            value = value && right;
        }
        return value;
    }
    bool Unary() {
        // Checked before going deeper, so a long run of "!" or "(" ends in an error and not in an
        // exhausted stack.
        if (++depth > MAX_HEADER_NESTING) return Fail();
        Blanks();
        bool value = false;
        if (p < end && *p == u'!') {
            ++p;
            // Primary reads a comparison whole, so the "!" covers it: "!N > 3" is taken as !(N >
            // 3), true for N = 2.
            value = !Unary();
        } else {
            value = Primary();
        }
        --depth;
        return value;
    }
    bool Primary() {
        if (p >= end) return false; // an empty operand at the end of the line counts 0
        if (*p == u'(') {
            ++p;
            const bool value = Or();
            Blanks();
            if (status || p >= end || *p != u')') return Fail();
            ++p;
            return value;
        }
        if (IsDigit(*p)) {
            int32_t n = 0;
            return Number(&n) && n != 0;
        }
        const char16_t *s, *a;
        // ScanTokenW delivers the token as [s, a), with the end before the start in its argument
        // list.
        if (ScanTokenW(p, end, &a, &s, nullptr) != 0 || !IsNameStart(*s)) return Fail();
        p = a;
        if (Is(s, a, "defined")) {
            Blanks();
            if (p >= end || *p != u'(') return Fail();
            if (ScanTokenW(p + 1, end, &a, &s, nullptr) != 0 || !IsNameStart(*s)) return Fail();
            // Asks just whether the name is in the tree, so a macro without a value counts as
            // defined.
            const bool known = FindMacro(engine, s, a) != nullptr;
            p = SkipBlanks(a, end);
            if (p >= end || *p != u')') return Fail();
            ++p;
            return known;
        }
        const CppDefined* macro = FindMacro(engine, s, a);
        const int32_t value = macro ? macro->integer : 0; // a name that is no macro counts 0
        Blanks();
        // The two-character operators must come first: otherwise ">" would match the start of ">="
        // and Number would then fail on the "=". The case numbers in the switch follow this order.
        static const char* const OPERATORS[] = {">=", "<=", "==", ">", "<"};
        for (int op = 0; op < 5; ++op) {
            const size_t n = std::strlen(OPERATORS[op]);
            if (static_cast<size_t>(end - p) < n || !StartsWith(p, p + n, OPERATORS[op])) continue;
            p += n;
            int32_t number = 0;
            // With VER defined as 4, "VER >= 3" matches operator 0, reads 3 and gives 4 >= 3,
            // true.
            if (!Number(&number)) return false;
            switch (op) {
            case 0: return value >= number;
            case 1: return value <= number;
            case 2: return value == number;
            case 3: return value > number;
            default: return value < number;
            }
        }
        return value != 0;
    }
};

// ---- Skipping ------------------------------------------------------------------------------

// The directive word after the "#" at p (blanks between): [*s, *a).
void DirectiveWord(const char16_t* p, const char16_t* end, const char16_t** s, const char16_t** a) {
    *s = SkipBlanks(p + 1, end);
    *a = *s;
    while (*a < end && (IsNameStart(**a) || IsDigit(**a))) ++*a;
}

// Passes over text without output or macro changes, up to a directive of its own level. Mode 0
// stops at the first else, elif or endif; mode 1 passes over the other branches and stops at the
// endif. *out is the "#" of that directive, or end when none was found, which is no error here:
// callers must check for the "#".
uint32_t Skip(ScriptEngine* engine, const char16_t* p, const char16_t* end, const char16_t** out, int mode, int depth) {
    if (depth > MAX_HEADER_NESTING) return ReportWithoutLine(engine, SCRIPT_ILLEGAL_TOKEN, p, end);
    bool lineStart = true;
    while (p < end) {
        // A directive counts here only as the first thing on its line after blanks; blank lines
        // are passed in the same step.
        if (lineStart) {
            while (p < end && (IsBlank(*p) || IsLineBreak(*p))) ++p;
            if (p < end && *p == u'#') {
                const char16_t *s, *a;
                DirectiveWord(p, end, &s, &a);
                if (StartsWith(s, a, "if")) {
                    const char16_t* stop = nullptr;
                    // A nested conditional is passed over whole, in mode 1, so that its else and
                    // endif are not taken for those of the outer level.
                    if (uint32_t status = Skip(engine, a, end, &stop, 1, depth + 1)) return status;
                    const char16_t *e, *ea;
                    // Reaching the end of the text means the nested conditional was never closed.
                    if (stop >= end || *stop != u'#') return ReportWithoutLine(engine, SCRIPT_ILLEGAL_TOKEN, stop, end);
                    DirectiveWord(stop, end, &e, &ea);
                    if (!StartsWith(e, ea, "endif")) return ReportWithoutLine(engine, SCRIPT_ILLEGAL_TOKEN, stop + 1, end);
                    p = ea;
                } else if (StartsWith(s, a, "else") || StartsWith(s, a, "elif")) {
                    if (mode == 0) {
                        *out = p;
                        return 0;
                    }
                    p = a;
                } else if (StartsWith(s, a, "endif")) {
                    *out = p;
                    return 0;
                }
            }
            lineStart = false;
        }
        while (p < end && !IsLineBreak(*p)) ++p;
        lineStart = true;
    }
    *out = end;
    return 0;
}

// ---- The loop ------------------------------------------------------------------------------

class Preprocessor {
public:
    Preprocessor(ScriptEngine* engine, Output out) : engine_(engine), out_(out) {}

    // Copies and expands text until the else, elif or endif that ends its level, and leaves *stop
    // at the "#" without consuming it, or at end. Run and Conditional call each other, one depth
    // further for each taken branch.
    uint32_t Run(const char16_t* p, const char16_t* end, const char16_t** stop, int depth);

private:
    uint32_t Define(const char16_t* p, const char16_t* end, const char16_t** next);
    uint32_t Conditional(bool taken, const char16_t* from, const char16_t* end, int depth, const char16_t** next,
                         bool* branchPending);

    ScriptEngine* engine_;
    Output out_;
};

uint32_t Preprocessor::Define(const char16_t* p, const char16_t* end, const char16_t** next) {
    const char16_t *s, *a;
    if (uint32_t status = ScanTokenW(p, end, &a, &s, nullptr)) return ReportAtPosition(engine_, status, p, end);
    if (!IsNameStart(*s)) return ReportAtPosition(engine_, SCRIPT_ILLEGAL_TOKEN, s, end);
    // A second definition is an error even when the value is the same.
    if (FindMacro(engine_, s, a)) return ReportAtPosition(engine_, SCRIPT_CONSTANT_REDEFINED, s, end);
    // Freed here only if the CppDefined cannot be created; after that this function no longer
    // releases it.
    char16_t* name = new (std::nothrow) char16_t[a - s + 1];
    if (!name) return ReportWindowsError(engine_, NO_MEMORY, nullptr, nullptr, 0, 0);
    std::memcpy(name, s, (a - s) * sizeof(char16_t));
    name[a - s] = 0;
    // Linked at once (without value), so that it stays defined when the rest fails.
    CppDefined* macro = new (std::nothrow) CppDefined(&engine_->macros, name);
    if (!macro) {
        delete[] name;
        return ReportWindowsError(engine_, NO_MEMORY, nullptr, nullptr, 0, 0);
    }
    const char16_t* lineEnd = nullptr; // just past the line break
    if (uint32_t status = SkipPastEitherCharW(a, end, u'\r', u'\n', &lineEnd))
        return ReportAtPosition(engine_, status, s, end);
    // The break itself bounds the value, so neither the number nor the text can reach into the
    // next line.
    const char16_t* lineBreak = lineEnd - 1;
    const char16_t* v = SkipBlanks(a, lineBreak);
    if (IsIntegerAheadW(v, lineBreak, nullptr, true)) {
        int32_t number = 0;
        const char16_t* q = v;
        // A number that cannot be read does not end the directive: control falls through and the
        // value is kept as text.
        if (ReadInt32W(v, lineBreak, &q, &number) == 0) {
            macro->hasValue = 1;
            macro->integer = number;
            *next = lineEnd;
            return 0;
        }
    }
    const char16_t *t, *ta;
    // Nothing readable follows the name, so the macro stays defined without a value.
    if (ScanTokenW(a, lineBreak, &ta, &t, nullptr) != 0) {
        *next = lineEnd;
        return 0;
    }
    const char16_t* last = lineBreak;
    while (last > t && IsBlank(last[-1])) --last;
    // The text runs from the first token to the last unit that is not blank: "unsigned int"
    // followed by two spaces gives n = 12.
    const size_t n = static_cast<size_t>(last - t);
    if (!(macro->value = new (std::nothrow) char16_t[n + 1])) return ReportWindowsError(engine_, NO_MEMORY, nullptr, nullptr, 0, 0);
    std::memcpy(macro->value, t, n * sizeof(char16_t));
    macro->value[n] = 0;
    macro->hasValue = 1;
    // A text value stores its length here. Conditions look only at integer, so a macro defined as
    // "fast" compares as 4 and counts as true. Expand tests value first and thus never prints this
    // length.
    macro->integer = static_cast<int32_t>(n);
    *next = last;
    return 0;
}

// A conditional from where its condition ended; *next: where processing goes on.
uint32_t Preprocessor::Conditional(bool taken, const char16_t* from, const char16_t* end, int depth,
                                   const char16_t** next, bool* branchPending) {
    // Run passes its depth on unchanged and it rises with each taken branch, so this check bounds
    // their mutual recursion.
    if (depth >= MAX_HEADER_NESTING) return ReportAtPosition(engine_, SCRIPT_ILLEGAL_TOKEN, from, end);
    if (!taken) {
        const char16_t* stop = nullptr;
        // Mode 0 stops at the next branch of the same conditional, which may still be taken. In
        // that case *next stays on its "#" and branchPending is set, so that Run reads the
        // directive as a continuation; after an endif *next is past the word.
        if (uint32_t status = Skip(engine_, from, end, &stop, 0, depth + 1)) return status;
        if (stop >= end || *stop != u'#') return ReportWithoutLine(engine_, SCRIPT_ILLEGAL_TOKEN, stop, end);
        const char16_t *s, *a;
        DirectiveWord(stop, end, &s, &a);
        *branchPending = !StartsWith(s, a, "endif");
        *next = *branchPending ? stop : a;
        return 0;
    }
    *branchPending = false;
    const char16_t* stop = nullptr;
    if (uint32_t status = Run(from, end, &stop, depth + 1)) return status;
    const char16_t *s, *a;
    // Run leaves stop at the closing directive, or at the end of the text when the conditional is
    // not closed; the latter is reported here.
    if (uint32_t status = ScanTokenW(stop, end, &a, &s, nullptr)) return ReportAtPosition(engine_, status, stop, end);
    if (*s != u'#') return ReportAtPosition(engine_, SCRIPT_ILLEGAL_TOKEN, s, end);
    const char16_t *n, *na;
    if (uint32_t status = ScanTokenW(a, end, &na, &n, nullptr)) return ReportAtPosition(engine_, status, a, end);
    if (Is(n, na, "endif")) {
        *next = na;
        return 0;
    }
    const char16_t* rest = nullptr;
    // One branch has been taken, so the rest up to the endif is passed over in mode 1 and the
    // conditions of later elif branches are not evaluated.
    if (uint32_t status = Skip(engine_, na, end, &rest, 1, depth + 1)) return status;
    const char16_t *e, *ea;
    if (rest >= end || *rest != u'#') return ReportWithoutLine(engine_, SCRIPT_ILLEGAL_TOKEN, rest, end);
    DirectiveWord(rest, end, &e, &ea);
    if (!Is(e, ea, "endif")) return ReportWithoutLine(engine_, SCRIPT_ILLEGAL_TOKEN, rest + 1, end);
    *next = ea;
    return 0;
}

uint32_t Preprocessor::Run(const char16_t* p, const char16_t* end, const char16_t** stop, int depth) {
    // True only while p is at an else or elif whose earlier branches were all refused. It
    // separates a branch to be considered at this level from one that ends a taken branch.
    bool branchPending = false;
    // Start of the header text not yet copied. Plain text is gathered and copied in one piece,
    // with one anchor, when a directive, a macro or the end is met.
    const char16_t* pending = p;
    const auto finish = [&](const char16_t* at) {
        if (uint32_t status = out_.Copy(pending, static_cast<size_t>(at - pending))) return status;
        if (stop) *stop = at;
        return 0u;
    };
    for (;;) {
        const char16_t *s = nullptr, *a = nullptr;
        const uint32_t scan = ScanTokenW(p, end, &a, &s, nullptr);
        if (scan == SCAN_END_OF_TEXT) return finish(end);
        if (scan) return ReportErrorCode(engine_, scan, engine_->sourceName, nullptr, 0, 0);
        if (*s == u'#' && a == s + 1) {
            // The text before the directive goes out first. With pending then on the "#", a
            // following finish(s) copies nothing more and the directive itself stays out of the
            // output.
            if (uint32_t status = out_.Copy(pending, static_cast<size_t>(s - pending))) return status;
            pending = s;
            const char16_t *n, *na;
            if (uint32_t status = ScanTokenW(a, end, &na, &n, nullptr))
                return ReportErrorCode(engine_, status, engine_->sourceName, nullptr, 0, 0);
            const bool isElse = Is(n, na, "else"), isElif = Is(n, na, "elif") || Is(n, na, "elseif");
            // At the top level an endif, else or elif without an opening directive ends the run in
            // the same way, with the stop position on its "#".
            if (Is(n, na, "endif") || ((isElse || isElif) && !branchPending)) return finish(s);
            bool taken = false;
            const char16_t* from = na;
            if (Is(n, na, "ifdef") || Is(n, na, "ifndef")) {
                const char16_t *m, *ma;
                if (uint32_t status = ScanTokenW(na, end, &ma, &m, nullptr)) return ReportAtPosition(engine_, status, na, end);
                // The comparison serves both words: ifdef is taken when the name is known, ifndef
                // when it is not (false == false).
                taken = (FindMacro(engine_, m, ma) != nullptr) == Is(n, na, "ifdef");
                from = ma;
            } else if (Is(n, na, "if") || isElif) {
                uint8_t value = 0;
                if (uint32_t status = EvaluateHeaderCondition(engine_, na, end, &value, &from)) return status;
                taken = value != 0;
            } else if (isElse) {
                // An else gets here only with branchPending set, that is, after every earlier
                // branch was refused, so it is taken unconditionally.
                taken = true;
            } else if (Is(n, na, "define")) {
                if (uint32_t status = Define(na, end, &p)) return status;
                pending = p;
                continue;
            } else if (Is(n, na, "pragma")) {
                const char16_t *w, *wa;
                if (uint32_t status = ScanTokenW(na, end, &wa, &w, nullptr)) return ReportAtPosition(engine_, status, na, end);
                if (!Is(w, wa, "once")) return ReportAtPosition(engine_, SCRIPT_ILLEGAL_TOKEN, w, end);
                p = pending = wa;
                continue;
            } else {
                // Directives not handled above, include and undef among them, end the run with an
                // error.
                return ReportAtPosition(engine_, SCRIPT_ILLEGAL_TOKEN, n, end);
            }
            if (uint32_t status = Conditional(taken, from, end, depth, &p, &branchPending)) return status;
            // Moves past the text that Conditional has already copied or passed over, so it is not
            // copied again.
            pending = p;
            continue;
        }
        if (IsNameStart(*s)) {
            if (const CppDefined* macro = FindMacro(engine_, s, a)) {
                if (uint32_t status = out_.Copy(pending, static_cast<size_t>(s - pending))) return status;
                // The value goes straight to the output and reading resumes after the name, so
                // macro names inside a value are not expanded and a macro naming itself cannot
                // loop.
                if (uint32_t status = out_.Expand(macro, s)) return status;
                pending = a;
            }
            p = a;
        } else if (IsDigit(*s)) {
            // Passing the number whole keeps the "x1f" of "0x1f" from being looked up as a macro
            // name.
            p = PassNumber(s, end);
        } else if (*s == u':' && a < end && *a == u':') {
            // The second colon is taken together with the first, so "::" is passed as one token.
            p = a + 1;
        } else {
            p = a;
        }
    }
}

} // namespace

uint32_t PreprocessHeader(ScriptEngine* engine, char16_t** output, uint32_t* capacity, uint32_t* written,
                          const char16_t* position, const char16_t* end, const char16_t** outPosition,
                          std::vector<HeaderAnchor>* anchors) {
    // Output is appended after the caller's *written units, so a nonzero count continues an
    // existing text.
    Preprocessor preprocessor(engine, Output{engine, output, capacity, written, anchors});
    return preprocessor.Run(position, end, outPosition, 0);
}

const char16_t* MapToHeader(const std::vector<HeaderAnchor>& anchors, const char16_t* output,
                            const char16_t* position) {
    const uint32_t offset = static_cast<uint32_t>(position - output);
    // Finds the first anchor past the offset; the one before it covers the position. With a copied
    // piece at offset 0 from header unit 20 and a fixed anchor at offset 10 for unit 30, offset 4
    // maps to 24 and offset 12 to 30.
    auto it = std::upper_bound(anchors.begin(), anchors.end(), offset,
                               [](uint32_t o, const HeaderAnchor& anchor) { return o < anchor.outputOffset; });
    // No anchor starts at or before the position, as when the map is empty, so there is no header
    // place to give.
    if (it == anchors.begin()) return nullptr;
    --it;
    return it->fixed ? it->header : it->header + (offset - it->outputOffset);
}

uint32_t DefineHostMacro(ScriptEngine* engine, const char16_t* name) {
    if (!name || !*name) return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, 0, 0);
    // Defining a name again is no error here, unlike in a #define; the existing macro and its
    // value stay.
    if (WStrAVLTree::Find(engine->macros, name)) return 0;
    size_t n = 0;
    while (name[n]) ++n;
    char16_t* copy = new (std::nothrow) char16_t[n + 1];
    if (!copy) return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    std::memcpy(copy, name, (n + 1) * sizeof(char16_t));
    // The new object is not kept in a variable because its constructor links it into the engine's
    // tree. It gets no value, so the name expands to nothing.
    if (!new (std::nothrow) CppDefined(&engine->macros, copy)) {
        delete[] copy;
        return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    }
    return 0;
}

uint32_t EvaluateHeaderCondition(ScriptEngine* engine, const char16_t* position, const char16_t* end, uint8_t* value,
                                 const char16_t** outPosition) {
    // The condition ends with its line, so an operand or closing parenthesis on the next line is
    // not found.
    const char16_t* lineEnd = position;
    while (lineEnd < end && !IsLineBreak(*lineEnd)) ++lineEnd;
    Condition condition{engine, position, lineEnd};
    condition.Blanks();
    bool result = false;
    // An empty condition counts as false.
    if (condition.p < lineEnd) result = condition.Or();
    // On failure *value and *outPosition are left as they were.
    if (condition.status) return condition.status;
    condition.Blanks();
    *value = result ? 1 : 0;
    *outPosition = condition.p;
    return 0;
}

uint32_t SkipConditionalSection(ScriptEngine* engine, const char16_t* position, const char16_t* end,
                                const char16_t** outPosition, int mode) {
    return Skip(engine, position, end, outPosition, mode, 0);
}
