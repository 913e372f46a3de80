// Method definitions: signature fields (slots, in-out parameters, flags, frame size, defaults),
// overload clashes, the constructor preamble, comments and the error table.
#include "compile_support.h"
#include "script/compiler/methods.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/report.h"
#include "script/compiler/type_names.h"
#include "script/value/diagnostics.h"
#include "script/value/scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using namespace compile_test;

constexpr uint32_t INTEGER_TYPE = 2, STRING = 4, STRUCTURE = 14; // Integer, AString, Structure

// One engine; every source text stays alive as long as it (error positions point into them).
struct MethodScript {
    ScriptEngine engine;
    // A deque leaves its elements in place when it grows at the end. In a vector the strings could
    // move, and short ones take their characters with them, which would break the pointers held by
    // the engine.
    std::deque<std::u16string> texts;

    // Makes the new text the engine's current source and returns its start. End() refers to the
    // text kept last, so a start pointer must be used before the next Keep.
    const char16_t* Keep(const std::u16string& source) {
        texts.push_back(source);
        engine.sourceName = u"test.wd";
        engine.sourceStart = texts.back().c_str();
        return texts.back().c_str();
    }
    const char16_t* End() const { return texts.back().c_str() + texts.back().size(); }

    // Compiles a definition (the text from the method's name to its closing brace).
    uint32_t Define(const std::u16string& source, DefinedVariableResource* type = nullptr, bool isPublic = false,
                    bool isStatic = false, bool constructor = false, bool destructor = false, bool keepNames = false) {
        const char16_t* p = Keep(source);
        const char16_t *s = nullptr, *a = nullptr, *comment = nullptr;
        // Scanned only to fetch the comment in front of the method's name, which CompileMethod
        // takes as a separate argument. p itself is not moved, so the compiler still starts at the
        // beginning of the text.
        EXPECT_EQ(ScanTokenW(p, End(), &a, &s, &comment), 0u);
        const char16_t* out = nullptr;
        const uint32_t status =
            CompileMethod(&engine, type, isPublic, isStatic, constructor, destructor, keepNames, p, End(), &out, comment);
        // A successful compile has to stop right behind the closing brace. After an error the end
        // position is not looked at.
        if (status == 0) {
            EXPECT_EQ(out, End()) << Narrow(source);
        }
        return status;
    }

    // Looks in the type's members, or in the global names without a type. The cast is unchecked,
    // so the name has to belong to a method; a null result stays null.
    MethodResource* Method(const char16_t* name, DefinedVariableResource* type = nullptr) {
        return static_cast<MethodResource*>(FindName(type ? type->members : engine.names, name));
    }
};

// A method without code has a null pointer and a count of 0, which gives an empty list here.
Words CodeOf(const MethodSignature* s) {
    return Words(s->code, s->code + s->codeCount);
}
// A null array counts as empty whatever n is. This matters for inputSlots, which stays null for a
// signature without in-out parameters even when it has inputs.
Words ArrayOf(const uint32_t* a, size_t n) {
    return a ? Words(a, a + n) : Words{};
}
// Code words have 32 bits, so an address takes two of them, the low half first. Low and High give
// the halves that a test expects in the code.
uint32_t Low(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}
uint32_t High(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) >> 32);
}

// Follows the block's linked list in its own order, which the signature tests take as the order of
// the slots.
std::vector<std::u16string> Names(const CodeBlock& block) {
    std::vector<std::u16string> names;
    for (const VariableName* v = block.variableNames; v; v = v->next) names.emplace_back(v->name);
    return names;
}

// Parses a signature into a fresh block; the block's names and code are left for the caller.
struct Parsed {
    MethodScript script;
    CodeBlock block;
    MethodSignature* signature = nullptr;
    uint32_t status = 0;

