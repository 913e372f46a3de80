// Server modules: class factories on request, registration and unregistration.
#include "com/module.h"

#include "platform/registry.h"
#include "platform/crt.h"
#include "platform/library.h"
#include "platform/winpath.h"

namespace {

// Serves an in-process library's class factories and writes or removes its registry entries, all
// driven by one ServerDescription. GetClassObject fills factories_ on demand under guard_, and
// CanUnloadNow looks at the same factories and the module's lock count. Register and Unregister
// gather their edits in a Changes list and hand it to the registry in a single Apply, with Install
// choosing the hive. The module path is worked out once, in the constructor, and Register relies
// on it.
const char16_t kProxyStub[] = u"{00020424-0000-0000-C000-000000000046}";

std::u16string GuidText(const GUID& guid) {
    char16_t text[40];
    StringFromGUID2(guid, text, 40);
    return text;
}

// The longest result, 65535.65535, takes 11 characters and a terminator, so 16 are enough.
std::u16string VersionText(uint16_t major, uint16_t minor) {
    char16_t text[16];
    crt::swprintf(text, 16, u"%u.%u", static_cast<unsigned>(major), static_cast<unsigned>(minor));
    return text;
}

HRESULT FromRegistry(LONG error) {
    return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<uint32_t>(error));
}

// Collects the changes of one registration below the classes root.
class Changes {
public:
    // Queues the key's creation ahead of its values. A null value queues no default value, and
    // named is used only when name is given.
    void Key(const std::u16string& path, const char16_t* value = nullptr, const char16_t* name = nullptr,
             const char16_t* named = nullptr) {
        const std::u16string full = kClassesRoot + path;
        list_.push_back({hive::Change::CreateKey, full, {}, {}});
        if (value)
            list_.push_back({hive::Change::SetText, full, {}, value});
        if (name)
            list_.push_back({hive::Change::SetText, full, name, named});
    }
    void Remove(const std::u16string& path) { list_.push_back({hive::Change::DeleteTree, kClassesRoot + path, {}, {}}); }
    // The registry is first touched here; until then the edits exist only in list_.
    HRESULT Apply(HKEY hive) const { return FromRegistry(RegApplyChanges(hive, list_)); }

private:
    static constexpr char16_t kClassesRoot[] = u"Software\\Classes\\";
    std::vector<hive::Change> list_;
};

} // namespace

// The description is held by reference and must outlive the module. It is declared before
// modulePath_ and so is bound first, which ResolvedModulePath needs because it reads the class
// table. Each factory slot has the index of its class in that table.
ServerModule::ServerModule(const ServerDescription& description)
    : description_(description), factories_(description.count, nullptr), modulePath_(ResolvedModulePath()) {
    SetTypeLibraryVersion(description.major, description.minor);
}

