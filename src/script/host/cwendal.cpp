// CWendal: construction and destruction, the parameter table, the host's way into a run with the
// hand-over of values to the host, and the exported reporters and scratch text.
#include "script/host/host_engine.h"

#include "platform/library.h"
#include "platform/winapi.h"
#include "platform/winsystem.h"
#include "script/compiler/compiled_file.h"
#include "script/compiler/declarations.h"
#include "script/compiler/header_pre.h"
#include "script/compiler/report.h"
#include "script/compiler/source.h"
#include "script/host/native_binding.h"
#include "script/host/permissions.h"
#include "script/value/references.h"
#include "script/value/value.h"
#include "shared/utf.h"

#include <cassert>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using namespace value;

namespace {

// GetParameter reports this code for an id it cannot read, while SetParameter answers an unknown
// id with SCRIPT_INVALID_PARAMETER.
constexpr uint32_t UNKNOWN_PARAMETER = 0xFFFFFFFFu;
constexpr uint32_t TYPE_ID_MASK = 0x3FFFFFu;

// Counts UTF-16 units before the terminator; a null text counts as 0.
size_t Length(const char16_t* text) {
    size_t n = 0;
    while (text && text[n]) ++n;
    return n;
}

// The copy includes the terminator (n + 1 units) and belongs to the caller, who frees it with
// delete[]. Null stays null, so an absent text remains distinct from an empty one. Throws
// std::bad_alloc when memory runs out.
char16_t* CopyText(const char16_t* text) {
    if (!text) return nullptr;
    const size_t n = Length(text);
    char16_t* copy = new char16_t[n + 1];
    std::memcpy(copy, text, (n + 1) * sizeof(char16_t));
    return copy;
}

// Hands back the result of ReportErrorCode, so that callers can record the error and leave in one
// return statement. The id travels as the first integer of the message.
uint32_t InvalidParameter(HostEngine* e, const char16_t* text, uint32_t id) {
    return ReportErrorCode(e, SCRIPT_INVALID_PARAMETER, text, nullptr, static_cast<int32_t>(id), 0);
}

// Flag word bit of the Boolean switches; -1 for other ids.
int FlagBit(uint32_t id) {
    // SetParameterOf writes all eight bits through this table, but GetParameter reads back only
    // bits 0 to 3. A new switch needs its own case here, or its id falls through to the switch
    // statements of those two functions.
    switch (id) {
    case CWendal::FLAG_BIT_0: return 0;
    case CWendal::FLAG_BIT_1: return 1;
    case CWendal::ALL_FILES_READ_WRITE: return 2;
    case CWendal::ALL_FILES_READ_ONLY: return 3;
    case CWendal::ALL_WEB_LOCATIONS: return 4;
    case CWendal::FLAG_BIT_5: return 5;
    case CWendal::ALL_LIBRARIES: return 6;
    case CWendal::FLAG_BIT_7: return 7;
    default: return -1;
    }
}

bool IsSeparator(char16_t c) {
    return c == u'/' || c == u'\\';
}

// Adds a path entry (8, 22, 23, 41, 42) with the path's attributes; folders get a trailing
// separator.  A library entry (42) names a file, never a folder.
uint32_t AddPathEntry(HostEngine* e, uint32_t id, const char16_t* path) {
    const DWORD attributes = GetFileAttributesW(path);
    // The path must exist at the moment it is given. GetLastError is read before any other call
    // can change it.
    if (attributes == INVALID_FILE_ATTRIBUTES) return ReportWindowsError(e, GetLastError(), path, nullptr, 0, 0);
    const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
    // Only these two ids insist on a kind: an include entry must be a folder and a library entry
    // must be a file. The other location ids accept either.
    if ((id == CWendal::INCLUDE_FOLDER && !folder) || (id == CWendal::LIBRARY_LOCATION && folder))
        return InvalidParameter(e, path, id);
    std::u16string text(path), resolved;
    // A library entry is fixed when it is given: the canonical path of its file, so that a later
    // change of the current folder or of a link on the way never makes it load another file.
    // The path as given stays the entry's text, whose file name the script asks for.
    if (id == CWendal::LIBRARY_LOCATION && !CanonicalPath(path, &resolved)) {
        const DWORD status = GetLastError();
        // A last error of 0 is replaced, so that the failed resolution is not reported under the
        // code for success.
        return ReportWindowsError(e, status ? status : ERROR_PATH_NOT_FOUND, path, nullptr, 0, 0);
    }
    // For example, a folder given as C:/data is stored as C:/data/, while one that already ends in
    // a slash or backslash is left as it is.
    if (folder && !text.empty() && !IsSeparator(text.back())) text += u'/';
    if (AddEngineParameter(e, id, text.c_str(), attributes)) return ReportWindowsError(e, NO_MEMORY, nullptr, nullptr, 0, 0);
    // Relies on AddEngineParameter putting the new entry at the head of the list: e->parameters is
    // then the entry just added. Nothing that adds another entry may come between the two lines.
    // Only a library entry has a resolved path; for the others the string is empty and the field
    // is left alone.
    if (!resolved.empty()) e->parameters->resolved = CopyText(resolved.c_str());
    return 0;
}

// The engine's private temporary folder, made on the first request, as a READ_WRITE_LOCATION.
bool MakePrivateTemp(HostEngine* e) {
    char16_t buffer[4096];
    const DWORD n = CreatePrivateTempFolderW(u"wendal-", 4096, buffer);
    // On failure privateTemp stays empty, which AddTempFolder takes as "not made yet", so a later
    // request tries again.
    if (n) e->privateTemp.assign(buffer, n);
    return n != 0;
}

uint32_t AddTempFolder(HostEngine* e) {
    if (!e->privateTemp.empty()) return 0; // granted already
    if (!MakePrivateTemp(e)) return InvalidParameter(e, nullptr, CWendal::TEMP_FOLDER_ACCESS);
    const DWORD attributes = GetFileAttributesW(e->privateTemp.c_str());
    // The entry's text is exactly privateTemp, with no separator added. The assignment operator
    // recognises the temporary folder by that equality, so changing the text here alone would make
    // a copied engine share the source's folder.
    if (AddEngineParameter(e, CWendal::READ_WRITE_LOCATION, e->privateTemp.c_str(), attributes))
        return ReportWindowsError(e, NO_MEMORY, nullptr, nullptr, 0, 0);
    return 0;
}

uint32_t AddHeaderMacro(HostEngine* e, const char16_t* name) {
    // The macro is defined first and recorded as a parameter only when that worked. Status 8 means
    // memory ran out; any other non-zero status is blamed on the name.
    const uint32_t status = DefineHostMacro(e, name);
    if (status == 8) return ReportWindowsError(e, NO_MEMORY, nullptr, nullptr, 0, 0);
    if (status) return InvalidParameter(e, name, CWendal::HEADER_MACRO);
    if (AddEngineParameter(e, CWendal::HEADER_MACRO, name, 0)) return ReportWindowsError(e, NO_MEMORY, nullptr, nullptr, 0, 0);
    return 0;
}

uint32_t CompileText(HostEngine* e, const char16_t* text) {
    // The last entry is remembered before compiling, so that entries the compilation appends can
    // be told from those already there.
    EngineParameter* tail = e->parameters;
    while (tail && tail->next) tail = tail->next;
    e->sourceName = u"Source String";
    // The same flag word goes through both compile calls below, so what the text's compilation
    // leaves in it reaches the compilation of the source file.
    uint32_t flags = DIRECTIVE_VERSION_PENDING;
    const size_t n = Length(text);
    if (uint32_t status = CompileSource(e, text, text + n, nullptr, &flags)) return status;
    // The search starts behind the old tail, or at the head if the list was empty. With A and B
    // present before and C and D appended, only C and D are looked at. The first
    // PARAMETER_SOURCE_FILE among them is compiled next; without one, the text alone was the whole
    // job and the result is 0.
    EngineParameter* from = tail ? tail->next : e->parameters;
    while (from && from->id != PARAMETER_SOURCE_FILE) from = from->next;
    return from ? CompileSourceFile(e, nullptr, from, &flags) : 0;
}

void SetSlot(HostSlot* slot, int64_t value, const char16_t* text, void* pointer) {
    if (text) {
        // The copy is made before the old text is freed. The host may pass back the very pointer
        // GetParameter gave it for this slot, and if the allocation throws, the slot is still
        // whole. A null text leaves the slot's previous text in place, while value and pointer are
        // replaced in any case.
        char16_t* copy = CopyText(text);
        delete[] slot->text;
        slot->text = copy;
    }
    slot->value = value;
    slot->pointer = pointer;
    slot->set = true;
}

// Carries out one setting and returns 0 or the code of the reported error. It may throw
// std::bad_alloc, which SetParameter turns into an error code, so it must be called from within
// such a guard.
uint32_t SetParameterOf(HostEngine* e, uint32_t id, int64_t value, const char16_t* text, void* pointer) {
    if (const int bit = FlagBit(id); bit >= 0) {
        // Clears the bit, then sets it from the lowest bit of value. With flag word 5 and bit 1, a
        // value of 1 gives 7; a value of 2 has a lowest bit of 0 and leaves 5.
        e->flagWord = static_cast<uint16_t>((e->flagWord & ~(1u << bit)) | ((value & 1) << bit));
        // The library switch is one of these bits, so the derived libraryBinding is worked out
        // again after each change of the flag word.
        UpdateLibraryBinding(e);
        return 0;
    }
    switch (id) {
    case CWendal::SECURITY_PROMPTS: e->promptWord = static_cast<uint16_t>((e->promptWord & ~1u) | (value & 1)); return 0;
    case CWendal::INCLUDE_FOLDER:
    case CWendal::READ_ONLY_LOCATION:
    case CWendal::READ_WRITE_LOCATION:
    case CWendal::TRUST_ANCHOR_LOCATION:
    case CWendal::LIBRARY_LOCATION:
        return text ? AddPathEntry(e, id, text) : InvalidParameter(e, nullptr, id);
    case CWendal::TEMP_FOLDER_ACCESS: return AddTempFolder(e);
    case CWendal::WRITE_COMPILED_FILE: return text ? WriteCompiledFile(e, text) : InvalidParameter(e, nullptr, id);
    case CWendal::COMPILE_FILE: {
        if (!text) return InvalidParameter(e, nullptr, id);
        uint32_t flags = DIRECTIVE_VERSION_PENDING;
        return CompileSourceFile(e, text, nullptr, &flags);
    }
    case CWendal::COMPILE_SOURCE: return text ? CompileText(e, text) : InvalidParameter(e, nullptr, id);
    case CWendal::SCRIPT_VERSION:
        // The version is kept as the number of the entry, in the argument that holds the file
        // attributes for path entries.
        return AddEngineParameter(e, id, nullptr, value) ? ReportWindowsError(e, NO_MEMORY, nullptr, nullptr, 0, 0) : 0;
    case CWendal::TIME_FORMAT:
    case CWendal::DATE_FORMAT:
    case CWendal::TIME_ZONE:
    case CWendal::HEADER_MACRO:
        // These four ids refuse an empty text as well as a null one. WEB_LOCATION, joined by the
        // fallthrough below, refuses only null.
        if (!text || !*text) return InvalidParameter(e, text, id);
        if (id == CWendal::HEADER_MACRO) return AddHeaderMacro(e, text);
        [[fallthrough]];
    case CWendal::WEB_LOCATION:
        if (!text) return InvalidParameter(e, nullptr, id);
        return AddEngineParameter(e, id, text, 0) ? ReportWindowsError(e, NO_MEMORY, nullptr, nullptr, 0, 0) : 0;
    case CWendal::HOST_SLOT_1:
    case CWendal::HOST_SLOT_2:
    case CWendal::HOST_SLOT_3:
    // The slot index is the distance from HOST_SLOT_1, so the four slot ids must stay consecutive
    // and in order.
    case CWendal::HOST_SLOT_4: SetSlot(&e->slots[id - CWendal::HOST_SLOT_1], value, text, pointer); return 0;
    case CWendal::ABORT_REQUEST: RequestAbort(e, static_cast<uint32_t>(value)); return 0;
    case CWendal::HOST_METHOD:
        if (!text || !pointer) return InvalidParameter(e, text, id);
        return AddHostMethod(e, value == 1, text, pointer);
    case CWendal::MESSAGE_BOX_HANDLER: e->messageBoxHandler = reinterpret_cast<EngineMessageBox>(pointer); return 0;
    default: return ReportErrorCode(e, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, static_cast<int32_t>(id), 0);
    }
}

// ---- Hand-over of values to the host ------------------------------------------------------

// Drops the registry references of the value and of its elements at every depth: a handle
// becomes -1 (closed at its last reference), the last reference of an instance runs its
// destructors.
void DetachRegistries(HostEngine* e, TVariable* v) {
    // A list of pending nodes replaces recursion, so deeply nested values cannot exhaust the call
    // stack.
    std::vector<TVariable*> pending{v};
    while (!pending.empty()) {
        TVariable* node = pending.back();
        pending.pop_back();
        // The left and right links of v itself are not followed: when v is an element of a larger
        // array, they lead to its neighbours, which are not part of the value being handed over.
        if (node != v) {
            if (node->indexLeft) pending.push_back(node->indexLeft);
            if (node->indexRight) pending.push_back(node->indexRight);
        }
        if (node->type == TVariable::OS_HANDLE) {
            // The reference is given up through a temporary variable holding the same handle
            // number, so the usual release does the counting. The node keeps its type but gets -1,
            // and no longer names the registry entry.
            TVariable handle;
            handle.type = TVariable::OS_HANDLE;
            handle.value.integer = node->value.integer;
            ReleaseVariable(e, &handle, false);
            node->value.integer = -1;
            continue;
        }
        if (!IsStructure(node)) continue;
        if (node->instanceId) {
            // More than one reference only lowers the count. At the last one the record leaves the
            // registry before the destructor runs, so a lookup during the destructor no longer
            // finds the instance. An id without a record is simply cleared.
            auto* record = static_cast<ResourceHandle*>(Int64AVLTree::Find(e->instances, node->instanceId));
            if (record && record->count > 1) {
                --record->count;
            } else if (record) {
                Int64AVLTree::Remove(record, &e->instances);
                delete record;
                CallScriptDestructor(e, node, node->type, false);
            }
            node->instanceId = 0;
        }
        // The elements are queued only after the destructor has run. It therefore still finds
        // their handles and instances attached, and the tree walked afterwards is the one it left
        // behind.
        if (TVariable* root = IndexRoot(node)) pending.push_back(root);
    }
}

// Hands a value over to the host: no registry reference stays in it, and every label in it is
// its own copy (the engine's dictionary may go before the value).  0, or 8 when memory for the
// copies ran out.
uint32_t DetachOutputValue(HostEngine* e, TVariable* v) {
    // Labels are copied last, on the elements that remain once any destructors have run. A value
    // that is not a structure has no element labels, so it is finished after this step.
    DetachRegistries(e, v);
    if (!IsStructure(v)) return 0;
    v->flags |= OWNED_LABEL;
    return OwnElementLabels(e, IndexRoot(v));
}

// Runs one static method for the host: finds it by name, prepares the by-reference inputs, runs
// it, and detaches what goes back. Failures found here are recorded through the report functions
// and returned as a code.
uint32_t Execute(HostEngine* e, const char16_t* name, TVariable* inputs, uint32_t inputCount, TVariable* outputs,
                 uint32_t outputCount) {
    // Clears a request left from an earlier run, which would otherwise stop this one at once. A
    // request therefore counts only if it arrives after this point.
    RequestAbort(e, 0);
    ReleaseVariable(e, &e->lastError, false);
    // A null array makes its count 0, so the loops below need no null checks of their own.
    if (!inputs) inputCount = 0;
    if (!outputs) outputCount = 0;
    if (!name || !*name) name = u"main";
    // Up to eight inputs are listed in a fixed array without an allocation; with nine or more the
    // vector takes over. Both must outlive the last use of pointers.
    TVariable* few[8];
    std::vector<TVariable*> many;
    TVariable** pointers = few;
    if (inputCount > 8) {
        many.resize(inputCount);
        pointers = many.data();
    }
    for (uint32_t i = 0; i < inputCount; ++i) pointers[i] = &inputs[i];
    const ScriptResource* found = FindName(e->names, name);
    if (!found) {
        char16_t* text = FormatCallSignature(e, name, pointers, inputCount, outputCount, 0);
        // If the signature text could not be built, the bare name is reported instead. The text is
        // freed only after the report has used it.
        const uint32_t status =
            ReportErrorCode(e, SCRIPT_UNDEFINED_STATIC_METHOD, text ? text : name, nullptr, -1, -1);
        delete[] text;
        return status;
    }
    // A name can also belong to a resource of another kind; the cast is valid only for these two,
    // and anything else leaves method null.
    const auto* method = found->kind == RESOURCE_STATIC_METHOD || found->kind == RESOURCE_LIBRARY_METHOD
                             ? static_cast<const MethodResource*>(found)
                             : nullptr;
    if (!method || !method->signatures) return ReportWindowsError(e, NO_MEMORY, nullptr, nullptr, 0, 0);
    // By-reference inputs: the host's values are the ones the script changes; their labels stay
    // the host's own copies, and they are handed back like outputs.
    const MethodSignature* s = ChooseOverload(e, method, pointers, inputCount, outputCount, true);
    std::vector<TVariable*> byReference;
    // Bounded by both counts, since the host may pass more or fewer inputs than the signature
    // declares. Without a matching overload nothing is prepared. RunStaticMethod is given the
    // method, not this signature.
    for (uint32_t i = 0; s && i < inputCount && i < s->inputCount; ++i) {
        if (!(s->inputTypes[i] & PARAMETER_BY_REFERENCE)) continue;
        TVariable* target = value::FollowReference(&inputs[i]);
        if (!target) continue;
        byReference.push_back(target);
        if (IsStructure(target)) {
            target->flags |= OWNED_LABEL;
            OwnElementLabels(e, IndexRoot(target));
        }
    }
    uint32_t status = RunStaticMethod(e, method, inputs, inputCount, outputs, outputCount);
    bool detached = true;
    // The call stands before "&& detached" on purpose: in the other order, one failure would skip
    // the remaining values and leave engine references in them. By-reference inputs are detached
    // even when the run failed, because the script may have changed them by then; outputs are
    // detached only after success.
    for (TVariable* target : byReference) detached = DetachOutputValue(e, target) == 0 && detached;
    if (status == 0)
        for (uint32_t j = 0; j < outputCount; ++j) detached = DetachOutputValue(e, &outputs[j]) == 0 && detached;
    // A value whose labels could not all be copied still names the engine's: the outputs go.
    if (!detached && status == 0) {
        for (uint32_t j = 0; j < outputCount; ++j) ReleaseVariable(e, &outputs[j], false);
        status = ReportWindowsError(e, NO_MEMORY, nullptr, nullptr, 0, 0);
    }
    // Freed only when no call is active, as an outer call may still be using a retired signature.
    if (e->callDepth == 0) ReleaseRetiredSignatures(e);
    return status;
}

} // namespace

