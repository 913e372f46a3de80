// Operator instructions: comparisons and logical operators, increment and decrement,
// arithmetic, bitwise and shift operators in their three forms, the unary operators, and the
// declaration and construction of values.  The values' own operators do the work; the handlers
// decide which operands are read and written and what a missing operand means.
#include "script/runtime/activation.h"
#include "script/value/element_access.h"
#include "script/value/value_ops.h"

using namespace value;

namespace runtime {

namespace {

// The comparison of a triple (its first value) with the missing-operand rules.
bool Compare(uint32_t base, const TVariable* x, const TVariable* y) {
    // The fast path covers comparisons alone and relies on their opcodes being numbered below
    // OP_LOGICAL_AND.
    if (x && y && x->type == TVariable::INTEGER && y->type == TVariable::INTEGER && base < OP_LOGICAL_AND)
        return IntegerComparison(base, x->value.integer, y->value.integer);
    // A missing operand equals another missing one or an empty value. With an operand missing, the
    // ordering and logical operators give false.
    if (!x || !y) {
        const TVariable* other = x ? x : y;
        const bool equal = !other || IsEmpty(other);
        if (base == OP_EQUAL) return equal;
        if (base == OP_NOT_EQUAL) return !equal;
        return false;
    }
    switch (base) {
    case OP_EQUAL: return *x == *y;
    case OP_NOT_EQUAL: return *x != *y;
    case OP_LESS: return *x < *y;
    case OP_LESS_EQUAL: return *x <= *y;
    case OP_GREATER: return *x > *y;
    case OP_GREATER_EQUAL: return *x >= *y;
    case OP_LOGICAL_AND: return *x && *y;
    default: return *x || *y;
    }
}

// Stores r into the value: released first.
void StoreResult(Activation& a, TVariable* v, TVariable* r) {
    // Takes over r in both cases: it is moved into v, or released when v could not be, so the
    // caller has nothing left to free.
    if (Release(a, v)) MoveVariable(a.engine, v, r);
    else ReleaseVariable(a.engine, r, false);
}

// Division is caught here just for two integers; other divisors are left to the value's own
// operator. Modulo works on whole numbers, so a decimal divisor is truncated first: 0.4 becomes 0
// and counts as zero.
bool DivisionByZero(uint32_t base, const TVariable* x, const TVariable* y) {
    if (base == OP_DIVIDE) return x->type == TVariable::INTEGER && y->type == TVariable::INTEGER && !y->value.integer;
    if (y->type != TVariable::INTEGER && y->type != TVariable::DECIMAL) return false;
    const uint32_t k = x->type;
    if (k != TVariable::INTEGER && k != TVariable::UTC_TIME && k != TVariable::DECIMAL && k != TVariable::DATE)
        return false;
    return (y->type == TVariable::INTEGER ? y->value.integer : Truncate(y->value.decimal)) == 0;
}

// Returns true when the operation may go ahead. It must run before the operator, and both operands
// must be present, since DivisionByZero dereferences them.
bool CheckDivision(Activation& a, uint32_t base, const TVariable* x, const TVariable* y) {
    if ((base != OP_DIVIDE && base != OP_MODULO) || !DivisionByZero(base, x, y)) return true;
    Fail(a, SCRIPT_INVALID_PARAMETER, u"Division by zero");
    return false;
}

// The default stands for the right shift, so a base outside the list would silently shift.
// Addition does not come through here, because Arithmetic sends it to the Add functions.
TVariable BinaryOf(uint32_t base, const TVariable& x, const TVariable& y) {
    switch (base) {
    case OP_ADD: return x + y;
    case OP_SUBTRACT: return x - y;
    case OP_MULTIPLY: return x * y;
    case OP_DIVIDE: return x / y;
    case OP_MODULO: return x % y;
    case OP_BIT_AND: return x & y;
    case OP_BIT_OR: return x | y;
    case OP_BIT_XOR: return x ^ y;
    case OP_SHIFT_LEFT: return x << y;
    default: return x >> y;
    }
}

// Has no case for OP_ADD, which would fall into the right shift. AddLeft applies += itself, so the
// base passed here must be another operator.
void CompoundOf(uint32_t base, TVariable* x, const TVariable& y) {
    switch (base) {
    case OP_SUBTRACT: *x -= y; return;
    case OP_MULTIPLY: *x *= y; return;
    case OP_DIVIDE: *x /= y; return;
    case OP_MODULO: *x %= y; return;
    case OP_BIT_AND: *x &= y; return;
    case OP_BIT_OR: *x |= y; return;
    case OP_BIT_XOR: *x ^= y; return;
    case OP_SHIFT_LEFT: *x <<= y; return;
    default: *x >>= y; return;
    }
}


// ---- addition ----

bool HasLabels(const TVariable* s) {
    // The label tree holds just the labelled elements, so a root means that at least one element
    // has a label.
    return LabelRoot(s) != nullptr;
}

// A new element at the structure's next free index; null (status set) when none can be made.
TVariable* AppendElement(Activation& a, TVariable* s) {
    // The structure's length serves as the next free index. The new element takes over the
    // structure's label ownership flag, as ElementByIndex does.
    TVariable* e = NextIndexAvailable(s) ? NewElement(s->length, s->flags & OWNED_LABEL) : nullptr;
    if (!e) {
        FailWindows(a, VALUE_NO_MEMORY);
        return nullptr;
    }
    LinkByIndex(s, e);
    return e;
}

void AppendCopy(Activation& a, TVariable* s, const TVariable* item) {
    if (TVariable* e = AppendElement(a, s)) Copy(a, e, item);
}

void Merge(Activation& a, TVariable* s, const TVariable* from) {
    // The status is written on failure alone, so a successful merge does not erase an earlier
    // error.
    if (uint32_t status = CopyElementTree(a.engine, s, IndexRoot(from))) a.status = status;
}

// s becomes a structure without labels whose element 0 holds its previous value.
void Nest(Activation& a, TVariable* s) {
    // The old value is moved out and back in, not copied: 5 becomes a structure whose element 0 is
    // 5. If no element can be made, the old value is released here and a.status tells the caller.
    TVariable previous;
    MoveVariable(a.engine, &previous, s);
    MakeStructure(s, true);
    TVariable* e = AppendElement(a, s);
    if (e) MoveVariable(a.engine, e, &previous);
    else ReleaseVariable(a.engine, &previous, false);
}

// Raw pointer arithmetic needs the library binding that the host grants
// (SCRIPT_PERMISSION_REFUSED): without it a script could make a pointer to any address.
bool PointerRefused(Activation& a, const TVariable* x, const TVariable* y) {
    // Either operand may be null; IncrementDecrement passes no second one.
    if (a.engine->libraryBinding) return false;
    if (!(x && x->type == TVariable::POINTER) && !(y && y->type == TVariable::POINTER)) return false;
    Fail(a, SCRIPT_PERMISSION_REFUSED, u"Pointer arithmetic");
    return true;
}

// Computes dst = x + y by copying x into dst and adding y in place. Structures are joined: an
// unlabelled y contributes its elements, while a labelled or plain y becomes one new element.
void AddValue(Activation& a) {
    TVariable* dst = Write(a);
    TVariable* x = Read(a);
    if (!dst) {
        FailNull(a);
        return;
    }
    // With nothing on the left the result is a copy of y, or an empty dst when y is missing too.
    if (!x || x->type == TVariable::NONE) {
        TVariable* y = Read(a);
        if (!Release(a, dst)) return;
        if (y) Copy(a, dst, y);
        return;
    }
    // Integers are added without a copy when dst holds a plain kind. If y names dst itself, x = 3
    // gives 3 + 3 = 6 whatever dst held, the same as the general path below.
    if (x->type == TVariable::INTEGER && PlainKind(dst->type)) {
        const uint32_t* at = a.ip;
        TVariable* y = Read(a);
        if (y && y->type == TVariable::INTEGER) {
            // When y is dst itself it holds the copy of x by the time it is read.
            PutInteger(dst, WrapAdd(x->value.integer, y == dst ? x->value.integer : y->value.integer));
            return;
        }
        // Goes back to the start of y, which is resolved again after the copy. The copy replaces
        // the contents of dst, and a pointer found earlier might lead into them.
        a.ip = at;
    }
    if (!Copy(a, dst, x)) return;
    TVariable* y = Read(a);
    // Without y, dst keeps the copy of x. A refused pointer operation also leaves that copy in
    // place.
    if (!y || PointerRefused(a, dst, y)) return;
    if (!IsStructure(dst)) {
        if (IsStructure(y)) FailWindows(a, VALUE_NO_MEMORY);
        else *dst += *y;
        return;
    }
    if (!IsStructure(y)) {
        AppendCopy(a, dst, y);
        return;
    }
    // A labelled left side is wrapped as element 0 first, so its labels do not mix with the
    // elements of y: {a: 1} plus {7} becomes a structure holding {a: 1} and then 7.
    if (HasLabels(dst)) Nest(a, dst);
    // Nest returns nothing, so its failure shows in the status alone.
    if (a.status) return;
    if (HasLabels(y)) AppendCopy(a, dst, y);
    else Merge(a, dst, y);
}

// Computes x += y in place. Unlike AddValue, a labelled x is not wrapped; the elements of y go
// into a new substructure at its end.
void AddLeft(Activation& a) {
    TVariable* x = Write(a);
    TVariable* y = Read(a);
    if (!x) {
        FailNull(a);
        return;
    }
    // A missing right side adds nothing, so x stays as it is.
    if (!y) return;
    if (x->type == TVariable::INTEGER && y->type == TVariable::INTEGER) {
        x->value.integer = WrapAdd(x->value.integer, y->value.integer);
        return;
    }
    if (PointerRefused(a, x, y)) return;
    if (IsStructure(x)) {
        if (!IsStructure(y)) {
            AppendCopy(a, x, y);
        } else if (HasLabels(x) || HasLabels(y)) {
            // With labels on either side, the elements of y are gathered under one new element,
            // which has to be a structure before they can be merged into it.
            TVariable* e = AppendElement(a, x);
            if (!e) return;
            MakeStructure(e, true);
            Merge(a, e, y);
        } else {
            Merge(a, x, y);
        }
        return;
    }
    // Tested before the nesting below, so an empty x becomes a plain copy of a structure y and
    // gets no empty element 0.
    if (x->type == TVariable::NONE) {
        Copy(a, x, y);
        return;
    }
    // The old value becomes the first element: 5 += {7} wraps 5 as element 0 and then merges in
    // the elements of y.
    if (IsStructure(y)) {
        Nest(a, x);
        if (!a.status) Merge(a, x, y);
        return;
    }
    *x += *y;
}

// Computes x + y and leaves the result in y, the right operand.
void AddRight(Activation& a) {
    TVariable* x = Read(a);
    TVariable* y = Write(a);
    if (!y) {
        FailNull(a);
        return;
    }
    // An empty y takes a copy of x; if x is missing as well, y stays empty.
    if (y->type == TVariable::NONE) {
        if (x) Copy(a, y, x);
        return;
    }
    if (!x) return;
    if (x->type == TVariable::INTEGER && y->type == TVariable::INTEGER) {
        y->value.integer = WrapAdd(x->value.integer, y->value.integer);
        return;
    }
    if (PointerRefused(a, x, y)) return;
    // y is both the second operand and the destination, so the sum is built apart from it. The
    // order is kept that way: x = {1} and y = 2 give {1, 2}, not {2, 1}.
    TVariable scratch;
    // A copy that failed may have left something in scratch, so it is released before leaving.
    if (!Copy(a, &scratch, x)) {
        ReleaseVariable(a.engine, &scratch, false);
        return;
    }
    if (!IsStructure(x)) {
        scratch += *y;
    } else if (!IsStructure(y)) {
        AppendCopy(a, &scratch, y);
    } else if (!HasLabels(x) && !HasLabels(y)) {
        Merge(a, &scratch, y);
    } else if (TVariable* e = AppendElement(a, &scratch)) {
        MakeStructure(e, true);
        Merge(a, e, y);
    }
    // y is released at this point and not earlier, because the branches above still read from it.
    StoreResult(a, y, &scratch);
}

// ---- the other binary operators ----

void BinaryValue(Activation& a, uint32_t base) {
    TVariable* dst = Write(a);
    if (!dst) {
        // The operands are read just to move the instruction pointer past them before the failure
        // is reported.
        Read(a), Read(a);
        FailNull(a);
        return;
    }
    // dst is released before x and y are resolved, so neither pointer can lead into contents that
    // the release frees. An operand that names dst is read in the state the release left.
    if (!Release(a, dst)) return;
    TVariable* x = Read(a);
    TVariable* y = Read(a);
    if (x && y && x->type == TVariable::INTEGER && y->type == TVariable::INTEGER) {
        int64_t n;
        // When FastIntegers declines, the operands go on to the general path, which includes the
        // check for division by zero.
        if (FastIntegers(base, x->value.integer, y->value.integer, &n)) {
            PutInteger(dst, n);
            return;
        }
    }
    // Since dst is already released, a plain return leaves the result empty. Multiplication stores
    // 0, while OR and the shifts copy x if there is one.
    if (!x || !y) {
        switch (base) {
        case OP_SUBTRACT:
            if (!x && y) {
                TVariable r = TVariable() - *y;
                MoveVariable(a.engine, dst, &r);
            } else if (x) {
                Copy(a, dst, x);
            }
            return;
        case OP_MULTIPLY: PutInteger(dst, 0); return;
        case OP_BIT_OR: case OP_SHIFT_LEFT: case OP_SHIFT_RIGHT:
            if (x) Copy(a, dst, x);
            return;
        case OP_BIT_XOR:
            if (x) {
                // XOR with 0 instead of a copy, so that the result still goes through the operator
                // and has the type the operator gives.
                TVariable r = *x ^ 0LL;
                MoveVariable(a.engine, dst, &r);
            }
            return;
        default: return; // DIVIDE, MODULO, BIT_AND: empty
        }
    }
    // Subtracting from a structure has no effect: the result is a copy of x, whatever y is.
    if (base == OP_SUBTRACT && IsStructure(x)) {
        Copy(a, dst, x);
        return;
    }
    if (PointerRefused(a, x, y) || !CheckDivision(a, base, x, y)) return;
    TVariable r = BinaryOf(base, *x, *y);
    MoveVariable(a.engine, dst, &r);
}

void BinaryLeft(Activation& a, uint32_t base) {
    TVariable* x = Write(a);
    TVariable* y = Read(a);
    if (!x) {
        FailNull(a);
        return;
    }
    if (y && x->type == TVariable::INTEGER && y->type == TVariable::INTEGER) {
        int64_t n;
        if (FastIntegers(base, x->value.integer, y->value.integer, &n)) {
            x->value.integer = n;
            return;
        }
    }
    // The rules for a missing y in x op= y: multiplication and AND give 0, division and modulo
    // empty x, XOR uses 0, and subtraction, OR and the shifts leave x unchanged.
    if (!y) {
        switch (base) {
        case OP_MULTIPLY: case OP_BIT_AND:
            if (Release(a, x)) PutInteger(x, 0);
            return;
        case OP_DIVIDE: case OP_MODULO: Release(a, x); return;
        case OP_BIT_XOR: *x ^= 0LL; return;
        default: return;
        }
    }
    if (PointerRefused(a, x, y) || !CheckDivision(a, base, x, y)) return;
    CompoundOf(base, x, *y);
}

void BinaryRight(Activation& a, uint32_t base) {
    TVariable* x = Read(a);
    TVariable* y = Write(a);
    if (!y) {
        FailNull(a);
        return;
    }
    if (x && x->type == TVariable::INTEGER && y->type == TVariable::INTEGER) {
        int64_t n;
        if (FastIntegers(base, x->value.integer, y->value.integer, &n)) {
            y->value.integer = n;
            return;
        }
    }
    // The rules for a missing x when y receives the result. They differ from those of BinaryLeft
    // in the shifts, which give 0 here because the missing side is the value being shifted.
    if (!x) {
        switch (base) {
        case OP_MULTIPLY: case OP_BIT_AND: case OP_SHIFT_LEFT: case OP_SHIFT_RIGHT:
            if (Release(a, y)) PutInteger(y, 0);
            return;
        case OP_DIVIDE: case OP_MODULO: Release(a, y); return;
        case OP_BIT_XOR: *y ^= 0LL; return;
        default: return;
        }
    }
    if (PointerRefused(a, x, y)) return;
    // For these three the order of the operands is exchanged, so they are applied to y directly,
    // without a temporary.
    switch (base) {
    case OP_BIT_AND: *y &= *x; return;
    case OP_BIT_OR: *y |= *x; return;
    case OP_BIT_XOR: *y ^= *x; return;
    default: break;
    }
    if (!CheckDivision(a, base, x, y)) return;
    // The remaining operators need x on the left, as in 7.5 - 2.5 = 5, so the result is computed
    // apart and then replaces y.
    TVariable r = BinaryOf(base, *x, *y);
    StoreResult(a, y, &r);
}

} // namespace

void Comparison(Activation& a, uint32_t opcode) {
    // Opcodes come in triples: the base stores into a separate dst, and the two after it store
    // into an operand. OP_EQUAL + 4 has form 1 and base OP_EQUAL + 3.
    const uint32_t form = (opcode - OP_EQUAL) % 3;
    const uint32_t base = opcode - form;
    if (form == 0) {
        TVariable* dst = Write(a);
        if (!dst) {
            Read(a), Read(a);
            FailNull(a);
            return;
        }
        if (!Release(a, dst)) return;
        TVariable* x = Read(a);
        TVariable* y = Read(a);
        PutBoolean(dst, Compare(base, x, y));
        return;
    }
    // Whichever side is the target, x is resolved before y, because that is their order in the
    // instruction. The target alone is resolved in write form.
    TVariable* x = form == OP_FORM_LEFT ? Write(a) : Read(a);
    TVariable* y = form == OP_FORM_LEFT ? Read(a) : Write(a);
    TVariable* target = form == OP_FORM_LEFT ? x : y;
    if (!target) {
        FailNull(a);
        return;
    }
    // The comparison is done before the release, since the target is also one of the operands.
    const bool r = Compare(base, x, y);
    if (Release(a, target)) PutBoolean(target, r);
}

void IncrementDecrement(Activation& a, uint32_t opcode) {
    TVariable* dst = nullptr;
    // The post forms carry an extra leading operand for the old value. It is resolved in read
    // form, so a missing one is null and the old value is simply not kept.
    if (opcode == OP_POST_INCREMENT || opcode == OP_POST_DECREMENT) dst = Read(a);
    TVariable* x = Write(a);
    if (!x) {
        FailNull(a);
        return;
    }
    // The old value is copied before x changes: with x = 5, a post-increment leaves 5 in dst and 6
    // in x. If both are the same variable, the copy is skipped and just the step takes effect.
    if (dst && dst != x) {
        if (opcode == OP_POST_DECREMENT && !Release(a, dst)) return;
        if (!Copy(a, dst, x)) return;
    }
    if (PointerRefused(a, x, nullptr)) return;
    const bool up = opcode == OP_PRE_INCREMENT || opcode == OP_POST_INCREMENT;
    // Integers go through the wrap helpers, because a plain C++ ++ at the largest int64 value, or
    // -- at the smallest, would be undefined behaviour.
    if (x->type == TVariable::INTEGER) x->value.integer = up ? WrapAdd(x->value.integer, 1) : WrapSub(x->value.integer, 1);
    else if (up) ++*x;
    else --*x;
}

void Arithmetic(Activation& a, uint32_t opcode) {
    // The arithmetic and the bitwise opcodes are two runs of triples, so the form is counted from
    // the start of the opcode's own run. OP_BIT_AND + 5 gives form 2 and base OP_BIT_AND + 3.
    const uint32_t first = opcode >= OP_BIT_AND ? OP_BIT_AND : OP_ADD;
    const uint32_t form = (opcode - first) % 3;
    const uint32_t base = opcode - form;
    if (base == OP_ADD) {
        if (form == 0) AddValue(a);
        else if (form == OP_FORM_LEFT) AddLeft(a);
        else AddRight(a);
        return;
    }
    if (form == 0) BinaryValue(a, base);
    else if (form == OP_FORM_LEFT) BinaryLeft(a, base);
    else BinaryRight(a, base);
}

void Unary(Activation& a, uint32_t opcode) {
    const bool self = opcode == OP_NOT_SELF || opcode == OP_INVERT_SELF || opcode == OP_NEGATE_SELF;
    TVariable* dst = Write(a);
    if (!dst) {
        // The self forms have a single operand; reading another one would consume words of the
        // next instruction.
        if (!self) Read(a);
        FailNull(a);
        return;
    }
    if (opcode == OP_NOT) {
        if (!Release(a, dst)) return;
        TVariable* x = Read(a);
        // A missing operand counts as false, so its negation is true.
        PutBoolean(dst, x ? !*x : true);
        return;
    }
    TVariable* x = self ? dst : Read(a);
    if (opcode == OP_NOT_SELF) {
        // The result is taken before the release, because x is the destination itself here.
        const bool r = !*x;
        if (Release(a, x)) PutBoolean(x, r);
        return;
    }
    const bool negate = opcode == OP_NEGATE || opcode == OP_NEGATE_SELF;
    if (!x) {
        if (Release(a, dst)) PutInteger(dst, -1);
        return;
    }
    // The result is computed before it is stored, so this also works when x is dst. For 5,
    // negation gives -5 and inversion gives -6.
    if (x->type == TVariable::INTEGER && PlainKind(dst->type)) {
        PutInteger(dst, negate ? WrapSub(0, x->value.integer) : ~x->value.integer);
        return;
    }
    // The result is held in a temporary until dst has been released, since x may be dst or lie
    // inside it.
    TVariable r = negate ? -*x : ~*x;
    StoreResult(a, dst, &r);
}

// Registers v as an instance if its class or a base class has a destructor. The walk stops at the
// first destructor found, so v is registered once. False means that registration failed and the
// status is set; a class without a destructor gives true.
bool MakeInstance(Activation& a, TVariable* v, uint32_t type) {
    for (uint32_t t = type; t && KindOf(t) == TVariable::STRUCTURE && IsUserTypeWord(t);) {
        const DefinedVariableResource* resource = FindType(a.engine, t);
        // A type that cannot be found ends the walk without an error, and v is left unregistered.
        if (!resource) return true;
        if (resource->destructorId) {
            if (uint32_t status = RegisterInstance(a.engine, v)) {
                FailWindows(a, status);
                return false;
            }
            return true;
        }
        t = resource->baseTypeId;
    }
    return true;
}

void Declare(Activation& a, uint32_t opcode) {
    // The type word comes before the operand and has to be consumed first in both forms.
    const uint32_t type = *a.ip++;
    if (opcode == OP_DECLARE) {
        TVariable* x = Write(a);
        if (!x) {
            FailNull(a);
            return;
        }
        // The old value is released first, so the cast starts from an emptied variable and does
        // not convert what it held.
        if (!Release(a, x)) return;
        x->Cast(static_cast<TVariable::VariableType>(type));
        if (KindOf(type) == TVariable::STRUCTURE) MakeInstance(a, x, type);
        return;
    }
    TVariable* self = This(a);
    if (!self) {
        FailNull(a);
        return;
    }
    // A structure cast to another structure type keeps its elements; it is released just when the
    // new type is not a structure.
    if (IsStructure(self) && KindOf(type) != TVariable::STRUCTURE && !Release(a, self)) return;
    self->Cast(static_cast<TVariable::VariableType>(type));
    // A value that already stands for an instance (declared, then constructed) keeps it.
    const bool registered = self->instanceId && Int64AVLTree::Find(a.engine->instances, self->instanceId);
    // Registration comes after the cast, when self already has the type whose destructor was
    // looked up.
    if (KindOf(type) == TVariable::STRUCTURE && !registered) MakeInstance(a, self, type);
}

} // namespace runtime
