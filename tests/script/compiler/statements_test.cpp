// Statements: golden instruction words of the control statements, declarations and expression
// statements, line counting, and the error table.
#include "compile_support.h"
#include "script/compiler/expression.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/report.h"
#include "script/compiler/statements.h"
#include "script/value/diagnostics.h"
#include "script/value/scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace compile_test;

// The tests compile script text and compare the emitted 32-bit instruction words, or the status
// and the reported place of an error, with hand-written expectations. Body supplies the
// surroundings: it gives the variables their slots, keeps the source alive, runs the compiler and
// checks the jumps of a successful result. Two tests skip it in part and call the label and
// assignment-target parsers directly on its engine and block. Addresses and ids among the expected
// words are looked up in the same engine, since pooling and name lookup return the entries the
// compiler uses. Jump distances are relative, so backward ones are negative: Back(-12) is the word
// 0xFFFFFFF4.
constexpr uint32_t Back(int32_t d) {
    return static_cast<uint32_t>(d);
}

// A method body (the text after its "{") in a block with the given variables.
struct Body {
    ScriptEngine engine;
    CodeBlock block;
    // sourceStart points into this string, so it must stay unchanged for as long as the engine may
    // use that pointer.
    std::u16string text;

    // Slots follow the order of the list, and the first free temporary comes right after them:
    // with a, b, x in slots 0 to 2 it is T(3).
    explicit Body(std::initializer_list<const char16_t*> variables) {
        InitCodeBlock(&block, false, nullptr);
        DeclareVariables(&block, variables);
    }
    // The destructor body runs before the members are destroyed, so the block is freed while the
    // engine still exists.
    ~Body() { FreeCodeBlock(&block); }

    // The source has to bring its own closing brace, because that brace ends the statement list;
    // "a = 1;" without one fails with SCAN_END_OF_TEXT. The words are handed back on failure too,
    // but then neither the end position nor the jumps are checked.
    uint32_t Compile(const std::u16string& source, Words* code) {
        // Copied before its address is taken: the pointers set below must refer to the member, not
        // to the caller's temporary.
        text = source;
        engine.sourceName = u"test.wd";
        engine.sourceStart = text.c_str();
        StartLineCount(&engine, text.c_str());
        const char16_t* out = nullptr;
        const uint32_t status = CompileStatements(&engine, &block, false, text.c_str(), text.c_str() + text.size(), &out);
        *code = JoinedCode(block);
        // On success the compiler must have consumed the closing brace as well, so the end
        // position equals the end of the text.
        if (status == 0) {
            EXPECT_EQ(out, text.c_str() + text.size()) << Narrow(source);
            CheckJumps(*code);
        }
        return status;
    }
};

struct Golden {
    const char16_t* source;
    Words code;
};

