// Method definitions: names, signatures, overloads, the constructor preamble and the body.
#include "script/compiler/methods.h"

#include "script/compiler/expression.h"
#include "script/compiler/literals.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/statement_support.h"
#include "script/compiler/statements.h"
#include "script/compiler/type_names.h"
#include "script/value/diagnostics.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace statement;

// Must stay 0: ParseMethodSignature tests defaultKind as a truth value to decide whether an input
// is optional.
constexpr uint32_t DEFAULT_NONE = 0;
// Makes the input optional like other defaults, but EmitDefaults writes no assignment for it.
constexpr uint32_t DEFAULT_NULL = 50;
// Overloads whose input types differ only in the masked bits count as the same overload.
constexpr uint32_t TYPE_COMPARE_MASK = 0x0FFFFFFFu; // type words compared without their top four bits
// Applies to inputs and outputs separately; FillSignature stores each count in 16 bits.
constexpr uint32_t MAX_PARAMETERS = 0xFFFF;
constexpr uint32_t CODE_COUNT_MISMATCH = 42;

struct Parameter {
    // The resolved type code, for inputs possibly with PARAMETER_BY_REFERENCE. PARAMETER_OPTIONAL
    // is not set here; ParseMethodSignature adds it to its own list of input types.
    uint32_t type;
    uint32_t defaultKind; // DEFAULT_NONE, DEFAULT_NULL or a default opcode 51-62
    uint64_t value;       // the default's value words (low word first)
    std::u16string name;
    int32_t input;        // an output that repeats an input's name: that input's index, else -1
};

// Slots are positions in a list of (output?, index) in slot order.
struct SlotOwner {
    bool output;
    uint32_t index;
};

// The parameter list as read, before it is turned into a MethodSignature. Inputs and outputs keep
// their written order, while `slots` gives the order of the variables in the frame. An output that
// repeats an input's name owns no slot of its own and shares that input's. For inputs a, b and
// outputs a, c the slots are b = 0, a = 1, c = 2.
struct Signature {
    std::vector<Parameter> inputs, outputs;
    std::vector<SlotOwner> slots;
    // Number of outputs that share an input's slot; FillSignature subtracts it to get the plain
    // inputs.
    uint32_t inOutCount = 0;

    uint32_t SlotOf(bool output, uint32_t index) const {
        for (uint32_t i = 0; i < slots.size(); ++i)
            if (slots[i].output == output && slots[i].index == index) return i;
        return 0; // not reached: every input and plain output owns a slot
    }
    // The reverse of `slots` for inputs: element i is the slot of input i. With inputs a, b and
    // output a the result is {1, 0}.
    std::vector<uint32_t> InputSlots() const {
        std::vector<uint32_t> out(inputs.size());
        for (uint32_t i = 0; i < slots.size(); ++i)
            if (!slots[i].output) out[slots[i].index] = i;
        return out;
    }
};

// Looks in one list only, since an output may repeat the name of an input.
bool Repeats(const std::vector<Parameter>& list, const std::u16string& name) {
    for (const Parameter& p : list)
        if (p.name == name) return true;
    return false;
}

uint32_t ReportScanner(ScriptEngine* engine, uint32_t status) {
    return ReportErrorCode(engine, status, nullptr, nullptr, 0, 0);
}

// A type name at [s, a) with its further "::" parts (white space allowed around them).
uint32_t ReadParameterType(ScriptEngine* engine, const char16_t* s, const char16_t* a, const char16_t* end,
                           uint32_t* type, const char16_t** q) {
    if (!IsNameStart(*s)) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
    std::u16string name(s, a);
    *q = a;
    for (;;) {
        const char16_t *t, *ta;
        if (uint32_t status = ScanTokenW(*q, end, &ta, &t, nullptr)) return ReportScanner(engine, status);
        // Only two adjacent colons continue the name; a single one starts the outputs. *q has not
        // moved past this token, so the caller reads it again.
        if (!(*t == u':' && ta < end && *ta == u':')) break;
        const char16_t *part, *partEnd;
        if (uint32_t status = ScanTokenW(ta + 1, end, &partEnd, &part, nullptr)) return ReportScanner(engine, status);
        if (!IsNameStart(*part)) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, part, end);
        // The parts are joined without the white space between them: "A :: B" is looked up as
        // "A::B".
        name += u"::";
        name.append(part, partEnd);
        *q = partEnd;
    }
    const int32_t code = ResolveTypeName(engine, name.c_str(), true);
    if (code == TYPE_NAME_UNKNOWN) return NoMemory(engine);
    if (code < 0) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
    *type = static_cast<uint32_t>(code);
    return 0;
}

