// Method calls: the callee's frame, the return of outputs, call traces, the call instructions on
// static methods and on objects, destructors of script classes and the host's way in (the
// overload choice by conversion cost is in overloads.cpp).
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

constexpr uint32_t TYPE_ID_MASK = 0x3FFFFFu;  // kind and type number

const TVariable* Target(const TVariable* v) {
    return FollowReference(v);
}

void AppendText(std::u16string* out, const char16_t* text) {
    if (text) out->append(text);
}

char16_t* NewText(const std::u16string& text) {
    char16_t* out = new (std::nothrow) char16_t[text.size() + 1];
    if (!out) return nullptr;
    std::memcpy(out, text.data(), text.size() * 2);
    out[text.size()] = 0;
    return out;
}

void AppendNumber(std::u16string* out, uint64_t n) {
    char digits[24];
    int count = 0;
    do digits[count++] = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);
    while (count) out->push_back(static_cast<char16_t>(digits[--count]));
}

// The type name of a value for call texts: a script class's name, else the kind's name.
const char16_t* ValueTypeName(const ScriptRuntime* engine, const TVariable* v) {
    if (IsUserTypeWord(v->type))
        if (const DefinedVariableResource* type = FindType(engine, v->type & TYPE_ID_MASK))
            if (type->name) return type->name;
    const char16_t* name = u"variable";
    v->Type(&name);
    return name;
}

const char16_t* OwnerName(const ScriptRuntime* engine, const MethodResource* method) {
    if (!method->ownerId) return nullptr;
    const DefinedVariableResource* owner = FindType(engine, method->ownerId);
    return owner ? owner->name : nullptr;
}

// The "owner::method" name of a call's messages, or the method's own name.
std::u16string QualifiedName(const ScriptRuntime* engine, const MethodResource* method) {
    std::u16string name;
    if (const char16_t* owner = OwnerName(engine, method)) {
        name = owner;
        name += u"::";
    }
    AppendText(&name, method->name ? method->name : u"Unknown");
    return name;
}

// A callee frame's values; released (with destructors while `report`) and given back.
struct CalleeFrame {
    ScriptRuntime* engine;
    TVariable* values = nullptr;
    uint32_t count = 0;
    FrameStack::Mark mark{};

    bool Allocate(uint32_t size) {
        values = engine->frames.Allocate(size, engine->frameLimit, &mark);
        count = size;
        return values != nullptr;
    }
    uint32_t Release(bool report) {
        uint32_t first = 0;
        for (TVariable *v = values, *end = values + count; v != end; ++v) {
            if (v->type <= TVariable::DECIMAL || runtime::PlainKind(v->type)) {
                v->type = TVariable::NONE;
                v->value.bits = 0;
            } else {
                const uint32_t status = ReleaseVariable(engine, v, report && !first);
                if (!first) first = status;
                // The destructors that the slot's release set off, before the next slot goes
                // (as when they ran at once) and before references to this one end.
                if (engine->DestructorsWaiting()) {
                    const uint32_t destructed = RunPendingDestructors(engine, report && !first);
                    if (!first) first = destructed;
                }
            }
            // The slot's storage goes to the next frame: references to it (also those that a
            // destructor run just now made) name nothing from here on.
            EndReferences(v);
        }
        engine->frames.Free(mark);
        values = nullptr;
        return first;
    }
    bool Contains(const TVariable* v) const {
        if (v >= values && v < values + count) return true;
        for (uint32_t i = 0; i < count; ++i)
            if (IsStructure(&values[i]) && ElementContains(&values[i], v)) return true;
        return false;
    }
};

// A REFERENCE about to outlive the callee's frame that it points into becomes a copy of its
// target.
void Detach(ScriptRuntime* engine, const CalleeFrame& frame, TVariable* v) {
    if (!v || v->type != TVariable::REFERENCE) return;
    TVariable* target = LiveReferent(v);
    if (!target || !frame.Contains(target)) return;
    TVariable copy;
    CopyVariable(engine, &copy, target);
    v->type = TVariable::NONE;
    v->value.bits = 0;
    MoveVariable(engine, v, &copy);
}

// How deep copies made by detaching may themselves be detached (a structure of the frame that
// refers to itself would copy without end); deeper references are cleared.
constexpr uint32_t DETACH_DEPTH = 16;
// Values outside the frame reached through references that the walk follows at most.
constexpr size_t DETACH_FOLLOW = 4096;

// After a callee that made references: every REFERENCE stored inside the values that outlive
// the frame (the roots, their elements, and the values that references pointing outside the
// frame reach, from the roots or from the frame itself) that points into the frame becomes a
// copy of its target.  The frame's own values are only walked for such outside references.
void DetachDeep(ScriptRuntime* engine, const CalleeFrame& frame, TVariable* const* roots, size_t rootCount) {
    struct Item {
        TVariable* v;
        uint32_t depth;
        bool node;  // an index-tree node: its children are walked too
        bool dying; // inside the frame: follow outside references only
    };
    std::vector<Item> pending;
    std::vector<const TVariable*> followed;
    try {
        for (size_t i = 0; i < rootCount; ++i)
            if (roots[i]) pending.push_back({roots[i], 0, false, false});
        for (uint32_t i = 0; i < frame.count; ++i) pending.push_back({&frame.values[i], 0, false, true});
        while (!pending.empty()) {
            const Item item = pending.back();
            pending.pop_back();
            TVariable* v = item.v;
            if (!v) continue;
            if (item.node) {
                pending.push_back({v->indexLeft, item.depth, true, item.dying});
                pending.push_back({v->indexRight, item.depth, true, item.dying});
            }
            if (v->type == TVariable::REFERENCE) {
                TVariable* target = LiveReferent(v);
                if (!target) continue; // names nothing: nothing to detach or follow
                if (!frame.Contains(target)) {
                    if (followed.size() < DETACH_FOLLOW &&
                        std::find(followed.begin(), followed.end(), target) == followed.end()) {
                        followed.push_back(target);
                        pending.push_back({target, item.depth, false, false});
                    }
                } else if (!item.dying) {
                    if (item.depth < DETACH_DEPTH) {
                        Detach(engine, frame, v);
                        pending.push_back({v, item.depth + 1, false, false});
                    } else {
                        v->type = TVariable::NONE;
                        v->value.bits = 0;
                    }
                }
                continue;
            }
            if (IsStructure(v)) pending.push_back({IndexRoot(v), item.depth, true, item.dying});
        }
    } catch (const std::bad_alloc&) {
        // Out of memory while walking: what was detached so far stays detached.
    }
}

