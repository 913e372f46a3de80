// Server modules: class factories on request, registration and unregistration.
#include "com/module.h"

#include "com/registry.h"
#include "platform/crt.h"
#include "platform/library.h"

namespace {

const char16_t kProxyStub[] = u"{00020424-0000-0000-C000-000000000046}";

std::u16string GuidText(const GUID& guid) {
    char16_t text[40];
    StringFromGUID2(guid, text, 40);
    return text;
}

std::u16string VersionText(uint16_t major, uint16_t minor) {
    char16_t text[16];
    crt::swprintf(text, 16, u"%u.%u", static_cast<unsigned>(major), static_cast<unsigned>(minor));
    return text;
}

HRESULT FromRegistry(LONG error) {
    return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<uint32_t>(error));
}

// Writes a key below the root with an optional default value and one optional named value.
class Writer {
public:
    explicit Writer(HKEY root) : root_(root) {}
    HRESULT Key(const std::u16string& path, const char16_t* value = nullptr, const char16_t* name = nullptr,
                const char16_t* named = nullptr) {
        if (FAILED(status_))
            return status_;
        HKEY key = nullptr;
        LONG error = RegCreateKeyExW(root_, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
        if (error == ERROR_SUCCESS && value)
            error = SetText(key, nullptr, value);
        if (error == ERROR_SUCCESS && name)
            error = SetText(key, name, named);
        if (key)
            RegCloseKey(key);
        status_ = FromRegistry(error);
        return status_;
    }
    HRESULT Status() const { return status_; }

private:
    static LONG SetText(HKEY key, const char16_t* name, const char16_t* text) {
        size_t units = crt::wcslen(text) + 1;
        return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                              static_cast<DWORD>(units * sizeof(char16_t)));
    }
    HKEY root_;
    HRESULT status_ = S_OK;
};

// Removes a tree; a key that is already gone is no failure.
HRESULT RemoveTree(HKEY root, const std::u16string& path) {
    LONG error = RegDeleteTreeW(root, path.c_str());
    return error == ERROR_FILE_NOT_FOUND ? S_OK : FromRegistry(error);
}

// Removes a key when nothing is left below it.
void RemoveIfEmpty(HKEY root, const std::u16string& path) {
    RegDeleteKeyW(root, path.c_str());
}

} // namespace

ServerModule::ServerModule(const ServerDescription& description)
    : description_(description), factories_(description.count, nullptr) {}

ServerModule::~ServerModule() {
    for (IClassFactory* factory : factories_)
        if (factory)
            factory->Release();
}

