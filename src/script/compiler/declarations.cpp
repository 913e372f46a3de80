// Declarations: variable types with their members, and host methods.
#include "script/compiler/declarations.h"

#include "script/compiler/expression.h"
#include "script/compiler/methods.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/statement_support.h"
#include "script/compiler/type_names.h"
#include "script/value/diagnostics.h"
#include "script/value/labels.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace statement;

// Nested "variable" declarations inside a type; deeper nesting is SCRIPT_ILLEGAL_TOKEN, so that the
// recursion through nested declarations stays bounded.
constexpr int MAX_TYPE_NESTING = 64;

struct MemberRecord {
    OperandWords operand; // the member's path from `this`
    uint32_t typeWord;
};

// A member's leading words and the comment skipped before them.
struct MemberStart {
    const char16_t* s;
    const char16_t* a;
    const char16_t* comment;
    bool isPublic = false;
    bool isStatic = false;
};

uint32_t ReportScanner(ScriptEngine* engine, uint32_t status, const char16_t* at, const char16_t* end) {
    return ReportAtPosition(engine, status, at, end);
}

MethodResource* FindMethod(const ScriptEngine* engine, uint32_t id) {
    ScriptResource* found = id ? FindResource(engine, id) : nullptr;
    if (!found || (found->kind != RESOURCE_MEMBER_METHOD && found->kind != RESOURCE_STATIC_METHOD)) return nullptr;
    return static_cast<MethodResource*>(found);
}

// The type `name` names in the global name tree, completed in place when known by name only
// and created when missing.
uint32_t DeclareType(ScriptEngine* engine, const std::u16string& fullName, const char16_t* at, const char16_t* end,
                     DefinedVariableResource** out) {
    ScriptResource* found = FindName(engine->names, fullName.c_str());
    if (found) {
        if (found->kind != RESOURCE_VARIABLE_TYPE) return ReportAtPosition(engine, SCRIPT_CONSTANT_REDEFINED, at, end);
        if (found->state != STATE_BY_NAME) return ReportAtPosition(engine, SCRIPT_VARIABLE_REDEFINED, at, end);
        *out = static_cast<DefinedVariableResource*>(found);
    } else {
        if (uint32_t status = NewVariableType(engine, fullName.c_str(), out)) return status;
        if (AddName(&engine->names, (*out)->name, *out) != 0) return NoMemory(engine);
    }
    // The constructor (named like the type's simple name) and the initialiser.
    if (ResolveTypeName(engine, fullName.c_str(), true) == TYPE_NAME_UNKNOWN) return NoMemory(engine);
    return 0;
}

// Enters the nested type among the members of its enclosing type under its simple name.
uint32_t LinkIntoNamespace(ScriptEngine* engine, DefinedVariableResource* space, DefinedVariableResource* type,
                           const std::u16string& simple, const char16_t* at, const char16_t* end) {
    const char16_t* name = InternLabel(&engine->labels, simple.c_str());
    if (!name) return NoMemory(engine);
    NamedResource* node = static_cast<NamedResource*>(WStrAVLTree::Find(space->members, name));
    if (!node) return AddName(&space->members, name, type) != 0 ? NoMemory(engine) : 0;
    ScriptResource* existing = node->resource;
    if (existing->kind == CONSTANT_BY_USE) { // used as Namespace::Name before: now it names the type
        ConstantResource* constant = static_cast<ConstantResource*>(existing);
        constant->kind = CONSTANT_INT32;
        constant->value.bits = 0;
        constant->value.int32 = static_cast<int32_t>(type->Id());
        node->resource = type;
        return 0;
    }
    if (existing != type && existing->kind != RESOURCE_VARIABLE_TYPE)
        return ReportAtPosition(engine, SCRIPT_CONSTANT_REDEFINED, at, end);
    return 0;
}

// A type name at [s, a) with its further "::" parts: its type word.
uint32_t ReadTypeName(ScriptEngine* engine, const char16_t* s, const char16_t* a, const char16_t* end,
                      uint32_t* typeWord, const char16_t** outEnd) {
    if (!IsNameStart(*s)) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
    std::u16string name;
    size_t lastSeparator = 0;
    if (uint32_t status = ReadQualifiedName(engine, s, a, end, &name, &lastSeparator, outEnd)) return status;
    const int32_t code = ResolveTypeName(engine, name.c_str(), true);
    if (code == TYPE_NAME_UNKNOWN) return NoMemory(engine);
    if (code == TYPE_NAME_NOT_A_TYPE) return ReportAtPosition(engine, SCRIPT_CONSTANT_REDEFINED, s, end);
    *typeWord = static_cast<uint32_t>(code);
    return 0;
}