    // Runs the signature parser alone, on text that starts at the opening parenthesis. The status
    // is kept for the test to check, and signature may be used only when it is 0.
    explicit Parsed(const std::u16string& text, bool keepNames = false) {
        InitCodeBlock(&block, true, nullptr);
        MethodResource* method = nullptr;
        EXPECT_EQ(NewMethodResource(&script.engine, u"m", RESOURCE_STATIC_METHOD, 0, &method), 0u);
        const char16_t* p = script.Keep(text);
        const char16_t* out = nullptr;
        status = ParseMethodSignature(&script.engine, method, &block, keepNames, false, p, script.End(), &out,
                                      &signature);
        if (status == 0) {
            EXPECT_EQ(out, script.End()) << Narrow(text);
        }
    }
    // The destructor's body runs before the members are destroyed, so the block is freed while the
    // engine is still there.
    ~Parsed() { FreeCodeBlock(&block); }
};

struct SlotCase {
    const char16_t* text;
    std::vector<std::u16string> names; // the block's names: slot order
    // Plain inputs get the first slots and the outputs follow; an input that is also an output
    // takes the output's slot. In (Integer a, Integer b : Integer c, Integer a) this puts b in 0,
    // c in 1 and a in 2, so inputSlots is {2, 0}.
    Words inputTypes, inputSlots, outputTypes;
    // Counts the inputs that are not outputs as well. A by-reference input still counts as plain:
    // with (Integer & a, Structure s = null : Structure s) the result is 1, for a.
    uint16_t plainInputCount;
    // 0x100 appears in the cases where at least one input is also an output. There inputSlots is
    // filled too, even if it merely says {0, 1}.
    uint32_t flags;
};

TEST(Methods, SignatureSlotsAndInOutParameters) {
    const SlotCase cases[] = {
        {u"()", {}, {}, {}, {}, 0, 0},
        {u"(Integer a, AString b : Integer r)", {u"a", u"b", u"r"}, {INTEGER_TYPE, STRING}, {}, {INTEGER_TYPE}, 2, 0},
        {u"(Integer a Integer b)", {u"a", u"b"}, {INTEGER_TYPE, INTEGER_TYPE}, {}, {}, 2, 0}, // the comma may be left out
        {u"(Integer a, Integer b : Integer a)", {u"b", u"a"}, {INTEGER_TYPE, INTEGER_TYPE}, {1, 0}, {INTEGER_TYPE}, 1, 0x100},
        {u"(Integer a, Integer b : Integer c, Integer a)", {u"b", u"c", u"a"}, {INTEGER_TYPE, INTEGER_TYPE}, {2, 0},
         {INTEGER_TYPE, INTEGER_TYPE}, 1, 0x100},
        {u"(Integer a, Integer b : Integer a, Integer b)", {u"a", u"b"}, {INTEGER_TYPE, INTEGER_TYPE}, {0, 1},
         {INTEGER_TYPE, INTEGER_TYPE}, 0, 0x100},
        {u"(Integer & a, Structure s = null : Structure s)", {u"a", u"s"},
         {INTEGER_TYPE | PARAMETER_BY_REFERENCE, STRUCTURE | PARAMETER_OPTIONAL}, {0, 1}, {STRUCTURE}, 1, 0x100},
        {u" ( Integer a : )", {u"a"}, {INTEGER_TYPE}, {}, {}, 1, 0},
    };
    for (const auto& c : cases) {
        Parsed p(c.text);
        ASSERT_EQ(p.status, 0u) << Narrow(c.text) << " " << Narrow(ErrorText(p.script.engine));
        const MethodSignature* s = p.signature;
        EXPECT_EQ(Names(p.block), c.names) << Narrow(c.text);
        // A name on both sides of the colon is one variable, so (Integer a, Integer b : Integer c,
        // Integer a) has four entries but three variables and a frame of three slots.
        EXPECT_EQ(p.block.variableCount, c.names.size());
        EXPECT_EQ(p.block.frameSize, c.names.size());
        EXPECT_EQ(ArrayOf(s->inputTypes, s->inputCount), c.inputTypes) << Narrow(c.text);
        EXPECT_EQ(ArrayOf(s->inputSlots, s->inputCount), c.inputSlots) << Narrow(c.text);
        EXPECT_EQ(ArrayOf(s->outputTypes, s->outputCount), c.outputTypes) << Narrow(c.text);
        EXPECT_EQ(s->plainInputCount, c.plainInputCount) << Narrow(c.text);
        EXPECT_EQ(s->flags, c.flags) << Narrow(c.text);
        // None of these signatures needs code. The default null marks its parameter as optional
        // but emits no instruction.
        EXPECT_TRUE(JoinedCode(p.block).empty());
    }
}

