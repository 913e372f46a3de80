// Element and variable references never outlive what they name: every way a script (or the
// host) can release, replace or move a value while a REFERENCE to it lives, run from a host
// with no grants.  A reference whose value is gone reads as nothing and cannot be written
// through ("Null Reference encountered"); a reference whose value lives on keeps working.
// Under the sanitizers a dangling reference is a heap use after free.
#include "script/host/host_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace references_test {

using hostrun::Ascii;
using hostrun::ErrorOf;

// A byte string as long as a freed element, which a dangling reference would then read.
const std::u16string FILL = u"\"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\"";

// r as text: its kind's name for a structure, "<none>" for nothing.
std::string Shown(TVariable& r) {
    if (r.type == TVariable::NONE) return "<none>";
    if ((r.type & 63) == TVariable::STRUCTURE) return "structure";
    return Ascii(r.WString(0u));
}

// Compiles `declarations` + "main(: variable r) { body }" and runs main: r as text, or
// "error <code>" when the run failed.
std::string RunBody(const std::u16string& declarations, const std::u16string& body) {
    CWendal w;
    const std::u16string source = declarations + u"\nmain(: variable r) {\n" + body + u"\n}\n";
    std::vector<TVariable> inputs, outputs(1);
    const uint32_t status = hostrun::Run(w, source, u"main", inputs, outputs);
    if (status) return "error " + ErrorOf(w).substr(0, ErrorOf(w).find(':'));
    return Shown(outputs[0]);
}

// A table's row: declarations and main's body, and r as text or "error <code>".
struct BodyCase {
    const char* what;
    const char16_t* declarations;
    std::u16string body;
    const char* expected;
};

template <size_t N>
void ExpectBodies(const BodyCase (&cases)[N]) {
    for (const BodyCase& c : cases) EXPECT_EQ(RunBody(c.declarations, c.body), c.expected) << c.what;
}

TEST(References, NeverOutliveWhatTheyName) {
    const BodyCase cases[] = {
        // The owner assigned over: the element is freed, the reference is dead.
        {"owner set to null", u"",
         u"variable a = [[1]]; variable ref = a[0].reference; a = null; ref = " + FILL + u"; r = 1;", "error 41"},
        {"owner set to null, read", u"", u"variable a = [[1]]; variable ref = a[0].reference; a = null; r = ref;",
         "<none>"},
        {"owner's ancestor replaced", u"",
         u"variable a = [[[1]]]; variable ref = a[0][0].reference; a[0] = 5; ref = " + FILL + u"; r = 1;",
         "error 41"},
        {"owner replaced by an operator", u"",
         u"variable a = [[1]]; variable ref = a[0].reference; a = a + [2]; ref = " + FILL + u"; r = 1;",
         "error 41"},
        {"element erased", u"",
         u"variable a = [[1]]; variable ref = a[0].reference; a.Erase(0, 1); ref = " + FILL + u"; r = 1;",
         "error 41"},
        {"element erased, read", u"",
         u"variable a = [[1], 2]; variable ref = a[0].reference; a.Erase(0); r = \"\" + ref + a.length;", "2"},
        // The reference replaces the structure that holds its own target.
        {"root = root[0].reference", u"",
         u"variable root = [[[1]]]; root = root[0].reference; root = " + FILL + u"; r = 1;", "error 41"},
        {"refs[0] = refs[0][0].reference", u"",
         u"variable refs = [[[1]]]; refs[0] = refs[0][0].reference; refs[0] = " + FILL + u"; r = 1;",
         "error 41"},
        // Readers and setters over the owner.
        {"SetStructure over the owner", u"",
         u"variable a = [[1]]; variable ref = a[0].reference; a.SetStructure(\"[2]\", 16); ref = " + FILL +
             u"; r = 1;",
         "error 41"},
        {"SetStructure of notation over the owner", u"",
         u"variable a = [[1]]; variable ref = a[0].reference; a.SetStructure(\"[3]\"); r = ref;", "<none>"},
        {"Cast over the owner", u"",
         u"variable a = [[1]]; variable ref = a[0].reference; a.Cast(2); ref = " + FILL + u"; r = 1;", "error 41"},
        {"SetDate over the owner", u"",
         u"variable a = [[1]]; variable ref = a[0].reference; a.SetDate(5); ref = " + FILL + u"; r = 1;",
         "error 41"},
        {"InitBinary over the owner", u"",
         u"variable a = [[1]]; variable ref = a[0].reference; a.InitBinary(4); ref = " + FILL + u"; r = 1;",
         "error 41"},
        // A reference that lives with its target keeps working: merges and insertions add
        // elements beside it, and elements never move in memory.
        {"merge into the owner", u"",
         u"variable a = [[1]]; variable ref = a[0].reference; a += [2, 3]; ref = 7; r = \"\" + a[0] + a.length;",
         "73"},
        {"insertion beside the target", u"",
         u"variable a = [[1]]; variable ref = a[0].reference; for (Integer i = 1; i < 200; i++) a[i] = i;\n"
         u"a.z = 5; ref = 7; r = \"\" + a[0] + a.length;",
         "7201"},
        {"reference to a variable", u"", u"Integer a = 1; variable ref = a.reference; ref = 5; r = a;", "5"},
        // Frame variables when their method returns.
        {"local handed out as an output", u"give(: variable o) { Integer x = 5; o = x.reference; }",
         u"variable x; give(: x); r = x;", "5"},
        {"local stored through a by-reference argument", u"put(variable & p) { Integer x = 6; p = x.reference; }",
         u"variable y; put(y); r = y;", "6"},
        {"local stored through a failing call",
         u"put(variable & p) { Integer x = 6; p.q = x.reference; p.Missing(); }\n"
         u"pass(variable & p) { put(p); }",
         u"variable y; pass(y); r = y.q;", "error 18"},
        // A script class's destructor frees what a reference of the instance names.
        {"destructor frees the target",
         u"variable T { variable box; variable ref; ~T() { this.box = null; this.ref = \"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\"; } "
         u"}",
         u"T t; t.box = [[1]]; t.ref = t.box[0].reference; t = null; r = 1;", "error 41"},
        {"instance released", u"variable T { variable m; }",
         u"T t; t.m = [1]; variable ref = t.m.reference; t = null; ref = " + FILL + u"; r = 1;", "error 41"},
        // A reference handed back to the host inside a structure whose target is gone.
        {"reference inside the output", u"",
         u"variable a = [[1]]; r = [0]; r[0] = a[0].reference; a = null;", "structure"},
    };
    ExpectBodies(cases);
}