// "extends Base": the base type; a base whose chain of bases leads back to the type is refused
// (its initialiser and constructor would call themselves without end).
uint32_t ReadBaseType(ScriptEngine* engine, DefinedVariableResource* type, const char16_t* p, const char16_t* end,
                      const char16_t** outEnd) {
    const char16_t *s, *a;
    if (uint32_t status = Next(engine, p, end, &s, &a)) return status;
    uint32_t base = 0;
    if (uint32_t status = ReadTypeName(engine, s, a, end, &base, outEnd)) return status;
    if ((base & 0x3F) != TYPE_ID_KIND) return ReportAtPosition(engine, SCRIPT_CONSTANT_REDEFINED, s, end);
    for (uint32_t id = base; IsUserTypeWord(id);) {
        if (id == type->Id()) return ReportAtPosition(engine, SCRIPT_CONSTANT_REDEFINED, s, end);
        const DefinedVariableResource* next = FindType(engine, id);
        id = next ? next->baseTypeId : 0;
    }
    type->baseTypeId = base;
    return 0;
}

// The value of "constant Name = value" at p; *q after it.
uint32_t ReadConstantValue(ScriptEngine* engine, ConstantResource* constant, const char16_t* p, const char16_t* end,
                           const char16_t** q) {
    while (p < end && scan::IsWhiteSpace(p, end)) ++p;
    uint32_t status = 0;
    if (IsBooleanAheadW(p, end)) {
        bool b = false;
        status = ReadBooleanW(p, end, q, &b);
        constant->kind = CONSTANT_BOOLEAN;
        constant->value.bits = 0;
        constant->value.boolean = b;
    } else if (IsDecimalAheadW(p, end)) {
        double d = 0;
        status = ReadDecimalW(p, end, q, &d);
        constant->kind = CONSTANT_DECIMAL;
        constant->value.decimal = d;
    } else if (IsIntegerAheadW(p, end, nullptr, true)) {
        int64_t v = 0;
        status = ReadInt64W(p, end, q, &v);
        constant->value.bits = 0;
        if (v >= INT32_MIN && v <= INT32_MAX) {
            constant->kind = CONSTANT_INT32;
            constant->value.int32 = static_cast<int32_t>(v);
        } else {
            constant->kind = CONSTANT_INT64;
            constant->value.int64 = v;
        }
    } else {
        const char16_t *s, *a;
        if ((status = Next(engine, p, end, &s, &a))) return status;
        const void* pooled = nullptr;
        if (!IsPooledLiteralStart(s, a, false)) return ReportAtPosition(engine, SCRIPT_GENERIC_FAULT, s, end);
        uint32_t kind = 0;
        if ((status = ReadPooledLiteral(engine, s, a, end, q, &kind, &pooled))) return status;
        constant->kind = kind;
        constant->value.bits = 0;
        constant->value.text = pooled;
        return 0;
    }
    if (status) return ReportAtPosition(engine, status, p, end);
    return 0;
}

// "constant Name = value ;" from after the word `constant`.
uint32_t CompileConstant(ScriptEngine* engine, DefinedVariableResource* type, const MemberStart& member,
                         const char16_t* p, const char16_t* end, const char16_t** outEnd, ConstantResource** out) {
    const char16_t *s, *a;
    if (uint32_t status = Next(engine, p, end, &s, &a)) return status;
    if (!IsNameStart(*s)) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
    const std::u16string name(s, a);
    ConstantResource* constant = nullptr;
    if (ScriptResource* found = FindName(type->members, name.c_str())) {
        if (found->kind != CONSTANT_BY_USE) return ReportAtPosition(engine, SCRIPT_CONSTANT_REDEFINED, s, end);
        constant = static_cast<ConstantResource*>(found);
    } else {
        if (uint32_t status = NewConstantResource(engine, name.c_str(), type->Id(), &constant)) return status;
        if (AddName(&type->members, constant->name, constant) != 0) return NoMemory(engine);
    }
    constant->ownerId = type->Id();
    constant->state = member.isPublic ? STATE_PUBLIC : STATE_NOT_PUBLIC;
    bool failed = false;
    constant->constantComment = PoolSourceComment(engine, member.comment, end, &failed);
    if (failed) return NoMemory(engine);
    const char16_t* e;
    if (uint32_t status = Next(engine, a, end, &e, &a)) return status;
    if (*e != u'=' || (a < end && *a == u'=')) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, e, end);
    const char16_t* q = a;
    if (uint32_t status = ReadConstantValue(engine, constant, a, end, &q)) return status;
    if (uint32_t status = Expect(engine, q, end, u';', outEnd)) return status;
    *out = constant;
    return 0;
}

