// The module of an in-process server: its class list, its class factories, its lock count,
// and its registration in the registry (see registry.h).
//
// Registration writes, under the classes root (HKEY_LOCAL_MACHINE\Software\Classes, or
// HKEY_CURRENT_USER\Software\Classes after Install with the command line "user"):
//   AppID\{appid} = project; AppID\<project>.DLL with the value AppID = "{appid}";
//   per class: <project>.<coclass>.1 and <project>.<coclass> (description "<coclass> Class",
//   subkey CLSID, the second also CurVer); CLSID\{clsid} (removed whole first) with ProgID,
//   VersionIndependentProgID, Programmable, InprocServer32 (the module path, ThreadingModel
//   "Apartment") and TypeLib;
//   the type library: TypeLib\{libid}\<major>.<minor> = project, with 0\linux64 = the module
//   path, FLAGS = "0" and HELPDIR = the module's folder; per interface Interface\{iid} = its
//   name, with ProxyStubClsid32 (the automation marshaller) and TypeLib (Version).
// Unregistration removes all of these keys except the roots AppID, CLSID, TypeLib and
// Interface themselves.
//
// The module path recorded is the library's absolute path with its links resolved, taken when
// the library is loaded (a name given to the loader relative to the current folder is resolved
// against the folder of that moment).  A library that another user could change (the file or
// its folder, see platform/library.h) is not registered (E_ACCESSDENIED): its clients would
// refuse to load it.
//
// Per-user registration (Install with the command line "user", without regard to case) holds
// for that call only; every other registration goes to the machine.
//
// Class factories are made on the first request for a class, under the module's mutex, and
// kept until the module is destroyed (when the library unloads).  A class listed without a
// creator is registered but not available (CLASS_E_CLASSNOTAVAILABLE).  CanUnloadNow answers
// S_FALSE while an object or a server lock is alive, or a client holds one of the factories.
#pragma once

#include "com/comobject.h"
#include "platform/registry.h"

#include <mutex>
#include <vector>

struct CoClassEntry {
    const CLSID* clsid;
    const char16_t* coclass; // the name in the ProgIDs and the description
    const IID* iid;          // the default interface
    const char16_t* iname;   // its name
    ComCreator create;       // null: not available
};

struct ServerDescription {
    const char16_t* project; // "QuarnixLib"
    const GUID* libid;
    uint16_t major;
    uint16_t minor;
    const GUID* appid;
    const CoClassEntry* classes;
    size_t count;
};

class ServerModule : public ComModuleLock {
public:
    explicit ServerModule(const ServerDescription& description);
    ~ServerModule();
    ServerModule(const ServerModule&) = delete;
    ServerModule& operator=(const ServerModule&) = delete;

    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);
    HRESULT CanUnloadNow();
    HRESULT RegisterServer() { return Register(HKEY_LOCAL_MACHINE); }
    HRESULT UnregisterServer() { return Unregister(HKEY_LOCAL_MACHINE); }
    HRESULT Install(bool install, LPCOLESTR commandLine);

private:
    HRESULT Register(HKEY hive);
    HRESULT Unregister(HKEY hive);
    // The library's absolute, resolved path, or empty when it cannot be found.
    std::u16string ResolvedModulePath() const;
    const ServerDescription& description_;
    std::mutex guard_;
    std::vector<IClassFactory*> factories_; // guarded; one per class, null until requested
    std::u16string modulePath_;            // resolved when the module is made
};

// The exported entry points of a server library whose module object is `module`.
#define QUARN_COM_SERVER_EXPORTS(module)                                                             \
    QUARN_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {          \
        return (module).GetClassObject(clsid, iid, object);                                          \
    }                                                                                                \
    QUARN_COM_EXPORT HRESULT DllCanUnloadNow() { return (module).CanUnloadNow(); }                   \
    QUARN_COM_EXPORT HRESULT DllRegisterServer() { return (module).RegisterServer(); }               \
    QUARN_COM_EXPORT HRESULT DllUnregisterServer() { return (module).UnregisterServer(); }           \
    QUARN_COM_EXPORT HRESULT DllInstall(int32_t install, LPCOLESTR commandLine) {                    \
        return (module).Install(install != 0, commandLine);                                          \
    }
