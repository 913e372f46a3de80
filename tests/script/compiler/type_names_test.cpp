// Type names and structure literals: the built-in names, names of variable and native types,
// creation of types with their constructor and initialiser, and the rewriting of structure
// literals into notation text, with and without a code block.
#include "script/compiler/code_block.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/report.h"
#include "script/compiler/type_names.h"
#include "script/value/diagnostics.h"
#include "script/formats/format_support.h"
#include "script/value/notation.h"
#include "script/value/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The tests resolve type names against a new engine and translate structure literals into compact
// notation text, comparing ids, text, status and emitted code. Translate runs the literal
// translator from a source string and takes over the text it returns; without a block and context
// it accepts constants, and with them elements that need code go to FakeCompile, which stands in
// for the expression compiler. Translated texts are also parsed again, so that the writer and the
// notation reader are held to the same format. Narrow makes wide text printable in failure
// messages, with a question mark for each unit outside ASCII.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

// Covers lookup with and without creation. Without it an unknown name yields TYPE_NAME_UNKNOWN and
// leaves the engine untouched; with it the type is made together with its methods, and a later
// call finds the same one.
TEST(TypeNames, BuiltInNamesAndTypes) {
    ScriptEngine engine;
    const struct {
        const char16_t* name;
        int32_t word;
    } builtIn[] = {{u"variable", 0}, {u"Boolean", 1}, {u"Integer", 2},   {u"Decimal", 3},    {u"AString", 4},
                   {u"WString", 5},  {u"BString", 6}, {u"Date", 7},      {u"UTCTime", 8},    {u"OSHandle", 9},
                   {u"Reference", 10}, {u"Pointer", 11}, {u"Structure", 14}};
    for (const auto& t : builtIn) EXPECT_EQ(ResolveTypeName(&engine, t.name, false), t.word) << Narrow(t.name);
    // The table is case-sensitive: other spellings are names.
    EXPECT_EQ(ResolveTypeName(&engine, u"integer", false), TYPE_NAME_UNKNOWN);
    // The whole string is compared, so a trailing blank makes it a different name; callers have to
    // trim first.
    EXPECT_EQ(ResolveTypeName(&engine, u"Integer ", false), TYPE_NAME_UNKNOWN);
    // The failed lookups above must not have left a half-made type behind.
    EXPECT_EQ(engine.types, nullptr);

    // Creation: a type known by name only, with its constructor and initialiser.
    const int32_t id = ResolveTypeName(&engine, u"Shapes::Circle", true);
    // Type ids step by 64 and keep 14, the word of Structure, in their low six bits: 78 is 64 +
    // 14, the next is 128 + 14 = 142 and the one after that 192 + 14 = 206.
    ASSERT_EQ(id, 78);
    DefinedVariableResource* circle = FindType(&engine, 78);
    ASSERT_NE(circle, nullptr);
    EXPECT_EQ(circle->state, STATE_BY_NAME);
    // The type is registered under its full qualified name, while its constructor below carries
    // just the last part, Circle.
    EXPECT_EQ(FindName(engine.names, u"Shapes::Circle"), circle);
    ScriptResource* constructor = FindResource(&engine, circle->constructorId);
    ScriptResource* initializer = FindResource(&engine, circle->initializerId);
    ASSERT_NE(constructor, nullptr);
    ASSERT_NE(initializer, nullptr);
    EXPECT_EQ(std::u16string(constructor->name), u"Circle");
    // The initialiser has no name, so it is reached through the id kept in the type.
    EXPECT_EQ(initializer->name, nullptr);
    EXPECT_EQ(constructor->kind, RESOURCE_MEMBER_METHOD);
    // The owner id leads from the method back to its type, and the member table leads from the
    // type to the method.
    EXPECT_EQ(static_cast<MethodResource*>(constructor)->ownerId, 78u);
    EXPECT_EQ(FindName(circle->members, u"Circle"), constructor);
    EXPECT_EQ(ResolveTypeName(&engine, u"Shapes::Circle", false), 78);
    EXPECT_EQ(ResolveTypeName(&engine, u"Shapes::Circle", true), 78);
    // One type, one constructor and one initialiser; a higher count would mean that resolving the
    // name again had created something.
    EXPECT_EQ(engine.resourceCounter, 3); // no second constructor

    // A type declared without methods gets them when resolved with creation.
    DefinedVariableResource* bare = nullptr;
    ASSERT_EQ(NewVariableType(&engine, u"Bare", &bare), 0u);
    ASSERT_EQ(AddName(&engine.names, bare->name, bare), 0u);
    // A lookup without creation reports the id but adds no methods, so the constructor id is still
    // 0 here.
    EXPECT_EQ(ResolveTypeName(&engine, u"Bare", false), 142);
    EXPECT_EQ(bare->constructorId, 0u);
    // The id must stay 142 when the methods are added, since code that was already compiled may
    // contain it.
    EXPECT_EQ(ResolveTypeName(&engine, u"Bare", true), 142);
    EXPECT_NE(bare->constructorId, 0u);

    // A name that is not a type.
    MethodResource* method = nullptr;
    ASSERT_EQ(NewMethodResource(&engine, u"Run", RESOURCE_STATIC_METHOD, 0, &method), 0u);
    ASSERT_EQ(AddName(&engine.names, method->name, method), 0u);
    // Creation must not replace a method that already has the name; the caller gets an error value
    // of its own instead of an id.
    EXPECT_EQ(ResolveTypeName(&engine, u"Run", true), TYPE_NAME_NOT_A_TYPE);

    // Native types stand as types too, and get no script constructor.
    NativeTypeResource* native = new NativeTypeResource(&engine.types, 206);
    native->name = InternLabel(&engine.labels, u"CQuarnix");
    ASSERT_EQ(AddName(&engine.names, native->name, native), 0u);
    EXPECT_EQ(ResolveTypeName(&engine, u"CQuarnix", false), 206);
    EXPECT_EQ(ResolveTypeName(&engine, u"CQuarnix", true), 206);
    // Asking for creation makes no difference for a native type, which is what the 0 shows after
    // the second lookup.
    EXPECT_EQ(native->constructorId, 0u);
}