// ---- HostEngine ---------------------------------------------------------------------------

void UpdateLibraryBinding(HostEngine* e) {
    // Once a library is loaded, the binding stays on even if the switch is cleared again.
    e->libraryBinding = (e->flagWord & FLAG_ALL_LIBRARIES) != 0 || e->libraryLoaded;
}

HostEngine::HostEngine(CWendal* owner)
    : owner(owner), flagWord(0), promptWord(0), libraryLoaded(false), messageBoxHandler(nullptr), slots{},
      nativeTable{}, nativeBindings(nullptr) {
    // While this constructor runs, the owner's engine member does not yet point to this object.
    // Functions called from here must use the HostEngine pointer they are given, not
    // HostEngineOf(owner).
    hostObject = owner;
    importNamespace = ImportNativeNamespace;
    InstallNatives(this);
    InstallNativeCalls(this);
}

HostEngine::~HostEngine() {
    // Every handle a script opened is closed, also when a value still held it.
    for (Int64AVLTree* node = Int64AVLTree::First(handles); node; node = Int64AVLTree::Next(handles, node))
        CloseResourceHandle(static_cast<ResourceHandle*>(node));
    ReleaseNativeBindings(this);
    for (HostSlot& slot : slots) delete[] slot.text;
    // Comes after the handles are closed, because Windows may refuse to delete a file that is
    // still open.
    if (!privateTemp.empty()) RemoveFolderTreeW(privateTemp.c_str());
}