// Fills input slots from the arguments (inputs beyond `count` stay empty).
uint32_t FillInputs(ScriptRuntime* engine, const MethodSignature* s, TVariable* frame, TVariable* const* arguments,
                    uint32_t count) {
    uint32_t first = 0;
    for (uint32_t i = 0; i < count && i < s->inputCount; ++i) {
        const uint32_t slot = s->inputSlots ? s->inputSlots[i] : i;
        TVariable* v = &frame[slot];
        const uint32_t word = s->inputTypes[i];
        const uint32_t declared = word & TYPE_ID_MASK;
        TVariable* argument = arguments[i];
        if (!argument) {
            if (slot < s->plainInputCount && !(word & PARAMETER_BY_REFERENCE))
                v->Cast(static_cast<TVariable::VariableType>(declared));
            continue;
        }
        if (word & PARAMETER_BY_REFERENCE) {
            TVariable* target = FollowReference(argument);
            if (target) *v = target;
            continue;
        }
        if (engine->fastPaths && declared == argument->type && declared >= TVariable::BOOLEAN &&
            declared <= TVariable::DECIMAL && v->type == TVariable::NONE) {
            v->type = declared; // a scalar of the declared kind into an empty slot
            v->value = argument->value;
            continue;
        }
        const uint32_t kind = KindOf(declared);
        if (declared == argument->type || kind == 0 || kind == TVariable::STRUCTURE || kind > TVariable::UTC_TIME ||
            kind == TVariable::BSTRING) {
            uint32_t status = CopyVariable(engine, v, argument);
            if (declared && v->type != declared) v->Cast(static_cast<TVariable::VariableType>(declared));
            if (!first) first = status;
            continue;
        }
        switch (kind) {
        case TVariable::BOOLEAN: *v = argument->Boolean(); break;
        case TVariable::INTEGER: *v = static_cast<long long>(argument->Integer(0)); break;
        case TVariable::DECIMAL: *v = argument->Decimal(0); break;
        case TVariable::ASTRING: {
            const char* text = argument->AString(0u);
            *v = text ? text : "";
            break;
        }
        case TVariable::WSTRING: {
            const char16_t* text = argument->WString(0u);
            *v = text ? text : u"";
            break;
        }
        case TVariable::DATE: v->SetDate(argument->Date(false)); break;
        default: v->SetUTCTime(argument->UTCTime(false)); break;
        }
    }
    return first;
}

// A callee frame for a script or host method: outputs typed, inputs filled.
// The number of values a signature's frame holds: its own frame size, and at least the slots of
// its inputs and outputs.
uint32_t FrameSizeOf(const MethodSignature* s) {
    uint32_t size = s->frameSize;
    const uint32_t needed = static_cast<uint32_t>(s->plainInputCount) + s->outputCount;
    if (size < needed) size = needed;
    if (size < s->inputCount) size = s->inputCount;
    return size;
}

bool BuildFrame(ScriptRuntime* engine, CalleeFrame* frame, const MethodSignature* s, TVariable* const* arguments,
                uint32_t count) {
    if (!frame->Allocate(FrameSizeOf(s))) return false;
    for (uint32_t j = 0; j < s->outputCount; ++j) {
        TVariable* v = &frame->values[s->plainInputCount + j];
        const uint32_t type = s->outputTypes[j] & TYPE_ID_MASK;
        if (engine->fastPaths && type >= TVariable::BOOLEAN && type <= TVariable::DECIMAL &&
            v->type == TVariable::NONE) {
            v->type = type; // the kind's zero, as casting the empty slot gives
            v->value.bits = 0;
        } else {
            v->Cast(static_cast<TVariable::VariableType>(type));
        }
    }
    FillInputs(engine, s, frame->values, arguments, count);
    return true;
}

// Runs a signature's code or host method on a built frame; the callee's line comes back.
uint32_t RunSignature(ScriptRuntime* engine, TVariable* self, uint64_t selfTicket, uint64_t selfSeen,
                      const MethodSignature* s, CalleeFrame* frame, uint32_t inputCount, uint32_t outputCount,
                      uint32_t skip, uint32_t* line) {
    *line = 0;
    if (s->code)
        return ExecuteSignature(engine, self, selfTicket, selfSeen, frame->values, frame->count, s, skip, line);
    TVariable error;
    error.type = TVariable::ERROR_MSG;
    // A host object (CWendal) receives itself as the engine argument.
    ScriptRuntime* host = engine->hostObject ? static_cast<ScriptRuntime*>(engine->hostObject) : engine;
    reinterpret_cast<HostMethod>(s->hostCallback)(host, frame->values, static_cast<uint16_t>(inputCount),
                                                  frame->values + s->plainInputCount,
                                                  static_cast<uint16_t>(outputCount), &error);
    uint32_t status = 0;
    if (error.type == TVariable::ERROR_MSG && error.inlineBuffer.integer) {
        status = static_cast<uint32_t>(error.inlineBuffer.integer);
        ReleaseVariable(engine, &engine->lastError, false);
        MoveVariable(engine, &engine->lastError, &error);
    }
    ReleaseVariable(engine, &error, false);
    return status;
}

} // namespace

