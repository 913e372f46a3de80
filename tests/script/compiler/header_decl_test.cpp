// Native declarations from headers: layouts against the C++ compiler's own, the project's
// public headers against a golden listing, signatures and defaults, enumerations, typedefs,
// system headers, and the errors with their places in the header file.
#include "compile_support.h"
#include "script/compiler/compiled_file.h"
#include "script/compiler/header_decl.h"
#include "script/compiler/header_pre.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/report.h"
#include "script/compiler/source.h"
#include "script/compiler/type_names.h"

#include "packwell.h"
#include "quarnix.h"
#include "wendal.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

using namespace compile_test;

// Widens each byte to one code unit, so it is right for ASCII text only. It is used for paths and
// for the contents of the public headers.
std::u16string WideText(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::string SourceDir() {
    std::string file = __FILE__;
    // Keeps the last slash, so a file name can be appended directly. If __FILE__ has no slash,
    // rfind gives npos, npos + 1 wraps to 0, and the empty result makes the paths relative to the
    // working directory.
    return file.substr(0, file.rfind('/') + 1);
}

// Reads the bytes unchanged, without line end conversion. A file that can't be opened gives an
// empty string and no error, so a wrong path shows up later as missing types or as a listing that
// differs.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One engine with the lookups the tests need. Headers compiled one after another through the same
// object see each other's types, while a new object starts with none.
struct Headers {
    ScriptEngine engine;
    Headers() { engine.sourceName = u"test.h"; }
    // The end is passed as a pointer, so the text is bounded by its length and not by a
    // terminating zero.
    uint32_t Compile(const std::u16string& text) { return CompileHeader(&engine, text.data(), text.data() + text.size()); }
    // The assertion returns only from Ok. The test goes on after a failure, which is why later
    // lookups still check for null.
    void Ok(const std::u16string& text) {
        ASSERT_EQ(Compile(text), 0u) << Narrow(text) << "\n" << Narrow(ErrorText(engine));
    }
    // Gives null for a name that is known but isn't a native type, for example one that a script
    // has only mentioned so far.
    NativeTypeResource* Type(const char16_t* name) {
        ScriptResource* r = FindName(engine.names, name);
        return r && r->kind == RESOURCE_NATIVE_TYPE ? static_cast<NativeTypeResource*>(r) : nullptr;
    }
    // Walks the list of data members by short name. Methods, nested types and constants are not in
    // this list; they are looked up in the type's members tree.
    const NativeMember* Member(const NativeTypeResource* type, const char16_t* name) {
        for (const NativeMember* m = type->memberList; m; m = m->next)
            if (std::u16string(m->name) == name) return m;
        return nullptr;
    }
    // Finds a method in the members tree and gives its resource, which carries the overloads as a
    // chain of signatures. Any other kind of member under that name gives null.
    MethodResource* Method(const NativeTypeResource* type, const char16_t* name) {
        ScriptResource* r = FindName(type->members, name);
        return r && (r->kind == RESOURCE_MEMBER_METHOD || r->kind == RESOURCE_STATIC_METHOD)
                   ? static_cast<MethodResource*>(r)
                   : nullptr;
    }
    // The tree is a parameter because enumerators of a global enumeration are in the engine's
    // names, while those of an enumeration inside a class are in that class's members.
    const ConstantResource* Constant(WStrAVLTree* tree, const char16_t* name) {
        ScriptResource* r = FindName(tree, name);
        return r && r->kind == CONSTANT_INT32 ? static_cast<const ConstantResource*>(r) : nullptr;
    }
};

// ---- Layouts against the compiler ---------------------------------------------------------

// Declares the struct for the C++ compiler and keeps the same text for the header compiler.
#define NATIVE(name, ...)            \
    struct name __VA_ARGS__;         \
    constexpr char16_t name##Text[] = u"struct " #name " " #__VA_ARGS__ ";\n";

// The body is written once and used twice: as a real struct and, through #__VA_ARGS__, as the text
// for the header compiler. It is a variadic argument because commas in a body would otherwise
// split it. L1 needs padding on both sides of i: offsets 0, 4 and 8, and a size of 12.
NATIVE(L1, { char c; int i; char d; })
NATIVE(L2, { int a; void* p; })
NATIVE(L3, { unsigned short s; long long v; })
NATIVE(L4, { char c; long l; wchar_t w; char16_t u; double d; bool b; float f; short h; })
NATIVE(L5, { char c; struct { short s; char t; }; int x; })
NATIVE(L6, { char c; union { int i; long long v; }; char d; })
NATIVE(L7, { char tag; L1 inner; char after; L2* next; })
NATIVE(L8, { unsigned char data[3]; short s; unsigned int grid[2][3]; char e; })
NATIVE(L9, { char c; long double x; unsigned long u; signed char sc; })
NATIVE(L10, {})
NATIVE(L11, { char c; union { char a; struct { int i; char j; }; } u; char e; })

struct Expected {
    const char16_t* name;
    size_t offset;
    size_t size;
};

// Compares one type with the layout the C++ compiler gives. The members may be listed in any
// order, since each is looked up by name; only their number, names, offsets and sizes count.
void CheckLayout(Headers& h, const char16_t* type, size_t size, size_t align, std::initializer_list<Expected> members) {
    SCOPED_TRACE(Narrow(type));
    const NativeTypeResource* t = h.Type(type);
    // Leaves only this helper when the type is missing, so the checks of the other types still
    // run.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, size);
    EXPECT_EQ(t->alignment, align);
    size_t count = 0;
    for (const NativeMember* m = t->memberList; m; m = m->next) ++count;
    // The count catches a member that the header compiler has added or entered twice, which the
    // lookups by name below would not notice.
    EXPECT_EQ(count, members.size());
    for (const Expected& e : members) {
        const NativeMember* m = h.Member(t, e.name);
        ASSERT_NE(m, nullptr) << Narrow(e.name);
        EXPECT_EQ(m->offset, e.offset) << Narrow(e.name);
        EXPECT_EQ(m->size, e.size) << Narrow(e.name);
    }
}

// The offset and size come from the C++ compiler, so no expected number has to be kept up to date.
// The u joined to the stringised member makes the name a char16_t literal.
#define AT(type, member) {u## #member, offsetof(type, member), sizeof(type::member)}

TEST(HeaderDeclarations, LayoutsEqualTheCompilers) {
    Headers h;
    // The order matters: L7 embeds L1 and points to L2, so both must already be known in the same
    // engine.
    for (const char16_t* text : {L1Text, L2Text, L3Text, L4Text, L5Text, L6Text, L7Text, L8Text, L9Text, L10Text,
                                 L11Text})
        h.Ok(text);
    CheckLayout(h, u"L1", sizeof(L1), alignof(L1), {AT(L1, c), AT(L1, i), AT(L1, d)});
    CheckLayout(h, u"L2", sizeof(L2), alignof(L2), {AT(L2, a), AT(L2, p)});
    CheckLayout(h, u"L3", sizeof(L3), alignof(L3), {AT(L3, s), AT(L3, v)});
    CheckLayout(h, u"L4", sizeof(L4), alignof(L4),
                {AT(L4, c), AT(L4, l), AT(L4, w), AT(L4, u), AT(L4, d), AT(L4, b), AT(L4, f), AT(L4, h)});
    // The unnamed struct has no entry of its own; s and t are listed as members of L5 with offsets
    // from the start of L5. They come to 2 and 4, and x follows at 8.
    CheckLayout(h, u"L5", sizeof(L5), alignof(L5), {AT(L5, c), AT(L5, s), AT(L5, t), AT(L5, x)});
    // The members of the unnamed union share one place: i and v are both at 8, since v needs an
    // alignment of 8, and d follows at 16.
    CheckLayout(h, u"L6", sizeof(L6), alignof(L6), {AT(L6, c), AT(L6, i), AT(L6, v), AT(L6, d)});
    // An embedded struct brings its own alignment: inner starts at 4, takes 12 bytes, and after
    // follows at 16. The pointer next is then moved up to 24.
    CheckLayout(h, u"L7", sizeof(L7), alignof(L7), {AT(L7, tag), AT(L7, inner), AT(L7, after), AT(L7, next)});
    // An array aligns like its element but takes its full size: grid starts at 8 and covers 2 * 3
    // * 4 = 24 bytes, so e is at 32.
    CheckLayout(h, u"L8", sizeof(L8), alignof(L8), {AT(L8, data), AT(L8, s), AT(L8, grid), AT(L8, e)});
    CheckLayout(h, u"L9", sizeof(L9), alignof(L9), {AT(L9, c), AT(L9, x), AT(L9, u), AT(L9, sc)});
    // A struct without members still has a size in C++, and the member count must be zero.
    CheckLayout(h, u"L10", sizeof(L10), alignof(L10), {});
    // A named union is a single member, unlike the unnamed one in L6: u starts at 4 with 8 bytes,
    // and its inner members are not listed under L11.
    CheckLayout(h, u"L11", sizeof(L11), alignof(L11), {AT(L11, c), AT(L11, u), AT(L11, e)});
}

TEST(HeaderDeclarations, ClassWithVirtualMethodHasItsTablePointerFirst) {
    // The same class as in the header text below. Run needs no body because no object of the class
    // is ever made.
    class V {
    public:
        virtual void Run(unsigned int a);
        int x;
        char c;
    };
    Headers h;
    h.Ok(u"class V { public: virtual void Run(unsigned int a); int x; char c; };");
    // The offsets are written as numbers because offsetof is only conditionally supported for a
    // class with virtual methods. The table pointer takes bytes 0 to 7, x follows at 8 and c at
    // 12.
    CheckLayout(h, u"V", sizeof(V), alignof(V), {{u"x", 8, 4}, {u"c", 12, 1}});
}

TEST(HeaderDeclarations, PublicHeaderLayoutsEqualTheCompilers) {
    // One engine for the three headers, so a name from one is known while the next is read.
    Headers h;
    for (const char* name : {"packwell.h", "quarnix.h", "wendal.h"})
        h.Ok(WideText(ReadFile(SourceDir() + "../../../include/" + name)));
    using Q = CQuarnix;
    // Nested types are found under their full name, with the enclosing class in front.
    CheckLayout(h, u"CQuarnix::Object", sizeof(Q::Object), alignof(Q::Object),
                {AT(Q::Object, signature), AT(Q::Object, dataLength), AT(Q::Object, objectId), AT(Q::Object, data),
                 AT(Q::Object, variableData)});
    CheckLayout(h, u"CQuarnix::SchemaSegment", sizeof(Q::SchemaSegment), alignof(Q::SchemaSegment),
                {AT(Q::SchemaSegment, field), AT(Q::SchemaSegment, mode)});
    CheckLayout(h, u"CQuarnix::SchemaField", sizeof(Q::SchemaField), alignof(Q::SchemaField),
                {AT(Q::SchemaField, type), AT(Q::SchemaField, offset), AT(Q::SchemaField, length),
                 AT(Q::SchemaField, subFieldTotal), AT(Q::SchemaField, nestedFieldTotal), AT(Q::SchemaField, name),
                 AT(Q::SchemaField, subFields)});
    CheckLayout(h, u"CQuarnix::SchemaIndex", sizeof(Q::SchemaIndex), alignof(Q::SchemaIndex),
                {AT(Q::SchemaIndex, flags), AT(Q::SchemaIndex, type), AT(Q::SchemaIndex, segmentTotal),
                 AT(Q::SchemaIndex, length), AT(Q::SchemaIndex, binaryLength), AT(Q::SchemaIndex, maxObjects),
                 AT(Q::SchemaIndex, segments)});
    CheckLayout(h, u"CQuarnix::Schema", sizeof(Q::Schema), alignof(Q::Schema),
                {AT(Q::Schema, indexLockOrder), AT(Q::Schema, indexTotal), AT(Q::Schema, tableId),
                 AT(Q::Schema, tableLockOrder), AT(Q::Schema, fieldTotal), AT(Q::Schema, nestedFieldTotal),
                 AT(Q::Schema, flags), AT(Q::Schema, tableName), AT(Q::Schema, indexPath), AT(Q::Schema, fields),
                 AT(Q::Schema, indexes)});
    CheckLayout(h, u"CQuarnix::DatabaseMember", sizeof(Q::DatabaseMember), alignof(Q::DatabaseMember),
                {AT(Q::DatabaseMember, tableId), AT(Q::DatabaseMember, tableLockOrder),
                 AT(Q::DatabaseMember, tableName)});
    // These two offsets are written out as numbers, while the size and alignment still come from
    // the C++ compiler.
    CheckLayout(h, u"CQuarnix", sizeof(Q), alignof(Q), {{u"metaData", 0, 8}, {u"openTables", 8, 8}});
    CheckLayout(h, u"FILETIME", sizeof(FILETIME), alignof(FILETIME),
                {AT(FILETIME, dwLowDateTime), AT(FILETIME, dwHighDateTime)});
    CheckLayout(h, u"CPackwell", sizeof(CPackwell), alignof(CPackwell), {{u"m_state", 0, 8}});
    using W = TVariable::Word;
    CheckLayout(h, u"TVariable::Word", sizeof(W), alignof(W),
                {AT(W, boolean), AT(W, integer), AT(W, bits), AT(W, decimal), AT(W, day), AT(W, pointer),
                 AT(W, text), AT(W, wideText), AT(W, bytes), AT(W, element), AT(W, data)});
    using T = TVariable;
    CheckLayout(h, u"TVariable", sizeof(T), alignof(T),
                {AT(T, labelBalance), AT(T, indexBalance), AT(T, flags), AT(T, instanceId), AT(T, index),
                 AT(T, capacity), AT(T, type), AT(T, heapBuffer), AT(T, label), AT(T, labelLeft), AT(T, labelRight),
                 AT(T, indexLeft), AT(T, indexRight), AT(T, length), AT(T, value), AT(T, inlineBuffer)});
}

// ---- The public headers' listing ----------------------------------------------------------

class Lister {
public:
    // Keeps a reference, so the engine must outlive the lister.
    explicit Lister(ScriptEngine& engine) : engine_(engine) {}

    // Walks the global names in key order, so the listing depends neither on the order of the
    // declarations nor on the ids given out. The text gathers in out_, so a second call on the
    // same object would repeat it.
    std::string Listing() {
        Walk(engine_.names, [&](NamedResource* n) { Global(n); });
        return out_.str();
    }

private:
    // Visits the left subtree, the node and then the right subtree, which gives the keys in
    // ascending order. An empty tree is a null pointer and visits nothing.
    static void Walk(WStrAVLTree* node, const std::function<void(NamedResource*)>& visit) {
        if (!node) return;
        Walk(node->left, visit);
        visit(static_cast<NamedResource*>(node));
        Walk(node->right, visit);
    }
    // Falls back to the number with a # in front when the id belongs to no type or the type has no
    // name, so the listing never reads through a null.
    std::string TypeName(uint32_t id) {
        const DefinedVariableResource* t = FindType(&engine_, id);
        return t && t->name ? Narrow(t->name) : "#" + std::to_string(id);
    }
    // A native type word: code or type name, then its bits.
    std::string Word(uint32_t word) {
        const uint32_t code = word & NATIVE_WORD_CODE;
        // Codes up to NATIVE_ENUM are printed as numbers; anything above is the id of a type and
        // is printed by name, which keeps ids out of the listing.
        std::string s = code > NATIVE_ENUM ? TypeName(code) : std::to_string(code);
        // The number of pointer levels is stored from bit 28 upward: 0x20000000 shifted by 28
        // gives 2, so the word for a const char16_t** is printed as "const 20**".
        for (uint32_t i = 0; i < ((word & NATIVE_WORD_POINTER) >> 28); ++i) s += '*';
        if (word & NATIVE_WORD_REFERENCE) s += '&';
        if (word & NATIVE_WORD_CONST) s = "const " + s;
        if (word & NATIVE_WORD_DEFAULT) s += "=";
        return s;
    }
    // Prints one global name. Constants and names that are not native types take a single line and
    // return early, so the cast to NativeTypeResource below them is reached only for that kind.
    void Global(NamedResource* node) {
        ScriptResource* r = node->resource;
        if (r->kind == CONSTANT_INT32) {
            out_ << "const " << Narrow(node->key) << " = " << static_cast<ConstantResource*>(r)->value.int32 << "\n";
            return;
        }
        if (r->kind != RESOURCE_NATIVE_TYPE) {
            out_ << "name " << Narrow(node->key) << " kind " << r->kind << "\n";
            return;
        }
        const auto* t = static_cast<const NativeTypeResource*>(r);
        // The key of the tree node is printed and not a name from the resource. The type code goes
        // through Word because a typedef of a pointer holds its pointer levels in the code.
        out_ << "type " << Narrow(node->key) << " code " << Word(static_cast<uint32_t>(t->nativeTypeCode)) << " state "
             << t->state << " size " << t->size << " align " << t->alignment;
        if (t->relatedTypeId) out_ << " related " << TypeName(t->relatedTypeId);
        out_ << "\n";
        // Data members are printed as the list has them, with their offsets, while the tree of
        // other members below comes out in name order.
        for (const NativeMember* m = t->memberList; m; m = m->next)
            out_ << "  member " << Narrow(m->name) << " @" << m->offset << " size " << m->size << " " << Word(m->typeWord)
                 << (m->typeId ? " " + TypeName(m->typeId) : std::string()) << "\n";
        Walk(t->members, [&](NamedResource* n) { Member(t, n); });
    }
    // Prints one entry of a type's members tree: an integer constant, a nested type or a method.
    // The first two return early, and what remains is treated as a method without a further check.
    void Member(const NativeTypeResource* t, NamedResource* node) {
        ScriptResource* r = node->resource;
        out_ << "  " << Narrow(node->key);
        if (r->kind == CONSTANT_INT32) {
            const auto* c = static_cast<const ConstantResource*>(r);
            out_ << " = " << c->value.int32 << (c->state == STATE_PUBLIC ? "" : " (not public)") << "\n";
            return;
        }
        // Only the name is given here, because a nested type is also in the global names under its
        // full name and is printed in detail there.
        if (r->kind == RESOURCE_NATIVE_TYPE) {
            out_ << " : type\n";
            return;
        }
        const auto* m = static_cast<const MethodResource*>(r);
        out_ << " : method kind " << m->kind;
        // Constructor and destructor are recognised by the ids the type holds, not by how their
        // names look.
        if (m->Id() == t->constructorId) out_ << " (constructor)";
        if (m->Id() == t->destructorId) out_ << " (destructor)";
        out_ << "\n";
        // Overloads share one method resource and hang in a chain of signatures, so each gets its
        // own line.
        for (const MethodSignature* s = m->signatures; s; s = s->next) {
            out_ << "    (";
            for (uint16_t i = 0; i < s->inputCount; ++i) out_ << (i ? ", " : "") << Word(s->inputTypes[i]);
            out_ << ")";
            // Only the first output word is printed; a native method returns at most one value.
            if (s->outputCount) out_ << " -> " << Word(s->outputTypes[0]);
            if (s->flags) out_ << " flags " << s->flags;
            // For a method read from a header the code holds the default values, so the number of
            // words is enough to show a change in them.
            if (s->codeCount) out_ << " defaults " << s->codeCount << " words";
            out_ << "\n";
        }
    }

    ScriptEngine& engine_;
    std::ostringstream out_;
};

TEST(HeaderDeclarations, PublicHeadersReadIntoTheExpectedTypes) {
    Headers h;
    // Through the source loader, as a script's host names them.
    for (const char* name : {"packwell.h", "quarnix.h", "wendal.h"}) {
        const std::u16string path = WideText(SourceDir() + "../../../include/" + name);
        // Passed by address, so it is set again for each file and no file starts with a value left
        // by the one before.
        uint32_t flags = 1;
        ASSERT_EQ(CompileSourceFile(&h.engine, path.c_str(), nullptr, &flags), 0u) << Narrow(ErrorText(h.engine));
    }
    const std::string listing = Lister(h.engine).Listing();
    const std::string expectedPath = SourceDir() + "header_decl_expected.txt";
    const std::string expected = ReadFile(expectedPath);
    if (listing != expected) {
        // The actual listing goes to the temporary directory, so it can be compared with the
        // expected file or, after an intended change, replace it.
        std::ofstream(testing::TempDir() + "header_decl_actual.txt", std::ios::binary) << listing;
        // Records the failure without leaving the test, so the check of the signatures below still
        // runs.
        ADD_FAILURE() << "listing differs from " << expectedPath << " (actual in " << testing::TempDir()
                      << "header_decl_actual.txt)";
    }
    // Every method declared in the headers has a signature (deleted ones aside, which have
    // overloads left).
    for (UInt32AVLTree* n = UInt32AVLTree::First(h.engine.resources); n; n = UInt32AVLTree::Next(h.engine.resources, n)) {
        const auto* r = static_cast<const ScriptResource*>(n);
        // Methods without a name are passed over; the requirement holds for named ones.
        if ((r->kind == RESOURCE_MEMBER_METHOD || r->kind == RESOURCE_STATIC_METHOD) && r->name) {
            EXPECT_NE(static_cast<const MethodResource*>(r)->signatures, nullptr) << Narrow(r->name);
        }
    }
}

TEST(HeaderDeclarations, PublicHeadersWriteIntoACompiledFile) {
    Headers h;
    for (const char* name : {"packwell.h", "quarnix.h", "wendal.h"})
        h.Ok(WideText(ReadFile(SourceDir() + "../../../include/" + name)));
    const std::string path = testing::TempDir() + "header_decl_test.cwd";
    const std::u16string wide = WideText(path);
    // Shows that the records made from the headers can be written out; only the status is checked,
    // and the file isn't read back.
    EXPECT_EQ(WriteCompiledFile(&h.engine, wide.c_str()), 0u) << Narrow(ErrorText(h.engine));
    std::remove(path.c_str());
}

// ---- Signatures, enumerations, typedefs ---------------------------------------------------

uint32_t WordsOf(const MethodSignature* s, bool outputs, size_t i) {
    return outputs ? s->outputTypes[i] : s->inputTypes[i];
}

// Compares one overload with its expected type words, in order. A method declared void has one
// output, the word 22, whereas constructors and destructors have none.
void CheckSignature(const MethodSignature* s, std::initializer_list<uint32_t> inputs,
                    std::initializer_list<uint32_t> outputs, uint32_t flags) {
    ASSERT_NE(s, nullptr);
    // The counts are asserted first, because the loops below index the type arrays by the expected
    // lists.
    ASSERT_EQ(s->inputCount, inputs.size());
    ASSERT_EQ(s->outputCount, outputs.size());
    size_t i = 0;
    // The index is advanced inside the comparison, so the message subtracts 1 to name the input
    // just compared.
    for (uint32_t w : inputs) EXPECT_EQ(WordsOf(s, false, i++), w) << "input " << i - 1;
    i = 0;
    for (uint32_t w : outputs) EXPECT_EQ(WordsOf(s, true, i++), w) << "output " << i - 1;
    EXPECT_EQ(s->flags, flags);
    // Each input and each output takes one place in the frame, including the output that stands
    // for void.
    EXPECT_EQ(s->frameSize, inputs.size() + outputs.size());
}

TEST(HeaderDeclarations, ClassMembersAndSignatures) {
    Headers h;
    // One class with the forms that matter for signatures: a default of NULL, an inline body that
    // is skipped, a deleted copy constructor, operators, a pointer to pointer and a default of
    // each kind.
    h.Ok(u"class C { public: C(unsigned int x); ~C(); virtual void Run(unsigned int a, wchar_t* b = NULL);\n"
         u" static __int64 Count(); int Get() const { return 1; } C& operator=(const C& o);\n"
         u" C(const C& o) = delete; bool operator<=(int v) const; C operator++(int);\n"
         u" unsigned long Size(short s, long l, const char16_t** p);\n"
         u" int Flag(bool b = true, double d = 1.5, int n = -7, long long w = 0x100000000, int k = Z); };");
    const NativeTypeResource* c = h.Type(u"C");
    ASSERT_NE(c, nullptr);
    // The kind of type has its own code: 23 for this class, while the tests below expect 24 for a
    // struct and 26 for an enumeration.
    EXPECT_EQ(c->nativeTypeCode, 23);
    EXPECT_EQ(c->size, 8u); // the table pointer only
    const uint32_t id = c->Id();
    MethodResource* ctor = h.Method(c, u"C");
    ASSERT_NE(ctor, nullptr);
    EXPECT_EQ(ctor->Id(), c->constructorId);
    EXPECT_EQ(ctor->kind, RESOURCE_MEMBER_METHOD);
    CheckSignature(ctor->signatures, {1}, {}, 0);
    EXPECT_EQ(ctor->signatures->next, nullptr); // the deleted copy constructor has none
    MethodResource* dtor = h.Method(c, u"~C");
    ASSERT_NE(dtor, nullptr);
    EXPECT_EQ(dtor->Id(), c->destructorId);
    CheckSignature(dtor->signatures, {}, {}, 0);
    MethodResource* run = h.Method(c, u"Run");
    ASSERT_NE(run, nullptr);
    // The second input puts three things in one word: 19 for wchar_t, 0x10000000 for one pointer
    // level and 0x80000000 for the presence of a default.
    CheckSignature(run->signatures, {1, 19 | 0x10000000u | 0x80000000u}, {22}, SIGNATURE_VIRTUAL);
    EXPECT_EQ(run->signatures->codeCount, 0u); // a NULL default leaves the input empty
    EXPECT_EQ(run->signatures->ownerTypeId, id);
    MethodResource* count = h.Method(c, u"Count");
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->kind, RESOURCE_STATIC_METHOD);
    // A static method has its own resource kind and a flag as well. __int64 gives the same code,
    // 10, as long in Size below.
    CheckSignature(count->signatures, {}, {10}, SIGNATURE_STATIC);
    CheckSignature(h.Method(c, u"Get")->signatures, {}, {0}, 0);
    // A class type is given by its id and not by a code, with the reference and const bits added
    // to it. The result has the same id without const.
    CheckSignature(h.Method(c, u"operator=")->signatures, {id | NATIVE_WORD_REFERENCE | NATIVE_WORD_CONST},
                   {id | NATIVE_WORD_REFERENCE}, 0);
    CheckSignature(h.Method(c, u"operator<=")->signatures, {0}, {21}, 0);
    // The unnamed int that marks the postfix form counts as an ordinary input.
    CheckSignature(h.Method(c, u"operator++")->signatures, {0}, {id}, 0);
    // The two stars of p become 0x20000000, twice the value of one pointer level.
    CheckSignature(h.Method(c, u"Size")->signatures, {4, 10, 20 | 0x20000000u | NATIVE_WORD_CONST}, {11}, 0);
    const MethodSignature* flag = h.Method(c, u"Flag")->signatures;
    CheckSignature(flag, {21 | 0x80000000u, 13 | 0x80000000u, 0x80000000u, 10 | 0x80000000u, 0x80000000u}, {0}, 0);
    // Defaults are kept as the instructions that fill an empty input.
    const ScriptResource* z = FindName(h.engine.names, u"Z");
    // Z is declared nowhere, so using it as a default makes a constant by name. Its id is needed
    // for the expected words below.
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->kind, CONSTANT_BY_USE);
    const double d = 1.5;
    uint64_t bits = 0;
    // Copies the bytes of the double, so that its bits can be compared as two integer words.
    std::memcpy(&bits, &d, 8);
    // Each instruction names the input it fills, 0 to 4, and then gives the value. 64-bit values
    // are split with the low half first, so 0x100000000 becomes 0, 1. The default Z isn't resolved
    // here; the instruction keeps the id of the constant.
    const Words expected{OP_DEFAULT_BOOLEAN, 0, 1, OP_DEFAULT_DOUBLE, 1, uint32_t(bits), uint32_t(bits >> 32),
                         OP_DEFAULT_INT32, 2, uint32_t(-7), OP_DEFAULT_INT64, 3, 0, 1, OP_DEFAULT_CONSTANT, 4, z->Id()};
    EXPECT_EQ(Words(flag->code, flag->code + flag->codeCount), expected);
}