// Jump distances count from the word after the jump instruction. In the if/else case the
// conditional jump fills words 0 to 2 and carries 8, so a false condition goes to 3 + 8 = 11,
// where the else branch starts. The jump at words 9 and 10 carries 6 and reaches 11 + 6 = 17, the
// end. Both branches load their constant into T(3), because temporaries are given back after a
// statement.
TEST(Statements, GoldenInstructionWords) {
    // Variables a, b, x in slots 0..2; temporaries from slot 3.
    const Golden cases[] = {
        {u"}", {}},
        {u";; }", {}},
        {u"if (a) x = 1; else x = 2; }", {28, 8, 0, 39, T(3), 1, 64, 2, T(3), 25, 6, 39, T(3), 2, 64, 2, T(3)}},
        {u"if (a) { x = b; } x = a; }", {28, 3, 0, 64, 2, 1, 64, 2, 0}},
        {u"while (a) { if (b) break; continue; } }", {28, 9, 0, 28, 2, 1, 25, 4, 25, 0, 25, Back(-12)}},
        {u"do { a++; } while (b); }", {93, T(3), 0, 29, Back(-6), 1}},
        {u"for (;a;) {} }", {28, 2, 0, 25, Back(-5)}},
        {u"for (x = 0; x < 10; x++) a = x; }",
         {39, T(3), 0, 64, 2, T(3), 39, T(3), 10, 73, 2, T(3), 28, 8, 3, 64, 0, 2, 93, T(3), 2, 25, Back(-17)}},
        {u"for (a = 0, b = 1; a; a++, b--) continue; }",
         {39, T(3), 0, 64, 0, T(3), 39, T(3), 1, 64, 1, T(3), 28, 10, 0, 25, 0, 93, T(3), 0, 95, T(4), 1, 25,
          Back(-13)}},
        {u"return; }", {26}},
        {u"return error = 5; }", {39, T(3), 5, 64, OPERAND_ERROR, T(3), 27, 0}},
        {u"return a++, b++; }", {93, T(3), 0, 93, T(4), 1, 27, 0}},
        {u"break; continue; }", {}},
        {u"x = x + 1; }", {39, T(3), 1, 101, 2, T(3), 64, 2, 3}},
        {u"Integer i = 1, j = 2; }", {141, 2, T(3), 39, T(4), 1, 64, T(3), T(4), 141, 2, T(4), 39, T(5), 2, 64, T(4),
                                      T(5)}},
        {u"nothing; }", {}},
    };
    for (const auto& c : cases) {
        // A new engine and block for each case keep names created by use and the temporary
        // numbering from carrying over into the next one.
        Body f({u"a", u"b", u"x"});
        Words code;
        ASSERT_EQ(f.Compile(c.source, &code), 0u) << Narrow(c.source) << " " << Narrow(ErrorText(f.engine));
        EXPECT_TRUE(SameWords(code, c.code)) << Narrow(c.source);
    }
}

// Names that were not declared beforehand are created by their use: Shape becomes a type with a
// constructor, and foo, being called, becomes a static method.
TEST(Statements, DeclarationsOfUserTypesAndCalls) {
    Body f({u"r"});
    Words code;
    ASSERT_EQ(f.Compile(u"Shape s; Shape t(1, 2 : r); foo(1); }", &code), 0u) << Narrow(ErrorText(f.engine));
    // 78 is the id of the first type an engine creates here; the constructor's id is read from
    // that type rather than written as a number.
    DefinedVariableResource* shape = FindType(&f.engine, 78);
    ASSERT_NE(shape, nullptr);
    const uint32_t ctor = shape->constructorId;
    ScriptResource* foo = FindName(f.engine.names, u"foo");
    ASSERT_NE(foo, nullptr);
    EXPECT_EQ(foo->kind, RESOURCE_STATIC_METHOD);
    // A call lists its line, the method id, a count word and then its operands. For t the count
    // word is 0x10002: two arguments in the low half, and bit 16 for the extra operand after the
    // colon, which is r in slot 0 at the end. After t has taken slot 2 the temporaries start again
    // at T(3), also for foo(1).
    EXPECT_EQ(code, (Words{141, 78, T(1), 11, 0, ctor, 0, T(1), 141, 78, T(2), 39, T(3), 1, 39, T(4), 2, 11, 0, ctor,
                           0x10002, T(2), T(3), T(4), 0, 39, T(3), 1, 1, 0, foo->Id(), 1, T(3)}));
    // r, s and t; the argument temporaries are not variables, but T(4) still forces a frame of at
    // least five slots.
    EXPECT_EQ(f.block.variableCount, 3u);
    EXPECT_GE(f.block.frameSize, 5u);
}

// The text between the statements is CR LF, LF CR, CR, CR, which makes four line ends. Lines in
// the code words count from 0, so both the call of f and the return carry 4, while
// GetLineAndColumnW counts from 1.
TEST(Statements, LineCounter) {
    // CR LF and LF CR count once each, CR CR twice.
    Body f({u"a"});
    Words code;
    ASSERT_EQ(f.Compile(u"a = 1;\r\n\n\r\r\rreturn error = f(); }", &code), 0u);
    const uint32_t id = FindName(f.engine.names, u"f")->Id();
    EXPECT_EQ(code, (Words{39, T(1), 1, 64, 0, T(1), 1, 4, id, 0x10000, T(1), 64, OPERAND_ERROR, T(1), 27, 4}));
    int32_t column = 0;
    const std::u16string text = u"a\n\rb\r\nc";
    EXPECT_EQ(GetLineAndColumnW(text.c_str(), text.c_str() + 3, &column), 2);
    EXPECT_EQ(GetLineAndColumnW(text.c_str(), text.c_str() + 6, &column), 3);
}

