// The server side of the COM layer: object roots with reference counts and aggregation, the
// module lock count, class factories, the dispatch tables of dual interfaces with their type
// information, and the VARIANT enumerator of collections.
//
// The framework is a static library (quarncom_server, with module.h) linked into every server
// library and program that needs it, hidden in each: no client sees it.  It keeps no state
// that a process must have once: the registry is the platform library's, the apartments,
// class tables and error information are the runtime's (libquarncom); a server's lock count
// and class factories are its own.
//
// Objects.  A class derives from its interfaces and from ComObjectRoot, answers its own
// interfaces in FindInterface, and puts QUARN_COM_IUNKNOWN in its body.  Its IUnknown calls go
// to the controlling unknown: the outer object's when it is aggregated, else its own inner
// unknown (so identity, the reference count and QueryInterface follow the aggregation rules:
// the inner unknown answers IID_IUnknown with itself and keeps the count; the interfaces
// delegate).  The last Release destroys the object.  Every object holds one lock on its
// module from construction to destruction.
//
// Apartments.  An object belongs to the thread that created it (threading model
// "Apartment"); its methods, through dispatch and directly, answer RPC_E_WRONG_THREAD on any
// other thread (CheckApartment).  AddRef, Release and QueryInterface work from any thread.
//
// Dispatch.  A dual interface describes its members in a DispatchMember table: name,
// dispatch ID, kind, result and argument types, and a thunk that calls the C++ member with
// the arguments already coerced to their types (in declaration order).  The same table
// gives GetIDsOfNames (names without regard to ASCII case; argument names give their
// positions among the member's arguments), Invoke (argument count, named arguments placed by
// those positions, DISPID_PROPERTYPUT naming the value of a property put, coercion with the
// failing argument's index, optional trailing arguments passed as VT_ERROR
// DISP_E_PARAMNOTFOUND; every argument slot is initialised before any is coerced; an array
// for a VARIANT argument is lent to the member uncopied, which checks it as an early-bound
// call's), ITypeInfo (one invocation kind a member: a method that dispatch also takes as a
// property get is described as a method), and the early-bound C++ declarations
// (DescribeInterface).  A failing member whose thread carries error information is reported
// as DISP_E_EXCEPTION with that information in EXCEPINFO; an argument it refused
// (ComObjectRoot::ArgumentError) with a coercion failure gives that argument's index.
#pragma once

#include "com/oleauto.h"

#include <atomic>
#include <new>
#include <string>

// ---- Module ------------------------------------------------------------------------------

// The lock count of a module: one lock per live object (and per other holder of the
// module's code), plus the server locks of IClassFactory::LockServer, counted apart so that an
// unlock without its lock cannot take the count below what the objects hold.
class ComModuleLock {
public:
    void Lock() { ++count_; }
    void Unlock() { --count_; }
    void LockServer() { ++serverLocks_; }
    // False (nothing changed) when no server lock is held.
    bool UnlockServer() {
        long held = serverLocks_.load();
        while (held > 0)
            if (serverLocks_.compare_exchange_weak(held, held - 1))
                return true;
        return false;
    }
    long Count() const { return count_.load() + serverLocks_.load(); }
    // The version of the type library the module's objects describe (0.0 for none); their
    // type information reports it.
    void SetTypeLibraryVersion(uint16_t major, uint16_t minor) {
        typeLibraryMajor_ = major;
        typeLibraryMinor_ = minor;
    }
    uint16_t TypeLibraryMajor() const { return typeLibraryMajor_; }
    uint16_t TypeLibraryMinor() const { return typeLibraryMinor_; }

private:
    uint16_t typeLibraryMajor_ = 0;
    uint16_t typeLibraryMinor_ = 0;
    std::atomic<long> count_{0};
    std::atomic<long> serverLocks_{0};
};

// ---- Objects -----------------------------------------------------------------------------

class ComObjectRoot {
public:
    ComObjectRoot(ComModuleLock* module, IUnknown* outer);
    virtual ~ComObjectRoot();
    ComObjectRoot(const ComObjectRoot&) = delete;
    ComObjectRoot& operator=(const ComObjectRoot&) = delete;

    // The non-delegating unknown (what an aggregating object holds).
    IUnknown* Inner() { return &inner_; }
    // The unknown all interface calls go to.
    IUnknown* Controlling() { return outer_ ? outer_ : &inner_; }
    // RPC_E_WRONG_THREAD when called on another thread than the creator's, else S_OK.
    HRESULT CheckApartment() const;
    // CheckApartment, then clears the thread's error information: an object that reports
    // errors calls it first in each method, so that a failure leaves either the error
    // information it raised or none, never an older, unrelated one.
    HRESULT EnterCall() const;
    // Called once after construction, before the first interface is handed out.
    virtual HRESULT FinalConstruct() { return S_OK; }
    // Reports a failure through the thread's error information and returns E_FAIL.
    static HRESULT Error(LPCOLESTR source, REFIID iid, LPCOLESTR description);
    // A member's refusal of its argument `argument` (0 for the first declared one) with hr,
    // which it returns: IDispatch::Invoke reports DISP_E_TYPEMISMATCH and DISP_E_OVERFLOW with
    // that argument's index in rgvarg (argErr), and any other failure as DISP_E_EXCEPTION.
    // For the other failures the description, when given, names the argument and what it
    // needs; it becomes the thread's error information for callers of either binding
    // (EXCEPINFO through Invoke).
    static HRESULT ArgumentError(HRESULT hr, uint32_t argument, LPCOLESTR source, REFIID iid,
                                 LPCOLESTR description);
    ComModuleLock* ModuleLock() const { return module_; }

protected:
    // This object's own interfaces (not IUnknown), or null.
    virtual void* FindInterface(REFIID iid) = 0;

private:
    class InnerUnknown final : public IUnknown {
    public:
        explicit InnerUnknown(ComObjectRoot* owner) : owner_(owner) {}
        HRESULT QueryInterface(REFIID iid, void** object) override;
        uint32_t AddRef() override;
        uint32_t Release() override;