// ---------------------------------------------------------------------------------------------
// Structure literals.

struct Translated {
    uint32_t status;
    std::u16string text;
    size_t endOffset;
};

// Failures are reported with a place in the source, so the engine gets the source start first. The
// returned text is copied and freed here; on failure a null text becomes an empty string and a
// null end becomes offset 0, which lets the error cases compare with the same code.
Translated Translate(ScriptEngine* engine, const std::u16string& source, CodeBlock* block = nullptr,
                     const ExpressionContext* context = nullptr) {
    engine->sourceName = u"literal.wd";
    engine->sourceStart = source.data();
    // Passed by address, so the translator may move it; the end offset is therefore measured from
    // source.data() and not from this variable.
    const char16_t* position = source.data();
    const char16_t* end = nullptr;
    char16_t* text = nullptr;
    const uint32_t status = TranslateStructureLiteral(engine, block, context, &position, source.data() + source.size(),
                                                      &end, &text);
    Translated t{status, text ? std::u16string(text) : std::u16string(), end ? size_t(end - source.data()) : 0};
    // The translator allocates the text with new[] and leaves it to the caller.
    delete[] text;
    if (status) {
        // The returned status and the error recorded in the engine must agree.
        EXPECT_EQ(LastErrorCode(engine), status);
    }
    return t;
}