ServerModule::~ServerModule() {
    // Gives up the module's own reference to each factory that was requested; slots never asked
    // for are null.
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
        // The lock covers both the test and the creation, so two threads asking at once share one
        // factory.
        std::lock_guard<std::mutex> lock(guard_);
        if (!factories_[i]) {
            HRESULT hr = CreateClassFactory(this, entry.create, &factories_[i]);
            if (FAILED(hr))
                return hr;
        }
        // The client's reference comes from this QueryInterface; the one in the slot stays with
        // the module.
        return factories_[i]->QueryInterface(iid, object);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

std::u16string ServerModule::ResolvedModulePath() const {
    char16_t path[4096];
    // The address of the class table identifies the library, so the table must lie in the
    // library's own static data.
    HMODULE module = GetModuleHandleFromAddress(description_.classes);
    DWORD length = module ? GetModuleFileNameW(module, path, 4096) : 0;
    // A length that fills the buffer means a truncated path, which is treated as not found rather
    // than used.
    if (length == 0 || length >= 4096)
        return std::u16string();
    char16_t resolved[4096];
    length = GetFullPathNameW(path, 4096, resolved, nullptr);
    return length > 0 && length < 4096 ? std::u16string(resolved, length) : std::u16string();
}

HRESULT ServerModule::CanUnloadNow() {
    // Live objects and server locks are checked first, without taking the mutex; the factories
    // need it because GetClassObject may be filling them.
    if (Count() != 0)
        return S_FALSE;
    std::lock_guard<std::mutex> lock(guard_);
    for (IClassFactory* factory : factories_) {
        // The module holds one reference; any other is a client's.
        if (factory && (factory->AddRef(), factory->Release()) > 1)
            return S_FALSE;
    }
    return S_OK;
}

HRESULT ServerModule::Register(HKEY hive) {
    const std::u16string& path = modulePath_;
    // This and the library check come before any edit is queued, so a refusal leaves the registry
    // as Register found it.
    if (path.empty())
        return E_UNEXPECTED;
    if (CheckLibrary(path) != ERROR_SUCCESS)
        return E_ACCESSDENIED;
    const std::u16string project = description_.project;
    const std::u16string appid = GuidText(*description_.appid);
    const std::u16string libid = GuidText(*description_.libid);
    const std::u16string version = VersionText(description_.major, description_.minor);
    Changes w;
    w.Key(u"AppID\\" + appid, project.c_str());
    w.Key(u"AppID\\" + project + u".DLL", nullptr, u"AppID", appid.c_str());
    for (size_t i = 0; i < description_.count; ++i) {
        const CoClassEntry& entry = description_.classes[i];
        const std::u16string clsid = GuidText(*entry.clsid);
        const std::u16string name = std::u16string(entry.coclass) + u" Class";
        const std::u16string independent = project + u"." + entry.coclass;
        // The versioned ProgID always ends in .1, whatever the library's major and minor numbers;
        // CurVer below points to it.
        const std::u16string progid = independent + u".1";
        w.Key(progid, name.c_str());
        w.Key(progid + u"\\CLSID", clsid.c_str());
        w.Key(independent, name.c_str());
        w.Key(independent + u"\\CLSID", clsid.c_str());
        w.Key(independent + u"\\CurVer", progid.c_str());
        const std::u16string key = u"CLSID\\" + clsid;
        // Must be queued before the keys below: it clears subkeys left by an earlier registration,
        // and placed later it would delete the new ones.
        w.Remove(key);
        w.Key(key, name.c_str());
        w.Key(key + u"\\ProgID", progid.c_str());
        w.Key(key + u"\\VersionIndependentProgID", independent.c_str());
        w.Key(key + u"\\Programmable");
        w.Key(key + u"\\InprocServer32", path.c_str(), u"ThreadingModel", u"Apartment");
        w.Key(key + u"\\TypeLib", libid.c_str());
    }
    // The type library and its interfaces.
    const std::u16string folder = path.substr(0, path.rfind(u'/'));
    // For major 1 and minor 0 the last part is 1.0, so different versions of one library sit side
    // by side under its libid.
    const std::u16string library = u"TypeLib\\" + libid + u"\\" + version;
    w.Key(library, project.c_str());
    w.Key(library + u"\\0\\linux64", path.c_str());
    w.Key(library + u"\\FLAGS", u"0");
    // The folder is the path up to its last slash: /opt/a/b.so gives /opt/a.
    w.Key(library + u"\\HELPDIR", folder.c_str());
    for (size_t i = 0; i < description_.count; ++i) {
        const CoClassEntry& entry = description_.classes[i];
        const std::u16string key = u"Interface\\" + GuidText(*entry.iid);
        w.Key(key, entry.iname);
        w.Key(key + u"\\ProxyStubClsid32", kProxyStub);
        w.Key(key + u"\\TypeLib", libid.c_str(), u"Version", version.c_str());
    }
    return w.Apply(hive);
}

// Builds its key names from the description alone, so it also works when the module path could not
// be resolved. The names must match those Register writes; a key added there needs its removal
// here.
HRESULT ServerModule::Unregister(HKEY hive) {
    const std::u16string project = description_.project;
    const std::u16string libid = GuidText(*description_.libid);
    const std::u16string version = VersionText(description_.major, description_.minor);
    Changes w;
    for (size_t i = 0; i < description_.count; ++i) {
        const CoClassEntry& entry = description_.classes[i];
        const std::u16string independent = project + u"." + entry.coclass;
        w.Remove(independent + u".1");
        w.Remove(independent);
        w.Remove(u"CLSID\\" + GuidText(*entry.clsid));
        w.Remove(u"Interface\\" + GuidText(*entry.iid));
    }
    w.Remove(u"AppID\\" + GuidText(*description_.appid));
    w.Remove(u"AppID\\" + project + u".DLL");
    // Only this version's key is queued, since other versions may share the libid.
    w.Remove(u"TypeLib\\" + libid + u"\\" + version);
    HRESULT hr = w.Apply(hive);
    if (SUCCEEDED(hr)) {
        // The library's key goes when no other version is left in it.
        HKEY root = nullptr;
        if (RegOpenKeyExW(hive, u"Software\\Classes", 0, KEY_WRITE, &root) == ERROR_SUCCESS) {
            // The result is ignored on purpose: the key staying because of another version is no
            // failure of the unregistration.
            RegDeleteKeyW(root, (u"TypeLib\\" + libid).c_str());
            RegCloseKey(root);
        }
    }
    return hr;
}

HRESULT ServerModule::Install(bool install, LPCOLESTR commandLine) {
    // A null or different command line means the machine hive; the comparison ignores case, so
    // USER also selects the current user.
    const HKEY hive = commandLine && crt::_wcsicmp(commandLine, u"user") == 0 ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    if (!install)
        return Unregister(hive);
    HRESULT hr = Register(hive);
    // Removes what a failed registration may have left. The result of this cleanup is dropped so
    // that the caller sees the error that stopped the registration.
    if (FAILED(hr))
        Unregister(hive);
    return hr;
}