HostEngine* HostEngineOf(CWendal* wendal) {
    // Reads the object's first bytes as its engine pointer. This holds only while that pointer is
    // the sole member and CWendal has no virtual functions; the assertion in the constructor
    // checks the size.
    return *reinterpret_cast<HostEngine**>(wendal);
}

// ---- CWendal ------------------------------------------------------------------------------

CWendal::CWendal() : engine(new (std::nothrow) HostEngine(this)) {
    // If memory for the engine object runs out, the member is null and the object still exists;
    // methods that need the engine test for this and return NO_MEMORY, null or the code they were
    // given.
    static_assert(sizeof(CWendal) == sizeof(HostEngine*), "HostEngineOf reads the only member");
}

// The delegated constructor first makes a fresh engine. If the assignment cannot build its copy,
// the new object simply keeps that one.
CWendal::CWendal(const CWendal& source) : CWendal() {
    *this = source;
}

// Builds a complete second engine aside and exchanges it at the very end, so running out of memory
// halfway leaves the target as it was. The failure is not reported to the caller.
CWendal& CWendal::operator=(const CWendal& source) {
    if (this == &source || !source.engine) return *this;
    HostEngine* copy = new (std::nothrow) HostEngine(this);
    if (!copy) return *this;
    try {
        // The parameter list in the same order (entries are added at the head: walk it reversed).
        std::vector<const EngineParameter*> entries;
        for (const EngineParameter* p = source.engine->parameters; p; p = p->next) entries.push_back(p);
        // Each copy is linked at the tail, so entries A, B, C of the source come out as A, B, C
        // again.
        EngineParameter** tail = &copy->parameters;
        for (const EngineParameter* p : entries) {
            // The source's private temporary folder is its own: the copy makes one of its own.
            const bool temp = p->id == READ_WRITE_LOCATION && p->text && p->text == source.engine->privateTemp;
            // When no folder can be made, the entry is left out, since the copy must not point to
            // the source's folder.
            if (temp && !MakePrivateTemp(copy)) continue;
            // The plain copy still shares the source's text pointers. They are replaced one by
            // one, and the entry is linked only afterwards, so the new engine's list never holds
            // memory owned by the source.
            auto* entry = new EngineParameter(*p);
            entry->text = CopyText(temp ? copy->privateTemp.c_str() : p->text);
            entry->folder = CopyText(p->folder);
            entry->resolved = CopyText(p->resolved);
            entry->next = nullptr;
            *tail = entry;
            tail = &entry->next;
        }
        for (int i = 0; i < 4; ++i) {
            const HostSlot& slot = source.engine->slots[i];
            // Unset slots are skipped, so reading them from the copy still reports an error.
            if (slot.set) SetSlot(&copy->slots[i], slot.value, slot.text, slot.pointer);
        }
        copy->messageBoxHandler = source.engine->messageBoxHandler;
        UpdateLibraryBinding(copy);
    } catch (const std::bad_alloc&) {
        // Deleting the unfinished engine also removes a private temporary folder it has already
        // made.
        delete copy;
        return *this;
    }
    delete engine;
    engine = copy;
    return *this;
}

