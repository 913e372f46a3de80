// quarnregsvr: registers and unregisters in-process COM servers of the COM layer (the Linux
// counterpart of the platform's server-registration tool).
//
//   quarnregsvr [-u] [--user | --machine] LIBRARY...
//
// Each library is named by its absolute path with its links resolved (a relative name is
// taken from the current folder), checked as its clients will check it (neither the file nor
// its folder writable by another user), loaded, and asked to register itself: per machine
// (the default) through DllRegisterServer, per user through DllInstall with the command line
// "user"; with -u the same entry points unregister it.  The libraries record the path they
// were loaded from, so the registry always holds that absolute path.  The registry's hive
// folders follow QUARN_REGISTRY_DIR as every client's do.
//
// Exit status: 0 when every library succeeded, 1 for a wrong command line, 2 when any library
// failed (each failure is reported on the standard error with its HRESULT).
#include <quarncom.h>
#include "platform/registry.h"
#include "platform/library.h"
#include "platform/winpath.h"
#include "shared/utf.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef HRESULT (*RegisterEntry)();
typedef HRESULT (*InstallEntry)(int32_t install, LPCOLESTR commandLine);

constexpr int kUsage = 1;
constexpr int kFailed = 2;

std::u16string Wide(const char* text) {
    const size_t length = std::strlen(text);
    std::u16string out(length + 1, u'\0');
    const uint8_t* in = reinterpret_cast<const uint8_t*>(text);
    char16_t* cursor = out.data();
    Utf8ToUtf16(&in, in + length, &cursor, out.data() + out.size());
    out.resize(static_cast<size_t>(cursor - out.data()));
    return out;
}

std::string Narrow(const std::u16string& text) {
    std::string out(text.size() * 3 + 1, '\0');
    const char16_t* in = text.c_str();
    uint8_t* cursor = reinterpret_cast<uint8_t*>(out.data());
    Utf16ToUtf8(&in, text.c_str() + text.size(), &cursor, reinterpret_cast<uint8_t*>(out.data()) + out.size());
    out.resize(static_cast<size_t>(cursor - reinterpret_cast<uint8_t*>(out.data())));
    return out;
}

struct Options {
    bool unregister = false;
    bool user = false;
    std::vector<std::u16string> libraries;
};

void Usage() {
    std::fputs("usage: quarnregsvr [-u] [--user | --machine] LIBRARY...\n"
               "  registers each in-process server library (with -u: unregisters it), per machine\n"
               "  by default or for the current user with --user, recording its absolute path\n",
               stderr);
}

bool ParseArguments(int argc, char** argv, Options* options) {
    bool ownerGiven = false;
    bool onlyLibraries = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (onlyLibraries || argument.empty() || argument[0] != '-') {
            options->libraries.push_back(Wide(argv[i]));
        } else if (argument == "--") {
            onlyLibraries = true;
        } else if (argument == "-u" || argument == "--unregister") {
            options->unregister = true;
        } else if ((argument == "--user" || argument == "--machine") && !ownerGiven) {
            options->user = argument == "--user";
            ownerGiven = true;
        } else {
            return false;
        }
    }
    return !options->libraries.empty();
}

void Report(const std::u16string& library, const char* what, HRESULT hr) {
    std::fprintf(stderr, "quarnregsvr: %s: %s (0x%08X)\n", Narrow(library).c_str(), what, static_cast<unsigned>(hr));
}

// Registers or unregisters one library; false after reporting a failure.
bool Process(const Options& options, const std::u16string& given) {
    char16_t resolved[4096];
    const DWORD length = GetFullPathNameW(given.c_str(), 4096, resolved, nullptr);
    if (length == 0 || length >= 4096) {
        Report(given, "no such library", HRESULT_FROM_WIN32(GetLastError()));
        return false;
    }
    const std::u16string path(resolved, length);
    const LONG checked = CheckLibrary(path);
    if (checked != ERROR_SUCCESS) {
        Report(path,
               checked == ERROR_ACCESS_DENIED ? "refused: the library or its folder can be changed by other users"
                                              : "cannot examine the library",
               HRESULT_FROM_WIN32(static_cast<uint32_t>(checked)));
        return false;
    }
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) {
        Report(path, "cannot load the library", HRESULT_FROM_WIN32(GetLastError()));
        return false;
    }
    HRESULT hr = E_NOTIMPL;
    const char* entry = options.user ? "DllInstall" : options.unregister ? "DllUnregisterServer" : "DllRegisterServer";
    if (options.user) {
        if (auto install = reinterpret_cast<InstallEntry>(GetProcAddress(module, entry)))
            hr = install(options.unregister ? 0 : 1, u"user");
    } else if (auto call = reinterpret_cast<RegisterEntry>(GetProcAddress(module, entry))) {
        hr = call();
    }
    FreeLibrary(module);
    if (hr == E_NOTIMPL) {
        Report(path, (std::string("the library has no ") + entry).c_str(), hr);
        return false;
    }
    if (FAILED(hr)) {
        Report(path, options.unregister ? "unregistration failed" : "registration failed", hr);
        return false;
    }
    std::printf("quarnregsvr: %s %s (%s)\n", options.unregister ? "unregistered" : "registered",
                Narrow(path).c_str(), options.user ? "current user" : "machine");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseArguments(argc, argv, &options)) {
        Usage();
        return kUsage;
    }
    bool all = true;
    for (const std::u16string& library : options.libraries) all = Process(options, library) && all;
    return all ? 0 : kFailed;
}