// Line and character count from 1. In "foo = 1; }" the fault is reported at the equals sign,
// character 5, and in "a = 1;" one past the last character, at 7. A second declaration of z is
// reported behind the name, at 21, whereas the reserved name error is reported at its first
// letter, at 9. In the case with f, the earlier call has already made f a method, so it can no
// longer serve as a constant label.
TEST(Statements, ErrorTable) {
    const ErrorCase cases[] = {
        {u"foo = 1; }", SCRIPT_ILLEGAL_TOKEN, 1, 5},
        {u"Integer z; Integer z; }", SCRIPT_VARIABLE_REDEFINED, 1, 21},
        {u"{ a = 1; } }", SCRIPT_ILLEGAL_TOKEN, 1, 1},
        {u"do a = 1; while (a); }", SCRIPT_ILLEGAL_TOKEN, 1, 4},
        {u"do { } while (a) }", SCRIPT_ILLEGAL_TOKEN, 1, 18},
        {u"for (;;) ; }", SCRIPT_MISSING_PARAMETER, 1, 6},
        {u"if a) ; }", SCRIPT_ILLEGAL_TOKEN, 1, 4},
        {u"if () ; }", SCRIPT_MISSING_PARAMETER, 1, 4},
        {u"\u00e9 = 1; }", SCRIPT_ILLEGAL_TOKEN, 1, 1},
        {u"while (a) { break }", SCRIPT_ILLEGAL_TOKEN, 1, 19},
        {u"Integer error; }", SCRIPT_CONSTANT_REDEFINED, 1, 9},
        {u"Integer x(5); }", SCRIPT_ILLEGAL_TOKEN, 1, 10},
        {u"Integer x = ; }", SCRIPT_INCOMPLETE_OPERATOR, 1, 11},
        {u"a = 1;\n  b = (1; }", SCRIPT_ILLEGAL_TOKEN, 2, 9},
        {u"a = 1;", SCAN_END_OF_TEXT, 1, 7},
        {u"Integer a.length; }", SCRIPT_ILLEGAL_TOKEN, 1, 10},
        {u"Integer a[1; }", SCRIPT_GENERIC_FAULT, 1, 12},
        // switch and its labels
        {u"switch a) { } }", SCRIPT_ILLEGAL_TOKEN, 1, 8},
        {u"switch (a) x }", SCRIPT_ILLEGAL_TOKEN, 1, 12},
        {u"switch () { } }", SCRIPT_MISSING_PARAMETER, 1, 8},
        {u"switch (a b) { } }", SCRIPT_ILLEGAL_TOKEN, 1, 11},
        {u"switch (a) { case 1 x } }", SCRIPT_ILLEGAL_TOKEN, 1, 21},
        {u"switch (a) { case a: } }", SCRIPT_ILLEGAL_TOKEN, 1, 19},
        {u"switch (a) { case error: } }", SCRIPT_ILLEGAL_TOKEN, 1, 19},
        {u"switch (a) { case ns::1: } }", SCRIPT_ILLEGAL_TOKEN, 1, 21},
        {u"switch (a) { default x } }", SCRIPT_ILLEGAL_TOKEN, 1, 22},
        {u"switch (a) { default: case 5: } }", SCRIPT_ILLEGAL_TOKEN, 1, 28},
        {u"switch (a) { case 1: if (a) { case 2: } } }", SCRIPT_ILLEGAL_TOKEN, 1, 36},
        {u"f(); switch (a) { case f: } }", SCRIPT_GENERIC_FAULT, 1, 24},
        {u"switch (a) { case \"x: } }", SCAN_END_OF_TEXT, 1, 19},
    };
    for (const auto& c : cases) {
        // Needed per case because names survive in the engine: a z declared or an f called in one
        // row would change the outcome of another.
        Body f({u"a", u"b"});
        Words code;
        EXPECT_EQ(f.Compile(c.source, &code), c.code) << Narrow(c.source);
        EXPECT_TRUE(PlacedAt(Narrow(ErrorText(f.engine)), c.line, c.character))
            << Narrow(c.source) << ": " << Narrow(ErrorText(f.engine));
    }
}