uint64_t DoubleBits(double d) {
    uint64_t bits = 0;
    // Copies the bit pattern; a cast would convert the number instead.
    std::memcpy(&bits, &d, 8);
    return bits;
}

// A default value after "=" (at p): kind and value words of its default assignment.
uint32_t ReadDefault(ScriptEngine* engine, CodeBlock* outermost, const char16_t* p, const char16_t* end,
                     Parameter* parameter, const char16_t** q) {
    while (p < end && scan::IsWhiteSpace(p, end)) ++p;
    uint32_t status = 0;
    // The order of the tests decides the kind: text that passes both the decimal and the integer
    // test becomes a double.
    if (IsBooleanAheadW(p, end)) {
        bool b = false;
        status = ReadBooleanW(p, end, q, &b);
        parameter->defaultKind = OP_DEFAULT_BOOLEAN;
        parameter->value = b ? 1 : 0;
    } else if (IsDecimalAheadW(p, end)) {
        double d = 0;
        status = ReadDecimalW(p, end, q, &d);
        parameter->defaultKind = OP_DEFAULT_DOUBLE;
        parameter->value = DoubleBits(d);
    } else if (IsIntegerAheadW(p, end, nullptr, true)) {
        int64_t v = 0;
        status = ReadInt64W(p, end, q, &v);
        // Integers that fit 32 bits take the shorter opcode with one value word; 2147483648 is the
        // first positive value that needs the 64-bit one.
        const bool small = v >= INT32_MIN && v <= INT32_MAX;
        parameter->defaultKind = small ? OP_DEFAULT_INT32 : OP_DEFAULT_INT64;
        // Going through uint32_t keeps the upper word 0: -1 is stored as 0xFFFFFFFF, not as 64 set
        // bits.
        parameter->value = small ? static_cast<uint32_t>(static_cast<int32_t>(v)) : static_cast<uint64_t>(v);
    } else {
        const char16_t *s, *a;
        if ((status = Next(engine, p, end, &s, &a))) return status;
        const void* pooled = nullptr;
        // Tested before names, so "null" is not looked up as a constant.
        if (Is(s, a, "null")) {
            parameter->defaultKind = DEFAULT_NULL;
            *q = a;
            return 0;
        }
        if (IsDateLiteralAheadW(p, end)) {
            int32_t day = 0;
            status = ReadDateLiteralW(p, end, q, &day);
            parameter->defaultKind = OP_DEFAULT_DATE;
            parameter->value = static_cast<uint32_t>(day);
        } else if (IsPooledLiteralStart(s, a, true)) {
            uint32_t kind = 0;
            if ((status = ReadPooledLiteral(engine, s, a, end, q, &kind, &pooled))) return status;
            parameter->defaultKind = kind == CONSTANT_WSTRING   ? OP_DEFAULT_WSTRING
                                     : kind == CONSTANT_ASTRING ? OP_DEFAULT_ASTRING
                                                                : OP_DEFAULT_STRUCTURE;
        } else {
            if (!IsNameStart(*s)) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
            std::u16string name;
            size_t lastSeparator = 0;
            if ((status = ReadQualifiedName(engine, s, a, end, &name, &lastSeparator, q))) return status;
            ScriptResource* constant = nullptr;
            // The named constant is resolved now, but the parameter keeps its resource id, not its
            // value.
            if ((status = ResolveConstantName(engine, outermost, name, lastSeparator, true, s, end, &constant)))
                return status;
            if (!IsConstantKind(constant->kind)) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
            parameter->defaultKind = OP_DEFAULT_CONSTANT;
            parameter->value = constant->Id();
        }
        // Only the pooled literals set `pooled`; for dates and constants it is null and the value
        // stored above stays. The pointer goes into the code as two words.
        if (pooled) parameter->value = reinterpret_cast<uintptr_t>(pooled);
    }
    // Collects the status of the boolean, number and date readers; the other branches have already
    // returned their own errors.
    if (status) return ReportAtPosition(engine, status, p, end);
    return 0;
}

