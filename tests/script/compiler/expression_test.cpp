// Expressions: golden instruction words of parsing, folding and generation (a difference is
// shown as two listings with the opcode names; what the operators give when run is the
// interpreter's precedence table), temporaries, the error table with line and character, bounds,
// and a jump checker over all generated code.
#include "compile_support.h"
#include "script/compiler/expression.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/report.h"
#include "script/value/diagnostics.h"
#include "script/value/scanner.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace compile_test;

// Turns each char into one code unit, which is right for ASCII; here it receives only decimal
// digits.
std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// One engine and one code block with declared variables, the smallest setting in which an
// expression compiles. The block keeps what was generated, so a test that compares words from the
// start uses a new Fixture for each source.
struct Fixture {
    ScriptEngine engine;
    CodeBlock block;
    std::u16string text;

    // The variables take slots 0, 1, 2 and so on in list order, and the first temporary follows
    // the last of them. The expected words depend on this order.
    explicit Fixture(std::initializer_list<const char16_t*> variables, bool noThis = false) {
        InitCodeBlock(&block, noThis, nullptr);
        DeclareVariables(&block, variables);
    }
    // The body runs before the members are destroyed, so the block is freed while the engine and
    // the text still exist.
    ~Fixture() { FreeCodeBlock(&block); }

    // Compiles one expression and hands back the block's code even when the status is an error.
    // The result receives the operand words that hold the expression's value, and outEnd receives
    // the place where reading stopped.
    uint32_t Compile(const std::u16string& source, Words* code, OperandWords* result = nullptr,
                     const char16_t** outEnd = nullptr) {
        // The source is copied into the member first because the engine and the returned end
        // pointer both point into it. That end pointer is good only until the next call replaces
        // the text.
        text = source;
        engine.sourceName = u"test.wd";
        // Errors give a line and character, which are counted from this start, so it must be the
        // same buffer that is passed to CompileExpression.
        engine.sourceStart = text.c_str();
        const char16_t* end = nullptr;
        const uint32_t status = CompileExpression(&engine, &block, &block, result, false, text.c_str(),
                                                  text.c_str() + text.size(), &end, nullptr);
        if (outEnd) *outEnd = end;
        *code = JoinedCode(block);
        // Jumps are checked only after success, since a failed compilation may leave an unfinished
        // sequence in the block.
        if (status == 0) CheckJumps(*code);
        return status;
    }
};

// A source with the exact words expected for it. T(n) and plain n are different words for slot n,
// so a row fails if the mark on a temporary differs even though the slot is right.
struct Golden {
    const char16_t* source;
    Words code;
};

