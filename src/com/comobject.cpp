// Object roots, class factories, dispatch over member tables, type information and the
// VARIANT enumerator.
#include "com/comobject.h"

#include "platform/crt.h"
#include "platform/winapi.h"

#include <cstring>
#include <vector>

// ---- Object roots ------------------------------------------------------------------------

ComObjectRoot::ComObjectRoot(ComModuleLock* module, IUnknown* outer)
    : inner_(this), outer_(outer), module_(module), thread_(GetCurrentThreadId()) {
    // The module may be null, in which case the object runs without holding a lock on it. The
    // outer unknown is stored without AddRef, so the object holds no counted reference to it.
    if (module_)
        module_->Lock();
}

ComObjectRoot::~ComObjectRoot() {
    if (module_)
        module_->Unlock();
}

// Compares the calling thread with the one that ran the constructor; the object belongs to that
// thread for its whole life.
HRESULT ComObjectRoot::CheckApartment() const {
    return GetCurrentThreadId() == thread_ ? S_OK : RPC_E_WRONG_THREAD;
}

// Clears the thread's error information once the thread has been accepted, so that a caller who
// later asks for it cannot get the text of an earlier call. A call from another thread returns
// RPC_E_WRONG_THREAD and leaves that thread's error information as it was.
HRESULT ComObjectRoot::EnterCall() const {
    HRESULT hr = CheckApartment();
    if (SUCCEEDED(hr))
        SetErrorInfo(0, nullptr);
    return hr;
}

namespace {

// The declared position of the argument that the running member refused, or -1: set by
// ComObjectRoot::ArgumentError, read by DispatchInvoke after the member returns.
thread_local int32_t tRefusedArgument = -1;

} // namespace

// Records which argument was refused for DispatchInvoke and returns hr unchanged, so a member can
// return this call's result directly. The argument counts from 0 in declaration order, not in
// rgvarg order.
HRESULT ComObjectRoot::ArgumentError(HRESULT hr, uint32_t argument, LPCOLESTR source, REFIID iid,
                                     LPCOLESTR description) {
    tRefusedArgument = static_cast<int32_t>(argument);
    // DispatchInvoke returns these two codes as they are, with an argument index instead of an
    // EXCEPINFO, so no description is published for them.
    if (description && hr != DISP_E_TYPEMISMATCH && hr != DISP_E_OVERFLOW)
        Error(source, iid, description);
    return hr;
}

// Publishes source, interface and description as the thread's error information. The result is
// E_FAIL even when the error object cannot be created; the caller then simply gets no description.
HRESULT ComObjectRoot::Error(LPCOLESTR source, REFIID iid, LPCOLESTR description) {
    ICreateErrorInfo* create = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&create))) {
        create->SetGUID(iid);
        create->SetSource(source);
        create->SetDescription(description);
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
            // SetErrorInfo takes its own reference, so both local references are released here and
            // the thread keeps the object alive.
            SetErrorInfo(0, info);
            info->Release();
        }
        create->Release();
    }
    return E_FAIL;
}

// Answers IID_IUnknown with this inner unknown itself and asks the owner for other interfaces. An
// aggregating outer object can thus control the inner object's lifetime separately from the
// interfaces that count on the outer. On E_NOINTERFACE *object is null, because the failed lookup
// has been assigned to it.
HRESULT ComObjectRoot::InnerUnknown::QueryInterface(REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown) {
        *object = this;
    } else if (!(*object = owner_->FindInterface(iid))) {
        return E_NOINTERFACE;
    }
    // The interface handed out counts on the controlling unknown.
    static_cast<IUnknown*>(*object)->AddRef();
    return S_OK;
}

uint32_t ComObjectRoot::InnerUnknown::AddRef() {
    return ++owner_->references_;
}

// Deletes the owner on the last reference. The count is kept in a local because owner_ must not be
// read after the delete.
uint32_t ComObjectRoot::InnerUnknown::Release() {
    uint32_t left = --owner_->references_;
    if (left == 0)
        delete owner_;
    return left;
}

