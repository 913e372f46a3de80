// The interpreter at its limits: endless recursion on threads with small stacks ends in the
// script error with a short trace, run-time structure text never reads the caller's frame,
// Substring with extreme bounds, and memory exhaustion under an address-space limit raises the
// allocation-failure error instead of leaving an empty or truncated value.
#include "script/address_limit.h"
#include "script/compiler/source.h"
#include "script/runtime/interpreter.h"
#include "script/value/diagnostics.h"
#include "script/value/element_tree.h"
#include "script/value/text_format.h"
#include "script/value/value.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Narrow(const char16_t* s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s[i] < 128 ? static_cast<char>(s[i]) : '?';
    return out;
}

struct Program {
    ScriptRuntime engine;
    std::u16string source;
    uint32_t compiled = 0;

    explicit Program(const std::u16string& text) : source(text) {
        engine.sourceName = u"limits.wd";
        uint32_t flags = 1;
        compiled = CompileSource(&engine, source.c_str(), source.c_str() + source.size(), nullptr, &flags);
    }
    std::string Error() const {
        const TVariable& e = engine.lastError;
        return e.value.wideText ? Narrow(e.value.wideText, static_cast<size_t>(e.length / 2)) : std::string();
    }
    int64_t ErrorCode() const { return engine.lastError.inlineBuffer.integer; }
    // Runs name(inputs : r); r as text (its notation for a structure).
    uint32_t Run(const char16_t* name, std::vector<TVariable> in, std::string* text) {
        const auto* method = static_cast<const MethodResource*>(FindName(engine.names, name));
        TVariable r;
        const uint32_t status =
            RunStaticMethod(&engine, method, in.data(), static_cast<uint32_t>(in.size()), &r, 1);
        text->clear();
        if (const char16_t* w = r.type == TVariable::NONE ? nullptr : r.WString(0u))
            *text = Narrow(w, std::u16string(w).size());
        for (TVariable& v : in) ReleaseVariable(&engine, &v, false);
        ReleaseVariable(&engine, &r, false);
        return status;
    }
};

using addresslimit::RunWithStack;

} // namespace

TEST(Limits, EndlessRecursionOnSmallStacksEndsInTheScriptError) {
    for (size_t stack : {size_t{1} << 20, size_t{2} << 20}) {
        uint32_t status = 0;
        std::string error;
        uint32_t depthAfter = 1;
        RunWithStack(stack, [&] {
            Program p(u"down(Integer n : Integer r) { Integer k = n + 1; down(k : r); }\n");
            if (p.compiled) return;
            // Only the thread's real stack stops it.
            p.engine.maxCallDepth = UINT32_MAX;
            p.engine.stackBudget = SIZE_MAX;
            std::string r;
            status = p.Run(u"down", {TVariable(0LL)}, &r);
            error = p.Error();
            depthAfter = p.engine.callDepth;
        });
        EXPECT_EQ(status, SCRIPT_INVALID_PARAMETER) << stack;
        EXPECT_EQ(error.rfind("Invalid Parameter", 0), 0u) << error.substr(0, 200);
        EXPECT_NE(error.find("nested too deeply"), std::string::npos);
        EXPECT_EQ(depthAfter, 0u);
        // The identical levels fold into one line and a count: the trace stays short.
        EXPECT_NE(error.find("\r\nFrom down(Integer : ...)"), std::string::npos) << error.substr(0, 300);
        EXPECT_NE(error.find("more of the line above)"), std::string::npos) << error.substr(0, 300);
        EXPECT_LT(error.size(), 400u) << error.substr(0, 400);
    }
}

