/*
 * Moves the editor's settings between memory and a key of named raw values, and computes pixel
 * sizes from the screen resolution. Reading and writing each spell out the value names and sizes,
 * so a changed field must be changed in both ReadEditorSettings and WriteEditorSettings. Reading
 * replaces the whole structure, so ValidateWindowPosition has to come after it.
 * ComputeLayoutMetrics stands apart and returns its result without touching layoutMetrics.
 */
#include "editor/core/settings.h"

#include <cmath>
#include <cstring>

EditorSettings editorSettings;
LayoutMetrics layoutMetrics;

namespace {

// One fixed-size value: its bytes are taken when at least `size` of them are stored.
bool QueryFixed(SettingsKey* key, const char* name, void* out, size_t size) {
    std::vector<uint8_t> data;
    if (!key->Query(name, &data) || data.size() < size)
        return false;
    std::memcpy(out, data.data(), size);
    return true;
}

void SetFixed(SettingsKey* key, const char* name, uint32_t type, const void* value, size_t size) {
    key->Set(name, type, static_cast<const uint8_t*>(value), size);
}

// Cuts toward zero; the 0.5 in the layout formulas turns this into rounding to nearest for
// positive sizes.
int Trunc(double value) {
    return static_cast<int>(std::trunc(value));
}

} // namespace

// These zeros last only when there is no key; with one, a missing value gets the member default
// instead, such as -1 for XPos.
EditorSettings InitialEditorSettings() {
    EditorSettings settings;
    settings.XPos = 0;
    settings.YPos = 0;
    for (size_t i = 0; i < VIEW_DEPTHS; ++i)
        settings.viewXPos[i] = settings.viewYPos[i] = 0;
    for (int16_t& width : settings.DetailsView)
        width = 0;
    return settings;
}

std::u16string DefaultLibraryFolder(const std::u16string& programPath) {
    size_t slash = programPath.rfind(u'/');
    std::u16string folder = slash == std::u16string::npos ? u"./" : programPath.substr(0, slash + 1);
    return folder + u"WendalLibraries/";
}

// {"ab"} becomes 61 00 62 00, then 00 00 for the folder's end and 00 00 for the list's end.
// Folders must not be empty, as DecodeMultiString takes an empty string for the end of the list.
std::vector<uint8_t> EncodeMultiString(const std::vector<std::u16string>& folders) {
    std::vector<uint8_t> data;
    auto put = [&data](char16_t unit) {
        data.push_back(static_cast<uint8_t>(unit & 0xFF));
        data.push_back(static_cast<uint8_t>(unit >> 8));
    };
    for (const std::u16string& folder : folders) {
        for (char16_t unit : folder)
            put(unit);
        put(0);
    }
    put(0);
    return data;
}

std::vector<std::u16string> DecodeMultiString(const uint8_t* data, size_t size) {
    std::vector<std::u16string> folders;
    std::u16string current;
    for (size_t i = 0; i + 1 < size; i += 2) {
        char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (unit != 0) {
            current.push_back(unit);
            continue;
        }
        if (current.empty())
            return folders;
        // The move leaves current with an unspecified value, hence the clear before the next
        // folder.
        folders.push_back(std::move(current));
        current.clear();
    }
    // A last string without its terminator still counts.
    if (!current.empty())
        folders.push_back(std::move(current));
    return folders;
}

void ReadEditorSettings(EditorSettings* settings, SettingsKey* key, const std::u16string& programPath) {
    *settings = InitialEditorSettings();
    if (key == nullptr)
        return;
    EditorSettings defaults;
    // out and fallback bind to whole arrays as well as single fields, so one copy serves both;
    // size must not exceed either.
    auto read = [key](const char* name, auto* out, const auto& fallback, size_t size) {
        if (!QueryFixed(key, name, out, size))
            std::memcpy(out, &fallback, size);
    };
    read("openFlags", &settings->openFlags, defaults.openFlags, 4);
    read("timeFlags", &settings->timeFlags, defaults.timeFlags, 4);
    read("wendalFlags", &settings->wendalFlags, defaults.wendalFlags, 4);
    read("alignFlags", &settings->alignFlags, defaults.alignFlags, 4);
    read("XPos", &settings->XPos, defaults.XPos, 4);
    read("YPos", &settings->YPos, defaults.YPos, 4);
    read("viewXPos", &settings->viewXPos, defaults.viewXPos, sizeof settings->viewXPos);
    read("viewYPos", &settings->viewYPos, defaults.viewYPos, sizeof settings->viewYPos);
    read("transactionMode", &settings->transactionMode, defaults.transactionMode, 4);
    read("DetailsView", &settings->DetailsView, defaults.DetailsView, sizeof settings->DetailsView);
    std::vector<uint8_t> data;
    if (key->Query("WendalLibraries", &data))
        settings->libraryFolders = DecodeMultiString(data.data(), data.size());
    if (settings->libraryFolders.empty())
        settings->libraryFolders.push_back(DefaultLibraryFolder(programPath));
    // Read through a 32-bit integer, since a bool must not receive arbitrary bytes. A missing or
    // short value leaves the permission off.
    uint32_t allLibraries = 0;
    settings->scriptAllLibraries = QueryFixed(key, "scriptAllLibraries", &allLibraries, 4) && allLibraries != 0;
}

