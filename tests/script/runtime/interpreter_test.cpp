// The interpreter: programs compiled from source and run, hand-assembled code words through the
// truth and switch rules, operators with missing operands, calls with overload choice, traces,
// destructor order, the abort request from a second thread and bounded recursion.
#include "script/compiler/methods.h"
#include "script/compiler/source.h"
#include "script/runtime/interpreter.h"
#include "script/value/diagnostics.h"
#include "script/value/value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Narrow(const char16_t* s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s[i] < 128 ? static_cast<char>(s[i]) : '?';
    return out;
}

std::string ErrorText(const ScriptRuntime& engine) {
    const TVariable& e = engine.lastError;
    return e.value.wideText ? Narrow(e.value.wideText, static_cast<size_t>(e.length / 2)) : std::string();
}

std::string Text(TVariable& v) {
    if (v.type == TVariable::BOOLEAN) return v.value.boolean ? "TRUE" : "FALSE";
    const char16_t* w = v.WString(0u);
    size_t n = 0;
    while (w && w[n]) ++n;
    return w ? Narrow(w, n) : std::string();
}

struct Program {
    ScriptRuntime engine;
    std::u16string source;

    explicit Program(const std::u16string& text) : source(text) {
        engine.sourceName = u"test.wd";
        uint32_t flags = 1;
        compiled = CompileSource(&engine, source.c_str(), source.c_str() + source.size(), nullptr, &flags);
    }
    const MethodResource* Method(const char16_t* name) {
        return static_cast<const MethodResource*>(FindName(engine.names, name));
    }
    // Runs `name` with the arguments; the first output (when asked for) comes back as text.
    uint32_t Run(const char16_t* name, std::vector<TVariable> in, TVariable* out = nullptr, uint32_t outputs = 1) {
        TVariable results[4];
        const uint32_t status =
            RunStaticMethod(&engine, Method(name), in.data(), static_cast<uint32_t>(in.size()), results, outputs);
        if (out) *out = results[0];
        for (TVariable& v : in) ReleaseVariable(&engine, &v, false);
        for (TVariable& v : results) ReleaseVariable(&engine, &v, false);
        return status;
    }
    uint32_t compiled = 0;
};

// Runs main() : r of a compiled program and gives r as text, or the failure's text.
std::string MainText(Program& p) {
    if (p.compiled) return "compile error: " + ErrorText(p.engine);
    TVariable r;
    const uint32_t status = p.Run(u"main", {}, &r);
    std::string text = status ? "error: " + ErrorText(p.engine) : Text(r);
    ReleaseVariable(&p.engine, &r, false);
    return text;
}

// Runs main() : r of a program and gives r as text.
std::string Result(const std::u16string& body, uint32_t* status = nullptr) {
    Program p(u"main(: variable r) {\n" + body + u"\n}\n");
    EXPECT_EQ(p.compiled, 0u) << ErrorText(p.engine);
    TVariable r;
    const uint32_t s = p.Run(u"main", {}, &r);
    if (status) *status = s;
    else EXPECT_EQ(s, 0u) << ErrorText(p.engine);
    std::string text = Text(r);
    if (r.type == TVariable::NONE) text = "<none>";
    ReleaseVariable(&p.engine, &r, false);
    return text;
}

