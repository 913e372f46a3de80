// The bytecode interpreter of compiled Wendal code: the engine state a run needs, the loop that
// runs one method's code against one frame, operand resolution, method calls with overload
// choice and call traces, and the destructors of script classes.
//
// Contract:
//  - ExecuteCode runs [begin, end) of a method's code on a frame that the caller owns; it
//    neither allocates nor frees frame values.  Before every instruction it stops when the
//    position reached the end or the status is not 0, then polls the abort request: a non-zero
//    request is reported as that script error code, cleared, and stops the run.
//  - Every failure is reported into the engine's error value (an ERROR_MSG with text and code)
//    where it is found and comes back as the status; callers only pass the status on.  Each call
//    level that a failure passes adds one "From ..." line (FormatCallTrace).
//  - Recursion is bounded: a call nested deeper than maxCallDepth, or one that would start
//    below the running thread's real stack bound less a margin (or beyond stackBudget bytes
//    below the outermost activation), fails with SCRIPT_INVALID_PARAMETER instead of overflowing
//    the host's stack, whatever stack the host gave the thread.  A failure's trace folds a run of
//    identical levels into one line and a count, so the way back stays short.  Frames come from the runtime's frame stack, whose total is
//    bounded by frameLimit values (Windows error 8 beyond).
//  - Integer division and remainder by zero fail with SCRIPT_INVALID_PARAMETER ("Division by
//    zero").
//  - A REFERENCE that leaves a callee while it still points into the callee's frame is replaced
//    by a copy of its target before the frame goes, so that no value refers to freed memory:
//    the outputs and by-reference arguments themselves, and, when the callee made references,
//    every reference stored anywhere inside the values that outlive it (outputs, by-reference
//    arguments, this, the error value, and what references held by the frame reach).  Whatever
//    such a walk cannot reach still names nothing once the frame goes: a frame slot given back
//    ends every reference to it, as the end of any value does (script/value/references.h).
//  - A call holds `this` and its arguments with tickets (references.h) across the code it runs:
//    a callee that releases what they name leaves `this` naming nothing (a write through it is
//    a null reference) and the caller reading those arguments as missing afterwards.  Values of
//    the running frame and the error value outlive the call and need none; an argument that the
//    callee's frame converts to its parameter's scalar kind is not used again once the frame is
//    built, and the call lets go of it.  Every use of `this` asks for it, at the cost of one
//    comparison while no value has left the reference table since it was last found there.
//  - The destructors of instances whose last holder an instruction releases run when that
//    instruction has ended (in release order), on the instance's content moved aside: an
//    instruction never holds a value that a destructor released.  Their failure is the
//    instruction's status.  Outside a run (the host's own releases) they run at once.  Between
//    two instructions of a run none waits above the floor of its activation (pendingFloor).
//
// Threads: one thread runs the engine.  The abort request is the only field another thread
// writes (RequestAbort); the loop reads it once per instruction and clears it after acting on it.
//
// Parts that belong to the host interface (named calls on values, library opcodes, native
// functions of bound libraries) are reached through the hooks below; while a hook is null the
// instruction fails with SCRIPT_INVALID_PARAMETER naming what is not available.
#pragma once

#include "script/compiler/resources.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

struct ScriptRuntime;

// A host method: inputs and outputs as arrays, the error value arriving as an empty ERROR_MSG;
// the method fails by giving that value a non-zero code.
using HostMethod = void (*)(ScriptRuntime* engine, TVariable* inputs, uint16_t inputCount, TVariable* outputs,
                            uint16_t outputCount, TVariable* error);
// Hooks of the host interface.  `at` points at the words after the opcode; the hook stores the
// position after the instruction's last word into *next and returns the status.
// `self` is the running method's `this` with its ticket (Activation, runtime/activation.h).
using InstructionHook = uint32_t (*)(ScriptRuntime* engine, TVariable* self, uint64_t selfTicket, TVariable* frame,
                                     uint32_t frameCount,
                                     uint32_t opcode, const uint32_t* at, const uint32_t* end, const uint32_t** next,
                                     uint32_t* line);
// Calls the bound native function of a signature (this may be null, result may be null).
using NativeCallHook = uint32_t (*)(ScriptRuntime* engine, TVariable* self, TVariable* result, TVariable* frame,
                                    const MethodSignature* signature, TVariable** arguments, uint32_t count);
