// CWendal: the parameter table, compile and run through the host's entry points with the
// hand-over of values, the built-in namespaces (a golden listing of what they register), the
// Wendal natives with run-time compilation, the closing of every handle on destruction, and the
// engine at its limits: values handed back nested deeper than a thread's stack could follow
// element by element, memory running out under an address-space limit, and sources nested
// deeper than the compiling thread's stack.
#include "host_run.h"
#include "script/address_limit.h"
#include "script/host/host_engine.h"
#include "script/value/value.h"

#include "platform/library.h"
#include "platform/winsock.h"
#include "script/compiler/resources.h"
#include "script/compiler/source.h"
#include "shared/fileutil.h"
#include "wendal.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using hostrun::Ascii;
using hostrun::ErrorOf;
using hostrun::Wide;

std::string Text(TVariable& v) {
    if (v.type == TVariable::BOOLEAN) return v.value.boolean ? "TRUE" : "FALSE";
    if (v.type == TVariable::NONE) return "<none>";
    return Ascii(v.WString(0u));
}

std::vector<WStrAVLTree*> Nodes(WStrAVLTree* root) {
    std::vector<WStrAVLTree*> nodes(WStrAVLTree::CountNodes(root));
    WStrAVLTree** cursor = nodes.data();
    WStrAVLTree::CopyNodes(root, &cursor, nodes.data() + nodes.size());
    return nodes;
}

int OpenDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

// A folder of its own under the system's temporary folder, removed with its files.
struct TempFolder {
    std::string path;
    TempFolder() {
        char pattern[] = "/tmp/cwendal_testXXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() {
        std::string command = "rm -rf '" + path + "'";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    }
    std::string File(const std::string& name, const std::string& content) const {
        const std::string full = path + "/" + name;
        std::ofstream(full, std::ios::binary) << content;
        return full;
    }
};

// Runs main() : r of a source text through CWendal and gives r as text ("!code:message" on failure).
std::string RunMain(CWendal& w, const std::u16string& source) {
    if (uint32_t status = w.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr))
        return "!compile " + std::to_string(status) + ":" + ErrorOf(w, true);
    TVariable r;
    if (uint32_t status = w.ExecuteStaticMethod(nullptr, nullptr, 0, &r, 1, nullptr))
        return "!" + std::to_string(status) + ":" + ErrorOf(w, true);
    return Text(r);
}

TEST(CWendalParameters, TableOfSettingsAndReadings) {
    TempFolder folder;
    const std::string file = folder.File("lib.so", "x");
    const std::u16string folderText = Wide(folder.path), fileText = Wide(file);
    const std::u16string missing = Wide(folder.path + "/missing");
    struct Case {
        CWendal::Parameter id;
        long long value;
        const char16_t* text;
        uint32_t expected;
    } cases[] = {
        {CWendal::SECURITY_PROMPTS, 1, nullptr, 0},
        {CWendal::INCLUDE_FOLDER, 0, nullptr, 35},
        {CWendal::INCLUDE_FOLDER, 0, fileText.c_str(), 35},
        {CWendal::INCLUDE_FOLDER, 0, missing.c_str(), 2},
        {CWendal::INCLUDE_FOLDER, 0, folderText.c_str(), 0},
        {CWendal::WRITE_COMPILED_FILE, 0, nullptr, 35},
        {CWendal::COMPILE_FILE, 0, nullptr, 35},
        {CWendal::COMPILE_SOURCE, 0, nullptr, 35},
        {CWendal::SCRIPT_VERSION, 0x0001000200030004LL, nullptr, 0},
        {CWendal::TIME_FORMAT, 0, u"", 35},
        {CWendal::TIME_FORMAT, 0, u"HH:mm", 0},
        {CWendal::DATE_FORMAT, 0, nullptr, 35},
        {CWendal::DATE_FORMAT, 0, u"yyyy-MM-dd", 0},
        {CWendal::TIME_ZONE, 0, u"Europe/Berlin", 0},
        {CWendal::FLAG_BIT_0, 1, nullptr, 0},
        {CWendal::FLAG_BIT_1, 3, nullptr, 0},
        {CWendal::READ_ONLY_LOCATION, 0, missing.c_str(), 2},
        {CWendal::READ_WRITE_LOCATION, 0, folderText.c_str(), 0},
        {CWendal::TEMP_FOLDER_ACCESS, 0, nullptr, 0},
        {CWendal::ALL_FILES_READ_WRITE, 0, nullptr, 0},
        {CWendal::ALL_FILES_READ_ONLY, 1, nullptr, 0},
        {CWendal::ALL_WEB_LOCATIONS, 1, nullptr, 0},
        {CWendal::FLAG_BIT_5, 1, nullptr, 0},
        {CWendal::WEB_LOCATION, 0, nullptr, 35},
        {CWendal::WEB_LOCATION, 0, u"", 0},
        {CWendal::FLAG_BIT_7, 1, nullptr, 0},
        {CWendal::HEADER_MACRO, 0, u"", 35},
        {CWendal::HEADER_MACRO, 0, u"_WINDOWS", 0},
        {CWendal::HOST_METHOD, 1, u"static System :: ReportEvent (WString s, Integer i = 0)", 35},
        {CWendal::TRUST_ANCHOR_LOCATION, 0, nullptr, 35},
        {CWendal::TRUST_ANCHOR_LOCATION, 0, missing.c_str(), 2},
        {CWendal::TRUST_ANCHOR_LOCATION, 0, fileText.c_str(), 0},
        {CWendal::TRUST_ANCHOR_LOCATION, 0, folderText.c_str(), 0},
        {static_cast<CWendal::Parameter>(99), 0, nullptr, 35},
    };
    CWendal w;
    for (const Case& c : cases) {
        EXPECT_EQ(w.SetParameter(c.id, c.value, c.text, nullptr), c.expected) << c.id << " " << Ascii(c.text);
        long long code = -1;
        const char16_t* text = nullptr;
        ASSERT_EQ(w.GetParameter(CWendal::LAST_ERROR, &code, &text, nullptr), 0u);
        EXPECT_EQ(code, static_cast<long long>(c.expected)) << c.id;
        if (!c.expected) {
            EXPECT_EQ(Ascii(text), "No Error Information");
        }
    }
    EXPECT_EQ(ErrorOf(w, true), "35:Invalid Parameter for operation to complete.");
    // A file given as include folder is named in the message.
    w.SetParameter(CWendal::INCLUDE_FOLDER, 0, fileText.c_str(), nullptr);
    EXPECT_EQ(ErrorOf(w, true), "35:Invalid Parameter for operation to complete.\r\n\"" + file + "\"");
    // Readings: the switches that read back, and refusals.
    struct Reading {
        CWendal::Parameter id;
        uint32_t status;
        long long value;
    } readings[] = {
        {CWendal::SECURITY_PROMPTS, 0, 1}, {CWendal::FLAG_BIT_0, 0, 1},          {CWendal::FLAG_BIT_1, 0, 1},
        {CWendal::ALL_FILES_READ_WRITE, 0, 0}, {CWendal::ALL_FILES_READ_ONLY, 0, 1},
        {CWendal::ALL_WEB_LOCATIONS, 0xFFFFFFFFu, -1}, {CWendal::ALL_LIBRARIES, 0xFFFFFFFFu, -1},
        {CWendal::COMPILE_FILE, 0xFFFFFFFFu, -1}, {CWendal::TRUST_ANCHOR_LOCATION, 0xFFFFFFFFu, -1},
    };
    for (const Reading& r : readings) {
        long long value = -1;
        EXPECT_EQ(w.GetParameter(r.id, &value, nullptr, nullptr), r.status) << r.id;
        EXPECT_EQ(value, r.value) << r.id;
    }
    EXPECT_EQ(w.GetParameter(CWendal::SECURITY_PROMPTS, nullptr, nullptr, nullptr), 35u);
    EXPECT_EQ(w.GetParameter(CWendal::LAST_ERROR, nullptr, nullptr, nullptr), 35u);
    // The unknown-id reading keeps its message for LAST_ERROR; reading it does not clear it.
    w.GetParameter(static_cast<CWendal::Parameter>(77), nullptr, nullptr, nullptr);
    const std::string unknown = ErrorOf(w, true);
    EXPECT_EQ(unknown.rfind("4294967295:Unknown Brannock Script error code -1.", 0), 0u) << unknown;
    EXPECT_EQ(ErrorOf(w, true), unknown);

    HostEngine* e = HostEngineOf(&w);
    EXPECT_NE(WStrAVLTree::Find(e->macros, u"_WINDOWS"), nullptr);
    const EngineParameter* include = nullptr;
    for (const EngineParameter* p = e->parameters; p; p = p->next)
        if (p->id == CWendal::INCLUDE_FOLDER) include = p;
    ASSERT_NE(include, nullptr);
    EXPECT_EQ(Ascii(include->text), folder.path + "/");
    const EngineParameter* anchor = FindEngineParameter(e, CWendal::TRUST_ANCHOR_LOCATION);
    ASSERT_NE(anchor, nullptr);
    EXPECT_EQ(Ascii(anchor->text), folder.path + "/"); // a folder, the newest entry
    ASSERT_NE(FindEngineParameter(e, CWendal::SCRIPT_VERSION), nullptr);
    EXPECT_EQ(FindEngineParameter(e, CWendal::SCRIPT_VERSION)->integer, 0x0001000200030004LL);
    // Two time formats: both entries are kept, the first one given is found last (newest first).
    w.SetParameter(CWendal::TIME_FORMAT, 0, u"hh", nullptr);
    EXPECT_EQ(Ascii(FindEngineParameter(e, CWendal::TIME_FORMAT)->text), "hh");
    EXPECT_EQ(CWendal::Version(), 0x0001000B00050000ull);
}

