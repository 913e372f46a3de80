// Apartments, ProgIDs and object creation through the registry (see client.h).
#include <quarncom.h>

#include "com/oleauto.h"
#include "platform/registry.h"
#include "platform/library.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

// One thread's initialisation state. The model means something only while count is above zero, so
// a thread whose count has dropped back to zero may choose the other model next time.
struct Apartment {
    uint32_t count = 0;
    uint32_t model = 0;
};
// Each thread has its own copy, which is why it is read and changed without a lock.
thread_local Apartment tApartment;

typedef HRESULT (*GetClassObjectFunction)(REFCLSID, REFIID, void**);
typedef HRESULT (*CanUnloadNowFunction)();

// One entry per path string. canUnloadNow may be null, since only getClassObject is required of a
// server; such an entry is never unloaded.
struct LoadedLibrary {
    std::u16string path;
    HMODULE module;
    GetClassObjectFunction getClassObject;
    CanUnloadNowFunction canUnloadNow;
};

std::mutex gLibrariesGuard;
std::vector<LoadedLibrary> gLibraries; // guarded

constexpr int kMaxCurVer = 8;

// The default value of HKEY_CLASSES_ROOT\<path> as text.
HRESULT ReadDefault(const std::u16string& path, std::u16string* text) {
    // The value is queried twice, first for type and size, then for the data. Once the key is
    // open, every failure comes back as REGDB_E_KEYMISSING, and *text is written only on success.
    HKEY key = nullptr;
    LONG error = RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key);
    if (error != ERROR_SUCCESS)
        return error == ERROR_FILE_NOT_FOUND ? REGDB_E_KEYMISSING : HRESULT_FROM_WIN32(static_cast<uint32_t>(error));
    DWORD type = 0, size = 0;
    error = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
    std::u16string value(size / 2, u'\0');
    if (error == ERROR_SUCCESS && type != REG_SZ)
        error = ERROR_FILE_NOT_FOUND;
    if (error == ERROR_SUCCESS)
        error = RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value.data()), &size);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS)
        return REGDB_E_KEYMISSING;
    // The stored size can count the terminating NUL: "AB" held in 6 bytes gives 3 units, trimmed
    // here to 2. A NUL left inside would cut short any longer key path built from the text,
    // because the path is passed on through c_str().
    while (!value.empty() && value.back() == 0)
        value.pop_back();
    *text = value;
    return S_OK;
}

// The library for a path, loaded on first use (with the guard held by the caller).
HRESULT Library(const std::u16string& path, LoadedLibrary** library) {
    // Paths are compared exactly as spelled. The returned pointer goes into the vector, so a later
    // push_back or erase can invalidate it; callers use it only while they hold the guard.
    for (LoadedLibrary& loaded : gLibraries)
        if (loaded.path == path) {
            *library = &loaded;
            return S_OK;
        }
    // The library is loaded only from an absolute path that no other user could change.
    const LONG checked = CheckLibrary(path);
    if (checked == ERROR_FILE_NOT_FOUND || checked == ERROR_PATH_NOT_FOUND)
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    if (checked != ERROR_SUCCESS)
        return E_ACCESSDENIED;
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module)
        return HRESULT_FROM_WIN32(GetLastError());
    auto get = reinterpret_cast<GetClassObjectFunction>(GetProcAddress(module, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<CanUnloadNowFunction>(GetProcAddress(module, "DllCanUnloadNow"));
    // Without the entry point no entry is recorded, so the module reference just taken has to be
    // given back here.
    if (!get) {
        FreeLibrary(module);
        return CO_E_ERRORINDLL;
    }
    gLibraries.push_back(LoadedLibrary{path, module, get, canUnload});
    *library = &gLibraries.back();
    return S_OK;
}

} // namespace

HRESULT CoInitializeEx(void*, uint32_t model) {
    if (model != COINIT_MULTITHREADED && model != COINIT_APARTMENTTHREADED)
        return E_INVALIDARG;
    if (tApartment.count > 0) {
        if (tApartment.model != model)
            return RPC_E_CHANGED_MODE;
        ++tApartment.count;
        return S_FALSE;
    }
    tApartment.count = 1;
    tApartment.model = model;
    return S_OK;
}

HRESULT CoInitialize(void* reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() {
    // An unmatched call leaves the count at zero instead of wrapping the unsigned value round.
    if (tApartment.count > 0)
        --tApartment.count;
}

HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* clsid) {
    if (!progid || !clsid)
        return E_INVALIDARG;
    *clsid = GUID_NULL;
    std::u16string name = progid;
    // A backslash would make the name reach into a deeper registry key.
    if (name.empty() || name.find(u'\\') != std::u16string::npos)
        return CO_E_CLASSSTRING;
    // A version-independent ProgID names its current version; the chain is followed a few steps.
    std::u16string text;
    // With "App.Doc" whose CurVer is "App.Doc.2", name becomes "App.Doc.2" if that has a CLSID,
    // and the next step ends the loop when it finds no CurVer. A target without a CLSID is not
    // taken, so the last usable name stays. The step limit also ends chains that loop back.
    for (int step = 0; step < kMaxCurVer; ++step) {
        std::u16string current;
        if (FAILED(ReadDefault(name + u"\\CurVer", &current)) || current.empty() ||
            current.find(u'\\') != std::u16string::npos || current == name)
            break;
        if (FAILED(ReadDefault(current + u"\\CLSID", &text)))
            break;
        name = current;
    }
    if (FAILED(ReadDefault(name + u"\\CLSID", &text)))
        return CO_E_CLASSSTRING;
    return CLSIDFromString(text.c_str(), clsid) == S_OK ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CoGetClassObject(REFCLSID clsid, uint32_t context, void*, REFIID iid, void** object) {
    if (!object)
        return E_INVALIDARG;
    *object = nullptr;
    if (tApartment.count == 0)
        return CO_E_NOTINITIALIZED;
    if (!(context & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    // The braced GUID text takes 38 units and a NUL, so 40 are enough.
    char16_t text[40];
    StringFromGUID2(clsid, text, 40);
    std::u16string path;
    if (FAILED(ReadDefault(std::u16string(u"CLSID\\") + text + u"\\InprocServer32", &path)) || path.empty())
        return REGDB_E_CLASSNOTREG;
    // Held through getClassObject as well, so that CoFreeUnusedLibraries on another thread cannot
    // unload the library or move its entry during the call.
    std::lock_guard<std::mutex> lock(gLibrariesGuard);
    LoadedLibrary* library = nullptr;
    HRESULT hr = Library(path, &library);
    if (FAILED(hr))
        return hr;
    return library->getClassObject(clsid, iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    hr = factory->CreateInstance(outer, iid, object);
    // The factory is needed for this one object only, so its reference is dropped whether or not
    // CreateInstance succeeded.
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries() {
    std::lock_guard<std::mutex> lock(gLibrariesGuard);
    for (size_t i = 0; i < gLibraries.size();) {
        LoadedLibrary& library = gLibraries[i];
        if (library.canUnloadNow && library.canUnloadNow() == S_OK) {
            FreeLibrary(library.module);
            // Erasing moves the later entries down, so i stays put: after entry 1 of 3 goes, the
            // former entry 2 is examined at index 1.
            gLibraries.erase(gLibraries.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

uint32_t CoLoadedLibraryCount() {
    std::lock_guard<std::mutex> lock(gLibrariesGuard);
    return static_cast<uint32_t>(gLibraries.size());
}
