// The editor's own settings and its screen-dependent layout metrics.
//
// editorSettings holds the process-wide settings named after their stored values.  They are
// read once at start-up (ReadEditorSettings) and written once when the main frame is destroyed
// (WriteEditorSettings); in between only the options dialog, the transaction-mode commands,
// the main frame's close handler and the views change them, in memory.  The store behind them
// is a SettingsKey: raw bytes per value name, as the registry keeps them.  Reading passes no
// type check: whatever was stored, its bytes are taken as they come up to the value's size
// (a shorter value is unreadable and keeps its default).
//
// Value layouts (little-endian): openFlags, timeFlags, wendalFlags, alignFlags, XPos, YPos:
// 4 bytes; viewXPos, viewYPos: five signed 32-bit words; transactionMode: 4 bytes;
// DetailsView: five signed 16-bit column widths; WendalLibraries: a multi-string of UTF-16
// folders, each terminated, closed by one more terminator (an empty list: one terminator);
// scriptAllLibraries: 4 bytes, nonzero when scripts may load every library without a prompt.
//
// layoutMetrics holds pixel sizes derived once from the screen's logical resolution; before
// ComputeLayoutMetrics runs they hold the 96-dpi values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// openFlags bits.
constexpr uint32_t OPEN_CHILD_MAXIMIZED = 0x1;
constexpr uint32_t OPEN_MAIN_MAXIMIZED = 0x2;
constexpr uint32_t OPEN_LIST_DETAILS = 0x4;
constexpr uint32_t OPEN_TOOLBAR_HIDDEN = 0x8;
constexpr uint32_t OPEN_TOOLBAR_SIDE = 0x30; // 0x30 bottom, 0x20 left, 0x10 right, 0 top
constexpr uint32_t OPEN_TOOLBAR_BOTTOM = 0x30;
constexpr uint32_t OPEN_TOOLBAR_LEFT = 0x20;
constexpr uint32_t OPEN_TOOLBAR_RIGHT = 0x10;
constexpr uint32_t OPEN_STATUS_HIDDEN = 0x40;
constexpr uint32_t OPEN_SUBTABLE_MAXIMIZED = 0x80;

// wendalFlags bits (script permissions).
constexpr uint32_t WENDAL_ALLOW_SOCKETS = 0x1;
constexpr uint32_t WENDAL_PROMPT_SECURITY = 0x2;
constexpr uint32_t WENDAL_TEMP_FOLDER = 0x4;
constexpr uint32_t WENDAL_SCRIPT_FOLDER = 0x8;

// Registry value types, kept with each written value.
constexpr uint32_t SETTING_BINARY = 3;
constexpr uint32_t SETTING_DWORD = 4;
constexpr uint32_t SETTING_MULTI_SZ = 7;

constexpr size_t VIEW_DEPTHS = 5;
constexpr size_t DETAILS_COLUMNS = 5;

struct EditorSettings {
    uint32_t openFlags = 0;
    uint32_t timeFlags = 0;
    uint32_t wendalFlags = 0;
    uint32_t alignFlags = 0;
    int32_t XPos = -1;
    int32_t YPos = -1;
    int32_t viewXPos[VIEW_DEPTHS] = {-1, -1, -1, -1, -1};
    int32_t viewYPos[VIEW_DEPTHS] = {-1, -1, -1, -1, -1};
    uint32_t transactionMode = 34; // CQuarnix::EXCLUSIVE
    int16_t DetailsView[DETAILS_COLUMNS] = {250, 70, 70, 70, 135};
    std::vector<std::u16string> libraryFolders; // script library folders, in stored order
    // Scripts may load every library without a prompt (the options dialog's Wendal tab; off by
    // default: a script then loads only approved libraries, or asks when prompts are allowed).
    bool scriptAllLibraries = false;
};

// The store of the settings: one key with named values of raw bytes.
class SettingsKey {
public:
    virtual ~SettingsKey() = default;
    // The value's bytes; false when it is missing or unreadable.
    virtual bool Query(const char* name, std::vector<uint8_t>* data) = 0;
    virtual bool Set(const char* name, uint32_t type, const uint8_t* data, size_t size) = 0;
};

extern EditorSettings editorSettings;

// The values before start-up reads the store (used as they are when the key cannot be opened).
EditorSettings InitialEditorSettings();
// Start-up step: with no key the initial values stay and libraryFolders stays empty; otherwise
// each value is read in stored order and libraryFolders is filled, or gets the one default
// folder (DefaultLibraryFolder) when WendalLibraries is absent, unreadable or empty.
void ReadEditorSettings(EditorSettings* settings, SettingsKey* key, const std::u16string& programPath);
// Writes every value in stored order; failures are ignored (the settings are lost silently).
void WriteEditorSettings(const EditorSettings& settings, SettingsKey* key);
// The folder of the program path up to and including its last '/' ("./" without one),
// followed by "WendalLibraries/".
std::u16string DefaultLibraryFolder(const std::u16string& programPath);
// The multi-string image of a folder list, and a folder list from one (stops at the first
// empty string; an odd trailing byte is ignored).
std::vector<uint8_t> EncodeMultiString(const std::vector<std::u16string>& folders);
std::vector<std::u16string> DecodeMultiString(const uint8_t* data, size_t size);
// At start-up, a saved size or edge that does not fit the desktop becomes -1.
void ValidateWindowPosition(EditorSettings* settings, int desktopRight, int desktopBottom);

struct LayoutMetrics {
    int dpiX = 96;
    int dpiY = 96;
    int border = 10;
    int spacing = 2;
    int checkHeight = 16;
    int groupTop = 17;
    int inlineButtonWidth = 20;
    int groupExtra = 22;
    int buttonHeight = 23;
    int labelOffset = 3;
    int labelHeight = 17;
    int controlHeight = 21;
    int buttonWidth = 76;
    int pickerHeight = 24;
};

extern LayoutMetrics layoutMetrics;

LayoutMetrics ComputeLayoutMetrics(int dpiX, int dpiY);