namespace {

const char16_t kFoldHead[] = u"\r\n(";
const char16_t kFoldTail[] = u" more of the line above)";

bool EndsWith(const std::u16string& text, size_t end, std::u16string_view tail) {
    return end >= tail.size() && std::u16string_view(text).substr(end - tail.size(), tail.size()) == tail;
}

// Appends one level to a trace; a level equal to the one before it (endless recursion) is
// counted on a fold line instead: "From f(...)@3" then "(n more of the line above)".
void AppendTraceLevel(std::u16string* text, const std::u16string& level) {
    const std::u16string_view tail(kFoldTail);
    if (EndsWith(*text, text->size(), tail)) {
        // A fold: its count, and the level it counts just before it.
        size_t digits = text->size() - tail.size();
        uint64_t count = 0, scale = 1;
        while (digits > 0 && (*text)[digits - 1] >= u'0' && (*text)[digits - 1] <= u'9' && scale < 1000000000000ull) {
            count += static_cast<uint64_t>((*text)[digits - 1] - u'0') * scale;
            scale *= 10;
            --digits;
        }
        const std::u16string_view head(kFoldHead);
        if (EndsWith(*text, digits, head) && EndsWith(*text, digits - head.size(), level)) {
            text->resize(digits);
            AppendNumber(text, count + 1);
            text->append(tail);
            return;
        }
    } else if (EndsWith(*text, text->size(), level)) {
        *text += kFoldHead;
        AppendNumber(text, 1);
        text->append(tail);
        return;
    }
    *text += level;
}

} // namespace

char16_t* FormatCallSignature(const ScriptRuntime* engine, const char16_t* name, TVariable* const* arguments,
                              uint32_t inputCount, uint32_t outputCount, uint32_t line) {
    std::u16string text = name ? name : u"Unknown";
    text += u'(';
    for (uint32_t i = 0; i < inputCount; ++i) {
        if (i) text += u", ";
        if (!arguments) text += u"variable";
        else if (const TVariable* v = Target(arguments[i])) text += ValueTypeName(engine, v);
        else text += u"null";
    }
    for (uint32_t j = 0; j < outputCount; ++j) text += j ? u", variable" : u": variable";
    text += u')';
    if (line) {
        text += u'@';
        AppendNumber(&text, line);
    }
    return NewText(text);
}

namespace {

void AppendCallLevel(ScriptRuntime* engine, TVariable* error, const MethodResource* method, const TVariable* frame,
                     uint32_t inputCount, uint32_t outputCount, uint32_t line) {
    std::u16string text;
    if (error->value.wideText && error->length) {
        text.assign(error->value.wideText, static_cast<size_t>(error->length / 2));
    } else {
        text = u"Error code = ";
        const int64_t code = error->inlineBuffer.integer;
        if (code < 0) text += u'-';
        AppendNumber(&text, code < 0 ? 0 - static_cast<uint64_t>(code) : static_cast<uint64_t>(code));
        text += u',';
    }
    std::u16string level = u"\r\nFrom ";
    level += method ? QualifiedName(engine, method) : u"Unknown";
    level += u'(';
    for (uint32_t i = 0; i < inputCount && frame; ++i) {
        if (i) level += u", ";
        const TVariable* v = &frame[i];
        int levels = 0;
        for (const TVariable* t; v->type == TVariable::REFERENCE && levels < 64 && (t = LiveReferent(v)); ++levels) v = t;
        level += ValueTypeName(engine, v);
        level.append(static_cast<size_t>(levels), u'&');
    }
    if (outputCount) level += inputCount ? u" : ..." : u":...";
    level += u')';
    if (line) {
        level += u'@';
        AppendNumber(&level, line);
    }
    AppendTraceLevel(&text, level);
    StoreMessage(error, text.data(), static_cast<int64_t>(text.size() * 2), false);
}

} // namespace

void FormatCallTrace(ScriptRuntime* engine, const MethodResource* method, const TVariable* frame, uint32_t inputCount,
                     uint32_t outputCount, uint32_t line) {
    TVariable* error = &engine->lastError;
    if (error->type != TVariable::ERROR_MSG) {
        ReleaseVariable(engine, error, false);
        error->type = TVariable::ERROR_MSG;
        error->inlineBuffer.integer = 0;
    }
    if (error->inlineBuffer.integer == NO_MEMORY) SpendMemoryReserve();
    try {
        AppendCallLevel(engine, error, method, frame, inputCount, outputCount, line);
    } catch (const std::bad_alloc&) {
        // The error keeps its text and the levels added so far.
    }
}

namespace {

uint32_t RunDestructors(ScriptRuntime* engine, TVariable* value, uint32_t type, bool report) {
    // A value that references may name (the host's hand-over holds its values so) may go while
    // a destructor runs on it: `this` is asked for before every use, and the base classes'
    // destructors do not run on what is gone.
    const uint64_t ticket = value->flags & REFERENCED ? TicketOf(value) : 0;
    for (uint32_t t = type & TYPE_ID_MASK; t && IsUserTypeWord(t);) {
        if (ticket && !Alive(value, ticket)) return 0;
        const DefinedVariableResource* resource = FindType(engine, t);
        if (!resource) return 0;
        const ScriptResource* r = resource->destructorId ? FindResource(engine, resource->destructorId) : nullptr;
        const auto* method = r && (r->kind == RESOURCE_MEMBER_METHOD || r->kind == RESOURCE_STATIC_METHOD)
                                 ? static_cast<const MethodResource*>(r)
                                 : nullptr;
        const MethodSignature* s = method ? method->signatures : nullptr;
        if (s && s->nativeFunction && engine->nativeCall) {
            engine->nativeCall(engine, value, nullptr, nullptr, s, nullptr, 0);
        } else if (s && s->code) {
            CalleeFrame frame{engine};
            uint32_t status = 8;
            uint32_t line = 0;
            if (frame.Allocate(s->frameSize)) {
                status = ExecuteSignature(engine, value, ticket, NOT_SEEN, frame.values, frame.count, s, 0, &line);
                if (status && report) FormatCallTrace(engine, method, frame.values, 0, 0, line);
                frame.Release(false);
            } else if (report) {
                ReportWindowsError(engine, status, nullptr, nullptr, 0, 0);
            }
            if (status && report) return status;
        }
        t = resource->baseTypeId;
    }
    return 0;
}

} // namespace

