// libFuzzer target of the script compiler's readers of outside text and stored code: the string,
// UTF-16 and byte-string literal readers, the structure-literal translator (constant, and with a
// stand-in expression compiler writing into a code block), and the code walker and listing over
// the input taken as instruction words.  Texts end right before a guard page.  A crash, sanitizer
// report, leak or failed check (an end position outside the text, an unterminated result) is a
// finding.
//
// The first byte chooses: bit 0 the text's width (set: each byte is one UTF-16 unit, so that
// the syntax is easy to reach; clear: bytes taken in pairs as UTF-16 units).
#include "guarded_text.h"
#include "script/compiler/code_block.h"
#include "script/compiler/literals.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/type_names.h"

#include <string>
#include <vector>

namespace {

void Within(const char16_t* p, const char16_t* begin, const char16_t* end) {
    Check(p >= begin && p <= end);
}

// Stops at a ',' or closing bracket outside parentheses, or at "=>"; names slot (length % 7),
// `this` for an odd length above 7, or a path.
uint32_t StandIn(ScriptEngine*, CodeBlock* block, void*, const char16_t** position, const char16_t* end,
                 std::basic_string<uint32_t>* operand) {
    const char16_t* p = *position;
    int depth = 0;
    while (p < end && !(depth == 0 && (*p == u',' || *p == u']' || *p == u'}' || (*p == u'=' && p + 1 < end && p[1] == u'>')))) {
        if (*p == u'(') ++depth;
        if (*p == u')' && depth > 0) --depth;
        ++p;
    }
    const size_t n = static_cast<size_t>(p - *position);
    if (n > 7 && n % 2) {
        *operand = {OPERAND_THIS};
    } else if (n > 7) {
        const uint32_t steps[] = {STEP_INDEX};
        const uint32_t index[] = {static_cast<uint32_t>(n), 0};
        operand->clear();
        AppendPathOperand(operand, 1, false, steps, 1, index, 2);
    } else {
        *operand = {static_cast<uint32_t>(n % 7)};
        const uint32_t word[] = {OP_RETURN};
        EmitWords(block, word, 1);
    }
    *position = p;
    return 0;
}

void Literals(const char16_t* b, const char16_t* e) {
    ScriptEngine engine;
    engine.sourceName = u"fuzz";
    engine.sourceStart = b;
    const char16_t* out = nullptr;
    int64_t length = -1;
    if (ParseAStringLiteral(&engine, b, e, &out, &length) == 0) {
        Within(out, b, e);
        Check(length >= 0 && length < engine.scratchCapacity * 2);
        Check(reinterpret_cast<const char*>(engine.scratchText)[length] == 0);
    }
    if (ParseWStringLiteral(&engine, b, e, &out, &length) == 0) {
        Within(out, b, e);
        Check(length >= 0 && length < engine.scratchCapacity && engine.scratchText[length] == 0);
    }
    if (ParseBStringLiteral(&engine, b, e, &out) == 0) {
        Within(out, b, e);
        uint32_t total = 0;
        std::memcpy(&total, engine.scratchText, 4);
        Check(total >= 4 && total <= static_cast<uint64_t>(engine.scratchCapacity) * 2);
    }
    for (int withBlock = 0; withBlock < 2; ++withBlock) {
        CodeBlock block;
        InitCodeBlock(&block, false, nullptr);
        const ExpressionContext context{StandIn, nullptr, &block};
        const char16_t* position = b;
        char16_t* text = nullptr;
        if (TranslateStructureLiteral(&engine, withBlock ? &block : nullptr, &context, &position, e, &out, &text) == 0) {
            Within(out, b, e);
            Check(text != nullptr && (text[0] == u'[' || text[0] == u'{'));
        } else {
            Check(text == nullptr);
        }
        delete[] text;
        uint32_t count = 0;
        uint32_t* code = JoinCodeChunks(&block, &count);
        std::string listing;
        Check(ListCode(code, count, &listing) == 0);
        delete[] code;
        FreeCodeBlock(&block);
    }
}

void Code(const uint8_t* data, size_t size) {
    std::vector<uint32_t> words(size / 4);
    if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
    // The walker only: the listing would follow the literal addresses in the words.
    size_t position = 0;
    while (position < words.size()) {
        size_t next = 0;
        if (SkipInstruction(words.data(), words.size(), position, &next) != 0) break;
        Check(next > position && next <= words.size());
        position = next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    Code(data, size);
    WithWideText(data, size, control & 1, [](char16_t* begin, char16_t* end) { Literals(begin, end); });
    return 0;
}