// "Type a, b.c, d;": one member record per name.
uint32_t CompileMemberVariables(ScriptEngine* engine, const MemberStart& member, const char16_t* end,
                                std::vector<MemberRecord>* records, const char16_t** outEnd) {
    uint32_t typeWord = 0;
    const char16_t* p = member.a;
    if (uint32_t status = ReadTypeName(engine, member.s, member.a, end, &typeWord, &p)) return status;
    CodeBlock scratch; // member paths from `this` emit no code; anything they would is dropped
    InitCodeBlock(&scratch, false, nullptr);
    uint32_t status = 0;
    for (;;) {
        const char16_t *s, *a;
        if ((status = Next(engine, p, end, &s, &a))) break;
        if (!IsNameStart(*s)) {
            status = ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
            break;
        }
        MemberRecord record{{}, typeWord};
        if ((status = CompileAssignmentTarget(engine, &scratch, nullptr, &record.operand, s, end, &p))) break;
        records->push_back(std::move(record));
        if ((status = Next(engine, p, end, &s, &a))) break;
        p = a;
        if (*s == u';' && a == s + 1) break;
        if (*s != u',' || a != s + 1) {
            status = ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
            break;
        }
    }
    FreeCodeBlock(&scratch);
    if (!status) *outEnd = p;
    return status;
}

uint32_t StoreCode(ScriptEngine* engine, MethodResource* method, uint32_t ownerId, uint32_t flags,
                   const OperandWords& code) {
    MethodSignature* signature = nullptr;
    if (NewMethodSignature(method, &signature) != 0) return NoMemory(engine);
    signature->ownerTypeId = ownerId;
    signature->flags = flags;
    if (!(signature->code = new (std::nothrow) uint32_t[code.size()])) return NoMemory(engine);
    std::memcpy(signature->code, code.data(), code.size() * sizeof(uint32_t));
    signature->codeCount = code.size();
    return 0;
}

// The initialiser's code and, without a written constructor, the default constructor.
uint32_t FinishType(ScriptEngine* engine, DefinedVariableResource* type, const std::vector<MemberRecord>& records,
                    const char16_t* at, const char16_t* end) {
    const uint32_t line = engine->lineCounter;
    const DefinedVariableResource* base = nullptr;
    if (IsUserTypeWord(type->baseTypeId) && !(base = FindType(engine, type->baseTypeId)))
        return ReportAtPosition(engine, SCRIPT_GENERIC_FAULT, at, end);
    OperandWords code;
    if (base) code += OperandWords{OP_CALL_INITIALIZER, line, base->initializerId, 0, OPERAND_THIS};
    for (const MemberRecord& record : records) {
        if (record.typeWord == 0) continue;
        code += OperandWords{OP_DECLARE, record.typeWord};
        code += record.operand;
        if (!IsUserTypeWord(record.typeWord)) continue;
        const DefinedVariableResource* memberType = FindType(engine, record.typeWord);
        if (!memberType) return ReportAtPosition(engine, SCRIPT_GENERIC_FAULT, at, end);
        code += OperandWords{OP_CALL_INITIALIZER, line, memberType->constructorId, 0};
        code += record.operand;
    }
    MethodResource* initializer = FindMethod(engine, type->initializerId);
    if (!initializer) return ReportErrorCode(engine, SCRIPT_UNDEFINED_VARIABLE, type->name, nullptr, 0, 0);
    if (!code.empty())
        if (uint32_t status = StoreCode(engine, initializer, type->Id(), 0, code)) return status;
    MethodResource* constructor = FindMethod(engine, type->constructorId);
    if (!constructor) return ReportErrorCode(engine, SCRIPT_UNDEFINED_VARIABLE, type->name, nullptr, 0, 0);
    if (constructor->signatures) return 0;
    OperandWords construct{OP_CONSTRUCT_THIS, type->Id(), OP_CALL_INITIALIZER, line, type->initializerId, 0,
                           OPERAND_THIS};
    if (base) construct += OperandWords{OP_CALL_BASE_CONSTRUCTOR, line, base->constructorId, 0, OPERAND_THIS};
    return StoreCode(engine, constructor, type->Id(), 0, construct);
}

