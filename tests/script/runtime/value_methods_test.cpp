// The built-in value methods called by name on values, the calls by name on class methods with
// overload choice and errors, the POINTER guard, and the library opcodes.
#include "script/compiler/methods.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/source.h"
#include "script/runtime/interpreter.h"
#include "script/value/diagnostics.h"
#include "script/value/value.h"
#include "wendal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Ascii(const char16_t* s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s[i] < 128 ? static_cast<char>(s[i]) : '?';
    return out;
}
std::string Ascii(const char16_t* s) {
    return Ascii(s, std::u16string(s).size());
}

// A script compiled into a bare runtime; Run calls main(: r) and gives r as text.
struct Script {
    ScriptRuntime engine;
    std::u16string source;
    uint32_t compiled = 0;

    explicit Script(const std::u16string& text, bool binding = false) : source(text) {
        engine.sourceName = u"methods.wd";
        engine.libraryBinding = binding;
        uint32_t flags = 1;
        compiled = CompileSource(&engine, source.c_str(), source.c_str() + source.size(), nullptr, &flags);
    }
    std::string Error() const {
        const TVariable& e = engine.lastError;
        return e.value.wideText ? Ascii(e.value.wideText, static_cast<size_t>(e.length / 2)) : std::string();
    }
    uint32_t Run(std::string* text, TVariable* inputs = nullptr, uint32_t inputCount = 0) {
        const auto* main = static_cast<const MethodResource*>(FindName(engine.names, u"main"));
        TVariable r;
        const uint32_t status = RunStaticMethod(&engine, main, inputs, inputCount, &r, 1);
        if (r.type == TVariable::NONE) *text = "<none>";
        else if (r.type == TVariable::BOOLEAN) *text = r.value.boolean ? "TRUE" : "FALSE";
        else if (const char16_t* w = r.WString(0u)) *text = Ascii(w);
        ReleaseVariable(&engine, &r, false);
        return status;
    }
};

struct Case {
    const char16_t* body;
    const char* expected;  // r as text
    uint32_t status = 0;   // expected status of the run
};

void RunCases(const std::vector<Case>& cases, const std::u16string& prelude = u"", bool binding = false) {
    for (const Case& c : cases) {
        Script s(prelude + u"main(: variable r) {\n" + c.body + u"\n}\n", binding);
        const std::string what = Ascii(c.body);
        ASSERT_EQ(s.compiled, 0u) << what << ": " << s.Error();
        std::string text;
        const uint32_t status = s.Run(&text);
        EXPECT_EQ(status, c.status) << what << ": " << s.Error();
        if (!c.status) {
            EXPECT_EQ(text, c.expected) << what;
        } else if (c.expected[0]) {
            EXPECT_NE(s.Error().find(c.expected), std::string::npos) << what << ": " << s.Error();
        }
    }
}