// Reads the parameters up to ")" (the "(" is already read); *q ends after the ")".
uint32_t ReadParameters(ScriptEngine* engine, CodeBlock* outermost, const char16_t* p, const char16_t* end,
                        Signature* sig, const char16_t** q) {
    // `listStart` is true until the first parameter of a list has been read, and a comma is
    // refused only while it is true.
    bool outputs = false, listStart = true;
    for (;;) {
        const char16_t *s, *a;
        if (uint32_t status = Next(engine, p, end, &s, &a)) return status;
        p = a;
        if (*s == u')') break;
        // A single colon switches to the outputs. A "::" here falls through to ReadParameterType,
        // which rejects it because it does not start a name.
        if (*s == u':' && !(a < end && *a == u':')) {
            // Once an output has been read, a further colon is an error.
            if (outputs && !sig->outputs.empty()) return ReportAtPosition(engine, SCRIPT_GENERIC_FAULT, s, end);
            outputs = listStart = true;
            continue;
        }
        if (*s == u',') {
            if (listStart) return ReportAtPosition(engine, SCRIPT_GENERIC_FAULT, s, end);
            continue;
        }
        listStart = false;
        std::vector<Parameter>& list = outputs ? sig->outputs : sig->inputs;
        if (list.size() >= MAX_PARAMETERS) return ReportAtPosition(engine, SCRIPT_TOO_MANY_PARAMETERS, s, end);
        Parameter parameter{0, DEFAULT_NONE, 0, {}, -1};
        if (uint32_t status = ReadParameterType(engine, s, a, end, &parameter.type, &p)) return status;
        if (uint32_t status = Next(engine, p, end, &s, &a)) return status;
        // Only inputs can be taken by reference; with an output the "&" remains the current token
        // and fails the name test below.
        if (!outputs && *s == u'&') {
            parameter.type |= PARAMETER_BY_REFERENCE;
            if (uint32_t status = Next(engine, a, end, &s, &a)) return status;
        }
        if (!IsNameStart(*s)) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
        parameter.name.assign(s, a);
        p = a;
        if (Repeats(list, parameter.name)) return ReportAtPosition(engine, SCRIPT_VARIABLE_REDEFINED, s, end);
        if (outputs) {
            for (uint32_t i = 0; i < sig->inputs.size(); ++i)
                if (sig->inputs[i].name == parameter.name) parameter.input = static_cast<int32_t>(i);
        }
        if (parameter.input >= 0) { // in-out: the input moves to the highest slot given so far
            // Example with inputs a, b: the slots are {a, b}. Output a removes a from slot 0 and
            // appends it, giving {b, a}, so b moves down to slot 0 and a gets slot 1. Slots are
            // therefore final only when the whole list has been read.
            const uint32_t slot = sig->SlotOf(false, static_cast<uint32_t>(parameter.input));
            sig->slots.erase(sig->slots.begin() + slot);
            sig->slots.push_back({false, static_cast<uint32_t>(parameter.input)});
            ++sig->inOutCount;
        } else {
            // The parameter joins its list further down, so the current size is the index it will
            // have.
            sig->slots.push_back({outputs, static_cast<uint32_t>(list.size())});
        }
        if (!outputs) {
            const char16_t *n, *na;
            // A look ahead: p moves past the token only when it is a default's "=", otherwise the
            // loop reads the token again. "==" does not start a default.
            if (uint32_t status = Next(engine, p, end, &n, &na)) return status;
            if (*n == u'=' && !(na < end && *na == u'=')) {
                if (uint32_t status = ReadDefault(engine, outermost, na, end, &parameter, &p)) return status;
            }
        }
        list.push_back(std::move(parameter));
    }
    *q = p;
    return 0;
}

