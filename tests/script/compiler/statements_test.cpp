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

#include <set>
#include <string>
#include <vector>

namespace {

using namespace compile_test;

constexpr uint32_t Back(int32_t d) {
    return static_cast<uint32_t>(d);
}

// A method body (the text after its "{") in a block with the given variables.
struct Body {
    ScriptEngine engine;
    CodeBlock block;
    std::u16string text;

    explicit Body(std::initializer_list<const char16_t*> variables) {
        InitCodeBlock(&block, false, nullptr);
        DeclareVariables(&block, variables);
    }
    ~Body() { FreeCodeBlock(&block); }

    uint32_t Compile(const std::u16string& source, Words* code) {
        text = source;
        engine.sourceName = u"test.wd";
        engine.sourceStart = text.c_str();
        StartLineCount(&engine, text.c_str());
        const char16_t* out = nullptr;
        const uint32_t status = CompileStatements(&engine, &block, false, text.c_str(), text.c_str() + text.size(), &out);
        *code = JoinedCode(block);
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
        Body f({u"a", u"b", u"x"});
        Words code;
        ASSERT_EQ(f.Compile(c.source, &code), 0u) << Narrow(c.source) << " " << Narrow(ErrorText(f.engine));
        EXPECT_EQ(code, c.code) << Narrow(c.source);
    }
}

TEST(Statements, DeclarationsOfUserTypesAndCalls) {
    Body f({u"r"});
    Words code;
    ASSERT_EQ(f.Compile(u"Shape s; Shape t(1, 2 : r); foo(1); }", &code), 0u) << Narrow(ErrorText(f.engine));
    DefinedVariableResource* shape = FindType(&f.engine, 78);
    ASSERT_NE(shape, nullptr);
    const uint32_t ctor = shape->constructorId;
    ScriptResource* foo = FindName(f.engine.names, u"foo");
    ASSERT_NE(foo, nullptr);
    EXPECT_EQ(foo->kind, RESOURCE_STATIC_METHOD);
    EXPECT_EQ(code, (Words{141, 78, T(1), 11, 0, ctor, 0, T(1), 141, 78, T(2), 39, T(3), 1, 39, T(4), 2, 11, 0, ctor,
                           0x10002, T(2), T(3), T(4), 0, 39, T(3), 1, 1, 0, foo->Id(), 1, T(3)}));
    EXPECT_EQ(f.block.variableCount, 3u);
    EXPECT_GE(f.block.frameSize, 5u);
}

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
    };
    for (const auto& c : cases) {
        Body f({u"a", u"b"});
        Words code;
        EXPECT_EQ(f.Compile(c.source, &code), c.code) << Narrow(c.source);
        const std::string text = Narrow(ErrorText(f.engine));
        const std::string where = "line = " + std::to_string(c.line) + ", char = " + std::to_string(c.character);
        const std::string where1 =
            "line " + std::to_string(c.line) + " and char " + std::to_string(c.character); // error 1's text
        EXPECT_TRUE(text.find(where) != std::string::npos || text.find(where1) != std::string::npos)
            << Narrow(c.source) << ": " << Narrow(ErrorText(f.engine));
    }
}

TEST(Statements, OnStatement) {
    Body f({u"a", u"x"});
    Words code;
    ASSERT_EQ(f.Compile(u"on (f(a)) a = 1; else a = 2; on (!!x.m()) ; on (!::g()) { } }", &code), 0u)
        << Narrow(ErrorText(f.engine));
    const uint32_t fid = FindName(f.engine.names, u"f")->Id(), gid = FindName(f.engine.names, u"g")->Id();
    const uint64_t m = reinterpret_cast<uintptr_t>(PoolWStringLiteral(&f.engine, u"m"));
    EXPECT_EQ(code, (Words{2, 0, fid, 1, 8, 0, 39, T(2), 1, 64, 0, T(2), 25, 6, 39, T(2), 2, 64, 0, T(2),
                           5, 0, 0, 0, 0x80000001, 2, static_cast<uint32_t>(m), static_cast<uint32_t>(m >> 32),
                           3, 0, gid, 0, 0}));
    Body g({u"x"});
    EXPECT_EQ(g.Compile(u"on (x) ; }", &code), static_cast<uint32_t>(SCRIPT_ILLEGAL_METHOD_SYNTAX));
    EXPECT_EQ(g.Compile(u"on (x.length) ; }", &code), static_cast<uint32_t>(SCRIPT_ILLEGAL_METHOD_SYNTAX));
}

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