TEST(HeaderDeclarations, EnumerationsTypedefsAndInitialisers) {
    Headers h;
    // The later declarations use the earlier ones: Out has members and parameters of the typedefs,
    // the enumeration and the struct declared before it, so the order of the lines counts.
    h.Ok(u"enum Kind : int { P, Q, R = 7, S };\n"
         u"class M { public: enum Mode { A = 33, B, C }; private: enum { D = -1, E }; };\n"
         u"enum Doc { /* first */ X, Y, // y line\n Z };\n"
         u"typedef struct { int a; } T, *PT;\n"
         u"typedef unsigned int UINT;\n"
         u"typedef char16_t* PWSTR;\n"
         u"struct In { int a; In(int a); };\n"
         u"struct Out { In i; PT p; UINT u; Kind k; double d; bool b; void F(UINT u, PT p, T* t, Kind k, PWSTR s, enum Kind e); };\n");
    // An enumerator without a value is one more than the one before it: R = 7 makes S 8, and D =
    // -1 makes E 0. Enumerators of the enumeration inside M are found among M's members, and those
    // in the private part are not public.
    const struct {
        WStrAVLTree* tree;
        const char16_t* name;
        int32_t value;
        uint32_t state;
    } constants[] = {
        {h.engine.names, u"P", 0, STATE_PUBLIC}, {h.engine.names, u"Q", 1, STATE_PUBLIC},
        {h.engine.names, u"R", 7, STATE_PUBLIC}, {h.engine.names, u"S", 8, STATE_PUBLIC},
        {h.Type(u"M")->members, u"A", 33, STATE_PUBLIC}, {h.Type(u"M")->members, u"B", 34, STATE_PUBLIC},
        {h.Type(u"M")->members, u"C", 35, STATE_PUBLIC}, {h.Type(u"M")->members, u"D", -1, STATE_NOT_PUBLIC},
        {h.Type(u"M")->members, u"E", 0, STATE_NOT_PUBLIC}, {h.engine.names, u"X", 0, STATE_PUBLIC},
    };
    for (const auto& c : constants) {
        const ConstantResource* k = h.Constant(c.tree, c.name);
        ASSERT_NE(k, nullptr) << Narrow(c.name);
        EXPECT_EQ(k->value.int32, c.value) << Narrow(c.name);
        EXPECT_EQ(k->state, c.state) << Narrow(c.name);
    }
    // The owner is the class around the enumeration, not the enumeration itself.
    EXPECT_EQ(h.Constant(h.Type(u"M")->members, u"A")->ownerId, h.Type(u"M")->Id());
    EXPECT_EQ(std::u16string(h.Constant(h.engine.names, u"X")->constantComment), u"/* first */");
    // The comment stands behind the comma and is still Y's, since it is on the same line; Z on the
    // next line doesn't take it.
    EXPECT_EQ(std::u16string(h.Constant(h.engine.names, u"Y")->constantComment), u"// y line");
    EXPECT_EQ(h.Type(u"Kind")->nativeTypeCode, 26);
    EXPECT_EQ(h.Type(u"M::Mode")->nativeTypeCode, 26);
    const NativeTypeResource* t = h.Type(u"T");
    const NativeTypeResource* pt = h.Type(u"PT");
    ASSERT_TRUE(t && pt);
    EXPECT_EQ(t->nativeTypeCode, 24);
    EXPECT_EQ(t->size, 4u);
    // One typedef gives two types: T is the struct, and PT has the struct's code with one pointer
    // level added and refers to T by relatedTypeId.
    EXPECT_EQ(pt->nativeTypeCode, 24 | 0x10000000);
    EXPECT_EQ(pt->relatedTypeId, t->Id());
    // The typedef of a plain type takes over the code of that type and needs no further record to
    // describe it.
    EXPECT_EQ(h.Type(u"UINT")->nativeTypeCode, 1);
    EXPECT_EQ(h.Type(u"PWSTR")->nativeTypeCode, 20 | 0x10000000);
    const NativeTypeResource* out = h.Type(u"Out");
    // The pointer p has to start at a multiple of 8, so 4 bytes stay free behind i. u and k then
    // fill 16 to 23, d follows at 24 and b at 32, and the size is rounded up from 33 to 40.
    CheckLayout(h, u"Out", 40, 8, {{u"i", 0, 4}, {u"p", 8, 8}, {u"u", 16, 4}, {u"k", 20, 4}, {u"d", 24, 8}, {u"b", 32, 1}});
    EXPECT_EQ(h.Member(out, u"i")->typeId, h.Type(u"In")->Id());
    // In a data member the typedef PT is resolved to the struct code with a pointer level; the
    // signature check below shows that a parameter keeps the id of PT instead.
    EXPECT_EQ(h.Member(out, u"p")->typeWord, 24 | 0x10000000u);
    EXPECT_EQ(h.Member(out, u"k")->typeWord, 26u);
    // Parameters of struct, enumeration and pointer-to-struct typedefs are given by type id, while
    // UINT and PWSTR are reduced to the codes behind them. Kind and "enum Kind" must give the same
    // word.
    CheckSignature(h.Method(out, u"F")->signatures, {1, pt->Id(), t->Id() | 0x10000000u, h.Type(u"Kind")->Id(), 20 | 0x10000000u, h.Type(u"Kind")->Id()},
                   {22}, 0);
    // The initialiser: DECLARE per member (empty value by kind), the constructor of a struct member.
    const MethodResource* init = static_cast<const MethodResource*>(FindResource(&h.engine, out->initializerId));
    ASSERT_NE(init, nullptr);
    ASSERT_NE(init->signatures, nullptr);
    const Words code(init->signatures->code, init->signatures->code + init->signatures->codeCount);
    // The operand for a member of this: the base word, a label step and the address of the name in
    // two halves. The address is taken from the member record itself, so the code must point to
    // the same text and not to a copy.
    const auto path = [&](const char16_t* name) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(h.Member(out, name)->name);
        return Words{0xFFFFFFFEu, 2, uint32_t(a), uint32_t(uint64_t(a) >> 32)};
    };
    Words expected;
    const auto add = [&](const Words& w) { expected.insert(expected.end(), w.begin(), w.end()); };
    add({OP_DECLARE, 0}), add(path(u"i"));
    // In declares a constructor, so declaring the member isn't enough: its constructor is called
    // on the same path directly afterwards.
    add({OP_CALL_INITIALIZER, 0, h.Type(u"In")->constructorId, 0}), add(path(u"i"));
    // The word after OP_DECLARE is a script type and not a native code: 11 for the pointer, 2 for
    // the unsigned int and 3 for the double. The struct, the enumeration and the bool are declared
    // with 0.
    add({OP_DECLARE, 11}), add(path(u"p"));
    add({OP_DECLARE, 2}), add(path(u"u"));
    add({OP_DECLARE, 0}), add(path(u"k"));
    add({OP_DECLARE, 3}), add(path(u"d"));
    add({OP_DECLARE, 0}), add(path(u"b"));
    EXPECT_EQ(code, expected);
    // Without this a missing constructor would pass, since the expected words above take the id
    // from the same field and would compare 0 with 0.
    EXPECT_NE(h.Type(u"In")->constructorId, 0u);
    CheckJumps(code);
}