TEST(Limits, TraceFoldsOnlyIdenticalNeighbours) {
    // Mutual recursion alternates two lines: nothing folds there; the last level differs.
    Program p(u"a(Integer n) { if (n == 0) { Integer z = 0; n = 1 / z; } b(n - 1); }\n"
              u"b(Integer n) { a(n); }\n"
              u"top(Integer n : Integer r) { c(n); }\n"
              u"c(Integer n) { if (n == 0) { a(2); } c(n - 1); }\n");
    ASSERT_EQ(p.compiled, 0u) << p.Error();
    std::string r;
    EXPECT_EQ(p.Run(u"top", {TVariable(3LL)}, &r), SCRIPT_INVALID_PARAMETER);
    const std::string error = p.Error();
    const size_t from = error.find("\r\nFrom");
    ASSERT_NE(from, std::string::npos) << error;
    EXPECT_EQ(error.substr(from), "\r\nFrom a(Integer)\r\nFrom b(Integer)\r\nFrom a(Integer)\r\nFrom b(Integer)"
                                  "\r\nFrom a(Integer)\r\nFrom c(Integer)\r\n(3 more of the line above)"
                                  "\r\nFrom top(Integer : ...)");
}

TEST(Limits, RunTimeStructureTextGetsNoSlotValues) {
    // The password and `this`-free static method: "@n" read from data must never reach a local.
    Program p(u"leak(AString text : variable r) { AString password = \"hunter2\"; variable s;\n"
              u"  s.SetStructure(text); r = s.ToString(16); }\n"
              u"leakWide(WString text : variable r) { AString password = \"hunter2\"; variable s;\n"
              u"  s.SetStructure(text, 0); r = s.ToString(16); }\n");
    ASSERT_EQ(p.compiled, 0u) << p.Error();
    const char* texts[] = {"{@0 ,@1 ,@2 ,@3 }", "{@1=>1}", "{\"k\"=>@2 }", "@2"};
    for (const char* text : texts) {
        std::string r;
        const uint32_t status = p.Run(u"leak", {TVariable(text)}, &r);
        EXPECT_EQ(r.find("hunter2"), std::string::npos) << text << " -> " << r;
        EXPECT_EQ(p.Error().find("hunter2"), std::string::npos) << text;
        if (std::string(text) == "{@0 ,@1 ,@2 ,@3 }") {
            EXPECT_EQ(status, 0u) << p.Error();
            EXPECT_EQ(r, "[\"@0\", \"@1\", \"@2\", \"@3\"]"); // the words as 8-bit texts
        }
        const std::u16string wide(text, text + std::string(text).size());
        p.Run(u"leakWide", {TVariable(wide.c_str())}, &r);
        EXPECT_EQ(r.find("hunter2"), std::string::npos) << "u" << text << " -> " << r;
        EXPECT_EQ(p.Error().find("hunter2"), std::string::npos) << text;
    }
}

TEST(Limits, SubstringWithExtremeBounds) {
    const struct {
        long long start, count;
        const char* piece; // null: NONE
    } cases[] = {
        {0, LLONG_MAX, "hello"},     {0, LLONG_MIN, nullptr},     {LLONG_MIN, 2, "he"},
        {LLONG_MAX, 1, nullptr},     {LLONG_MIN, LLONG_MIN, nullptr}, {2, LLONG_MIN + 1, nullptr},
        {-2, LLONG_MAX, "lo"},       {1, -1, "ell"},              {LLONG_MAX, LLONG_MIN, nullptr},
        {4, -1, nullptr},            {-1, -1, nullptr},           {1, 0, "ello"},
    };
    const TVariable text("hello");
    const TVariable wide(u"hello");
    for (const auto& c : cases) {
        TVariable piece = text.Substring(c.start, c.count);
        if (!c.piece) {
            EXPECT_EQ(piece.type, TVariable::NONE) << c.start << "," << c.count;
        } else {
            ASSERT_EQ(piece.type, TVariable::ASTRING) << c.start << "," << c.count;
            EXPECT_EQ(std::string(piece.value.text, static_cast<size_t>(piece.length)), c.piece);
        }
        // The UTF-16 text with byte positions: an odd length is raised, the piece is whole units.
        TVariable w = wide.Substring(c.start, c.count);
        EXPECT_TRUE(w.type == TVariable::NONE || (w.type == TVariable::WSTRING && w.length % 2 == 0 && w.length <= 10))
            << c.start << "," << c.count;
    }
}