uint32_t CallScriptDestructor(EngineContext* context, TVariable* value, uint32_t type, bool report) {
    auto* engine = static_cast<ScriptRuntime*>(context);
    // Inside a run, the instruction that released the instance may still hold values that the
    // destructor could release (or the released value itself): the instance's content, elements
    // and all, is moved aside and its destructors run when the instruction has ended.
    if (engine->callDepth) {
        if (auto* instance = new (std::nothrow) TVariable) {
            try {
                engine->pendingDestructors.push_back({instance, type, report});
                ++engine->pendingCount;
                StealValue(instance, value);
                return 0;
            } catch (const std::bad_alloc&) {
                delete instance;
            }
        }
    }
    return RunDestructors(engine, value, type, report);
}

uint32_t RunPendingDestructors(ScriptRuntime* engine, bool report) {
    uint32_t first = 0;
    while (engine->DestructorsWaiting()) {
        const auto at = engine->pendingDestructors.begin() + static_cast<std::ptrdiff_t>(engine->pendingFloor);
        const ScriptRuntime::PendingDestructor p = *at;
        engine->pendingDestructors.erase(at);
        --engine->pendingCount;
        const bool reporting = report && p.report && !first;
        const uint32_t status = RunDestructors(engine, p.instance, p.type, reporting);
        // Its elements: instances among them wait behind the others.
        const uint32_t released = ReleaseVariable(engine, p.instance, reporting && !status);
        delete p.instance;
        if (reporting) first = status ? status : released;
    }
    return first;
}

namespace runtime {

namespace {

constexpr uint32_t INLINE_ARGUMENTS = 8;

// The argument array of a call: inline for few arguments.
struct Arguments {
    TVariable* inlineValues[INLINE_ARGUMENTS];
    TVariable** values = inlineValues;
    ~Arguments() {
        if (values != inlineValues) delete[] values;
    }
    bool Reserve(uint32_t n) {
        if (n <= INLINE_ARGUMENTS) return true;
        values = new (std::nothrow) TVariable*[n];
        if (!values) values = inlineValues;
        return values != inlineValues;
    }
};

// Whether the callee's frame takes argument i as a value of the parameter's own scalar kind in
// a slot of its own (converted, or of that kind already).  Nothing after the frame is built
// depends on what such an argument is: a failure's trace fills the slot again, and shows the
// parameter's kind whether it is filled from the argument or made empty of that kind.
bool TakenByConversion(const MethodSignature* s, uint32_t i) {
    const uint32_t word = s->inputTypes[i];
    if (word & PARAMETER_BY_REFERENCE) return false;
    if ((s->inputSlots ? s->inputSlots[i] : i) >= s->plainInputCount) return false;
    switch (word & TYPE_ID_MASK) {
    case TVariable::BOOLEAN:
    case TVariable::INTEGER:
    case TVariable::DECIMAL:
    case TVariable::ASTRING:
    case TVariable::WSTRING:
    case TVariable::DATE:
    case TVariable::UTC_TIME: return true;
    default: return false;
    }
}

// What a call holds across the code it runs (the callee, the destructors that clearing its
// results sets off) and uses again afterwards: `self` and the arguments, each with the ticket
// that tells whether it is still there (BindingOf).  Recheck turns what went into nothing: a
// gone argument reads as a missing one, a gone `self` as none.  Arguments that the callee's
// frame takes by conversion are not held: the call lets go of them once the frame is built.
struct Held {
    TVariable** arguments;
    uint32_t count;
    TVariable* self;
    uint64_t selfTicket = 0;
    uint64_t inlineTickets[INLINE_ARGUMENTS];
    uint64_t* tickets = inlineTickets;
    bool bound = false; // some ticket is not 0
    bool unbound = false;  // some value could not be bound: it counts as gone
    uint64_t removals = 0; // value::Removals() before binding: while it stands, all is there
    uint32_t converted = 0; // bit i: argument i is let go of once the callee's frame is built

