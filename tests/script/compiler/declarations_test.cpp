// Declarations: variable types (ids, states, bases, members, constants, nested types, the
// initialiser's and the default constructor's code, comments), their errors, and host methods.
#include "compile_support.h"
#include "script/compiler/declarations.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/report.h"
#include "script/compiler/source.h"
#include "script/value/diagnostics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using namespace compile_test;

// Type ids as they appear in instruction words: OP_DECLARE is followed by INTEGER for an Integer
// member and by WSTRING for a WString member. An inputTypes entry carries the same id with flag
// bits added, as the host method test expects for a parameter with a default.
constexpr uint32_t INTEGER = 2, WSTRING = 5;

// Adds lookups to SourceScript, so that a test compiles a source first and then compares the
// resources left in the engine. Type, Method and Code search only the state that Compile left
// behind. Member goes the other way and builds the operand words the compiler is expected to have
// written.
struct DeclScript : SourceScript {
    // Gives null both for an unknown name and for a name that belongs to something other than a
    // type, so a test asserts the result before it reads fields. A nested type is found here under
    // its full name, such as O::I.
    DefinedVariableResource* Type(const char16_t* name) {
        ScriptResource* r = FindName(engine.names, name);
        return r && IsTypeResource(r) ? static_cast<DefinedVariableResource*>(r) : nullptr;
    }
    // The cast isn't checked against the resource's kind, so the id must be one that a type holds
    // as its initialiser, constructor or destructor.
    MethodResource* Method(uint32_t id) { return static_cast<MethodResource*>(FindResource(&engine, id)); }
    // Copies the code of the first signature. The result is empty when the method is missing and
    // also when it has no signatures, so a test that means "no code at all" checks the signatures
    // pointer itself instead of comparing with an empty list.
    Words Code(uint32_t methodId) {
        const MethodResource* m = Method(methodId);
        if (!m || !m->signatures) return {};
        return Words(m->signatures->code, m->signatures->code + m->signatures->codeCount);
    }
    // The operand of a member path this.name[.name ...], as member declarations produce it.
    Words Member(std::initializer_list<const char16_t*> names) {
        // Step kinds and step data are gathered in two lists because AppendPathOperand takes them
        // apart. A label step adds one entry to the first and two to the second: this.b.c gives 2
        // steps and 4 data words.
        std::vector<uint32_t> steps, data;
        for (const char16_t* name : names) {
            // A label step holds the address of the pooled text, not its characters. The expected
            // words therefore match only when the name comes from the pool of the same engine that
            // compiled the source.
            const uint64_t address = reinterpret_cast<uintptr_t>(PoolWStringLiteral(&engine, name));
            steps.push_back(STEP_LABEL);
            // The low half comes first: an address of 0x00007F1234567890 gives the words
            // 0x34567890 and 0x00007F12.
            data.push_back(static_cast<uint32_t>(address));
            data.push_back(static_cast<uint32_t>(address >> 32));
        }
        std::basic_string<uint32_t> out;
        AppendPathOperand(&out, OPERAND_THIS, true, steps.data(), steps.size(), data.data(), data.size());
        return Words(out.begin(), out.end());
    }
    Words Member(const char16_t* name) { return Member({name}); }
};