TEST(CWendalParameters, HostSlotsAbortAndLibraryBinding) {
    TempFolder folder;
    const std::u16string library = Wide(folder.File("libx.so", "x"));
    CWendal w;
    HostEngine* e = HostEngineOf(&w);
    int context = 0;
    long long value = 0;
    const char16_t* text = nullptr;
    void* pointer = nullptr;
    EXPECT_EQ(w.GetParameter(CWendal::HOST_SLOT_1, &value, &text, &pointer), 35u);
    EXPECT_EQ(w.SetParameter(CWendal::HOST_SLOT_1, 5, u"first", &context), 0u);
    EXPECT_EQ(w.SetParameter(CWendal::HOST_SLOT_1, 6, nullptr, &context), 0u);
    ASSERT_EQ(w.GetParameter(CWendal::HOST_SLOT_1, &value, &text, &pointer), 0u);
    EXPECT_EQ(value, 6);
    EXPECT_EQ(Ascii(text), "first");
    EXPECT_EQ(pointer, &context);
    EXPECT_EQ(w.GetParameter(CWendal::HOST_SLOT_4, &value, &text, &pointer), 35u);

    // The abort request leaves the error value alone; a run clears a request made before it.
    w.SetParameter(CWendal::COMPILE_SOURCE, 0, u"main(: variable r) { r = 1; }", nullptr);
    w.SetParameter(static_cast<CWendal::Parameter>(99), 0, nullptr, nullptr);
    EXPECT_EQ(w.SetParameter(CWendal::ABORT_REQUEST, 46, nullptr, nullptr), 0u);
    EXPECT_EQ(e->abortRequest.load(), 46u);
    EXPECT_EQ(ErrorOf(w, true).substr(0, 3), "35:");
    TVariable r;
    EXPECT_EQ(w.ExecuteStaticMethod(nullptr, nullptr, 0, &r, 1, nullptr), 0u);
    EXPECT_EQ(Text(r), "1");

    EXPECT_FALSE(e->libraryBinding);
    w.SetParameter(CWendal::READ_ONLY_LOCATION, 0, Wide(folder.path).c_str(), nullptr);
    EXPECT_FALSE(e->libraryBinding); // a folder grants no library
    w.SetParameter(CWendal::ALL_LIBRARIES, 1, nullptr, nullptr);
    EXPECT_TRUE(e->libraryBinding);
    w.SetParameter(CWendal::ALL_LIBRARIES, 0, nullptr, nullptr);
    EXPECT_FALSE(e->libraryBinding);
    w.SetParameter(CWendal::READ_ONLY_LOCATION, 0, library.c_str(), nullptr);
    EXPECT_FALSE(e->libraryBinding); // naming a library is no consent until the script loads it
    w.SetParameter(CWendal::ALL_LIBRARIES, 1, nullptr, nullptr);

    // A copy has the settings, not the program.
    CWendal copy(w);
    ASSERT_EQ(copy.GetParameter(CWendal::HOST_SLOT_1, &value, &text, &pointer), 0u);
    EXPECT_EQ(Ascii(text), "first");
    EXPECT_FALSE(HostEngineOf(&copy)->libraryBinding); // no flag word, nothing loaded
    EXPECT_EQ(copy.ExecuteStaticMethod(nullptr, nullptr, 0, &r, 1, nullptr), 17u);
    EXPECT_EQ(ErrorOf(copy, true), "17:Call to undefined static method:-\r\nmain(: variable)");
}

