// The registry: the Windows registry functions the COM layer's servers and clients use, kept
// in two hive files instead of the system's registry.  It lives in the platform library, so a
// process has one registry (one folder override, one cache of hive images, one table of open
// keys) whichever library calls it: the COM runtime, a server's registration, quarnregsvr.
//
// Hives and where they live:
//   HKEY_CURRENT_USER   the per-user hive "user.hive" in $XDG_DATA_HOME/quarnstore/registry
//                       ($HOME/.local/share/quarnstore/registry when XDG_DATA_HOME is unset);
//   HKEY_LOCAL_MACHINE  the machine hive "machine.hive" in /var/lib/quarnstore/registry;
//   HKEY_CLASSES_ROOT   a view of HKEY_CURRENT_USER\Software\Classes over
//                       HKEY_LOCAL_MACHINE\Software\Classes: a key found in the user's classes
//                       is taken from there, any other from the machine's; new keys go to the
//                       machine's classes.
// The environment variable QUARN_REGISTRY_DIR, or RegSetHiveFolderW (tests), puts both hive
// files in one other folder.
//
// Files: every change rewrites its hive whole into a fresh file beside it, flushes it, and
// renames it over the old one (then flushes the folder), under a named mutex per hive, so a
// reader sees the old hive or the new one, never a mixture.  A hive file, or its folder, that
// another user could write (see platform/library.h) is refused with ERROR_ACCESS_DENIED, by
// readers and by every change (so that nothing is written where it could not be read back);
// hive files are written readable by their owner only.  A damaged hive file gives ERROR_BADDB.
//
// File format (little-endian): "QRNHIVE1", u32 key count, then per key: u32 path length in
// UTF-16 units, the path (components separated by '\'), u32 value count, then per value: u32
// name length, the name, u32 type, u32 data length, the data; last a u32 FNV-1a checksum of
// all bytes before it.  Names compare without regard to ASCII case.
//
// Values: REG_SZ data is UTF-16 with its NUL; REG_DWORD 4 bytes.  The default value of a key
// has the empty name (a null name means the same).
#pragma once

#include "platform/winapi.h"

#include <map>
#include <string>
#include <vector>

struct RegistryKey;
typedef RegistryKey* HKEY;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WRITE = 0x20006;
constexpr DWORD KEY_ALL_ACCESS = 0xF003F;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_BADKEY = 1010;

extern "C" {
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                                   DWORD access, SECURITY_ATTRIBUTES* security, HKEY* result, DWORD* disposition);
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, DWORD access, HKEY* result);
LONG RegCloseKey(HKEY key);
LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
// size: in the capacity of data in bytes, out the bytes stored (or needed: ERROR_MORE_DATA);
// data may be null to ask for the size.
LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegDeleteValueW(HKEY key, LPCWSTR name);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some).
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// Deletes a key with all its subkeys and values (subKey null or empty: the key's subkeys and
// values, the key itself stays).
LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey);
// The name of the index-th direct subkey (in name order, without regard to ASCII case); ERROR_NO_MORE_ITEMS past the last.
// nameLength: in the capacity in units, out the length written without the NUL.
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* reserved,
                                 LPWSTR keyClass, DWORD* classLength, FILETIME* lastWrite);
// Test override of the hive folder (null: back to the environment and the defaults).
void RegSetHiveFolderW(LPCWSTR folder);
}

// Reading and writing of hive images (also used by the fuzz test of the reader).  The image,
// its parser and writer are the library's own (its version script keeps them local; the
// registry's tests link its objects); Change, RegApplyChanges and MutexName are interfaces.
namespace hive {

struct Value {
    std::u16string name;
    uint32_t type = REG_NONE;
    std::string data;
};

struct Key {
    std::u16string path; // as created, '\' separated, no leading separator; "" is the root
    std::vector<Value> values;
};

// Orders folded paths by their components: '\' sorts before every other character, so a key
// is followed at once by everything below it (before a sibling that extends its name, as
// "a.2" or "a-b" after "a\x").
struct PathLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
};

// Keys by their folded path (ASCII lower case); every ancestor of a key is present, the
// root ("") too.
struct Image {
    std::map<std::u16string, Key, PathLess> keys;
};

// The folded form of a path or name.
std::u16string Fold(const std::u16string& text);

// Parses a hive file image; false for a damaged one (bad magic, lengths beyond the data,
// trailing bytes, a checksum mismatch).
bool Parse(const void* bytes, size_t length, Image* image);
std::string Serialize(const Image& image);

// One change of a batch: a key made (with its parents), a REG_SZ value set on a key (made
// when missing; name empty: the default value), or a key removed with everything below it
// (nothing to remove is no failure).
struct Change {
    enum Kind { CreateKey, SetText, DeleteTree } kind;
    std::u16string path;
    std::u16string name;
    std::u16string text;
};

// The name of the named mutex that guards the changes of the user's (or the machine's) hive
// in its current folder.
std::u16string MutexName(bool user);

} // namespace hive

// Whether a library a registration names may be loaded: ERROR_SUCCESS when its path is
// absolute and neither the file nor its folder could be changed by another user, nor the
// folder replaced through one above it (the rule the hive files follow), ERROR_ACCESS_DENIED when not, else why the file could not be examined
// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ...).
LONG CheckLibrary(const std::u16string& path);

// Applies the changes in order to HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE with one rewrite of
// its hive file: all of them, or none when the hive cannot be read or written.
LONG RegApplyChanges(HKEY hive, const std::vector<hive::Change>& changes);
