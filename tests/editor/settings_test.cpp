// Editor settings: defaults, stored-value reading without type checks, the folder list, the
// saved window position and the layout metrics.
#include "editor/core/settings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>

namespace {

// An in-memory settings key that records the order of writes.
class MemoryKey : public SettingsKey {
public:
    // A missing name returns false and leaves the output untouched. The stored type is not passed
    // on, so a reader can judge a value only by its bytes.
    bool Query(const char* name, std::vector<uint8_t>* data) override {
        auto found = values.find(name);
        if (found == values.end())
            return false;
        *data = found->second.second;
        return true;
    }
    // A repeated name replaces its value but is added to the order again, so the order has to be
    // checked after a single write.
    bool Set(const char* name, uint32_t type, const uint8_t* data, size_t size) override {
        values[name] = {type, std::vector<uint8_t>(data, data + size)};
        order.push_back(name);
        return true;
    }
    // Each name maps to its type and its raw bytes, which lets a test plant values that the writer
    // would not produce.
    std::map<std::string, std::pair<uint32_t, std::vector<uint8_t>>> values;
    std::vector<std::string> order;
};

// Copies the object's memory in the machine's byte order, so T must be trivially copyable.
template <class T> std::vector<uint8_t> Raw(const T& value) {
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// A key without values and no key at all give different results: the first yields the defaults,
// such as -1 for positions, the second zeros. The transaction mode is 34 in both cases.
TEST(EditorSettingsTest, DefaultsAndTheValuesWithoutAKey) {
    EditorSettings settings;
    MemoryKey empty;
    ReadEditorSettings(&settings, &empty, u"/opt/q/bin/qrneditor");
    EXPECT_EQ(settings.transactionMode, 34u);
    EXPECT_EQ(settings.XPos, -1);
    EXPECT_EQ(settings.viewYPos[4], -1);
    EXPECT_EQ(settings.DetailsView[0], 250);
    EXPECT_EQ(settings.DetailsView[4], 135);
    ASSERT_EQ(settings.libraryFolders.size(), 1u);
    // The default folder is the program path with its last part replaced.
    EXPECT_EQ(settings.libraryFolders[0], u"/opt/q/bin/WendalLibraries/");

    // No key at all: the initial values, and no default folder.
    ReadEditorSettings(&settings, nullptr, u"/opt/q/bin/qrneditor");
    // The same object is read into again, so these checks also prove that the values and the
    // folder from the first read are overwritten.
    EXPECT_EQ(settings.XPos, 0);
    EXPECT_EQ(settings.viewXPos[0], 0);
    EXPECT_EQ(settings.DetailsView[0], 0);
    EXPECT_EQ(settings.transactionMode, 34u);
    EXPECT_TRUE(settings.libraryFolders.empty());
    // A program path without a slash falls back to the current directory.
    EXPECT_EQ(DefaultLibraryFolder(u"qrneditor"), u"./WendalLibraries/");
}

// Most fields get a value that differs from their default, so a field that is not written or not
// read back shows up as a mismatch.
TEST(EditorSettingsTest, WrittenValuesReadBackInStoredOrder) {
    EditorSettings written;
    written.openFlags = 0x45;
    written.timeFlags = 0x40008003;
    written.wendalFlags = 0x9;
    written.alignFlags = 2;
    // The low 16 bits hold the window's size and the high 16 bits its edge. The shift binds
    // tighter than the OR, giving 20 * 65536 + 800 = 1311520.
    written.XPos = 800 | 20 << 16;
    written.YPos = 600 | 30 << 16;
    written.viewXPos[2] = 5;
    written.viewYPos[4] = 7;
    written.transactionMode = 35;
    // A stored zero must survive and not be taken for a missing width.
    written.DetailsView[1] = 0;
    written.libraryFolders = {u"/a/", u"/b c/\u00e9"};
    written.scriptAllLibraries = true;
    MemoryKey key;
    WriteEditorSettings(written, &key);
    // The exact sequence of writes is pinned, so a new or moved setting needs a change here as
    // well.
    EXPECT_EQ(key.order, (std::vector<std::string>{"openFlags", "timeFlags", "wendalFlags", "alignFlags", "XPos", "YPos",
                                                   "viewXPos", "viewYPos", "transactionMode", "DetailsView",
                                                   "WendalLibraries", "scriptAllLibraries"}));
    EXPECT_EQ(key.values["viewXPos"].first, SETTING_DWORD);
    // Five 32-bit positions are stored as one value.
    EXPECT_EQ(key.values["viewXPos"].second.size(), 20u);
    EXPECT_EQ(key.values["transactionMode"].first, SETTING_BINARY);
    // Five widths of two bytes each.
    EXPECT_EQ(key.values["DetailsView"].second.size(), 10u);
    EXPECT_EQ(key.values["WendalLibraries"].first, SETTING_MULTI_SZ);
    // In 16-bit units: "/a/" and its terminator take 4, the second folder takes 6 + 1, and one
    // more terminator closes the list, 24 bytes in all.
    EXPECT_EQ(key.values["WendalLibraries"].second.size(), (4 + 7 + 1) * 2u);

    EditorSettings read;
    ReadEditorSettings(&read, &key, u"/x/qrneditor");
    EXPECT_EQ(read.openFlags, 0x45u);
    EXPECT_EQ(read.timeFlags, 0x40008003u);
    EXPECT_EQ(read.wendalFlags, 9u);
    EXPECT_EQ(read.alignFlags, 2u);
    EXPECT_EQ(read.XPos, written.XPos);
    EXPECT_EQ(read.YPos, written.YPos);
    EXPECT_EQ(read.viewXPos[2], 5);
    EXPECT_EQ(read.viewYPos[4], 7);
    EXPECT_EQ(read.transactionMode, 35u);
    EXPECT_EQ(read.DetailsView[1], 0);
    EXPECT_EQ(read.libraryFolders, written.libraryFolders);
    EXPECT_TRUE(read.scriptAllLibraries);
    // The flag is stored as a four-byte number, not as a single byte.
    EXPECT_EQ(key.values["scriptAllLibraries"].second, (std::vector<uint8_t>{1, 0, 0, 0}));

    // An empty folder list writes one terminator and reads back as the default folder.
    written.libraryFolders.clear();
    // Writing to the same key replaces the earlier folder list, so none of the old folders can
    // come back in the next read.
    WriteEditorSettings(written, &key);
    EXPECT_EQ(key.values["WendalLibraries"].second, (std::vector<uint8_t>{0, 0}));
    ReadEditorSettings(&read, &key, u"/x/qrneditor");
    EXPECT_EQ(read.libraryFolders, std::vector<std::u16string>{u"/x/WendalLibraries/"});
    // Off again, and off when the value is missing or unreadable (older settings).
    written.scriptAllLibraries = false;
    WriteEditorSettings(written, &key);
    ReadEditorSettings(&read, &key, u"/x/qrneditor");
    EXPECT_FALSE(read.scriptAllLibraries);
    // Two bytes are too few for a four-byte value, so the flag reads as off although its first
    // byte is 1.
    key.values["scriptAllLibraries"] = {SETTING_DWORD, {1, 0}};
    ReadEditorSettings(&read, &key, u"/x/qrneditor");
    EXPECT_FALSE(read.scriptAllLibraries);
    key.values.erase("scriptAllLibraries");
    ReadEditorSettings(&read, &key, u"/x/qrneditor");
    EXPECT_FALSE(read.scriptAllLibraries);
}

TEST(EditorSettingsTest, StoredBytesAreTakenAsTheyCome) {
    MemoryKey key;
    key.values["timeFlags"] = {SETTING_BINARY, {3, 0, 1, 0, 0xAA}}; // any type, longer: first 4 bytes
    key.values["alignFlags"] = {SETTING_DWORD, {1, 0}};              // too short: unreadable
    key.values["viewXPos"] = {SETTING_BINARY, Raw(std::array<int32_t, 5>{1, 2, 3, 4, 5})};
    // The bytes hold "/p", an empty string and then "/q"; the folder after the empty string must
    // not be reached.
    key.values["WendalLibraries"] = {SETTING_MULTI_SZ, {'/', 0, 'p', 0, 0, 0, 0, 0, '/', 0, 'q', 0, 0, 0}};
    EditorSettings read;
    // The preset shows that an unreadable value is reset to 0 and does not keep what the object
    // held before.
    read.alignFlags = 77;
    ReadEditorSettings(&read, &key, u"/x/qrneditor");
    // The bytes 3, 0, 1, 0 are read low byte first, and the fifth byte is ignored.
    EXPECT_EQ(read.timeFlags, 0x10003u);
    EXPECT_EQ(read.alignFlags, 0u);
    EXPECT_EQ(read.viewXPos[4], 5);
    EXPECT_EQ(read.libraryFolders, std::vector<std::u16string>{u"/p"}); // stops at the empty string
    // Five bytes make two whole 16-bit units and one left over. The text is accepted without a
    // terminator, and the odd byte is dropped.
    EXPECT_EQ(DecodeMultiString(reinterpret_cast<const uint8_t*>("/\0q\0x"), 5), std::vector<std::u16string>{u"/q"});
}

TEST(EditorSettingsTest, SavedWindowPositionMustFitTheDesktop) {
    struct Case {
        int32_t position;
        int32_t expected;
    };
    // Each position packs the size in the low 16 bits and the edge in the high 16 bits; -1 stands
    // for no saved position and must stay as it is.
    const Case cases[] = {
        {600 | 100 << 16, 600 | 100 << 16}, // fits
        {4 | 100 << 16, -1},                // smaller than 5
        {600 | 1000 << 16, -1},             // edge below the desktop
        {1200 | 0 << 16, -1},               // taller than the desktop
        {-1, -1},
    };
    // Both axes get the same value and the desktop is square, so the two checks must agree. A
    // refused value becomes -1.
    for (const Case& c : cases) {
        EditorSettings settings;
        settings.YPos = c.position;
        settings.XPos = c.position;
        ValidateWindowPosition(&settings, 1000, 1000);
        // Hex output keeps the packed halves readable on failure: 600 | 100 << 16 prints as
        // 640258.
        EXPECT_EQ(settings.YPos, c.expected) << std::hex << c.position;
        EXPECT_EQ(settings.XPos, c.expected) << std::hex << c.position;
    }
}

TEST(EditorSettingsTest, LayoutMetricsFollowTheResolution) {
    LayoutMetrics at96 = ComputeLayoutMetrics(96, 96);
    LayoutMetrics defaults;
    // At 96 the computed border must equal the struct's initial value, so the two have to be
    // changed together.
    EXPECT_EQ(at96.border, defaults.border);
    EXPECT_EQ(at96.spacing, 3); // 96 / 30 + 0.5 = 3.7
    EXPECT_EQ(at96.checkHeight, 14);
    EXPECT_EQ(at96.labelHeight, 17);
    EXPECT_EQ(at96.controlHeight, 21);
    EXPECT_EQ(at96.buttonWidth, 73);
    EXPECT_EQ(at96.pickerHeight, 24);
    // The two resolutions differ, so a metric scaled by the wrong one can be noticed.
    LayoutMetrics at144 = ComputeLayoutMetrics(144, 120);
    EXPECT_EQ(at144.border, 14);
    EXPECT_EQ(at144.buttonHeight, 33);
    EXPECT_EQ(at144.labelHeight, 20);
    EXPECT_EQ(at144.controlHeight, 24);
    EXPECT_EQ(at144.inlineButtonWidth, 24);
}

} // namespace
