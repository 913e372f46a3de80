// The editor's script library (WendalLibraries/Quarnix.wd) compiled from its own folder with
// the engine's header, without the engine: the ASTR form of a text and the name of the first
// character it cannot hold, a character beyond U+FFFF named by its code point.
#include "wendal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

std::u16string Folder(const std::filesystem::path& path) {
    const std::string text = path.lexically_normal().string() + "/";
    return std::u16string(text.begin(), text.end());
}

TEST(ScriptLibrary, AnAstrRefusalNamesTheCharacterByItsCodePoint) {
    const std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    const struct {
        const char16_t* text;
        const char16_t* named; // "" when the text has an ASTR form
    } cases[] = {
        {u"Caf\u00E9", u""},
        {u"Zo\u00EB \u0141\u00F3d\u017A", u"U+0141"},
        {u"smile \U0001F600 \u0141", u"U+1F600"},
        {u"\U0010FFFF", u"U+10FFFF"},
    };
    for (const auto& c : cases) {
        CWendal engine;
        ASSERT_EQ(engine.SetParameter(CWendal::INCLUDE_FOLDER, 0, Folder(root / "src/editor/WendalLibraries").c_str(),
                                      nullptr),
                  0u);
        ASSERT_EQ(engine.SetParameter(CWendal::INCLUDE_FOLDER, 0, Folder(root / "include").c_str(), nullptr), 0u);
        const std::u16string source = u"#include \"Quarnix.wd\"\n"
                                      u"main(: WString r) {\n"
                                      u"    variable bytes;\n"
                                      u"    Integer wide;\n"
                                      u"    Quarnix::AstrBytes(u\"" +
                                      std::u16string(c.text) +
                                      u"\" : bytes, wide);\n"
                                      u"    r = u\"\";\n"
                                      u"    if (wide != 0) Quarnix::CharacterName(wide : r);\n"
                                      u"}\n";
        const unsigned compiled = engine.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr);
        const char16_t* error = nullptr;
        engine.GetParameter(CWendal::LAST_ERROR, nullptr, &error, nullptr);
        const std::u16string errorText = error ? error : u"";
        ASSERT_EQ(compiled, 0u) << std::string(errorText.begin(), errorText.end());
        TVariable result;
        ASSERT_EQ(engine.ExecuteStaticMethod(u"main", nullptr, 0, &result, 1, nullptr), 0u);
        const char16_t* named = result.WString(0u);
        EXPECT_EQ(std::u16string(named ? named : u""), c.named);
    }
}

} // namespace
