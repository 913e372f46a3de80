// Helpers of the compiler tests: texts of messages, declared variables, and the jump checker
// that every test of generated code runs.
#pragma once

#include "script/compiler/code_block.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/source.h"

#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace compile_test {

using Words = std::vector<uint32_t>;

// A temporary as AllocateTemporary hands it out.
constexpr uint32_t T(uint32_t slot) {
    return slot | OPERAND_RAW;
}

inline std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

inline std::u16string ErrorText(const ScriptEngine& engine) {
    const TVariable& e = engine.lastError;
    return e.value.wideText ? std::u16string(e.value.wideText) : std::u16string();
}

// Appends variables to the block, as declarations would.
template <class Names> void DeclareVariables(CodeBlock* block, const Names& variables) {
    for (const auto& v : variables) {
        const std::u16string name(v);
        ASSERT_NE(AppendVariableName(block, name.data(), name.size()), nullptr);
    }
}
inline void DeclareVariables(CodeBlock* block, std::initializer_list<const char16_t*> variables) {
    DeclareVariables<std::initializer_list<const char16_t*>>(block, variables);
}

// Every displacement of the code lands on an instruction start or at the end.
inline void CheckJumps(const Words& code) {
    std::set<size_t> starts;
    std::vector<std::pair<size_t, size_t>> jumps;      // (displacement word, instruction end)
    std::vector<std::pair<size_t, size_t>> entryJumps; // (switch entry, its label)
    for (size_t at = 0; at < code.size();) {
        starts.insert(at);
        size_t next = 0;
        ASSERT_EQ(SkipInstruction(code.data(), code.size(), at, &next), 0u) << "at " << at;
        const uint32_t op = code[at];
        size_t word = 0;
        if (op == OP_JUMP || op == OP_JUMP_IF_FALSE || op == OP_JUMP_IF_TRUE || (op >= 31 && op <= 34)) word = at + 1;
        else if (op == 2 || op == 3 || op == 13 || op == 14 || op == 8 || op == 9) word = at + 4;
        else if (op == 5 || op == 6) word = at + 3;
        if (word) jumps.emplace_back(word, next);
        if (op == OP_SWITCH) { // entries count from their own first word
            size_t entry = 0;
            ASSERT_EQ(SkipOperand(code.data(), code.size(), at + 3, &entry), 0u);
            for (uint32_t i = 0; i < code[at + 1]; ++i) {
                entryJumps.emplace_back(entry, entry + static_cast<int32_t>(code[entry + 1]));
                entry += CaseEntryWords(code[entry]);
            }
        }
        at = next;
    }
    for (auto [entry, target] : entryJumps)
        EXPECT_TRUE(target == code.size() || starts.count(target)) << "case entry at " << entry << " to " << target;
    for (auto [word, end] : jumps) {
        const size_t target = end + static_cast<int32_t>(code[word]);
        EXPECT_TRUE(target == code.size() || starts.count(target)) << "jump at " << word << " to " << target;
    }
}

// A source that fails to compile: the error code and where the error text places it.
struct ErrorCase {
    const char16_t* source;
    uint32_t code;
    int32_t line;
    int32_t character;
};

// The error text places the error at line and character (in the form of the code's message:
// "line = L, char = C", error 1's "line L and char C", or the generic text of error -1).
inline bool PlacedAt(const std::string& text, int32_t line, int32_t character) {
    const std::string l = std::to_string(line), c = std::to_string(character);
    return text.find("line = " + l + ", char = " + c) != std::string::npos ||
           text.find("line " + l + " and char " + c) != std::string::npos ||
           text.find("Integer1 = " + c + ", Integer2 = " + l) != std::string::npos;
}

// The code as ListCode prints it (opcode names and operands), for failure messages.
inline std::string Listing(const Words& code) {
    std::string text;
    if (ListCode(code.data(), code.size(), &text) != 0) text += "(the listing stops here)\n";
    return text;
}

// Equal instruction words; on a difference the message lists both codes with their opcode names.
inline ::testing::AssertionResult SameWords(const Words& got, const Words& expected) {
    if (got == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected:\n" << Listing(expected) << "got:\n" << Listing(got);
}

// The block's code joined.
inline Words JoinedCode(const CodeBlock& block) {
    uint32_t count = 0;
    uint32_t* joined = JoinCodeChunks(&block, &count);
    Words code(joined, joined + count);
    delete[] joined;
    return code;
}

// An engine that compiles source texts at the top level (as one host call each); the texts
// stay alive as long as it (error positions point into them).
struct SourceScript {
    ScriptEngine engine;
    std::deque<std::u16string> texts;

    uint32_t Compile(const std::u16string& source) {
        texts.push_back(source);
        engine.sourceName = u"test.wd";
        uint32_t flags = DIRECTIVE_VERSION_PENDING;
        const char16_t* begin = texts.back().c_str();
        return CompileSource(&engine, begin, begin + texts.back().size(), nullptr, &flags);
    }
};

} // namespace compile_test