    private:
        ComObjectRoot* owner_;
    };
    InnerUnknown inner_;
    std::atomic<uint32_t> references_{0};
    IUnknown* outer_;
    ComModuleLock* module_;
    unsigned long thread_;
};

#define QUARN_COM_IUNKNOWN                                                                           \
    HRESULT QueryInterface(REFIID iid, void** object) override {                                     \
        return Controlling()->QueryInterface(iid, object);                                           \
    }                                                                                                \
    uint32_t AddRef() override { return Controlling()->AddRef(); }                                   \
    uint32_t Release() override { return Controlling()->Release(); }

// A standalone object (never aggregated, created with one reference) that answers IUnknown
// and its one interface I.
template <class I> class SingleInterfaceObject : public I {
public:
    explicit SingleInterfaceObject(const IID& iid) : iid_(iid) {}
    virtual ~SingleInterfaceObject() = default;
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (iid != IID_IUnknown && iid != iid_) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<I*>(this);
        this->AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return ++references_; }
    uint32_t Release() override {
        uint32_t left = --references_;
        if (left == 0)
            delete this;
        return left;
    }

private:
    const IID& iid_;
    std::atomic<uint32_t> references_{1};
};

// Creates an object of class T (constructed from (module, outer)) and hands out the
// interface iid.  Aggregation: with an outer unknown only IID_IUnknown may be asked for
// (CLASS_E_NOAGGREGATION otherwise) and the inner unknown is returned.
template <class T> HRESULT CreateComObject(ComModuleLock* module, IUnknown* outer, REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (outer && iid != IID_IUnknown)
        return CLASS_E_NOAGGREGATION;
    T* created = new (std::nothrow) T(module, outer);
    if (!created)
        return E_OUTOFMEMORY;
    IUnknown* inner = created->Inner();
    inner->AddRef();
    HRESULT hr = created->FinalConstruct();
    if (SUCCEEDED(hr))
        hr = inner->QueryInterface(iid, object);
    inner->Release();
    return hr;
}

typedef HRESULT (*ComCreator)(ComModuleLock* module, IUnknown* outer, REFIID iid, void** object);

// A class factory for one creator; it holds no module lock itself (LockServer does; an unlock
// without a lock answers E_UNEXPECTED).
HRESULT CreateClassFactory(ComModuleLock* module, ComCreator creator, IClassFactory** factory);

// ---- Dispatch tables ---------------------------------------------------------------------

typedef HRESULT (*DispatchThunk)(void* object, VARIANT* arguments, VARIANT* result);

struct DispatchMember {
    const char16_t* name;
    DISPID id;
    uint16_t kind;           // DISPATCH_METHOD, DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT
    VARTYPE result;          // VT_EMPTY: no result
    uint16_t argumentCount;
    uint16_t optionalCount;  // how many of the last arguments may be left out
    const VARTYPE* arguments;
    const char16_t* const* argumentNames;
    DispatchThunk call;
};

struct InterfaceTable {
    const IID* iid;
    const char16_t* name;
    const DispatchMember* members;
    uint32_t count;
};

// IDispatch::GetIDsOfNames and Invoke over a table, for the object `self`.
HRESULT DispatchGetIDsOfNames(const InterfaceTable& table, LPCOLESTR* names, uint32_t count,
                              DISPID* ids);
HRESULT DispatchInvoke(const InterfaceTable& table, void* self, DISPID id, uint16_t flags,
                       DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                       uint32_t* argError);
// The type information of a table; it locks the module while it lives.
HRESULT CreateTypeInfo(ComModuleLock* module, const InterfaceTable& table, ITypeInfo** info);
// The early-bound C++ declaration of the interface described by the table.
std::string DescribeInterface(const InterfaceTable& table);

// IDispatch for a dual interface I implemented by Derived (a ComObjectRoot), over Table.
template <class Derived, class I, const InterfaceTable& Table> class DispatchImpl : public I {
public:
    HRESULT GetTypeInfoCount(uint32_t* count) override {
        if (!count)
            return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t index, LCID, ITypeInfo** info) override {
        if (!info)
            return E_POINTER;
        *info = nullptr;
        if (index != 0)
            return DISP_E_BADINDEX;
        return CreateTypeInfo(Self()->ModuleLock(), Table, info);
    }
    HRESULT GetIDsOfNames(REFIID iid, LPCOLESTR* names, uint32_t count, LCID, DISPID* ids) override {
        HRESULT hr = Self()->CheckApartment();
        if (FAILED(hr))
            return hr;
        if (iid != GUID_NULL)
            return DISP_E_UNKNOWNINTERFACE;
        return DispatchGetIDsOfNames(Table, names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID iid, LCID, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, uint32_t* argError) override {
        HRESULT hr = Self()->CheckApartment();
        if (FAILED(hr))
            return hr;
        if (iid != GUID_NULL)
            return DISP_E_UNKNOWNINTERFACE;
        return DispatchInvoke(Table, Self(), id, flags, params, result, exception, argError);
    }

private:
    Derived* Self() { return static_cast<Derived*>(this); }
};

// ---- Collections -------------------------------------------------------------------------

// An IEnumVARIANT over copies of the items; it keeps `owner` (the collection, may be null)
// and the module alive while it exists.
HRESULT CreateVariantEnumerator(ComModuleLock* module, IUnknown* owner, const VARIANT* items,
                                uint32_t count, IEnumVARIANT** enumerator);
