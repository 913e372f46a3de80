// Type names.
#include "script/compiler/type_names.h"

#include <cstring>

namespace {

// Maps type names to type words, taking the built-in table first and the engine's name tree
// second. ResolveTypeName drives everything: Equal does the exact comparison, and AddTypeMethods
// equips a variable type when creation is allowed. The engine owns the names and resources made
// here, so a later lookup of the same name finds the same type.
struct BuiltInType {
    const char16_t* name;
    int32_t word;
};

constexpr BuiltInType BUILT_IN_TYPES[] = {
    {u"variable", 0}, {u"Boolean", 1}, {u"Integer", 2},   {u"Decimal", 3},  {u"AString", 4},
    {u"WString", 5},  {u"BString", 6}, {u"Date", 7},      {u"UTCTime", 8},  {u"OSHandle", 9},
    {u"Reference", 10}, {u"Pointer", 11}, {u"Structure", 14},
};

bool Equal(const char16_t* a, const char16_t* b) {
    while (*a && *a == *b) ++a, ++b;
    // The loop stops at the first difference or at the end of a, so "Date" against "DateX"
    // compares NUL with X and fails.
    return *a == *b;
}

// The part of a qualified name after its last "::".
const char16_t* SimpleName(const char16_t* name) {
    const char16_t* simple = name;
    // Each later "::" overrides the one before: "A::B::C" gives "C", and a name without "::" is
    // returned whole.
    for (const char16_t* p = name; *p; ++p)
        if (p[0] == u':' && p[1] == u':') simple = p + 2;
    return simple;
}

// Gives a variable type its constructor and initialiser; 0 or 8.
uint32_t AddTypeMethods(ScriptEngine* engine, DefinedVariableResource* type) {
    MethodResource* constructor = nullptr;
    if (uint32_t status = NewMethodResource(engine, SimpleName(type->name), RESOURCE_MEMBER_METHOD, type->Id(),
                                            &constructor))
        return status;
    if (uint32_t status = AddName(&type->members, constructor->name, constructor)) return status;
    MethodResource* initializer = nullptr;
    if (uint32_t status = NewMethodResource(engine, nullptr, RESOURCE_MEMBER_METHOD, type->Id(), &initializer))
        return status;
    // The ids are stored only once both methods exist. A failure above leaves constructorId at 0,
    // the mark by which ResolveTypeName knows a type that still needs its methods.
    type->constructorId = constructor->Id();
    type->initializerId = initializer->Id();
    return 0;
}

} // namespace

int32_t ResolveTypeName(ScriptEngine* engine, const char16_t* name, bool create) {
    for (const BuiltInType& t : BUILT_IN_TYPES)
        if (Equal(name, t.name)) return t.word;
    ScriptResource* found = FindName(engine->names, name);
    if (found) {
        if (!IsTypeResource(found)) return TYPE_NAME_NOT_A_TYPE;
        DefinedVariableResource* type = static_cast<DefinedVariableResource*>(found);
        if (create && found->kind == RESOURCE_VARIABLE_TYPE && type->constructorId == 0 &&
            AddTypeMethods(engine, type) != 0)
            return TYPE_NAME_UNKNOWN;
        return static_cast<int32_t>(type->Id());
    }
    if (!create) return TYPE_NAME_UNKNOWN;
    DefinedVariableResource* type = nullptr;
    if (NewVariableType(engine, name, &type) != 0) return TYPE_NAME_UNKNOWN;
    if (AddName(&engine->names, type->name, type) != 0 || AddTypeMethods(engine, type) != 0)
        return TYPE_NAME_UNKNOWN; // what was made stays, as every compile failure leaves it
    return static_cast<int32_t>(type->Id());
}
