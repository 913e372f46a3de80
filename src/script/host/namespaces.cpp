// The built-in namespaces System, Wendal, TVariable, Math and Crypt: registration tables and
// the import on first use.
//
// Each member is registered in table order, so that the resource ids of one namespace's members
// are consecutive.  A method is a library method (kind 16) with one signature whose code is its
// default-value instructions followed by its opcode; a constant is a 32-bit integer or a double.
#include "script/host/host_engine.h"

#include "script/compiler/report.h"

#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

namespace {

// Parameter and result type words.
constexpr uint32_t ANY = 0;
constexpr uint32_t BOOL = TVariable::BOOLEAN;
constexpr uint32_t INT = TVariable::INTEGER;
constexpr uint32_t DEC = TVariable::DECIMAL;
constexpr uint32_t ASTR = TVariable::ASTRING;
constexpr uint32_t WSTR = TVariable::WSTRING;
constexpr uint32_t BSTR = TVariable::BSTRING;
constexpr uint32_t UTC = TVariable::UTC_TIME;
constexpr uint32_t HANDLE = TVariable::OS_HANDLE;
constexpr uint32_t STRUCT = TVariable::STRUCTURE;
// These two are flag bits, combined with a type word by OR: WSTR | OPT is a wide string that may
// be left out.
constexpr uint32_t OPT = PARAMETER_OPTIONAL;
constexpr uint32_t REF = PARAMETER_BY_REFERENCE;

// Default-value instructions that precede an opcode.
enum Prologue : uint8_t { NO_DEFAULTS, CREATE_FILE_DEFAULTS, SOCKET_CONNECT_DEFAULTS, RANDOMIZE_DEFAULTS };

// Selects which fields of a Member count: METHOD uses the opcode, counts, types and prologue,
// while the two constant kinds use only the value.
enum MemberKind : uint8_t { METHOD, INTEGER_CONSTANT, DECIMAL_CONSTANT };

// One row of a registration table. Inputs and outputs share the four type words, so together they
// may not exceed four. The frame size is given separately because it need not be their sum: Power
// has two inputs and one output, but a frame of 2 with firstOutput 1.
struct Member {
    const char16_t* name;
    MemberKind kind;
    // A double holds every 32-bit integer exactly, so one field can carry both kinds of constant.
    double value; // constants
    uint32_t opcode;
    uint8_t inputs, outputs, firstOutput, frame;
    uint32_t types[4]; // inputs, then outputs
    Prologue prologue;
};

// Unused type words stay 0. A row that needs a prologue must fill all four, which is why
// CreateFile, with three types, passes an extra 0 before CREATE_FILE_DEFAULTS.
constexpr Member Method(const char16_t* name, uint32_t opcode, uint8_t inputs, uint8_t outputs, uint8_t firstOutput,
                        uint8_t frame, uint32_t t0 = 0, uint32_t t1 = 0, uint32_t t2 = 0, uint32_t t3 = 0,
                        Prologue prologue = NO_DEFAULTS) {
    return {name, METHOD, 0, opcode, inputs, outputs, firstOutput, frame, {t0, t1, t2, t3}, prologue};
}
constexpr Member Integer(const char16_t* name, int32_t value) {
    return {name, INTEGER_CONSTANT, static_cast<double>(value), 0, 0, 0, 0, 0, {}, NO_DEFAULTS};
}
constexpr Member Decimal(const char16_t* name, double value) {
    return {name, DECIMAL_CONSTANT, value, 0, 0, 0, 0, 0, {}, NO_DEFAULTS};
}

// Row order decides the resource ids, so inserting or moving a row shifts the ids of those after
// it. To read a row: GetFileTime has 1 input, 3 outputs, its first output at 1 and a frame of 4,
// followed by the input type and three output types.
constexpr Member kSystem[] = {
    Method(u"MessageBox", 151, 3, 1, 3, 4, WSTR, WSTR | OPT, INT | OPT, INT),
    Method(u"ReportEvent", 152, 2, 0, 2, 2, WSTR, INT | OPT),
    Integer(u"EVENTLOG_SUCCESS", 0),
    Integer(u"EVENTLOG_ERROR", 1),
    Integer(u"EVENTLOG_WARNING", 2),
    Integer(u"EVENTLOG_INFORMATION", 4),
    Method(u"CreateFile", 144, 2, 1, 2, 3, WSTR, INT | OPT, HANDLE, 0, CREATE_FILE_DEFAULTS),
    Integer(u"CREATE_ALWAYS", 2),
    Integer(u"CREATE_NEW", 1),
    Integer(u"OPEN_ALWAYS", 4),
    Integer(u"OPEN_EXISTING", 3),
    Integer(u"TRUNCATE_EXISTING", 5),
    Integer(u"READ_ONLY", 8),
    Method(u"WriteFile", 146, 3, 0, 3, 3, HANDLE, ANY, ANY | OPT),
    Method(u"ReadFile", 145, 3, 1, 3, 4, HANDLE, INT | OPT, INT | OPT, BSTR),
    Method(u"SetFilePointer", 147, 3, 1, 3, 4, HANDLE, INT | OPT, INT | OPT, INT),
    Integer(u"FILE_BEGIN", 0),
    Integer(u"FILE_CURRENT", 1),
    Integer(u"FILE_END", 2),
    Method(u"SetEndOfFile", 148, 3, 1, 3, 4, HANDLE, INT | OPT, INT | OPT, INT),
    Method(u"GetFileTime", 149, 1, 3, 1, 4, HANDLE, UTC, UTC, UTC),
    Method(u"GetTempPath", 150, 0, 1, 0, 1, WSTR),
    Method(u"LoadLibrary", 153, 1, 1, 1, 2, WSTR, HANDLE),
    Method(u"LinkSymbol", 154, 2, 0, 2, 2, HANDLE, WSTR),
    Method(u"SocketConnect", 155, 3, 1, 3, 4, ASTR, ASTR | OPT, INT | OPT, HANDLE, SOCKET_CONNECT_DEFAULTS),
    Integer(u"DNS_TYPE_A", 1),
    Integer(u"DNS_TYPE_MX", 15),
    Integer(u"SSL_CONNECTION", 0x8000),
    Integer(u"WSAETIMEDOUT", 10060),
    Method(u"SocketReceive", 157, 1, 1, 1, 2, HANDLE, BSTR),
    Method(u"SocketSend", 158, 2, 0, 2, 2, HANDLE, ANY),
    Method(u"SocketGetInfo", 159, 2, 1, 2, 3, INT, ANY | OPT, ANY),
    Integer(u"HOST_NAME", 1),
};

// Registered with signatures that have no owner (see RegisterWendalNamespace), unlike the methods
// of the other tables.
constexpr Member kWendal[] = {
    Method(u"AddDefinedVariable", 176, 1, 0, 1, 1, WSTR),
    Method(u"AddMethod", 180, 2, 0, 2, 2, WSTR, WSTR | OPT),
    Method(u"IsDefined", 182, 2, 1, 2, 3, WSTR, ANY | OPT, BOOL),
};

// Several groups of constants share this table, so values repeat: BOOLEAN, BINARY and LAST are all
// 1. Only the names have to differ.
constexpr Member kTVariable[] = {
    Integer(u"NONE", 0),         Integer(u"BOOLEAN", 1),        Integer(u"INTEGER", 2),
    Integer(u"DECIMAL", 3),      Integer(u"ASTRING", 4),        Integer(u"WSTRING", 5),
    Integer(u"BSTRING", 6),      Integer(u"DATE", 7),           Integer(u"UTC_TIME", 8),
    Integer(u"OS_HANDLE", 9),    Integer(u"REFERENCE", 10),     Integer(u"POINTER", 11),
    Integer(u"STRUCTURE", 14),   Integer(u"ERROR_MSG", 12),     Integer(u"BINARY", 1),
    Integer(u"SIGNED", 2),       Integer(u"INVERTED", 3),       Integer(u"SIGNED_INVERTED", 4),
    Integer(u"HEXADECIMAL", 24), Integer(u"TWO_DECIMAL_PLACES", 25), Integer(u"CURRENCY", 26),
    Integer(u"TRIM", 7),         Integer(u"QUOTE", 8),          Integer(u"PDF_NAME", 9),
    Integer(u"PDF_TEXT", 10),    Integer(u"PHP", 11),           Integer(u"PHP_SERIALIZE", 12),
    Integer(u"XML", 13),         Integer(u"XML_CANONICAL", 14), Integer(u"XML_VERBATIM", 15),
    Integer(u"JSON", 16),        Integer(u"JOIN", 17),          Integer(u"BASE_64", 18),
    Integer(u"URL", 19),         Integer(u"HTML", 20),          Integer(u"CSV", 21),
    Integer(u"LOWER_CASE", 32),  Integer(u"UPPER_CASE", 33),    Integer(u"UPPER_CASE_WORDS", 35),
    Integer(u"ALPHANUMERIC", 36), Integer(u"FIRST", 0),         Integer(u"LAST", 1),
    Integer(u"EQUALTO", 2),      Integer(u"NEXT", 3),           Integer(u"PREVIOUS", 4),
};
// Stops the build when a row is added or lost by accident; a deliberate change must update the
// number too.
static_assert(std::size(kTVariable) == 45);

constexpr Member kMath[] = {
    Method(u"Cos", 192, 1, 1, 1, 2, DEC, DEC),
    Method(u"Sin", 193, 1, 1, 1, 2, DEC, DEC),
    Method(u"Power", 194, 2, 1, 1, 2, DEC, DEC, DEC),
    Decimal(u"PI", 3.141592653589793),
    Decimal(u"E", 2.718281828459045),
};

// Opcodes need not rise with the rows: ExportKey (211) stands before Transform (210), and it is
// the row that sets the order of the ids.
constexpr Member kCrypt[] = {
    Method(u"Randomize", 208, 1, 1, 0, 1, INT, ANY, 0, 0, RANDOMIZE_DEFAULTS),
    Integer(u"RANDOM_UUID", -1),
    Method(u"InitializeKey", 209, 2, 1, 2, 3, INT, ANY | OPT | REF, HANDLE),
    Integer(u"CRYPT_RSA", 8),
    Integer(u"HASH_SHA1", 64),
    Integer(u"HMAC_SHA1", 128),
    Integer(u"HASH_SHA256", 256),
    Method(u"ExportKey", 211, 2, 1, 2, 3, HANDLE, STRUCT | REF, BSTR),
    Method(u"Transform", 210, 2, 1, 2, 3, ANY, ANY | REF, BSTR),
};

// The default port of SocketConnect, an 8-bit text that lives as long as the program.
constexpr char kDefaultPort[] = "80";

// The code words of a method: its defaults, then the opcode.
size_t BuildCode(const Member& m, uint32_t* code) {
    // Returns the number of words written. The longest result is that of SocketConnect: four words
    // for the port, three for the next default and one opcode, 8 in all, which fits the 16 words
    // AddMethod provides. A longer prologue must keep within that.
    size_t n = 0;
    auto put = [&](uint32_t op, uint32_t slot, uint32_t value) {
        code[n++] = op;
        code[n++] = slot;
        code[n++] = value;
    };
    switch (m.prologue) {
    // Slot 1 is the second parameter, counted from 0. Its default of 11 equals OPEN_EXISTING (3)
    // plus READ_ONLY (8) from the table above.
    case CREATE_FILE_DEFAULTS: put(52, 1, 11); break;
    case RANDOMIZE_DEFAULTS: put(52, 0, 0); break;
    case SOCKET_CONNECT_DEFAULTS: {
        // This default is a 64-bit address, while code words have 32 bits. It is copied into two
        // neighbouring words, and n moves on by 2. The code keeps the bare address, so the text
        // must have static lifetime.
        uint64_t bits = reinterpret_cast<uintptr_t>(kDefaultPort);
        code[n++] = 58;
        code[n++] = 1;
        std::memcpy(code + n, &bits, sizeof bits);
        n += 2;
        put(52, 2, 1);
        break;
    }
    case NO_DEFAULTS: break;
    }
    // The opcode comes last so that the defaults are in place when the native runs.
    code[n++] = m.opcode;
    return n;
}

uint32_t NewArray(uint32_t** out, const uint32_t* words, size_t count) {
    *out = nullptr;
    // No elements means a null array and success, as for the outputs of WriteFile; the callers
    // rely on the count, not on the pointer.
    if (!count) return 0;
    *out = new (std::nothrow) uint32_t[count];
    if (!*out) return NO_MEMORY;
    std::memcpy(*out, words, count * sizeof(uint32_t));
    return 0;
}

// Creates the method, enters it among the members of the namespace, then gives it one signature.
// Any failure is returned as NO_MEMORY without a report; ImportNativeNamespace reports it.
uint32_t AddMethod(HostEngine* e, DefinedVariableResource* space, const Member& m, uint32_t signatureOwner) {
    MethodResource* method = nullptr;
    if (NewMethodResource(e, m.name, RESOURCE_LIBRARY_METHOD, space->Id(), &method)) return NO_MEMORY;
    if (AddName(&space->members, method->name, method)) return NO_MEMORY;
    MethodSignature* s = nullptr;
    if (NewMethodSignature(method, &s)) return NO_MEMORY;
    uint32_t code[16];
    const size_t words = BuildCode(m, code);
    // The type words are split at the input count: InitializeKey has two inputs, so words 0 and 1
    // become input types and word 2 the output type. The signature gets its own copies, as the
    // code buffer lives on the stack.
    if (NewArray(&s->inputTypes, m.types, m.inputs) || NewArray(&s->outputTypes, m.types + m.inputs, m.outputs) ||
        NewArray(&s->code, code, words))
        return NO_MEMORY;
    // The counts are set after all three arrays exist, so a count never describes an array that
    // could not be allocated.
    s->inputCount = m.inputs;
    s->outputCount = m.outputs;
    s->plainInputCount = m.firstOutput;
    s->frameSize = m.frame;
    s->ownerTypeId = signatureOwner;
    s->codeCount = words;
    return 0;
}

uint32_t AddConstant(HostEngine* e, const char16_t* name, uint32_t kind, double value, DefinedVariableResource* space) {
    ConstantResource* constant = nullptr;
    if (NewConstantResource(e, name, 0, &constant)) return NO_MEMORY;
    // A null space puts the constant among the global names.
    if (AddName(space ? &space->members : &e->names, constant->name, constant)) return NO_MEMORY;
    constant->kind = kind;
    // Clears the whole value first, because an int32 fills only part of it and the remaining bits
    // would otherwise be undefined.
    constant->value.bits = 0;
    if (kind == CONSTANT_INT32) constant->value.int32 = static_cast<int32_t>(value);
    else constant->value.decimal = value;
    return 0;
}

// The namespace record with its global name entry, then its members in table order.
template <size_t N>
uint32_t RegisterTable(HostEngine* e, const char16_t* name, const Member (&table)[N], bool ownerlessSignatures) {
    // A type of that name declared by the script before it named the namespace is reused.
    ScriptResource* found = FindName(e->names, name);
    // The kind is tested before the cast, since a name may belong to another sort of resource,
    // which has no member table to fill.
    DefinedVariableResource* space = found && found->kind == RESOURCE_VARIABLE_TYPE
                                         ? static_cast<DefinedVariableResource*>(found)
                                         : nullptr;
    if (!space) {
        if (NewVariableType(e, name, &space)) return NO_MEMORY;
        if (AddName(&e->names, space->name, space)) return NO_MEMORY;
    }
    for (const Member& m : table) {
        // The owner is 0 for ownerless signatures and otherwise the id of the namespace record,
        // whether that record is new or reused.
        uint32_t status = m.kind == METHOD ? AddMethod(e, space, m, ownerlessSignatures ? 0 : space->Id())
                                           : AddConstant(e, m.name, m.kind == INTEGER_CONSTANT ? CONSTANT_INT32
                                                                                               : CONSTANT_DECIMAL,
                                                         m.value, space);
        // The first failure ends the registration; members entered before it stay.
        if (status) return status;
    }
    return 0;
}

// Allocation failures are reported once, by the import.
uint32_t Reported(HostEngine* e, uint32_t status) {
    // A status of 0 passes through without a report. For a failure the reporter's own result goes
    // back to the compiler in place of the status.
    return status ? ReportWindowsError(e, status, nullptr, nullptr, 0, 0) : 0;
}

} // namespace