CWendal::~CWendal() {
    delete engine;
}

unsigned int CWendal::SetParameter(Parameter id, long long value, const char16_t* text, void* pointer) {
    if (!engine) return NO_MEMORY;
    // Handled before anything else because it is meant to arrive while a method runs: it must not
    // release lastError, which that run may be using.
    if (id == ABORT_REQUEST) {
        RequestAbort(engine, static_cast<uint32_t>(value));
        return 0;
    }
    // Each other setting starts with a clean error state. A LAST_ERROR text fetched earlier must
    // not be used after this, as it belonged to the released variable.
    ReleaseVariable(engine, &engine->lastError, false);
    try {
        return SetParameterOf(engine, id, value, text, pointer);
    } catch (const std::bad_alloc&) {
        return ::ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    }
}

// Texts are returned as pointers into the engine, not as copies: a slot's text lasts until the
// slot gets another text or the engine goes. Unlike SetParameter, this leaves the last error alone
// at the start, so that LAST_ERROR can still be read.
unsigned int CWendal::GetParameter(Parameter id, long long* value, const char16_t** text, void** pointer) {
    if (!engine) return NO_MEMORY;
    HostEngine* e = engine;
    // The ids of bits 4 to 7 can be set but not read; they end in the default case below.
    if (const int bit = FlagBit(id); bit >= 0 && bit <= 3) {
        if (!value) return InvalidParameter(e, nullptr, id);
        *value = (e->flagWord >> bit) & 1;
        return 0;
    }
    switch (id) {
    case SECURITY_PROMPTS:
        if (!value) return InvalidParameter(e, nullptr, id);
        *value = e->promptWord & 1;
        return 0;
    case LAST_ERROR:
        if (!text) return InvalidParameter(e, nullptr, id);
        if (e->lastError.type == TVariable::ERROR_MSG) {
            if (value) *value = e->lastError.inlineBuffer.integer;
            *text = e->lastError.value.wideText ? e->lastError.value.wideText : u"";
        } else {
            if (value) *value = 0;
            *text = u"No Error Information";
        }
        return 0;
    case HOST_SLOT_1:
    case HOST_SLOT_2:
    case HOST_SLOT_3:
    case HOST_SLOT_4: {
        const HostSlot& slot = e->slots[id - HOST_SLOT_1];
        // A slot never set is an error, which tells it apart from one set to 0.
        if (!slot.set) return InvalidParameter(e, nullptr, id);
        if (value) *value = slot.value;
        if (text) *text = slot.text;
        if (pointer) *pointer = slot.pointer;
        return 0;
    }
    default:
        return ::ReportErrorCode(e, UNKNOWN_PARAMETER, nullptr, nullptr, static_cast<int32_t>(id), 0);
    }
}