    Held(TVariable** arguments_, uint32_t count_, TVariable* self_)
        : arguments(arguments_), count(count_), self(self_) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (tickets != inlineTickets) delete[] tickets;
    }
    // Binds `self` and the arguments; with `converting` (the callee, when its frame is built from
    // the arguments) not those that it takes by conversion.  False when memory for the tickets
    // ran out.
    bool Bind(Activation& a, const MethodSignature* converting) {
        if (count > INLINE_ARGUMENTS && !(tickets = new (std::nothrow) uint64_t[count])) {
            tickets = inlineTickets;
            return false;
        }
        removals = Removals();
        selfTicket = BindingOf(a, self);
        bound = selfTicket != 0;
        unbound = selfTicket == UNBOUND;
        for (uint32_t i = 0; i < count; ++i) {
            TVariable* const v = arguments[i];
            uint64_t ticket = 0;
            if (!OutlivesInstruction(a, v)) {
                if (converting && i < 32 && TakenByConversion(converting, i)) converted |= 1u << i;
                else ticket = TicketBinding(a, v);
            }
            tickets[i] = ticket;
            bound |= ticket != 0;
            unbound |= ticket == UNBOUND;
        }
        return true;
    }
    // Once the callee's frame is built: the arguments it took by conversion are not used again.
    void LetGoOfConverted() {
        for (uint32_t rest = converted; rest; rest &= rest - 1) arguments[__builtin_ctz(rest)] = nullptr;
    }
    // True when something held went since it was bound.
    bool Recheck() {
        if (!bound || (!unbound && Removals() == removals)) return false;
        bool lost = false;
        if (self && !(self = StillThere(self, selfTicket))) lost = true;
        for (uint32_t i = 0; i < count; ++i)
            if (arguments[i] && !(arguments[i] = StillThere(arguments[i], tickets[i]))) lost = true;
        return lost;
    }
};

// A scalar output moves by its fields into a destination that holds nothing to release.
[[gnu::always_inline]] inline void MoveScalar(TVariable* dst, TVariable* out) {
    dst->type = out->type;
    dst->value = out->value;
    dst->inlineBuffer.bits = 0;
    dst->length = 0;
    out->type = TVariable::NONE;
    out->value.bits = 0;
}

// The output operands after a successful call: moved out of the callee's slots.
[[gnu::always_inline]] inline void TakeOutputs(Activation& a, const MethodSignature* s, const CalleeFrame& frame,
                                              uint32_t first, uint32_t outputs, std::vector<TVariable*>* taken) {
    for (uint32_t j = first; j < outputs; ++j) {
        if (a.status) {
            SkipOver(a);
            continue;
        }
        if (!(*a.ip & OPERAND_PATH) && (*a.ip & OPERAND_NAME_MASK) == OPERAND_NULL) {
            ++a.ip;
            continue;
        }
        TVariable* dst = Write(a);
        if (!dst) {
            FailNull(a);
            continue;
        }
        TVariable* out = &frame.values[s->plainInputCount + j];
        if (a.engine->fastPaths && out->type <= TVariable::DECIMAL && runtime::PlainKind(dst->type)) {
            MoveScalar(dst, out);
            if (taken) taken->push_back(dst);
            continue;
        }
        Detach(a.engine, frame, out);
        if (!Release(a, dst)) continue;
        MoveVariable(a.engine, dst, out);
        if (taken) taken->push_back(dst);
    }
}

// After the callee ran (a.status its status, line its line, references the count of references
// made before it; `held` rechecked since): moves the outputs out (or, on failure, adds the trace
// level) and releases the frame.  Clearing the result operands may release what the arguments
// name: they are rechecked before they are used again.
void FinishCall(Activation& a, const MethodResource* method, const MethodSignature* s, Held& held, uint32_t outputs,
                CalleeFrame& frame, uint32_t line, uint64_t references) {
    TVariable** const arguments = held.arguments;
    const uint32_t inputs = held.count;
    if (a.status == 0) {
        if (a.engine->referencesMade == references) {
            TakeOutputs(a, s, frame, 0, outputs, nullptr);
            held.Recheck();
            for (uint32_t i = 0; i < inputs; ++i)
                if (s->inputTypes[i] & PARAMETER_BY_REFERENCE) Detach(a.engine, frame, arguments[i]);
        } else {
            // The callee made references: look for them inside what outlives its frame.
            std::vector<TVariable*> roots;
            bool deep = true;
            try {
                roots.reserve(outputs + inputs + 2);
            } catch (const std::bad_alloc&) {
                deep = false;
            }
            TakeOutputs(a, s, frame, 0, outputs, deep ? &roots : nullptr);
            held.Recheck();
            for (uint32_t i = 0; i < inputs; ++i) {
                if (!(s->inputTypes[i] & PARAMETER_BY_REFERENCE) || !arguments[i]) continue;
                Detach(a.engine, frame, arguments[i]);
                if (deep) roots.push_back(const_cast<TVariable*>(Target(arguments[i])));
            }
            if (deep) {
                roots.push_back(held.self);
                roots.push_back(&a.engine->lastError);
                DetachDeep(a.engine, frame, roots.data(), roots.size());
            }
        }
    } else {
        for (uint32_t j = 0; j < outputs; ++j) SkipOver(a);
        // The trace shows what the caller passed.
        for (uint32_t i = 0; i < s->inputCount; ++i) {
            TVariable* v = &frame.values[s->inputSlots ? s->inputSlots[i] : i];
            ReleaseVariable(a.engine, v, false);
        }
        FillInputs(a.engine, s, frame.values, arguments, inputs);
        FormatCallTrace(a.engine, method, frame.values, inputs, outputs, line);
    }
    const uint32_t released = frame.Release(a.status == 0);
    if (!a.status) a.status = released;
}

// Calls the chosen signature: native, host or script code.  `self` and the arguments are held
// with tickets from here on (Held): the code that runs may release them.
void Invoke(Activation& a, const MethodResource* method, const MethodSignature* s, TVariable* self,
            TVariable** arguments, uint32_t inputs, uint32_t outputs, uint32_t skip, bool isStatic) {
    Held held(arguments, inputs, self);
    // A native function is handed every argument after the result operand was cleared.
    if (!held.Bind(a, s->nativeFunction ? nullptr : s)) {
        for (uint32_t j = 0; j < outputs; ++j) SkipOver(a);
        FailWindows(a, VALUE_NO_MEMORY);
        return;
    }
    if (s->nativeFunction) {
        TVariable* result = nullptr;
        if (outputs) {
            if ((*a.ip & OPERAND_NAME_MASK) != OPERAND_NULL || (*a.ip & OPERAND_PATH)) {
                result = Write(a);
                if (!result) {
                    FailNull(a);
                    return;
                }
                if (!Release(a, result)) return;
            } else {
                ++a.ip;
            }
            for (uint32_t j = 1; j < outputs; ++j) SkipOver(a);
        }
        if (!a.engine->nativeCall) {
            Fail(a, SCRIPT_INVALID_PARAMETER, u"Native method calls are not available");
            return;
        }
        // The result held the object or an argument, which clearing it released.
        if (held.Recheck()) {
            Fail(a, SCRIPT_NULL_REFERENCE);
            return;
        }
        a.status = a.engine->nativeCall(a.engine, held.self, result, a.frame, s, arguments, inputs);
        return;
    }
    if (!s->code && !s->hostCallback) {
        for (uint32_t j = 0; j < outputs; ++j) SkipOver(a);
        if (!isStatic) return; // a method without a body does nothing
        char16_t* text = FormatCallSignature(a.engine, QualifiedName(a.engine, method).c_str(), arguments, inputs,
                                             outputs, 0);
        Fail(a, SCRIPT_UNDEFINED_STATIC_METHOD, text, -1, -1);
        delete[] text;
        return;
    }
    if (!isStatic && !s->code) {
        for (uint32_t j = 0; j < outputs; ++j) SkipOver(a);
        return;
    }
    CalleeFrame frame{a.engine};
    if (!BuildFrame(a.engine, &frame, s, arguments, inputs)) {
        for (uint32_t j = 0; j < outputs; ++j) SkipOver(a);
        FailWindows(a, VALUE_NO_MEMORY);
        return;
    }
    held.LetGoOfConverted();
    uint32_t line = 0;
    const uint64_t references = a.engine->referencesMade;
    // `self` was there when it was bound, after held.removals was read (one that could not be bound
    // counts as gone).
    const uint64_t seen = held.selfTicket == UNBOUND ? NOT_SEEN : held.removals;
    a.status = RunSignature(a.engine, self, held.selfTicket, seen, s, &frame, inputs, outputs, skip, &line);
    held.Recheck();
    FinishCall(a, method, s, held, outputs, frame, line, references);
}

} // namespace