// The left side is taken by value and extended, so a chain of + builds one expected listing from
// pieces without changing any named piece, such as bc, that a test uses again.
Words operator+(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Declarations, EmptyTypeIdsStateCommentAndDefaultConstructor) {
    DeclScript script;
    ASSERT_EQ(script.Compile(u"// the first\r\npublic variable A { }\r\nvariable B { }\r\n"), 0u)
        << Narrow(ErrorText(script.engine));
    DefinedVariableResource* a = script.Type(u"A");
    DefinedVariableResource* b = script.Type(u"B");
    ASSERT_TRUE(a && b);
    // Type ids are 64 apart and handed out in the order in which the types are first met: A gets
    // 78 and B gets 78 + 64 = 142. Other tests here rely on the same step.
    EXPECT_EQ(a->Id(), 78u);
    EXPECT_EQ(b->Id(), 142u);
    EXPECT_EQ(a->state, STATE_PUBLIC);
    EXPECT_EQ(b->state, STATE_NOT_PUBLIC);
    ASSERT_NE(a->comment, nullptr);
    // The stored comment keeps its slashes but not the line end: the carriage return and line feed
    // after "the first" are not part of it.
    EXPECT_EQ(std::u16string(a->comment), u"// the first");
    // The comment belongs to the declaration that follows it and isn't carried on to B.
    EXPECT_EQ(b->comment, nullptr);
    // Zero stands for no base type.
    EXPECT_EQ(a->baseTypeId, 0u);
    // No members: the initialiser has no code; the default constructor is the 7 words.
    EXPECT_EQ(script.Method(a->initializerId)->signatures, nullptr);
    // The constructor refers to the initialiser by id and calls it even though that method has no
    // signatures here. An initialiser without code must therefore be a valid target for the call.
    EXPECT_EQ(script.Code(a->constructorId),
              (Words{OP_CONSTRUCT_THIS, a->Id(), OP_CALL_INITIALIZER, 0, a->initializerId, 0, OPERAND_THIS}));
    const MethodSignature* ctor = script.Method(a->constructorId)->signatures;
    EXPECT_EQ(ctor->flags, 0u); // not listed among the type's methods
    EXPECT_EQ(ctor->ownerTypeId, a->Id());
    // The default constructor is entered among the members under the type's own name, so looking
    // up A inside A must lead to the very resource that constructorId names.
    EXPECT_EQ(FindName(a->members, u"A"), script.Method(a->constructorId));
}

// A base used before its declaration is made by name and completed in place; the initialiser
// calls the base's initialiser, declares the typed members and constructs members of user types.
TEST(Declarations, BaseTypeMembersAndInitialiserCode) {
    DeclScript script;
    ASSERT_EQ(script.Compile(u"variable D extends B {\n"
                             u"  Integer a, b.c;\n"
                             u"  variable untyped;\n"
                             u"  B inner;\n"
                             u"}\n"
                             u"public variable B { WString w; }\n"),
              0u)
        << Narrow(ErrorText(script.engine));
    DefinedVariableResource* d = script.Type(u"D");
    DefinedVariableResource* b = script.Type(u"B");
    ASSERT_TRUE(d && b);
    EXPECT_EQ(b->Id(), 142u); // made by the extends clause, completed by its declaration
    // The extends clause says nothing about the state, so STATE_PUBLIC can only come from the
    // later declaration. This shows that the declaration filled in the record already made, while
    // the id stayed 142.
    EXPECT_EQ(b->state, STATE_PUBLIC);
    EXPECT_EQ(d->baseTypeId, b->Id());
    // A dotted member is one path of two steps from this. It gets a single OP_DECLARE for b.c, and
    // no instruction declares b on its own.
    const Words bc = script.Member({u"b", u"c"});
    // The order matters: the base initialiser runs first, then the members follow in source order.
    // The member "variable untyped" has no type and leaves no words. A member of type B takes two
    // instructions, OP_DECLARE with B's id and then a call of B's constructor on the same path.
    const Words expected = Words{OP_CALL_INITIALIZER, 0, b->initializerId, 0, OPERAND_THIS} +
                           Words{OP_DECLARE, INTEGER} + script.Member(u"a") + Words{OP_DECLARE, INTEGER} + bc +
                           Words{OP_DECLARE, b->Id()} + script.Member(u"inner") +
                           Words{OP_CALL_INITIALIZER, 0, b->constructorId, 0} + script.Member(u"inner");
    const Words code = script.Code(d->initializerId);
    EXPECT_EQ(code, expected);
    CheckJumps(code);
    const Words bInit = Words{OP_DECLARE, WSTRING} + script.Member(u"w");
    // B has no base, so its initialiser starts directly with the member and has no
    // OP_CALL_INITIALIZER in front.
    EXPECT_EQ(script.Code(b->initializerId), bInit);
    // With a user type as base, the seven words of a default constructor are followed by five
    // more, which call the base's constructor on the same object. The type's own initialiser has
    // already been called by then.
    EXPECT_EQ(script.Code(d->constructorId),
              (Words{OP_CONSTRUCT_THIS, d->Id(), OP_CALL_INITIALIZER, 0, d->initializerId, 0, OPERAND_THIS,
                     OP_CALL_BASE_CONSTRUCTOR, 0, b->constructorId, 0, OPERAND_THIS}));
}

