// Operand resolution: direct operands (activation.h) and paths in write form, which create the
// members they name and turn non-structures into structures on the way, and in read form,
// which only search.
#include "script/runtime/activation.h"
#include "script/value/element_access.h"
#include "script/value/labels.h"
#include "script/value/value_ops.h"

using namespace value;

namespace runtime {

// Makes v a structure, releasing (without destructors) what it held before.
void EnsureStructure(Activation& a, TVariable* v) {
    // An existing structure keeps its elements, so writing through a path adds to it instead of
    // starting afresh.
    if (IsStructure(v)) return;
    ReleaseVariable(a.engine, v, false);
    MakeStructure(v, true);
}

TVariable* ElementByIndex(TVariable* v, int64_t index) {
    if (TVariable* e = FindElementByIndex(IndexRoot(v), index)) return e;
    // The new element inherits the label ownership flag, so labels created later below it are
    // stored the same way as those of its parent.
    TVariable* e = NewElement(index, v->flags & OWNED_LABEL);
    if (!e) return nullptr;
    LinkByIndex(v, e);
    return e;
}

// The element with the label, created at the next free index when missing.  `permanent`: the
// label text lives as long as the code (a path's literal) and is entered as a permanent text.
TVariable* ElementByLabel(Activation& a, TVariable* v, const char16_t* label, bool permanent) {
    // Searching first keeps labels unique within a structure and means that a label text is made
    // just for a new element.
    if (TVariable* e = FindElementByLabel(LabelRoot(v), label)) return e;
    if (!NextIndexAvailable(v)) return nullptr;
    const bool owned = v->flags & OWNED_LABEL;
    // The flag decides who frees the text: an owned copy belongs to the element, while the other
    // two come from the engine's label table.
    const char16_t* text = owned       ? CopyLabelText(label)
                           : permanent ? InternPermanentLabel(&a.engine->labels, label)
                                       : InternLabel(&a.engine->labels, label);
    if (!text) return nullptr;
    TVariable* e = NewElement(v->length, owned ? OWNED_LABEL : 0);
    // The text was obtained before the element, so a failure here must give it back the way it was
    // obtained: delete[] for an owned copy, ReleaseLabel for a table entry.
    if (!e) {
        if (owned) delete[] text;
        else ReleaseLabel(&a.engine->labels, text);
        return nullptr;
    }
    // The label is set before the element enters the label tree, because the insertion receives
    // nothing but the element. The element belongs to both trees, by index and by label.
    e->label = const_cast<char16_t*>(text);
    LinkByIndex(v, e);
    InsertElementByLabel(&LabelRoot(v), e);
    return e;
}

namespace {

TVariable* Follow(TVariable* v) {
    return FollowReference(v);
}

} // namespace

// Resolves the key operand first, even when v is null, so that the instruction pointer moves past
// it. A string key selects by label, any other by its integer value; without a key the path stays
// at v.
TVariable* KeyStepWrite(Activation& a, TVariable* v) {
    TVariable* key = Follow(Write(a));
    if (!key || !v) return v;
    const uint32_t kind = KindOf(key->type);
    if (kind == TVariable::ASTRING || kind == TVariable::WSTRING) {
        EnsureStructure(a, v);
        if (kind == TVariable::WSTRING) return ElementByLabel(a, v, WideOrEmpty(*key), false);
        const std::u16string label = Widen(TextOrEmpty(*key), key->length);
        // The widened text is a local of this call, so it must not be entered as permanent.
        return ElementByLabel(a, v, label.c_str(), false);
    }
    // The index is taken before v is turned into a structure, since that releases what v held and
    // the key may be v itself.
    const int64_t index = key->Integer(0);
    EnsureStructure(a, v);
    return ElementByIndex(v, index);
}

namespace {

// Finds nothing for key types other than the three listed, whereas the write form converts such a
// key to an integer.
TVariable* KeyStepRead(Activation& a, TVariable* v) {
    if (!v || !IsStructure(v)) {
        Read(a); // stepped over
        return nullptr;
    }
    TVariable* key = Follow(Write(a));
    if (!key) return nullptr;
    switch (key->type) {
    case TVariable::INTEGER: return FindElementByIndex(IndexRoot(v), key->value.integer);
    case TVariable::WSTRING: return FindElementByLabel(LabelRoot(v), WideOrEmpty(*key));
    case TVariable::ASTRING: {
        const std::u16string label = Widen(TextOrEmpty(*key), key->length);
        return FindElementByLabel(LabelRoot(v), label.c_str());
    }
    default: return nullptr;
    }
}

} // namespace

TVariable* ThisAfterRemovals(Activation& a) {
    // The removal count is taken before the check, and storing it in selfSeen records the count at
    // which self was last found alive.
    const uint64_t seen = value::Removals();
    if (value::Alive(a.self, a.selfTicket)) {
        a.selfSeen = seen;
        return a.self;
    }
    // Gone for good: a ticket is never handed out again.
    a.self = nullptr;
    a.selfTicket = 0;
    return nullptr;
}

TVariable* ResolvePath(Activation& a, bool write) {
    const uint32_t* head = a.ip;
    const uint32_t base = *head & OPERAND_NAME_MASK;
    TVariable* v = base == OPERAND_ERROR ? &a.engine->lastError
                   : base == OPERAND_THIS ? This(a)
                   : base == OPERAND_NULL ? nullptr
                                          : &a.frame[base];
    // The step codes, four to a byte; the data start at the word after the end code's byte.
    const uint8_t* descriptor = reinterpret_cast<const uint8_t*>(head + 1);
    size_t endByte = 0;
    // A code of 0 ends the path, so a byte is passed over while its four codes are all nonzero.
    // Codes 1, 2, 0 pack into 1 + 2 * 4 = 9 and stop the scan at that byte.
    while ((descriptor[endByte] & 3) && (descriptor[endByte] & 12) && (descriptor[endByte] & 48) &&
           (descriptor[endByte] & 192))
        ++endByte;
    // End bytes 0 to 3 share the first descriptor word, so the data start at head + 2. A path of
    // 16 steps has its end code in byte 4, and its data start at head + 3.
    a.ip = head + 1 + endByte / 4 + 1;
    for (size_t b = 0; b <= endByte; ++b) {
        for (int k = 0; k < 4; ++k) {
            const uint32_t step = (descriptor[b] >> (2 * k)) & 3u;
            if (step == STEP_END) goto done;
            // References are followed before a step, so the step applies to the referent. What the
            // last step reaches is left to the OPERAND_RAW test at the end.
            v = Follow(v);
            if (step == STEP_INDEX) {
                const int64_t index = Word64(a.ip);
                a.ip += 2;
                if (!v) continue;
                if (write) {
                    EnsureStructure(a, v);
                    v = ElementByIndex(v, index);
                } else {
                    v = IsStructure(v) ? FindElementByIndex(IndexRoot(v), index) : nullptr;
                }
            } else if (step == STEP_LABEL) {
                const char16_t* label = static_cast<const char16_t*>(Address(a.ip));
                a.ip += 2;
                if (!v || !label) continue;
                if (write) {
                    EnsureStructure(a, v);
                    v = ElementByLabel(a, v, label, true);
                } else {
                    v = IsStructure(v) ? FindElementByLabel(LabelRoot(v), label) : nullptr;
                }
            } else {
                v = write ? KeyStepWrite(a, v) : KeyStepRead(a, v);
            }
        }
    }
done:
    // With OPERAND_RAW the caller gets the reference itself, not the value it refers to.
    if (!(*head & OPERAND_RAW)) v = Follow(v);
    return v;
}

} // namespace runtime

using runtime::Activation;

namespace {
// A temporary activation for resolving a single operand. The callers below hand back the value and
// the next position; a status set in it is dropped.
Activation Standalone(ScriptRuntime* engine, TVariable* self, TVariable* frame, const uint32_t* at) {
    Activation a{engine, self, frame, 0, at, nullptr, 0, 0};
    return a;
}
} // namespace

TVariable* ResolveOperand(ScriptRuntime* engine, TVariable* self, TVariable* frame, const uint32_t* at,
                          const uint32_t** next) {
    Activation a = Standalone(engine, self, frame, at);
    TVariable* v = runtime::Write(a);
    *next = a.ip;
    return v;
}

TVariable* ResolveOperandReadOnly(ScriptRuntime* engine, TVariable* self, TVariable* frame, const uint32_t* at,
                                  const uint32_t** next) {
    Activation a = Standalone(engine, self, frame, at);
    TVariable* v = runtime::Read(a);
    *next = a.ip;
    return v;
}