void JumpAfterCall(Activation& a, bool onError, bool onSuccess, int32_t disp) {
    if (onError && a.status) {
        a.status = 0;
        a.ip += disp;
    } else if (onSuccess) {
        if (a.status == 0) a.ip += disp;
        a.status = 0;
    }
}

namespace {

// The key of a call's arguments for the call-site cache; false when the call is not kept.
bool ArgumentKey(TVariable* const* arguments, uint32_t inputs, uint64_t* key) {
    if (inputs > CallSite::ARGUMENTS) return false;
    for (uint32_t i = 0; i < CallSite::ARGUMENTS; ++i) {
        const TVariable* v = i < inputs ? arguments[i] : nullptr;
        if (!v) {
            key[i] = ~uint64_t{0};
            continue;
        }
        uint64_t k = v->type;
        if (v->type == TVariable::REFERENCE)
            if (const TVariable* target = LiveReferent(v)) k |= uint64_t{target->type} << 32;
        key[i] = k;
    }
    return true;
}

CallSite* SiteEntry(ScriptRuntime* engine, const uint32_t* site) {
    const auto address = reinterpret_cast<uintptr_t>(site);
    return &engine->callSites[(address >> 2 ^ address >> 10) % ScriptRuntime::CALL_SITES];
}

// The overload chosen before at this place for arguments of the same types, or null.
const CallSite* CachedChoice(ScriptRuntime* engine, const uint32_t* site, uint32_t opcode, const uint64_t* key) {
    const CallSite* c = SiteEntry(engine, site);
    if (c->site != site || c->opcode != opcode || c->revision != SignatureRevision() ||
        c->resources != engine->resourceCounter)
        return nullptr;
    for (uint32_t i = 0; i < CallSite::ARGUMENTS; ++i)
        if (c->arguments[i] != key[i]) return nullptr;
    return c;
}

bool ScalarKind(uint64_t type) {
    return type >= TVariable::BOOLEAN && type <= TVariable::DECIMAL;
}

// Whether a static call with arguments of these types (the key) can build the signature's frame
// by copying fields: what FillInputs and BuildFrame do for such arguments and types.  Its
// operands (after the counts word at site[2]) must name frame slots directly: the inputs
// without special values, the outputs without paths.
bool PlainCall(const MethodSignature* s, uint32_t opcode, const uint32_t* site, const uint64_t* key) {
    if (opcode != OP_CALL || !s->code || s->nativeFunction) return false;
    const uint32_t inputs = site[2] & 0xFFFF, outputs = site[2] >> 16;
    for (uint32_t k = 0; k < inputs + outputs; ++k) {
        const uint32_t word = site[3 + k];
        if (k < inputs ? (word & ~OPERAND_RAW) >= OPERAND_NULL : (word & OPERAND_PATH) != 0) return false;
    }
    for (uint32_t i = 0; i < inputs; ++i) {
        const uint32_t word = s->inputTypes[i];
        const uint32_t slot = s->inputSlots ? s->inputSlots[i] : i;
        if ((word & PARAMETER_BY_REFERENCE) || slot >= s->plainInputCount || key[i] != (word & TYPE_ID_MASK) ||
            !ScalarKind(key[i]))
            return false;
    }
    if (s->outputCount > CallSite::OUTPUTS) return false;
    for (uint32_t j = 0; j < s->outputCount; ++j) {
        const uint32_t type = s->outputTypes[j] & TYPE_ID_MASK;
        if (type != TVariable::NONE && !ScalarKind(type)) return false;
    }
    return true;
}

// The slots of a plain call's frame that it fills (CallSite::plain).
void KeepPlainSlots(CallSite* c, const MethodSignature* s, uint32_t inputs) {
    for (uint32_t i = 0; i < inputs; ++i) c->inputSlots[i] = s->inputSlots ? s->inputSlots[i] : i;
    c->typedOutputs = 0;
    for (uint32_t j = 0; j < s->outputCount; ++j) {
        const uint32_t type = s->outputTypes[j] & TYPE_ID_MASK;
        if (type == TVariable::NONE) continue;
        c->outputSlots[c->typedOutputs] = s->plainInputCount + j;
        c->outputTypes[c->typedOutputs++] = type;
    }
}

void KeepChoice(ScriptRuntime* engine, const uint32_t* site, uint32_t opcode, const uint64_t* key,
                const MethodResource* method, const MethodSignature* signature) {
    CallSite* c = SiteEntry(engine, site);
    c->site = site;
    c->opcode = opcode;
    c->method = method;
    c->signature = signature;
    c->revision = SignatureRevision();
    c->resources = engine->resourceCounter;
    for (uint32_t i = 0; i < CallSite::ARGUMENTS; ++i) c->arguments[i] = key[i];
    c->plain = PlainCall(signature, opcode, site, key);
    c->frameSize = FrameSizeOf(signature);
    if (c->plain) KeepPlainSlots(c, signature, site[2] & 0xFFFF);
}

} // namespace