namespace {

// The scripts run in the child under the limit: each must fail with error 8 and its text.
const char16_t kHungry[] =
    u"doubling(: variable r) { AString s = \"0123456789abcdef\"; Integer i = 0;\n"
    u"  while (i < 40) { s = s + s; i++; } r = s.length; }\n"
    u"appending(: variable r) { AString s = \"0123456789abcdef\"; Integer i = 0;\n"
    u"  while (i < 40) { s += s; i++; } r = s.length; }\n"
    u"repeating(: variable r) { variable s = \"ab\" * 4611686018427387904; r = s.length; }\n"
    u"binary(: variable r) { variable b; b.InitBinary(9223372036854775807); r = b.length; }\n";

} // namespace

// Runs itself again in a child process (the sanitizer then lets allocations fail instead of
// ending the process), which sets the limit and runs the scripts.
TEST(Limits, OutOfMemoryRaisesTheAllocationError) {
    if (!addresslimit::InChildProcess("QUARN_OOM_CHILD", "Limits.OutOfMemoryRaisesTheAllocationError")) return;
    ASSERT_TRUE(addresslimit::LimitAddressSpace(rlim_t{256} << 20));
    Program p(kHungry);
    ASSERT_EQ(p.compiled, 0u) << p.Error();
    for (const char16_t* name : {u"doubling", u"appending", u"repeating", u"binary"}) {
        std::string r;
        EXPECT_EQ(p.Run(name, {}, &r), 8u) << Narrow(name, std::u16string(name).size()) << " gave " << r;
        EXPECT_EQ(p.ErrorCode(), 8);
        EXPECT_EQ(p.Error().rfind("Unable to allocate enough memory to complete operation.", 0), 0u) << p.Error();
    }
}

TEST(Limits, OneCallSiteChoosesByTheArgumentsOfEachCall) {
    // The same call instruction meets arguments of changing kinds: each call gets its overload.
    Program p(u"f(Integer x : AString r) { r = \"i\"; }\n"
              u"f(WString x : AString r) { r = \"w\"; }\n"
              u"f(Structure x : AString r) { r = \"s\"; }\n"
              u"main(: AString r) { variable v; v[0] = 1; v[1] = L\"a\"; v[2] = 2; v[3][0] = 1; v[4] = L\"b\";\n"
              u"  r = \"\"; Integer i = 0; AString one;\n"
              u"  while (i < 5) { f(v[i] : one); r = r + one; i++; } }\n");
    ASSERT_EQ(p.compiled, 0u) << p.Error();
    std::string r;
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(p.Run(u"main", {}, &r), 0u) << p.Error();
        EXPECT_EQ(r, "iwisw");
    }
}

TEST(Limits, TheDeepestCallStillHasStackForTextAtTheNestingBound) {
    // Where the recursion is refused, the script writes and reads a value nested as deep as the
    // text formats allow: the margin below the last activation holds them, or they stop short.
    for (size_t stack : {size_t{1} << 20, size_t{2} << 20}) {
        uint32_t status = 1;
        std::string r, error;
        RunWithStack(stack, [&] {
            // The deepest level takes the else branch once (a failure of its own is then passed
            // over by the levels above, which find `tried` set).
            Program p(u"down(Integer n, variable & deep, Integer & tried, Integer & r) {\n"
                      u"  on (down(n + 1, deep, tried, r)) { } else { if (tried) { return; } tried = 1; r = -1;\n"
                      u"    variable text = deep.ToString(0); variable back; back.SetStructure(text, 0);\n"
                      u"    Integer total = text.length;\n"
                      u"    text = deep.ToString(16); back.SetStructure(text, 16); total = total + text.length;\n"
                      u"    text = deep.ToString(11); back.SetStructure(text, 11); total = total + text.length;\n"
                      u"    r = total; } }\n"
                      u"start(variable deep : Integer r) { Integer tried = 0; r = 0; down(0, deep, tried, r); }\n");
            if (p.compiled) {
                error = p.Error();
                return;
            }
            p.engine.maxCallDepth = UINT32_MAX;
            p.engine.stackBudget = SIZE_MAX;
            TVariable deep; // nested as deep as the text formats allow
            TVariable* level = &deep;
            for (int i = 1; i < value::MAX_TEXT_DEPTH; ++i) level = &(*level)[0LL];
            (*level)[0LL] = 1LL;
            std::vector<TVariable> in(1);
            CopyVariable(&p.engine, &in[0], &deep);
            status = p.Run(u"start", std::move(in), &r);
            error = p.Error();
        });
        // Where even that stack is short (a sanitizer's frames), the formats stop as at their
        // nesting bound, with an error (r stays -1), instead of overflowing the stack.
        EXPECT_EQ(status, 0u) << error.substr(0, 300);
        EXPECT_TRUE(r == "-1" || std::atoll(r.c_str()) > 5000) << r;
    }
}