// The words are the opcode, the line, the method id, the argument count, the jump distance to the
// else part and the arguments. For f(a) the distance 8 counts from word 6 and lands on word 14,
// the else branch. An empty statement leaves the distance 0. The plain call of f has opcode 2 and
// the negated call of g opcode 3.
TEST(Statements, OnStatement) {
    Body f({u"a", u"x"});
    Words code;
    ASSERT_EQ(f.Compile(u"on (f(a)) a = 1; else a = 2; on (!!x.m()) ; on (!::g()) { } }", &code), 0u)
        << Narrow(ErrorText(f.engine));
    const uint32_t fid = FindName(f.engine.names, u"f")->Id(), gid = FindName(f.engine.names, u"g")->Id();
    // A member method is named by the address of its pooled label, which is stored as two words,
    // low half first.
    const uint64_t m = reinterpret_cast<uintptr_t>(PoolWStringLiteral(&f.engine, u"m"));
    EXPECT_EQ(code, (Words{2, 0, fid, 1, 8, 0, 39, T(2), 1, 64, 0, T(2), 25, 6, 39, T(2), 2, 64, 0, T(2),
                           5, 0, 0, 0, 0x80000001, 2, static_cast<uint32_t>(m), static_cast<uint32_t>(m >> 32),
                           3, 0, gid, 0, 0}));
    // The condition has to be a call: neither a plain variable nor the length property is
    // accepted.
    Body g({u"x"});
    EXPECT_EQ(g.Compile(u"on (x) ; }", &code), static_cast<uint32_t>(SCRIPT_ILLEGAL_METHOD_SYNTAX));
    EXPECT_EQ(g.Compile(u"on (x.length) ; }", &code), static_cast<uint32_t>(SCRIPT_ILLEGAL_METHOD_SYNTAX));
}

// Tracing the first case: the jump at word 0 goes to 2 + 22 = 24, the dispatch, and both the break
// (10 + 29) and the jump behind the bodies (24 + 15) reach 39, the end. The dispatch holds 4
// entries, counting default. The entry for 1 starts at word 28 and leads to 28 - 26 = 2; those for
// 2 and 3 start at 31 and 34 and both lead to 10, the shared body. The default entry at 37 leads
// to 16.
TEST(Statements, SwitchGoldenInstructionWords) {
    // Variables a, b, x in slots 0..2; temporaries from slot 3.
    const Golden cases[] = {
        // J1 over the bodies, the bodies, J2 past the dispatch, the value, the dispatch whose entries
        // count from their own first word.
        {u"switch (a) { case 1: x = 1; break; case 2: case 3: x = 2; default: x = 3; } }",
         {25, 22, 39, T(3), 1, 64, 2, T(3), 25, 29, 39, T(3), 2, 64, 2, T(3), 39, T(3), 3, 64, 2, T(3), 25, 15, 30, 4,
          T(3), 0, 39, Back(-26), 1, 39, Back(-21), 2, 39, Back(-24), 3, 0, Back(-21)}},
        {u"switch (a) {} }", {25, 2, 25, 4, 30, 0, T(3), 0}},
        // continue in a switch belongs to the loop around it
        {u"while (a) { switch (b) { case 1: continue; } } }",
         {28, 15, 0, 25, 4, 25, 9, 25, 7, 30, 1, T(3), 1, 39, Back(-8), 1, 25, Back(-18)}},
        // outside a loop continue is a name, which compiles to nothing
        {u"switch (b) { case 1: continue; } }", {25, 2, 25, 7, 30, 1, T(3), 1, 39, Back(-6), 1}},
        // the value's code follows the bodies; the dispatch takes a temporary of its own
        {u"switch (a + 1) { case 0x7FFFFFFF: break; } }",
         {25, 4, 25, 15, 25, 13, 39, T(3), 1, 101, 0, T(3), 30, 1, T(4), 3, 39, Back(-14), 0x7FFFFFFF}},
        {u"switch (a) { case 1: { } } }", {}},
    };
    for (const auto& c : cases) {
        Body f({u"a", u"b", u"x"});
        Words code;
        const uint32_t status = f.Compile(c.source, &code);
        // An empty word list in the table stands for an expected error, not for a source that
        // compiles to nothing.
        if (c.code.empty()) { // a bare block in a body is no statement
            EXPECT_EQ(status, static_cast<uint32_t>(SCRIPT_ILLEGAL_TOKEN)) << Narrow(c.source);
            continue;
        }
        ASSERT_EQ(status, 0u) << Narrow(c.source) << " " << Narrow(ErrorText(f.engine));
        EXPECT_TRUE(SameWords(code, c.code)) << Narrow(c.source);
    }
}