TEST(ValueMethods, ConversionsAndKindChanges) {
    RunCases({
        {u"Integer x = 42; r = x.Boolean();", "TRUE"},
        {u"variable x = \"false\"; r = x.Boolean();", "FALSE"},
        {u"variable x = 3.25; r = x.Integer();", "3"},
        {u"variable x = \"12\"; r = x.Integer() + 1;", "13"},
        {u"variable x = 7; r = x.Decimal() / 2;", "3.5"},
        {u"variable x = 5; r = x.AString(\"%03d\");", "005"},
        {u"variable x = 5; r = x.WString(L\"%03d\");", "005"},
        {u"variable x = L\"abc\"; variable y = x.AString(); r = \"\" + y.type + y;", "4abc"},
        {u"variable x = \"abc\"; variable y = x.WString(); r = \"\" + y.type + y;", "5abc"},
        // Raw bytes by the kind's storage.
        {u"variable x = \"abc\"; variable b = x.BString(); r = \"\" + b.type + \",\" + b.length;", "6,3"},
        {u"variable x = L\"abc\"; variable b = x.BString(); r = b.length;", "6"},
        {u"variable x = 7; variable b = x.BString(); r = b.length;", "8"},
        {u"variable x = TRUE; variable b = x.BString(); r = b.length;", "1"},
        {u"variable x; variable b = x.BString(); r = \"\" + b.type + \",\" + b.length;", "6,0"},
        {u"variable s = [1]; variable b = s.BString(); r = b;", "<none>"},
        {u"variable x = 0; variable d = x.Date(); r = d;", "1601-01-01"},
        {u"variable x = 116444736000000000; variable t = x.UTCTime(); r = t.type;", "8"},
        // A result naming the target empties it before it is read.
        {u"variable x = 42; x.Integer(: x); r = x;", "0"},
        {u"variable x = \"12\"; x.Cast(2); r = x + 1;", "13"},
        {u"variable s = [1, 2]; s.Cast(2); r = s;", "0"},
        {u"variable x = 5; variable y; x.Cast(3 : y); r = \"\" + y.type + \",\" + x.type;", "3,3"},
        {u"variable s = [1, 2]; s.Cast(14); r = s[1];", "2"},
        // Type words that name no kind and no class are refused.
        {u"variable x = 1; x.Cast(13);", "Cast to an unknown kind", 35},
        {u"variable x = 1; x.Cast(57);", "Cast to an unknown kind", 35},
        {u"variable x = 1; x.Cast(12345);", "Cast to an unknown kind", 35},
        {u"variable x = 1; x.Cast(-1);", "Cast to an unknown kind", 35},
        {u"variable b; b.InitBinary(4); r = \"\" + b.type + \",\" + b.length;", "6,4"},
        // A negative size is 0, not the low 32 bits of the number (4 GB).
        {u"variable b; b.InitBinary(-5); r = \"\" + b.type + \",\" + b.length;", "6,0"},
        {u"variable b = 9; b.SetBinary(5, 3); r = b.type;", "0"},
        {u"variable d; d.SetDate(L\"2020-02-03\"); r = d;", "2020-02-03"},
        {u"variable d; d.SetDate(0); r = d;", "1601-01-01"},
        {u"variable d = \"2021-05-06\"; d.SetDate(d); r = d;", "2021-05-06"},
        // A missing argument: day 0 without result, today with one.
        {u"variable s; variable d; d.SetDate(s.none); r = d;", "1601-01-01"},
        {u"variable s; variable d; variable e; d.SetDate(s.none : e); variable t; t.SetDate(); r = e == t;", "TRUE"},
        {u"variable t; t.SetUTCTime(116444736000000000); r = t.Integer();", "116444736000000000"},
        {u"variable t = [1]; t.SetUTCTime(); r = t.type;", "8"},
    });
}