TEST(HeaderDeclarations, ScriptTypeKnownByNameBecomesNative) {
    Headers h;
    // Makes a type that is known by name only, as a script does when it mentions a type before the
    // header is read.
    const int32_t id = ResolveTypeName(&h.engine, u"Pt", true);
    ASSERT_GT(id, 0);
    h.Ok(u"struct Pt { int x; int* p; };");
    const NativeTypeResource* pt = h.Type(u"Pt");
    ASSERT_NE(pt, nullptr);
    // The id must survive the change to a native type, since code compiled earlier may already
    // hold it.
    EXPECT_EQ(pt->Id(), static_cast<uint32_t>(id));
    // The lookup by id and the lookup by name must lead to the same record, so no old one is left
    // behind under the id.
    EXPECT_EQ(FindType(&h.engine, pt->Id()), pt);
    EXPECT_EQ(pt->size, 16u);
    // A second definition, in a second header of the same engine, is refused.
    EXPECT_EQ(h.Compile(u"struct Pt { int y; };"), 1u);
}

TEST(HeaderDeclarations, ErrorsWithTheirPlaceInTheHeader) {
    // Each row has a header text, the expected status and the place of the fault, with lines and
    // columns counted from 1. In "struct S { int x }" the semicolon is missed at the closing
    // brace, which is character 18.
    const struct {
        const char16_t* text;
        uint32_t code;
        struct {
            int line, column; // 0: the message carries no place
        } place;
    } cases[] = {
        {u"struct A { int x; };\nstruct A { int y; };", 1, {2, 8}},
        {u"int x;", 30, {1, 1}},
        {u"struct S { int x }", 30, {1, 18}},
        {u"struct S { int x; }\nstruct T { };", 30, {2, 1}},
        {u"struct S {\n  Unknown u; };", 30, {2, 3}},
        {u"struct S { void f(Unknown u); };", 31, {1, 19}},
        {u"struct S { void f(int a, int a); };", SCRIPT_GENERIC_FAULT, {1, 30}},
        {u"struct S { virtual void Run() = 0; };", 30, {1, 33}},
        {u"struct S { void Run() { return; }; };", 30, {1, 34}},
        {u"struct S { ~T(); };", 30, {1, 13}},
        {u"struct S { ~S(); ~S(); };", 30, {1, 18}},
        {u"struct S { int x : 3; };", 30, {1, 18}},
        {u"struct S { char name[]; };", 30, {1, 21}},
        {u"struct S { char name[N]; };", 30, {1, 21}},
        {u"struct S { int& r; };", 30, {1, 17}},
        {u"struct S { void v; };", 30, {1, 17}},
        {u"struct S { protected int x; };", 30, {1, 22}},
        {u"struct S : B { };", 30, {1, 10}},
        {u"struct S { S s; };", 30, {1, 14}},
        {u"enum E { A = 1 << 2 };", 30, {1, 16}},
        {u"enum E { A = B };", 30, {1, 13}},
        {u"enum E : char { A };", 30, {1, 10}},
        {u"enum E : { A };", 30, {1, 10}},
        {u"enum E { A, A };", 30, {1, 13}},
        {u"enum E { A };\nenum E { B };", 1, {2, 6}},
        {u"typedef int T;\ntypedef int T;", 1, {2, 13}},
        {u"typedef foo T;", 30, {1, 9}},
        {u"union U { [x] int a; };", 45, {1, 11}},
        {u"struct S { int a; int x[4; };", 30, {1, 26}},
        {u"struct S { int**** p; };", 30, {1, 18}},
        {u"struct S { int x;", 0x1001, {0, 0}},
        // Places in the header file, not in the preprocessed text.
        {u"#define N 4\n#if 0\nskipped\n#endif\nstruct S {\n  int a[N];\n  Bogus b;\n};\n", 30, {7, 3}},
        {u"#define T Bogus\n\nstruct S { T x; };\n", 30, {3, 12}},
    };
    for (const auto& c : cases) {
        // A new engine for each row, because many rows declare a struct S and would otherwise be
        // refused as a second definition.
        Headers h;
        EXPECT_EQ(h.Compile(c.text), c.code) << Narrow(c.text);
        const std::string message = Narrow(ErrorText(h.engine));
        if (c.place.line) {
            const std::string l = std::to_string(c.place.line), k = std::to_string(c.place.column);
            // The place can be worded in three ways, depending on which message is raised. In the
            // last form the column comes first, as Integer1, and the line second: the place {7, 3}
            // reads "Integer1 = 3, Integer2 = 7".
            const bool found = message.find("line = " + l + ", char = " + k) != std::string::npos ||
                               message.find("line " + l + " and char " + k) != std::string::npos ||
                               message.find("Integer1 = " + k + ", Integer2 = " + l) != std::string::npos;
            EXPECT_TRUE(found) << Narrow(c.text) << "\n" << message;
        }
    }
}