TEST(Interpreter, ProgramsGiveTheirResults) {
    struct Case {
        const char16_t* body;
        const char* expected;
    } cases[] = {
        {u"r = 1 + 2 * 3;", "7"},
        {u"Integer i = 0; Integer s = 0; while (i < 10) { s += i; i++; } r = s;", "45"},
        {u"Integer s = 0; for (Integer i = 0; i < 5; i++) { if (i == 3) continue; s = s + i; } r = s;", "7"},
        {u"Integer i = 10; do { i--; } while (i > 3); r = i;", "3"},
        {u"r = \"ab\" + \"cd\";", "abcd"},
        {u"r = 7 / 2;", "3"},
        {u"r = 7 % 4;", "3"},
        {u"r = -(3 - 5);", "2"},
        {u"r = 1 < 2 && 2 < 3;", "TRUE"},
        {u"r = 0 || \"\";", ""}, // a || b gives TRUE or the value of b
        {u"r = 0 || 0;", "0"},
        {u"r = 2 || 0;", "TRUE"},
        {u"r = 2 && \"x\";", "x"},
        {u"r = !0;", "TRUE"},
        {u"Integer x = 5; r = x++ + x;", "11"},
        {u"r = 1 << 4 | 3;", "19"},
        {u"Structure s; s.a = 1; s.b = 2; r = s.length;", "2"},
        {u"Structure s; s[7] = 1; r = s.length;", "8"},
        {u"variable s = [1, 2] + [3]; r = s[2];", "3"},
        {u"variable m; r = m.member;", "<none>"},
        {u"variable m = 5; r = m.member; r = m;", "5"},
        {u"Integer x = 3; switch (x) { case 1: r = \"one\"; break; case 3: r = \"three\"; break; default: r = \"d\"; }",
         "three"},
        {u"switch (\"b\") { case \"a\": r = 1; break; default: r = 2; }", "2"},
        // A switch on no value (a member the structure lacks) takes its default.
        {u"variable m; switch (m.member) { case 0: r = \"zero\"; break; default: r = \"d\"; }", "d"},
        {u"WString w = L\"abc\"; r = w.length;", "6"},
        {u"Decimal d = 1.5; r = d * 2;", "3"},
    };
    for (const Case& c : cases) EXPECT_EQ(Result(c.body), c.expected) << Narrow(c.body, std::u16string(c.body).size());
}