// In the row for b + c * d, the product goes into temporary 8, the sum is left in the same slot,
// and 64 copies it to a. Jump distances count from the end of the jump instruction. For c ? a : b,
// 28 takes words 0 to 2, and its distance 5 leads to word 8, the start of the second branch; 25
// with distance 3 then skips that branch's three words.
TEST(Expressions, GoldenInstructionWords) {
    // Variables a b c d x y i j in slots 0..7; the first temporary is slot 8.
    const Golden cases[] = {
        {u"a = b + c", {99, T(8), 1, 2, 64, 0, T(8)}},
        {u"a = b + c * d", {105, T(8), 2, 3, 101, 1, T(8), 64, 0, 8}},
        {u"a = (b + c) * d", {99, T(8), 1, 2, 106, T(8), 3, 64, 0, 8}},
        {u"x = -y", {118, T(8), 5, 64, 4, T(8)}},
        {u"x = -(y + 1);", {39, T(8), 1, 101, 5, T(8), 119, 8, 64, 4, 8}},
        {u"c ? a : b", {28, 5, 2, 64, T(8), 0, 25, 3, 64, T(8), 1}},
        {u"!c ? a : b", {29, 5, 2, 64, T(8), 0, 25, 3, 64, T(8), 1}},
        {u"a && b", {31, 3, T(8), 0, 64, T(8), 1}},
        {u"a || b", {33, 3, T(8), 0, 64, T(8), 1}},
        {u"(a + b) && c", {99, T(8), 0, 1, 32, 3, T(8), 64, T(8), 2}},
        {u"a %= b", {112, 0, 1}},
        {u"a += b <<= c", {130, 1, 2, 100, 0, 1}},
        {u"a = b = c", {64, 1, 2, 64, 0, 1}},
        {u"a - b - c", {102, T(8), 0, 1, 103, T(8), 2}},
        {u"a = - - x", {64, 0, 4}},
        {u"a = !!x", {64, 0, 4}},
        {u"a = - - !!x", {64, 0, 4}},
        {u"a = - - - - x", {118, T(8), 4, 119, 8, 64, 0, 8}},
        {u"a = !!- - x", {118, T(8), 4, 119, 8, 64, 0, 8}},
        {u"a = - -5", {39, T(8), static_cast<uint32_t>(-5), 119, 8, 64, 0, 8}},
        {u"a = !x++;", {114, T(8), 4, 93, T(9), T(8), 64, 0, T(9)}},
        {u"a = ~x", {116, T(8), 4, 64, 0, T(8)}},
        {u"++a", {92, 0}},
        {u"a--;", {95, T(8), 0}},
        {u"b = ++a", {92, 0, 64, 1, 0}},
        {u"a = 2147483647", {39, T(8), 0x7FFFFFFF, 64, 0, T(8)}},
        {u"a = -2147483648", {39, T(8), 0x80000000, 64, 0, T(8)}},
        {u"a = 2147483648", {40, T(8), 0x80000000, 0, 64, 0, T(8)}},
        {u"a = TRUE;", {38, T(8), 1, 64, 0, T(8)}},
        {u"a = null", {37, T(8), 64, 0, T(8)}},
        {u"a = 1.5", {42, T(8), 0, 0x3FF80000, 64, 0, T(8)}},
        {u"a = x.length", {15, T(8), 4, 64, 0, T(8)}},
        {u"a = -x.length", {15, T(8), 4, 119, 8, 64, 0, 8}},
        {u"a = b == c", {65, T(8), 1, 2, 64, 0, T(8)}},
        {u"a = b != c < d", {71, T(8), 2, 3, 70, 1, T(8), 64, 0, 8}},
        {u"a = b | c & d ^ x", {120, T(8), 2, 3, 127, T(8), 4, 125, 1, 8, 64, 0, 8}},
        {u"this = a", {64, OPERAND_THIS, 0}},
        {u"a = error", {64, 0, OPERAND_ERROR}},
        {u"&a = b", {64, T(0) & ~0u, 1}},
        {u"a = (c ? -x : y);", {28, 5, 2, 118, T(8), 4, 25, 3, 64, T(8), 5, 64, 0, T(8)}},
        {u"a = c ? ++x : y", {28, 7, 2, 92, 4, 64, T(8), 4, 25, 3, 64, T(8), 5, 64, 0, T(8)}},
    };
    for (const auto& c : cases) {
        // The slot numbers in the table hold only for a block with exactly these eight variables
        // and no temporaries in use, so each row starts afresh.
        Fixture f({u"a", u"b", u"c", u"d", u"x", u"y", u"i", u"j"});
        Words code;
        ASSERT_EQ(f.Compile(c.source, &code), 0u) << Narrow(c.source);
        // Number rows worth knowing: 2147483647 takes one word after 39, while 2147483648 takes
        // two after 40, low half first. With a minus sign it fits one word again, as 0x80000000.
        // Pairs of signs cancel only in part: - - x leaves no instruction, but - - - - x still
        // negates twice.
        EXPECT_TRUE(SameWords(code, c.code)) << Narrow(c.source);
    }
}

