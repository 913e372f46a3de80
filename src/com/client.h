// The client side of the COM layer: apartments of threads, ProgIDs, and creating objects of
// in-process servers found in the registry (see registry.h).
//
// CoCreateInstance reads HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32, loads that library
// (once per process; later requests reuse it), calls its DllGetClassObject and asks the
// factory for the object.  A library stays loaded until CoFreeUnusedLibraries finds that its
// DllCanUnloadNow answers S_OK.  Only in-process servers exist (CLSCTX_INPROC_SERVER).
//
// Apartments: a thread calls CoInitializeEx (or CoInitialize, the single-threaded apartment)
// before it creates objects (CO_E_NOTINITIALIZED otherwise); a second call answers S_FALSE,
// a call with the other model RPC_E_CHANGED_MODE; each successful call is paired with
// CoUninitialize.  Objects are created on the calling thread and belong to it.
#pragma once

#include "com/comtypes.h"

constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr uint32_t CLSCTX_INPROC_HANDLER = 0x2;
constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;
constexpr uint32_t CLSCTX_ALL = 0x17;
constexpr uint32_t COINIT_MULTITHREADED = 0x0;
constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;

extern "C" {
QUARN_COM_API HRESULT CoInitializeEx(void* reserved, uint32_t model);
QUARN_COM_API HRESULT CoInitialize(void* reserved);
QUARN_COM_API void CoUninitialize();
QUARN_COM_API HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* clsid);
QUARN_COM_API HRESULT CoGetClassObject(REFCLSID clsid, uint32_t context, void* server, REFIID iid, void** object);
QUARN_COM_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid, void** object);
QUARN_COM_API void CoFreeUnusedLibraries();
// How many server libraries this process holds loaded.
QUARN_COM_API uint32_t CoLoadedLibraryCount();
}