void Calls(Activation& a, uint32_t opcode) {
    const uint32_t* const site = a.ip;
    const bool isStatic = opcode <= OP_CALL_JUMP_ON_SUCCESS;
    const bool onError = opcode == OP_CALL_JUMP_ON_ERROR || opcode == OP_CALL_METHOD_JUMP_ON_ERROR;
    const bool onSuccess = opcode == OP_CALL_JUMP_ON_SUCCESS || opcode == OP_CALL_METHOD_JUMP_ON_SUCCESS;
    a.line = a.ip[0];
    const uint32_t id = a.ip[1];
    const uint32_t counts = a.ip[2];
    const uint32_t inputs = counts & 0xFFFF, outputs = counts >> 16;
    a.ip += 3;
    int32_t disp = 0;
    if (onError || onSuccess) disp = static_cast<int32_t>(*a.ip++);
    TVariable* self = nullptr;
    if (!isStatic) self = Write(a);
    Arguments arguments;
    const bool reserved = arguments.Reserve(inputs) || inputs <= INLINE_ARGUMENTS;
    for (uint32_t i = 0; i < inputs; ++i) {
        TVariable* v = Read(a);
        if (reserved) arguments.values[i] = v;
    }
    // The overload chosen here before for arguments of the same types.
    uint64_t key[CallSite::ARGUMENTS];
    const bool keyed = reserved && (isStatic || self) && ArgumentKey(arguments.values, inputs, key);
    if (keyed)
        if (const CallSite* c = CachedChoice(a.engine, site, opcode, key)) {
            Invoke(a, c->method, c->signature, self, arguments.values, inputs, outputs,
                   opcode == OP_CALL_BASE_CONSTRUCTOR ? 2 : 0, isStatic);
            JumpAfterCall(a, onError, onSuccess, disp);
            return;
        }
    const ScriptResource* r = FindResource(a.engine, id);
    const MethodResource* method = nullptr;
    if (isStatic && r && (r->kind == RESOURCE_STATIC_METHOD || r->kind == RESOURCE_LIBRARY_METHOD))
        method = static_cast<const MethodResource*>(r);
    if (!isStatic && r && (r->kind == RESOURCE_MEMBER_METHOD || r->kind == RESOURCE_STATIC_METHOD ||
                           r->kind == RESOURCE_LIBRARY_METHOD))
        method = static_cast<const MethodResource*>(r);
    if (!reserved) {
        for (uint32_t j = 0; j < outputs; ++j) SkipOver(a);
        FailWindows(a, VALUE_NO_MEMORY);
    } else if (!isStatic && !self) {
        for (uint32_t j = 0; j < outputs; ++j) SkipOver(a);
        Fail(a, SCRIPT_UNDEFINED_ID_METHOD, nullptr, static_cast<int32_t>(inputs), static_cast<int32_t>(outputs));
    } else if (!method && opcode == OP_CALL_INITIALIZER && id == 0 && !inputs) {
        for (uint32_t j = 0; j < outputs; ++j) SkipOver(a); // a declared type without constructor
    } else if (!method) {
        for (uint32_t j = 0; j < outputs; ++j) SkipOver(a);
        if (isStatic) {
            Fail(a, SCRIPT_UNDEFINED_STATIC_METHOD, nullptr, static_cast<int32_t>(inputs),
                 static_cast<int32_t>(outputs));
        } else {
            std::u16string text = u"Method ID = ";
            AppendNumber(&text, id);
            Fail(a, SCRIPT_UNDEFINED_ID_METHOD, text.c_str(), static_cast<int32_t>(inputs),
                 static_cast<int32_t>(outputs));
        }
    } else if (!method->signatures) {
        for (uint32_t j = 0; j < outputs; ++j) SkipOver(a);
        const DefinedVariableResource* owner = method->ownerId ? FindType(a.engine, method->ownerId) : nullptr;
        const bool quiet = opcode == OP_CALL_INITIALIZER && !inputs && !outputs && owner && owner->state;
        if (!quiet) {
            const std::u16string name = QualifiedName(a.engine, method);
            char16_t* text = FormatCallSignature(a.engine, name.c_str(), arguments.values, inputs, outputs, 0);
            Fail(a, isStatic ? SCRIPT_UNDEFINED_STATIC_METHOD : SCRIPT_UNDEFINED_ID_METHOD, text, -1, -1);
            delete[] text;
        }
    } else if (const MethodSignature* s = ChooseOverload(a.engine, method, arguments.values, inputs, outputs, false)) {
        if (keyed) KeepChoice(a.engine, site, opcode, key, method, s);
        Invoke(a, method, s, self, arguments.values, inputs, outputs, opcode == OP_CALL_BASE_CONSTRUCTOR ? 2 : 0,
               isStatic);
    } else {
        for (uint32_t j = 0; j < outputs; ++j) SkipOver(a);
        const std::u16string name = QualifiedName(a.engine, method);
        char16_t* text = FormatCallSignature(a.engine, name.c_str(), arguments.values, inputs, outputs, 0);
        Fail(a, isStatic ? SCRIPT_UNDEFINED_STATIC_METHOD : SCRIPT_UNDEFINED_ID_METHOD, text, -1, -1);
        delete[] text;
    }
    JumpAfterCall(a, onError, onSuccess, disp);
}

namespace {

// QuickCall's end for a callee that failed or made references: FinishCall's, out of the way of
// the calls that take neither.
[[gnu::noinline]] void FinishQuickCall(Activation& a, const MethodResource* method, const MethodSignature* s,
                                       TVariable** arguments, uint32_t inputs, uint32_t outputs, CalleeFrame& frame,
                                       uint32_t line, uint64_t references) {
    Held held(arguments, inputs, nullptr); // slots of the running frame: they outlive the call
    FinishCall(a, method, s, held, outputs, frame, line, references);
}

} // namespace