// Shows what is normalised and what is kept. Blanks and comments go, TRUE becomes true, 0x10
// becomes 16, 'a' becomes 97 and the prefix L becomes u. Constant names stay names, because they
// are looked up when the text is read and not during translation. A trailing or missing comma is
// an illegal token, and a bracket closed by the wrong kind ends as end of text.
TEST(StructureLiterals, ConstantLiterals) {
    const struct {
        std::u16string source;
        uint32_t status;
        std::u16string text;
    } cases[] = {
        {u"{ \"a\" => 1, 2 => TRUE, \"b\"/3 => 0x10 }", 0, u"{\"a\"=>1,2=>true,\"b\"/3=>16}"},
        {u"[1.5e3]", SCRIPT_ILLEGAL_TOKEN, u""},
        {u"[1, -2, 3.25, -0.5, false, 'a', D738000, T133000000000000000]", 0,
         u"[1,-2,3.25,-0.5,false,97,D738000,T133000000000000000]"},
        {u"  /* c */ [ [1, [2]], {\"x\" => [ ]} ] ;", 0, u"[[1,[2]],{\"x\"=>[]}]"},
        {u"{ [1, 2], \"k\" => {\"in\" => 1} }", 0, u"{[1,2],\"k\"=>{\"in\"=>1}}"},
        {u"[\"a\\\"b\\\\c\\n\", L\"w\", u\"\\x4142\"]", 0, u"[\"a\\\"b\\\\c\n\",u\"w\",u\"\u4142\"]"},
        {u"[\"caf\u00e9\", L\"caf\u00e9\"]", 0, u"[\"caf\u00e9\",u\"caf\u00e9\"]"},
        {u"{ CQuarnix::EXCLUSIVE => Limits :: MAX, name => 1 }", 0, u"{CQuarnix::EXCLUSIVE=>Limits::MAX,name=>1}"},
        {u"{ \"a,b\" => 1 }", 0, u"{\"a,b\"=>1}"},
        {u"[]", 0, u"[]"},
        {u"{}", 0, u"{}"},
        {u"[1,]", SCRIPT_ILLEGAL_TOKEN, u""},
        {u"[,1]", SCRIPT_ILLEGAL_TOKEN, u""},
        {u"[1 2]", SCRIPT_ILLEGAL_TOKEN, u""},
        {u"[1}", SCAN_END_OF_TEXT, u""},
        {u"[1, 2", SCAN_END_OF_TEXT, u""},
        {u"1, 2]", SCAN_END_OF_TEXT, u""},
        {u"[x + 1]", SCRIPT_ILLEGAL_TOKEN, u""}, // not constant
        {u"{ (1) => 2 }", SCRIPT_ILLEGAL_TOKEN, u""},
        {u"[\"a\\q\"]", SCAN_BAD_ESCAPE, u""},
    };
    for (const auto& c : cases) {
        // A new engine per case, so that the error recorded by one failing literal cannot be
        // mistaken for that of the next.
        ScriptEngine engine;
        const Translated t = Translate(&engine, c.source);
        ASSERT_EQ(t.status, c.status) << Narrow(c.source);
        EXPECT_EQ(t.text, c.text) << Narrow(c.source) << " -> " << Narrow(t.text);
    }
    ScriptEngine engine;
    // Translation stops behind the outermost bracket and ignores the rest: the literal covers
    // offsets 1 to 11 after one leading blank, so the end is 12.
    EXPECT_EQ(Translate(&engine, u" [1, [2, 3]] + x").endOffset, 12u);
}

// A literal read back through the notation reader (as the interpreter reads it) gives the
// structure the source describes: keys, every scalar form, 8-bit text as UTF-8, constants.
TEST(StructureLiterals, ReadBackThroughTheNotationReader) {
    // Shared by the cases because LIMIT and KEY have to be found in it when the text is read back.
    ScriptEngine engine;
    ConstantResource* constant = nullptr;
    ASSERT_EQ(NewConstantResource(&engine, u"LIMIT", 0, &constant), 0u);
    // Kind and value are set together after creation; the kind decides which member of the value
    // is read.
    constant->kind = CONSTANT_INT32;
    constant->value.int32 = -7;
    // Creating the constant does not make it findable; the reader looks it up in the engine's name
    // table.
    ASSERT_EQ(AddName(&engine.names, constant->name, constant), 0u);
    ASSERT_EQ(NewConstantResource(&engine, u"KEY", 0, &constant), 0u);
    constant->kind = CONSTANT_WSTRING;
    constant->value.text = u"k\u00e9y";
    ASSERT_EQ(AddName(&engine.names, constant->name, constant), 0u);
    const struct {
        std::u16string source;
        std::string notation; // the structure read back, in 8-bit notation
    } cases[] = {
        {u"{ \"a\" => 1, 2 => TRUE, \"b\"/3 => 0x10 }", "{\"a\"=>1,2=>true,\"b\"/3=>16}"},
        {u"[1, -2, 3.25, -0.5, false, 'a', D738000, T133000000000000000]",
         "[1,-2,3.25,-0.5,false,97,D738000,T133000000000000000]"},
        {u"[\"caf\u00e9\", L\"caf\u00e9\", \"q\\\"\\\\\"]", "[\"caf\xC3\xA9\",u\"caf\xC3\xA9\",\"q\\\"\\\\\"]"},
        {u"{ LIMIT => LIMIT, KEY => \"v\" }", "{-7=>-7,\"k\xC3\xA9y\"=>\"v\"}"},
        {u"{ [1, 2], \"k\" => {\"in\" => 1} }", "{[1,2],\"k\"=>{\"in\"=>1}}"},
    };
    for (const auto& c : cases) {
        const Translated t = Translate(&engine, c.source);
        ASSERT_EQ(t.status, 0u) << Narrow(c.source);
        TVariable read;
        char16_t* error = nullptr;
        // This parse needs the engine to turn LIMIT into -7 and KEY into its text, both as a key
        // and as a value.
        ASSERT_EQ(ParseNotationW(&engine, nullptr, nullptr, 0, t.text.c_str(), nullptr, nullptr, &read, &error), 0u)
            << Narrow(t.text) << " " << (error ? Narrow(error) : std::string());
        TVariable expected;
        const auto* n = reinterpret_cast<const unsigned char*>(c.notation.c_str());
        // The expectation holds plain values, so it is parsed without an engine.
        ASSERT_EQ(ParseNotation(nullptr, nullptr, nullptr, 0, n, nullptr, nullptr, &expected, nullptr), 0u);
        // Trees are compared, not texts, so differences in spelling do not matter while types,
        // keys and order do.
        EXPECT_TRUE(format_test::SameTree(read, expected)) << Narrow(c.source) << " -> " << read.AString(0u);
        // The variable was filled with the help of the engine and is released against it before
        // the next pass.
        ReleaseVariable(&engine, &read, false);
    }
}