// Does the existing overload take the same inputs as `types` (defaults filling the difference)?
bool Clashes(const MethodSignature* existing, const std::vector<uint32_t>& types) {
    // Outputs play no part. An existing (int, int = 5) clashes with a new (int), because a call
    // with one argument would fit both; an existing (int, int) does not.
    const size_t n = existing->inputCount, common = n < types.size() ? n : types.size();
    for (size_t i = 0; i < common; ++i)
        if ((existing->inputTypes[i] & TYPE_COMPARE_MASK) != (types[i] & TYPE_COMPARE_MASK)) return false;
    // At most one of this loop and the next does anything: the inputs that the longer list has in
    // excess must all be optional.
    for (size_t i = common; i < n; ++i)
        if (!(existing->inputTypes[i] & PARAMETER_OPTIONAL)) return false;
    for (size_t i = common; i < types.size(); ++i)
        if (!(types[i] & PARAMETER_OPTIONAL)) return false;
    return true;
}

uint32_t* NewWords(const std::vector<uint32_t>& words) {
    // Null means an empty list as well as no memory; the caller tells them apart by the list it
    // passed.
    if (words.empty()) return nullptr;
    uint32_t* out = new (std::nothrow) uint32_t[words.size()];
    if (out) std::memcpy(out, words.data(), words.size() * sizeof(uint32_t));
    return out;
}

// The parameter names into the block (in slot order) and the signature's fields.
uint32_t FillSignature(ScriptEngine* engine, CodeBlock* outermost, bool keepNames, const Signature& sig,
                       const std::vector<uint32_t>& inputTypes, MethodSignature* out) {
    // Appending in slot order to the new block makes a variable's position equal to the slot
    // number that EmitDefaults and inputSlots use.
    for (const SlotOwner& owner : sig.slots) {
        const std::u16string& name = (owner.output ? sig.outputs : sig.inputs)[owner.index].name;
        if (!AppendVariableName(outermost, name.data(), name.size())) return NoMemory(engine);
    }
    std::vector<uint32_t> outputTypes, inputSlots;
    for (const Parameter& p : sig.outputs) outputTypes.push_back(p.type);
    out->inputCount = static_cast<uint16_t>(sig.inputs.size());
    out->outputCount = static_cast<uint16_t>(sig.outputs.size());
    // An in-out parameter counts in both inputCount and outputCount, but not here: inputs a, b
    // with output a give 2, 1 and 1.
    out->plainInputCount = static_cast<uint16_t>(sig.inputs.size() - sig.inOutCount);
    out->inputTypes = NewWords(inputTypes);
    out->outputTypes = NewWords(outputTypes);
    // Without in-out parameters the inputs occupy the first slots in their own order, so input i
    // is in slot i and no table is stored.
    if (sig.inOutCount) {
        inputSlots = sig.InputSlots();
        out->inputSlots = NewWords(inputSlots);
        out->flags |= SIGNATURE_IN_OUT;
    }
    // A null array is a failure only where its list has elements. The arrays are already attached
    // to the signature at this point, so the early return does not lose them.
    if ((!inputTypes.empty() && !out->inputTypes) || (!outputTypes.empty() && !out->outputTypes) ||
        (!inputSlots.empty() && !out->inputSlots))
        return NoMemory(engine);
    if (keepNames && !sig.inputs.empty()) {
        std::u16string names;
        // The extra unit copies each string's own terminator: names a and bc become a, NUL, b, c,
        // NUL, 5 units in all. inputCount tells how many names there are.
        for (const Parameter& p : sig.inputs) names.append(p.name.c_str(), p.name.size() + 1);
        if (!(out->parameterNames = new (std::nothrow) char16_t[names.size()])) return NoMemory(engine);
        std::memcpy(out->parameterNames, names.data(), names.size() * sizeof(char16_t));
    }
    return 0;
}