TEST(Declarations, ConstantsKindsValuesAndComments) {
    DeclScript script;
    ASSERT_EQ(script.Compile(u"variable K {\n"
                             u"  public constant T = true;\n"
                             u"  constant D = 1.5;\n"
                             u"  // before I\n"
                             u"  public constant I = -5; // after I\n"
                             u"  constant H = 0x10;\n"
                             u"  constant L = 3000000000;\n"
                             u"  constant W = L\"wide\";\n"
                             u"  constant A = \"narrow\";\n"
                             u"  constant S = { \"x\" => 1 };\n"
                             u"  /* block */ constant N = 2;\n"
                             u"}\n"),
              0u)
        << Narrow(ErrorText(script.engine));
    DefinedVariableResource* k = script.Type(u"K");
    ASSERT_NE(k, nullptr);
    // Looks among K's members, not among the global names. The cast is unchecked, so the kind is
    // compared in the loop below before any value is read.
    auto constant = [&](const char16_t* name) { return static_cast<ConstantResource*>(FindName(k->members, name)); };
    // The literal decides the kind. 3000000000 is above 2147483647 and becomes a 64-bit constant,
    // while 0x10 and -5 stay 32-bit. The prefix L separates wide from narrow text, and braces give
    // a structure. The state is public only where the member itself says so.
    const struct {
        const char16_t* name;
        uint32_t kind, state;
    } cases[] = {
        {u"T", CONSTANT_BOOLEAN, STATE_PUBLIC},  {u"D", CONSTANT_DECIMAL, STATE_NOT_PUBLIC},
        {u"I", CONSTANT_INT32, STATE_PUBLIC},    {u"H", CONSTANT_INT32, STATE_NOT_PUBLIC},
        {u"L", CONSTANT_INT64, STATE_NOT_PUBLIC}, {u"W", CONSTANT_WSTRING, STATE_NOT_PUBLIC},
        {u"A", CONSTANT_ASTRING, STATE_NOT_PUBLIC}, {u"S", CONSTANT_STRUCTURE, STATE_NOT_PUBLIC},
        {u"N", CONSTANT_INT32, STATE_NOT_PUBLIC},
    };
    for (const auto& c : cases) {
        ConstantResource* r = constant(c.name);
        // An assertion and not an expectation, because the next lines read through the pointer.
        ASSERT_NE(r, nullptr) << Narrow(c.name);
        EXPECT_EQ(r->kind, c.kind) << Narrow(c.name);
        EXPECT_EQ(r->state, c.state) << Narrow(c.name);
        EXPECT_EQ(r->ownerId, k->Id()) << Narrow(c.name);
    }
    // Each value is read through the field that goes with the kind checked in the loop above.
    EXPECT_TRUE(constant(u"T")->value.boolean);
    EXPECT_EQ(constant(u"D")->value.decimal, 1.5);
    // The minus sign is part of the stored value: the constant holds -5 and not 5 with a negation
    // left for later.
    EXPECT_EQ(constant(u"I")->value.int32, -5);
    EXPECT_EQ(constant(u"H")->value.int32, 16);
    EXPECT_EQ(constant(u"L")->value.int64, 3000000000LL);
    // The text field has no character type of its own, so the kind decides the cast: char16_t for
    // CONSTANT_WSTRING here and char for CONSTANT_ASTRING on the next line.
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(constant(u"W")->value.text)), u"wide");
    EXPECT_STREQ(static_cast<const char*>(constant(u"A")->value.text), "narrow");
    // Only the presence of the structure's data is checked here, not its elements.
    EXPECT_NE(constant(u"S")->value.text, nullptr);
    // The line comment after I is I's (not H's); a block comment before a member is the member's.
    ASSERT_NE(constant(u"I")->constantComment, nullptr);
    EXPECT_EQ(std::u16string(constant(u"I")->constantComment), u"// after I");
    EXPECT_EQ(constant(u"H")->constantComment, nullptr);
    ASSERT_NE(constant(u"N")->constantComment, nullptr);
    EXPECT_EQ(std::u16string(constant(u"N")->constantComment), u"/* block */");
    // No member variables: no initialiser code.
    EXPECT_EQ(script.Method(k->initializerId)->signatures, nullptr);
}

