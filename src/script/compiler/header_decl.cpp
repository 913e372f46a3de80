// Native declarations from C++ headers (see header_decl.h for the grammar and the layout).
#include "script/compiler/header_decl.h"

#include "script/compiler/expression.h"
#include "script/compiler/header_pre.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/report.h"
#include "script/compiler/statement_support.h"
#include "script/value/diagnostics.h"
#include "script/value/labels.h"
#include "script/value/scanner.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace statement;
using Words = std::basic_string<uint32_t>;

constexpr uint32_t ERROR_REDEFINED = SCRIPT_CONSTANT_REDEFINED;
constexpr uint32_t ERROR_NOT_A_NATIVE_TYPE = SCRIPT_UNDEFINED_VARIABLE;
constexpr uint32_t ERROR_ILLEGAL_TOKEN = SCRIPT_ILLEGAL_TOKEN;
constexpr uint32_t ERROR_UNKNOWN_PARAMETER_TYPE = SCRIPT_ILLEGAL_METHOD_SYNTAX;
constexpr uint32_t ERROR_ATTRIBUTE = 45; // "[" that opens no attribute in a union
// Passed as the return word of constructors and destructors, which get no output at all.
constexpr uint32_t NO_RETURN = 0xFFFFFFFFu;
// The depth is kept from bit 28 of a type word upwards. "int ***p" is accepted, a fourth star is
// not.
constexpr uint32_t MAX_POINTER_DEPTH = 3;
// Limits the total size of a member, so that sizes checked against it fit in 32 bits.
constexpr uint32_t MAX_ARRAY_BYTES = 0x40000000u;

// Decides the access that holds at the start of a body, whether an initialiser method exists, and
// whether members are laid out one after another or all at offset 0.
enum class Kind { STRUCT, CLASS, UNION };

// A piece of the preprocessed text from s up to, but not including, a. It points into that text
// and is valid only while the buffer exists.
struct Token {
    const char16_t* s = nullptr;
    const char16_t* a = nullptr;
    bool Is(const char* word) const { return statement::Is(s, a, word); }
    // True for a token of exactly one character.
    bool Char(char16_t c) const { return a == s + 1 && *s == c; }
    // Looks at the first character alone, so keywords pass too. Code that treats keywords
    // specially has to test for them before it asks this.
    bool Name() const { return IsNameStart(*s); }
    std::u16string Text() const { return std::u16string(s, a); }
};

struct Layout {
    uint32_t size;
    uint32_t align;
};

// Size and alignment of a primitive code (size 0: no data member can have it).
Layout PrimitiveLayout(uint32_t code) {
    // These are the sizes of a 64-bit Unix target: long takes 8 bytes, wchar_t 4 and long double
    // 16. Class types fall to the default; AddMember takes their layout from the type itself.
    switch (code) {
    case NATIVE_INT: case NATIVE_UINT: case NATIVE_INT32: case NATIVE_UINT32: case NATIVE_FLOAT: case NATIVE_WCHAR:
    case NATIVE_ENUM: return {4, 4};
    case NATIVE_SHORT: case NATIVE_USHORT: case NATIVE_INT16: case NATIVE_UINT16: case NATIVE_CHAR16: return {2, 2};
    case NATIVE_LONG: case NATIVE_ULONG: case NATIVE_LONGLONG: case NATIVE_ULONGLONG: case NATIVE_DOUBLE: return {8, 8};
    case NATIVE_LONGDOUBLE: return {16, 16};
    case NATIVE_CHAR: case NATIVE_UCHAR: case NATIVE_INT8: case NATIVE_UINT8: case NATIVE_BOOL: return {1, 1};
    default: return {0, 0};
    }
}

// RoundUp(5, 4) is 8. An alignment of 0 or 1 leaves n unchanged, which also avoids a division by
// zero.
uint32_t RoundUp(uint32_t n, uint32_t align) {
    return align > 1 ? (n + align - 1) / align * align : n;
}

// Number of pointer levels in a type word; a word built with 2 << 28 gives 2.
uint32_t DepthOf(uint32_t word) {
    return (word & NATIVE_WORD_POINTER) >> 28;
}

// A type as read: a primitive code, or a named native type.
struct TypeRef {
    // For a typedef this is the code stored in the named type, which can include a pointer depth
    // in its upper bits.
    uint32_t code = 0;
    // Null for a primitive type written out in words.
    NativeTypeResource* named = nullptr;
    bool isConst = false;
};

// A declarator's pointer depth and reference.
struct Declarator {
    // Stars written at this declarator; the levels hidden in a typedef are added later by
    // ParameterWord or CodeWord.
    uint32_t depth = 0;
    bool reference = false;
};

// Data members of a body laid out together: one member, or the members of an anonymous nested
// struct, class or union (their offsets relative to the group's start).
struct Item {
    // A link into the type's member list, which keeps ownership. The group is the count members
    // from here on.
    NativeMember* first;
    uint32_t count;
    Layout layout;
};

// Working state while one body is read. The lasting data goes to type; items and the flags serve
// the layout and are dropped afterwards.
struct Body {
    NativeTypeResource* type;
    std::u16string scope; // full name used to resolve type names
    std::u16string simple;
    Kind kind;
    bool isPublic;
    // Set by the first virtual method and makes FinishBody reserve 8 bytes at the start of the
    // object.
    bool hasVirtual = false;
    std::vector<Item> items;
    // Address of the null link at the end of the member list, so that a member is appended without
    // walking the list.
    NativeMember** tail;
};

// Flags remembered for the next body item.
struct ItemFlags {
    // Collected from the specifiers in front of an item and reset once the item is complete.
    bool isStatic = false;
    bool isVirtual = false;
    bool isConst = false;
};

// A one-pass recursive descent parser. Its methods take a position p and hand back through q the
// position after what they consumed. They return 0 or the status of an error already reported, so
// callers just pass a nonzero status on.
class HeaderCompiler {
public:
    HeaderCompiler(ScriptEngine* engine, const char16_t* text, const char16_t* end,
                   const std::vector<HeaderAnchor>& anchors, const char16_t* headerEnd)
        : engine_(engine), text_(text), end_(end), anchors_(anchors), headerEnd_(headerEnd) {}

    uint32_t Run();

private:
    uint32_t Fail(uint32_t code, const char16_t* at);
    uint32_t Get(const char16_t* p, Token* t, const char16_t** comment = nullptr);
    uint32_t Expect(const char16_t* p, char16_t c, const char16_t** after);
    // Looks ahead without reporting an error; a failed scan simply means that no such token
    // follows.
    bool Peek(const char16_t* p, Token* t) { return ScanTokenW(p, end_, &t->a, &t->s, nullptr) == 0; }

    NativeTypeResource* FindNative(const std::u16string& name);
    NativeTypeResource* Resolve(const std::u16string& name, const std::u16string& scope);
    uint32_t ReadType(const char16_t* p, const std::u16string& scope, uint32_t notFound, TypeRef* type,
                      const char16_t** q);
    uint32_t ReadPrimitive(Token t, const char16_t** q, uint32_t* code, bool* found);
    uint32_t ReadDeclarator(const char16_t* p, Declarator* d, Token* name);

    uint32_t DeclareNamed(const std::u16string& fullName, Kind kind, const Token& at, NativeTypeResource** out);
    uint32_t LinkMember(NativeTypeResource* owner, const std::u16string& simple, ScriptResource* resource,
                        const Token& at);
    uint32_t CompileClass(Kind kind, const std::u16string* enclosing, const char16_t* p, const char16_t** q,
                          NativeTypeResource** outType, bool* forward, bool isPublic, int depth);
    uint32_t CompileBody(Body& body, const char16_t* p, const char16_t** q, int depth);
    uint32_t CompileNested(Body& body, Kind kind, const char16_t* p, const char16_t** q, int depth);
    uint32_t CompileEnum(NativeTypeResource* owner, const std::u16string& scope, bool isPublic, const char16_t* p,
                         const char16_t** q, NativeTypeResource** outType);
    uint32_t CompileTypedef(const std::u16string* enclosing, const char16_t* p, const char16_t** q, int depth);
    uint32_t ReadTypedefName(const std::u16string* enclosing, const char16_t* p, Declarator* d, Token* name,
                             std::u16string* full);
    uint32_t NewAlias(const std::u16string& full, uint32_t code, uint32_t relatedTypeId);
    uint32_t CompileMembers(Body& body, const TypeRef& type, const ItemFlags& flags, const char16_t* p,
                            const char16_t** q);
    uint32_t AddMember(Body& body, const TypeRef& type, const Declarator& d, const Token& name, uint32_t count);
    uint32_t AddGroup(Body& body, NativeTypeResource* nested);
    uint32_t CompileMethod(Body& body, const std::u16string& name, uint32_t kindWord, uint32_t returnWord,
                           const ItemFlags& flags, const Token& at, const char16_t* p, const char16_t** q,
                           MethodResource** out);
    uint32_t ParseNativeSignature(const std::u16string& scope, MethodResource* method, const char16_t* p,
                                  uint32_t returnWord, const char16_t** q, MethodSignature** out);
    uint32_t ReadDefault(const char16_t* p, uint32_t slot, Words* code, const char16_t** q);
    uint32_t FinishBody(Body& body, const char16_t* at);
    uint32_t WriteInitializer(NativeTypeResource* type, const char16_t* at);