TEST(HeaderDeclarations, BodyCutShortLeavesTheTypeDeclaredOnly) {
    Headers h;
    // The fault comes after a and the unnamed union have been read, so members already exist that
    // must not stay on the type.
    EXPECT_EQ(h.Compile(u"struct S { int a; union { char c; long l; }; Bogus b; };"), 30u);
    const NativeTypeResource* s = h.Type(u"S");
    ASSERT_NE(s, nullptr);
    // The type falls back to being known by name only. The name stays usable, but there is no size
    // and no member list that another type could build on.
    EXPECT_EQ(s->state, STATE_BY_NAME);
    EXPECT_EQ(s->memberList, nullptr);
    EXPECT_EQ(h.Compile(u"struct T { S s; };"), 30u); // no layout to embed
    // Accepted because the first attempt left no definition; a type whose body was read to the end
    // would be refused here.
    h.Ok(u"struct S { int a; long b; };");
    // The count of two shows that nothing of the broken body is left, neither c nor l from the
    // union.
    CheckLayout(h, u"S", 16, 8, {{u"a", 0, 4}, {u"b", 8, 8}});
}

TEST(HeaderDeclarations, NestingIsBounded) {
    // Three ways to nest: named structs, which get a number so that their names differ, typedefs
    // and unions without a name. For the last two the extra argument of snprintf is ignored.
    for (const char* opener : {"struct S%d { ", "typedef struct { ", "union { "}) {
        std::string text;
        char part[32];
        // Goes two levels past the bound, and the struct Top around it adds another.
        for (int i = 0; i < MAX_NATIVE_NESTING + 2; ++i) {
            std::snprintf(part, sizeof part, opener, i);
            text += part;
        }
        Headers h;
        // The braces are never closed, yet the status must be 30. A text that merely ends too
        // early gives 0x1001, so the result shows that the bound was reached first.
        EXPECT_EQ(h.Compile(u"struct Top { " + WideText(text)), 30u) << opener;
    }
}