// Nested types: entered under the full name and among the enclosing type's members; a name used
// as Outer::Inner before the declaration was a constant by use, which becomes the type id.
TEST(Declarations, NestedTypesAndNamesUsedBefore) {
    DeclScript script;
    ASSERT_EQ(script.Compile(u"f() { variable x = O::I; }\n"
                             u"public variable O {\n"
                             u"  variable I { Integer n; }\n"
                             u"  O::I member;\n"
                             u"  public O(Integer v) { }\n"
                             u"  get() { }\n"
                             u"  static make() { }\n"
                             u"  ~O() { }\n"
                             u"}\n"),
              0u)
        << Narrow(ErrorText(script.engine));
    DefinedVariableResource* o = script.Type(u"O");
    DefinedVariableResource* inner = script.Type(u"O::I");
    ASSERT_TRUE(o && inner);
    EXPECT_EQ(FindName(o->members, u"I"), inner);
    // The public state of O isn't passed on to the type nested in it.
    EXPECT_EQ(inner->state, STATE_NOT_PUBLIC);
    // The constant made by the use of O::I in f now holds the type id.
    const MethodResource* f = static_cast<MethodResource*>(FindName(script.engine.names, u"f"));
    ASSERT_NE(f, nullptr);
    bool found = false;
    for (uint32_t id = 1; id < static_cast<uint32_t>(script.engine.resourceCounter); ++id) {
        ScriptResource* r = FindResource(&script.engine, id);
        // The kind is part of the filter, so a constant that is still only a name by use isn't
        // counted, and found would stay false.
        if (r && r->name && std::u16string(r->name) == u"I" && r->kind == CONSTANT_INT32) {
            EXPECT_EQ(static_cast<ConstantResource*>(r)->value.int32, static_cast<int32_t>(inner->Id()));
            found = true;
        }
    }
    EXPECT_TRUE(found);
    // The written constructor stays (no default one); methods, static methods and the destructor.
    const MethodSignature* ctor = script.Method(o->constructorId)->signatures;
    ASSERT_NE(ctor, nullptr);
    EXPECT_EQ(ctor->inputCount, 1u);
    // The flags are masked, so this line requires the constructor and public bits and says nothing
    // about others.
    EXPECT_EQ(ctor->flags & (SIGNATURE_CONSTRUCTOR | SIGNATURE_PUBLIC), SIGNATURE_CONSTRUCTOR | SIGNATURE_PUBLIC);
    // The word static in the source is what separates the two kinds: get becomes a member method
    // and make a static one.
    EXPECT_EQ(FindName(o->members, u"get")->kind, RESOURCE_MEMBER_METHOD);
    EXPECT_EQ(FindName(o->members, u"make")->kind, RESOURCE_STATIC_METHOD);
    // A non-zero id means that the type has a destructor. It comes from ~O, whose name must match
    // the enclosing type; the error table below has ~B inside A refused.
    EXPECT_NE(o->destructorId, 0u);
    const Words init = Words{OP_DECLARE, inner->Id()} + script.Member(u"member") +
                       Words{OP_CALL_INITIALIZER, 0, inner->constructorId, 0} + script.Member(u"member");
    EXPECT_EQ(script.Code(o->initializerId), init);
}