    ScriptEngine* engine_;
    const char16_t* text_;
    const char16_t* end_;
    // Held by reference: the vector has to outlive the compiler object.
    const std::vector<HeaderAnchor>& anchors_;
    // End of the original header, not of the preprocessed text, because errors are reported in the
    // header.
    const char16_t* headerEnd_;
};

// ---- Tokens and errors --------------------------------------------------------------------

uint32_t HeaderCompiler::Fail(uint32_t code, const char16_t* at) {
    // The compiler works on preprocessed text, so a position is translated back through the
    // anchors. Without a matching place the report names the source alone.
    const char16_t* header = at ? MapToHeader(anchors_, text_, at) : nullptr;
    if (!header) return ReportErrorCode(engine_, code, engine_->sourceName, nullptr, 0, 0);
    return ReportAtPosition(engine_, code, header, headerEnd_);
}

uint32_t HeaderCompiler::Get(const char16_t* p, Token* t, const char16_t** comment) {
    // The end of the text is an error here as well. Run, where the text may end properly, calls
    // the scanner itself.
    if (uint32_t status = ScanTokenW(p, end_, &t->a, &t->s, comment)) return Fail(status, p);
    return 0;
}

uint32_t HeaderCompiler::Expect(const char16_t* p, char16_t c, const char16_t** after) {
    Token t;
    if (uint32_t status = Get(p, &t)) return status;
    if (!t.Char(c)) return Fail(ERROR_ILLEGAL_TOKEN, t.s);
    *after = t.a;
    return 0;
}

// "Name" or "Name::Name..." from t on.
uint32_t ReadName(const char16_t* end, Token t, std::u16string* name, const char16_t** q) {
    *name = t.Text();
    const char16_t* p = t.a;
    for (;;) {
        Token c, n;
        // The colons are scanned one at a time, and the second must directly follow the first. The
        // bound is tested before that second character is read.
        if (ScanTokenW(p, end, &c.a, &c.s, nullptr) || !c.Char(u':') || c.a >= end || *c.a != u':') break;
        if (ScanTokenW(c.a + 1, end, &n.a, &n.s, nullptr) || !n.Name()) break;
        *name += u"::";
        *name += n.Text();
        // Moves on after a complete "::Name", so a "::" with no name behind it stays unread for
        // the caller.
        p = n.a;
    }
    *q = p;
    return 0;
}

// ---- Types --------------------------------------------------------------------------------

NativeTypeResource* HeaderCompiler::FindNative(const std::u16string& name) {
    // A name held by another kind of resource counts as not found.
    ScriptResource* found = FindName(engine_->names, name.c_str());
    return found && found->kind == RESOURCE_NATIVE_TYPE ? static_cast<NativeTypeResource*>(found) : nullptr;
}

// The name qualified by the scope and each shorter prefix of it, then alone; a name with "::"
// is taken whole.
NativeTypeResource* HeaderCompiler::Resolve(const std::u16string& name, const std::u16string& scope) {
    if (name.find(u"::") == std::u16string::npos) {
        std::u16string prefix = scope;
        // For the name T in the scope A::B the order is A::B::T, then A::T, and T alone after the
        // loop. An inner type therefore hides an outer one of the same name.
        while (!prefix.empty()) {
            if (NativeTypeResource* t = FindNative(prefix + u"::" + name)) return t;
            const size_t cut = prefix.rfind(u"::");
            prefix = cut == std::u16string::npos ? std::u16string() : prefix.substr(0, cut);
        }
    }
    return FindNative(name);
}

// The primitive types of one word.
const uint32_t* SingleWordCode(const Token& t) {
    // The table is static, so the returned pointer into it stays valid after the call.
    static const struct {
        const char* word;
        uint32_t code;
    } words[] = {{"int", NATIVE_INT},         {"char", NATIVE_CHAR},       {"BYTE", NATIVE_UCHAR},
                 {"bool", NATIVE_BOOL},       {"void", NATIVE_VOID},       {"float", NATIVE_FLOAT},
                 {"double", NATIVE_DOUBLE},   {"wchar_t", NATIVE_WCHAR},   {"char16_t", NATIVE_CHAR16},
                 {"__int8", NATIVE_INT8},     {"__int16", NATIVE_INT16},   {"__int32", NATIVE_INT32},
                 {"__int64", NATIVE_LONGLONG}};
    for (const auto& w : words)
        if (t.Is(w.word)) return &w.code;
    return nullptr;
}

// A primitive type's words from t on: *found false when t starts none.
uint32_t HeaderCompiler::ReadPrimitive(Token t, const char16_t** q, uint32_t* code, bool* found) {
    *found = true;
    Token n;
    // Moves t on only when the next token matches, so t is at the last consumed word and its end
    // is the position to return.
    const auto take = [&](const char* word) {
        if (Peek(t.a, &n) && n.Is(word)) {
            t = n;
            return true;
        }
        return false;
    };
    const auto takeInt = [&] { take("int"); };
    // The sign word may stand alone and then means int, as in "unsigned n".
    if (t.Is("unsigned") || t.Is("signed")) {
        const bool isUnsigned = t.Is("unsigned");
        // "signed char" gets the 8-bit integer code and so stays distinct from plain char.
        if (take("char")) {
            *code = isUnsigned ? NATIVE_UCHAR : NATIVE_INT8;
        } else if (take("short")) {
            takeInt();
            *code = isUnsigned ? NATIVE_USHORT : NATIVE_SHORT;
        } else if (take("long")) {
            // The second "long" and the "int" are both optional: "unsigned long" and "unsigned
            // long long int" end in the same 64-bit code.
            take("long");
            takeInt();
            *code = isUnsigned ? NATIVE_ULONGLONG : NATIVE_LONGLONG;
        } else if (take("__int8")) {
            *code = isUnsigned ? NATIVE_UINT8 : NATIVE_INT8;
        } else if (take("__int16")) {
            *code = isUnsigned ? NATIVE_UINT16 : NATIVE_INT16;
        } else if (take("__int32")) {
            *code = isUnsigned ? NATIVE_UINT32 : NATIVE_INT32;
        } else if (take("__int64")) {
            *code = isUnsigned ? NATIVE_ULONGLONG : NATIVE_LONGLONG;
        } else {
            takeInt();
            *code = isUnsigned ? NATIVE_UINT : NATIVE_INT;
        }
    } else if (t.Is("short")) {
        takeInt();
        *code = NATIVE_SHORT;
    } else if (t.Is("long")) {
        // Tried before the integer forms, so that "double" is not left over as a separate token.
        if (take("double")) {
            *code = NATIVE_LONGDOUBLE;
        } else {
            take("long");
            takeInt();
            *code = NATIVE_LONGLONG; // LP64: long is 64 bits
        }
    } else if (const uint32_t* single = SingleWordCode(t)) {
        *code = *single;
    } else {
        *found = false;
        // The position is left unchanged, so the caller can read the same token as a name.
        return 0;
    }
    *q = t.a;
    return 0;
}

// [const] (primitive | [struct|class|union|enum] Name[::Name...]) [const]
uint32_t HeaderCompiler::ReadType(const char16_t* p, const std::u16string& scope, uint32_t notFound, TypeRef* type,
                                  const char16_t** q) {
    Token t;
    if (uint32_t status = Get(p, &t)) return status;
    if (t.Is("const")) {
        // Remembered for either position of the word; "const int" and "int const" give the same
        // result.
        type->isConst = true;
        if (uint32_t status = Get(t.a, &t)) return status;
    }
    bool found = false;
    if (uint32_t status = ReadPrimitive(t, &p, &type->code, &found)) return status;
    if (!found) {
        // The keyword is skipped and not compared with the kind of the type found.
        if (t.Is("struct") || t.Is("class") || t.Is("union") || t.Is("enum")) {
            if (uint32_t status = Get(t.a, &t)) return status;
        }
        if (!t.Name()) return Fail(ERROR_ILLEGAL_TOKEN, t.s);
        std::u16string name;
        ReadName(end_, t, &name, &p);
        type->named = Resolve(name, scope);
        // The caller picks the error for an unknown name, since a parameter type is reported
        // differently from a member type.
        if (!type->named) return Fail(notFound, t.s);
        type->code = static_cast<uint32_t>(type->named->nativeTypeCode);
    }
    Token c;
    // Looked at without consuming, since usually a declarator follows here.
    if (Peek(p, &c) && c.Is("const")) {
        type->isConst = true;
        p = c.a;
    }
    *q = p;
    return 0;
}