HRESULT ServerModule::GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    for (size_t i = 0; i < description_.count; ++i) {
        const CoClassEntry& entry = description_.classes[i];
        if (*entry.clsid != clsid)
            continue;
        if (!entry.create)
            return CLASS_E_CLASSNOTAVAILABLE;
        std::lock_guard<std::mutex> lock(guard_);
        if (!factories_[i]) {
            HRESULT hr = CreateClassFactory(this, entry.create, &factories_[i]);
            if (FAILED(hr))
                return hr;
        }
        return factories_[i]->QueryInterface(iid, object);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

std::u16string ServerModule::ModulePath() const {
    char16_t path[4096];
    HMODULE module = GetModuleHandleFromAddress(description_.classes);
    DWORD length = module ? GetModuleFileNameW(module, path, 4096) : 0;
    return length > 0 && length < 4096 ? std::u16string(path, length) : std::u16string();
}

HRESULT ServerModule::RegisterServer() {
    std::u16string path = ModulePath();
    if (path.empty())
        return E_UNEXPECTED;
    HKEY root = nullptr;
    HKEY hive = perUser_ ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    LONG error = RegCreateKeyExW(hive, u"Software\\Classes", 0, nullptr, 0, KEY_WRITE, nullptr, &root, nullptr);
    if (error != ERROR_SUCCESS)
        return FromRegistry(error);
    const std::u16string project = description_.project;
    const std::u16string appid = GuidText(*description_.appid);
    const std::u16string libid = GuidText(*description_.libid);
    const std::u16string version = VersionText(description_.major, description_.minor);
    Writer w(root);
    w.Key(u"AppID\\" + appid, project.c_str());
    w.Key(u"AppID\\" + project + u".DLL", nullptr, u"AppID", appid.c_str());
    for (size_t i = 0; i < description_.count && SUCCEEDED(w.Status()); ++i) {
        const CoClassEntry& entry = description_.classes[i];
        const std::u16string clsid = GuidText(*entry.clsid);
        const std::u16string name = std::u16string(entry.coclass) + u" Class";
        const std::u16string independent = project + u"." + entry.coclass;
        const std::u16string progid = independent + u".1";
        w.Key(progid, name.c_str());
        w.Key(progid + u"\\CLSID", clsid.c_str());
        w.Key(independent, name.c_str());
        w.Key(independent + u"\\CLSID", clsid.c_str());
        w.Key(independent + u"\\CurVer", progid.c_str());
        HRESULT hr = RemoveTree(root, u"CLSID\\" + clsid);
        if (FAILED(hr)) {
            RegCloseKey(root);
            return hr;
        }
        const std::u16string key = u"CLSID\\" + clsid;
        w.Key(key, name.c_str());
        w.Key(key + u"\\ProgID", progid.c_str());
        w.Key(key + u"\\VersionIndependentProgID", independent.c_str());
        w.Key(key + u"\\Programmable");
        w.Key(key + u"\\InprocServer32", path.c_str(), u"ThreadingModel", u"Apartment");
        w.Key(key + u"\\TypeLib", libid.c_str());
    }
    // The type library and its interfaces.
    const std::u16string folder = path.substr(0, path.rfind(u'/'));
    const std::u16string library = u"TypeLib\\" + libid + u"\\" + version;
    w.Key(library, project.c_str());
    w.Key(library + u"\\0\\linux64", path.c_str());
    w.Key(library + u"\\FLAGS", u"0");
    w.Key(library + u"\\HELPDIR", folder.c_str());
    for (size_t i = 0; i < description_.count && SUCCEEDED(w.Status()); ++i) {
        const CoClassEntry& entry = description_.classes[i];
        const std::u16string key = u"Interface\\" + GuidText(*entry.iid);
        w.Key(key, entry.iname);
        w.Key(key + u"\\ProxyStubClsid32", kProxyStub);
        w.Key(key + u"\\TypeLib", libid.c_str(), u"Version", version.c_str());
    }
    RegCloseKey(root);
    return w.Status();
}

HRESULT ServerModule::UnregisterServer() {
    HKEY root = nullptr;
    HKEY hive = perUser_ ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    LONG error = RegOpenKeyExW(hive, u"Software\\Classes", 0, KEY_WRITE, &root);
    if (error == ERROR_FILE_NOT_FOUND)
        return S_OK; // nothing was registered there
    if (error != ERROR_SUCCESS)
        return FromRegistry(error);
    const std::u16string project = description_.project;
    const std::u16string libid = GuidText(*description_.libid);
    const std::u16string version = VersionText(description_.major, description_.minor);
    HRESULT hr = S_OK;
    auto remove = [&](const std::u16string& path) {
        if (SUCCEEDED(hr))
            hr = RemoveTree(root, path);
    };
    for (size_t i = 0; i < description_.count; ++i) {
        const CoClassEntry& entry = description_.classes[i];
        const std::u16string independent = project + u"." + entry.coclass;
        remove(independent + u".1");
        remove(independent);
        remove(u"CLSID\\" + GuidText(*entry.clsid));
        remove(u"Interface\\" + GuidText(*entry.iid));
    }
    remove(u"AppID\\" + GuidText(*description_.appid));
    remove(u"AppID\\" + project + u".DLL");
    remove(u"TypeLib\\" + libid + u"\\" + version);
    if (SUCCEEDED(hr))
        RemoveIfEmpty(root, u"TypeLib\\" + libid);
    RegCloseKey(root);
    return hr;
}

HRESULT ServerModule::Install(bool install, LPCOLESTR commandLine) {
    if (commandLine && crt::_wcsicmp(commandLine, u"user") == 0)
        perUser_ = true;
    if (!install)
        return UnregisterServer();
    HRESULT hr = RegisterServer();
    if (FAILED(hr))
        UnregisterServer();
    return hr;
}