TEST(Declarations, ExtendingStructureAndErrors) {
    {
        DeclScript script;
        ASSERT_EQ(script.Compile(u"variable S extends Structure { }\n"), 0u) << Narrow(ErrorText(script.engine));
        DefinedVariableResource* s = script.Type(u"S");
        // The extends clause accepts Structure, whose id is 14, whereas Integer as a base is
        // refused in the table below.
        EXPECT_EQ(s->baseTypeId, 14u);
        // Seven words are just the construction and the call of S's own initialiser. A base that
        // is a user type makes it twelve, as for D above.
        EXPECT_EQ(script.Code(s->constructorId).size(), 7u); // no base calls
    }
    const ErrorCase cases[] = {
        {u"variable A { }\nvariable A { }", SCRIPT_VARIABLE_REDEFINED, 2, 10},
        {u"f() { }\nvariable f { }", SCRIPT_CONSTANT_REDEFINED, 2, 10},
        {u"variable A extends Integer { }", SCRIPT_CONSTANT_REDEFINED, 1, 20},
        {u"variable A extends A { }", SCRIPT_CONSTANT_REDEFINED, 1, 20},
        {u"variable A extends B { }\nvariable B extends A { }", SCRIPT_CONSTANT_REDEFINED, 2, 20},
        {u"variable A ( }", SCRIPT_GENERIC_FAULT, 1, 12},
        {u"variable A {\n Integer a = 1; }", SCRIPT_ILLEGAL_TOKEN, 2, 12},
        {u"variable A {\n Integer a b; }", SCRIPT_ILLEGAL_TOKEN, 2, 12},
        {u"variable A {\n Integer 5; }", SCRIPT_ILLEGAL_TOKEN, 2, 10},
        {u"variable A {\n constant C = 1;\n constant C = 2; }", SCRIPT_CONSTANT_REDEFINED, 3, 11},
        {u"variable A {\n constant C = x; }", SCRIPT_GENERIC_FAULT, 2, 15},
        {u"variable A {\n constant C = 1 }", SCRIPT_ILLEGAL_TOKEN, 2, 17},
        {u"variable A {\n ~B() { } }", SCRIPT_ILLEGAL_TOKEN, 2, 3},
        {u"variable 9 { }", SCRIPT_ILLEGAL_TOKEN, 1, 10},
    };
    for (const ErrorCase& c : cases) {
        // Each row needs a new engine: most rows declare a type A, and a shared engine would
        // report it as redefined.
        DeclScript script;
        EXPECT_EQ(script.Compile(c.source), c.code) << Narrow(c.source);
        const std::string text = Narrow(ErrorText(script.engine));
        // For SCRIPT_GENERIC_FAULT only the returned code is compared; the line and character in
        // those rows are not looked at.
        if (c.code != SCRIPT_GENERIC_FAULT) {
            EXPECT_TRUE(PlacedAt(text, c.line, c.character)) << Narrow(c.source) << ": " << text;
        }
    }
    // Nested declarations are bounded.
    std::u16string deep;
    // The letter repeats after 26 levels, so Na stands at level 0 and again at level 26, but
    // inside a different type each time. No brace is ever closed.
    for (int i = 0; i < 100; ++i) deep += u"variable N" + std::u16string(1, u'a' + i % 26) + u" { ";
    DeclScript script;
    EXPECT_EQ(script.Compile(u"variable T { " + deep), SCRIPT_ILLEGAL_TOKEN);
}