// The interpreter's shortcuts for integer and Boolean operands in frame slots give what the
// general handlers give: each program runs both ways (results and failure texts compared).
TEST(Interpreter, ShortcutsAgreeWithTheGeneralHandlers) {
    const char16_t* bodies[] = {
        u"Integer a = 5; a = a + a; r = a;",
        u"Integer a = 4; a = a < a; r = a;",
        u"Integer a = 3; a = a == 3; r = a;",
        u"Integer a = 1; a = 5 - a; r = a;",
        u"Integer a = 7; Integer b = 2; Integer c = a / b; Integer d = a % b; r = \"\" + c + \",\" + d;",
        u"Integer a = -7; r = \"\" + a / 2 + \",\" + a % 2;",
        u"Integer a = 7; Integer z = 0; r = a / z;",
        u"Integer a = 7; Integer z = 0; r = a % z;",
        u"Integer a = 7; Integer z = 0; a /= z; r = a;",
        u"Integer a = 9223372036854775807; a++; r = a;",
        u"Integer a = 2147483647; Integer b = a * a * a; r = b;",
        u"Integer a = 5; Integer b = a++; Integer c = ++a; Integer d = a--; Integer e = --a; "
        u"r = \"\" + a + b + c + d + e;",
        u"Decimal d = 1.5; d++; r = d;",
        u"Integer a = 3; Decimal b = 2.5; r = a < b;",
        u"variable a; Integer b = 1; r = \"\" + (a < b) + (a == b) + (b != a);",
        u"Integer a = 1; variable ref = a.reference; ref = ref + 1; ref++; r = a;",
        u"Integer i = 0; Integer s = 0; while (i < 10) { s += i * i - i / 3 & 7 | 16 ^ 5; i++; } r = s;",
        u"Integer a = 6; a -= 2; a *= 3; a /= 4; a %= 2; a &= 7; a |= 8; a ^= 1; a += 100; r = a;",
        u"Integer i = 10; Integer n = 0; do { n++; i--; } while (i); r = n;",
        u"Boolean b = TRUE; Integer n = 0; while (b) { n++; b = n < 3; } r = n;",
        u"variable t = \"false\"; Integer n = 0; if (t) n = 1; Decimal d = 0.5; if (d) n += 2; r = n;",
        u"Structure s; s.a = 1; Integer x = 2; x = x + s.a; s.a = x; r = s.a + 1;",
        u"Integer a = 2; variable b = \"3\"; r = a + b;",
        u"variable a; variable b; a = b; r = a;",
        u"Integer a = 1; Integer b = 2; Integer c = 3; r = a <= b && b >= c || a != c;",
        u"Integer x; Decimal y; Boolean z; variable w; f(1, 2.5, TRUE, 3 : x, y, z, w); "
        u"r = \"\" + x + \",\" + y + \",\" + z + \",\" + w;",
        u"Integer x; Decimal y; Boolean z; variable w; f(\"7\", 2, 0, \"t\" : x, y, z, w); "
        u"r = \"\" + x + \",\" + y + \",\" + z + \",\" + w;",
        u"variable x = \"old\"; variable y; f(1, 2.5, FALSE, 3 : x, y); r = \"\" + x + \",\" + y;",
        u"Integer x = 9; g( : x); Integer y; g(5 : y); variable n; g(n : y); r = \"\" + x + \",\" + y;",
        // One call place run again and again: the kept choice, with outputs into scalars, into
        // a text, not taken, and a callee that fails on the third round.
        u"Integer i = 0; Integer s = 0; Integer y; while (i < 4) { g(i : y); s += y; i++; } r = s;",
        u"Integer i = 0; variable y = \"text\"; variable t; while (i < 3) { g(i : y); h(i : t); i++; } "
        u"r = \"\" + y + t;",
        u"Integer i = 0; Integer y = 0; while (i < 3) { Decimal d = i; g(d : y); h(y); i++; } r = y;",
        u"Integer i = 2; Integer y = 0; while (i > -2) { k(i : y); i--; } r = y;",
        // Constants read by the instruction after the one that sets them: every operator and
        // comparison, division and remainder by a constant 0, a constant read as a first operand.
        u"Integer a = 7; r = \"\" + (a + 1) + (a - 2) + (a * 3) + (a / 2) + (a % 4) + (a & 5) + (a | 8) + (a ^ 2);",
        u"Integer a = 3; r = \"\" + (a < 5) + (a <= 3) + (a > 3) + (a >= 4) + (a == 3) + (a != 3);",
        u"Integer a = 7; r = a / 0;",
        u"Integer a = 7; r = a % 0;",
        u"Integer a = 7; a %= 0; r = a;",
        u"Integer a = 9; a = a - 1; a = 2 * a; a = 100 - a; a -= 3; a <<= 1; r = a & 60;",
        // Loops whose conditions and bodies mix shortcuts and general handlers, recursion.
        u"Integer n; fib(15 : n); r = n;",
        u"Integer i = 0; Integer n = 0; while (i < 6) { switch (i) { case 1: n += 10; break; case 3: n += 100; break; "
        u"default: n++; } i++; } r = n;",
        u"Integer a = 1; variable ref = a.reference; Integer n = 0; while (ref < 5) { n++; ref++; } r = \"\" + n + a;",
        u"Decimal d = 0.5; Integer n = 0; while (d < 4) { d = d + 1; n++; } r = \"\" + n + d;",
        u"Integer i = 0; Boolean b = i < 3; while (b) { i++; b = i < 3; } r = \"\" + i + b;",
        u"Integer i = 0; variable s; while (i != 3) { s[i] = i * 2; i++; } r = s[2] + (i == 3);",
    };
    // Methods whose inputs and outputs take scalars of their own kind, other kinds, or nothing.
    const std::u16string methods =
        u"f(Integer a, Decimal b, Boolean c, variable d : Integer x, Decimal y, Boolean z, variable w) {\n"
        u"  x = a + 1; y = b; z = c; w = d; }\n"
        u"g(Integer a = 4 : Integer x) { x = a; }\n"
        u"h(Integer a : variable x) { x = \"t\" + a; }\n"
        u"k(Integer a : Integer x) { x = 6 / a; }\n"
        u"fib(Integer n : Integer r) { if (n < 2) { r = n; return; } Integer a; Integer b;\n"
        u"  fib(n - 1 : a); fib(n - 2 : b); r = a + b; }\n";
    for (const char16_t* body : bodies) {
        std::string results[2];
        for (int fast = 0; fast < 2; ++fast) {
            Program p(methods + u"main(: variable r) {\n" + std::u16string(body) + u"\n}\n");
            p.engine.fastPaths = fast != 0;
            results[fast] = MainText(p);
        }
        const std::string shown = Narrow(body, std::u16string(body).size());
        EXPECT_EQ(results[1], results[0]) << shown;
        EXPECT_EQ(results[1].rfind("compile error", 0), std::string::npos) << shown << ": " << results[1];
    }
}