TEST(CWendalParameters, CompileFileSourceAndWriteCompiledFile) {
    TempFolder folder;
    folder.File("inc.wd", "twice(Integer x : Integer r) { r = x * 2; }\n");
    const std::string main = folder.File("main.wd", "#include \"inc.wd\"\nmain(: variable r) { twice(21 : r); }\n");
    CWendal w;
    ASSERT_EQ(w.SetParameter(CWendal::COMPILE_FILE, 0, Wide(main).c_str(), nullptr), 0u) << ErrorOf(w, true);
    // The same file again is not compiled twice.
    EXPECT_EQ(w.SetParameter(CWendal::COMPILE_FILE, 0, Wide(main).c_str(), nullptr), 0u);
    TVariable r;
    ASSERT_EQ(w.ExecuteStaticMethod(u"", nullptr, 0, &r, 1, nullptr), 0u) << ErrorOf(w, true);
    EXPECT_EQ(Text(r), "42");
    // Source text whose #include is compiled after it, from the include folder.
    CWendal s;
    ASSERT_EQ(s.SetParameter(CWendal::INCLUDE_FOLDER, 0, Wide(folder.path).c_str(), nullptr), 0u);
    ASSERT_EQ(s.SetParameter(CWendal::COMPILE_SOURCE, 0, u"#include \"inc.wd\"\nmain(: variable r) { twice(5 : r); }",
                             nullptr),
              0u)
        << ErrorOf(s, true);
    ASSERT_EQ(s.ExecuteStaticMethod(nullptr, nullptr, 0, &r, 1, nullptr), 0u) << ErrorOf(s, true);
    EXPECT_EQ(Text(r), "10");
    // A syntax error names "Source String".
    EXPECT_NE(s.SetParameter(CWendal::COMPILE_SOURCE, 0, u"main( { }", nullptr), 0u);
    EXPECT_NE(ErrorOf(s, true).find("Source String"), std::string::npos) << ErrorOf(s, true);
    const std::string compiled = folder.path + "/out.cwd";
    EXPECT_EQ(w.SetParameter(CWendal::WRITE_COMPILED_FILE, 0, Wide(compiled).c_str(), nullptr), 0u) << ErrorOf(w, true);
    std::ifstream in(compiled, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    EXPECT_EQ(std::string(magic, 4), "cwdX");
}

// An include folder covers what lies beneath it, never a sibling folder whose name it begins:
// ".../inc" (with or without its trailing separator) does not reach ".../inc-private".
TEST(CWendalParameters, IncludeFolderNeverCoversASiblingItPrefixes) {
    TempFolder folder;
    for (const char* name : {"/inc", "/inc-private"}) mkdir((folder.path + name).c_str(), 0755);
    folder.File("inc/ok.wd", "ok(: Integer r) { r = 1; }\n");
    folder.File("inc-private/secret.wd", "secret(: Integer r) { r = 2; }\n");
    for (const std::string& granted : {folder.path + "/inc", folder.path + "/inc/"}) {
        CWendal w;
        ASSERT_EQ(w.SetParameter(CWendal::INCLUDE_FOLDER, 0, Wide(granted).c_str(), nullptr), 0u) << granted;
        EXPECT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0, u"#include \"ok.wd\"\n", nullptr), 0u)
            << granted << " " << ErrorOf(w, true);
        for (const char16_t* include : {u"#include \"secret.wd\"\n", u"#include \"-private/secret.wd\"\n"}) {
            CWendal v;
            ASSERT_EQ(v.SetParameter(CWendal::INCLUDE_FOLDER, 0, Wide(granted).c_str(), nullptr), 0u);
            EXPECT_EQ(v.SetParameter(CWendal::COMPILE_SOURCE, 0, include, nullptr), 2u) << granted;
        }
        // Nor does a script's read through the include folder reach the sibling.
        TVariable r;
        ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0,
                                 Wide("peek(: variable r) { r = System::ReadFile(System::CreateFile(L\"" + folder.path +
                                      "/inc-private/secret.wd\", System::OPEN_EXISTING + System::READ_ONLY)); }\n")
                                     .c_str(),
                                 nullptr),
                  0u)
            << ErrorOf(w, true);
        EXPECT_EQ(w.ExecuteStaticMethod(u"peek", nullptr, 0, &r, 1, nullptr), 33u) << granted;
    }
}

// ---- Running: the host's entry point ------------------------------------------------------

int g_hostCalls = 0;

void HostTwice(CWendal* engine, TVariable* inputs, unsigned short inputCount, TVariable* outputs,
               unsigned short outputCount, TVariable* error) {
    ++g_hostCalls;
    long long slot = 0;
    engine->GetParameter(CWendal::HOST_SLOT_2, &slot, nullptr, nullptr);
    if (inputCount < 1 || outputCount < 1) return;
    if (inputs[0].Integer(0) < 0) {
        error->inlineBuffer.integer = 35; // the host method fails
        return;
    }
    outputs[0] = inputs[0].Integer(0) * 2 + slot;
}