TEST(Expressions, PathsAndTemporaries) {
    // Subscripts keep their temporaries until the statement ends, so the sum takes slot 7.
    Fixture f({u"a", u"x", u"y", u"i", u"j"});
    Words code;
    // The variables fill slots 0 to 4, so i + 1 goes to slot 5 and j + 1 to slot 6, and both are
    // still needed when the sum is formed.
    ASSERT_EQ(f.Compile(u"a = x[i + 1] + y[j + 1]", &code), 0u);
    // A path starts with the variable's slot with the top bit set, followed by the step and its
    // data: 0x80000001, 3, 5 is x subscripted by the value in slot 5. The sum reads both paths
    // before 64 copies slot 7 to a.
    const Words expected{39, T(5), 1, 101, 3, T(5), 39, T(6), 1, 101, 4, T(6),
                         99, T(7), 0x80000001, 3, 5, 0x80000002, 3, 6, 64, 0, T(7)};
    EXPECT_EQ(code, expected);
    // Five variables and three temporaries make eight slots.
    EXPECT_EQ(f.block.frameSize, 8u);

    // Constant steps: x[2], x["a"] and x.a.
    Fixture g({u"x", u"a"});
    // The number step carries two words, low half first, so x[2] ends in 2, 0. The text step
    // carries the address of the label, and x["a"] and x.a must come out as the same words.
    ASSERT_EQ(g.Compile(u"a = x[2] + x[\"a\"] + x.a", &code), 0u);
    // The narrow literal in the source becomes a wide label, so the expected address is that of
    // the wide text in this engine's pool.
    const char16_t* label = PoolWStringLiteral(&g.engine, u"a");
    const uint64_t address = reinterpret_cast<uintptr_t>(label);
    const uint32_t lo = static_cast<uint32_t>(address), hi = static_cast<uint32_t>(address >> 32);
    EXPECT_EQ(code, (Words{99, T(2), 0x80000000, 1, 2, 0, 0x80000000, 2, lo, hi,
                           100, T(2), 0x80000000, 2, lo, hi, 64, 1, 2}));

    // Exactly 32 declared variables: the first temporary is slot 32 and its bit fits.
    std::vector<std::u16string> names;
    // From the 27th name on the letter runs past Z into other characters. The names are only
    // declared and fill slots; the source uses just vA, vB and vC.
    for (int k = 0; k < 32; ++k) names.push_back(u"v" + std::u16string(1, static_cast<char16_t>(u'A' + k)));
    Fixture h({});
    DeclareVariables(&h.block, names);
    ASSERT_EQ(h.Compile(u"vA = vB + vC", &code), 0u);
    EXPECT_EQ(code, (Words{99, T(32), 1, 2, 64, 0, T(32)}));
    // The bitmap size is in bytes. Slot 32 is the 33rd slot, so at least 33 bits must be there; a
    // bitmap made for the 32 variables alone would be too short.
    EXPECT_GE(h.block.temporaryBitmapSize * 8, 33u);
}

TEST(Expressions, CallsAndPlaceholders) {
    Fixture f({u"a", u"b", u"obj", u"y"});
    Words code;
    // The literal 7 is first loaded into temporary 4, because call operands are slots. The count
    // word 0x10002 holds the outputs in its high half and the inputs in its low half: one output
    // and two inputs. The result arrives in slot 5 and is then copied to a.
    ASSERT_EQ(f.Compile(u"a = f(b, 7)", &code), 0u);
    ScriptResource* method = FindName(f.engine.names, u"f");
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->kind, RESOURCE_STATIC_METHOD); // a placeholder until defined
    const uint32_t id = method->Id();
    EXPECT_EQ(code, (Words{39, T(4), 7, 1, 0, id, 0x10002, 1, T(4), T(5), 64, 0, T(5)}));

    // A call whose value is not wanted gets no result word; outputs follow the inputs.
    Fixture g({u"a", u"b"});
    // Nothing takes the value of this call, so its single output is b, written after the colon,
    // and the count word is 0x10001.
    ASSERT_EQ(g.Compile(u"f(a : b)", &code), 0u);
    EXPECT_EQ(code, (Words{1, 0, FindName(g.engine.names, u"f")->Id(), 0x10001, 0, 1}));
    Fixture g2({u"a", u"b"});
    // The empty place before the comma still counts as an output: the count is 0x20001, and
    // OPERAND_NULL holds the position so that b stays the second one.
    ASSERT_EQ(g2.Compile(u"g(a : , b)", &code), 0u);
    EXPECT_EQ(code, (Words{1, 0, FindName(g2.engine.names, u"g")->Id(), 0x20001, 0, OPERAND_NULL, 1}));

    // A misspelt name compiles as a placeholder constant and fails only when run.
    Fixture h({u"a"});
    ASSERT_EQ(h.Compile(u"a = nosuch", &code), 0u);
    ScriptResource* constant = FindName(h.engine.names, u"nosuch");
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->kind, CONSTANT_BY_USE);
    // The code refers to the placeholder by its id and loads it into a temporary before the
    // assignment.
    EXPECT_EQ(code, (Words{49, T(1), constant->Id(), 64, 0, T(1)}));

    // Calls by name on a variable, and in a class.
    Fixture k({u"a", u"obj"});
    // The method isn't known at compile time, so the call holds the path obj.m with the address of
    // the pooled label in place of a method id. The count word stands before the path here.
    ASSERT_EQ(k.Compile(u"a = obj.m(a)", &code), 0u);
    const uint64_t m = reinterpret_cast<uintptr_t>(PoolWStringLiteral(&k.engine, u"m"));
    EXPECT_EQ(code, (Words{4, 0, 0x10001, 0x80000001, 2, static_cast<uint32_t>(m), static_cast<uint32_t>(m >> 32),
                           0, T(2), 64, 0, T(2)}));
    Fixture q({u"a", u"obj"});
    ASSERT_EQ(q.Compile(u"obj.Shape::draw()", &code), 0u);
    // Keeps the reads of code[0] and code[3] inside the vector.
    ASSERT_GE(code.size(), 4u);
    EXPECT_EQ(code[0], 7u);
    EXPECT_EQ(code[3], 78u); // the class, created by name
    EXPECT_EQ(FindName(q.engine.names, u"Shape")->kind, RESOURCE_VARIABLE_TYPE);

    // c ? f(x) : y delivers the call's value into the conditional's destination.
    Fixture r({u"c", u"x", u"y"});
    // The call writes its output straight into slot 3, and the other branch copies y into the same
    // slot, so no extra copy follows the call. The distance 8 covers the call's six words and the
    // two words of the jump over the second branch.
    ASSERT_EQ(r.Compile(u"c ? f(x) : y", &code), 0u);
    const uint32_t fid = FindName(r.engine.names, u"f")->Id();
    EXPECT_EQ(code, (Words{28, 8, 0, 1, 0, fid, 0x10001, 1, T(3), 25, 3, 64, T(3), 2}));

    // Word mode: omitted outputs are the null operand.
    Fixture w({u"x", u"y"});
    // The list is a named string because the start, the end and the after pointer all point into
    // it.
    const std::u16string list = u"(x : , y)";
    w.engine.sourceStart = list.c_str();
    const char16_t* after = nullptr;
    // The 9 is the method id. It is written into the code as given, and no method with that id has
    // been declared here.
    ASSERT_EQ(CompileCallArguments(&w.engine, &w.block, &w.block, 9, false, list.c_str(), list.c_str() + list.size(),
                                   &after, nullptr, nullptr),
              0u);
    // On success the pointer stands just behind the closing parenthesis, where a caller goes on
    // reading.
    EXPECT_EQ(after, list.c_str() + list.size());
    // A colon with nothing behind it counts as one omitted output, not as none.
    const std::u16string list2 = u"(x :)";
    ASSERT_EQ(CompileCallArguments(&w.engine, &w.block, &w.block, 9, false, list2.c_str(),
                                   list2.c_str() + list2.size(), &after, nullptr, nullptr),
              0u);
    // The block still holds the first call's seven words, so both calls are compared together:
    // 0x20001 with a null operand and y, then 0x10001 with the null operand alone.
    EXPECT_EQ(JoinedCode(w.block), (Words{1, 0, 9, 0x20001, 0, OPERAND_NULL, 1, 1, 0, 9, 0x10001, 0, OPERAND_NULL}));
}