TEST(Methods, DefaultValues) {
    struct DefaultCase {
        const char16_t* text;
        // A default is an opcode, the slot and the value, with 64-bit values stored low word
        // first. An Integer that fits 32 bits uses 52, a larger one 53: 4294967296 is 2^32 and
        // becomes 0, 1, while -2147483649 becomes 0x7FFFFFFF, 0xFFFFFFFF.
        Words code;
    };
    const DefaultCase cases[] = {
        {u"(Boolean f = TRUE)", {51, 0, 1}},
        {u"(Boolean f = false)", {51, 0, 0}},
        {u"(Integer i = -5)", {52, 0, 0xFFFFFFFBu}},
        {u"(Integer i = 0x7FFFFFFF)", {52, 0, 0x7FFFFFFF}},
        {u"(Integer i = 'A')", {52, 0, 65}},
        {u"(Integer i = 4294967296)", {53, 0, 0, 1}},
        {u"(Integer i = -2147483649)", {53, 0, 0x7FFFFFFF, 0xFFFFFFFFu}},
        {u"(Decimal d = 1.5)", {55, 0, 0, 0x3FF80000}},
        {u"(Date d = D5)", {56, 0, 5}},
        {u"(variable v = null)", {}},
        // Defaults go to the input's slot, which an in-out parameter moves.
        {u"(Integer a = 1, Integer b = 2 : Integer a)", {52, 1, 1, 52, 0, 2}},
        {u"(Integer a, Integer b = 7, Integer c : Integer r)", {52, 1, 7}},
    };
    for (const auto& c : cases) {
        Parsed p(c.text);
        ASSERT_EQ(p.status, 0u) << Narrow(c.text) << " " << Narrow(ErrorText(p.script.engine));
        const Words code = JoinedCode(p.block);
        // The defaults are emitted in the order of the parameters, not of the slots: (Integer a =
        // 1, Integer b = 2 : Integer a) writes slot 1 before slot 0, because a has moved behind b.
        EXPECT_EQ(code, c.code) << Narrow(c.text);
        CheckJumps(code);
        // Reads as an implication: if the text gives a default to a parameter named a, the first
        // input must carry the optional mark.
        EXPECT_TRUE(p.signature->inputTypes[0] & PARAMETER_OPTIONAL || std::u16string(c.text).find(u"a =") ==
                                                                           std::u16string::npos)
            << Narrow(c.text);
    }
    // Pooled literals and named constants.
    Parsed p(u"(AString a = \"x\", WString w = L\"y\", WString u = u\"y\", Structure s = {\"a\" => 1}, "
             u"Structure t = [1, 2], Integer k = K, Integer n = ns::N)");
    ASSERT_EQ(p.status, 0u) << Narrow(ErrorText(p.script.engine));
    ScriptEngine* e = &p.script.engine;
    // Pooling an equal text again yields the address that the parser put into the code, so the
    // pointers can be compared directly. L"y" and u"y" share one pooled copy.
    const char* a = PoolAStringLiteral(e, "x");
    const char16_t* w = PoolWStringLiteral(e, u"y");
    // Neither K nor ns::N was declared. Using them as defaults has created both, which is why
    // their kind is CONSTANT_BY_USE.
    ScriptResource* k = FindName(e->names, u"K");
    ScriptResource* ns = FindName(e->names, u"ns");
    ASSERT_TRUE(k && ns);
    EXPECT_EQ(k->kind, CONSTANT_BY_USE);
    ScriptResource* n = FindName(static_cast<DefinedVariableResource*>(ns)->members, u"N");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->kind, CONSTANT_BY_USE);
    const Words code = JoinedCode(p.block);
    // Five pooled literals take four words each (opcode, slot, low half, high half) and two
    // constants take three (opcode, slot, id), 26 words in all. The structures therefore start at
    // words 12 and 16 and the constants at 20 and 23.
    ASSERT_EQ(code.size(), 4u * 5 + 3 * 2);
    EXPECT_EQ(Words(code.begin(), code.begin() + 12), (Words{58, 0, Low(a), High(a), 59, 1, Low(w), High(w), 59, 2,
                                                             Low(w), High(w)}));
    EXPECT_EQ(code[12], 61u);
    EXPECT_EQ(code[13], 3u);
    // Puts an address together again from the low word at the given index and the high word behind
    // it.
    const auto text = [&](size_t at) {
        return std::u16string(reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(code[at]) |
                                                                (static_cast<uintptr_t>(code[at + 1]) << 32)));
    };
    EXPECT_FALSE(text(14).empty());
    EXPECT_EQ(code[16], 61u);
    EXPECT_EQ(code[17], 4u);
    // Compares the characters, not the addresses: the two structure literals must have left
    // different texts in the pool.
    EXPECT_NE(text(18), text(14));
    EXPECT_EQ(Words(code.begin() + 20, code.end()), (Words{62, 5, k->Id(), 62, 6, n->Id()}));
}