// Stars, "&" / "&&" and the name token (not consumed: name->a is after it).
uint32_t HeaderCompiler::ReadDeclarator(const char16_t* p, Declarator* d, Token* name) {
    // Ends at the first token that is not a star, "&" or "const". That token can be punctuation,
    // as with an unnamed parameter, so the caller has to check it.
    for (;;) {
        if (uint32_t status = Get(p, name)) return status;
        if (name->Char(u'*')) {
            if (++d->depth > MAX_POINTER_DEPTH) return Fail(ERROR_ILLEGAL_TOKEN, name->s);
        } else if (name->Char(u'&')) {
            d->reference = true;
            // "&&" is treated like "&"; the second character is taken in by extending the token.
            if (name->a < end_ && *name->a == u'&') ++name->a;
        } else if (!name->Is("const")) {
            return 0;
        }
        p = name->a;
    }
}

// The word of a parameter: a class or struct (or a typedef of one, or a type only declared)
// by its own id, anything else by its code; then the pointer depth, reference and const.
uint32_t ParameterWord(const TypeRef& type, const Declarator& d, uint32_t* word) {
    uint32_t base = type.code;
    uint32_t depth = d.depth;
    if (type.named) {
        // Separates the bare code from the pointer depth that a typedef stores with it.
        const uint32_t plain = type.code & NATIVE_WORD_CODE;
        if (plain == NATIVE_INT || plain == NATIVE_CLASS || plain == NATIVE_STRUCT || plain == NATIVE_UNION ||
            plain == NATIVE_ENUM) {
            // The type is named by id, so a depth belonging to a typedef stays with that type and
            // is not added here.
            base = type.named->Id();
        } else {
            base = plain;
            // Given a typedef of double* and a parameter written with one more star, the word has
            // the double code and depth 1 + 1 = 2.
            depth += DepthOf(type.code);
        }
    }
    // Tested before the shift, because a larger depth would run into the neighbouring bits. Below,
    // const is kept only behind a pointer or reference; on a value passed by copy it is dropped.
    if (depth > MAX_POINTER_DEPTH) return ERROR_ILLEGAL_TOKEN;
    *word = base | (depth << 28) | (d.reference ? NATIVE_WORD_REFERENCE : 0) |
            (type.isConst && (depth || d.reference) ? NATIVE_WORD_CONST : 0);
    return 0;
}

// The word of a data member or a return value: the code (a typedef's with its depth).
uint32_t CodeWord(const TypeRef& type, const Declarator& d, uint32_t* word) {
    // Adds the typedef's levels to the declarator's: a member of a char* typedef with one star has
    // depth 2. The id of a named type is not in this word; AddMember stores it separately.
    const uint32_t depth = d.depth + DepthOf(type.code);
    if (depth > MAX_POINTER_DEPTH) return ERROR_ILLEGAL_TOKEN;
    *word = (type.code & NATIVE_WORD_CODE) | (depth << 28) | (d.reference ? NATIVE_WORD_REFERENCE : 0) |
            (type.isConst && (depth || d.reference) ? NATIVE_WORD_CONST : 0);
    return 0;
}

// ---- Declarations of types ----------------------------------------------------------------

// The native type of a struct, class or union name: found, made from a variable type known by
// name only, or new (a class or struct with its initialiser method).
uint32_t HeaderCompiler::DeclareNamed(const std::u16string& fullName, Kind kind, const Token& at,
                                      NativeTypeResource** out) {
    NamedResource* node = static_cast<NamedResource*>(WStrAVLTree::Find(engine_->names, fullName.c_str()));
    if (node) {
        ScriptResource* found = node->resource;
        // Returned whatever its state is; the caller decides whether a body is still allowed.
        if (found->kind == RESOURCE_NATIVE_TYPE) {
            *out = static_cast<NativeTypeResource*>(found);
            return 0;
        }
        if (found->kind != RESOURCE_VARIABLE_TYPE) return Fail(SCRIPT_GENERIC_FAULT, at.s);
        // A variable type that is more than a name was defined elsewhere and cannot become native.
        if (found->state != STATE_BY_NAME) return Fail(ERROR_REDEFINED, at.s);
        // A script used the name before: the native type takes its place and its id.
        auto* variable = static_cast<DefinedVariableResource*>(found);
        // The id is carried over, so references made by id now lead to the native type.
        const uint32_t id = variable->Id();
        // Old and new type share one id in the same tree, so the old one has to leave before the
        // new one is created.
        UInt32AVLTree::Remove(variable, &engine_->types);
        auto* native = new (std::nothrow) NativeTypeResource(&engine_->types, id);
        if (!native) {
            // Undoes the removal, so that after a failed allocation the old type is still
            // registered under its id.
            UInt32AVLTree::InsertWithKey(variable, &engine_->types, id);
            return NoMemory(engine_);
        }
        native->name = variable->name;
        native->initializerId = variable->initializerId;
        native->constructorId = variable->constructorId;
        native->members = variable->members;
        // The member tree has changed owner; the old type lets go of it before it is deleted.
        variable->members = nullptr;
        // The name entry is redirected before the deletion, so it does not point at a deleted
        // object.
        node->resource = native;
        delete variable;
        *out = native;
        return 0;
    }
    NativeTypeResource* type = nullptr;
    if (uint32_t status = NewNativeType(engine_, fullName.c_str(), &type)) return status;
    if (AddName(&engine_->names, type->name, type) != 0) return NoMemory(engine_);
    // A union gets no initialiser, which is why WriteInitializer returns early for it.
    if (kind != Kind::UNION) {
        MethodResource* initializer = nullptr;
        // Created without a name, as it is reached through initializerId and not through the
        // type's members.
        if (uint32_t status = NewMethodResource(engine_, nullptr, RESOURCE_MEMBER_METHOD, type->Id(), &initializer))
            return status;
        type->initializerId = initializer->Id();
    }
    *out = type;
    return 0;
}

// Enters a nested type among its enclosing type's members; a constant known by use under the
// name becomes the constant of the type's id.
uint32_t HeaderCompiler::LinkMember(NativeTypeResource* owner, const std::u16string& simple,
                                    ScriptResource* resource, const Token& at) {
    const char16_t* name = InternLabel(&engine_->labels, simple.c_str());
    if (!name) return NoMemory(engine_);
    auto* node = static_cast<NamedResource*>(WStrAVLTree::Find(owner->members, name));
    // The usual case: the name is new among the members.
    if (!node) return AddName(&owner->members, name, resource) != 0 ? NoMemory(engine_) : 0;
    // Happens when a nested type is declared first and given its body later; the entry is already
    // right.
    if (node->resource == resource) return 0;
    if (node->resource->kind != CONSTANT_BY_USE) return Fail(ERROR_REDEFINED, at.s);
    auto* constant = static_cast<ConstantResource*>(node->resource);
    // The constant object is kept and receives the type's id as its value, so code that already
    // refers to the constant gets the id.
    constant->kind = CONSTANT_INT32;
    // Clears all 64 bits first, since the next assignment writes just 32 of them.
    constant->value.bits = 0;
    constant->value.int32 = static_cast<int32_t>(resource->Id());
    node->resource = resource;
    return 0;
}