// ---- Class factories ---------------------------------------------------------------------

namespace {

// Binds one creator function to a module. Aggregation, the requested interface and the output
// pointer go straight to the creator, which has to validate them.
class ClassFactory final : public SingleInterfaceObject<IClassFactory> {
public:
    ClassFactory(ComModuleLock* module, ComCreator creator)
        : SingleInterfaceObject(IID_IClassFactory), module_(module), creator_(creator) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        return creator_(module_, outer, iid, object);
    }
    // A nonzero argument adds a server lock and zero removes one. When the module refuses to
    // unlock, the caller gets E_UNEXPECTED.
    HRESULT LockServer(int32_t lock) override {
        if (lock)
            module_->LockServer();
        else if (!module_->UnlockServer())
            return E_UNEXPECTED;
        return S_OK;
    }

private:
    ComModuleLock* module_;
    ComCreator creator_;
};

} // namespace

HRESULT CreateClassFactory(ComModuleLock* module, ComCreator creator, IClassFactory** factory) {
    if (!factory)
        return E_POINTER;
    *factory = new (std::nothrow) ClassFactory(module, creator);
    return *factory ? S_OK : E_OUTOFMEMORY;
}

// ---- Dispatch ----------------------------------------------------------------------------

namespace {

// Sizes the fixed stack arrays in DispatchInvoke, which rejects a table entry with more arguments
// before it touches them. Raising the number of arguments a member may take means raising this
// too.
constexpr uint32_t kMaxArguments = 32;

// A put entry accepts both assignment flags. Other kinds are tested as a bit mask, so an entry of
// kind DISPATCH_METHOD | DISPATCH_PROPERTYGET answers a call made with either flag.
bool Matches(const DispatchMember& member, uint16_t flags) {
    if (member.kind == DISPATCH_PROPERTYPUT)
        return (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    return (flags & member.kind) != 0;
}

// Several entries may share a DISPID, as the get and put of one property do, so the search goes on
// past an entry whose kind does not match. The exists flag tells an unknown id from a known id
// called in the wrong way.
const DispatchMember* FindMember(const InterfaceTable& table, DISPID id, uint16_t flags, bool* exists) {
    *exists = false;
    for (uint32_t i = 0; i < table.count; ++i) {
        if (table.members[i].id != id)
            continue;
        *exists = true;
        if (Matches(table.members[i], flags))
            return &table.members[i];
    }
    return nullptr;
}

// Automation callers mark an omitted optional argument with this error value rather than leaving
// the slot out.
bool IsMissing(const VARIANT& value) {
    return value.vt == VT_ERROR && value.scode == DISP_E_PARAMNOTFOUND;
}

bool HasPutValue(const DISPPARAMS& params) {
    for (uint32_t n = 0; n < params.cNamedArgs; ++n)
        if (params.rgdispidNamedArgs[n] == DISPID_PROPERTYPUT)
            return true;
    return false;
}

// Moves the thread's error information into EXCEPINFO.
void FillException(HRESULT hr, EXCEPINFO* exception) {
    std::memset(exception, 0, sizeof *exception);
    exception->scode = hr;
    IErrorInfo* info = nullptr;
    // Compared with S_OK rather than tested with SUCCEEDED, because GetErrorInfo returns the
    // success code S_FALSE when there is no error object and info is then null. In that case only
    // scode is filled and the strings stay null.
    if (GetErrorInfo(0, &info) == S_OK) {
        // The strings are new BSTRs that the receiver of the EXCEPINFO must free.
        info->GetSource(&exception->bstrSource);
        info->GetDescription(&exception->bstrDescription);
        info->GetHelpFile(&exception->bstrHelpFile);
        info->GetHelpContext(&exception->dwHelpContext);
        info->Release();
    }
}

// Where each declared argument comes from: the positional arguments stand last to first in
// rgvarg after the named ones; a named argument is placed by its DISPID (its position among
// the member's arguments, DISPID_PROPERTYPUT for the value of a property put).  Unplaced
// slots stay null.  Fails with the index in rgvarg of the offending named argument.
HRESULT PlaceArguments(const DispatchMember& member, const DISPPARAMS& params, const VARIANT** slots,
                       uint32_t* argError) {
    const uint32_t named = params.cNamedArgs;
    // Cannot wrap, since DispatchInvoke has checked that the named arguments do not outnumber
    // cArgs. With cArgs 3 and one named argument there are two positional ones: slot 0 takes
    // rgvarg[2], slot 1 takes rgvarg[1], and rgvarg[0] is left for the named loop.
    const uint32_t positional = params.cArgs - named;
    for (uint32_t i = 0; i < member.argumentCount; ++i)
        slots[i] = i < positional ? &params.rgvarg[params.cArgs - 1 - i] : nullptr;
    const bool put = member.kind == DISPATCH_PROPERTYPUT;
    for (uint32_t n = 0; n < named; ++n) {
        const DISPID id = params.rgdispidNamedArgs[n];
        const uint32_t last = member.argumentCount - 1u;
        uint32_t at = member.argumentCount; // none
        // The value of a put goes in the last slot and is reached only through DISPID_PROPERTYPUT;
        // its plain position is refused. For a put with an index and a value, rgvarg[0] holds the
        // value and lands in slot 1, while the positional rgvarg[1] lands in slot 0.
        if (id == DISPID_PROPERTYPUT && put)
            at = last;
        else if (id >= 0 && static_cast<uint32_t>(id) < member.argumentCount && !(put && static_cast<uint32_t>(id) == last))
            at = static_cast<uint32_t>(id);
        // A filled slot means the argument was given twice, for example two positional arguments
        // plus one named 0. That is refused in the same way as an id that names no argument.
        if (at >= member.argumentCount || slots[at]) {
            if (argError)
                *argError = n;
            return DISP_E_PARAMNOTFOUND;
        }
        slots[at] = &params.rgvarg[n];
    }
    return S_OK;
}

// The array a VARIANT holds, directly or through one reference, as a VARIANT of its own
// that borrows it; false for a VARIANT that holds no array.
bool BorrowArray(const VARIANT& source, VARIANT* out) {
    // The result aliases the caller's array and must never be cleared, or the caller's array would
    // be destroyed. VT_BYREF is dropped from the type and the pointer followed, so the member sees
    // one form; a null array reference becomes a null parray.
    const VARIANT* v = &source;
    if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal)
        v = v->pvarVal;
    if (!(v->vt & VT_ARRAY))
        return false;
    VariantInit(out);
    out->vt = static_cast<VARTYPE>(v->vt & ~VT_BYREF);
    out->parray = (v->vt & VT_BYREF) ? (v->pparray ? *v->pparray : nullptr) : v->parray;
    return true;
}

// The arguments in declaration order, coerced to the member's types, into slots the caller
// has initialised.  An array for a VARIANT argument is lent to the member as the caller gave
// it (borrowed[i] set: not to be cleared), so that the member checks its count and elements
// before anything of it is read, as for an early-bound call.  Fails with the index of the
// failing argument in rgvarg.
HRESULT PrepareArguments(const DispatchMember& member, const DISPPARAMS& params, const VARIANT* const* slots,
                         VARIANT* arguments, bool* borrowed, uint32_t* argError) {
    for (uint32_t i = 0; i < member.argumentCount; ++i) {
        // Optional arguments are the trailing ones. With 3 arguments and 1 optional, index 2 gives
        // 2 + 1 >= 3 and is optional, while index 1 gives 2 and is required.
        const bool optional = i + member.optionalCount >= member.argumentCount;
        if (!slots[i]) {
            // The code depends on how the caller passed arguments. If it named any beyond the
            // value of a put, a specific argument is missing; otherwise there were simply too few.
            if (!optional)
                return params.cNamedArgs > (member.kind == DISPATCH_PROPERTYPUT ? 1u : 0u) ? DISP_E_PARAMNOTOPTIONAL
                                                                                         : DISP_E_BADPARAMCOUNT;
            // The member sees an omitted argument in the same form as one the caller marked as
            // missing, so it needs just one test for both.
            arguments[i].vt = VT_ERROR;
            arguments[i].scode = DISP_E_PARAMNOTFOUND;
            continue;
        }
        const VARIANT& source = *slots[i];
        HRESULT hr;
        // The mask test keeps arrays and references out of the shortcut. Strings, interfaces and
        // decimals are excluded so that they go through a real copy or conversion below; a bitwise
        // copy of an owning type would make the later VariantClear release what belongs to the
        // caller.
        if (source.vt == member.arguments[i] && (source.vt & ~VT_TYPEMASK) == 0 && source.vt != VT_BSTR &&
            source.vt != VT_DISPATCH && source.vt != VT_UNKNOWN && source.vt != VT_DECIMAL) {
            arguments[i] = source; // a plain value of the right type: nothing to own or convert
            hr = S_OK;
        } else if (member.arguments[i] == VT_VARIANT && BorrowArray(source, &arguments[i])) {
            // DispatchInvoke skips this slot when it clears the arguments.
            borrowed[i] = true;
            hr = S_OK;
        } else if (member.arguments[i] == VT_VARIANT || (optional && IsMissing(source)))
            hr = VariantCopyInd(&arguments[i], &source);
        else
            hr = VariantChangeType(&arguments[i], &source, 0, member.arguments[i]);
        if (FAILED(hr)) {
            // Slots point into rgvarg, so the pointer difference is the caller's index. For the
            // first of three positional arguments the slot is &rgvarg[2] and the reported index is
            // 2.
            if (argError)
                *argError = static_cast<uint32_t>(slots[i] - params.rgvarg);
            // Overflow keeps its own code; other conversion failures are reported as a type
            // mismatch.
            return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
        }
    }
    return S_OK;
}

} // namespace