unsigned int CWendal::ExecuteStaticMethod(const char16_t* name, TVariable* inputs, unsigned short inputCount,
                                          TVariable* outputs, unsigned short outputCount, TVariable* result) {
    if (!engine) return NO_MEMORY;
    uint32_t status;
    // The long operations of the value layer stop at this run's abort request.
    const value::StopRequestScope stop(&engine->abortRequest);
    try {
        status = Execute(engine, name, inputs, inputCount, outputs, outputCount);
    } catch (const std::bad_alloc&) {
        status = ::ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    }
    // Written only on failure; after a successful run the caller's variable is untouched.
    if (status && result) *result = engine->lastError;
    return status;
}

unsigned long long CWendal::Version() {
    return 0x0001000B00050000ull;
}

unsigned int CWendal::ReportErrorCode(unsigned int code, const char16_t* text1, const char16_t* text2, int integer1,
                                      int integer2) {
    // Without an engine nothing can be recorded, but the code is still returned, so the caller
    // sees the failure.
    return engine ? ::ReportErrorCode(engine, code, text1, text2, integer1, integer2) : code;
}

unsigned int CWendal::ReportWindowsError(unsigned int code, const char16_t* text1, const char16_t* text2,
                                         int integer1, int integer2) {
    return engine ? ::ReportWindowsError(engine, code, text1, text2, integer1, integer2) : code;
}

