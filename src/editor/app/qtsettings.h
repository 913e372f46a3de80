// The settings store of the editor on Linux: an INI file under the user's XDG configuration
// folder ($XDG_CONFIG_HOME/Halvard Software/Quarnstore++ GUI Editor.ini) in place of the
// registry.  Group "Settings (x64)" holds the editor settings (editor/core/settings.h),
// 4-byte values as numbers and the others as their raw bytes; group "Workspace" holds the
// window framework's own state (look, window placement).
#pragma once

#include "editor/core/settings.h"

#include <QSettings>

#include <memory>

std::unique_ptr<QSettings> OpenEditorSettingsFile();

class QtSettingsKey : public SettingsKey {
public:
    explicit QtSettingsKey(QSettings* settings) : settings_(settings) {}
    bool Query(const char* name, std::vector<uint8_t>* data) override;
    bool Set(const char* name, uint32_t type, const uint8_t* data, size_t size) override;

private:
    QSettings* settings_;
};

constexpr const char* SETTINGS_GROUP = "Settings (x64)";
constexpr const char* WORKSPACE_GROUP = "Workspace";