// The default assignments, in input order.
uint32_t EmitDefaults(ScriptEngine* engine, CodeBlock* outermost, const Signature& sig) {
    // Needed because the defaults are walked in input order while the opcodes address slots, and
    // an in-out input has moved.
    const std::vector<uint32_t> slots = sig.InputSlots();
    for (uint32_t i = 0; i < sig.inputs.size(); ++i) {
        const Parameter& p = sig.inputs[i];
        if (p.defaultKind == DEFAULT_NONE || p.defaultKind == DEFAULT_NULL) continue;
        // Opcode, slot and the low value word; the kinds listed below add the high word. A default
        // of 4294967298 gives the words 2 and 1.
        OperandWords w{p.defaultKind, slots[i], static_cast<uint32_t>(p.value)};
        switch (p.defaultKind) {
        case OP_DEFAULT_INT64: case OP_DEFAULT_DOUBLE: case OP_DEFAULT_ASTRING: case OP_DEFAULT_WSTRING:
        case OP_DEFAULT_STRUCTURE:
            w.push_back(static_cast<uint32_t>(p.value >> 32));
            break;
        default:
            break;
        }
        if (uint32_t status = Emit(engine, outermost, w)) return status;
    }
    return 0;
}

// ---- CompileMethod -----------------------------------------------------------------------

// The method resource that the definition adds an overload to.
uint32_t ResolveMethod(ScriptEngine* engine, DefinedVariableResource* type, bool isStatic, bool destructor,
                       const char16_t* s, const char16_t* a, const char16_t* end, MethodResource** out) {
    const std::u16string name(s, a);
    if (destructor) {
        // A destructor needs a type and can be defined once per type. It is reached through
        // destructorId and gets neither a name nor an entry in the member tree.
        if (!type || type->destructorId) return ReportAtPosition(engine, SCRIPT_GENERIC_FAULT, s, end);
        if (uint32_t status = NewMethodResource(engine, nullptr, RESOURCE_MEMBER_METHOD, type->Id(), out))
            return status;
        type->destructorId = (*out)->Id();
        return 0;
    }
    // Methods of a type are looked up among its members, functions outside a type among the
    // engine's global names.
    WStrAVLTree** tree = type ? &type->members : &engine->names;
    // A function outside a type has the static kind, having no object to work on.
    const uint32_t kind = type && !isStatic ? RESOURCE_MEMBER_METHOD : RESOURCE_STATIC_METHOD;
    if (ScriptResource* found = FindName(*tree, name.c_str())) {
        // An existing method of the same kind receives another overload. Any other use of the name
        // is an error, so a type cannot have a static and a member method of one name.
        if (found->kind == kind) {
            *out = static_cast<MethodResource*>(found);
            return 0;
        }
        if (!type) return ReportErrorCode(engine, SCRIPT_GENERIC_FAULT, nullptr, nullptr, 0, 0);
        return ReportAtPosition(engine, SCRIPT_CONSTANT_REDEFINED, s, end);
    }
    if (uint32_t status = NewMethodResource(engine, name.c_str(), kind, type ? type->Id() : 0, out)) return status;
    // The tree is given the resource's own name, because the local string ends with this function.
    if (AddName(tree, (*out)->name, *out) != 0) return NoMemory(engine);
    return 0;
}

// The last "::" part of a type's name.
std::u16string SimpleName(const ScriptResource* type) {
    const std::u16string name = type->name ? type->name : u"";
    // "A::B::C" gives "C"; a name without a separator is returned whole, and a missing one counts
    // as empty.
    const size_t separator = name.rfind(u"::");
    return separator == std::u16string::npos ? name : name.substr(separator + 2);
}