TEST(Expressions, ErrorTable) {
    const ErrorCase cases[] = {
        {u"a < = b", SCRIPT_INCOMPLETE_OPERATOR, 1, 1},
        {u"a ? b;", SCRIPT_INCOMPLETE_OPERATOR, 1, 1},
        {u"a +;", SCRIPT_INCOMPLETE_OPERATOR, 1, 1},
        {u"a = ()", SCRIPT_MISSING_PARAMETER, 1, 6},
        {u"a = x[]", SCRIPT_INVALID_PARAMETER, 1, 6},
        {u"a = x._y", SCRIPT_ILLEGAL_TOKEN, 1, 7},
        {u"a = (b", SCAN_END_OF_TEXT, 1, 1},
        {u"a = (b;", SCRIPT_ILLEGAL_TOKEN, 1, 7},
        {u"a =\n  x[1;", SCRIPT_ILLEGAL_TOKEN, 2, 6},
        {u"a ^^ b", SCRIPT_ILLEGAL_TOKEN, 1, 3},
        {u"f(x).y = 1", SCRIPT_RESULT_NEEDS_VARIABLE, 1, 1},
        {u"y = x.m(a : b)", SCRIPT_ILLEGAL_METHOD_SYNTAX, 1, 5},
        {u"a = &nosuch", SCRIPT_ILLEGAL_TOKEN, 1, 5},
        {u"a = -", SCAN_END_OF_TEXT, 1, 1},
        {u"a = !;", SCRIPT_MISSING_RIGHT_OPERAND, 1, 1},
        {u"f(, a)", SCRIPT_ILLEGAL_TOKEN, 1, 3},
        {u"f(a : b + 1)", SCRIPT_RESULT_NEEDS_VARIABLE, 1, 7},
        {u"f(a : , , )", SCRIPT_MISSING_PARAMETER, 1, 11},
        {u"a = x.Shape::", SCRIPT_ILLEGAL_TOKEN, 1, 12},
    };
    for (const auto& c : cases) {
        Fixture f({u"a", u"b", u"x", u"y"});
        Words code;
        EXPECT_EQ(f.Compile(c.source, &code), c.code) << Narrow(c.source);
        // The code is checked twice, as the returned status and as the last error recorded in the
        // engine, so the two can't drift apart.
        EXPECT_EQ(LastErrorCode(&f.engine), static_cast<int64_t>(c.code)) << Narrow(c.source);
        // Builds the words that the error text uses for its place and looks for them anywhere in
        // the text, so the rest of the message may change freely.
        const std::u16string where = u"line = " + Wide(std::to_string(c.line)) + u", char = " +
                                     Wide(std::to_string(c.character));
        EXPECT_NE(ErrorText(f.engine).find(where), std::u16string::npos)
            << Narrow(c.source) << ": " << Narrow(ErrorText(f.engine));
    }
}

