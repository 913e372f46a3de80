// libFuzzer target of the script compiler's expression and statement readers: the input is read
// as expression source (top level, which generates code, and chain mode), as a call argument
// list and as a method body, in a scope with three declared variables.  Texts end right before a guard page.  A crash,
// sanitizer report or leak is a finding, and so is generated code that the walker refuses, an
// end position outside the text or a jump that does not land on an instruction start or the
// end of the code.
//
// The first byte chooses: bit 0 the text's width (set: each byte is one UTF-16 unit, so that
// the syntax is easy to reach; clear: bytes taken in pairs as UTF-16 units).
#include "guarded_text.h"
#include "script/compiler/code_block.h"
#include "script/compiler/expression.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/statements.h"

#include <set>
#include <string>
#include <vector>

namespace {

void CheckCode(const CodeBlock& block) {
    uint32_t count = 0;
    uint32_t* code = JoinCodeChunks(&block, &count);
    std::set<size_t> starts;
    std::vector<std::pair<size_t, size_t>> jumps;
    size_t at = 0;
    while (at < count) {
        starts.insert(at);
        size_t next = 0;
        Check(SkipInstruction(code, count, at, &next) == 0);
        const uint32_t op = code[at];
        if (op == OP_JUMP || op == OP_JUMP_IF_FALSE || op == OP_JUMP_IF_TRUE || (op >= 31 && op <= 34))
            jumps.emplace_back(at + 1, next);
        at = next;
    }
    for (auto [word, end] : jumps) {
        const size_t target = end + static_cast<int32_t>(code[word]);
        Check(target == count || starts.count(target) != 0);
    }
    std::string listing;
    Check(ListCode(code, count, &listing) == 0);
    delete[] code;
}

void Declare(CodeBlock* block) {
    VariableName** link = &block->variableNames;
    for (const char16_t* name : {u"a", u"b", u"c"}) {
        *link = new VariableName{new char16_t[2]{name[0], 0}, nullptr};
        link = &(*link)->next;
        ++block->variableCount;
    }
}

void Expressions(const char16_t* b, const char16_t* e) {
    ScriptEngine engine;
    engine.sourceName = u"fuzz";
    engine.sourceStart = b;
    for (int mode = 0; mode < 4; ++mode) {
        CodeBlock block;
        InitCodeBlock(&block, mode == 1, nullptr);
        Declare(&block);
        const char16_t* out = nullptr;
        if (mode == 3) {
            StartLineCount(&engine, b);
            if (CompileStatements(&engine, &block, false, b, e, &out) == 0) Check(out >= b && out <= e);
        } else if (mode == 2) {
            if (CompileCallArguments(&engine, &block, &block, 1, false, b, e, &out, nullptr, nullptr) == 0)
                Check(out >= b && out <= e);
        } else {
            OperandWords result;
            ExpressionNode* chain = nullptr;
            const uint32_t status =
                CompileExpression(&engine, &block, &block, &result, false, b, e, &out, mode == 1 ? &chain : nullptr);
            if (status == 0) Check(out >= b && out <= e);
            DeleteExpressionNode(chain, true);
        }
        CheckCode(block);
        FreeCodeBlock(&block);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    WithWideText(data, size, control & 1, [](char16_t* begin, char16_t* end) { Expressions(begin, end); });
    return 0;
}