void WriteEditorSettings(const EditorSettings& settings, SettingsKey* key) {
    if (key == nullptr)
        return;
    SetFixed(key, "openFlags", SETTING_DWORD, &settings.openFlags, 4);
    SetFixed(key, "timeFlags", SETTING_DWORD, &settings.timeFlags, 4);
    SetFixed(key, "wendalFlags", SETTING_DWORD, &settings.wendalFlags, 4);
    SetFixed(key, "alignFlags", SETTING_DWORD, &settings.alignFlags, 4);
    SetFixed(key, "XPos", SETTING_DWORD, &settings.XPos, 4);
    SetFixed(key, "YPos", SETTING_DWORD, &settings.YPos, 4);
    // The arrays are stored whole under SETTING_DWORD; QueryFixed looks at the length, not the
    // type.
    SetFixed(key, "viewXPos", SETTING_DWORD, settings.viewXPos, sizeof settings.viewXPos);
    SetFixed(key, "viewYPos", SETTING_DWORD, settings.viewYPos, sizeof settings.viewYPos);
    SetFixed(key, "transactionMode", SETTING_BINARY, &settings.transactionMode, 4);
    SetFixed(key, "DetailsView", SETTING_BINARY, settings.DetailsView, sizeof settings.DetailsView);
    std::vector<uint8_t> folders = EncodeMultiString(settings.libraryFolders);
    key->Set("WendalLibraries", SETTING_MULTI_SZ, folders.data(), folders.size());
    const uint32_t allLibraries = settings.scriptAllLibraries ? 1 : 0;
    SetFixed(key, "scriptAllLibraries", SETTING_DWORD, &allLibraries, 4);
}

void ValidateWindowPosition(EditorSettings* settings, int desktopRight, int desktopBottom) {
    auto check = [](int32_t* position, int limit) {
        // The low 16 bits hold the size, the high 16 the edge. With a limit of 1080, size 600 at
        // edge 100 stays, but edge 1076 fails because 1081 exceeds the limit. A value of 0 fails
        // on its size, so the initial zeros also become -1.
        int size = static_cast<int>(static_cast<uint32_t>(*position) & 0xFFFF);
        int edge = static_cast<int>(static_cast<uint32_t>(*position) >> 16);
        if (size < 5 || limit < edge + 5 || limit < size)
            *position = -1;
    };
    check(&settings->YPos, desktopBottom);
    check(&settings->XPos, desktopRight);
}

LayoutMetrics ComputeLayoutMetrics(int dpiX, int dpiY) {
    LayoutMetrics m;
    double x = dpiX;
    m.dpiX = dpiX;
    m.dpiY = dpiY;
    m.border = Trunc(0.10 * x + 0.5);
    m.spacing = Trunc(x / 30 + 0.5);
    m.checkHeight = Trunc(0.15 * x + 0.5);
    m.groupTop = Trunc(0.17 * x + 0.5);
    m.inlineButtonWidth = Trunc(0.17 * x + 0.5);
    m.groupExtra = Trunc(0.23 * x + 0.5);
    m.buttonHeight = Trunc(0.23 * x + 0.5);
    m.labelOffset = Trunc(0.03 * x + 0.5);
    // Only the first term grows with the resolution: 96 dpi gives 17.5, cut to 17, and 192 dpi
    // gives 22.
    m.labelHeight = Trunc(5 * x / 96 + 12.5);
    // dpiY is an int, so 11.0 keeps the fraction: 120 dpi gives 13.75 + 10.5, cut to 24, where
    // integer division would end at 23.
    m.controlHeight = Trunc(11.0 * dpiY / 96 + 10.5);
    m.buttonWidth = Trunc(0.76 * x + 0.5);
    m.pickerHeight = Trunc(0.25 * x + 0.5);
    return m;
}