TEST(Expressions, NothingToCompileAndBounds) {
    Fixture f({u"a"});
    Words code;
    // Filled beforehand, so that finding it empty shows that the compiler cleared it.
    OperandWords result{123};
    const char16_t* end = nullptr;
    // Only blanks precede the semicolon, so there is no expression: the call succeeds, writes no
    // code and stops at the semicolon without reading the a behind it.
    ASSERT_EQ(f.Compile(u"  ; a", &code, &result, &end), 0u);
    EXPECT_TRUE(code.empty());
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(*end, u';');

    // The end of the text may follow a plain operand, but not a postfix operator.
    ASSERT_EQ(f.Compile(u"a", &code, &result), 0u);
    // A plain variable needs no instruction; its value is simply the operand for slot 0.
    EXPECT_EQ(result, OperandWords{0});
    EXPECT_EQ(f.Compile(u"a++", &code), static_cast<uint32_t>(SCAN_END_OF_TEXT));

    // Deep nesting is an error, not a crash; so is an expression of too many nodes.
    for (size_t depth : {size_t{100000}, size_t{MAX_EXPRESSION_NESTING + 1}}) {
        Fixture g({u"a"});
        std::u16string deep(depth, u'(');
        deep += u"a";
        // The parentheses are balanced, so nothing but the depth can be the reason for the error.
        deep += std::u16string(depth, u')') + u";";
        EXPECT_EQ(g.Compile(deep, &code), SCRIPT_ILLEGAL_TOKEN) << depth;
    }
    {
        Fixture g({u"a"});
        // One level below the bound must still compile, which keeps the limit from being too
        // strict.
        std::u16string nested(MAX_EXPRESSION_NESTING - 1, u'(');
        nested += u"a";
        nested += std::u16string(MAX_EXPRESSION_NESTING - 1, u')') + u";";
        EXPECT_EQ(g.Compile(nested, &code), 0u);
    }
    Fixture g({u"a"});
    std::u16string longSum = u"a = a";
    // A flat sum without any nesting, so that the bound on the number of nodes is what refuses it.
    for (int k = 0; k < 5000; ++k) longSum += u" + a";
    EXPECT_EQ(g.Compile(longSum, &code), SCRIPT_ILLEGAL_TOKEN);
    // A run of prefix operators is deep without a single parenthesis, so the bound must hold for
    // it too.
    std::u16string prefixes = u"a = " + std::u16string(50000, u'-') + u"a";
    EXPECT_EQ(g.Compile(prefixes, &code), SCRIPT_ILLEGAL_TOKEN);
}

} // namespace

namespace {

TEST(Expressions, EmptyArgumentListInWordMode) {
    Fixture f({u"a"});
    // The length is given because the literal contains zeros; without it the string would end
    // after the opening parenthesis.
    const std::u16string list(u"(\0\0\0)", 5);
    f.engine.sourceStart = list.c_str();
    const char16_t* after = nullptr;
    ASSERT_EQ(CompileCallArguments(&f.engine, &f.block, &f.block, 1, false, list.c_str(), list.c_str() + list.size(),
                                   &after, nullptr, nullptr),
              0u);
    const Words code = JoinedCode(f.block);
    // The zeros between the parentheses are not taken for an argument: the count word is 0 and no
    // operands follow.
    EXPECT_EQ(code, (Words{1, 0, 1, 0}));
    CheckJumps(code);
    std::string listing;
    // The lister must also be able to read a call that ends at its count word, without expecting
    // operands behind it.
    EXPECT_EQ(ListCode(code.data(), code.size(), &listing), 0u) << listing;
}

} // namespace