// Checks that long output is not cut off, first with many elements and then with text that grows
// during translation.
TEST(StructureLiterals, TwoHundredElementsAndGrowth) {
    // 200 elements, labelled and plain: the text is built and checked element by element.
    std::u16string source = u"{";
    std::u16string expected = u"{";
    for (int i = 0; i < 200; ++i) {
        const std::string digits = std::to_string(i);
        const std::u16string d(digits.begin(), digits.end());
        // Odd elements get a key, such as "k7" => 7. Even ones are a single hexadecimal digit that
        // comes out in decimal: for i = 10 the source 0xa gives 10, and for i = 18 the source 0x2
        // gives 2.
        if (i % 2) {
            source += u"\"k" + d + u"\" => " + d;
            expected += u"\"k" + d + u"\"=>" + d;
        } else {
            const std::string value = std::to_string(i % 16);
            source += u"0x" + std::u16string(1, u"0123456789abcdef"[i % 16]);
            expected += std::u16string(value.begin(), value.end());
        }
        // The last element closes the brace instead of adding a comma, since a trailing comma is
        // an error.
        source += i + 1 < 200 ? u", " : u"}";
        expected += i + 1 < 200 ? u"," : u"}";
    }
    ScriptEngine engine;
    Translated t = Translate(&engine, source);
    ASSERT_EQ(t.status, 0u);
    EXPECT_EQ(t.text, expected);
    // Output longer than the sizing rule allows for: each hexadecimal number is written with two
    // units more than its source.
    std::u16string wide = u"[";
    std::u16string wideExpected = u"[";
    for (int i = 0; i < 100; ++i) {
        wide += u"0xFFFFFFFFFFFFFFF,";
        wideExpected += u"1152921504606846975,";
    }
    // A final plain element ends the list, because each repeated part already ends in a comma.
    wide += u"1]";
    wideExpected += u"1]";
    t = Translate(&engine, wide);
    ASSERT_EQ(t.status, 0u);
    EXPECT_EQ(t.text, wideExpected);
}

// The deepest permitted literal must pass, a slightly deeper one must fail, and 20000 levels must
// fail by way of the same check and not by using up the stack.
TEST(StructureLiterals, NestingIsBounded) {
    ScriptEngine engine;
    std::u16string ok = std::u16string(MAX_LITERAL_DEPTH, u'[') + u"1" + std::u16string(MAX_LITERAL_DEPTH, u']');
    EXPECT_EQ(Translate(&engine, ok).status, 0u);
    for (int depth : {MAX_LITERAL_DEPTH + 2, 20000}) {
        std::u16string deep = std::u16string(depth, u'[') + u"1" + std::u16string(depth, u']');
        EXPECT_EQ(Translate(&engine, deep).status, SCRIPT_ILLEGAL_TOKEN);
    }
}