// Resolves names[0] to a member and the remaining names to its arguments, ignoring case. The
// argument ids are zero-based positions, the same numbers that PlaceArguments accepts as named
// arguments.
HRESULT DispatchGetIDsOfNames(const InterfaceTable& table, LPCOLESTR* names, uint32_t count, DISPID* ids) {
    if (!names || !ids || count == 0)
        return E_INVALIDARG;
    // Set before any lookup, so that on failure the unresolved entries read DISPID_UNKNOWN rather
    // than stale values.
    for (uint32_t i = 0; i < count; ++i)
        ids[i] = DISPID_UNKNOWN;
    const DispatchMember* member = nullptr;
    for (uint32_t i = 0; names[0] && i < table.count && !member; ++i)
        if (crt::_wcsicmp(table.members[i].name, names[0]) == 0)
            member = &table.members[i];
    if (!member)
        return DISP_E_UNKNOWNNAME;
    ids[0] = member->id;
    HRESULT hr = S_OK;
    // Argument names: their positions among the member's arguments (of its first entry).
    for (uint32_t n = 1; n < count; ++n) {
        // An unknown argument name does not end the loop: later names are still resolved, and the
        // call as a whole returns DISP_E_UNKNOWNNAME. A null name, or a member without argument
        // names, counts as unknown.
        for (uint32_t a = 0; names[n] && member->argumentNames && a < member->argumentCount; ++a)
            if (crt::_wcsicmp(member->argumentNames[a], names[n]) == 0)
                ids[n] = static_cast<DISPID>(a);
        if (ids[n] == DISPID_UNKNOWN)
            hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

// Finds the entry, checks the counts, places and coerces the arguments, calls the member, then
// turns its outcome into the IDispatch convention. The checks come first because PlaceArguments
// and PrepareArguments index arrays without bounds checks of their own.
HRESULT DispatchInvoke(const InterfaceTable& table, void* self, DISPID id, uint16_t flags, DISPPARAMS* params,
                       VARIANT* result, EXCEPINFO* exception, uint32_t* argError) {
    if (!params)
        return E_INVALIDARG;
    bool exists = false;
    const DispatchMember* member = FindMember(table, id, flags, &exists);
    if (!member)
        return DISP_E_MEMBERNOTFOUND;
    const bool put = member->kind == DISPATCH_PROPERTYPUT;
    if (params->cNamedArgs > params->cArgs || (params->cNamedArgs && !params->rgdispidNamedArgs))
        return E_INVALIDARG;
    // An assignment has to carry its value under DISPID_PROPERTYPUT; a value passed by position
    // alone is rejected.
    if (put && (params->cNamedArgs == 0 || !HasPutValue(*params)))
        return DISP_E_PARAMNOTOPTIONAL;
    // A shortfall is judged by number only when there are no named arguments. With named ones the
    // gap may lie anywhere, so PrepareArguments finds it slot by slot.
    if (member->argumentCount > kMaxArguments || params->cArgs > member->argumentCount ||
        (params->cNamedArgs == 0 && params->cArgs + member->optionalCount < member->argumentCount) ||
        (params->cArgs && !params->rgvarg))
        return DISP_E_BADPARAMCOUNT;
    // Every slot is initialised before any is filled, so that a failure part way clears only
    // what was made.
    VARIANT arguments[kMaxArguments];
    bool borrowed[kMaxArguments] = {};
    for (uint32_t i = 0; i < member->argumentCount; ++i)
        VariantInit(&arguments[i]);
    const VARIANT* slots[kMaxArguments];
    HRESULT hr = PlaceArguments(*member, *params, slots, argError);
    if (SUCCEEDED(hr))
        hr = PrepareArguments(*member, *params, slots, arguments, borrowed, argError);
    VARIANT value;
    VariantInit(&value);
    const bool prepared = SUCCEEDED(hr);
    if (prepared) {
        // Error information and refused position are reset just before the call, so whatever is
        // found afterwards was left during it.
        SetErrorInfo(0, nullptr);
        tRefusedArgument = -1;
        hr = member->call(self, arguments, &value);
    }
    // Runs after success and failure alike. Slots never reached are still VT_EMPTY and clear
    // harmlessly; borrowed arrays stay with the caller.
    for (uint32_t i = 0; i < member->argumentCount; ++i)
        if (!borrowed[i])
            VariantClear(&arguments[i]);
    if (FAILED(hr)) {
        VariantClear(&value);
        // An argument the member refused: its index in rgvarg for the coercion failures, as
        // the coercions of the arguments themselves report them.
        const bool refused = prepared && tRefusedArgument >= 0 &&
                             static_cast<uint32_t>(tRefusedArgument) < member->argumentCount &&
                             slots[tRefusedArgument];
        // The declared position is translated back through slots. If a member with two positional
        // arguments refuses argument 0, slots[0] is &rgvarg[1] and argError becomes 1.
        if (refused && (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) && argError)
            *argError = static_cast<uint32_t>(slots[tRefusedArgument] - params->rgvarg);
        // Failures to prepare, and the codes that describe the arguments, are returned as they
        // are. Other failures of the member become DISP_E_EXCEPTION with the real code in scode,
        // unless the caller passed no EXCEPINFO, in which case it gets the code itself.
        if (!prepared || hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW || hr == DISP_E_BADPARAMCOUNT || !exception)
            return hr;
        FillException(hr, exception);
        return DISP_E_EXCEPTION;
    }
    if (result) {
        // result must already be an initialised VARIANT, since its old content is released here.
        // The bytes of value are then moved, not copied: ownership passes to the caller, so value
        // is not cleared on this path.
        VariantClear(result);
        std::memcpy(result, &value, sizeof value);
    } else {
        VariantClear(&value);
    }
    return S_OK;
}

// ---- Type information --------------------------------------------------------------------

namespace {

// Describes an interface straight from its member table. The table is held by reference and must
// outlive the object; the module lock is held from constructor to destructor.
class TypeInfo final : public SingleInterfaceObject<ITypeInfo> {
public:
    TypeInfo(ComModuleLock* module, const InterfaceTable& table)
        : SingleInterfaceObject(IID_ITypeInfo), module_(module), table_(table) {
        module_->Lock();
    }
    ~TypeInfo() { module_->Unlock(); }
    HRESULT GetTypeAttr(TYPEATTR** attributes) override {
        if (!attributes)
            return E_INVALIDARG;
        *attributes = new (std::nothrow) TYPEATTR{*table_.iid, TKIND_DISPATCH, static_cast<uint16_t>(table_.count),
                                                  TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE,
                                                  module_->TypeLibraryMajor(), module_->TypeLibraryMinor()};
        return *attributes ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetFuncDesc(uint32_t index, FUNCDESC** description) override {
        if (!description)
            return E_INVALIDARG;
        *description = nullptr;
        // Indices run over table entries, so a property with both get and put has two descriptions
        // under one id.
        if (index >= table_.count)
            return TYPE_E_ELEMENTNOTFOUND;
        const DispatchMember& m = table_.members[index];
        // One kind, as the interface declares the member: a member that dispatch also takes
        // as a property get (a collection's Item) is declared as a method.
        const int kind = (m.kind & DISPATCH_METHOD) ? static_cast<int>(INVOKE_FUNC) : static_cast<int>(m.kind);
        *description = new (std::nothrow) FUNCDESC{m.id, static_cast<INVOKEKIND>(kind),
                                                   static_cast<int16_t>(m.argumentCount),
                                                   static_cast<int16_t>(m.optionalCount), m.arguments, m.result};
        return *description ? S_OK : E_OUTOFMEMORY;
    }
    // Returns the member's name followed by its argument names, taken from the first entry with
    // that id and cut off at maxNames. With maxNames 2 and three named arguments the caller gets
    // the name and the first argument. The caller owns the strings.
    HRESULT GetNames(MEMBERID id, BSTR* names, uint32_t maxNames, uint32_t* count) override {
        if (!names || !count)
            return E_INVALIDARG;
        *count = 0;
        for (uint32_t i = 0; i < table_.count; ++i) {
            const DispatchMember& m = table_.members[i];
            if (m.id != id)
                continue;
            for (uint32_t n = 0; n <= m.argumentCount && *count < maxNames; ++n) {
                if (n > 0 && !m.argumentNames)
                    break;
                names[(*count)++] = SysAllocString(n == 0 ? m.name : m.argumentNames[n - 1]);
            }
            return S_OK;
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetIDsOfNames(LPCOLESTR* names, uint32_t count, MEMBERID* ids) override {
        return DispatchGetIDsOfNames(table_, names, count, ids);
    }
    HRESULT Invoke(void* instance, MEMBERID id, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, uint32_t* argError) override {
        // The instance is an interface pointer of the described interface: dispatch through it.
        if (!instance)
            return E_INVALIDARG;
        return static_cast<IDispatch*>(instance)->Invoke(id, GUID_NULL, 0, flags, params, result, exception, argError);
    }
    HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* docString, uint32_t* helpContext, BSTR* helpFile) override {
        // The id -1 stands for the interface itself. Other ids take the name of their first entry.
        const char16_t* found = id == -1 ? table_.name : nullptr;
        for (uint32_t i = 0; !found && i < table_.count; ++i)
            if (table_.members[i].id == id)
                found = table_.members[i].name;
        if (!found)
            return TYPE_E_ELEMENTNOTFOUND;
        // Each output is optional. The tables carry no help text, so those outputs are set to null
        // or zero.
        if (name)
            *name = SysAllocString(found);
        if (docString)
            *docString = nullptr;
        if (helpContext)
            *helpContext = 0;
        if (helpFile)
            *helpFile = nullptr;
        return S_OK;
    }
    // Must match the allocation in GetTypeAttr; callers return the structure here rather than
    // freeing it themselves.
    void ReleaseTypeAttr(TYPEATTR* attributes) override { delete attributes; }
    void ReleaseFuncDesc(FUNCDESC* description) override { delete description; }

private:
    ComModuleLock* module_;
    const InterfaceTable& table_;
};

// Types without a case of their own, arrays included, are shown as VARIANT.
const char* CppType(VARTYPE vt) {
    switch (vt) {
    case VT_I1: return "signed char";
    case VT_UI1: return "unsigned char";
    case VT_I2: return "short";
    case VT_UI2: return "unsigned short";
    case VT_I4: case VT_INT: return "long";
    case VT_UI4: case VT_UINT: return "unsigned long";
    case VT_I8: return "long long";
    case VT_UI8: return "unsigned long long";
    case VT_R4: return "float";
    case VT_R8: return "double";
    case VT_DATE: return "DATE";
    case VT_BOOL: return "VARIANT_BOOL";
    case VT_BSTR: return "BSTR";
    case VT_DISPATCH: return "IDispatch*";
    case VT_UNKNOWN: return "IUnknown*";
    case VT_CY: return "CY";
    default: return "VARIANT";
    }
}

// Replaces each UTF-16 unit outside ASCII with a question mark, so a surrogate pair gives two.
// Null gives an empty string.
std::string Narrow(const char16_t* text) {
    std::string out;
    for (; text && *text; ++text)
        out.push_back(static_cast<char>(*text < 0x80 ? *text : '?'));
    return out;
}

} // namespace

HRESULT CreateTypeInfo(ComModuleLock* module, const InterfaceTable& table, ITypeInfo** info) {
    if (!info)
        return E_POINTER;
    *info = new (std::nothrow) TypeInfo(module, table);
    return *info ? S_OK : E_OUTOFMEMORY;
}

std::string DescribeInterface(const InterfaceTable& table) {
    // Properties as get_/put_ members, methods by name; inputs first, then the result as the
    // last, out parameter.
    std::string out = "class " + Narrow(table.name) + " : public IDispatch {\npublic:\n";
    for (uint32_t i = 0; i < table.count; ++i) {
        const DispatchMember& m = table.members[i];
        // Exact comparison, unlike the mask test in Matches: an entry that is both method and
        // property get gets no prefix and is printed as a method.
        const char* prefix = m.kind == DISPATCH_PROPERTYGET ? "get_" : m.kind == DISPATCH_PROPERTYPUT ? "put_" : "";
        out += "    virtual HRESULT " + std::string(prefix) + Narrow(m.name) + "(";
        for (uint32_t a = 0; a < m.argumentCount; ++a) {
            if (a)
                out += ", ";
            out += std::string(CppType(m.arguments[a])) + " " +
                   (m.argumentNames ? Narrow(m.argumentNames[a]) : "argument" + std::to_string(a + 1));
        }
        // A property get Count with a VT_I4 result and no arguments prints as get_Count(long*
        // result); the comma appears only when arguments precede the result.
        if (m.result != VT_EMPTY)
            out += std::string(m.argumentCount ? ", " : "") + CppType(m.result) + "* result";
        out += ") = 0; // dispid " + std::to_string(m.id) + "\n";
    }
    out += "};\n";
    return out;
}

// ---- The VARIANT enumerator --------------------------------------------------------------

namespace {

// Enumerates its own copies of the items, so later changes to the source array do not show. The
// reference on owner keeps that object alive as long as the enumerator; both owner and module may
// be null.
class VariantEnumerator final : public SingleInterfaceObject<IEnumVARIANT> {
public:
    VariantEnumerator(ComModuleLock* module, IUnknown* owner)
        : SingleInterfaceObject(IID_IEnumVARIANT), module_(module), owner_(owner) {
        if (module_)
            module_->Lock();
        if (owner_)
            owner_->AddRef();
    }
    ~VariantEnumerator() {
        // The items go first and the module lock last, so the module stays locked while the items
        // and the owner are released.
        for (VARIANT& item : items_)
            VariantClear(&item);
        if (owner_)
            owner_->Release();
        if (module_)
            module_->Unlock();
    }
    HRESULT Fill(const VARIANT* items, uint32_t count) {
        items_.resize(count);
        // All elements are made valid before the first copy, because the destructor clears every
        // one of them even if copying stops half way.
        for (uint32_t i = 0; i < count; ++i)
            VariantInit(&items_[i]);
        for (uint32_t i = 0; i < count; ++i) {
            HRESULT hr = VariantCopy(&items_[i], &items[i]);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }
    HRESULT Next(uint32_t count, VARIANT* items, uint32_t* fetched) override {
        // The caller may leave out fetched only when asking for at most one item, where the return
        // code already tells whether it arrived.
        if (!items || (count > 1 && !fetched))
            return E_POINTER;
        uint32_t done = 0;
        while (done < count && position_ < items_.size()) {
            VariantInit(&items[done]);
            HRESULT hr = VariantCopy(&items[done], &items_[position_]);
            if (FAILED(hr)) {
                // Copies already made are cleared, so the caller has nothing to free after a
                // failure.
                for (uint32_t i = 0; i < done; ++i)
                    VariantClear(&items[i]);
                if (fetched)
                    *fetched = 0;
                return hr;
            }
            ++done, ++position_;
        }
        if (fetched)
            *fetched = done;
        // With 5 items and position 3, a request for 4 delivers 2 and returns S_FALSE; a request
        // for 2 returns S_OK even though it reaches the end.
        return done == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(uint32_t count) override {
        size_t left = items_.size() - position_;
        // Advances by the smaller of the two, so the position never passes the end. With 2 items
        // left, skipping 4 moves by 2 and returns S_FALSE.
        position_ += count < left ? count : left;
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        position_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumVARIANT** copy) override {
        if (!copy)
            return E_POINTER;
        *copy = nullptr;
        // The clone takes its own lock, owner reference and item copies, and so can outlive this
        // enumerator.
        VariantEnumerator* fresh = new (std::nothrow) VariantEnumerator(module_, owner_);
        if (!fresh)
            return E_OUTOFMEMORY;
        HRESULT hr = fresh->Fill(items_.data(), static_cast<uint32_t>(items_.size()));
        if (FAILED(hr)) {
            fresh->Release();
            return hr;
        }
        // Set after filling, so the clone continues from the same place; from then on the two
        // positions move independently.
        fresh->position_ = position_;
        *copy = fresh;
        return S_OK;
    }

private:
    ComModuleLock* module_;
    IUnknown* owner_;
    std::vector<VARIANT> items_;
    size_t position_ = 0;
};

} // namespace

HRESULT CreateVariantEnumerator(ComModuleLock* module, IUnknown* owner, const VARIANT* items, uint32_t count,
                                IEnumVARIANT** enumerator) {
    if (!enumerator)
        return E_POINTER;
    *enumerator = nullptr;
    // A null array is accepted for an empty enumeration, since Fill reads no item when count is 0.
    if (count && !items)
        return E_INVALIDARG;
    VariantEnumerator* fresh = new (std::nothrow) VariantEnumerator(module, owner);
    if (!fresh)
        return E_OUTOFMEMORY;
    HRESULT hr = fresh->Fill(items, count);
    if (FAILED(hr)) {
        // Release rather than delete, so that the destructor runs through the normal count and
        // gives back the copied items, the owner reference and the module lock. The caller's
        // pointer is still null.
        fresh->Release();
        return hr;
    }
    *enumerator = fresh;
    return S_OK;
}