namespace {

// A UTF-8 text as UTF-16 (absent stays absent; false when memory ran out).
bool Widen(const char* text, std::u16string* out, const char16_t** result) {
    *result = nullptr;
    if (!text) return true;
    const size_t n = std::strlen(text);
    try {
        // One unit per byte is enough, as UTF-8 never takes fewer bytes than UTF-16 takes units:
        // "a€" has 4 bytes and becomes 2 units. The extra unit and those not filled stay zero and
        // end the text.
        out->assign(n + 1, u'\0');
    } catch (const std::bad_alloc&) {
        return false;
    }
    const uint8_t* in = reinterpret_cast<const uint8_t*>(text);
    char16_t* cursor = out->data();
    // The result points into *out, so that string must stay alive and unchanged while the result
    // is in use.
    Utf8ToUtf16(&in, in + n, &cursor, out->data() + out->size());
    *result = out->c_str();
    return true;
}

} // namespace

unsigned int CWendal::ReportWindowsError(unsigned int code, const char16_t* text1, const char* text2, int integer1,
                                         int integer2) {
    std::u16string buffer;
    const char16_t* wide = nullptr;
    // If the second text cannot be converted, the error is still reported without it. The cast
    // picks the UTF-16 overload; a bare nullptr would fit both.
    if (!Widen(text2, &buffer, &wide)) return ReportWindowsError(code, text1, static_cast<const char16_t*>(nullptr),
                                                                 integer1, integer2);
    return ReportWindowsError(code, text1, wide, integer1, integer2);
}