TEST(Methods, KeptParameterNames) {
    Parsed p(u"(Integer alpha, AString b : Integer r)", true);
    ASSERT_EQ(p.status, 0u);
    // A zero ends each input's name, so the expected block is 5 + 1 + 1 + 1 = 8 units. The length
    // is passed on both sides because a constructor without it would stop after alpha.
    EXPECT_EQ(std::u16string(p.signature->parameterNames, 8), std::u16string(u"alpha\0b\0", 8));
    Parsed q(u"(Integer alpha)");
    EXPECT_EQ(q.signature->parameterNames, nullptr);
}

// Two definitions of one global method: do they clash?
TEST(Methods, OverloadClashTable) {
    struct ClashCase {
        const char16_t* first;
        const char16_t* second;
        // True when the types agree over the shorter list and the parameters beyond it are
        // optional, so that a call could mean either definition. (Integer a) clashes with (Integer
        // a, Integer b = 1) but not with (Integer a, Integer b).
        bool clash;
    };
    const ClashCase cases[] = {
        {u"(Integer a)", u"(Integer b)", true},
        {u"(Integer a)", u"(AString a)", false},
        {u"(Integer a)", u"(Integer a, Integer b = 1)", true},
        {u"(Integer a, Integer b = 1)", u"(Integer a)", true},
        {u"(Integer a)", u"(Integer a, Integer b)", false},
        {u"(Integer a, AString b = null)", u"(Integer a)", true},
        {u"()", u"(Integer a = 1, AString b = \"x\")", true},
        {u"()", u"()", true},
        {u"(Integer a)", u"(Integer & a)", true}, // the by-reference mark does not tell overloads apart
        {u"(Integer & a)", u"(Integer a)", true},
        {u"(Integer a : Integer r)", u"(Integer a)", true}, // outputs play no part
        {u"(Integer a = 1)", u"(Integer a)", true},
        {u"(Integer a, AString b)", u"(Integer a, Integer b)", false},
        {u"(T a)", u"(U a)", false},
        {u"(T a)", u"(T b)", true},
    };
    for (const auto& c : cases) {
        // The flag applies to the second definition only; the first one is not public in both
        // rounds. A clash is refused in the first round and replaces the old overload in the
        // second.
        for (bool isPublic : {false, true}) {
            MethodScript s;
            ASSERT_EQ(s.Define(std::u16string(u"f") + c.first + u" { }"), 0u);
            // The return in this body tells the two definitions apart later: its opcode 26 ends
            // the second one's code, while the first has an empty body.
            const uint32_t status = s.Define(std::u16string(u"f") + c.second + u" { return; }", nullptr, isPublic);
            const std::string what = Narrow(c.first) + " / " + Narrow(c.second);
            MethodResource* f = s.Method(u"f");
            size_t count = 0;
            for (MethodSignature* g = f->signatures; g; g = g->next) ++count;
            if (c.clash && !isPublic) {
                // A refused definition must not leave a half-made overload in the list, hence the
                // count of 1.
                EXPECT_EQ(status, static_cast<uint32_t>(SCRIPT_METHOD_REDEFINED)) << what;
                EXPECT_EQ(count, 1u) << what;
            } else {
                EXPECT_EQ(status, 0u) << what;
                EXPECT_EQ(count, c.clash ? 1u : 2u) << what;
                // A replaced overload holds the second definition.
                if (c.clash) {
                    EXPECT_EQ(CodeOf(f->signatures).back(), 26u) << what;
                }
            }
        }
    }
}

