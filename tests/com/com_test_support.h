// Helpers of the COM tests: a registry folder of its own per test, UTF-16 texts, and reading
// registry values.
#pragma once

#include <quarncom.h>
#include "com/oleauto.h"
#include "platform/registry.h"
#include "platform/testhooks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace comtest {

inline std::u16string U16(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

inline std::string U8(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// A fresh folder for the hives of one test, removed afterwards.
class HiveFolder {
public:
    HiveFolder() {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("quarn-com-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
        RegSetHiveFolderW(U16(path_.string()).c_str());
    }
    ~HiveFolder() {
        // The named mutexes of the hives outlive their handles.
        platform_test::RemoveNamedMutex(hive::MutexName(true).c_str());
        platform_test::RemoveNamedMutex(hive::MutexName(false).c_str());
        RegSetHiveFolderW(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string Path(const std::string& name = "") const {
        return name.empty() ? path_.string() : (path_ / name).string();
    }

private:
    std::filesystem::path path_;
};

// The text of a REG_SZ value ("<missing>" when the key or value does not exist).
inline std::u16string ReadText(HKEY root, const std::u16string& path, const char16_t* name = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return u"<missing>";
    char16_t buffer[1024] = {};
    DWORD size = sizeof buffer, type = 0;
    LONG error = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS || type != REG_SZ)
        return u"<missing>";
    return std::u16string(buffer);
}

inline bool KeyExists(HKEY root, const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The names of the direct subkeys.
inline std::vector<std::u16string> SubKeys(HKEY root, const std::u16string& path) {
    std::vector<std::u16string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    RegCloseKey(key);
    return names;
}

} // namespace comtest