TEST(HeaderDeclarations, SystemHeadersGiveTheirConstants) {
    Headers h;
    // These files come from the machine that runs the test, so the test depends on the installed
    // kernel headers; the failure message names the package to install.
    for (const char16_t* path : {u"/usr/include/linux/limits.h", u"/usr/include/linux/hdlc.h",
                                 u"/usr/include/linux/fadvise.h"}) {
        uint32_t flags = 1;
        ASSERT_EQ(CompileSourceFile(&h.engine, path, nullptr, &flags), 0u)
            << Narrow(path) << " (from the linux-libc-dev package)\n" << Narrow(ErrorText(h.engine));
    }
    const struct {
        const char16_t* name;
        int32_t value;
    } macros[] = {{u"PATH_MAX", 4096}, {u"NAME_MAX", 255}, {u"XATTR_SIZE_MAX", 65536}, {u"HDLC_MAX_MTU", 1500},
                  {u"HDLC_MAX_MRU", 1600}, {u"POSIX_FADV_SEQUENTIAL", 2}, {u"POSIX_FADV_DONTNEED", 4},
                  {u"POSIX_FADV_NOREUSE", 5}};
    for (const auto& m : macros) {
        // Macros are kept in a tree of their own and not among the engine's names, so they are
        // looked up separately.
        const auto* macro = static_cast<const CppDefined*>(WStrAVLTree::Find(h.engine.macros, m.name));
        ASSERT_NE(macro, nullptr) << Narrow(m.name);
        // A macro that stands for a whole number has hasValue set and no text in value; the number
        // is then in integer.
        EXPECT_TRUE(macro->hasValue && !macro->value) << Narrow(m.name);
        EXPECT_EQ(macro->integer, m.value) << Narrow(m.name);
    }
}

TEST(HeaderDeclarations, HostMacroChoosesTheLinuxDeclarations) {
    Headers h;
    // An empty name and a null one are refused with the same code, and nothing is defined.
    EXPECT_EQ(DefineHostMacro(&h.engine, u""), 35u);
    EXPECT_EQ(DefineHostMacro(&h.engine, nullptr), 35u);
    // Must come before the header is compiled, because #ifdef looks at the macros known at that
    // moment.
    EXPECT_EQ(DefineHostMacro(&h.engine, LINUX_PLATFORM_MACRO), 0u);
    EXPECT_EQ(DefineHostMacro(&h.engine, LINUX_PLATFORM_MACRO), 0u); // already there: kept
    h.Ok(u"#ifdef _LINUX\nstruct A { long x; };\n#else\nstruct A { int x; };\n#endif\n");
    // The size tells which branch was taken: the long of the first gives 8 bytes, and the int of
    // the other would give 4.
    EXPECT_EQ(h.Type(u"A")->size, 8u);
}

} // namespace