TEST(Declarations, HostMethods) {
    DeclScript script;
    // Serves only as an address to recognise: it is handed in as the callback data and compared
    // later, and its value is not used.
    int host = 0;
    // Blanks around the double colon and before the parenthesis are accepted, and the method is
    // still found under the plain name ReportEvent.
    ASSERT_EQ(AddHostMethod(&script.engine, true, u"static System :: ReportEvent (WString s, Integer i = 0)", &host),
              0u)
        << Narrow(ErrorText(script.engine));
    ASSERT_EQ(AddHostMethod(&script.engine, false, u"public System::Other(Integer first, Integer second)", &host), 0u);
    // A name without a type in front goes into the global names, and null is accepted as callback.
    ASSERT_EQ(AddHostMethod(&script.engine, true, u"Global(Integer n)", nullptr), 0u);
    // One System record holds both methods.
    DefinedVariableResource* system = script.Type(u"System");
    ASSERT_NE(system, nullptr);
    int types = 0;
    // Walks the type ids in steps of 64 until the first gap. Two methods were declared for System,
    // so a count of 1 shows that the second declaration found the record made by the first.
    for (uint32_t id = FIRST_TYPE_ID; FindType(&script.engine, id); id += 64) ++types;
    EXPECT_EQ(types, 1);
    auto* report = static_cast<MethodResource*>(FindName(system->members, u"ReportEvent"));
    auto* other = static_cast<MethodResource*>(FindName(system->members, u"Other"));
    ASSERT_TRUE(report && other);
    EXPECT_EQ(report->kind, RESOURCE_STATIC_METHOD);
    const MethodSignature* r = report->signatures;
    EXPECT_EQ(r->hostCallback, &host);
    EXPECT_EQ(r->flags, SIGNATURE_PUBLIC | SIGNATURE_STATIC);
    EXPECT_EQ(r->inputCount, 2u);
    // The default value turns into a flag on the parameter's type word. The value 0 itself isn't
    // kept as code, as the null code pointer below shows.
    EXPECT_EQ(r->inputTypes[1], INTEGER | PARAMETER_OPTIONAL);
    // One frame word for each of the two inputs; the declaration has no output to add.
    EXPECT_EQ(r->frameSize, 2u);
    EXPECT_EQ(r->code, nullptr);
    EXPECT_EQ(r->parameterNames, nullptr);
    EXPECT_EQ(r->ownerTypeId, system->Id());
    const MethodSignature* o = other->signatures;
    // Whether the method is public comes from the bool argument, not from the word in the text:
    // Other says public but was added with false, while ReportEvent lacks the word and is public
    // through true.
    EXPECT_EQ(o->flags, SIGNATURE_NOT_PUBLIC);
    ASSERT_NE(o->parameterNames, nullptr); // "public" keeps the names
    // The names lie one after another, each ended by a zero: 5 + 1 for first and 6 + 1 for second
    // make the 13 units compared.
    EXPECT_EQ(std::memcmp(o->parameterNames, u"first\0second", 13 * sizeof(char16_t)), 0);
    EXPECT_EQ(FindName(script.engine.names, u"Global")->kind, RESOURCE_STATIC_METHOD);
    // Errors.
    const struct {
        const char16_t* text;
        uint32_t code;
    } errors[] = {
        {u"System::9x()", SCRIPT_ILLEGAL_TOKEN},
        {u"Global::X()", SCRIPT_CONSTANT_REDEFINED}, // a method is no namespace
        {u"3()", SCRIPT_ILLEGAL_TOKEN},
        {u"System::Other", 0x1001},
    };
    // Gives the engine a type V with a constant C, which the check after the loop needs: a method
    // V::C must be refused because that member name is taken.
    ASSERT_EQ(script.Compile(u"variable V { constant C = 1; }"), 0u);
    for (const auto& e : errors)
        EXPECT_EQ(AddHostMethod(&script.engine, false, e.text, &host), e.code) << Narrow(e.text);
    EXPECT_EQ(AddHostMethod(&script.engine, false, u"V::C()", &host), SCRIPT_CONSTANT_REDEFINED);
    EXPECT_EQ(std::u16string(script.engine.sourceName), u"Source String");
}

} // namespace