TEST(CWendalRun, HostMethodsOverloadsReferencesAndFailures) {
    CWendal w;
    ASSERT_EQ(w.SetParameter(CWendal::HOST_SLOT_2, 1, nullptr, nullptr), 0u);
    ASSERT_EQ(w.SetParameter(CWendal::HOST_METHOD, 0, u"static Host::Twice(Integer x : Integer r)",
                             reinterpret_cast<void*>(&HostTwice)),
              0u)
        << ErrorOf(w, true);
    // A second registration of the same parameter types needs the redefine flag.
    EXPECT_EQ(w.SetParameter(CWendal::HOST_METHOD, 0, u"static Host::Twice(Integer x : Integer r)",
                             reinterpret_cast<void*>(&HostTwice)),
              3u);
    EXPECT_EQ(w.SetParameter(CWendal::HOST_METHOD, 1, u"static Host::Twice(Integer x : Integer r)",
                             reinterpret_cast<void*>(&HostTwice)),
              0u);
    ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0,
                             u"f(Integer a : variable r) { r = \"int\"; }\n"
                             u"f(WString a : variable r) { r = \"wide\"; }\n"
                             u"g(Integer a, Integer b = 7 : Integer r) { r = a + b; }\n"
                             u"fill(Structure& s) { s.added = 5; s.more = L\"x\"; }\n"
                             u"host(Integer x : Integer r) { Host::Twice(x : r); }\n"
                             u"labels(: Structure s) { s.first = 1; s.second.inner = 2; }\n"
                             u"changes(variable x) { x = L\"text\"; error = 9; return error; }\n",
                             nullptr),
              0u)
        << ErrorOf(w, true);
    TVariable in[2], out[1];
    // A failing method's trace names the inputs as the host passed them.
    in[0] = 4;
    EXPECT_EQ(w.ExecuteStaticMethod(u"changes", in, 1, nullptr, 0, nullptr), 9u);
    EXPECT_EQ(ErrorOf(w, true), "9:Error code = 9,\r\nFrom changes(Integer)");
    in[0] = 3;
    ASSERT_EQ(w.ExecuteStaticMethod(u"f", in, 1, out, 1, nullptr), 0u) << ErrorOf(w, true);
    EXPECT_EQ(Text(out[0]), "int");
    in[0] = u"w";
    ASSERT_EQ(w.ExecuteStaticMethod(u"f", in, 1, out, 1, nullptr), 0u);
    EXPECT_EQ(Text(out[0]), "wide");
    // An omitted input with a default is accepted, one without rejects the overload.
    in[0] = 1;
    ASSERT_EQ(w.ExecuteStaticMethod(u"g", in, 1, out, 1, nullptr), 0u) << ErrorOf(w, true);
    EXPECT_EQ(Text(out[0]), "8");
    TVariable result;
    EXPECT_EQ(w.ExecuteStaticMethod(u"g", nullptr, 0, out, 1, &result), 17u);
    EXPECT_EQ(result.type, static_cast<unsigned>(TVariable::ERROR_MSG));
    EXPECT_EQ(Text(out[0]), "8"); // outputs untouched on failure
    // Host method through the script, with the host's slot read back inside it.
    in[0] = 20;
    ASSERT_EQ(w.ExecuteStaticMethod(u"host", in, 1, out, 1, nullptr), 0u) << ErrorOf(w, true);
    EXPECT_EQ(Text(out[0]), "41");
    EXPECT_EQ(g_hostCalls, 1);
    in[0] = -1;
    EXPECT_EQ(w.ExecuteStaticMethod(u"host", in, 1, out, 1, nullptr), 35u);
    EXPECT_NE(ErrorOf(w, true).find("From host(Integer : ...)"), std::string::npos) << ErrorOf(w, true);
    // A by-reference structure of the host: the script's labels become the host's own.
    {
        CWendal other;
        other.SetParameter(CWendal::COMPILE_SOURCE, 0, u"fill(Structure& s) { s.added = 5; s.more = L\"x\"; }\n",
                           nullptr);
        TVariable s;
        s[u"kept"] = 1;
        TVariable ref;
        ref = &s;
        ASSERT_EQ(other.ExecuteStaticMethod(u"fill", &ref, 1, nullptr, 0, nullptr), 0u) << ErrorOf(other, true);
        const char16_t* label = s.FirstLabel();
        int count = 0;
        for (; label; label = s.NextLabel(label)) ++count;
        EXPECT_EQ(count, 3);
        EXPECT_EQ(s[u"added"].Integer(0), 5);
    } // the engine goes first: the host's value must not refer to its labels any more
    // Outputs with labels outlive the engine.
    TVariable kept;
    {
        CWendal other;
        other.SetParameter(CWendal::COMPILE_SOURCE, 0, u"labels(: Structure s) { s.first = 1; s.second.inner = 2; }",
                           nullptr);
        ASSERT_EQ(other.ExecuteStaticMethod(u"labels", nullptr, 0, &kept, 1, nullptr), 0u) << ErrorOf(other, true);
    }
    EXPECT_EQ(Ascii(kept.FirstLabel()), "first");
    EXPECT_EQ(kept[u"second"][u"inner"].Integer(0), 2);
    // A name that is not a method.
    EXPECT_EQ(w.ExecuteStaticMethod(u"nothing", in, 1, nullptr, 0, nullptr), 17u);
    EXPECT_EQ(ErrorOf(w, true), "17:Call to undefined static method:-\r\nnothing(Integer)");
}

// ---- Handles ------------------------------------------------------------------------------

void HostOpens(CWendal* engine, TVariable*, unsigned short, TVariable* outputs, unsigned short outputCount,
               TVariable*) {
    HostEngine* e = HostEngineOf(engine);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
    HANDLE file = nullptr;
    if (FileOpen(u"/proc/self/cmdline", OPEN_EXISTING, 0, &file) != 0) return;
    TVariable* slots = outputs;
    for (unsigned short j = 0; j < outputCount && j < 3; ++j) ReleaseVariable(e, &slots[j], false);
    RegisterHandle(e, RESOURCE_SOCKET, reinterpret_cast<void*>(static_cast<uintptr_t>(pair[0])), &slots[0]);
    RegisterHandle(e, RESOURCE_SOCKET, reinterpret_cast<void*>(static_cast<uintptr_t>(pair[1])), &slots[1]);
    RegisterHandle(e, RESOURCE_KERNEL_HANDLE, file, &slots[2]);
}

