// Assignment, literal and selector instructions, the parameter defaults, and the named
// constants and structure notation they read.
#include "script/runtime/activation.h"
#include "script/value/notation.h"
#include "script/value/value_ops.h"

using namespace value;

namespace runtime {

namespace {

const char16_t* TypeName(const ScriptRuntime* engine, uint32_t typeId) {
    const DefinedVariableResource* type = FindType(engine, typeId);
    return type ? type->name : nullptr;
}

// The block begins with a 4-byte total that counts itself, so a total of 10 gives 6 bytes of data
// taken from block + 4. A null block, or a total of 4 or less, gives length zero.
void PutBytes(TVariable* v, const void* address) {
    const uint8_t* block = static_cast<const uint8_t*>(address);
    uint32_t total = 4;
    if (block) std::memcpy(&total, block, 4);
    v->SetBinary(block ? block + 4 : nullptr, total > 4 ? total - 4 : 0);
}

void PutUtcTime(Activation& a, TVariable* v, int64_t ticks) {
    TVariable time = MakeUtcTime(ticks);
    MoveVariable(a.engine, v, &time);
}

// The literal of an instruction (kinds 38-48; `data` after the destination) into v (empty).
bool PutLiteral(Activation& a, TVariable* v, uint32_t kind, const uint32_t* data) {
    switch (kind) {
    case OP_SET_NULL: return true;
    // The low byte decides here, so a word of 2 gives true and a word of 0x100 gives false.
    // Defaults tests bit 0 alone and would store false for both.
    case OP_SET_BOOLEAN: PutBoolean(v, (data[0] & 0xFF) != 0); return true;
    case OP_SET_INT32: PutInteger(v, static_cast<int32_t>(data[0])); return true;
    case OP_SET_INT64: PutInteger(v, Word64(data)); return true;
    case OP_SET_FLOAT: {
        float f;
        // The word holds the bits of the float, so they are copied and not converted: 0x3F800000
        // becomes 1.0, not a large number.
        std::memcpy(&f, data, sizeof f);
        PutDecimal(v, f);
        return true;
    }
    case OP_SET_DOUBLE: PutDecimal(v, Double64(data)); return true;
    case OP_SET_DATE: v->SetDate(data[0]); return true;
    case OP_SET_UTC_TIME: PutUtcTime(a, v, Word64(data)); return true;
    case OP_SET_ASTRING: {
        const char* text = static_cast<const char*>(Address(data));
        *v = text ? text : "";
        return true;
    }
    case OP_SET_WSTRING: {
        const char16_t* text = static_cast<const char16_t*>(Address(data));
        *v = text ? text : u"";
        return true;
    }
    case OP_SET_BSTRING: PutBytes(v, Address(data)); return true;
    // A kind without a case of its own is read as notation text. This is the one branch that can
    // return false, and a.status is set by then, so the callers may ignore the result.
    default: return ParseNotationInto(a, v, static_cast<const char16_t*>(Address(data)));
    }
}

// Words of a literal after the destination.
uint32_t LiteralWords(uint32_t kind) {
    // This must agree with what PutLiteral reads for the same kind. Both callers move a.ip by this
    // count, and a wrong count would make the next instruction start in the middle of a literal.
    switch (kind) {
    case OP_SET_NULL: return 0;
    case OP_SET_BOOLEAN: case OP_SET_INT32: case OP_SET_FLOAT: case OP_SET_DATE: case OP_SET_CONSTANT: return 1;
    default: return 2;
    }
}

const ConstantResource* FindConstant(const ScriptRuntime* engine, uint32_t id) {
    const ScriptResource* r = FindResource(engine, id);
    // The kind is tested before the cast, so that an id belonging to another sort of resource
    // yields null and is not read with the layout of a constant.
    return r && r->kind <= CONSTANT_BY_USE ? static_cast<const ConstantResource*>(r) : nullptr;
}

// The selector's value of src (present) into dst (empty).
void Select(Activation& a, uint32_t opcode, TVariable* dst, TVariable* src) {
    switch (opcode) {
    // Length is the one selector that stores a value for a missing source, namely 0. Type, index
    // and label leave dst empty then, and a reference fails.
    case OP_GET_LENGTH: PutInteger(dst, src ? src->length : 0); return;
    case OP_GET_TYPE:
        if (src) PutInteger(dst, src->type);
        return;
    case OP_GET_INDEX:
        if (src) PutInteger(dst, src->index);
        return;
    case OP_GET_LABEL:
        if (src && src->label) *dst = static_cast<const char16_t*>(src->label);
        return;
    default:
        if (!src) {
            FailNull(a);
            return;
        }
        *dst = src;
        ++a.engine->referencesMade;
        return;
    }
}

} // namespace

// Null text is not an error and leaves v as it was. The parser receives the object and frame of
// the running activation, so the notation can draw on the caller's values; use this only for text
// that came with the compiled script.
bool ParseNotationInto(Activation& a, TVariable* v, const char16_t* text) {
    if (!text) return true;
    const char16_t* end = text;
    while (*end) ++end;
    char16_t* message = nullptr;
    const uint32_t status =
        ParseNotationW(a.engine, This(a), a.frame, a.frameCount, text, end, nullptr, v, &message);
    delete[] message;
    if (status == 0) return true;
    a.status = ReportErrorCode(a.engine, status, text, nullptr, 0, 0);
    // The report may come back as 0. The parser's own code is then kept, so a false return always
    // leaves a.status non-zero.
    if (!a.status) a.status = status;
    return false;
}

bool ConstantInto(Activation&, TVariable* v, const ConstantResource* constant) {
    const auto& cv = constant->value;
    // The low 24 bits carry the kind; the high byte is masked off before the choice. A kind
    // without a case returns false with v and a.status untouched, and the caller reports it
    // through FailConstant.
    switch (constant->kind & 0xFFFFFF) {
    case CONSTANT_BOOLEAN: PutBoolean(v, cv.boolean); return true;
    case CONSTANT_INT32: PutInteger(v, cv.int32); return true;
    case CONSTANT_INT64: PutInteger(v, cv.int64); return true;
    case CONSTANT_DECIMAL: PutDecimal(v, cv.decimal); return true;
    case CONSTANT_ASTRING: *v = static_cast<const char*>(cv.text); return true;
    case CONSTANT_WSTRING: *v = static_cast<const char16_t*>(cv.text); return true;
    case CONSTANT_BSTRING: PutBytes(v, cv.text); return true;
    default: return false;
    }
}

void FailConstant(Activation& a, const ConstantResource* constant) {
    // When the owning type has a name it goes first in the report and the constant second.
    // Otherwise the constant's name takes the first place.
    const char16_t* space = constant->ownerId ? TypeName(a.engine, constant->ownerId) : nullptr;
    const int32_t id = static_cast<int32_t>(constant->Id());
    if (space) a.status = ReportErrorCode(a.engine, SCRIPT_UNDEFINED_CONSTANT, space, constant->name, id, 0);
    else a.status = ReportErrorCode(a.engine, SCRIPT_UNDEFINED_CONSTANT, constant->name, nullptr, id, 0);
}

void Selectors(Activation& a, uint32_t opcode) {
    TVariable* dst = Write(a);
    if (!dst) {
        FailNull(a);
        return;
    }
    // Operands are taken from the instruction in order, so dst must be resolved before src. A
    // failed release ends the instruction with the source unresolved.
    if (!Release(a, dst)) return;
    TVariable* src = opcode == OP_GET_REFERENCE ? Write(a) : Read(a);
    Select(a, opcode, dst, src);
}

void Literals(Activation& a, uint32_t opcode) {
    TVariable* dst = Write(a);
    // The literal's position is kept and a.ip moved on before any check, so a.ip has passed the
    // whole instruction on the failing paths too.
    const uint32_t* data = a.ip;
    a.ip += LiteralWords(opcode);
    if (!dst) {
        FailNull(a);
        return;
    }
    if (opcode != OP_SET_CONSTANT) {
        if (Release(a, dst)) PutLiteral(a, dst, opcode, data);
        return;
    }
    // The lookup comes before the release, so an unknown id leaves the old value of the
    // destination in place.
    const ConstantResource* constant = FindConstant(a.engine, data[0]);
    if (!constant) {
        Fail(a, SCRIPT_UNDEFINED_CONSTANT, nullptr, static_cast<int32_t>(data[0]));
        return;
    }
    if (!Release(a, dst)) return;
    // A structure constant is stored as notation text. It needs the activation for parsing, so it
    // is handled here and has no case in ConstantInto.
    if ((constant->kind & 0xFFFFFF) == CONSTANT_STRUCTURE) {
        ParseNotationInto(a, dst, static_cast<const char16_t*>(constant->value.text));
        return;
    }
    if (!ConstantInto(a, dst, constant)) FailConstant(a, constant);
}

void Defaults(Activation& a, uint32_t opcode) {
    TVariable* slot = &a.frame[a.ip[0]];
    const uint32_t* data = a.ip + 1;
    // The default opcodes lie at a fixed distance from the set opcodes, so subtracting it turns
    // OP_DEFAULT_BOOLEAN into OP_SET_BOOLEAN and each later one into its partner. Both groups must
    // keep the same order.
    const uint32_t literal = opcode - (OP_DEFAULT_BOOLEAN - OP_SET_BOOLEAN);
    a.ip += 1 + LiteralWords(literal);
    // A slot that already has a value keeps it. This test stands after the move of a.ip because
    // the default's words must be skipped either way.
    if (slot->type != TVariable::NONE) return;
    if (opcode != OP_DEFAULT_CONSTANT) {
        if (opcode == OP_DEFAULT_BOOLEAN) PutBoolean(slot, data[0] & 1);
        else PutLiteral(a, slot, literal, data);
        return;
    }
    const ConstantResource* constant = FindConstant(a.engine, data[0]);
    if (!constant) {
        Fail(a, SCRIPT_UNDEFINED_NAMED_METHOD);
        return;
    }
    if (!ConstantInto(a, slot, constant)) FailConstant(a, constant);
}

void Assign(Activation& a) {
    TVariable* dst = Write(a);
    TVariable* src = Read(a);
    if (!dst) {
        FailNull(a);
        return;
    }
    // With plain kinds on both sides, type and value are overwritten directly, without a release
    // or a deep copy. A reference as source is kept out and takes the general path below.
    if (src && PlainKind(dst->type) && PlainKind(src->type) && src->type != TVariable::REFERENCE) {
        dst->type = src->type;
        dst->value = src->value;
        return;
    }
    // An error destination keeps its kind. A number sets only the code, any other value sets only
    // the text, and assigning the variable to itself changes nothing.
    if (dst->type == TVariable::ERROR_MSG) {
        // No value (`error = null`, or an empty variable) clears the code as well as the text.
        if (!src || src->type == TVariable::NONE) {
            StoreMessage(dst, nullptr, 0, false);
            dst->inlineBuffer.integer = 0;
        } else if (src->type == TVariable::INTEGER || src->type == TVariable::DECIMAL) {
            dst->inlineBuffer.integer = src->Integer(0);
        } else if (src != dst) {
            const char16_t* text = src->WString(0u);
            size_t units = 0;
            while (text && text[units]) ++units;
            // The source text may lie in the storage that StoreMessage is about to replace, so it
            // is copied out first. Lengths are passed in bytes: "ab" is 2 units and 4 bytes.
            if (text && InOwnStorage(dst, text, static_cast<int64_t>(units * 2))) {
                const std::u16string copy(text, units);
                StoreMessage(dst, copy.data(), static_cast<int64_t>(units * 2), false);
            } else {
                StoreMessage(dst, text, static_cast<int64_t>(units * 2), false);
            }
        }
        return;
    }
    if (src && (src == dst || IsStructure(dst) || IsStructure(src))) {
        // Releasing the destination may change the source: the source may lie inside the
        // destination, the destination inside the source (a[0] = a), or a destructor that the
        // release runs may change it.  The source is copied out first.
        TVariable copy;
        if (!Copy(a, &copy, src)) {
            ReleaseVariable(a.engine, &copy, false);
            return;
        }
        // If the release fails, the destination does not receive the value, and the copy must be
        // released here because nothing else owns it.
        if (Release(a, dst)) MoveVariable(a.engine, dst, &copy);
        else ReleaseVariable(a.engine, &copy, false);
        return;
    }
    // No structure is involved from here on. A missing source leaves the destination empty after
    // the release, which is how assigning null clears a variable.
    if (!Release(a, dst)) return;
    if (src) Copy(a, dst, src);
}

} // namespace runtime