// By-reference arguments and `this` of a call whose callee releases what they name (their
// owner, through another argument, through this or through a destructor): the callee's `this`
// paths and the caller's use of its arguments after the call (detaching, the trace of a failure,
// the outputs) find them gone instead of reading freed memory.
TEST(References, CallBindingsNeverOutliveWhatTheyName) {
    const char16_t* const pair = u"f(variable & p, variable & q) { q = null; }";
    const char16_t* const failing = u"f(variable & p, variable & q) { q = null; q.Missing(); }";
    const char16_t* const killer = u"variable T { variable m;\n"
                                   u"  kill(variable & owner) { owner = null; this.m = 1; }\n"
                                   u"  erase(variable & owner) { owner.Erase(0, 1); this.m = 1; }\n"
                                   u"  copy(variable & owner : variable o) { owner = null; variable x = this; o = x; }\n"
                                   u"  fail(variable p, variable & owner) { owner = null; owner.Missing(); }\n"
                                   u"  drop(variable & p) { this.m = null; }\n"
                                   u"  dropAndFail(variable & p) { this.m = null; p.Missing(); }\n"
                                   u"  give(: variable o) { variable k = this.reference; o = 1; }\n"
                                   u"  outer(variable & owner) { this.kill(owner); this.m = 2; }\n"
                                   u"  useKill(variable & owner) { this.m = 0; owner = null; this.m = 1; }\n"
                                   u"  quiet(variable & owner) { owner = null; }\n"
                                   u"  useQuiet(variable & owner) { this.m = 0; this.quiet(owner); this.m = 2; }\n"
                                   u"  useNamed(variable & owner) { this.m = [1]; owner = null; this.m.Erase(0); }\n"
                                   u"}";
    const std::u16string held = u"variable h = [0]; T t; t.m = 1; h[0] = t; t = null; ";
    const BodyCase cases[] = {
        // An element and its owner, both by reference: the owner released in the callee.
        {"element and owner by reference", pair, u"variable a = [[1]]; f(a[0], a); r = a;", "<none>"},
        {"element and owner, failing callee", failing, u"variable a = [[1]]; f(a[0], a); r = a;", "error 18"},
        {"element and owner inside on (...)", failing,
         u"variable a = [[1]]; on (f(a[0], a)) r = 1; else r = \"failed\" + a;", "failed"},
        {"element by value and owner, failing callee", u"f(variable p, variable & q) { q = null; q.Missing(); }",
         u"variable a = [[1]]; f(a[0], a); r = a;", "error 18"},
        {"element and the output that replaces its owner", u"f(variable & p : variable o) { o = 1; }",
         u"variable a = [[1]]; f(a[0] : a); r = a;", "1"},
        {"element through a reference and its owner", pair,
         u"variable a = [[1]]; variable k = a[0].reference; f(k, a); r = a;", "<none>"},
        // `this` released through an argument.
        {"this released through its owner", killer, held + u"h[0].kill(h); r = 1;", "error 41"},
        {"this erased through its owner", killer, held + u"h[0].erase(h); r = 1;", "error 41"},
        {"this copied after its release", killer, held + u"h[0].copy(h : r);", "<none>"},
        {"this and an argument inside it released, failing callee", killer, held + u"h[0].fail(h[0].m, h); r = 1;",
         "error 18"},
        {"this released inside on (...)", killer, held + u"on (h[0].kill(h)) r = 1; else r = 2;", "2"},
        {"this of the caller released by its callee", killer, held + u"h[0].outer(h); r = 1;", "error 41"},
        // `this` found there by an earlier use, then released: by the method itself, by a callee
        // that does not use it, before a call by name on one of its members.
        {"this used, then released through its owner", killer, held + u"h[0].useKill(h); r = 1;", "error 41"},
        {"this used, then released by a callee", killer, held + u"h[0].useQuiet(h); r = 1;", "error 41"},
        {"this used, then released before a named call", killer, held + u"h[0].useNamed(h); r = 1;", "error 18"},
        {"argument bound to this.m[0], this.m released", killer,
         u"T t; t.m = [[1]]; t.drop(t.m[0]); r = t.m;", "<none>"},
        {"argument bound to this.m[0], this.m released, failing", killer,
         u"T t; t.m = [[1]]; t.dropAndFail(t.m[0]); r = 1;", "error 18"},
        {"this released by the call's output", killer, held + u"h[0].give(: h); r = h;", "1"},
        // Calls of a typed object: the object an element of what the callee releases.
        {"typed member released through its owner",
         u"variable T { variable m; kill(variable & owner) { owner = null; this.m = 1; } }\n"
         u"variable U { T inner; }",
         u"variable h = [0]; U u; h[0] = u; u = null; h[0].inner.kill(h); r = 1;", "error 41"},
    };
    ExpectBodies(cases);
}