// What the binary operators give when run, beside the compiler's golden instruction words: the
// levels bind as in C (multiplicative, additive, shifts, relations, equality, &, ^, |, &&, ^^,
// ||), left to right within a level, on literals that the compiler folds and on variables it
// does not.
TEST(Interpreter, OperatorPrecedenceTable) {
    const struct {
        const char16_t* expression;
        const char* result;
    } cases[] = {
        {u"1 | 2 ^ 3", "1"},     {u"6 & 3 ^ 1", "3"},         {u"1 | 6 & 3", "3"},
        {u"1 + 2 * 3", "7"},     {u"1 << 2 + 1", "8"},        {u"7 - 2 - 1", "4"},
        {u"5 % 3 * 2", "4"},     {u"16 >> 2 >> 1", "2"},      {u"8 >> 1 < 5", "TRUE"},
        {u"2 + 3 == 5", "TRUE"}, {u"1 < 2 == 2 < 3", "TRUE"}, {u"TRUE || FALSE && FALSE", "TRUE"},
    };
    for (const auto& c : cases) {
        const std::u16string expression(c.expression);
        std::u16string onVariables;
        for (size_t i = 0; i < expression.size(); ++i) {
            const bool digit = expression[i] >= u'0' && expression[i] <= u'9';
            if (digit && (i == 0 || expression[i - 1] < u'0' || expression[i - 1] > u'9'))
                onVariables += u"v";
            onVariables += expression[i];
        }
        const std::string shown = Narrow(expression.c_str(), expression.size());
        EXPECT_EQ(Result(u"r = " + expression + u";"), c.result) << shown;
        // The same with each number a variable of that value (v1 = 1, v16 = 16, ...).
        std::u16string declarations;
        for (int n : {1, 2, 3, 5, 6, 7, 8, 16}) {
            const std::string number = std::to_string(n);
            const std::u16string name(number.begin(), number.end());
            declarations += u"Integer v" + name + u" = " + name + u"; ";
        }
        EXPECT_EQ(Result(declarations + u"r = " + onVariables + u";"), c.result) << shown << " on variables";
    }
}

TEST(Interpreter, DivisionByZeroIsAScriptError) {
    for (const char16_t* body : {u"Integer z = 0; r = 5 / z;", u"Integer z = 0; r = 5 % z;",
                                 u"Integer z = 0; Integer x = 5; x /= z; r = x;"}) {
        uint32_t status = 0;
        Result(body, &status);
        EXPECT_EQ(status, SCRIPT_INVALID_PARAMETER) << Narrow(body, std::u16string(body).size());
    }
    EXPECT_EQ(Result(u"Decimal z = 0.0; r = 1 / z > 1000;"), "TRUE");
}

TEST(Interpreter, CallsChooseOverloadsAndReturnOutputs) {
    Program p(u"f(Decimal d : variable r) { r = \"decimal\"; }\n"
              u"f(WString w : variable r) { r = \"wide\"; }\n"
              u"g(Integer a, Integer b = 10 : Integer r) { r = a + b; }\n"
              u"fib(Integer n : Integer r) { if (n < 2) { r = n; return; } Integer a; Integer b; "
              u"fib(n - 1 : a); fib(n - 2 : b); r = a + b; }\n"
              u"main(: variable r) { variable x; f(5 : x); variable y; f(L\"t\" : y); Integer z; g(1 : z); "
              u"Integer w; fib(15 : w); r = x + \",\" + y + \",\" + z + \",\" + w; }\n");
    EXPECT_EQ(MainText(p), "decimal,wide,11,610");
}

// Overloads that fit the arguments at the same cost: the one declared first is called, in
// either order of declaration.
TEST(Interpreter, AnOverloadTieGoesToTheOneDeclaredFirst) {
    const std::u16string shapes[2] = {u"h(variable a, Integer b : variable r) { r = \"variable first\"; }\n",
                                      u"h(Integer a, variable b : variable r) { r = \"variable second\"; }\n"};
    for (int first = 0; first < 2; ++first) {
        Program p(shapes[first] + shapes[1 - first] + u"main(: variable r) { h(1, 2 : r); }\n");
        EXPECT_EQ(MainText(p), first == 0 ? "variable first" : "variable second");
    }
}