TEST(Methods, PublicRedefinitionKeepsTheOverloadsPlace) {
    MethodScript s;
    ASSERT_EQ(s.Define(u"f(Integer a) { }", nullptr, true), 0u);
    ASSERT_EQ(s.Define(u"f(AString a) { }", nullptr, true), 0u);
    MethodResource* f = s.Method(u"f");
    MethodSignature* first = f->signatures;
    MethodSignature* second = first->next;
    // Copied before the redefinition, so the retired overload can be compared with what it held
    // while it was in use.
    const std::vector<uint32_t> oldCode = CodeOf(first);
    // Clashes with the Integer overload because c is optional, and leaves the AString one alone.
    // It differs in input count, code and frame size, so a wrong mix of old and new fields would
    // show.
    ASSERT_EQ(s.Define(u"f(Integer b, Integer c = 3) { return; }", nullptr, true), 0u);
    // The new overload takes the old one's place in the list.
    MethodSignature* replaced = f->signatures;
    EXPECT_EQ(replaced->next, second);
    EXPECT_EQ(second->next, nullptr);
    EXPECT_EQ(replaced->inputCount, 2);
    // The default puts 3 into slot 1, which is c, and 26 is the return of the body.
    EXPECT_EQ(CodeOf(replaced), (Words{52, 1, 3, 26}));
    EXPECT_EQ(replaced->frameSize, 2u);
    // The old overload is kept whole (a run may be executing it) until the retired ones are freed.
    EXPECT_NE(replaced, first);
    EXPECT_EQ(s.engine.retiredSignatures, first);
    EXPECT_EQ(first->inputCount, 1);
    EXPECT_EQ(CodeOf(first), oldCode);
    // The pointer first must not be followed after this call, so the checks on the old overload
    // stand before it.
    ReleaseRetiredSignatures(&s.engine);
    EXPECT_EQ(s.engine.retiredSignatures, nullptr);
}

TEST(Methods, DefinitionsFieldsAndCode) {
    MethodScript s;
    // An empty body without defaults has no code; its frame still counts the parameters.
    ASSERT_EQ(s.Define(u"f(Integer a, Integer b : Integer r) { }"), 0u);
    const MethodSignature* f = s.Method(u"f")->signatures;
    EXPECT_EQ(f->code, nullptr);
    EXPECT_EQ(f->codeCount, 0u);
    // Two inputs and one output, though the body uses none of them.
    EXPECT_EQ(f->frameSize, 3u);
    EXPECT_EQ(f->flags, SIGNATURE_NOT_PUBLIC);
    EXPECT_EQ(f->ownerTypeId, 0u);
    EXPECT_EQ(s.Method(u"f")->kind, RESOURCE_STATIC_METHOD);
    // The body sees the parameters as locals; locals and temporaries follow them.
    ASSERT_EQ(s.Define(u"g(Integer a = 4 : Integer r) {\r\n  Integer x = a;\r\n  r = h(x) + 1;\r\n}", nullptr, true),
              0u);
    const MethodSignature* g = s.Method(u"g")->signatures;
    // The method h is not defined yet. The call in the body of g has entered its name, so it
    // already has an id.
    const uint32_t h = s.Method(u"h")->Id();
    // Slots are a = 0, r = 1, x = 2, with temporaries in 3 and 4. After the default and the
    // declaration of x comes the call (opcode 1): line word 2, counted from 0 at the method's
    // first line, then h, then 0x10001 for one input and one output. The value 1 is loaded into
    // slot 4, added to the result in slot 3, and the sum is assigned to r.
    EXPECT_EQ(CodeOf(g), (Words{52, 0, 4, 141, INTEGER_TYPE, T(2), 64, T(2), 0, 1, 2, h, 0x10001, 2, T(3), 39, T(4), 1,
                                100, T(3), T(4), 64, 1, 3}));
    // Parameters a and r, the local x and the two temporaries.
    EXPECT_EQ(g->frameSize, 5u);
    EXPECT_EQ(g->flags, SIGNATURE_PUBLIC);
    CheckJumps(CodeOf(g));
    // The line word of a call on the body's first line is 0.
    ASSERT_EQ(s.Define(u"k() { h(); }"), 0u);
    EXPECT_EQ(CodeOf(s.Method(u"k")->signatures), (Words{1, 0, h, 0}));
    // A method first met in a call gets its first signature from the definition.
    ASSERT_EQ(s.Method(u"h")->signatures, nullptr);
    ASSERT_EQ(s.Define(u"h(Integer x) { }"), 0u);
    EXPECT_NE(s.Method(u"h")->signatures, nullptr);
}