TEST(ValueMethods, StructureOperations) {
    RunCases({
        {u"variable s = [1, 2, 3]; variable n; s.Erase(1 : n); r = \"\" + n + s[0] + s[2];", "113"},
        {u"variable s = [1, 2, 3]; s.Erase(-1); r = s[2];", "<none>"},
        {u"variable s = [1, 2, 3, 4]; variable n; s.Erase(1, 2 : n); r = \"\" + n + s[3];", "24"},
        {u"Structure s; s.a = 1; s.b = 2; variable n; s.Erase(\"a\" : n); r = \"\" + n + s.b + s.a;", "12"},
        {u"variable s = [1]; variable m; variable n = 7; s.Erase(m.none : n); r = n;", "7"},
        {u"variable s = [5, 6]; r = s.FirstIndex();", "0"},
        {u"Structure s; s[4] = 1; s.Erase(4); r = s.FirstIndex();", "5"},
        {u"variable s = [5, 6]; r = s.NextIndex(1);", "2"},
        {u"variable s = [5, 6, 7]; r = s.FindIndex(1);", "2"},
        {u"variable s = [5, 6, 7]; r = s.FindIndex(4, 2);", "1"},
        {u"variable x = \"abc\"; r = x.FindIndex();", "3"},
        {u"Structure s; s.b = 1; s.a = 2; r = s.FindLabel();", "a"},
        {u"Structure s; s.b = 1; s.a = 2; r = s.FindLabel(1);", "b"},
        {u"Structure s; s.b = 1; s.a = 2; r = s.FindLabel(3, L\"a\");", "b"},
        {u"Structure s; s.b = 1; r = s.FindLabel(2, L\"zz\");", "<none>"},
        {u"Structure s; s.b = 1; s.FindLabel(2, L\"b\"); r = 1;", "1"},
        {u"Structure s; s.b = 1; s.FindLabel(2, L\"zz\");", "", 1168},
        {u"variable s = [1, 2]; s.SetLabel(1, \"x\"); r = s.x;", "2"},
        {u"variable s = [1, 2]; s.SetLabel(1, \"x\"); s.SetLabel(1, \"y\"); r = \"\" + s.y + s.x;", "2"},
        {u"variable s = [1, 2]; s.SetLabel(1, \"x\"); s.SetLabel(0, \"x\");",
         "Unable to assign label x - it's already assigned.", 85},
        {u"variable s = [1, 2]; s.SetLabel(1, \"x\"); s.SetLabel(0, \"x\", TRUE); r = s.x;", "2"},
        {u"variable s = [1, 2]; variable m; s.SetLabel(m.none, \"x\");", "Invalid Parameter", 35},
        {u"variable s = 5; s.SetLabel(3, \"k\"); r = \"\" + s.length + s.k;", "4"},
        {u"variable x = \"a,b,c\"; variable f = x.Fragment(\",\"); r = \"\" + f.length + f[1];", "3b"},
        {u"variable x = \"hello\"; variable y = \"HE\"; x.Copy(y); r = x;", "HE"}, // the copied range replaces the text
        {u"variable x = \"hello\"; variable y = \"LL\"; variable z; x.Copy(y, 2 : z); r = z;", "heLL"},
        {u"variable x = \"hello\"; variable m; variable z = 1; x.Copy(m.none : z); r = \"\" + x + z;", "hello"},
    });
}

TEST(ValueMethods, TextOperations) {
    RunCases({
        {u"variable x = \"hello\"; r = x.Position(\"l\");", "2"},
        {u"variable x = \"hello\"; r = x.Position(\"l\", 3);", "3"},
        {u"variable x = \"hello\"; r = x.Position(\"z\");", "-1"},
        {u"variable x = \"hello\"; variable m; r = x.Position(m.none);", "-1"},
        {u"variable x = \"hello\"; r = x.Substring(1, 3);", "ell"},
        {u"variable x = \"hello\"; r = x.Substring(2);", "llo"},
        {u"variable x = \"hello\"; r = x.StringReplace(\"l\", \"L\");", "heLLo"},
        {u"variable x = \"hello\"; variable y; variable n; x.StringReplace(\"l\", \"LL\" : y, n); r = y + n;",
         "heLLLLo2"},
        {u"variable x = \"hello\"; variable m; variable y; variable n = 5; x.StringReplace(m.none, \"a\" : y, n); "
         u"r = y + n;",
         "hello0"},
    });
}