// Arguments by value that the callee's frame converts to its parameter's kind, whose owner the
// callee releases before it fails: the trace of the failure shows each parameter's kind, as for
// an argument that lives on, and nothing reads what went.
TEST(References, ConvertedArgumentsOfAFailingCall) {
    const struct {
        const char16_t* type;
        const char16_t* value;
        const char* shown;
    } cases[] = {
        {u"Boolean", u"true", "Boolean"},     {u"Integer", u"5", "Integer"},   {u"Decimal", u"1.5", "Decimal"},
        {u"AString", u"\"ab\"", "AString"},  {u"WString", u"\"ab\"", "WString"}, {u"Date", u"3", "Date"},
        {u"UTCTime", u"4", "UTCTime"},       {u"Integer", u"\"7\"", "Integer"}, {u"AString", u"5", "AString"},
    };
    for (const auto& c : cases) {
        const std::u16string declarations = u"f(" + std::u16string(c.type) +
                                             u" p, variable & q) { q = null; q.Missing(); }";
        std::string traces[2];
        for (int released = 0; released < 2; ++released) {
            CWendal w;
            const std::u16string source = declarations + u"\nmain(: variable r) {\n variable a = [" + c.value +
                                          u"]; variable x = a[0];\n f(" + (released ? u"a[0]" : u"x") +
                                          u", a);\n}\n";
            std::vector<TVariable> inputs, outputs(1);
            EXPECT_NE(hostrun::Run(w, source, u"main", inputs, outputs), 0u) << hostrun::Ascii(c.type);
            const std::string error = ErrorOf(w, true);
            traces[released] = error.substr(error.find("\r\nFrom"));
        }
        EXPECT_EQ(traces[1], traces[0]) << hostrun::Ascii(c.type);
        EXPECT_EQ(traces[1].substr(0, traces[1].find(',')), std::string("\r\nFrom f(") + c.shown)
            << hostrun::Ascii(c.type);
    }
}