// A label's kind follows from its value as well as its spelling: 2147483648 no longer fits 32 bits
// and becomes a 64-bit entry, while -2147483648 still fits and is kept as 0x80000000 without sign
// extension into the upper half.
TEST(Statements, CaseLabelKinds) {
    struct LabelCase {
        const char16_t* text;
        uint32_t kind;
        uint64_t value;
    };
    double d = 1.5;
    uint64_t bits = 0;
    // Copies the bit pattern, since an entry keeps a decimal as raw 64 bits.
    std::memcpy(&bits, &d, 8);
    const LabelCase cases[] = {
        {u" TRUE :", OP_SET_BOOLEAN, 1},
        {u"false:", OP_SET_BOOLEAN, 0},
        {u"2147483648:", OP_SET_INT64, 2147483648u},
        {u"-2147483648:", OP_SET_INT32, 0x80000000u},
        {u"'c' :", OP_SET_INT32, 99},
        {u"0x10:", OP_SET_INT32, 16},
        {u"1.5:", OP_SET_DOUBLE, bits},
        {u"null :", OP_SET_NULL, 0},
    };
    for (const auto& c : cases) {
        Body f({u"a"});
        f.text = c.text;
        CaseEntry* e = nullptr;
        const char16_t* out = nullptr;
        ASSERT_EQ(ParseCaseValue(&f.engine, &f.block, &f.block, f.text.c_str(), f.text.c_str() + f.text.size(), &out, &e),
                  0u)
            << Narrow(c.text) << Narrow(ErrorText(f.engine));
        EXPECT_EQ(e->kind, c.kind) << Narrow(c.text);
        EXPECT_EQ(e->value, c.value) << Narrow(c.text);
        // The parser takes the colon too, including blanks in front of it.
        EXPECT_EQ(out, f.text.c_str() + f.text.size());
        // The entry belongs to the caller after a successful parse.
        delete e;
    }
    // Pooled literals (one copy of equal texts) and named constants.
    Body f({u"a"});
    Words code;
    ASSERT_EQ(f.Compile(u"switch (a) { case \"s\": case \"s\": case L\"w\": case BX0102: case {\"k\" => 1}: "
                        u"case K: case ns::K: ; } }",
                        &code),
              0u)
        << Narrow(ErrorText(f.engine));
    ScriptEngine* e = &f.engine;
    // Pooling a text again returns the address the compiler stored, so these calls yield the
    // expected operands without adding second copies.
    const uintptr_t s = reinterpret_cast<uintptr_t>(PoolAStringLiteral(e, "s"));
    const uintptr_t w = reinterpret_cast<uintptr_t>(PoolWStringLiteral(e, u"w"));
    // A structure label is pooled as its notation text, with the blanks of the source gone.
    const uintptr_t k = reinterpret_cast<uintptr_t>(PoolWStringLiteral(e, u"{\"k\"=>1}"));
    // The pooled form of BX0102 is a four-byte length of 6, which counts itself, followed by the
    // two bytes.
    const uint8_t bytes[] = {6, 0, 0, 0, 1, 2};
    const uintptr_t b = reinterpret_cast<uintptr_t>(PoolBStringLiteral(e, bytes));
    ScriptResource* global = FindName(e->names, u"K");
    auto* ns = static_cast<DefinedVariableResource*>(FindName(e->names, u"ns"));
    ASSERT_TRUE(global && ns && FindName(ns->members, u"K"));
    EXPECT_EQ(global->kind, CONSTANT_BY_USE);
    const uint32_t member = FindName(ns->members, u"K")->Id();
    const auto lo = [](uintptr_t p) { return static_cast<uint32_t>(p); };
    const auto hi = [](uintptr_t p) { return static_cast<uint32_t>(p >> 32); };
    // The first 8 words are two jumps of 2 words and the 4-word head of the dispatch. The labels
    // share one empty body at word 2, so the distances grow with the entry positions: 8 - 6, 12 -
    // 10 and so on up to 31 - 29 all give 2. String entries take 4 words because of the address,
    // named constants 3 because of the id.
    EXPECT_EQ(Words(code.begin() + 8, code.end()),
              (Words{45, Back(-6), lo(s), hi(s), 45, Back(-10), lo(s), hi(s), 46, Back(-14), lo(w), hi(w), 47, Back(-18),
                     lo(b), hi(b), 48, Back(-22), lo(k), hi(k), 49, Back(-26), global->Id(), 49, Back(-29), member}));
    EXPECT_EQ(code[6], T(1));
    EXPECT_EQ(f.block.frameSize, 2u); // a named constant label covers the first free temporary
}