namespace {

const size_t kSmallStacks[] = {size_t{128} << 10, size_t{256} << 10, size_t{1} << 20};

std::u16string Repeated(const char16_t* piece, int n) {
    std::u16string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

} // namespace

TEST(Limits, DeepSourceNestingOnSmallStacksCompilesOrFailsCleanly) {
    // Nesting just inside the compiler's own bounds: where the thread's stack is short, the
    // compiler refuses the source with its error instead of overflowing the stack.
    const std::u16string sources[] = {
        u"f(: Integer r) { r = " + Repeated(u"(", 199) + u"1" + Repeated(u")", 199) + u"; }\n",
        u"f(: Integer r) { r = 0; " + Repeated(u"if (r == 0) { ", 199) + u"r = 1;" + Repeated(u" }", 199) + u" }\n",
    };
    for (size_t stack : kSmallStacks) {
        for (const std::u16string& source : sources) {
            uint32_t compiled = 1;
            std::string error, r;
            RunWithStack(stack, [&] {
                Program p(source);
                compiled = p.compiled;
                error = p.Error();
                if (!compiled) p.Run(u"f", {}, &r);
            });
            if (compiled) {
                EXPECT_EQ(compiled, SCRIPT_ILLEGAL_TOKEN) << stack << " " << error.substr(0, 300);
            } else {
                EXPECT_EQ(r, "1") << stack;
            }
        }
    }
    // A thread of 1 MB compiles both.
    for (const std::u16string& source : sources) {
        uint32_t compiled = 1;
        RunWithStack(size_t{1} << 20, [&] { compiled = Program(source).compiled; });
        EXPECT_EQ(compiled, 0u);
    }
}

TEST(Limits, CopiesOfVeryDeepValuesRunOnSmallStacks) {
    for (size_t stack : kSmallStacks) {
        bool same = false;
        RunWithStack(stack, [&] {
            ScriptRuntime engine;
            TVariable deep;
            TVariable* level = &deep;
            for (int i = 0; i < 200000; ++i) level = &(*level)[0LL];
            *level = 7LL;
            TVariable byEngine, byValue;
            if (CopyVariable(&engine, &byEngine, &deep) != 0) return;
            byValue = deep;
            const TVariable* a = &byEngine;
            const TVariable* b = &byValue;
            int depth = 0;
            while (a && b && a->type == TVariable::STRUCTURE && b->type == TVariable::STRUCTURE) {
                a = FindElementByIndex(value::IndexRoot(const_cast<TVariable*>(a)), 0);
                b = FindElementByIndex(value::IndexRoot(const_cast<TVariable*>(b)), 0);
                ++depth;
            }
            same = depth == 200000 && a && b && a->type == TVariable::INTEGER && b->type == TVariable::INTEGER &&
                   a->value.integer == 7 && b->value.integer == 7;
            ReleaseVariable(&engine, &byEngine, false);
        });
        EXPECT_TRUE(same) << stack;
    }
}