TEST(Interpreter, FailuresCollectATrace) {
    Program p(u"c(Integer x) {\nerror = \"deep failure\";\nerror = 7;\nreturn error;\n}\n"
              u"b(Integer x) {\nc(x);\n}\n"
              u"a(AString s) {\n\nb(2);\n}\n");
    ASSERT_EQ(p.compiled, 0u) << ErrorText(p.engine);
    EXPECT_EQ(p.Run(u"a", {TVariable("t")}, nullptr, 0), 7u);
    EXPECT_EQ(ErrorText(p.engine), "deep failure\r\nFrom c(Integer)@3\r\nFrom b(Integer)@1\r\nFrom a(AString)@2");
}

// Assigning null (or an empty value) to the error value clears its code as well as its text.
TEST(Interpreter, AssigningNullToTheErrorClearsCodeAndText) {
    for (const char16_t* clear : {u"error = null;", u"variable none; error = none;"}) {
        Program p(u"c(Integer x) {\nerror = \"failure\";\nerror = 7;\nif (x) { " + std::u16string(clear) + u" }\n}\n");
        ASSERT_EQ(p.compiled, 0u) << ErrorText(p.engine);
        EXPECT_EQ(p.Run(u"c", {TVariable(0LL)}, nullptr, 0), 0u) << ErrorText(p.engine);
        EXPECT_EQ(p.engine.lastError.type, TVariable::ERROR_MSG);
        EXPECT_EQ(p.engine.lastError.inlineBuffer.integer, 7);
        EXPECT_EQ(ErrorText(p.engine), "failure");
        EXPECT_EQ(p.Run(u"c", {TVariable(1LL)}, nullptr, 0), 0u) << ErrorText(p.engine);
        EXPECT_EQ(p.engine.lastError.inlineBuffer.integer, 0);
        EXPECT_EQ(ErrorText(p.engine), "");
    }
}

TEST(Interpreter, DeepRecursionIsAnErrorNotACrash) {
    Program p(u"down(Integer n) { down(n + 1); }\n");
    ASSERT_EQ(p.compiled, 0u) << ErrorText(p.engine);
    p.engine.maxCallDepth = 100000;
    p.engine.stackBudget = size_t{2} << 20;
    EXPECT_EQ(p.Run(u"down", {TVariable(0LL)}, nullptr, 0), SCRIPT_INVALID_PARAMETER);
    EXPECT_NE(ErrorText(p.engine).find("nested too deeply"), std::string::npos);
    EXPECT_EQ(p.engine.callDepth, 0u);
}

TEST(Interpreter, AbortFromAnotherThreadStopsABusyLoop) {
    Program p(u"spin() { while (TRUE) { } }\n");
    ASSERT_EQ(p.compiled, 0u) << ErrorText(p.engine);
    // A request standing before the run is withdrawn by its start: the stopper asks once it sees
    // that withdrawal, so the request lands in the running loop whenever each thread gets going.
    p.engine.abortRequest.store(SCRIPT_STOPPED_BY_HOST);
    std::thread stopper([&] {
        while (p.engine.abortRequest.load() != 0) std::this_thread::yield();
        RequestAbort(&p.engine, SCRIPT_STOPPED_BY_HOST);
    });
    const uint32_t status = p.Run(u"spin", {}, nullptr, 0);
    stopper.join();
    EXPECT_EQ(status, SCRIPT_STOPPED_BY_HOST);
    EXPECT_EQ(ErrorText(p.engine).rfind("Wendal has been shutdown externally from the executing script.", 0), 0u);
    EXPECT_EQ(p.engine.abortRequest.load(), 0u);
}

} // namespace