TEST(Methods, MembersStaticMethodsAndDestructors) {
    MethodScript s;
    const int32_t id = ResolveTypeName(&s.engine, u"Shape", true);
    DefinedVariableResource* shape = FindType(&s.engine, static_cast<uint32_t>(id));
    ASSERT_NE(shape, nullptr);
    // Compiles because a member method knows this; the static method further down is refused for
    // the same word.
    ASSERT_EQ(s.Define(u"area() { return this; }", shape, true), 0u);
    MethodResource* area = s.Method(u"area", shape);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->kind, RESOURCE_MEMBER_METHOD);
    EXPECT_EQ(area->ownerId, shape->Id());
    EXPECT_EQ(area->signatures->ownerTypeId, shape->Id());
    EXPECT_EQ(area->signatures->flags, SIGNATURE_PUBLIC);
    ASSERT_EQ(s.Define(u"make() { }", shape, false, true), 0u);
    EXPECT_EQ(s.Method(u"make", shape)->kind, RESOURCE_STATIC_METHOD);
    EXPECT_EQ(s.Method(u"make", shape)->signatures->flags, SIGNATURE_NOT_PUBLIC | SIGNATURE_STATIC);
    // In a static method `this` is no name.
    ASSERT_EQ(s.Define(u"make(Integer a) { this = 1; }", shape, false, true), static_cast<uint32_t>(SCRIPT_ILLEGAL_TOKEN));
    // A static definition of a member method's name, and the reverse.
    EXPECT_EQ(s.Define(u"area(Integer a) { }", shape, false, true), static_cast<uint32_t>(SCRIPT_CONSTANT_REDEFINED));
    EXPECT_EQ(s.Define(u"make(AString a) { }", shape), static_cast<uint32_t>(SCRIPT_CONSTANT_REDEFINED));
    // The destructor: unnamed, once per type, without parameters.
    ASSERT_EQ(s.Define(u"~Shape() { }", shape, false, false, false, true), 0u);
    // The destructor has no name to look up, so it can be reached only through the id stored in
    // its type.
    ASSERT_NE(shape->destructorId, 0u);
    auto* destructor = static_cast<MethodResource*>(FindResource(&s.engine, shape->destructorId));
    ASSERT_NE(destructor, nullptr);
    EXPECT_EQ(destructor->name, nullptr);
    EXPECT_EQ(destructor->kind, RESOURCE_MEMBER_METHOD);
    EXPECT_EQ(destructor->signatures->flags, SIGNATURE_NOT_PUBLIC | SIGNATURE_DESTRUCTOR);
    EXPECT_EQ(s.Define(u"~Shape() { }", shape, false, false, false, true), SCRIPT_GENERIC_FAULT);
    const int32_t other = ResolveTypeName(&s.engine, u"Other", true);
    DefinedVariableResource* o = FindType(&s.engine, static_cast<uint32_t>(other));
    // Uses a second type that has no destructor yet, so the parameter alone must cause the
    // refusal. On Shape the duplicate would be an error already.
    EXPECT_EQ(s.Define(u"~Other(Integer a) { }", o, false, false, false, true), SCRIPT_GENERIC_FAULT);
    // A global name that stands for something else: error -1 without a position.
    ConstantResource* constant = nullptr;
    ASSERT_EQ(NewConstantResource(&s.engine, u"K", 0, &constant), 0u);
    // Enters a constant under the global name K, so the definition that follows meets a name that
    // does not stand for a method.
    ASSERT_EQ(AddName(&s.engine.names, constant->name, constant), 0u);
    EXPECT_EQ(s.Define(u"K() { }"), SCRIPT_GENERIC_FAULT);
}