TEST(CWendalHandles, RunsAndDestructionCloseWhatScriptsOpened) {
    const int before = OpenDescriptors();
    ASSERT_GT(before, 0);
    {
        CWendal w;
        ASSERT_EQ(w.SetParameter(CWendal::HOST_METHOD, 0, u"static Host::Open(: variable a, variable b, variable c)",
                                 reinterpret_cast<void*>(&HostOpens)),
                  0u);
        ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0,
                                 u"keep(: variable r) { variable a; variable b; variable c; Host::Open(: a, b, c); "
                                 u"r = c; }\n"
                                 u"drop() { variable a; variable b; variable c; Host::Open(: a, b, c); }\n",
                                 nullptr),
                  0u)
            << ErrorOf(w, true);
        // Values released at the end of the run close their handles.
        ASSERT_EQ(w.ExecuteStaticMethod(u"drop", nullptr, 0, nullptr, 0, nullptr), 0u) << ErrorOf(w, true);
        EXPECT_EQ(OpenDescriptors(), before);
        // An output reaches the host as a dead handle; the file is closed.
        TVariable out;
        ASSERT_EQ(w.ExecuteStaticMethod(u"keep", nullptr, 0, &out, 1, nullptr), 0u) << ErrorOf(w, true);
        EXPECT_EQ(out.type, static_cast<unsigned>(TVariable::OS_HANDLE));
        EXPECT_EQ(out.value.integer, -1);
        EXPECT_EQ(OpenDescriptors(), before);
        // Handles still held by values the engine never saw released (a leaked value).
        TVariable leaked[3];
        HostOpens(&w, nullptr, 0, leaked, 3, nullptr);
        EXPECT_EQ(OpenDescriptors(), before + 3);
        for (TVariable& v : leaked) v.type = TVariable::NONE; // the host drops them without a release
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

// A library that no test program links: loaded by a host method for the script, it is mapped
// only while a value of the script holds it.
constexpr char16_t kLibrary[] = u"liblmdb.so.0";

bool LibraryMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("liblmdb.so") != std::string::npos) return true;
    return false;
}

void HostLoads(CWendal* engine, TVariable*, unsigned short, TVariable* outputs, unsigned short outputCount,
               TVariable*) {
    HostEngine* e = HostEngineOf(engine);
    HMODULE module = LoadLibraryW(kLibrary);
    if (!module || outputCount < 1) return;
    ReleaseVariable(e, &outputs[0], false);
    RegisterHandle(e, RESOURCE_LIBRARY, module, &outputs[0]);
}

TEST(CWendalHandles, LibrariesAreFreedByRunsAndByDestruction) {
    ASSERT_FALSE(LibraryMapped());
    {
        CWendal w;
        ASSERT_EQ(w.SetParameter(CWendal::HOST_METHOD, 0, u"static Host::Load(: variable a)",
                                 reinterpret_cast<void*>(&HostLoads)),
                  0u);
        ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0, u"drop() { variable a; Host::Load(: a); }\n", nullptr), 0u)
            << ErrorOf(w, true);
        ASSERT_EQ(w.ExecuteStaticMethod(u"drop", nullptr, 0, nullptr, 0, nullptr), 0u) << ErrorOf(w, true);
        EXPECT_FALSE(LibraryMapped());
        TVariable leaked;
        HostLoads(&w, nullptr, 0, &leaked, 1, nullptr);
        ASSERT_TRUE(LibraryMapped()) << "the test library must be installed (liblmdb)";
        leaked.type = TVariable::NONE; // the host drops it without a release
    }
    EXPECT_FALSE(LibraryMapped());
}

// ---- Namespaces ---------------------------------------------------------------------------

std::string TypeList(const uint32_t* types, uint32_t count) {
    std::string out;
    for (uint32_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        const uint32_t t = types[i];
        const char16_t* name = u"variable";
        TVariable probe;
        probe.type = t & 0x3F;
        probe.Type(&name);
        out += t & 0x3F ? Ascii(name) : "untyped";
        if (t & PARAMETER_BY_REFERENCE) out += "&";
        if (t & PARAMETER_OPTIONAL) out += "?";
        probe.type = 0;
    }
    return out;
}

// Every registered namespace with its members in id order.
std::string Listing(HostEngine* e) {
    std::ostringstream out;
    out << "flags " << e->namespaceFlags << "\n";
    std::map<uint32_t, std::string> byId;
    for (UInt32AVLTree* node = UInt32AVLTree::First(e->types); node; node = UInt32AVLTree::Next(e->types, node)) {
        auto* space = static_cast<DefinedVariableResource*>(node);
        for (WStrAVLTree* m : Nodes(space->members)) {
            const ScriptResource* r = static_cast<NamedResource*>(m)->resource;
            std::ostringstream line;
            line << Ascii(space->name) << "::" << Ascii(r->name);
            if (r->kind == RESOURCE_LIBRARY_METHOD) {
                const MethodSignature* s = static_cast<const MethodResource*>(r)->signatures;
                line << " method(" << TypeList(s->inputTypes, s->inputCount) << " : "
                     << TypeList(s->outputTypes, s->outputCount) << ") first " << s->plainInputCount << " frame "
                     << s->frameSize << " owner " << (s->ownerTypeId ? "ns" : "0") << " code";
                for (uint64_t i = 0; i < s->codeCount; ++i) {
                    if (i >= 2 && s->code[0] == 58 && i < 4) {
                        if (i == 2) line << " <\"" << *reinterpret_cast<const char* const*>(s->code + 2) << "\">";
                        continue;
                    }
                    line << " " << s->code[i];
                }
                if (s->next) line << " MORE";
            } else {
                const auto* c = static_cast<const ConstantResource*>(r);
                if (c->kind == CONSTANT_INT32) line << " integer " << c->value.int32;
                else line << " decimal " << std::setprecision(17) << c->value.decimal;
            }
            byId[r->Id()] = line.str();
        }
    }
    uint32_t previous = 0;
    for (const auto& [id, line] : byId) {
        out << (previous && id != previous + 1 ? "gap " : "") << line << "\n";
        previous = id;
    }
    return out.str();
}

TEST(CWendalNamespaces, GoldenListingOfRegisteredMembers) {
    CWendal w;
    ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0,
                             u"main(: variable r) { r = System::READ_ONLY + Crypt::HASH_SHA1 + TVariable::JSON; "
                             u"r = r + Math::PI; }",
                             nullptr),
              0u)
        << ErrorOf(w, true);
    const std::string listing = Listing(HostEngineOf(&w));
    std::ifstream in(QUARN_HOST_NAMESPACES_EXPECTED, std::ios::binary);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(listing, expected.str());
    if (listing != expected.str()) {
        std::ofstream(std::string(QUARN_HOST_NAMESPACES_EXPECTED) + ".actual", std::ios::binary) << listing;
    }
    TVariable r;
    ASSERT_EQ(w.ExecuteStaticMethod(nullptr, nullptr, 0, &r, 1, nullptr), 0u) << ErrorOf(w, true);
    EXPECT_EQ(Text(r).substr(0, 9), "91.141592");
}

