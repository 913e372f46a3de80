// Overload choice: the conversion cost of each argument to its parameter, for script methods
// and for native functions (see interpreter.h), and the signature of least total cost.
#include "script/runtime/activation.h"
#include "script/value/element_tree.h"
#include "script/value/value_ops.h"
#include "platform/winapi.h"

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <vector>

using namespace value;

namespace {

// The optional flag is tested on the unmasked word, so TypeConversionCost must keep the original
// parameter beside the masked copy.
constexpr uint32_t TYPE_MASK = 0x3FFFFFFFu;   // bits 0-29 of a parameter word
// Types are compared for identity under this mask, so flags carried by a parameter word don't make
// equal types look different.
constexpr uint32_t TYPE_ID_MASK = 0x3FFFFFu;  // kind and type number
constexpr uint32_t NATIVE_CODE_MASK = 0x3FFFFFFu;

// Costs by value between script kinds (rows: parameter kind, columns: argument kind as
// BOOLEAN, INTEGER, DECIMAL, ASTRING, WSTRING, BSTRING, DATE, UTC_TIME, ERROR_MSG, STRUCTURE,
// other).
constexpr int8_t kScriptCosts[9][11] = {
    {0, 1, 1, 2, 2, 5, 5, 5, 3, -1, 5},          // BOOLEAN
    {2, 0, 1, 2, 2, 10, 10, 10, 3, -1, 10},      // INTEGER
    {2, 1, 0, 2, 2, 10, 10, 10, 3, -1, 10},      // DECIMAL
    {3, 3, 3, 0, 1, 2, 3, 3, 1, 10, 10},         // ASTRING
    {3, 3, 3, 1, 0, 3, 3, 3, 2, 10, 10},         // WSTRING
    {10, 10, 10, 1, 1, 0, 10, 10, 3, 10, 10},    // BSTRING
    {-1, 1, 3, 5, 5, 20, 0, 2, 50, -1, 20},      // DATE
    {-1, 1, 3, 5, 5, 20, 2, 0, 50, -1, 20},      // UTC_TIME
    {10, 10, 10, 10, 10, 10, 10, 10, 0, 10, 10}, // ERROR_MSG
};

// The subtraction works only while BOOLEAN is 1 and the kinds up to UTC_TIME stay consecutive in
// the order of the table's columns: INTEGER gives column 1. NONE falls into the last column.
int ScriptColumn(uint32_t kind) {
    if (kind >= TVariable::BOOLEAN && kind <= TVariable::UTC_TIME) return static_cast<int>(kind) - 1;
    if (kind == TVariable::ERROR_MSG) return 8;
    if (kind == TVariable::STRUCTURE) return 9;
    return 10;
}

// Native costs (rows: bool, integers, floats, chars, wide chars, void, structures, enums;
// columns: NONE, BOOLEAN, INTEGER, DECIMAL, ASTRING, WSTRING, BSTRING, POINTER, STRUCTURE,
// DATE/UTC_TIME, other).
constexpr int8_t kNativeCosts[8][11] = {
    {25, 0, 1, 1, 2, 2, 25, 25, -1, 25, 25},
    {25, 2, 0, 1, 2, 2, 25, 25, -1, 25, 25},
    {25, 2, 1, 0, 2, 2, 25, 25, -1, 25, 25},
    {5, 2, 2, 2, 0, 1, 25, 25, 25, 2, 25},
    {5, 2, 2, 2, 1, 0, 25, 25, 25, 2, 25},
    {25, -1, -1, -1, 20, 20, 5, 0, 10, -1, -1},
    {25, -1, -1, -1, -1, -1, 5, -1, 0, -1, -1},
    {-1, -1, 0, -1, 5, 5, -1, -1, -1, -1, -1},
};

// Several codes share a row because their costs are equal; -1 marks a code without a row, which
// the caller must test before indexing the table.
int NativeRow(int32_t code) {
    switch (code) {
    case 21: return 0;
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11: return 1;
    case 12: case 13: case 14: return 2;
    case 15: case 16: case 17: case 18: return 3;
    case 19: case 20: return 4;
    case 22: return 5;
    case 23: case 24: case 25: return 6;
    case 26: return 7;
    default: return -1;
    }
}

// Unlike ScriptColumn, this gives NONE, BSTRING and POINTER columns of their own and puts both
// time kinds in one, while ERROR_MSG falls under the last column.
int NativeColumn(uint32_t kind) {
    switch (kind) {
    case TVariable::NONE: return 0;
    case TVariable::BOOLEAN: return 1;
    case TVariable::INTEGER: return 2;
    case TVariable::DECIMAL: return 3;
    case TVariable::ASTRING: return 4;
    case TVariable::WSTRING: return 5;
    case TVariable::BSTRING: return 6;
    case TVariable::POINTER: return 7;
    case TVariable::STRUCTURE: return 8;
    case TVariable::DATE: case TVariable::UTC_TIME: return 9;
    default: return 10;
    }
}

} // namespace