TEST(Methods, ConstructorPreamble) {
    MethodScript s;
    DefinedVariableResource* base = FindType(&s.engine, static_cast<uint32_t>(ResolveTypeName(&s.engine, u"ns::Base", true)));
    DefinedVariableResource* derived = FindType(&s.engine, static_cast<uint32_t>(ResolveTypeName(&s.engine, u"Derived", true)));
    ASSERT_TRUE(base && derived);
    // Set before any constructor is compiled, since the base decides whether a base call is
    // emitted and whether a calls clause is accepted.
    derived->baseTypeId = base->Id();
    // The ids of the initializer and of the base's constructor exist before either has been
    // defined, so the expected code can name them.
    const uint32_t type = derived->Id(), init = derived->initializerId, baseCtor = base->constructorId;
    struct PreambleCase {
        const char16_t* text;
        Words code;
    };
    // The order is parameter defaults, the word pair 142 and type, the base constructor's call
    // (12), the initializer's call (11) on this, then the body. Without a calls clause the base is
    // called without arguments. Base(x, 2) first loads 2 into temporary slot 1 and passes slots 0
    // and 1. The word explicit drops the base call but keeps the initializer.
    const PreambleCase cases[] = {
        {u"Derived() { }", {142, type, 12, 0, baseCtor, 0, OPERAND_THIS, 11, 0, init, 0, OPERAND_THIS}},
        {u"Derived(Integer x) calls Base(x, 2) { return; }",
         {142, type, 39, T(1), 2, 12, 0, baseCtor, 2, OPERAND_THIS, 0, T(1), 11, 0, init, 0, OPERAND_THIS, 26}},
        {u"Derived(AString x) calls explicit { }", {142, type, 11, 0, init, 0, OPERAND_THIS}},
        {u"Derived(Decimal x, Integer y = 2) { }",
         {52, 1, 2, 142, type, 12, 0, baseCtor, 0, OPERAND_THIS, 11, 0, init, 0, OPERAND_THIS}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(s.Define(c.text, derived, true, false, true), 0u) << Narrow(c.text) << Narrow(ErrorText(s.engine));
        const MethodResource* ctor = static_cast<MethodResource*>(FindResource(&s.engine, derived->constructorId));
        // New overloads go to the end of the list, so the last one belongs to the current case.
        // This needs parameter lists that do not clash: a public redefinition would take the old
        // place instead.
        const MethodSignature* last = ctor->signatures;
        while (last->next) last = last->next;
        EXPECT_EQ(CodeOf(last), c.code) << Narrow(c.text);
        EXPECT_EQ(last->flags, SIGNATURE_PUBLIC | SIGNATURE_CONSTRUCTOR);
        CheckJumps(CodeOf(last));
    }
    // A type without a base: no base call, and a calls clause is no clause there.
    const MethodResource* baseCtor_ = static_cast<MethodResource*>(FindResource(&s.engine, baseCtor));
    ASSERT_EQ(s.Define(u"Base() { }", base, false, false, true), 0u);
    EXPECT_EQ(CodeOf(baseCtor_->signatures), (Words{142, base->Id(), 11, 0, base->initializerId, 0, OPERAND_THIS}));
    EXPECT_EQ(s.Define(u"Base(Integer a) calls Base() { }", base, false, false, true),
              static_cast<uint32_t>(SCRIPT_ILLEGAL_TOKEN));
    EXPECT_EQ(s.Define(u"Derived(Decimal d) calls Other(d) { }", derived, true, false, true),
              static_cast<uint32_t>(SCRIPT_ILLEGAL_TOKEN));
    // The reported place is the name behind calls: Derived(Decimal d) fills characters 1 to 18,
    // calls 20 to 24, and Other starts at 26.
    EXPECT_NE(Narrow(ErrorText(s.engine)).find("char = 26"), std::string::npos) << Narrow(ErrorText(s.engine));
}

TEST(Methods, CommentsArePooledWithTheSignature) {
    MethodScript s;
    ASSERT_EQ(s.Define(u"// adds one\r\nf() { }"), 0u);
    ASSERT_EQ(s.Define(u"/* multi\r\n line */ g() { }"), 0u);
    ASSERT_EQ(s.Define(u"// adds one\nh() { }"), 0u);
    ASSERT_EQ(s.Define(u"k() { }"), 0u);
    const char16_t* f = s.Method(u"f")->signatures->comment;
    ASSERT_NE(f, nullptr);
    // The pooled comment keeps its slashes but not the line end behind it. A block comment keeps
    // the line breaks inside it.
    EXPECT_EQ(std::u16string(f), u"// adds one");
    EXPECT_EQ(std::u16string(s.Method(u"g")->signatures->comment), u"/* multi\r\n line */");
    // Compares addresses, not texts. The comments of f and h share a copy although one line ends
    // with \r\n and the other with \n.
    EXPECT_EQ(s.Method(u"h")->signatures->comment, f); // one pooled copy
    EXPECT_EQ(s.Method(u"k")->signatures->comment, nullptr);
}

TEST(Methods, ErrorTable) {
    // Line and character count from 1. The place is where the offending token starts: in f(Integer
    // a, Integer a) it is the second a at 22, not its type, and for an open string it is the
    // quote.
    const ErrorCase cases[] = {
        {u"f Integer a) { }", SCRIPT_ILLEGAL_METHOD_SYNTAX, 1, 3},
        {u"f(, Integer a) { }", SCRIPT_GENERIC_FAULT, 1, 3},
        {u"f(Integer a : , Integer b) { }", SCRIPT_GENERIC_FAULT, 1, 15},
        {u"f(Integer a : Integer b : Integer c) { }", SCRIPT_GENERIC_FAULT, 1, 25},
        {u"f(Integer a, Integer a) { }", SCRIPT_VARIABLE_REDEFINED, 1, 22},
        {u"f(: Integer b, Integer b) { }", SCRIPT_VARIABLE_REDEFINED, 1, 24},
        {u"f(1 a) { }", SCRIPT_ILLEGAL_TOKEN, 1, 3},
        {u"f(Integer 1) { }", SCRIPT_ILLEGAL_TOKEN, 1, 11},
        {u"f(Integer : r) { }", SCRIPT_ILLEGAL_TOKEN, 1, 11},
        {u"f(Integer a = +) { }", SCRIPT_ILLEGAL_TOKEN, 1, 15},
        {u"f(Integer a = g) { }\n", SCRIPT_ILLEGAL_TOKEN, 1, 15}, // g is a method (defined below)
        {u"f(Integer a) x { }", SCRIPT_ILLEGAL_TOKEN, 1, 14},
        {u"f(Integer a) { a = ; }", SCRIPT_INCOMPLETE_OPERATOR, 1, 15},
        {u"f(ns::\n1 a) { }", SCRIPT_ILLEGAL_TOKEN, 2, 1},
        {u"f(Integer a = \"open) { }", SCAN_END_OF_TEXT, 1, 15},
    };
    for (const auto& c : cases) {
        MethodScript s;
        // Gives the name g to a method before the case is compiled, so that the case with g as a
        // default value meets something that is not a constant.
        ASSERT_EQ(s.Define(u"g() { }"), 0u);
        EXPECT_EQ(s.Define(c.source), c.code) << Narrow(c.source);
        EXPECT_TRUE(PlacedAt(Narrow(ErrorText(s.engine)), c.line, c.character))
            << Narrow(c.source) << ": " << Narrow(ErrorText(s.engine));
    }
}

} // namespace