// 142, the base constructor call and the initialiser call; *s / *a: the token after the
// signature on entry, the token that must be "{" on return.
uint32_t EmitConstructorPreamble(ScriptEngine* engine, CodeBlock* block, DefinedVariableResource* type,
                                 const char16_t* end, const char16_t** s, const char16_t** a) {
    // The order of emission is the order of execution: the object first, then its base part, then
    // the initialiser, and the body after that.
    if (uint32_t status = Emit(engine, block, {OP_CONSTRUCT_THIS, type->Id()})) return status;
    if (type->baseTypeId) {
        const DefinedVariableResource* base = FindType(engine, type->baseTypeId);
        if (!base) return ReportAtPosition(engine, SCRIPT_GENERIC_FAULT, *s, end);
        // There are three ways to reach the base constructor. "calls explicit" emits no call here,
        // "calls Base(...)" compiles the given arguments, and without "calls" a call without
        // written arguments is emitted.
        if (Is(*s, *a, "calls")) {
            const char16_t *n, *na;
            if (uint32_t status = ScanTokenW(*a, end, &na, &n, nullptr)) return ReportScanner(engine, status);
            // Compared before the base's name, so this word has its special meaning even if the
            // base type is called the same.
            if (Is(n, na, "explicit")) {
                if (uint32_t status = ScanTokenW(na, end, a, s, nullptr)) return ReportScanner(engine, status);
            } else if (std::u16string(n, na) == SimpleName(base) && IsNameStart(*n)) {
                const char16_t* q = na;
                if (uint32_t status = CompileCallArguments(engine, block, block, base->constructorId, true, na, end, &q,
                                                           nullptr, nullptr))
                    return status;
                // CompileCallArguments has moved q behind the arguments; the token after them goes
                // back to CompileMethod, which expects "{".
                if (uint32_t status = ScanTokenW(q, end, a, s, nullptr)) return ReportScanner(engine, status);
            } else {
                return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, n, end);
            }
        } else if (uint32_t status = Emit(engine, block,
                                          {OP_CALL_BASE_CONSTRUCTOR, engine->lineCounter, base->constructorId, 0,
                                           OPERAND_THIS})) {
            return status;
        }
    }
    // Comes after the base constructor call and also applies to types without a base.
    if (type->initializerId)
        return Emit(engine, block, {OP_CALL_INITIALIZER, engine->lineCounter, type->initializerId, 0, OPERAND_THIS});
    return 0;
}

// The method's outermost block, freed on every way out.
struct MethodBlock {
    CodeBlock block;
    MethodBlock(bool noThis, DefinedVariableResource* type) { InitCodeBlock(&block, noThis, type); }
    // A copy would free the same code block twice.
    MethodBlock(const MethodBlock&) = delete;
    MethodBlock& operator=(const MethodBlock&) = delete;
    ~MethodBlock() { FreeCodeBlock(&block); }
};

} // namespace

bool IsPooledLiteralStart(const char16_t* s, const char16_t* a, bool lists) {
    // A prefix counts only when it is a token of one unit with the quote directly behind it;
    // otherwise L or u is an ordinary name.
    return ((*s == u'L' || *s == u'u') && a == s + 1 && *a == u'"') || *s == u'"' || *s == u'{' ||
           (lists && *s == u'[');
}