// Returns 0 for a perfect fit, larger numbers for worse fits and a negative number when the
// argument can't be passed. An INTEGER given to a DECIMAL parameter reads row 2, column 1, and
// costs 1.
int32_t TypeConversionCost(uint32_t parameter, uint32_t argument) {
    const uint32_t p = parameter & TYPE_MASK;
    const uint32_t pk = KindOf(p);
    // An untyped parameter takes anything at no cost, so it ties with an exact match.
    if (pk == 0) return 0;
    // Decided before the by-reference test, so NONE is accepted by a reference parameter too.
    if (argument == TVariable::NONE) return parameter & PARAMETER_OPTIONAL ? 0 : 2;
    const uint32_t ak = KindOf(argument);
    // A reference gives access to the caller's own variable, so no conversion by value is
    // possible: the types must be the same, or both be structures at cost 5.
    if (p & PARAMETER_BY_REFERENCE) {
        if ((argument & TYPE_ID_MASK) == (p & TYPE_ID_MASK)) return 0;
        return pk == TVariable::STRUCTURE && ak == TVariable::STRUCTURE ? 5 : -1;
    }
    // Handled ahead of the test for equal kinds, which would let every user type pass for every
    // other at cost 0.
    if (pk == TVariable::STRUCTURE) {
        if (ak != TVariable::STRUCTURE) return -1;
        if (!IsUserTypeWord(p)) return 0;
        if ((argument & TYPE_ID_MASK) == (p & TYPE_ID_MASK)) return 0;
        // A different user type is a worse fit than a plain structure, so an overload with a
        // closer type wins.
        return IsUserTypeWord(argument) ? 10 : 5;
    }
    if (pk == ak) return 0;
    if (pk >= TVariable::BOOLEAN && pk <= TVariable::UTC_TIME) return kScriptCosts[pk - 1][ScriptColumn(ak)];
    if (pk == TVariable::ERROR_MSG) return kScriptCosts[8][ScriptColumn(ak)];
    // Parameter kinds without a table row, such as POINTER, accept only an argument of their own
    // kind.
    return -1;
}

int32_t NativeTypeConversionCost(const ScriptEngine* engine, uint32_t parameter, uint32_t argument) {
    int32_t code = static_cast<int32_t>(parameter & NATIVE_CODE_MASK);
    // Codes 0 to 26 are built in; a larger one is the number of a type resource that must be
    // looked up first.
    if (code > 26) {
        const DefinedVariableResource* type = FindType(engine, static_cast<uint32_t>(code));
        if (!type || type->kind != RESOURCE_NATIVE_TYPE) return -1;
        code = static_cast<const NativeTypeResource*>(type)->nativeTypeCode & NATIVE_CODE_MASK; // a typedef: its code
    }
    // The typedef is resolved once only, so a code still above 26 has no row here and makes the
    // argument unfit.
    const int row = NativeRow(code);
    if (row < 0) return -1;
    return kNativeCosts[row][NativeColumn(KindOf(argument))];
}

// Walks the linked signatures, adds up the argument costs of each and returns the cheapest, or
// null when none fits. The result points into the method's own list and is not a copy.
const MethodSignature* ChooseOverload(const ScriptRuntime* engine, const MethodResource* method,
                                      TVariable* const* arguments, uint32_t inputCount, uint32_t outputCount,
                                      bool hostEntry) {
    const MethodSignature* best = nullptr;
    int64_t bestCost = 0;
    for (const MethodSignature* s = method->signatures; s; s = s->next) {
        // Extra arguments rule a signature out, missing ones don't yet: two inputs skip a
        // signature with one parameter but keep one with three, whose third is then examined as
        // missing.
        if (s->inputCount < inputCount || s->outputCount < outputCount) continue;
        int64_t total = 0;
        bool fits = true;
        for (uint32_t i = 0; i < s->inputCount && fits; ++i) {
            const uint32_t word = s->inputTypes[i];
            // An argument is missing either because the call is shorter than the signature or
            // because its slot holds null.
            const TVariable* argument = i < inputCount ? arguments[i] : nullptr;
            if (!argument) {
                const bool optional = word & PARAMETER_OPTIONAL;
                // A native function has no value for a parameter without default.
                if (!optional && ((word & PARAMETER_BY_REFERENCE) || (hostEntry && i >= inputCount) || s->nativeFunction))
                    fits = false;
                // An acceptable missing argument adds nothing to the total, so longer signatures
                // aren't penalised for their unused parameters.
                continue;
            }
            uint32_t type = argument->type;
            // A reference argument is judged by the variable it refers to; without a live referent
            // it keeps the kind REFERENCE.
            if ((word & PARAMETER_BY_REFERENCE) && type == TVariable::REFERENCE)
                if (const TVariable* target = LiveReferent(argument)) type = target->type;
            // Parameter words of native functions hold native codes, not script kinds, so the two
            // cost functions can't be exchanged.
            const int32_t cost =
                s->nativeFunction ? NativeTypeConversionCost(engine, word, type) : TypeConversionCost(word, type);
            if (cost < 0) fits = false;
            else total += cost;
        }
        // The strict comparison lets the earlier signature win a tie, so the order of the list
        // matters.
        if (fits && (!best || total < bestCost)) {
            best = s;
            bestCost = total;
        }
    }
    return best;
}
