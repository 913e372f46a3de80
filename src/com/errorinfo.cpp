// Error objects and the calling thread's error information.
#include "com/oleauto.h"

#include <atomic>
#include <new>

namespace {

// Builds error objects and keeps at most one of them per thread. CreateErrorInfo makes an object
// with one reference; the caller fills it through ICreateErrorInfo and passes its IErrorInfo side
// to SetErrorInfo, which puts a reference of its own in a thread-local slot. GetErrorInfo empties
// that slot and hands the reference over, so an error is read once. Strings are copied both on the
// way in and on the way out, so no BSTR is shared with a caller.
BSTR Duplicate(BSTR text) {
    return text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
}

// The error object: its fields are set once through ICreateErrorInfo and read through
// IErrorInfo; each getter hands out a copy.
class ErrorObject final : public IErrorInfo, public ICreateErrorInfo {
public:
    ~ErrorObject() {
        SysFreeString(source_);
        SysFreeString(description_);
        SysFreeString(helpFile_);
    }
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        // Both bases derive from IUnknown, so one of them has to be picked for IUnknown; using the
        // same one each time keeps the object's identity pointer constant.
        if (iid == IID_IUnknown || iid == IID_IErrorInfo)
            *object = static_cast<IErrorInfo*>(this);
        else if (iid == IID_ICreateErrorInfo)
            *object = static_cast<ICreateErrorInfo*>(this);
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return ++references_; }
    uint32_t Release() override {
        // The new count is kept in a local because the object may be gone by the time it is
        // returned.
        uint32_t left = --references_;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT GetGUID(GUID* guid) override { return guid ? (*guid = guid_, S_OK) : E_INVALIDARG; }
    HRESULT GetSource(BSTR* text) override { return Get(source_, text); }
    HRESULT GetDescription(BSTR* text) override { return Get(description_, text); }
    HRESULT GetHelpFile(BSTR* text) override { return Get(helpFile_, text); }
    HRESULT GetHelpContext(uint32_t* context) override { return context ? (*context = context_, S_OK) : E_INVALIDARG; }
    HRESULT SetGUID(REFGUID guid) override { return guid_ = guid, S_OK; }
    HRESULT SetSource(LPCOLESTR text) override { return Set(&source_, text); }
    HRESULT SetDescription(LPCOLESTR text) override { return Set(&description_, text); }
    HRESULT SetHelpFile(LPCOLESTR text) override { return Set(&helpFile_, text); }
    HRESULT SetHelpContext(uint32_t context) override { return context_ = context, S_OK; }

private:
    static HRESULT Get(BSTR field, BSTR* out) {
        if (!out)
            return E_INVALIDARG;
        *out = Duplicate(field);
        // A null field is a success with a null string; only a field that is set but could not be
        // copied is out of memory.
        return !field || *out ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT Set(BSTR* field, LPCOLESTR text) {
        // The copy comes before the old string is freed, so a failed allocation leaves the field
        // as it was. A null text clears the field.
        BSTR fresh = text ? SysAllocString(text) : nullptr;
        if (text && !fresh)
            return E_OUTOFMEMORY;
        SysFreeString(*field);
        *field = fresh;
        return S_OK;
    }
    // Starts at one, the reference that CreateErrorInfo gives its caller.
    std::atomic<uint32_t> references_{1};
    GUID guid_ = GUID_NULL;
    BSTR source_ = nullptr;
    BSTR description_ = nullptr;
    BSTR helpFile_ = nullptr;
    uint32_t context_ = 0;
};

// The thread's error object; released when the thread ends.
struct ThreadError {
    IErrorInfo* info = nullptr;
    ~ThreadError() {
        if (info)
            info->Release();
    }
};
thread_local ThreadError tError;

} // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
    if (!info)
        return E_INVALIDARG;
    ErrorObject* object = new (std::nothrow) ErrorObject;
    *info = object;
    return object ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetErrorInfo(uint32_t reserved, IErrorInfo* info) {
    if (reserved != 0)
        return E_INVALIDARG;
    // The new reference is taken before the old one is dropped, which keeps the object alive when
    // the same one is set again. A null info just clears the slot.
    if (info)
        info->AddRef();
    IErrorInfo* old = tError.info;
    tError.info = info;
    if (old)
        old->Release();
    return S_OK;
}

HRESULT GetErrorInfo(uint32_t reserved, IErrorInfo** info) {
    if (reserved != 0 || !info)
        return E_INVALIDARG;
    *info = tError.info;
    // The slot's reference moves to the caller, hence no AddRef here; a second call finds the slot
    // empty and answers S_FALSE with a null pointer.
    tError.info = nullptr;
    return *info ? S_OK : S_FALSE;
}