uint32_t ReadPooledLiteral(ScriptEngine* engine, const char16_t* s, const char16_t* a, const char16_t* end,
                           const char16_t** outEnd, uint32_t* kind, const void** pooled) {
    // The same prefix test as in IsPooledLiteralStart; callers are expected to have checked with
    // that function, since whatever is not a quoted string is handed to the structure translator
    // below.
    if ((*s == u'L' || *s == u'u') && a == s + 1 && *a == u'"') {
        if (uint32_t status = ParseWStringLiteral(engine, s, end, outEnd)) return status;
        if (!(*pooled = PoolWStringLiteral(engine, engine->scratchText))) return NoMemory(engine);
        *kind = CONSTANT_WSTRING;
        return 0;
    }
    if (*s == u'"') {
        if (uint32_t status = ParseAStringLiteral(engine, s, end, outEnd)) return status;
        if (!(*pooled = PoolAStringLiteral(engine, reinterpret_cast<const char*>(engine->scratchText))))
            return NoMemory(engine);
        *kind = CONSTANT_ASTRING;
        return 0;
    }
    // What remains is a "{" or "[" literal. It is translated to text and pooled like a UTF-16
    // string; only the kind tells the two apart.
    char16_t* text = nullptr;
    const char16_t* start = s;
    if (uint32_t status = TranslateStructureLiteral(engine, nullptr, nullptr, &start, end, outEnd, &text))
        return status;
    *pooled = PoolWStringLiteral(engine, text);
    // Freed before the pool's result is checked, so the text is released in both cases.
    delete[] text;
    if (!*pooled) return NoMemory(engine);
    *kind = CONSTANT_STRUCTURE;
    return 0;
}

// Null has two meanings: no comment at this place, or no memory. Only the second sets *failed.
const char16_t* PoolSourceComment(ScriptEngine* engine, const char16_t* comment, const char16_t* end, bool* failed) {
    *failed = false;
    if (!comment || comment + 1 >= end || comment[0] != u'/' || (comment[1] != u'/' && comment[1] != u'*'))
        return nullptr;
    const char16_t* e = comment + 2;
    if (comment[1] == u'/') {
        while (e < end && *e != u'\r' && *e != u'\n') ++e;
    } else {
        while (e + 1 < end && !(e[0] == u'*' && e[1] == u'/')) ++e;
        e = e + 1 < end ? e + 2 : end;
    }
    // PoolComment takes text without a length, so the slice is copied to get a terminator.
    const std::u16string text(comment, e);
    const char16_t* pooled = PoolComment(engine, text.c_str());
    *failed = pooled == nullptr;
    return pooled;
}

uint32_t ParseMethodSignature(ScriptEngine* engine, MethodResource* method, CodeBlock* outermost, bool keepNames,
                              bool isPublic, const char16_t* position, const char16_t* end, const char16_t** outEnd,
                              MethodSignature** outSignature) {
    const char16_t *s, *a;
    if (uint32_t status = Next(engine, position, end, &s, &a)) return status;
    if (*s != u'(') return ReportAtPosition(engine, SCRIPT_ILLEGAL_METHOD_SYNTAX, s, end);
    Signature sig;
    const char16_t* q = a;
    // The whole list is read before the method's overloads are touched, so a syntax error in the
    // parameters leaves them unchanged.
    if (uint32_t status = ReadParameters(engine, outermost, a, end, &sig, &q)) return status;
    std::vector<uint32_t> inputTypes;
    // Every default, null included, makes its input optional for the clash test and for the stored
    // types.
    for (const Parameter& p : sig.inputs) inputTypes.push_back(p.type | (p.defaultKind ? PARAMETER_OPTIONAL : 0));
    MethodSignature* signature = nullptr;
    // Ends with the first clashing overload that was replaced, because `signature` is then set.
    for (MethodSignature* existing = method->signatures; existing && !signature; existing = existing->next) {
        if (!Clashes(existing, inputTypes)) continue;
        if (!isPublic) return ReportAtPosition(engine, SCRIPT_METHOD_REDEFINED, s, end);
        // A public definition replaces the overload at its place in the list; the old one is
        // retired whole, since a running method may be the one that redefines itself.
        if (RetireMethodSignature(engine, method, existing, &signature) != 0) return NoMemory(engine);
    }
    // No overload clashed, so the definition adds one.
    if (!signature && NewMethodSignature(method, &signature) != 0) return NoMemory(engine);
    *outSignature = signature;
    if (uint32_t status = FillSignature(engine, outermost, keepNames, sig, inputTypes, signature)) return status;
    // The defaults are the first code in the block and thus run ahead of the constructor preamble
    // and the body.
    if (uint32_t status = EmitDefaults(engine, outermost, sig)) return status;
    *outEnd = q;
    return 0;
}