bool QuickCall(Activation& a) {
    ScriptRuntime* const engine = a.engine;
    const uint32_t* const site = a.ip;
    const uint32_t counts = site[2];
    const uint32_t inputs = counts & 0xFFFF, outputs = counts >> 16;
    const CallSite* c = SiteEntry(engine, site);
    // A plain choice was kept for a CALL with at most CallSite::ARGUMENTS inputs, all operands
    // naming frame slots directly.
    if (c->site != site || !c->plain || c->revision != SignatureRevision() ||
        c->resources != engine->resourceCounter)
        return false;
    // The arguments, of the kinds the choice was made for (scalars, so never a REFERENCE).
    const uint32_t* const operands = site + 3;
    TVariable* arguments[CallSite::ARGUMENTS];
    for (uint32_t i = 0; i < inputs; ++i) {
        TVariable* v = &a.frame[operands[i] & OPERAND_NAME_MASK];
        if (v->type != c->arguments[i]) return false;
        arguments[i] = v;
    }
    a.line = site[0];
    a.ip = operands + inputs;
    // Calls made by the callee may take this cache entry for their own places.
    const MethodResource* const method = c->method;
    const MethodSignature* const s = c->signature;
    CalleeFrame frame{engine};
    if (!frame.Allocate(c->frameSize)) {
        a.ip += outputs;
        FailWindows(a, VALUE_NO_MEMORY);
        return true;
    }
    for (uint32_t k = 0; k < c->typedOutputs; ++k) {
        TVariable* v = &frame.values[c->outputSlots[k]];
        v->type = c->outputTypes[k]; // the kind's zero, as casting the empty slot gives
        v->value.bits = 0;
    }
    for (uint32_t i = 0; i < inputs; ++i) {
        TVariable* v = &frame.values[c->inputSlots[i]];
        v->type = arguments[i]->type;
        v->value = arguments[i]->value;
    }
    const uint64_t references = engine->referencesMade;
    uint32_t line = 0;
    a.status = ExecuteStatic(engine, frame.values, frame.count, s, &line);
    if (a.status || engine->referencesMade != references) {
        FinishQuickCall(a, method, s, arguments, inputs, outputs, frame, line, references);
        return true;
    }
    // FinishCall's way for a callee that succeeded without making references, when no input is
    // passed by reference; a scalar output into a frame slot that holds a scalar moves by its
    // fields at once.
    for (uint32_t j = 0; j < outputs; ++j) {
        const uint32_t n = *a.ip & ~OPERAND_RAW;
        TVariable* out = &frame.values[s->plainInputCount + j];
        if (a.status || n >= OPERAND_NULL || a.frame[n].type > TVariable::DECIMAL || out->type > TVariable::DECIMAL) {
            TakeOutputs(a, s, frame, j, j + 1, nullptr);
            continue;
        }
        MoveScalar(&a.frame[n], out);
        ++a.ip;
    }
    const uint32_t released = frame.Release(a.status == 0);
    if (!a.status) a.status = released;
    return true;
}

void InvokeMember(Activation& a, const MethodResource* method, const MethodSignature* s, TVariable* self,
                  TVariable** arguments, uint32_t inputs, uint32_t outputs) {
    Invoke(a, method, s, self, arguments, inputs, outputs, 0, false);
}

} // namespace runtime

uint32_t RunStaticMethod(ScriptRuntime* engine, const MethodResource* method, TVariable* arguments,
                         uint32_t inputCount, TVariable* outputs, uint32_t outputCount) {
    HoldMemoryReserve();
    engine->abortRequest.store(0, std::memory_order_relaxed);
    ReleaseVariable(engine, &engine->lastError, false);
    std::basic_string<TVariable*> pointers(inputCount, nullptr);
    for (uint32_t i = 0; i < inputCount; ++i) pointers[i] = &arguments[i];
    const MethodSignature* s = method ? ChooseOverload(engine, method, pointers.data(), inputCount, outputCount, true)
                                      : nullptr;
    if (!s || (!s->code && !s->hostCallback)) {
        const std::u16string name = method ? QualifiedName(engine, method) : u"Unknown";
        char16_t* text = FormatCallSignature(engine, name.c_str(), pointers.data(), inputCount, outputCount, 0);
        const uint32_t status = ReportErrorCode(engine, SCRIPT_UNDEFINED_STATIC_METHOD, text, nullptr, -1, -1);
        delete[] text;
        return status;
    }
    CalleeFrame frame{engine};
    if (!BuildFrame(engine, &frame, s, pointers.data(), inputCount))
        return ReportWindowsError(engine, VALUE_NO_MEMORY, nullptr, nullptr, 0, 0);
    uint32_t line = 0;
    const uint64_t references = engine->referencesMade;
    uint32_t status = RunSignature(engine, nullptr, 0, NOT_SEEN, s, &frame, inputCount, outputCount, 0, &line);
    // What the run leaves is released as part of it: destructors wait until the frame has gone
    // (those that an instruction further out set off, when a host method runs this one, wait
    // for that instruction).
    ++engine->callDepth;
    const size_t floor = engine->pendingFloor;
    engine->pendingFloor = engine->pendingCount;
    if (status) {
        // The trace shows what the host passed.
        for (uint32_t i = 0; i < s->inputCount; ++i)
            ReleaseVariable(engine, &frame.values[s->inputSlots ? s->inputSlots[i] : i], false);
        FillInputs(engine, s, frame.values, pointers.data(), inputCount);
        FormatCallTrace(engine, method, frame.values, inputCount, outputCount, line);
    } else {
        for (uint32_t j = 0; j < outputCount && j < s->outputCount; ++j) {
            TVariable* out = &frame.values[s->plainInputCount + j];
            Detach(engine, frame, out);
            ReleaseVariable(engine, &outputs[j], false);
            MoveVariable(engine, &outputs[j], out);
        }
        if (engine->referencesMade != references) {
            std::vector<TVariable*> roots;
            try {
                for (uint32_t j = 0; j < outputCount && j < s->outputCount; ++j) roots.push_back(&outputs[j]);
                for (uint32_t i = 0; i < inputCount && i < s->inputCount; ++i)
                    if (s->inputTypes[i] & PARAMETER_BY_REFERENCE) roots.push_back(&arguments[i]);
                roots.push_back(&engine->lastError);
            } catch (const std::bad_alloc&) {
            }
            DetachDeep(engine, frame, roots.data(), roots.size());
        }
    }
    uint32_t released = frame.Release(status == 0);
    const uint32_t destructed = RunPendingDestructors(engine, status == 0 && released == 0);
    if (!released) released = destructed;
    engine->pendingFloor = floor;
    --engine->callDepth;
    return status ? status : released;
}