TEST(CWendalNamespaces, ImportOnceByExactWord) {
    CWendal w;
    HostEngine* e = HostEngineOf(&w);
    EXPECT_EQ(ImportNativeNamespace(e, u"math"), 0u);
    EXPECT_EQ(ImportNativeNamespace(e, u"Systems"), 0u);
    EXPECT_EQ(e->namespaceFlags, 0u);
    EXPECT_EQ(ImportNativeNamespace(e, u"TVariable"), 0u);
    EXPECT_EQ(e->namespaceFlags, static_cast<uint32_t>(NAMESPACE_WENDAL));
    EXPECT_NE(FindName(e->names, u"Wendal"), nullptr);
    const int32_t next = e->resourceCounter;
    EXPECT_EQ(ImportNativeNamespace(e, u"Wendal"), 0u);
    EXPECT_EQ(e->resourceCounter, next); // nothing registered twice
    // A script's own type of a namespace's name is reused as the namespace record.
    ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0, u"variable Math { }\nmain(: variable r) { r = Math::E; }",
                             nullptr),
              0u)
        << ErrorOf(w, true);
    int records = 0;
    for (WStrAVLTree* n : Nodes(e->names))
        if (Ascii(n->key) == "Math") ++records;
    EXPECT_EQ(records, 1);
    // The host method of the editor replaces the built-in one in the registered System namespace
    // (value 1); without the redefine flag the same parameter types are error 3.
    EXPECT_EQ(w.SetParameter(CWendal::HOST_METHOD, 0, u"static System :: ReportEvent (WString s, Integer i = 0)",
                             reinterpret_cast<void*>(&HostTwice)),
              3u);
    ASSERT_EQ(w.SetParameter(CWendal::HOST_METHOD, 1, u"static System :: ReportEvent (WString s, Integer i = 0)",
                             reinterpret_cast<void*>(&HostTwice)),
              0u)
        << ErrorOf(w, true);
    records = 0;
    for (WStrAVLTree* n : Nodes(e->names))
        if (Ascii(n->key) == "System") ++records;
    EXPECT_EQ(records, 1);
    EXPECT_EQ(e->namespaceFlags, static_cast<uint32_t>(NAMESPACE_WENDAL | NAMESPACE_MATH | NAMESPACE_SYSTEM));
}

TEST(CWendalNamespaces, MathNatives) {
    struct Case {
        const char16_t* body;
        const char* expected;
    } cases[] = {
        {u"r = Math::Power(2, 10);", "1024"},
        {u"r = Math::Power(2);", "1"},
        {u"r = Math::Cos(L\"0\");", "1"},
        {u"r = Math::Sin(0);", "0"},
        {u"r = Math::Cos();", "!35:35:Invalid Parameter for operation to complete.\r\n\"null\""},
        {u"r = Math::Cos(TRUE);", "1"}, // converted to DECIMAL by the call before the opcode runs
        {u"r = Math::Power(Math::E, 0) + Math::PI * 0;", "1"},
    };
    for (const Case& c : cases) {
        CWendal w;
        std::string got = RunMain(w, u"main(: variable r) {\n" + std::u16string(c.body) + u"\n}");
        const size_t from = got.find("\r\nFrom");
        if (from != std::string::npos) got.erase(from);
        EXPECT_EQ(got, c.expected) << Ascii(c.body);
    }
}

// ---- Wendal namespace: run-time compilation -----------------------------------------------

TEST(CWendalWendal, ScriptAddsMethodsAndAsksWhatIsDefined) {
    CWendal w;
    const std::string got = RunMain(
        w, u"yes(Boolean b : WString t) { t = L\"F\"; if (b) t = L\"T\"; }\n"
           u"main(: variable r) {\n"
           u"  WString a; WString b; WString c; WString d; WString e;\n"
           u"  yes(Wendal::IsDefined(L\"Half(Decimal : Decimal)\") : a);\n"
           u"  Wendal::AddMethod(L\"Half(Decimal x : Decimal y) { y = x / 2; }\");\n"
           u"  yes(Wendal::IsDefined(L\"Half(Decimal : Decimal)\") : b);\n"
           u"  yes(Wendal::IsDefined(L\"Half(Integer : Decimal)\") : c);\n"
           u"  Wendal::AddDefinedVariable(L\"public variable Point\");\n"
           u"  Wendal::AddDefinedVariable(L\"variable Point\");\n"
           u"  yes(Wendal::IsDefined(L\"variable Point\") : d);\n"
           u"  yes(Wendal::IsDefined(L\"constant Point\") : e);\n"
           u"  Decimal h; Half(Math::Power(2, 3) : h);\n"
           u"  r = a + b + c + d + e + \",\" + h + \",\" + Math::Cos(0);\n"
           u"}\n");
    EXPECT_EQ(got, "FTFTF,4,1");
}

TEST(CWendalWendal, MethodRedefinesItselfWhileRunning) {
    // f replaces its own overload while its old code runs; the old code finishes, the next call
    // runs the new one.  Under ASan this shows that the running code was not freed.
    CWendal w;
    const std::string got = RunMain(
        w, u"public f(: variable r) {\n"
           u"  Wendal::AddMethod(L\"public f(: variable r) { r = \\\"new\\\"; }\");\n"
           u"  Integer i = 0; while (i < 50) { i++; }\n"
           u"  r = \"old\" + i;\n"
           u"}\n"
           u"main(: variable r) { variable a; variable b; f(: a); f(: b); r = a + \",\" + b; }\n");
    EXPECT_EQ(got, "old50,new");
    // Redefinition without "public" is refused (error 3), and the method keeps working.
    TVariable r;
    ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0,
                             u"again(: variable r) { Wendal::AddMethod(L\"f(: variable r) { r = 1; }\"); }", nullptr),
              0u);
    EXPECT_EQ(w.ExecuteStaticMethod(u"again", nullptr, 0, &r, 1, nullptr), 3u);
    EXPECT_NE(ErrorOf(w, true).find("Dynamic Source String"), std::string::npos) << ErrorOf(w, true);
}