// A path target is a head word with the base slot, a word of step kinds at two bits each with the
// first step lowest, and then the step data. For x["a"].b the kinds are 2 and 2, giving 2 + 2 * 4
// = 0x0A, followed by two label addresses. A constant index fills two words, so -1 becomes
// 0xFFFFFFFF twice.
TEST(Statements, AssignmentTargets) {
    Body f({u"a", u"b", u"c", u"d", u"i", u"x"}); // x in slot 5, i in slot 4
    ScriptEngine* e = &f.engine;
    const auto label = [&](const char16_t* text) { return reinterpret_cast<uintptr_t>(PoolWStringLiteral(e, text)); };
    const uintptr_t la = label(u"a"), lb = label(u"b");
    const uint32_t alo = static_cast<uint32_t>(la), ahi = static_cast<uint32_t>(la >> 32);
    const uint32_t blo = static_cast<uint32_t>(lb), bhi = static_cast<uint32_t>(lb >> 32);
    struct TargetCase {
        const char16_t* text;
        bool members; // the member-initialiser form: no scope, `this` as the base
        Words target;
        size_t rest;  // characters left after the target
    };
    const TargetCase cases[] = {
        {u"x[-1]", false, {0xC0000005, 0x00000001, 0xFFFFFFFF, 0xFFFFFFFF}, 0},
        {u"x[1 ] = 2", false, {0xC0000005, 0x00000001, 1, 0}, 4},
        {u"x[\"a\"].b;", false, {0xC0000005, 0x0000000A, alo, ahi, blo, bhi}, 1},
        {u"x.value", false, {0x40000005}, 6},
        {u"x.a.length", false, {0xC0000005, 0x00000002, alo, ahi}, 7},
        {u"error", false, {0x7FFFFFFF}, 0},
        {u"this.a", false, {0xFFFFFFFE, 0x00000002, alo, ahi}, 0},
        {u"null", false, {0x7FFFFFFD}, 0},
        {u"a.b", true, {0xFFFFFFFE, 0x0000000A, alo, ahi, blo, bhi}, 0},
        {u"a", true, {0xFFFFFFFE, 0x00000002, alo, ahi}, 0},
    };
    for (const auto& c : cases) {
        f.text = c.text;
        OperandWords target;
        const char16_t* out = nullptr;
        // Without a scope block a bare name is taken as a member of this, so "a" compiles to base
        // 0xFFFFFFFE plus one label step.
        ASSERT_EQ(CompileAssignmentTarget(e, &f.block, c.members ? nullptr : &f.block, &target, f.text.c_str(),
                                          f.text.c_str() + f.text.size(), &out),
                  0u)
            << Narrow(c.text) << Narrow(ErrorText(f.engine));
        EXPECT_EQ(Words(target.begin(), target.end()), c.target) << Narrow(c.text);
        // Properties such as value and length are not part of a target: x.a.length stops in front
        // of ".length" and leaves 7 characters to the caller.
        EXPECT_EQ(static_cast<size_t>(f.text.c_str() + f.text.size() - out), c.rest) << Narrow(c.text);
    }
    // Constant steps are stored within the target itself, so none of the cases above may have
    // emitted an instruction.
    EXPECT_TRUE(JoinedCode(f.block).empty());
    // A computed step: its code is emitted, its operand nested in the path.
    f.text = u"x[i + 1]";
    OperandWords target;
    const char16_t* out = nullptr;
    ASSERT_EQ(CompileAssignmentTarget(e, &f.block, &f.block, &target, f.text.c_str(), f.text.c_str() + f.text.size(), &out),
              0u);
    // Kind 3 marks an index held in a slot: the word after it is slot 6, where the emitted code
    // leaves i + 1.
    EXPECT_EQ(Words(target.begin(), target.end()), (Words{0xC0000005, 0x00000003, 6}));
    EXPECT_EQ(JoinedCode(f.block), (Words{39, T(6), 1, 101, 4, T(6)}));
    for (const char16_t* bad : {u"foo", u"x.1", u"x[]", u"x[1 ;", u"this"}) {
        Body g({u"x"});
        // Makes "this" invalid in this block, which the last entry of the list depends on.
        g.block.noThis = 1;
        g.text = bad;
        EXPECT_EQ(CompileAssignmentTarget(&g.engine, &g.block, &g.block, &target, g.text.c_str(),
                                          g.text.c_str() + g.text.size(), &out),
                  SCRIPT_GENERIC_FAULT)
            << Narrow(bad);
    }
}