// A destructor that releases the owner of the value being released, while the instruction that
// released it still holds that value (its destination, its target, its source): the destructor
// runs once the instruction has ended, on the instance's own content.
TEST(References, DestructorsRunAfterTheInstruction) {
    const char16_t* const back = u"variable T { variable back; variable m; ~T() { this.back = null; } }";
    const std::u16string held = u"variable h = [0, 7]; T t; t.back = h.reference; h[0] = t; t = null; ";
    const BodyCase cases[] = {
        {"destination's owner released", back, held + u"h[0] = 5; r = h;", "<none>"},
        {"destination's owner released, source beside it", back, held + u"h[0] = h[1]; r = h;", "<none>"},
        {"target's owner released by a method", back, held + u"h[0].SetStructure(\"[1]\"); r = h;", "<none>"},
        {"result's owner released by a method", back, held + u"variable x = 1; x.ToString(: h[0]); r = h;", "<none>"},
        {"owner released by an operator's destination", back, held + u"h[0] = h[1] + 1; r = h;", "<none>"},
        {"owner released as the run's frame goes", back, held + u"r = 1;", "1"},
        {"destructor reads this", u"variable T { variable m; ~T() { this.m.n = 2; } }",
         u"variable h = [0]; T t; t.m = [1]; h[0] = t; t = null; h = null; r = 1;", "1"},
        {"destructor fails", u"variable T { variable m; ~T() { this.m.Missing(); } }",
         u"variable h = [0]; T t; h[0] = t; t = null; h[0] = 5; r = 1;", "error 18"},
    };
    ExpectBodies(cases);
}

// Destructors that the hand-over of the outputs to the host sets off (the last reference to an
// instance goes with it) and that release what the hand-over still has to walk: their own
// owner, another instance's owner or member.  Each runs once, after the walk that found it,
// while its instance is still there; the host receives what they leave.
TEST(References, DestructorsSetOffByTheHandOver) {
    const char16_t* const back = u"variable T { variable back; variable m; ~T() { this.back = null; this.m = 1; } }";
    const char16_t* const counted =
        u"variable C { variable count; variable m; ~C() { this.count[0] = this.count[0] + 1; this.m = null; } }";
    const struct {
        const char* what;
        const char16_t* declarations;
        const char16_t* body;
        const char* expected; // r written out, or "error <code>"
    } cases[] = {
        {"releases its own owner", back, u"r = [[0, [5, 6]]]; T t; t.back = r[0].reference; r[0][0] = t; t = null;",
         "[null]"},
        {"release each other's owners", back,
         u"r = [[0, [5]], [0, [6]]]; T a; T b; a.back = r[1].reference; b.back = r[0].reference;"
         u" r[0][0] = a; r[1][0] = b; a = null; b = null;",
         "[null, null]"},
        {"releases its owner's sibling", back,
         u"r = [[0], [[1], [2]], 3]; T t; t.back = r[1].reference; r[0][0] = t; t = null;",
         "[[{\"back\": null, \"m\": 1}], null, 3]"},
        {"releases a member that holds another instance", counted,
         u"r = [[0], 0, 0]; C a; C b; a.count = r[0].reference; b.count = r[0].reference; b.m = [1, 2];"
         u" a.m = b; r[1] = a; r[2] = b; a = null; b = null;",
         "[[2], {\"count\": null, \"m\": null}, {\"count\": null, \"m\": [1, 2]}]"},
        {"each instance once, also held twice", counted,
         u"r = [[0], 0, 0, 0]; C a; C b; a.count = r[0].reference; b.count = r[0].reference;"
         u" r[1] = a; r[2] = b; r[3] = a; a = null; b = null;",
         "[[2], {\"count\": null}, {\"count\": null, \"m\": null}, {\"count\": null, \"m\": null}]"},
        {"puts another instance into what is handed over",
         u"variable D { variable n; ~D() { this.n = 9; } }\n"
         u"variable T { variable back; ~T() { D d; this.back[0] = d; } }",
         u"r = [[0], 0]; T t; t.back = r[0].reference; r[1] = t; t = null;", "[[{\"n\": 9}], {\"back\": null}]"},
        // Handed back through a by-reference input (p, shown instead of r), or reaching it.
        {"by-reference input releases its own owner", back,
         u"p = [[0, [5, 6]]]; T t; t.back = p[0].reference; p[0][0] = t; t = null; r = 1;", "[null]"},
        {"output releases part of a by-reference input", back,
         u"p = [[1], [2]]; T t; t.back = p[1].reference; r = [t]; t = null;", "[[1], null]"},
    };
    for (const auto& c : cases) {
        CWendal w;
        const bool input = std::string(c.what).find("by-reference input") != std::string::npos;
        const std::u16string source = std::u16string(c.declarations) +
                                      (input ? u"\nmain(variable & p : variable r) {\n" : u"\nmain(: variable r) {\n") +
                                      c.body + u"\n}\n";
        std::vector<TVariable> inputs(input ? 1 : 0), outputs(1);
        const uint32_t status = hostrun::Run(w, source, u"main", inputs, outputs);
        TVariable& shownValue = input ? inputs[0] : outputs[0];
        const std::string shown =
            status ? "error " + ErrorOf(w).substr(0, ErrorOf(w).find(':')) : Ascii(shownValue.ToString(16).WString(0u));
        EXPECT_EQ(shown, c.expected) << c.what;
    }
}