TEST(ValueMethods, StructuredTextAndToString) {
    RunCases({
        {u"variable s; s.SetStructure(\"{\\\"a\\\": [1, 2]}\", 16); r = s.a[1];", "2"},
        {u"variable s; s.SetStructure(L\"{\\\"a\\\": [1, 2]}\", 16); r = s.a[0];", "1"},
        {u"variable s; s.SetStructure(\"[1, 2]\"); r = s[1];", "2"},
        {u"variable s; s.SetStructure(L\"[3, 4]\", 14); r = s[1];", "4"},
        {u"variable s; variable o = 5; s.SetStructure(\"<root><a>1</a></root>\", 13 : o); r = o.RootLabel;",
         "root"},
        {u"variable s; variable o = 5; s.SetStructure(\"[1]\", 16 : o); r = o;", "<none>"},
        {u"variable s; s.SetStructure(5);", "Invalid Parameter", 35},
        {u"variable s; variable o; s.SetStructure(\"<doc><a>1</a></doc>\", 15 : o); r = o.RootLabel + s.a;", "doc1"},
        // The root element's content is the value itself; a text with a blank after it stays text.
        {u"variable s; variable o; s.SetStructure(\"<a><b>1</b><c>x</c></a>\", 13 : o); "
         u"r = \"\" + s.c + (s.b * 2) + o.RootLabel;",
         "x2a"},
        {u"variable s; s.SetStructure(\"<a><b>12 </b></a>\", 13); r = s.b + \"|\";", "12 |"},
        // Written back under the root's name when the caller hands it over as "RootLevel".
        {u"variable s; variable o; s.SetStructure(\"<a><b>1</b></a>\", 13 : o); variable w; w.RootLevel = o.RootLabel; "
         u"r = s.ToString(14, w);",
         "<a>\r\n\t<b>1</b>\r\n</a>"},
        {u"variable s; Structure o; s.SetStructure(\"<doc/>\", 13, o); r = o.RootLabel;", "doc"},
        {u"variable s; s.SetStructure(\"a:1:{i:0;s:1:\\\"x\\\";}\", 12); r = s[0];", "x"},
        {u"variable s; s.SetStructure(\"array(1 => 5)\", 11); r = s[1];", "5"},
        {u"variable s; s.SetStructure(\"a,b\\n1,2\\n\", 21); r = s[0].b;", "2"}, // a header row names the fields
        {u"variable s; s.SetStructure(\"<p>hi</p>\", 20); r = s.ToString(16);", "{\"@tag\": \"p\", \"1\": \"hi\"}"},
        {u"variable s; s.SetStructure(\"[1, 2, \", 16);", "Pass error unexpected end of file", 0x1001},
        // The reader's failure takes the error branch; the target keeps what was read.
        {u"variable s; on (s.SetStructure(\"[1, 2, \", 16)) r = \"read\"; else r = s[1];", "2"},
        {u"variable s = [1, 2]; r = s.ToString(16);", "[1, 2]"},
        {u"variable s = {\"a\" => 1}; r = s.ToString(16);", "{\"a\": 1}"},
        {u"variable x = 5; r = x.ToString();", "5"},
        {u"variable x = 5; variable o = 3; r = x.ToString(0, o) + o;", "5"},
        // A value nested deeper than the writers go fails with a text that names the cause.
        {u"variable d = 1; Integer i = 0; while (i < 1001) { variable e; e[0] = d; d = e; i++; } r = d.ToString(16);",
         "nested too deeply", 1001},
    });
}

// Results that hold the target, and arguments that lie inside a target the method changes:
// nothing is read after it was freed.
TEST(ValueMethods, AliasedResultsAndArguments) {
    RunCases({
        {u"variable s; s.a = 5; s.a.Integer(: s); r = s;", "5"},
        {u"variable s; s.a.b = \"xyz\"; s.a.b.Substring(1 : s); r = s;", "yz"},
        {u"variable s; s.a = \"abc\"; s.a.StringReplace(\"b\", \"B\" : s, r); r = s + r;", "aBc1"},
        {u"variable s; s.t = \"[1, 2]\"; s.SetStructure(s.t); r = s[1];", "2"},
        {u"variable s = [7, \"k\"]; s.SetLabel(0, s[1]); r = s.k;", "7"},
        {u"Structure s; s.a = \"a\"; variable n; s.Erase(s.a : n); r = \"\" + n + s.a;", "1"},
        {u"variable s; s.d = \"2020-01-02\"; s.SetDate(s.d); r = s;", "2020-01-02"},
        {u"variable x = \"hello\"; variable y; x.StringReplace(\"l\", \"L\" : y, y.n); r = y;", "heLLo"},
        {u"variable s; s.x = \"abc\"; s.Copy(s.x); r = s;", "{\"x\"=>\"abc\"}"}, // a structure takes no text
    });
}

TEST(ValueMethods, NamesWithoutRowAreError18) {
    RunCases({
        {u"variable x = 1; x.Boolean(1 : r);", "Call to undefined named method:-\r\nInteger::Boolean(Integer: variable)", 18},
        {u"variable x = 1; x.NoSuch();", "::NoSuch(", 18},
        {u"variable x = 1; x.Substring(1);", "Substring", 18},
        {u"variable x = 1; x.toString(: r);", "toString", 18},
    });
}