// After the word struct / class / union: [__declspec(...)] [Name] { body } or Name ; (a
// forward declaration, *forward set, *q before the ";").  *q is after the "}".
uint32_t HeaderCompiler::CompileClass(Kind kind, const std::u16string* enclosing, const char16_t* p,
                                      const char16_t** q, NativeTypeResource** outType, bool* forward, bool isPublic,
                                      int depth) {
    *forward = false;
    Token t;
    if (uint32_t status = Get(p, &t)) return status;
    // Nested bodies recurse through this method, so the limit bounds the use of the stack.
    if (depth > MAX_NATIVE_NESTING) return Fail(ERROR_ILLEGAL_TOKEN, t.s);
    if (t.Is("__declspec")) {
        const char16_t* after = nullptr;
        if (uint32_t status = Expect(t.a, u'(', &after)) return status;
        // The contents of the parentheses have no effect on the declaration or its layout.
        if (uint32_t status = SkipBracketedW(after, end_, u'(', u')', &after, false)) return Fail(status, t.s);
        if (uint32_t status = Get(after, &t)) return status;
    }
    Body body{};
    body.kind = kind;
    // Members of a class start out private, those of a struct public. For a union this value is
    // replaced below.
    body.isPublic = kind != Kind::CLASS;
    NativeTypeResource* type = nullptr;
    if (t.Char(u'{')) {
        if (uint32_t status = NewNativeType(engine_, nullptr, &type)) return status;
        // An anonymous type has no name of its own, so names inside it are resolved and declared
        // in the enclosing scope.
        if (enclosing) body.scope = *enclosing;
    } else {
        if (!t.Name()) return Fail(ERROR_ILLEGAL_TOKEN, t.s);
        body.simple = t.Text();
        body.scope = enclosing ? *enclosing + u"::" + body.simple : body.simple;
        NativeTypeResource* owner = nullptr;
        // A nested class or struct is entered among the members of its enclosing type, so that
        // type has to exist. For a union no owner is looked up and no entry is made.
        if (enclosing && kind != Kind::UNION && !(owner = FindNative(*enclosing)))
            return Fail(ERROR_NOT_A_NATIVE_TYPE, t.s);
        if (uint32_t status = DeclareNamed(body.scope, kind, t, &type)) return status;
        const uint32_t code = static_cast<uint32_t>(type->nativeTypeCode);
        // Accepts a type without a code yet or one that is already a class, struct or union.
        if (type->relatedTypeId || (code != 0 && (code < NATIVE_CLASS || code > NATIVE_UNION)))
            return Fail(ERROR_REDEFINED, t.s); // a typedef or an enumeration of that name
        if (owner)
            if (uint32_t status = LinkMember(owner, body.simple, type, t)) return status;
        Token n;
        if (uint32_t status = Get(t.a, &n)) return status;
        if (n.Char(u';')) { // declared only: its body comes later (or never)
            // A forward declaration after the body leaves the finished type as it is.
            if (type->state == STATE_BY_NAME)
                type->nativeTypeCode = kind == Kind::CLASS ? NATIVE_CLASS : kind == Kind::STRUCT ? NATIVE_STRUCT : NATIVE_UNION;
            *forward = true;
            *outType = type;
            *q = t.a;
            return 0;
        }
        // A type that has left STATE_BY_NAME already had a body.
        if (type->state != STATE_BY_NAME) return Fail(ERROR_REDEFINED, t.s);
        if (!n.Char(u'{')) return Fail(ERROR_ILLEGAL_TOKEN, n.s);
        t = n;
    }
    // Set before the body is read, so a second body for the same name inside it is refused. It
    // also means the state does not show whether the layout is finished; AddMember compares with
    // body.type for that reason.
    type->state = kind == Kind::UNION ? STATE_NOT_PUBLIC : STATE_PUBLIC;
    type->nativeTypeCode = kind == Kind::CLASS ? NATIVE_CLASS : kind == Kind::STRUCT ? NATIVE_STRUCT : NATIVE_UNION;
    // A union takes over the access that is in force where it is declared.
    if (kind == Kind::UNION) body.isPublic = isPublic;
    body.type = type;
    body.tail = &type->memberList;
    while (*body.tail) body.tail = &(*body.tail)->next;
    if (uint32_t status = CompileBody(body, t.a, q, depth)) {
        // A body cut short has no layout: the type goes back to declared only, without members.
        while (NativeMember* m = type->memberList) {
            type->memberList = m->next;
            delete m;
        }
        type->state = STATE_BY_NAME;
        return status;
    }
    // The layout needs the complete list of members, so it is computed after the closing brace.
    if (uint32_t status = FinishBody(body, t.s)) return status;
    *outType = type;
    return 0;
}

// Body items up to and including the "}".
uint32_t HeaderCompiler::CompileBody(Body& body, const char16_t* p, const char16_t** q, int depth) {
    ItemFlags flags;
    for (;;) {
        Token t;
        if (uint32_t status = Get(p, &t)) return status;
        if (t.Char(u'}')) {
            *q = t.a;
            return 0;
        }
        // Access labels stay in force until the next one, unlike the flags, which belong to a
        // single item.
        if (t.Is("public") || t.Is("protected") || t.Is("private")) {
            if (uint32_t status = Expect(t.a, u':', &p)) return status;
            body.isPublic = t.Is("public");
            continue;
        }
        // Specifiers may come in any order and number; the loop continues without resetting the
        // flags. "inline" and "explicit" are accepted and have no effect.
        if (t.Is("static") || t.Is("virtual") || t.Is("const") || t.Is("inline") || t.Is("explicit")) {
            flags.isStatic |= t.Is("static");
            flags.isVirtual |= t.Is("virtual");
            flags.isConst |= t.Is("const");
            p = t.a;
            continue;
        }
        if (t.Is("friend")) { // grants access to native code only: nothing for a script
            if (uint32_t status = SkipPastCharW(t.a, end_, u';', &p)) return Fail(status, t.s);
            continue;
        }
        uint32_t status = 0;
        // "[[...]]" is skipped up to the first "]", and a second one has to follow.
        if (t.Char(u'[')) {
            Token n;
            if ((status = Get(t.a, &n))) return status;
            if (!n.Char(u'[')) return Fail(ERROR_ATTRIBUTE, t.s);
            if ((status = SkipPastCharW(n.a, end_, u']', &p))) return Fail(status, t.s);
            status = Expect(p, u']', &p);
        } else if (t.Is("typedef")) {
            status = CompileTypedef(&body.scope, t.a, &p, depth);
        } else if (t.Is("struct") || t.Is("class") || t.Is("union")) {
            status = CompileNested(body, t.Is("union") ? Kind::UNION : t.Is("class") ? Kind::CLASS : Kind::STRUCT, t.a,
                                   &p, depth);
        } else if (t.Is("enum")) {
            NativeTypeResource* type = nullptr;
            if ((status = CompileEnum(body.type, body.scope, body.isPublic, t.a, &p, &type))) return status;
            Token n;
            if ((status = Get(p, &n))) return status;
            // "enum E { ... };" declares just the type. Anything else is read as declarators, as
            // in "enum E { ... } e;".
            if (n.Char(u';')) {
                p = n.a;
            } else {
                TypeRef ref;
                ref.code = NATIVE_ENUM;
                // Null for an enumeration without a name; its members then keep the type id 0.
                ref.named = type;
                status = CompileMembers(body, ref, flags, p, &p);
            }
        } else if (t.Char(u'~') && body.type->name) {
            Token n, o;
            if ((status = Get(t.a, &n))) return status;
            // The name after "~" has to be that of the type itself, with the parameter list
            // directly behind it.
            if (n.Text() != body.simple || !Peek(n.a, &o) || !o.Char(u'(')) return Fail(ERROR_ILLEGAL_TOKEN, n.s);
            const std::u16string name = u"~" + body.simple;
            // A type has one destructor, so a second declaration is refused.
            if (body.type->destructorId || FindName(body.type->members, name.c_str()))
                return Fail(ERROR_ILLEGAL_TOKEN, t.s);
            MethodResource* method = nullptr;
            if ((status = CompileMethod(body, name, RESOURCE_MEMBER_METHOD, NO_RETURN, flags, t, o.s, &p, &method)))
                return status;
            body.type->destructorId = method->Id();
        } else if (t.Name() && t.Text() == body.simple && body.kind != Kind::UNION && Peek(t.a, &t) && t.Char(u'(')) {
            // The type's own name followed by "(" is a constructor. Without the parenthesis the
            // same name is read below as the type of a member or return value.
            MethodResource* method = nullptr;
            if ((status = CompileMethod(body, body.simple, RESOURCE_MEMBER_METHOD, NO_RETURN, flags, t, t.s, &p,
                                        &method)))
                return status;
            // Overloaded constructors share one method resource, so one id covers them. An id
            // already present, such as one taken over in DeclareNamed, is kept.
            if (!body.type->constructorId) body.type->constructorId = method->Id();
        } else {
            // The constructor test may have moved t to the next token, so the type is read again
            // from p, which still marks the start of the item.
            TypeRef type;
            // The word const was consumed among the specifiers, so ReadType does not see it.
            type.isConst = flags.isConst;
            if ((status = ReadType(p, body.scope, ERROR_ILLEGAL_TOKEN, &type, &p))) return status;
            status = CompileMembers(body, type, flags, p, &p);
        }
        if (status) return status;
        flags = ItemFlags{};
    }
}

// A struct, class or union item in a body: a nested declaration (an anonymous one followed by
// ";" adds its members here), or the elaborated name of a type before declarators.
uint32_t HeaderCompiler::CompileNested(Body& body, Kind kind, const char16_t* p, const char16_t** q, int depth) {
    Token n, after;
    if (uint32_t status = Get(p, &n)) return status;
    // "struct Name x" uses a type that exists elsewhere, which shows in the token after the name
    // being neither "{" nor ";".
    if (n.Name() && !n.Is("__declspec") && Peek(n.a, &after) && !after.Char(u'{') && !after.Char(u';')) {
        TypeRef type;
        if (uint32_t status = ReadType(p, body.scope, ERROR_ILLEGAL_TOKEN, &type, &p)) return status;
        return CompileMembers(body, type, ItemFlags{}, p, q);
    }
    NativeTypeResource* nested = nullptr;
    bool forward = false;
    // An anonymous body outside any named type has an empty scope. Null is passed then, so that
    // names inside it do not begin with "::".
    const std::u16string* enclosing = body.type->name ? &body.scope : (body.scope.empty() ? nullptr : &body.scope);
    if (uint32_t status = CompileClass(kind, enclosing, p, &p, &nested, &forward, body.isPublic, depth + 1))
        return status;
    Token t;
    if (uint32_t status = Get(p, &t)) return status;
    if (t.Char(u';')) {
        *q = t.a;
        // A named nested type followed by ";" declares the type and adds no data to the body.
        if (forward || nested->name) return 0;
        return AddGroup(body, nested);
    }
    TypeRef type;
    // The body is followed by declarators, as in "struct { int a; } x;", so the new type stays
    // registered and becomes the type of x.
    type.code = static_cast<uint32_t>(nested->nativeTypeCode);
    type.named = nested;
    return CompileMembers(body, type, ItemFlags{}, p, q);
}

