// A host program linked with the scripting engine's shared library (not its objects): the
// message-box handler that the host installs in the platform library is the one that a
// script's System::MessageBox reaches inside libwendal, because both use the one shared
// platform library.
#include "platform/winsystem.h"
#include "wendal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Box {
    std::u16string text, caption;
    UINT style = 0;
    int calls = 0;
};

int Answer(void* context, LPCWSTR text, LPCWSTR caption, UINT style) {
    auto* box = static_cast<Box*>(context);
    box->text = text;
    box->caption = caption;
    box->style = style;
    ++box->calls;
    return IDNO;
}

TEST(SharedPlatform, TheHostsMessageBoxHandlerReachesTheScriptLibrary) {
    Box box;
    SetMessageBoxHandler(Answer, &box);
    CWendal w;
    ASSERT_EQ(w.SetParameter(CWendal::SECURITY_PROMPTS, 1, nullptr, nullptr), 0u);
    ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0,
                             u"ask(: variable r) { r = System::MessageBox(L\"Go on?\", L\"Host\", 4); }", nullptr),
              0u);
    TVariable r;
    const unsigned status = w.ExecuteStaticMethod(u"ask", nullptr, 0, &r, 1, nullptr);
    SetMessageBoxHandler(nullptr, nullptr);
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(box.calls, 1);
    EXPECT_EQ(box.text, u"Go on?");
    EXPECT_EQ(box.caption, u"Host");
    EXPECT_EQ(box.style, 4u);
    EXPECT_EQ(r.Integer(0u), IDNO); // the handler's answer comes back to the script
}

} // namespace