const char16_t* SHAPES =
    u"public variable Shape {\n"
    u"  Integer n;\n"
    u"  public constant K = 1;\n"
    u"  public area(Integer scale : Integer result) { result = scale * 2; }\n"
    u"  public area(WString text : Integer result) { result = 100; }\n"
    u"  public grow(Integer & v) { v = v + 1; }\n"
    u"  public fail(Integer a) { Integer z = 0; a = 5 / z; }\n"
    u"  public empty(: Integer result) { }\n"
    u"  public static make(: Integer result) { result = 1; }\n"
    u"}\n"
    u"public variable Square extends Shape { public side(: Integer result) { result = 4; } }\n";

TEST(NamedCalls, ClassMethodsOverloadsAndErrors) {
    RunCases(
        {
            {u"Shape s; r = s.area(3);", "6"},
            {u"Shape s; r = s.area(L\"x\");", "100"},
            {u"Square q; r = q.area(5);", "10"},
            {u"Square q; r = q.side() + q.Shape::area(2);", "8"},
            {u"Shape s; Integer v = 4; s.grow(v); r = v;", "5"},
            // A method without code does nothing and leaves its results alone.
            {u"Shape s; r = 7; s.empty(: r);", "7"},
            // A class that does not define the name falls through to the built-in methods.
            {u"Square q; q.n = 3; r = q.ToString(16);", "{\"n\": 3}"},
            {u"Shape s; s.area(1, 2, 3 : r);",
             "Call to undefined method parameter:-\r\nShape::area(Integer, Integer, Integer: variable)", 27},
            {u"Shape s; s.K(1);", "Call to undefined named method:-\r\nShape::K(Integer)", 18},
            {u"Shape s; s.make(: r);", "Shape::make(: variable)", 18},
            {u"Square q; q.nothing();", "Call to undefined named method:-\r\nSquare::nothing()", 18},
            // A failing method adds its level to the trace.
            {u"Shape s; s.fail(7);", "From Shape::fail(Integer)", SCRIPT_INVALID_PARAMETER},
            // Branch forms: an unknown name is caught, a refused overload is not.
            {u"variable x = 1; on (x.NoSuch()) r = \"ran\"; else r = \"caught\";", "caught"},
            {u"variable x = 1; on (!x.NoSuch()) r = \"failed\";", "failed"},
            {u"variable x = 1; on (!x.Boolean(: r)) r = \"failed\";", "TRUE"},
            {u"Shape s; on (s.fail(1)) r = 1; else r = 2;", "2"},
            {u"Shape s; on (s.area(1, 2, 3)) r = 1; else r = 2;", "Shape::area", 27},
            {u"Shape s; on (s.K()) r = 1; else r = 2;", "Shape::K", 18},
            {u"Shape s; on (s.n()) r = 1; else r = 2;", "2"}, // a data member is no method: caught
        },
        SHAPES);
}

// main(variable p : variable r) run with a host value for p.
uint32_t RunWith(const char16_t* body, TVariable input, bool binding, std::string* text, std::string* error) {
    Script s(std::u16string(u"main(variable p : variable r) {\n") + body + u"\n}\n", binding);
    EXPECT_EQ(s.compiled, 0u) << s.Error();
    const uint32_t status = s.Run(text, &input, 1);
    *error = s.Error();
    ReleaseVariable(&s.engine, &input, false);
    return status;
}