// Moves an anonymous nested type's members into the body as one group and deletes the type.
uint32_t HeaderCompiler::AddGroup(Body& body, NativeTypeResource* nested) {
    // The group keeps the size and alignment of the nested type and is placed as a unit; the
    // offsets inside it are already set.
    Item item{nested->memberList, 0, {nested->size, nested->alignment}};
    *body.tail = nested->memberList;
    // Counts the members and moves the tail to the end of the spliced list. With an empty nested
    // body the tail stays where it was.
    for (NativeMember* m = nested->memberList; m; m = m->next) {
        ++item.count;
        body.tail = &m->next;
    }
    // The members belong to the outer type now, so the nested type gives them up before it is
    // deleted.
    nested->memberList = nullptr;
    // Taken out of the id tree before deletion, so that no entry is left for it.
    UInt32AVLTree::Remove(nested, &engine_->types);
    delete nested;
    body.items.push_back(item);
    return 0;
}

// Declarators of `type` up to ";": data members, or one method.
uint32_t HeaderCompiler::CompileMembers(Body& body, const TypeRef& type, const ItemFlags& flags, const char16_t* p,
                                        const char16_t** q) {
    for (bool first = true;; first = false) {
        // Fresh for each declarator: in "int *a, b" the star applies to a alone.
        Declarator d;
        Token name;
        if (uint32_t status = ReadDeclarator(p, &d, &name)) return status;
        if (!name.Name()) return Fail(ERROR_ILLEGAL_TOKEN, name.s);
        std::u16string text = name.Text();
        Token n;
        if (name.Is("operator")) { // operator characters up to the "(" of the parameters
            const char16_t* r = name.a;
            for (;;) {
                if (uint32_t status = Get(r, &n)) return status;
                // "operator" has 8 characters, so a "(" counts as the start of the parameters once
                // a symbol has been added. In "operator()(int)" the first pair of parentheses
                // becomes part of the name.
                if (n.Char(u'(') && text.size() > 8) break;
                // A name token here is a conversion or an allocation operator, such as "operator
                // bool", which is refused. The length test stops a run of symbols.
                if (n.Name() || text.size() > 12) return Fail(ERROR_ILLEGAL_TOKEN, n.s);
                text.append(n.s, n.a);
                r = n.a;
            }
        } else if (uint32_t status = Get(name.a, &n)) {
            return status;
        }
        if (n.Char(u'(')) {
            // A method has to be the sole declarator of its item, and unions have no methods.
            if (!first || body.kind == Kind::UNION) return Fail(ERROR_ILLEGAL_TOKEN, n.s);
            uint32_t word = 0; // the return type, named types by their own id as parameters
            if (ParameterWord(type, d, &word)) return Fail(ERROR_ILLEGAL_TOKEN, name.s);
            MethodResource* method = nullptr;
            return CompileMethod(body, text, flags.isStatic ? RESOURCE_STATIC_METHOD : RESOURCE_MEMBER_METHOD, word,
                                 flags, name, n.s, q, &method);
        }
        if (flags.isStatic || d.reference || name.Is("operator")) return Fail(ERROR_ILLEGAL_TOKEN, name.s);
        uint32_t count = 1;
        // Dimensions are multiplied into one element count: "int a[2][3]" is stored as 6 elements,
        // 24 bytes.
        while (n.Char(u'[')) { // an array with a literal element count
            int32_t elements = 0;
            const char16_t* r = n.a;
            while (r < end_ && scan::IsWhiteSpace(r, end_)) ++r;
            // The product is formed in 64 bits, so it cannot wrap before the comparison. Zero,
            // negative and absent counts are refused.
            if (!IsIntegerAheadW(r, end_, nullptr, false) || ReadInt32W(r, end_, &r, &elements) || elements <= 0 ||
                uint64_t{count} * static_cast<uint32_t>(elements) > MAX_ARRAY_BYTES)
                return Fail(ERROR_ILLEGAL_TOKEN, n.s);
            count *= static_cast<uint32_t>(elements);
            if (uint32_t status = Expect(r, u']', &r)) return status;
            if (uint32_t status = Get(r, &n)) return status;
        }
        if (uint32_t status = AddMember(body, type, d, name, count)) return status;
        if (n.Char(u';')) {
            *q = n.a;
            return 0;
        }
        if (!n.Char(u',')) return Fail(ERROR_ILLEGAL_TOKEN, n.s);
        p = n.a;
    }
}

uint32_t HeaderCompiler::AddMember(Body& body, const TypeRef& type, const Declarator& d, const Token& name,
                                   uint32_t count) {
    uint32_t word = 0;
    if (CodeWord(type, d, &word)) return Fail(ERROR_ILLEGAL_TOKEN, name.s);
    // The layout of a pointer, used unchanged for any member whose word has a depth of at least 1.
    Layout layout{8, 8};
    uint32_t typeId = 0;
    const uint32_t code = word & NATIVE_WORD_CODE;
    // Noted for pointers too, so a pointer member still tells which class or enumeration it refers
    // to.
    if (type.named && code >= NATIVE_CLASS && code <= NATIVE_ENUM) typeId = type.named->Id();
    if (!DepthOf(word)) {
        if (code >= NATIVE_CLASS && code <= NATIVE_UNION) {
            const NativeTypeResource* laid = type.named;
            // A typedef of a struct has no layout itself; the one of the type it stands for is
            // used.
            if (laid && laid->relatedTypeId) {
                const DefinedVariableResource* related = FindType(engine_, laid->relatedTypeId);
                laid = related && related->kind == RESOURCE_NATIVE_TYPE ? static_cast<const NativeTypeResource*>(related)
                                                                      : nullptr;
            }
            // A member held by value needs a finished layout. That rules out types that are only
            // declared and the type whose body is being read, while pointers to both are allowed.
            if (!laid || laid->state == STATE_BY_NAME || laid == body.type) return Fail(ERROR_ILLEGAL_TOKEN, name.s);
            layout = {laid->size, laid->alignment};
            // Replaces the id of a typedef by that of the type that was laid out.
            typeId = laid->Id();
        } else {
            layout = PrimitiveLayout(code);
            // Refuses void and other codes without a size as plain members; pointers to them did
            // not get here.
            if (!layout.size) return Fail(ERROR_ILLEGAL_TOKEN, name.s);
        }
    }
    // Done in 64 bits, so the multiplication on the next line cannot overflow.
    if (uint64_t{layout.size} * count > MAX_ARRAY_BYTES) return Fail(ERROR_ILLEGAL_TOKEN, name.s);
    layout.size *= count;
    const std::u16string text = name.Text();
    // The member and the initialiser's code both keep this pointer, so the text has to be a pooled
    // one and not the local string.
    const char16_t* pooled = PoolWStringLiteral(engine_, text.c_str());
    NativeMember* member = pooled ? new (std::nothrow) NativeMember{nullptr, pooled, 0, layout.size, word, typeId}
                                  : nullptr;
    if (!member) return NoMemory(engine_);
    *body.tail = member;
    // The new member's next link becomes the end of the list, ready for the following member or
    // group.
    body.tail = &member->next;
    body.items.push_back(Item{member, 1, layout});
    return 0;
}

// The layout of the body's data members and the initialiser's code.
uint32_t HeaderCompiler::FinishBody(Body& body, const char16_t* at) {
    // A type with a virtual method begins with 8 bytes for the table pointer, which also makes its
    // alignment at least 8.
    uint32_t offset = body.hasVirtual ? 8 : 0;
    uint32_t align = body.hasVirtual ? 8 : 1;
    uint32_t size = offset;
    for (const Item& item : body.items) {
        // For char, int, short the members start at 0, 4 and 8 and end at 10, which is rounded up
        // to a size of 12. In a union all start at 0.
        const uint32_t start = body.kind == Kind::UNION ? 0 : RoundUp(offset, item.layout.align);
        NativeMember* m = item.first;
        // Added, not assigned, because members of an anonymous group already have offsets within
        // that group.
        for (uint32_t i = 0; i < item.count; ++i, m = m->next) m->offset += start;
        offset = start + item.layout.size;
        // In a union the offset can go down from one item to the next, so the largest end is kept.
        size = std::max(size, offset);
        align = std::max(align, item.layout.align);
    }
    // An empty body still gets a size of 1. Rounding to the alignment keeps the elements of an
    // array of this type aligned.
    body.type->size = RoundUp(std::max<uint32_t>(size, 1), align);
    body.type->alignment = align;
    return WriteInitializer(body.type, at);
}