uint32_t CompileMethod(ScriptEngine* engine, DefinedVariableResource* type, bool isPublic, bool isStatic,
                       bool constructor, bool destructor, bool keepNames, const char16_t* position, const char16_t* end,
                       const char16_t** outEnd, const char16_t* comment) {
    const char16_t *s, *a;
    if (uint32_t status = Next(engine, position, end, &s, &a)) return status;
    // The "~" is passed over only for destructors; elsewhere it stays the name token.
    if (destructor && *s == u'~')
        if (uint32_t status = Next(engine, a, end, &s, &a)) return status;
    MethodResource* method = nullptr;
    if (uint32_t status = ResolveMethod(engine, type, isStatic, destructor, s, a, end, &method)) return status;
    // The block has no `this` for static methods and for functions outside a type. Its destructor
    // cleans up on each of the returns below.
    MethodBlock methodBlock(isStatic || !type, type);
    CodeBlock* block = &methodBlock.block;
    engine->lineCounter = 0; // the preamble's calls belong to the body's first line
    MethodSignature* signature = nullptr;
    const char16_t* q = a;
    if (uint32_t status = ParseMethodSignature(engine, method, block, keepNames, isPublic, a, end, &q, &signature))
        return status;
    signature->frameSize = block->frameSize; // a definition that fails later still frames its parameters
    signature->ownerTypeId = type ? type->Id() : 0;
    // The flags are built anew and only the in-out flag set by FillSignature is carried over, so
    // this has to follow ParseMethodSignature.
    uint32_t flags = (signature->flags & SIGNATURE_IN_OUT) | (isPublic ? SIGNATURE_PUBLIC : SIGNATURE_NOT_PUBLIC);
    if (constructor) flags |= SIGNATURE_CONSTRUCTOR;
    if (destructor) flags |= SIGNATURE_DESTRUCTOR;
    if (isStatic) flags |= SIGNATURE_STATIC;
    signature->flags = flags;
    bool failed = false;
    // A null comment is normal; only `failed` stops the definition.
    signature->comment = PoolSourceComment(engine, comment, end, &failed);
    if (failed) return NoMemory(engine);
    // Can be checked only now, when the parameter list has been read and counted.
    if (destructor && (signature->inputCount || signature->outputCount))
        return ReportAtPosition(engine, SCRIPT_GENERIC_FAULT, s, end);
    // For a constructor this may be "calls"; in other cases it has to be the "{" of the body.
    if (uint32_t status = ScanTokenW(q, end, &a, &s, nullptr)) return ReportScanner(engine, status);
    // The preamble moves s and a on, so the brace test below sees the token that follows any base
    // call.
    if (constructor && type)
        if (uint32_t status = EmitConstructorPreamble(engine, block, type, end, &s, &a)) return status;
    if (*s != u'{') return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
    // Line counting starts right behind the "{", after the preamble has been emitted with the
    // counter still at 0.
    StartLineCount(engine, a);
    if (uint32_t status = CompileStatements(engine, block, false, a, end, outEnd)) return status;
    // Replaces the size set before the body, which covered only the parameters, with the block's
    // size after its statements.
    signature->frameSize = block->frameSize;
    // A method that emitted no words, such as one with an empty body and no defaults, is given no
    // code array.
    if (block->wordCount) {
        uint32_t count = 0;
        uint32_t* code = JoinCodeChunks(block, &count);
        if (!code) return NoMemory(engine);
        signature->code = code;
        signature->codeCount = count;
        // A cross-check: the joined length must equal the number of words the block counted while
        // emitting. The signature already holds the array by then, so this return does not lose
        // it.
        if (count != block->wordCount) return ReportErrorCode(engine, CODE_COUNT_MISMATCH, nullptr, nullptr, 0, 0);
    }
    return 0;
}