unsigned int CWendal::ReportWindowsError(unsigned int code, const char* text1, const char* text2, int integer1,
                                         int integer2) {
    std::u16string buffer1, buffer2;
    const char16_t *wide1 = nullptr, *wide2 = nullptr;
    // One failed conversion drops both texts, and the code and integers are still reported.
    if (!Widen(text1, &buffer1, &wide1) || !Widen(text2, &buffer2, &wide2)) wide1 = wide2 = nullptr;
    return ReportWindowsError(code, wide1, wide2, integer1, integer2);
}

// This and the next three functions work on one scratch text per engine, so a returned pointer
// should be used before the next of these calls.
char16_t* CWendal::SetScratchText(const char16_t* text, unsigned long long count) {
    return engine ? engine->scratch.Set(text, count) : nullptr;
}

char16_t* CWendal::AppendScratchText(const char16_t* text, unsigned long long count) {
    return engine ? engine->scratch.Append(text, count) : nullptr;
}

char16_t* CWendal::SetScratchTextFromSource(const char16_t* position, const char16_t* end, unsigned long long count) {
    return engine ? engine->scratch.SetFromSource(position, end, count) : nullptr;
}

char16_t* CWendal::ReserveScratchText(unsigned long long count) {
    return engine ? engine->scratch.Reserve(count) : nullptr;
}