TEST(CWendalWendal, TypesConstructorsAndErrors) {
    struct Case {
        const char16_t* body;
        const char* expected;
    } cases[] = {
        {u"Wendal::AddDefinedVariable(L\"variable Point3 extends Point\"); r = Wendal::IsDefined(L\"variable Point3\");",
         "TRUE"},
        {u"r = Wendal::IsDefined(L\"variable Point3\");", "FALSE"},
        {u"Wendal::AddDefinedVariable(L\"variable P extends Integer\");", "!1"},
        {u"Wendal::AddDefinedVariable(L\"variable\");", "!4097"},
        {u"Wendal::AddDefinedVariable(L\"constant X\");", "!30"},
        {u"Wendal::AddDefinedVariable(L\"variable Q junk\");", "!30"},
        {u"Wendal::AddMethod(L\"f() { }\", L\"NoSuchType\");", "!22"},
        {u"r = Wendal::IsDefined(L\"main\");", "!4097"},
        {u"r = Wendal::IsDefined(L\"nothing\");", "FALSE"},
        {u"r = Wendal::IsDefined(L\"main( : variable)\");", "TRUE"},
        {u"r = Wendal::IsDefined(L\"main(NoType)\");", "!22"},
        {u"Wendal::AddMethod(L\"Point(Integer x) { this.x = x; }\", L\"Point\"); "
         u"r = Wendal::IsDefined(L\"variable Point\");",
         "TRUE"},
        {u"Wendal::AddMethod(L\"g( : Integer r) { r = 3; }\", L\"Point\"); r = Wendal::IsDefined(L\"g( : Integer)\", "
         u"L\"Point\");",
         "FALSE"}, // members are not global names
        {u"Wendal::AddMethod(L\"g(: Integer r) { r = 3 }\");", "!30"},
    };
    for (const Case& c : cases) {
        CWendal w;
        std::string got = RunMain(w, u"variable Point { Integer x; }\nmain(: variable r) {\n" +
                                         std::u16string(c.body) + u"\n}");
        if (got[0] == '!') got = got.substr(0, got.find(':'));
        EXPECT_EQ(got, c.expected) << Ascii(c.body) << " " << ErrorOf(w, true);
    }
}

} // namespace

namespace {

using addresslimit::RunWithStack;

// The levels of a chain of structures whose one element is labelled "x" (own labels only), the
// innermost holding the integer 1; -1 when the chain is not that.
long long LabelledChainDepth(const TVariable& v) {
    long long levels = 0;
    const TVariable* node = &v;
    while (node->type == TVariable::STRUCTURE) {
        const TVariable* element = node->value.element;
        if (!element || element->indexLeft || element->indexRight || !(element->flags & 1) || !element->label ||
            std::u16string(element->label) != u"x")
            return -1;
        node = element;
        ++levels;
    }
    return node->type == TVariable::INTEGER && node->value.integer == 1 ? levels : -1;
}

} // namespace

// A value nested thousands of levels deep (a few thousand on a thread of 128 KB, two hundred
// thousand on the main thread's 8 MB) goes back to the host whole, every label its own copy.
TEST(HostHandOver, DeeplyNestedValueGoesBackWhole) {
    const struct {
        size_t stack;
        long long depth;
    } cases[] = {{size_t{128} << 10, 4000}, {0, 200000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + " levels");
        TVariable deep;
        TVariable* level = &deep;
        for (long long i = 0; i < c.depth; ++i) level = &(*level)[u"x"];
        *level = 1LL;
        ASSERT_EQ(LabelledChainDepth(deep), c.depth);
        CWendal w;
        ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0, u"main(variable a : variable r) { r = a; }", nullptr), 0u)
            << ErrorOf(w);
        TVariable out;
        uint32_t status = 1;
        RunWithStack(c.stack, [&] { status = w.ExecuteStaticMethod(nullptr, &deep, 1, &out, 1, nullptr); });
        EXPECT_EQ(status, 0u) << ErrorOf(w);
        EXPECT_EQ(LabelledChainDepth(out), c.depth);
    }
}

namespace {

std::u16string RepeatedText(const char16_t* piece, int n) {
    std::u16string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// "code:message" of compiling the source on a thread with the stack (the first line of the
// message); "0" when it compiled.
std::string CompileOnStack(size_t stack, const std::u16string& source) {
    std::string result;
    RunWithStack(stack, [&] {
        CWendal w;
        if (w.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr) == 0) {
            result = "0";
            return;
        }
        result = ErrorOf(w);
        const size_t line = result.find("\r\n");
        if (line != std::string::npos) result.erase(line);
    });
    return result;
}

} // namespace

// Where the compiling thread's stack runs short, the compiler refuses the source with an error
// that names the nesting (not an unexplained token); a long flat expression needs no deep
// stack and compiles on a thread of 1 MB.
TEST(HostLimits, CompilerNamesATooDeepNesting) {
    const std::u16string nested[] = {
        u"f(: Integer r) { r = " + RepeatedText(u"(", 199) + u"1" + RepeatedText(u")", 199) + u"; }\n",
        u"f(: Integer r) { r = 0; " + RepeatedText(u"if (r == 0) { ", 199) + u"r = 1;" + RepeatedText(u" }", 199) +
            u" }\n",
        u"f(: Integer r) { r = 1" + RepeatedText(u" + 1", 998) + u"; }\n",
    };
    for (const std::u16string& source : nested) {
        const std::string result = CompileOnStack(size_t{128} << 10, source);
        if (result == "0") continue; // the stack sufficed
        EXPECT_EQ(result.rfind("30:Source nested too deeply to compile \"", 0), 0u) << result;
        EXPECT_EQ(result.find("(null)"), std::string::npos) << result;
    }
    EXPECT_EQ(CompileOnStack(size_t{1} << 20, nested[2]), "0");
}

// Under a real address-space limit (512 MB above what the process holds), a text built
// straight into the method's output that the limit leaves no room to copy fails with the
// out-of-memory code, its text and the trace of the method.  Run in a child process of the test
// program itself (the sanitizer then lets allocations fail instead of ending the process).
TEST(HostLimits, OutOfMemoryGivesItsCodeTextAndTrace) {
    if (!addresslimit::InChildProcess("QUARN_HOST_OOM_CHILD", "HostLimits.OutOfMemoryGivesItsCodeTextAndTrace"))
        return;
    ASSERT_TRUE(addresslimit::LimitAddressSpace(rlim_t{512} << 20));
    CWendal w;
    ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0,
                             // 400 MB (as "ab" * 200000000), in longer pieces (quicker to fill).
                             u"text(: variable r) { r = \"0123456789abcdef0123456789abcdef0123456789abcdef"
                             u"0123456789abcdef0123456789abcdef\" * 5000000; }\n",
                             nullptr),
              0u)
        << ErrorOf(w);
    TVariable r;
    EXPECT_EQ(w.ExecuteStaticMethod(u"text", nullptr, 0, &r, 1, nullptr), 8u);
    const std::string error = ErrorOf(w, true);
    EXPECT_EQ(error.rfind("8:Unable to allocate enough memory to complete operation.\r\nFrom text(", 0), 0u)
        << error.substr(0, 300);
}