// A stand-in expression compiler: "sN" is frame slot N, "this", "error", "null" the special
// operands, "p" a path at slot 5, anything else an ADD into a temporary.  It stops at ',' or a
// closing bracket at its own level, or at "=>".
uint32_t FakeCompile(ScriptEngine*, CodeBlock* block, void* data, const char16_t** position, const char16_t* end,
                     std::basic_string<uint32_t>* operand) {
    // Works on a copy, so the caller's position changes just once, at the end of the parse.
    const char16_t* p = *position;
    while (p < end && *p == u' ') ++p;
    const char16_t* start = p;
    int depth = 0;
    // Commas and brackets inside parentheses belong to the expression, so depth has to be 0 before
    // they stop the scan. Square brackets and braces are not counted, which is enough for the
    // operands used here.
    while (p < end && !(depth == 0 && (*p == u',' || *p == u']' || *p == u'}' || (*p == u'=' && p[1] == u'>')))) {
        if (*p == u'(') ++depth;
        if (*p == u')') --depth;
        ++p;
    }
    // Drops the blanks between the operand and its delimiter, since the comparisons below need the
    // exact text.
    const char16_t* last = p;
    while (last > start && last[-1] == u' ') --last;
    const std::u16string text(start, last);
    // Counts the calls through the context's data pointer, so the test can tell which elements
    // were left to the expression compiler.
    ++*static_cast<int*>(data);
    if (text == u"this") *operand = {OPERAND_THIS};
    else if (text == u"error") *operand = {OPERAND_ERROR};
    else if (text == u"null") *operand = {OPERAND_NULL};
    else if (text == u"p") {
        // Builds slot 5 with the constant index 3, whose 64 bits are passed as two words, low half
        // first; the listing shows it as @5[3].
        const uint32_t steps[] = {STEP_INDEX};
        const uint32_t index[] = {3, 0};
        // The path is appended, so words from an earlier operand have to go first.
        operand->clear();
        AppendPathOperand(operand, 5, false, steps, 1, index, 2);
    } else if (text.size() >= 2 && text[0] == u's') *operand = {static_cast<uint32_t>(std::stoi(std::string(text.begin() + 1, text.end())))};
    else {
        // Takes a new temporary from the block for the result, as a computed expression would,
        // which makes the allocation order visible in the translated text.
        const uint32_t temporary = AllocateTemporary(block, block, true);
        const uint32_t add[] = {OP_ADD, temporary, 0, 1};
        EmitWords(block, add, 4);
        *operand = {temporary};
    }
    *position = p;
    return 0;
}

TEST(StructureLiterals, ElementsCompiledIntoABlock) {
    ScriptEngine engine;
    CodeBlock block;
    InitCodeBlock(&block, false, nullptr);
    // Reserves slots 0 and 1 for s0 and s1 without declaring names, so the first temporary is 2.
    block.variableCount = 2;
    int calls = 0;
    // Ties together the compile function, its counter and the block that elements are resolved
    // against.
    const ExpressionContext context{FakeCompile, &calls, &block};
    const Translated t = Translate(&engine,
                                   u"{ s1 => \"x\", \"k\" => s0, \"t\" => this, \"e\" => error, \"n\" => null, "
                                   u"\"p\" => p, \"sum\" => a + b, \"lit\" => \"a\" + s0, 7 => [s1, 2], \"d\" => D5.x }",
                                   &block, &context);
    ASSERT_EQ(t.status, 0u) << Narrow(t.text);
    // The ten are s1, s0, this, error, null, p, a + b, "a" + s0, the s1 in the nested list and
    // D5.x. Plain literals such as "x" and 2 are translated without a call, and so are the keys.
    EXPECT_EQ(calls, 10);
    // this, error and the path go through temporaries 2, 3 and 4; "a + b" was computed into 5,
    // the string expression into 6, D5.x into 7; a single slot operand is written as it is.
    EXPECT_EQ(t.text, u"{@1=>\"x\",\"k\"=>@0,\"t\"=>@2,\"e\"=>@3,\"n\"=>@1073741821,\"p\"=>@4,\"sum\"=>@5,"
                      u"\"lit\"=>@6,7=>[@1,2],\"d\"=>@7}");
    uint32_t count = 0;
    uint32_t* code = JoinCodeChunks(&block, &count);
    std::string listing;
    EXPECT_EQ(ListCode(code, count, &listing), 0u);
    // The offsets show the sizes: an assignment from a one-word operand takes 3 words, the one
    // from the path 12 - 6 = 6, and an addition 4.
    EXPECT_EQ(listing,
              "0000 ASSIGN @2!, this\n"
              "0003 ASSIGN @3!, error\n"
              "0006 ASSIGN @4!, @5[3]\n"
              "0012 ADD @5!, @0, @1\n"
              "0016 ADD @6!, @0, @1\n"
              "0020 ADD @7!, @0, @1\n");
    // Slots 0 and 1 plus the six temporaries 2 to 7.
    EXPECT_EQ(block.frameSize, 8u);
    // The joined code is a separate array owned by the caller; freeing the block does not cover
    // it.
    delete[] code;
    FreeCodeBlock(&block);
}

} // namespace