// Each data member gets its empty value (DECLARE), a class or struct member its type's
// constructor.
uint32_t HeaderCompiler::WriteInitializer(NativeTypeResource* type, const char16_t* at) {
    ScriptResource* found = type->initializerId ? FindResource(engine_, type->initializerId) : nullptr;
    // A type without an initialiser, such as a union, gets no code.
    if (!found || (found->kind != RESOURCE_MEMBER_METHOD && found->kind != RESOURCE_STATIC_METHOD)) return 0;
    auto* initializer = static_cast<MethodResource*>(found);
    Words code;
    for (const NativeMember* m = type->memberList; m; m = m->next) {
        const uint32_t c = m->typeWord & NATIVE_WORD_CODE;
        uint32_t kind = TVariable::NONE;
        // The pointer test comes first, since the code of a pointer member describes what it
        // points to. Class members and codes outside the three groups keep NONE.
        if (DepthOf(m->typeWord)) kind = TVariable::POINTER;
        else if (c <= NATIVE_ULONGLONG || c == NATIVE_VOID) kind = TVariable::INTEGER;
        else if (c == NATIVE_FLOAT || c == NATIVE_DOUBLE) kind = TVariable::DECIMAL;
        const uintptr_t address = reinterpret_cast<uintptr_t>(m->name);
        // The path consists of one label step, with the address of the pooled member name as its
        // data.
        const uint32_t step = STEP_LABEL;
        // Widened to 64 bits before the shift by 32, low half first as for other label steps.
        const uint32_t data[2] = {static_cast<uint32_t>(address), static_cast<uint32_t>(uint64_t{address} >> 32)};
        Words path;
        AppendPathOperand(&path, OPERAND_THIS, true, &step, 1, data, 2);
        code += Words{OP_DECLARE, kind};
        code += path;
        // The whole word is compared, so pointers to a class or struct do not match and no
        // constructor runs for them.
        if (m->typeWord == NATIVE_CLASS || m->typeWord == NATIVE_STRUCT) {
            const DefinedVariableResource* memberType = FindType(engine_, m->typeId);
            if (!memberType) return Fail(SCRIPT_GENERIC_FAULT, at);
            // A count word of 0 calls the constructor without inputs or outputs, on the member
            // named by the same path.
            code += Words{OP_CALL_INITIALIZER, engine_->lineCounter, memberType->constructorId, 0};
            code += path;
        }
    }
    // Signatures from before are removed, so the initialiser ends up with at most the one made
    // here.
    while (MethodSignature* old = initializer->signatures) {
        initializer->signatures = old->next;
        ClearMethodSignature(old);
        delete old;
    }
    // With no data members there is nothing to initialise, and the method stays without a
    // signature.
    if (code.empty()) return 0;
    MethodSignature* signature = nullptr;
    if (NewMethodSignature(initializer, &signature) != 0) return NoMemory(engine_);
    signature->ownerTypeId = type->Id();
    if (!(signature->code = new (std::nothrow) uint32_t[code.size()])) return NoMemory(engine_);
    std::memcpy(signature->code, code.data(), code.size() * sizeof(uint32_t));
    signature->codeCount = code.size();
    return 0;
}

// ---- Methods ------------------------------------------------------------------------------

// A method, constructor or destructor from the "(" of its parameters: the signature, then
// [const] and an inline body or ";" ("= delete" drops the signature, "= default" keeps it).
uint32_t HeaderCompiler::CompileMethod(Body& body, const std::u16string& name, uint32_t kindWord, uint32_t returnWord,
                                       const ItemFlags& flags, const Token& at, const char16_t* p, const char16_t** q,
                                       MethodResource** out) {
    MethodResource* method = nullptr;
    // Overloads share one method resource under the name and differ in their signatures.
    if (ScriptResource* found = FindName(body.type->members, name.c_str())) {
        // Because of that sharing, a static and a member overload of the same name cannot be
        // mixed.
        if (found->kind != kindWord) return Fail(SCRIPT_GENERIC_FAULT, at.s);
        method = static_cast<MethodResource*>(found);
    } else {
        if (uint32_t status = NewMethodResource(engine_, name.c_str(), kindWord, body.type->Id(), &method))
            return status;
        if (AddName(&body.type->members, method->name, method) != 0) return NoMemory(engine_);
    }
    MethodSignature* signature = nullptr;
    // The signature joins the method before the rest of the declaration is read, which is why "=
    // delete" has to unlink it again.
    if (uint32_t status = ParseNativeSignature(body.scope, method, p, returnWord, &p, &signature)) return status;
    signature->flags |= (flags.isVirtual ? uint32_t{SIGNATURE_VIRTUAL} : 0u) | (flags.isStatic ? uint32_t{SIGNATURE_STATIC} : 0u);
    signature->ownerTypeId = body.type->Id();
    // One virtual method is enough for the table pointer that FinishBody reserves.
    body.hasVirtual |= flags.isVirtual;
    *out = method;
    Token t;
    if (uint32_t status = Get(p, &t)) return status;
    // These words may come in any order and do not alter the signature.
    while (t.Is("const") || t.Is("noexcept") || t.Is("override"))
        if (uint32_t status = Get(t.a, &t)) return status;
    // An inline body is skipped by counting braces; it needs no ";" behind it.
    if (t.Char(u'{')) return SkipBracketedW(t.a, end_, u'{', u'}', q, false) ? Fail(SCAN_END_OF_TEXT, t.s) : 0;
    if (t.Char(u'=')) {
        Token v;
        if (uint32_t status = Get(t.a, &v)) return status;
        // The method resource and its name stay, and other overloads remain callable. The list is
        // walked to find the link that leads to this signature.
        if (v.Is("delete")) { // cannot be called: no signature
            MethodSignature** link = &method->signatures;
            while (*link != signature) link = &(*link)->next;
            *link = signature->next;
            ClearMethodSignature(signature);
            delete signature;
        } else if (!v.Is("default")) {
            // Anything else after "=", such as the 0 of a pure virtual method, is refused.
            return Fail(ERROR_ILLEGAL_TOKEN, v.s);
        }
        if (uint32_t status = Get(v.a, &t)) return status;
    }
    if (!t.Char(u';')) return Fail(ERROR_ILLEGAL_TOKEN, t.s);
    *q = t.a;
    return 0;
}

// A default value after "=" as the DEFAULT_* instruction for the input's slot (none for NULL).
uint32_t HeaderCompiler::ReadDefault(const char16_t* p, uint32_t slot, Words* code, const char16_t** q) {
    Token t;
    if (uint32_t status = Get(p, &t)) return status;
    // The type named in the cast is ignored; the form of the value behind it decides the
    // instruction.
    if (t.Char(u'(')) { // a cast
        if (uint32_t status = SkipBracketedW(t.a, end_, u'(', u')', &p, false)) return Fail(status, t.s);
        if (uint32_t status = Get(p, &t)) return status;
    }
    // The tests below want the start of the value, without white space before it.
    p = t.s;
    uint32_t status = 0;
    if (IsBooleanAheadW(p, end_)) {
        bool b = false;
        status = ReadBooleanW(p, end_, q, &b);
        *code += Words{OP_DEFAULT_BOOLEAN, slot, b ? 1u : 0u};
    } else if (IsDecimalAheadW(p, end_)) {
        double d = 0;
        status = ReadDecimalW(p, end_, q, &d);
        uint64_t bits = 0;
        // Copies the bit pattern, since a cast would convert the number.
        std::memcpy(&bits, &d, 8);
        *code += Words{OP_DEFAULT_DOUBLE, slot, static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)};
    } else if (IsIntegerAheadW(p, end_, nullptr, true)) {
        int64_t v = 0;
        status = ReadInt64W(p, end_, q, &v);
        // Values that fit use the short form with one word; 2147483648 is the first positive one
        // to need two.
        if (v >= INT32_MIN && v <= INT32_MAX)
            *code += Words{OP_DEFAULT_INT32, slot, static_cast<uint32_t>(static_cast<int32_t>(v))};
        else
            *code += Words{OP_DEFAULT_INT64, slot, static_cast<uint32_t>(v), static_cast<uint32_t>(uint64_t(v) >> 32)};
    } else if (t.Is("NULL") || t.Is("nullptr")) {
        *q = t.a;
    } else {
        if (!t.Name()) return Fail(ERROR_ILLEGAL_TOKEN, t.s);
        std::u16string name;
        ReadName(end_, t, &name, q);
        ScriptResource* constant = FindName(engine_->names, name.c_str());
        // An unknown name gets its constant resource now, so the instruction can refer to it by
        // id.
        if (!constant) {
            ConstantResource* made = nullptr;
            if ((status = NewConstantResource(engine_, name.c_str(), 0, &made))) return status;
            if (AddName(&engine_->names, made->name, made) != 0) return NoMemory(engine_);
            constant = made;
        } else if (!IsConstantKind(constant->kind)) {
            // The name belongs to something that is not a constant, such as a type.
            return Fail(SCRIPT_GENERIC_FAULT, t.s);
        }
        *code += Words{OP_DEFAULT_CONSTANT, slot, constant->Id()};
    }
    if (status) return Fail(status, p);
    return 0;
}