namespace {

std::string g_notes;

void Note(ScriptRuntime*, TVariable* inputs, uint16_t, TVariable*, uint16_t, TVariable*) {
    if (!g_notes.empty()) g_notes += ",";
    g_notes += Text(inputs[0]);
}

// Makes a method the host method note(x) that records its argument.
void BindNote(MethodResource* m) {
    ASSERT_NE(m, nullptr);
    MethodSignature* s = nullptr;
    ASSERT_EQ(NewMethodSignature(m, &s), 0u);
    s->inputCount = 1;
    s->plainInputCount = 1;
    s->frameSize = 1;
    s->inputTypes = new uint32_t[1]{0};
    s->hostCallback = reinterpret_cast<void*>(&Note);
}

DefinedVariableResource* AddType(ScriptRuntime* engine, const char16_t* name, uint32_t base) {
    DefinedVariableResource* type = nullptr;
    EXPECT_EQ(NewVariableType(engine, name, &type), 0u);
    EXPECT_EQ(AddName(&engine->names, type->name, type), 0u);
    type->state = STATE_PUBLIC;
    type->baseTypeId = base;
    return type;
}

uint32_t DefineMember(ScriptRuntime* engine, DefinedVariableResource* type, const std::u16string& text) {
    const char16_t* end = nullptr;
    engine->sourceStart = text.c_str();
    return CompileMethod(engine, type, true, false, false, true, false, text.c_str(), text.c_str() + text.size(),
                         &end, nullptr);
}

TEST(Interpreter, DestructorsRunDerivedFirstWhenTheLastHolderGoes) {
    ScriptRuntime engine;
    engine.sourceName = u"test.wd";
    MethodResource* note = nullptr;
    ASSERT_EQ(NewMethodResource(&engine, u"note", RESOURCE_STATIC_METHOD, 0, &note), 0u);
    ASSERT_EQ(AddName(&engine.names, note->name, note), 0u);
    BindNote(note);
    DefinedVariableResource* base = AddType(&engine, u"B", 0);
    DefinedVariableResource* derived = AddType(&engine, u"T", base->Id());
    const std::u16string bText = u"~B() { note(\"~B\"); }", tText = u"~T() { note(\"~T\"); }";
    ASSERT_EQ(DefineMember(&engine, base, bText), 0u) << ErrorText(engine);
    ASSERT_EQ(DefineMember(&engine, derived, tText), 0u) << ErrorText(engine);
    // Inside a class the call names the class's own member: bind those too.
    BindNote(static_cast<MethodResource*>(FindName(base->members, u"note")));
    BindNote(static_cast<MethodResource*>(FindName(derived->members, u"note")));
    const std::u16string source = u"main() { T a; T b; variable c = a; note(\"body\"); a = 1; note(\"a gone\"); }\n";
    uint32_t flags = 1;
    ASSERT_EQ(CompileSource(&engine, source.c_str(), source.c_str() + source.size(), nullptr, &flags), 0u)
        << ErrorText(engine);
    g_notes.clear();
    ASSERT_EQ(RunStaticMethod(&engine, static_cast<const MethodResource*>(FindName(engine.names, u"main")), nullptr,
                              0, nullptr, 0),
              0u)
        << ErrorText(engine);
    // c still holds a's instance when a is overwritten; b goes with the frame before c.
    EXPECT_EQ(g_notes, "body,a gone,~T,~B,~T,~B");
}

} // namespace