TEST(ValueMethods, PointersNeedLibraryBinding) {
    struct Case {
        const char16_t* body;
        const char* granted; // r with library binding
        const char* buffer;  // the host's buffer afterwards, with binding
    } cases[] = {
        {u"variable s = p.Substring(1, 3); r = \"\" + s.type + \",\" + s.length;", "6,3", "abcdefg"},
        {u"variable b; b.SetBinary(p, 4); r = b.length;", "4", "abcdefg"},
        {u"variable src = \"XY\"; p.Copy(src); r = 1;", "1", "XY"}, // with the text's terminator
        {u"r = p.Position(\"c\");", "-1", "abcdefg"}, // never searched: a pointer has no bound
        {u"r = p.AString();", "abcdefg", "abcdefg"},
        {u"r = p.WString(0);", "???g", "abcdefg"}, // UTF-16 units up to a zero unit
        {u"variable q = 5; q.Cast(11); r = q.type;", "11", "abcdefg"},
        // Raw pointer arithmetic.
        {u"variable q = p + 2; r = q.AString();", "cdefg", "abcdefg"},
        {u"p += 1; r = p.AString();", "bcdefg", "abcdefg"},
        {u"variable q = p + 3; q = q - 1; r = q.AString();", "cdefg", "abcdefg"},
    };
    for (const Case& c : cases) {
        for (bool binding : {false, true}) {
            char buffer[16] = "abcdefg";
            std::string text, error;
            const uint32_t status = RunWith(c.body, TVariable(static_cast<void*>(buffer)), binding, &text, &error);
            const std::string what = Ascii(c.body) + (binding ? " (granted)" : " (refused)");
            if (binding) {
                EXPECT_EQ(status, 0u) << what << ": " << error;
                EXPECT_EQ(text, c.granted) << what;
                EXPECT_EQ(std::string(buffer), c.buffer) << what;
            } else {
                EXPECT_EQ(status, static_cast<uint32_t>(SCRIPT_PERMISSION_REFUSED)) << what;
                EXPECT_EQ(error.rfind("Invalid permission to access \"", 0), 0u) << what << ": " << error;
                EXPECT_EQ(std::string(buffer), "abcdefg") << what;
            }
        }
    }
}

// Through the host interface: the host's ALL_LIBRARIES setting grants the binding.
TEST(ValueMethods, PointerGuardFollowsTheHostsLibrarySetting) {
    for (long long all : {0LL, 1LL}) {
        CWendal w;
        ASSERT_EQ(w.SetParameter(CWendal::ALL_LIBRARIES, all, nullptr, nullptr), 0u);
        const std::u16string source = u"main(variable p : variable r) { variable q = p + 1; r = q.AString(); }";
        ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr), 0u);
        char buffer[8] = "abc";
        TVariable in(static_cast<void*>(buffer)), out;
        const unsigned status = w.ExecuteStaticMethod(nullptr, &in, 1, &out, 1, nullptr);
        if (all) {
            EXPECT_EQ(status, 0u);
            EXPECT_EQ(out.type, static_cast<unsigned>(TVariable::ASTRING));
            EXPECT_STREQ(out.AString(0u), "bc");
        } else {
            EXPECT_EQ(status, static_cast<unsigned>(SCRIPT_PERMISSION_REFUSED));
        }
    }
}

TEST(NamedCalls, ReferenceWithoutReferentRunsOnAnEmptyValue) {
    TVariable dangling;
    dangling.type = TVariable::REFERENCE;
    std::string text, error;
    EXPECT_EQ(RunWith(u"variable x; x.ToString(: r); r = \"\" + p.ToString() + p.FirstIndex();", dangling, false,
                      &text, &error),
              0u)
        << error;
    EXPECT_EQ(text, "null0"); // the text and the next free index of an empty value
}

TEST(ValueMethods, ToStringTakesTheEngineDateSettings) {
    Script s(u"main(: variable r) {\n"
             u"  Structure o; o.Timezone = \"mine\"; o.keep = 1; variable d = 0; d.ToString(0, o : r);\n"
             u"  variable x = \"text\"; variable e; d.ToString(0, x : e);\n"
             u"  Structure p; p.Timezone.deep = 1; d.ToString(0, p : p.Timezone.deep);\n"
             u"  r = \"\" + o.Timezone + \",\" + o.TimeFormat + \",\" + o.keep + \",\" + x.type;\n"
             u"}\n");
    ASSERT_EQ(s.compiled, 0u) << s.Error();
    ASSERT_EQ(AddEngineParameter(&s.engine, 19, u"UTC", 0), 0u);
    ASSERT_EQ(AddEngineParameter(&s.engine, 17, u"HH:mm", 0), 0u);
    std::string text;
    ASSERT_EQ(s.Run(&text), 0u) << s.Error();
    // The caller's structure receives the settings over its own; a non-structure argument is
    // moved into the options and left empty.
    EXPECT_EQ(text, "UTC,HH:mm,1,0");
}