uint32_t RegisterSystemNamespace(HostEngine* engine) {
    return RegisterTable(engine, u"System", kSystem, false);
}

uint32_t RegisterWendalNamespace(HostEngine* engine) {
    // One flag covers both namespaces, so both are registered in one go. If the first fails,
    // TVariable is not attempted.
    if (uint32_t status = RegisterTable(engine, u"Wendal", kWendal, true)) return status;
    return RegisterTable(engine, u"TVariable", kTVariable, false);
}

uint32_t RegisterMathNamespace(HostEngine* engine) {
    return RegisterTable(engine, u"Math", kMath, false);
}

uint32_t RegisterCryptNamespace(HostEngine* engine) {
    return RegisterTable(engine, u"Crypt", kCrypt, false);
}

// The integer passes through a double and comes back unchanged, negative values such as -1
// included.
uint32_t AddIntegerConstant(HostEngine* engine, const char16_t* name, int32_t value, DefinedVariableResource* space) {
    return AddConstant(engine, name, CONSTANT_INT32, value, space);
}

uint32_t AddDecimalConstant(HostEngine* engine, const char16_t* name, double value, DefinedVariableResource* space) {
    return AddConstant(engine, name, CONSTANT_DECIMAL, value, space);
}

uint32_t ImportNativeNamespace(ScriptEngine* engine, const char16_t* word) {
    // The cast is unchecked, so the engine passed in must be the ScriptRuntime part of a
    // HostEngine.
    auto* e = static_cast<HostEngine*>(engine);
    const std::u16string_view w(word);
    // Compares the whole word and its case: "system" or "SystemX" imports nothing.
    auto is = [w](const char16_t* name) { return w == name; };
    // The flag is set first: a registration that failed is not attempted again.
    if (!(e->namespaceFlags & NAMESPACE_SYSTEM) && is(u"System")) {
        e->namespaceFlags |= NAMESPACE_SYSTEM;
        return Reported(e, RegisterSystemNamespace(e));
    }
    // Either word brings in both namespaces. Meeting the other one later finds the flag set and
    // falls through to the end.
    if (!(e->namespaceFlags & NAMESPACE_WENDAL) && (is(u"Wendal") || is(u"TVariable"))) {
        e->namespaceFlags |= NAMESPACE_WENDAL;
        return Reported(e, RegisterWendalNamespace(e));
    }
    if (!(e->namespaceFlags & NAMESPACE_MATH) && is(u"Math")) {
        e->namespaceFlags |= NAMESPACE_MATH;
        return Reported(e, RegisterMathNamespace(e));
    }
    if (!(e->namespaceFlags & NAMESPACE_CRYPT) && is(u"Crypt")) {
        e->namespaceFlags |= NAMESPACE_CRYPT;
        return Reported(e, RegisterCryptNamespace(e));
    }
    // An ordinary word and a namespace already imported both give 0, so the result tells the
    // caller about failure, not about whether something was imported.
    return 0;
}