// Assignments and selectors that would lose or misname data: a structure assigned into its own
// element keeps its content; a reference to a value that has no place of its own (a literal, a
// selector's result) is refused; a write through an output whose value went in the callee is a
// null reference.
TEST(References, AssignmentsAndSelectorsOfTemporaries) {
    const BodyCase cases[] = {
        {"structure into its own element", u"", u"variable a = [[1], 2]; a[0] = a; r = a.ToString(16);",
         "[[[1], 2], 2]"},
        {"structure into its own deeper element", u"", u"variable a = [[[1]], 2]; a[0][0] = a; r = a.ToString(16);",
         "[[[[[1]], 2]], 2]"},
        {"reference of a literal", u"", u"variable k = (1).reference; variable x = 2; r = k;", "error 41"},
        {"reference of a length", u"", u"variable s = \"abc\"; variable k = s.length.reference; r = k;", "error 41"},
        {"reference of a label", u"", u"variable a; a.x = 1; variable k = a.x.label.reference; r = k;", "error 41"},
        {"reference of a variable", u"", u"variable s = 4; variable k = s.reference; k = 5; r = s;", "5"},
        {"output through a reference whose value went", u"f(variable & p : variable o) { p = null; o = 1; }",
         u"variable a = [[1]]; variable k = a[0].reference; f(a : k); r = 1;", "error 41"},
    };
    ExpectBodies(cases);
}

// What the host holds after a run: references into the engine's values go dead with them, and
// references inside values handed back stay sound after the engine is gone.
TEST(References, HandedBackToTheHost) {
    struct Case {
        const char* what;
        const char16_t* source;
        bool byReference; // main takes its input by reference
    } cases[] = {
        {"output referring into the frame", u"main(: variable r) { variable a = [[1]]; r = [0]; r[0] = a[0].reference; }",
         false},
        {"output referring to a freed element",
         u"main(: variable r) { variable a = [[1]]; r = [0]; r[0] = a[0].reference; a = null; }", false},
        {"output referring to itself", u"main(: variable r) { r = [[1], 0]; r[1] = r[0].reference; }", false},
        {"by-reference input left referring to a local of a failed run",
         u"main(variable & p : variable r) { Integer x = 6; p = x.reference; p.Missing(); }", true},
        {"by-reference input referring to a freed element",
         u"main(variable & p : variable r) { variable a = [[1]]; p.q = a[0].reference; a = null; }", true},
    };
    for (const Case& c : cases) {
        std::vector<TVariable> inputs(c.byReference ? 1 : 0), outputs(1);
        {
            auto w = std::make_unique<CWendal>();
            hostrun::Run(*w, c.source, u"main", inputs, outputs);
        } // the engine and every value it owned are gone
        for (TVariable* v : {inputs.empty() ? nullptr : &inputs[0], &outputs[0]}) {
            if (!v) continue;
            // Every REFERENCE reachable from what the host holds names a live value or none.
            std::vector<TVariable*> pending{v};
            int seen = 0;
            while (!pending.empty() && ++seen < 100) {
                TVariable* x = pending.back();
                pending.pop_back();
                if (x->type == TVariable::REFERENCE) {
                    if (TVariable* target = x->Reference()) pending.push_back(target);
                    continue;
                }
                EXPECT_LE(x->type & 63u, 14u) << c.what; // reads the value: freed memory faults here
                if ((x->type & 63) == TVariable::STRUCTURE)
                    for (long long i = x->FirstIndex(); i < x->length; i = x->NextIndex(i)) pending.push_back(&(*x)[i]);
            }
        }
    }
}

} // namespace references_test