uint32_t HeaderCompiler::ParseNativeSignature(const std::u16string& scope, MethodResource* method, const char16_t* p,
                                              uint32_t returnWord, const char16_t** q, MethodSignature** out) {
    std::vector<uint32_t> inputs;
    std::vector<std::u16string> names;
    Words defaults;
    Token t;
    if (uint32_t status = Expect(p, u'(', &p)) return status;
    Token n, m;
    // "()" and "(void)" both mean no parameters. In "(void *p)" the token after void is not ")",
    // so the loop reads it as a parameter.
    if (Peek(p, &n) && (n.Char(u')') || (n.Is("void") && Peek(n.a, &m) && m.Char(u')')))) {
        p = n.Char(u')') ? n.a : m.a;
    } else {
        for (;;) {
            TypeRef type;
            if (uint32_t status = ReadType(p, scope, ERROR_UNKNOWN_PARAMETER_TYPE, &type, &p)) return status;
            Declarator d;
            Token name;
            if (uint32_t status = ReadDeclarator(p, &d, &name)) return status;
            uint32_t word = 0;
            if (ParameterWord(type, d, &word)) return Fail(ERROR_ILLEGAL_TOKEN, name.s);
            if (name.Char(u',') || name.Char(u')')) { // an unnamed parameter, as in operator++(int)
                t = name;
            } else {
                const std::u16string text = name.Text();
                // Parameter names serve just for this check for duplicates; the signature keeps
                // types and slots.
                if (!name.Name() || std::find(names.begin(), names.end(), text) != names.end())
                    return Fail(SCRIPT_GENERIC_FAULT, name.s);
                names.push_back(text);
                if (uint32_t status = Get(name.a, &t)) return status;
            }
            if (t.Char(u'=')) {
                // The flag marks the input as optional. For NULL it is the sole trace, because
                // ReadDefault adds no instruction then.
                word |= NATIVE_WORD_DEFAULT;
                // The number of inputs read so far is the slot of this one, as the slots are
                // assigned in order from 0.
                if (uint32_t status = ReadDefault(t.a, static_cast<uint32_t>(inputs.size()), &defaults, &p))
                    return status;
                if (uint32_t status = Get(p, &t)) return status;
            }
            inputs.push_back(word);
            // The signature stores its counts in 16 bits.
            if (inputs.size() > UINT16_MAX) return Fail(ERROR_ILLEGAL_TOKEN, t.s);
            p = t.a;
            if (t.Char(u')')) break;
            if (!t.Char(u',')) return Fail(ERROR_ILLEGAL_TOKEN, t.s);
        }
    }
    // Created after all parameters have been read, so a syntax error among them does not leave a
    // half-filled signature on the method.
    MethodSignature* signature = nullptr;
    if (NewMethodSignature(method, &signature) != 0) return NoMemory(engine_);
    const uint32_t count = static_cast<uint32_t>(inputs.size());
    // A void method still has one output, whose type is void; constructors and destructors have
    // none.
    const uint32_t outputs = returnWord == NO_RETURN ? 0 : 1;
    signature->inputCount = static_cast<uint16_t>(count);
    signature->plainInputCount = static_cast<uint16_t>(count);
    signature->outputCount = static_cast<uint16_t>(outputs);
    // With two inputs and one output the frame has three slots, inputs first.
    signature->frameSize = count + outputs;
    if (count) {
        signature->inputTypes = new (std::nothrow) uint32_t[count];
        signature->inputSlots = new (std::nothrow) uint32_t[count];
        if (!signature->inputTypes || !signature->inputSlots) return NoMemory(engine_);
        for (uint32_t i = 0; i < count; ++i) {
            signature->inputTypes[i] = inputs[i];
            signature->inputSlots[i] = i;
        }
    }
    if (outputs && !(signature->outputTypes = new (std::nothrow) uint32_t[1]{returnWord})) return NoMemory(engine_);
    // The default values become the signature's code, a run of instructions that each name the
    // slot they fill.
    if (!defaults.empty()) {
        if (!(signature->code = new (std::nothrow) uint32_t[defaults.size()])) return NoMemory(engine_);
        std::memcpy(signature->code, defaults.data(), defaults.size() * sizeof(uint32_t));
        signature->codeCount = defaults.size();
    }
    *q = p;
    *out = signature;
    return 0;
}

// ---- Enumerations and typedefs ------------------------------------------------------------

// A comment text as the pool keeps it: "/* ... */" whole, "// ..." to the end of its line.
const char16_t* PoolNativeComment(ScriptEngine* engine, const char16_t* comment, const char16_t* end, bool* failed) {
    const char16_t* e = comment + 2;
    if (comment[1] == u'*') {
        while (e + 1 < end && !(e[0] == u'*' && e[1] == u'/')) ++e;
        e = std::min(e + 2, end);
    } else {
        while (e < end && *e != u'\r' && *e != u'\n') ++e;
    }
    // The copy ends in a zero, which the source text does not have at this place.
    const std::u16string text(comment, e);
    const char16_t* pooled = PoolComment(engine, text.c_str());
    *failed = !pooled;
    return pooled;
}

// After the word enum: [Name] { enumerators } or Name (a use of an existing enumeration).
uint32_t HeaderCompiler::CompileEnum(NativeTypeResource* owner, const std::u16string& scope, bool isPublic,
                                     const char16_t* p, const char16_t** q, NativeTypeResource** outType) {
    *outType = nullptr;
    Token t;
    if (uint32_t status = Get(p, &t)) return status;
    // An enumeration without a name creates no type; its enumerators are still entered.
    if (!t.Char(u'{')) {
        if (!t.Name()) return Fail(ERROR_ILLEGAL_TOKEN, t.s);
        const std::u16string full = scope.empty() ? t.Text() : scope + u"::" + t.Text();
        Token n;
        if (uint32_t status = Get(t.a, &n)) return status;
        if (n.Char(u':')) { // an underlying type of the enumeration's own size (4 bytes) only
            bool any = false;
            for (;;) {
                // Takes any run of the words int, signed and unsigned. The token after it must be
                // the opening brace.
                if (uint32_t status = Get(n.a, &n)) return status;
                if (!n.Is("int") && !n.Is("unsigned") && !n.Is("signed")) break;
                any = true;
            }
            if (!any || !n.Char(u'{')) return Fail(ERROR_ILLEGAL_TOKEN, n.s);
        }
        if (!n.Char(u'{')) {
            // Here the name refers to an enumeration declared before. If none is found, the caller
            // receives null and no error is reported.
            NativeTypeResource* found = Resolve(t.Text(), scope);
            *outType = found && found->nativeTypeCode == NATIVE_ENUM ? found : nullptr;
            *q = t.a;
            return 0;
        }
        // A name already in the global tree is refused, even one a script has merely used.
        if (WStrAVLTree::Find(engine_->names, full.c_str())) return Fail(ERROR_REDEFINED, t.s);
        NativeTypeResource* type = nullptr;
        if (uint32_t status = NewNativeType(engine_, full.c_str(), &type)) return status;
        if (AddName(&engine_->names, type->name, type) != 0) return NoMemory(engine_);
        type->nativeTypeCode = NATIVE_ENUM;
        *outType = type;
        t = n;
    }
    // Enumerators become members of the enclosing type or global names. They are not placed under
    // the name of the enumeration.
    WStrAVLTree** tree = owner ? &owner->members : &engine_->names;
    ConstantResource* previous = nullptr;
    // Wider than the stored value, so counting on from INT32_MAX does not overflow before the
    // range test.
    int64_t value = 0;
    p = t.a;
    for (;;) {
        const char16_t* comment = nullptr;
        // The comment handed back is one that stood before the token just read.
        if (uint32_t status = Get(p, &t, &comment)) return status;
        bool failed = false;
        // In "A, // first" followed by B on the next line, the comment is met while scanning for B
        // but belongs to A. A block comment is left for the enumerator that follows it.
        if (comment && comment[1] == u'/' && previous) { // the line comment after the enumerator before
            previous->constantComment = PoolNativeComment(engine_, comment, end_, &failed);
            comment = nullptr;
        }
        if (failed) return NoMemory(engine_);
        // Reached with an empty list or after a trailing comma; t is then the closing brace.
        if (t.Char(u'}')) break;
        if (!t.Name()) return Fail(ERROR_ILLEGAL_TOKEN, t.s);
        const std::u16string name = t.Text();
        ConstantResource* constant = nullptr;
        if (ScriptResource* found = FindName(*tree, name.c_str())) {
            // A constant that scripts have used by name is taken over and given its value, so
            // references to it stay good. Any other holder of the name is an error.
            if (found->kind != CONSTANT_BY_USE) return Fail(ERROR_ILLEGAL_TOKEN, t.s);
            constant = static_cast<ConstantResource*>(found);
        } else {
            if (uint32_t status = NewConstantResource(engine_, name.c_str(), 0, &constant)) return status;
            if (AddName(tree, constant->name, constant) != 0) return NoMemory(engine_);
        }
        constant->ownerId = owner ? owner->Id() : 0;
        constant->state = isPublic ? STATE_PUBLIC : STATE_NOT_PUBLIC;
        // The failure flag separates a null caused by lack of memory from other cases.
        if (comment && !(constant->constantComment = PoolNativeComment(engine_, comment, end_, &failed)) && failed)
            return NoMemory(engine_);
        Token n;
        if (uint32_t status = Get(t.a, &n)) return status;
        if (n.Char(u'=')) {
            const char16_t* r = n.a;
            while (r < end_ && scan::IsWhiteSpace(r, end_)) ++r;
            int32_t v = 0;
            // The value has to be a literal integer; a name or an opening parenthesis is refused.
            if (!IsIntegerAheadW(r, end_, nullptr, true) || ReadInt32W(r, end_, &r, &v))
                return Fail(ERROR_ILLEGAL_TOKEN, n.a);
            // Later enumerators without a value count on from here.
            value = v;
            if (uint32_t status = Get(r, &n)) return status;
        }
        // After an enumerator of 2147483647, a following one without a value would be 2147483648
        // and is refused.
        if (value > INT32_MAX) return Fail(ERROR_ILLEGAL_TOKEN, t.s);
        constant->kind = CONSTANT_INT32;
        constant->value.bits = 0;
        constant->value.int32 = static_cast<int32_t>(value);
        ++value;
        previous = constant;
        p = n.a;
        // The last enumerator had no comma. Here t is still its name and p is past the brace,
        // which the choice after the loop relies on.
        if (n.Char(u'}')) break;
        if (!n.Char(u',')) return Fail(ERROR_ILLEGAL_TOKEN, n.s);
    }
    *q = t.Char(u'}') ? t.a : p;
    return 0;
}