// A library method's native: works on the calling method's frame (slots 0-3 as its signature
// lays them out); 0 or an error already reported in the engine's error value.
using NativeHandler = uint32_t (*)(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
constexpr uint32_t FIRST_LIBRARY_OPCODE = 144, LIBRARY_OPCODE_COUNT = 68; // 144..211

// Values for frames, handed out and given back last-in first-out.  Chunks are kept for reuse;
// a value given back is empty (it may keep its heap buffer for the next frame).
class FrameStack {
public:
    FrameStack() = default;
    FrameStack(const FrameStack&) = delete;
    FrameStack& operator=(const FrameStack&) = delete;
    ~FrameStack();

    struct Mark {
        size_t chunk;
        size_t top;
    };
    // count values, all empty; null when memory ran out or the limit would be passed.
    TVariable* Allocate(size_t count, size_t limit, Mark* previous) {
        *previous = {chunk_, top_};
        if (count && chunk_ < chunks_.size() && chunks_[chunk_].size - top_ >= count) {
            TVariable* values = chunks_[chunk_].values + top_;
            top_ += count;
            return values;
        }
        return AllocateFromNextChunk(count, limit, previous);
    }
    void Free(const Mark& previous) { chunk_ = previous.chunk, top_ = previous.top; }

private:
    TVariable* AllocateFromNextChunk(size_t count, size_t limit, Mark* previous);

    struct Chunk {
        TVariable* values;
        size_t size;
    };
    std::vector<Chunk> chunks_;
    size_t chunk_ = 0; // the chunk that the next frame comes from
    size_t top_ = 0;   // values of that chunk in use
    size_t total_ = 0; // values of all chunks
};

// The overload that a call instruction chose, kept for the next call from the same place with
// arguments of the same types; stale once any overload list changed (SignatureRevision) or a
// resource was added, and emptied at the start of every run.
struct CallSite {
    static constexpr uint32_t ARGUMENTS = 4; // calls with more inputs are not kept
    const uint32_t* site = nullptr;          // the call instruction's first word after the opcode
    const MethodResource* method = nullptr;
    const MethodSignature* signature = nullptr;
    uint32_t revision = 0;
    int32_t resources = 0;
    uint32_t opcode = 0;
    uint64_t arguments[ARGUMENTS] = {}; // per input: its type word and, for a REFERENCE, its target's
    // A static call of script code whose operands name frame slots directly, whose inputs are
    // scalars of exactly the declared kinds (by value, in slots of their own) and whose outputs
    // (at most OUTPUTS) are declared scalars or untyped: its frame is built by copying fields
    // (frameSize values): each input into its slot, and each typed output's slot given its kind.
    static constexpr uint32_t OUTPUTS = 4;
    bool plain = false;
    uint32_t frameSize = 0;
    uint32_t inputSlots[ARGUMENTS] = {};
    uint32_t typedOutputs = 0;
    uint32_t outputSlots[OUTPUTS] = {};
    uint32_t outputTypes[OUTPUTS] = {};
};

struct ScriptRuntime : ScriptEngine {
    ScriptRuntime();
    ~ScriptRuntime();

    std::atomic<uint32_t> abortRequest; // 0 = none; any other value is the script error to stop with
    uint32_t callDepth;                 // activations of ExecuteCode running now
    uint32_t maxCallDepth;              // deepest nesting allowed
    size_t stackBudget;                 // bytes of machine stack the nested runs may use at most
    uintptr_t stackFloor;               // no activation starts below this stack address
    uint64_t referencesMade = 0;        // REFERENCEs made by scripts so far (selector reads)
    bool fastPaths = true;              // shortcuts for common operands (off: general handlers only)
    size_t frameLimit;                  // frame values alive at most
    FrameStack frames;
    static constexpr size_t CALL_SITES = 256; // a direct-mapped cache by instruction address
    CallSite callSites[CALL_SITES];

    InstructionHook namedCall;       // opcodes 4-9
    InstructionHook libraryOpcode;   // opcodes 144-211
    NativeCallHook nativeCall;       // signatures bound to a native function

    // Instances whose destructors wait for the end of the instruction that released them: the
    // instance's content (moved out of the released value, owned here), its type, and whether
    // a failure is reported.
    struct PendingDestructor {
        TVariable* instance;
        uint32_t type;
        bool report;
    };
    std::deque<PendingDestructor> pendingDestructors;
    size_t pendingCount = 0; // pendingDestructors.size(), kept at hand for the checks per instruction
    // Entries below this one belong to an instruction of an activation further out (one that
    // runs code in the middle, as a native call its defaults): only that instruction runs them.
    size_t pendingFloor = 0;
    bool DestructorsWaiting() const { return pendingCount > pendingFloor; }

    const NativeHandler* natives; // by opcode - 144 (68 entries); a null table or entry: not available
    void* hostObject;             // the host object that owns this runtime (null in bare runtimes)
    bool libraryBinding;          // the host granted library binding: POINTER values may be used
};

// Sets the abort request from any thread (the host's stop button); 0 withdraws it.
void RequestAbort(ScriptRuntime* engine, uint32_t code);

uint32_t ExecuteCode(ScriptRuntime* engine, TVariable* self, TVariable* frame, uint32_t frameCount,
                     const uint32_t* begin, const uint32_t* end, const uint32_t** outPosition, uint32_t* outLine);

// ExecuteCode on the signature's code from word `skip` (at most its length) to its end.  With
// the shortcuts on, the code runs in its decoded form (made on the first run and kept with the
// signature), with the same results.
// selfTicket: the ticket that tells whether `self` is still there (0: it outlives the run);
// selfSeen: value::Removals() read before `self` was last found there, or NOT_SEEN.
constexpr uint64_t NOT_SEEN = ~uint64_t{0}; // a count that value::Removals() never reaches
uint32_t ExecuteSignature(ScriptRuntime* engine, TVariable* self, uint64_t selfTicket, uint64_t selfSeen,
                          TVariable* frame, uint32_t frameCount, const MethodSignature* s, uint64_t skip,
                          uint32_t* outLine);
// ExecuteSignature of a static method from the first word (the calls' quick way).
uint32_t ExecuteStatic(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount, const MethodSignature* s,
                       uint32_t* outLine);

// The operand at `at` in write form (creating what its path names) or read form (creating
// nothing but what a computed key's own path names); null for no value.  *next is after the
// operand in both.
TVariable* ResolveOperand(ScriptRuntime* engine, TVariable* self, TVariable* frame, const uint32_t* at,
                          const uint32_t** next);
TVariable* ResolveOperandReadOnly(ScriptRuntime* engine, TVariable* self, TVariable* frame, const uint32_t* at,
                                  const uint32_t** next);

// Overload costs: -1 when the argument cannot be passed.
int32_t TypeConversionCost(uint32_t parameter, uint32_t argument);
int32_t NativeTypeConversionCost(const ScriptEngine* engine, uint32_t parameter, uint32_t argument);
// The overload with the least total cost; of overloads of equal cost, the one declared first
// (the signature list keeps the order of the declarations); null when none fits.
// hostEntry: a parameter beyond the given arguments rejects a signature unless it is optional.
const MethodSignature* ChooseOverload(const ScriptRuntime* engine, const MethodResource* method,
                                      TVariable* const* arguments, uint32_t inputCount, uint32_t outputCount,
                                      bool hostEntry);

// "name(Type, Type: variable)@line" (new[]; null when memory ran out).  Without an argument
// array every input shows "variable".
char16_t* FormatCallSignature(const ScriptRuntime* engine, const char16_t* name, TVariable* const* arguments,
                              uint32_t inputCount, uint32_t outputCount, uint32_t line);
// Appends one "\r\nFrom owner::method(types : ...)@line" level to the engine's error value.
void FormatCallTrace(ScriptRuntime* engine, const MethodResource* method, const TVariable* frame, uint32_t inputCount,
                     uint32_t outputCount, uint32_t line);

// Runs the destructors of a script-class value, derived first, base last; inside a run they
// wait for the end of the instruction (pendingDestructors).
uint32_t CallScriptDestructor(EngineContext* engine, TVariable* value, uint32_t type, bool report);
// Runs the destructors that wait (also those that their releases set off) and releases their
// instances: the first reported failure, or 0 (report false: none is reported).
uint32_t RunPendingDestructors(ScriptRuntime* engine, bool report);

// The host's way in: clears the abort request and the error value, chooses the overload for
// the host's arguments, runs it, adds the "From" level of the method on failure and moves the
// outputs (up to outputCount) into `outputs`.  0 or the failure's status.
uint32_t RunStaticMethod(ScriptRuntime* engine, const MethodResource* method, TVariable* arguments,
                         uint32_t inputCount, TVariable* outputs, uint32_t outputCount);

// The hook bodies that the constructor installs: calls by name on a value (opcodes 4-9: class
// methods, then the built-in value methods) and the library opcodes (144-211: Math computed
// here, the others through `natives`).
uint32_t NamedCallOnValue(ScriptRuntime* engine, TVariable* self, uint64_t selfTicket, TVariable* frame,
                          uint32_t frameCount,
                          uint32_t opcode, const uint32_t* at, const uint32_t* end, const uint32_t** next,
                          uint32_t* line);
uint32_t LibraryOpcode(ScriptRuntime* engine, TVariable* self, uint64_t selfTicket, TVariable* frame,
                       uint32_t frameCount, uint32_t opcode,
                       const uint32_t* at, const uint32_t* end, const uint32_t** next, uint32_t* line);