// The library opcodes run straight on a frame, as a library method's code does.
uint32_t Library(ScriptRuntime* engine, uint32_t opcode, TVariable* frame, uint32_t count) {
    const uint32_t code[1] = {opcode};
    const uint32_t* next = nullptr;
    uint32_t line = 0;
    const uint32_t status = engine->libraryOpcode(engine, nullptr, 0, frame, count, opcode, code + 1, code + 1, &next, &line);
    EXPECT_EQ(next, code + 1);
    return status;
}

std::string ErrorOf(const ScriptRuntime& engine) {
    const TVariable& e = engine.lastError;
    return e.value.wideText ? Ascii(e.value.wideText, static_cast<size_t>(e.length / 2)) : std::string();
}

uint32_t g_nativeSlots = 0;
uint32_t FakeRandomize(ScriptRuntime*, TVariable* frame, uint32_t count) {
    g_nativeSlots = count;
    frame[0] = 4LL; // chosen by fair dice roll
    return 0;
}

TEST(LibraryOpcodes, MathOnTheFrameAndNativesThroughTheTable) {
    ScriptRuntime engine;
    struct Case {
        uint32_t opcode;
        TVariable x, y;
        double expected;
    } cases[] = {
        {OP_MATH_COS, TVariable(u"0"), TVariable(), 1.0},
        {OP_MATH_SIN, TVariable(0LL), TVariable(), 0.0},
        {OP_MATH_POWER, TVariable(2.0), TVariable(10.0), 1024.0},
        {OP_MATH_POWER, TVariable("3"), TVariable(0.0), 1.0},
    };
    for (Case& c : cases) {
        TVariable frame[2] = {c.x, c.y};
        EXPECT_EQ(Library(&engine, c.opcode, frame, 2), 0u) << c.opcode;
        EXPECT_EQ(frame[1].type, static_cast<unsigned>(TVariable::DECIMAL));
        EXPECT_EQ(frame[1].value.decimal, c.expected) << c.opcode;
    }
    // Kinds that are no number: error 35 with the text of slot 0; slot 1 is left alone.
    TVariable wrong[2] = {TVariable(true), TVariable(7.0)};
    EXPECT_EQ(Library(&engine, OP_MATH_SIN, wrong, 2), static_cast<uint32_t>(SCRIPT_INVALID_PARAMETER));
    EXPECT_EQ(wrong[1].value.decimal, 7.0);
    TVariable power[2] = {TVariable(2LL), TVariable(false)};
    EXPECT_EQ(Library(&engine, OP_MATH_POWER, power, 2), static_cast<uint32_t>(SCRIPT_INVALID_PARAMETER));
    EXPECT_EQ(ErrorOf(engine), "Invalid Parameter for operation to complete.\r\n\"2\"");
    TVariable none[2];
    EXPECT_EQ(Library(&engine, OP_MATH_COS, none, 2), static_cast<uint32_t>(SCRIPT_INVALID_PARAMETER));

    // Values that are no opcode, and natives the host did not provide.
    TVariable frame[4];
    EXPECT_EQ(Library(&engine, 156, frame, 4), static_cast<uint32_t>(SCRIPT_UNKNOWN_STATEMENT));
    EXPECT_EQ(Library(&engine, OP_SYSTEM_CREATE_FILE, frame, 4), static_cast<uint32_t>(SCRIPT_INVALID_PARAMETER));
    EXPECT_NE(ErrorOf(engine).find("System::CreateFile is not available"), std::string::npos) << ErrorOf(engine);
    NativeHandler natives[LIBRARY_OPCODE_COUNT] = {};
    natives[208 - FIRST_LIBRARY_OPCODE] = FakeRandomize;
    engine.natives = natives;
    EXPECT_EQ(Library(&engine, 208, frame, 4), 0u);
    EXPECT_EQ(g_nativeSlots, 4u);
    EXPECT_EQ(frame[0].Integer(0), 4);
    for (TVariable& v : frame) ReleaseVariable(&engine, &v, false);
}

} // namespace
