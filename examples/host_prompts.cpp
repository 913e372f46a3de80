// A host written from include/wendal.h alone (built with nothing else on its include path, linked
// with the scripting engine's library only): it installs its own message box with
// MESSAGE_BOX_HANDLER, and a script's System::MessageBox and a security prompt both reach it.
//  - The script's box shows the script's text, caption and style; the handler's answer (No) is
//    the script's result.
//  - A file prompt for a file that no grant covers: answered No, the open is refused (33);
//    answered Yes, the script reads the file.
//  - Without SECURITY_PROMPTS the handler is never called and the box is refused (33).
// Run with a folder to work in; prints "host prompts: ok" and exits 0 when every step answered
// as expected (without the folder, a usage line and exit status 2).
#include <wendal.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The host's own record, found again through HOST_SLOT_1.
struct Host {
    int calls = 0;
    std::u16string text, caption;
    unsigned int style = 0;
    int answer = 0;
};

int ShowBox(CWendal* engine, const char16_t* text, const char16_t* caption, unsigned int style) {
    long long value = 0;
    const char16_t* slotText = nullptr;
    void* pointer = nullptr;
    if (engine->GetParameter(CWendal::HOST_SLOT_1, &value, &slotText, &pointer) != 0 || !pointer) return 0;
    Host* host = static_cast<Host*>(pointer);
    ++host->calls;
    host->text = text ? text : u"";
    host->caption = caption ? caption : u"";
    host->style = style;
    return host->answer;
}

std::string Ascii(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

bool Check(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "failed: %s\n", what);
    return ok;
}

// Runs main(: variable r) of the source: the status; r receives the result.
unsigned Run(CWendal& engine, const std::u16string& source, TVariable* r) {
    if (unsigned status = engine.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr)) return status;
    return engine.ExecuteStaticMethod(nullptr, nullptr, 0, r, 1, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n  writes note.txt in the folder (which must exist) and runs "
                             "scripts whose message box and security prompts this host answers\n",
                     argv[0]);
        return 2;
    }
    const std::string file = std::string(argv[1]) + "/note.txt";
    std::ofstream(file, std::ios::binary) << "from the host";
    bool ok = true;
    Host host;
    {
        CWendal engine;
        engine.SetParameter(CWendal::HOST_SLOT_1, 0, nullptr, &host);
        engine.SetParameter(CWendal::MESSAGE_BOX_HANDLER, 0, nullptr, reinterpret_cast<void*>(&ShowBox));
        // Prompts not allowed: nothing is shown.
        TVariable r;
        ok &= Check(Run(engine, u"main(: variable r) { r = System::MessageBox(L\"Go on?\", L\"Host\", 4); }", &r) == 33,
                    "a box without SECURITY_PROMPTS is refused");
        ok &= Check(host.calls == 0, "the handler is not called without SECURITY_PROMPTS");
    }
    {
        CWendal engine;
        engine.SetParameter(CWendal::HOST_SLOT_1, 0, nullptr, &host);
        engine.SetParameter(CWendal::MESSAGE_BOX_HANDLER, 0, nullptr, reinterpret_cast<void*>(&ShowBox));
        engine.SetParameter(CWendal::SECURITY_PROMPTS, 1, nullptr, nullptr);
        TVariable r;
        host.answer = 7; // No
        ok &= Check(Run(engine, u"main(: variable r) { r = System::MessageBox(L\"Go on?\", L\"Host\", 4); }", &r) == 0,
                    "the script's box");
        ok &= Check(host.calls == 1 && host.text == u"Go on?" && host.caption == u"Host" && host.style == 4,
                    "the box shows the script's text, caption and style");
        ok &= Check(r.Integer(0u) == 7, "the answer is the script's result");

        const std::u16string read = u"read(: variable r) { variable h = System::CreateFile(L\"" + Wide(file) +
                                    u"\", System::OPEN_EXISTING + System::READ_ONLY);"
                                    u" variable b = System::ReadFile(h); r = b.AString(); }";
        engine.SetParameter(CWendal::COMPILE_SOURCE, 0, read.c_str(), nullptr);
        const std::u16string prompt = u"Current Executing Wendal wishes to access file:-\r\n" + Wide(file) +
                                      u"\r\nTo you wish to allow this security exception?";
        host.answer = 7; // No refuses
        TVariable refused;
        ok &= Check(engine.ExecuteStaticMethod(u"read", nullptr, 0, &refused, 1, nullptr) == 33, "No refuses the file");
        ok &= Check(host.calls == 2 && host.text == prompt && host.caption == u"Wendal Security Warning" &&
                        host.style == 0x1013,
                    "the file prompt");
        host.answer = 6; // Yes opens
        TVariable granted;
        ok &= Check(engine.ExecuteStaticMethod(u"read", nullptr, 0, &granted, 1, nullptr) == 0, "Yes opens the file");
        ok &= Check(host.calls == 3 && std::string(granted.AString(0u) ? granted.AString(0u) : "") == "from the host",
                    "the script read the file after the Yes");
        if (!ok) std::fprintf(stderr, "last box: %s\n", Ascii(host.text).c_str());
    }
    if (ok) std::printf("host prompts: ok\n");
    return ok ? 0 : 1;
}