// Checks the order for a constructed local with an initial value: declare T(1), run the
// constructor with the argument 1, and after that assign 5. An assignment placed earlier would hit
// an object that is not yet constructed.
TEST(Statements, DeclarationsOfMembersAndConstructedLocals) {
    Body f({u"x"});
    Words code;
    ASSERT_EQ(f.Compile(u"Integer x.m = 1; T t(1) = 5; }", &code), 0u) << Narrow(ErrorText(f.engine));
    const uintptr_t m = reinterpret_cast<uintptr_t>(PoolWStringLiteral(&f.engine, u"m"));
    const uint32_t lo = static_cast<uint32_t>(m), hi = static_cast<uint32_t>(m >> 32);
    DefinedVariableResource* t = FindType(&f.engine, 78);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(code, (Words{141, 2, 0xC0000000, 2, lo, hi, 39, T(1), 1, 64, 0xC0000000, 2, lo, hi, T(1),
                           141, 78, T(1), 39, T(2), 1, 11, 0, t->constructorId, 1, T(1), T(2), 39, T(2), 5, 64, T(1), T(2)}));
    EXPECT_EQ(f.block.variableCount, 2u); // x.m declares no local
}

// The nesting limit has to turn extreme input into an error status before the compiler's recursion
// can exhaust the stack, yet leave room for 150 nested statements.
TEST(Statements, DeepNestingIsAnError) {
    std::u16string deep;
    for (int i = 0; i < 100000; ++i) deep += u"while (a) ";
    deep += u"a++; }";
    Body f({u"a"});
    Words code;
    EXPECT_EQ(f.Compile(deep, &code), SCRIPT_ILLEGAL_TOKEN);
    std::u16string nested;
    for (int i = 0; i < 150; ++i) nested += u"if (a) ";
    nested += u"a++; }";
    Body g({u"a"});
    EXPECT_EQ(g.Compile(nested, &code), 0u);
}

} // namespace