namespace {

TEST(Interpreter, AdditionOfStructures) {
    struct Case {
        const char16_t* body;
        const char* expected;
    } cases[] = {
        {u"variable s = [1, 2] + [3]; r = \"\" + s.length + \",\" + s[2];", "3,3"},
        // A labelled structure plus an array: element 0 is the labelled one, then the array's.
        {u"variable a = {\"a\" => 1}; variable b = [2, 3]; variable s = a + b; "
         u"r = \"\" + s[0].a + \",\" + s[1] + \",\" + s[2];",
         "1,2,3"},
        // With the array literal in a temporary the right form runs: the array is nested.
        {u"variable a = {\"a\" => 1}; variable s = a + [2, 3]; r = \"\" + s.a + \",\" + s[1][1];", "1,3"},
        // In the left form the labelled structure keeps its labels and nests the array.
        {u"variable s = {\"a\" => 1}; s += [2, 3]; r = \"\" + s.length + \",\" + s.a + \",\" + s[1][0];", "2,1,2"},
        {u"variable s = [7]; s += 8; r = s[1];", "8"},
        {u"variable s = [7]; variable t = 5 + s; r = \"\" + t.length + \",\" + t[0] + \",\" + t[1];", "2,5,7"},
    };
    for (const Case& c : cases) EXPECT_EQ(Result(c.body), c.expected) << Narrow(c.body, std::u16string(c.body).size());
    // A declared INTEGER plus a structure runs the value form: Windows error 8.
    uint32_t status = 0;
    Result(u"variable s = [1]; Integer y = 5; r = y + s;", &status);
    EXPECT_EQ(status, 8u);
}

TEST(Interpreter, ReferencesToLocalsDoNotOutliveTheirFrame) {
    Program p(u"give(: variable r) { Integer local = 5; r = local.reference; }\n"
              u"point(variable & p) { Integer local = 9; p = local.reference; }\n"
              u"main(: variable r) { variable x; give(: x); variable y; point(y); r = \"\" + x + \",\" + y; }\n");
    EXPECT_EQ(MainText(p), "5,9");
}

// References to a callee's locals stored inside what outlives the call (a member of an output,
// of a by-reference argument, of a value reached through a reference) are copies by the time
// the frame goes; clobber() reuses the frame slots and the structures' elements are freed, so
// a dangling reference reads another value or freed memory (ASan).
TEST(Interpreter, ReferencesStoredInsideOutlivingValuesAreDetached) {
    Program p(u"clobber() { Integer a = 77; Integer b = 78; Integer c = 79; Structure d; d.v = 80; }\n"
              u"give(: variable r) { Structure t; t.v = 5; r.a = t.v.reference; }\n"
              u"point(variable & p) { Structure t; t.v = 9; p.q = t.v.reference; }\n"
              u"nested(: variable r) { Structure t; t.v = 3; Structure u; u.w = t.v.reference; r.a = u.reference; }\n"
              u"loop(: variable r) { Structure t; t.me = t.reference; r.a = t.reference; }\n"
              u"via(variable s) { Structure t; t.v = 4; s.z.q = t.v.reference; }\n"
              u"local(: variable r) { Structure t; t.v = 6; variable k = t.v.reference; r = k; }\n"
              u"main(: variable r) {\n"
              u"  variable x; give(: x); variable y; point(y); variable n; nested(: n); variable l; loop(: l);\n"
              u"  variable z; variable s; s.z = z.reference; via(s); variable k; local(: k); clobber();\n"
              u"  r = \"\" + x.a + \",\" + y.q + \",\" + n.a.w + \",\" + z.q + \",\" + k + \",\" + l.a.length; }\n");
    EXPECT_EQ(MainText(p), "5,9,3,4,6,1");
    // The host's own outputs and by-reference values are detached the same way.
    TVariable out;
    ASSERT_EQ(p.Run(u"give", {}, &out), 0u) << ErrorText(p.engine);
    p.Run(u"clobber", {}, nullptr, 0);
    TVariable* a = out.type == TVariable::STRUCTURE ? &out[u"a"] : nullptr;
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, TVariable::INTEGER);
    EXPECT_EQ(a->Integer(0), 5);
    ReleaseVariable(&p.engine, &out, false);
}

TEST(Interpreter, PathsCreateInWriteFormOnly) {
    struct Case {
        const char16_t* body;
        const char* expected;
    } cases[] = {
        // Writing a.b where a holds 5 makes a a structure with b at index 0.
        {u"variable a = 5; a.b = 1; r = \"\" + a[0] + \",\" + a.length;", "1,1"},
        // Reading a.b where a holds 5 gives nothing and leaves a alone.
        {u"variable a = 5; variable c = a.b; r = a;", "5"},
        {u"variable a; a.x = 1; a[0] = 2; r = a.x;", "2"},
        {u"variable a; a[7] = 1; a.y = 2; r = a[8];", "2"},
        {u"variable a; variable k = \"key\"; a[k] = 3; r = a.key;", "3"},
        {u"variable a; a[1.0] = 4; r = a[1];", "4"},
        {u"variable a; a.p = 1; variable b; variable c = a[b.c]; r = b.length;", "1"},
        {u"variable a; a.b.c = 6; r = a.b.c;", "6"},
        {u"variable a; variable ref = a.b.reference; ref = 4; r = a.b;", "4"},
        // The source lives inside the destination that the assignment releases.
        {u"variable a; a.b.c = 5; a = a.b; r = a.c;", "5"},
    };
    for (const Case& c : cases) EXPECT_EQ(Result(c.body), c.expected) << Narrow(c.body, std::u16string(c.body).size());
}

} // namespace
