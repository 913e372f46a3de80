// Small helpers shared by the compilers of statements and methods (internal to the compiler).
//
// Tokens are read with the scanner; a scanner failure is reported at the position where the
// scan started.  Blocks opened on a compiler's stack are freed on every way out (NestedBlock).
#pragma once

#include "script/compiler/code_block.h"
#include "script/compiler/report.h"
#include "script/value/scanner.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace statement {

// A nested block that is freed on every way out.
struct NestedBlock {
    CodeBlock block;
    explicit NestedBlock(CodeBlock* parent) { OpenNestedBlock(&block, parent); }
    NestedBlock(const NestedBlock&) = delete;
    NestedBlock& operator=(const NestedBlock&) = delete;
    ~NestedBlock() { FreeCodeBlock(&block); }
    // Gives the block its own break and continue lists.
    void OwnLoopLists() {
        block.breakList = &block.breakHead;
        block.continueList = &block.continueHead;
    }
};

inline CodeBlock* Outermost(CodeBlock* block) {
    while (block->parent) block = block->parent;
    return block;
}

// Identifiers begin with an ASCII letter or '_'.
inline bool IsNameStart(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
}

// The token [s, a) is exactly `word`.
inline bool Is(const char16_t* s, const char16_t* a, const char* word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(a - s) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (s[i] != static_cast<char16_t>(word[i])) return false;
    return true;
}

// The next token; a scanner failure is reported at `p`.
inline uint32_t Next(ScriptEngine* engine, const char16_t* p, const char16_t* end, const char16_t** s,
                     const char16_t** a) {
    if (uint32_t status = ScanTokenW(p, end, a, s, nullptr)) return ReportAtPosition(engine, status, p, end);
    return 0;
}

// The next token, which must be `c` (SCRIPT_ILLEGAL_TOKEN at what stands there instead).
inline uint32_t Expect(ScriptEngine* engine, const char16_t* p, const char16_t* end, char16_t c,
                       const char16_t** after) {
    const char16_t* s;
    if (uint32_t status = Next(engine, p, end, &s, after)) return status;
    if (*s != c) return ReportAtPosition(engine, 30, s, end);
    return 0;
}

inline uint32_t Emit(ScriptEngine* engine, CodeBlock* outer, const std::basic_string<uint32_t>& words) {
    if (EmitWords(outer, words.data(), static_cast<uint32_t>(words.size())) != 0) return NoMemory(engine);
    return 0;
}

} // namespace statement