uint32_t CompileType(ScriptEngine* engine, bool isPublic, const char16_t* position, const char16_t* end,
                     const char16_t** outEnd, const char16_t* comment, const char16_t* namespaceName, int depth);

// One member of the type's body; *outEnd after it.  *constant receives a constant declared by
// it (for the comment that may follow it).
uint32_t CompileMember(ScriptEngine* engine, DefinedVariableResource* type, const std::u16string& simple,
                       MemberStart member, const char16_t* end, std::vector<MemberRecord>* records,
                       const char16_t** outEnd, ConstantResource** constant, int depth) {
    const char16_t *s = member.s, *a = member.a;
    if (Is(s, a, "public")) {
        member.isPublic = true;
        if (uint32_t status = Next(engine, a, end, &s, &a)) return status;
    }
    if (Is(s, a, "static")) {
        member.isStatic = true;
        if (uint32_t status = Next(engine, a, end, &s, &a)) return status;
    }
    member.s = s;
    member.a = a;
    const char16_t *n, *na;
    if (uint32_t status = Next(engine, a, end, &n, &na)) return status;
    if (*s == u'~' && a == s + 1) {
        if (std::u16string(n, na) != simple) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, n, end);
        return CompileMethod(engine, type, false, false, false, true, false, s, end, outEnd, member.comment);
    }
    if (*n == u'(' && std::u16string(s, a) == simple)
        return CompileMethod(engine, type, type->state == STATE_PUBLIC, false, true, false, false, s, end, outEnd,
                             member.comment);
    if (Is(s, a, "constant")) return CompileConstant(engine, type, member, a, end, outEnd, constant);
    if (*n == u'(' && IsNameStart(*s))
        return CompileMethod(engine, type, member.isPublic, member.isStatic, false, false, false, s, end, outEnd,
                             member.comment);
    if (Is(s, a, "variable") && IsNameStart(*n)) {
        const char16_t *b, *ba;
        if (uint32_t status = Next(engine, na, end, &b, &ba)) return status;
        if (*b == u'{')
            return CompileType(engine, member.isPublic, a, end, outEnd, member.comment, type->name, depth + 1);
    }
    return CompileMemberVariables(engine, member, end, records, outEnd);
}

uint32_t CompileType(ScriptEngine* engine, bool isPublic, const char16_t* position, const char16_t* end,
                     const char16_t** outEnd, const char16_t* comment, const char16_t* namespaceName, int depth) {
    const char16_t *s, *a;
    if (uint32_t status = Next(engine, position, end, &s, &a)) return status;
    if (!IsNameStart(*s) || depth > MAX_TYPE_NESTING) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
    const std::u16string simple(s, a);
    DefinedVariableResource* space = nullptr;
    std::u16string fullName = simple;
    if (namespaceName) {
        if (uint32_t status = FindNamespace(engine, namespaceName, false, s, end, &space)) return status;
        fullName = std::u16string(namespaceName) + u"::" + simple;
    }
    DefinedVariableResource* type = nullptr;
    if (uint32_t status = DeclareType(engine, fullName, s, end, &type)) return status;
    bool failed = false;
    if (comment && !(type->comment = PoolSourceComment(engine, comment, end, &failed)) && failed)
        return NoMemory(engine);
    if (space)
        if (uint32_t status = LinkIntoNamespace(engine, space, type, simple, s, end)) return status;
    type->state = isPublic ? STATE_PUBLIC : STATE_NOT_PUBLIC;
    if (uint32_t status = Next(engine, a, end, &s, &a)) return status;
    if (Is(s, a, "extends")) {
        const char16_t* q = a;
        if (uint32_t status = ReadBaseType(engine, type, a, end, &q)) return status;
        if (uint32_t status = Next(engine, q, end, &s, &a)) return status;
    }
    if (*s != u'{') return ReportAtPosition(engine, SCRIPT_GENERIC_FAULT, s, end);
    std::vector<MemberRecord> records;
    ConstantResource* lastConstant = nullptr;
    const char16_t* p = a;
    for (;;) {
        MemberStart member{};
        if (uint32_t status = ScanTokenW(p, end, &member.a, &member.s, &member.comment))
            return ReportScanner(engine, status, p, end);
        if (lastConstant && member.comment && member.comment[1] == u'/') { // the constant's own line comment
            if (!(lastConstant->constantComment = PoolSourceComment(engine, member.comment, end, &failed)) && failed)
                return NoMemory(engine);
            member.comment = nullptr;
        }
        lastConstant = nullptr;
        if (*member.s == u'}') {
            p = member.a;
            break;
        }
        if (uint32_t status = CompileMember(engine, type, simple, member, end, &records, &p, &lastConstant, depth))
            return status;
    }
    if (uint32_t status = FinishType(engine, type, records, s, end)) return status;
    *outEnd = p;
    return 0;
}

} // namespace