namespace {

// The value layer's test hook for one test: counts the looks at the stop request and the failure
// notes on this thread; at the first look it sets the engine's abort request (46), as the host's
// other thread would while a native runs; from the allocation numbered refuseFrom on (when set)
// it refuses every allocation, as memory that has run out.
struct ValueEvents {
    static inline CWendal* abortAtLook = nullptr;
    static inline int looks = 0;
    static inline int failures = 0;
    static inline long long allocations = 0;
    static inline long long refuseFrom = 0;
    static bool Hook(value::ValueEvent event) {
        switch (event) {
        case value::ValueEvent::FAILURE_NOTE: ++failures; break;
        case value::ValueEvent::ALLOCATION: return refuseFrom && ++allocations >= refuseFrom;
        case value::ValueEvent::STOP_LOOK:
            if (looks++ == 0 && abortAtLook) abortAtLook->SetParameter(CWendal::ABORT_REQUEST, 46, nullptr, nullptr);
            break;
        }
        return false;
    }
    ValueEvents(CWendal* abort, long long refuse) {
        abortAtLook = abort;
        looks = failures = 0;
        allocations = 0;
        refuseFrom = refuse;
        value::valueTestHook = Hook;
    }
    ~ValueEvents() {
        value::valueTestHook = nullptr;
        abortAtLook = nullptr;
    }
    ValueEvents(const ValueEvents&) = delete;
    ValueEvents& operator=(const ValueEvents&) = delete;
};

// A structure of n integers.
TVariable Numbers(long long n) {
    TVariable s;
    for (long long i = 0; i < n; ++i) s[i] = i;
    return s;
}

} // namespace

// A long native looks at the abort request of the run while it runs (what it does at a look
// that finds the request set is the value layer's, ValueFragment.LongOperationsStopAtTheRequest):
// splits (at a text, at any of several), a repetition, a copy of a structure.  The request is
// set at the first look, as the host's other thread would set it meanwhile; the run ends with it.
TEST(HostLimits, LongNativesLookAtTheAbortRequest) {
    std::string pieces;
    for (int i = 0; i < 10000; ++i) pieces += "a,";
    struct Case {
        const char* what;
        const char16_t* source;
    } cases[] = {
        {"a split at a text", u"main(variable t, variable s : variable r) { r = t.Fragment(\",\"); }"},
        {"a split at any of several", u"main(variable t, variable s : variable r) { r = t.Fragment([\",\", \";\"]); }"},
        {"a repetition", u"main(variable t, variable s : variable r) { r = \"ab\" * 1000000; }"},
        {"a copy of a structure", u"main(variable t, variable s : variable r) { variable c = s; r = c; }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CWendal w;
        ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0, c.source, nullptr), 0u) << ErrorOf(w);
        TVariable in[2] = {TVariable(pieces.c_str()), Numbers(10000)};
        TVariable r;
        ValueEvents events(&w, 0);
        EXPECT_EQ(w.ExecuteStaticMethod(nullptr, in, 2, &r, 1, nullptr), 46u) << ErrorOf(w);
        EXPECT_GE(ValueEvents::looks, 1);
    }
}

// A split or a copy of a structure whose elements no longer find memory (every allocation
// refused from the thousandth on) ends at its first failed allocation with the out-of-memory
// code, instead of trying every element that follows: the failures noted are as many for twice
// the elements.
TEST(HostLimits, LongNativesEndAtTheirFirstFailedAllocation) {
    CWendal w;
    ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0,
                             u"split(variable t : variable r) { r = t.Fragment(\",\"); }\n"
                             u"any(variable t : variable r) { r = t.Fragment([\",\", \";\"]); }\n"
                             u"copy(variable s : variable r) { variable c = s; r = 1; }\n",
                             nullptr),
              0u)
        << ErrorOf(w);
    for (const char16_t* name : {u"split", u"any", u"copy"}) {
        SCOPED_TRACE(Ascii(name));
        int failures[2] = {};
        for (int size : {0, 1}) {
            const int elements = 10000 << size;
            std::string pieces;
            for (int i = 0; i < elements; ++i) pieces += "0123456789abcdef,";
            TVariable input = name[0] == u'c' ? Numbers(elements) : TVariable(pieces.c_str());
            TVariable r;
            ValueEvents events(nullptr, 1000);
            EXPECT_EQ(w.ExecuteStaticMethod(name, &input, 1, &r, 1, nullptr), 8u) << ErrorOf(w);
            failures[size] = ValueEvents::failures;
        }
        EXPECT_EQ(failures[0], failures[1]);
    }
}

// Under a real address-space limit (352 MB above what the process holds), an element whose
// label finds no memory for its copy fails with the out-of-memory code, its text and the trace
// of every call it passed, not as a write to nothing (a null reference).  The label, 128 MB of
// UTF-16, fits once but not twice.
TEST(HostLimits, ElementWithoutMemoryForItsLabelGivesTheOutOfMemoryCode) {
    if (!addresslimit::InChildProcess("QUARN_HOST_LABEL_OOM_CHILD",
                                      "HostLimits.ElementWithoutMemoryForItsLabelGivesTheOutOfMemoryCode"))
        return;
    CWendal w;
    ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0,
                             u"label(: variable r) { WString k = L\"0123456789abcdef0123456789abcdef\" * 2000000;\n"
                             u"  inner(k : r); }\n"
                             u"inner(WString k : variable r) { variable s; s[k] = 1; r = s; }\n",
                             nullptr),
              0u)
        << ErrorOf(w);
    ASSERT_TRUE(addresslimit::LimitAddressSpace(rlim_t{352} << 20));
    TVariable r;
    EXPECT_EQ(w.ExecuteStaticMethod(u"label", nullptr, 0, &r, 1, nullptr), 8u);
    const std::string error = ErrorOf(w, true);
    EXPECT_EQ(error.rfind("8:Unable to allocate enough memory to complete operation.\r\nFrom inner(WString : ...)", 0),
              0u)
        << error.substr(0, 300);
    EXPECT_NE(error.find("\r\nFrom label(:...)"), std::string::npos) << error.substr(0, 300);
}