// A typedef's declarator: stars and a name that the global name tree does not hold yet.
uint32_t HeaderCompiler::ReadTypedefName(const std::u16string* enclosing, const char16_t* p, Declarator* d,
                                         Token* name, std::u16string* full) {
    if (uint32_t status = ReadDeclarator(p, d, name)) return status;
    // A typedef of a reference has no form in the stored code, which has room for the pointer
    // depth alone.
    if (!name->Name() || d->reference) return Fail(ERROR_ILLEGAL_TOKEN, name->s);
    *full = enclosing && !enclosing->empty() ? *enclosing + u"::" + name->Text() : name->Text();
    // The whole qualified name is looked up, so the same short name may be used again in another
    // scope.
    if (WStrAVLTree::Find(engine_->names, full->c_str())) return Fail(ERROR_REDEFINED, name->s);
    return 0;
}

// A new type standing for `code` (with its pointer depth) under the name.
uint32_t HeaderCompiler::NewAlias(const std::u16string& full, uint32_t code, uint32_t relatedTypeId) {
    NativeTypeResource* alias = nullptr;
    if (uint32_t status = NewNativeType(engine_, full.c_str(), &alias)) return status;
    if (AddName(&engine_->names, alias->name, alias) != 0) return NoMemory(engine_);
    // Leads AddMember to the type that has the layout; 0 when the typedef stands for a primitive
    // type.
    alias->relatedTypeId = relatedTypeId;
    alias->nativeTypeCode = static_cast<int32_t>(code);
    return 0;
}

// After the word typedef: struct [Name] { body } declarators ; or a type, stars and a name ;.
uint32_t HeaderCompiler::CompileTypedef(const std::u16string* enclosing, const char16_t* p, const char16_t** q,
                                       int depth) {
    Token t;
    if (uint32_t status = Get(p, &t)) return status;
    Declarator d;
    Token name;
    std::u16string full;
    if (t.Is("struct")) {
        NativeTypeResource* type = nullptr;
        bool forward = false;
        if (uint32_t status = CompileClass(Kind::STRUCT, enclosing, t.a, &p, &type, &forward, true, depth + 1))
            return status;
        // After "typedef struct" a body is required; a mere name followed by ";" declares nothing.
        if (forward) return Fail(ERROR_ILLEGAL_TOKEN, p);
        for (;;) {
            // Reset for each name, as the stars of one declarator do not apply to the next.
            d = Declarator{};
            if (uint32_t status = ReadTypedefName(enclosing, p, &d, &name, &full)) return status;
            // In "typedef struct { ... } P, *PP;" P becomes the name of the struct, and PP an
            // alias with depth 1 that refers to the struct's id.
            if (!d.depth && !type->name) { // names the anonymous struct itself
                if (!(type->name = InternLabel(&engine_->labels, full.c_str()))) return NoMemory(engine_);
                if (AddName(&engine_->names, type->name, type) != 0) return NoMemory(engine_);
            } else if (uint32_t status = NewAlias(full, NATIVE_STRUCT | (d.depth << 28), type->Id())) {
                return status;
            }
            Token n;
            if (uint32_t status = Get(name.a, &n)) return status;
            if (n.Char(u';')) {
                *q = n.a;
                return 0;
            }
            if (!n.Char(u',')) return Fail(ERROR_ILLEGAL_TOKEN, n.s);
            p = n.a;
        }
    }
    uint32_t code = 0;
    bool found = false;
    if (uint32_t status = ReadPrimitive(t, &p, &code, &found)) return status;
    // Apart from struct bodies, just primitive types can be given a new name.
    if (!found) return Fail(ERROR_ILLEGAL_TOKEN, t.s);
    if (uint32_t status = ReadTypedefName(enclosing, p, &d, &name, &full)) return status;
    // The star count goes into the code itself, where DepthOf finds it when a member or parameter
    // uses the typedef.
    if (uint32_t status = NewAlias(full, code | (d.depth << 28), 0)) return status;
    return Expect(name.a, u';', q);
}

// ---- Top level ----------------------------------------------------------------------------

uint32_t HeaderCompiler::Run() {
    const char16_t* p = text_;
    for (;;) {
        Token t;
        // Scans directly, because the end of the text between two declarations is the normal way
        // to finish.
        const uint32_t scan = ScanTokenW(p, end_, &t.a, &t.s, nullptr);
        if (scan == SCAN_END_OF_TEXT) return 0;
        if (scan) return Fail(scan, p);
        uint32_t status = 0;
        if (t.Is("struct") || t.Is("class") || t.Is("union")) {
            NativeTypeResource* type = nullptr;
            bool forward = false;
            const Kind kind = t.Is("class") ? Kind::CLASS : (t.Is("union") ? Kind::UNION : Kind::STRUCT);
            if ((status = CompileClass(kind, nullptr, t.a, &p, &type, &forward, true, 0))) return status;
            // The semicolon has to follow the body or the forward name at once, so variables
            // cannot be declared at the top level.
            status = Expect(p, u';', &p);
        } else if (t.Is("enum")) {
            NativeTypeResource* type = nullptr;
            if ((status = CompileEnum(nullptr, std::u16string(), true, t.a, &p, &type))) return status;
            Token n;
            // The semicolon is optional here; if it is absent, the next declaration is read from
            // the same place.
            if (Peek(p, &n) && n.Char(u';')) p = n.a;
        } else if (t.Is("typedef")) {
            status = CompileTypedef(nullptr, t.a, &p, 0);
        } else {
            status = Fail(ERROR_ILLEGAL_TOKEN, t.s);
        }
        if (status) return status;
    }
}

} // namespace

uint32_t CompileHeader(ScriptEngine* engine, const char16_t* begin, const char16_t* end) {
    // Declared outside the try block, so that the handler can free it. It is still null if the
    // first allocation fails, and deleting null does nothing.
    char16_t* output = nullptr;
    try {
        // One unit more than the header, for the terminating zero.
        const uint64_t units = static_cast<uint64_t>(end - begin) + 1;
        // Capacity and length are 32-bit numbers, so a larger header is turned away before the
        // narrowing cast.
        if (units > UINT32_MAX) return NoMemory(engine);
        uint32_t capacity = static_cast<uint32_t>(units), written = 0;
        output = new char16_t[capacity];
        output[0] = 0;
        std::vector<HeaderAnchor> anchors;
        engine->sourceStart = begin;
        // Buffer and capacity are passed by address, so the pointer is read again afterwards and
        // not assumed to be the one allocated above.
        uint32_t status = PreprocessHeader(engine, &output, &capacity, &written, begin, end, nullptr, &anchors);
        if (!status) {
            // The compiler reads the preprocessed text, but gets the end of the original header
            // for its error positions.
            HeaderCompiler compiler(engine, output, output + written, anchors, end);
            status = compiler.Run();
        }
        // Tokens and anchored positions point into this buffer, so it is freed after the compiler
        // has finished.
        delete[] output;
        return status;
    } catch (const std::bad_alloc&) {
        // Strings and vectors throw when memory runs out. The exception ends here and becomes an
        // ordinary error status.
        delete[] output;
        return NoMemory(engine);
    }
}