unsigned int CWendal::WriteCompiledFile(const char16_t* path) {
    // The leading :: selects the free function; inside the class the plain name would find this
    // member instead.
    return engine ? ::WriteCompiledFile(engine, path) : NO_MEMORY;
}

unsigned int CWendal::RegisterSystemNamespace() {
    return engine ? ::RegisterSystemNamespace(engine) : NO_MEMORY;
}

unsigned int CWendal::RegisterWendalNamespace() {
    return engine ? ::RegisterWendalNamespace(engine) : NO_MEMORY;
}

unsigned int CWendal::RegisterMathNamespace() {
    return engine ? ::RegisterMathNamespace(engine) : NO_MEMORY;
}

unsigned int CWendal::RegisterCryptNamespace() {
    return engine ? ::RegisterCryptNamespace(engine) : NO_MEMORY;
}

unsigned int CWendal::AddIntegerConstant(const char16_t* name, int value, void* space) {
    // The cast is unchecked: space must be a pointer to a DefinedVariableResource that was passed
    // through the interface as void*.
    return engine ? ::AddIntegerConstant(engine, name, value, static_cast<DefinedVariableResource*>(space)) : NO_MEMORY;
}

unsigned int CWendal::AddDecimalConstant(const char16_t* name, double value, void* space) {
    return engine ? ::AddDecimalConstant(engine, name, value, static_cast<DefinedVariableResource*>(space)) : NO_MEMORY;
}