uint32_t CompileVariableTypeDeclaration(ScriptEngine* engine, bool isPublic, const char16_t* position,
                                        const char16_t* end, const char16_t** outEnd, const char16_t* comment,
                                        const char16_t* namespaceName) {
    return CompileType(engine, isPublic, position, end, outEnd, comment, namespaceName, 0);
}

uint32_t AddHostMethod(ScriptEngine* engine, bool isPublic, const char16_t* text, void* hostFunction) {
    engine->sourceName = u"Source String";
    engine->sourceStart = text;
    const char16_t* end = text;
    while (*end) ++end;
    const char16_t *s, *a;
    if (uint32_t status = Next(engine, text, end, &s, &a)) return status;
    bool keepNames = false, isStatic = false;
    if (Is(s, a, "public")) {
        keepNames = true;
        if (uint32_t status = Next(engine, a, end, &s, &a)) return status;
    }
    if (Is(s, a, "static")) {
        isStatic = true;
        if (uint32_t status = Next(engine, a, end, &s, &a)) return status;
    }
    if (!IsNameStart(*s)) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
    std::u16string name;
    size_t lastSeparator = std::u16string::npos;
    const char16_t* q = a;
    if (uint32_t status = ReadQualifiedName(engine, s, a, end, &name, &lastSeparator, &q)) return status;
    DefinedVariableResource* space = nullptr;
    WStrAVLTree** tree = &engine->names;
    std::u16string simple = name;
    if (lastSeparator != std::u16string::npos) {
        if (uint32_t status = FindNamespace(engine, name.substr(0, lastSeparator), true, s, end, &space))
            return status;
        tree = &space->members;
        simple = name.substr(lastSeparator + 2);
    }
    MethodResource* method = nullptr;
    if (ScriptResource* found = FindName(*tree, simple.c_str())) {
        if (found->kind != RESOURCE_STATIC_METHOD && found->kind != RESOURCE_LIBRARY_METHOD)
            return ReportAtPosition(engine, SCRIPT_CONSTANT_REDEFINED, s, end);
        method = static_cast<MethodResource*>(found);
    } else {
        if (uint32_t status =
                NewMethodResource(engine, simple.c_str(), RESOURCE_STATIC_METHOD, space ? space->Id() : 0, &method))
            return status;
        if (AddName(tree, method->name, method) != 0) return NoMemory(engine);
    }
    CodeBlock block;
    InitCodeBlock(&block, isStatic || !space, space);
    MethodSignature* signature = nullptr;
    const char16_t* after = q;
    const uint32_t status = ParseMethodSignature(engine, method, &block, keepNames, isPublic, q, end, &after, &signature);
    if (!status) {
        signature->hostCallback = hostFunction;
        signature->frameSize = block.frameSize;
        signature->ownerTypeId = space ? space->Id() : 0;
        uint32_t flags = signature->flags & SIGNATURE_IN_OUT;
        flags |= isPublic ? SIGNATURE_PUBLIC : SIGNATURE_NOT_PUBLIC;
        if (isStatic) flags |= SIGNATURE_STATIC;
        signature->flags = flags;
    }
    FreeCodeBlock(&block);
    return status;
}
