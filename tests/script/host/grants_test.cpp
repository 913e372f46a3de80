// Hosts that narrow their grants, and scripts that try to reach past them: raw memory without
// consent to native code, includes outside the allowed folders, the temporary folder of other
// programs, and symbols of libraries the host did not name.
#include "host_run.h"
#include "script/host/host_engine.h"

#include "platform/winsystem.h"
#include "wendal.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using hostrun::Ascii;
using hostrun::ErrorOf;
using hostrun::FixtureName;
using hostrun::Wide;

// A private fixture folder under /tmp, removed with everything in it.
struct Scratch {
    std::string root;
    Scratch() {
        char pattern[] = "/tmp/grants_XXXXXX";
        root = mkdtemp(pattern);
    }
    ~Scratch() {
        const std::string command = "rm -rf '" + root + "'";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    }
    std::string Path(const std::string& name) const { return root + "/" + name; }
    std::string Write(const std::string& name, const std::string& content) const {
        std::ofstream(Path(name), std::ios::binary) << content;
        return Path(name);
    }
    void Folder(const std::string& name) const { mkdir(Path(name).c_str(), 0755); }
    void Link(const std::string& target, const std::string& name) const {
        if (symlink(target.c_str(), Path(name).c_str()) != 0) ADD_FAILURE() << "symlink " << name;
    }
};

} // namespace

namespace {

int AnswerYes(void*, LPCWSTR, LPCWSTR, UINT) {
    return IDYES;
}

struct YesToEveryPrompt {
    YesToEveryPrompt() { SetMessageBoxHandler(AnswerYes, nullptr); }
    ~YesToEveryPrompt() { SetMessageBoxHandler(nullptr, nullptr); }
};

} // namespace

// A pointer handed in by the host is read through only with the host's consent to native code:
// ALL_LIBRARIES, or a library the host named that the script has loaded.  A file grant (also
// one that names a library) is no such consent.
TEST(HostGrants, RawMemoryNeedsConsentToNativeCode) {
    Scratch scratch;
    const std::string data = scratch.Write("data.txt", "data");
    const std::string load = "variable lib; System::LoadLibrary(\"" + FixtureName() + "\" : lib);";
    struct Case {
        const char* what;
        std::vector<std::pair<CWendal::Parameter, std::string>> grants; // "" for a flag
        std::string before;                                               // script lines before the read
        uint32_t status;
    } cases[] = {
        {"nothing granted", {}, "", 33},
        {"a data file", {{CWendal::READ_ONLY_LOCATION, data}}, "", 33},
        {"a writable data file", {{CWendal::READ_WRITE_LOCATION, data}}, "", 33},
        {"a named library, not loaded", {{CWendal::READ_ONLY_LOCATION, QUARN_NATIVE_FIXTURE}}, "", 33},
        {"all libraries", {{CWendal::ALL_LIBRARIES, ""}}, "", 0},
        {"a library entry the script loaded", {{CWendal::LIBRARY_LOCATION, QUARN_NATIVE_FIXTURE}}, load, 0},
        {"a named library the script loaded",
         {{CWendal::SECURITY_PROMPTS, ""}, {CWendal::READ_ONLY_LOCATION, QUARN_NATIVE_FIXTURE}},
         load,
         0},
    };
    YesToEveryPrompt yes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CWendal w;
        for (const auto& [id, path] : c.grants)
            ASSERT_EQ(w.SetParameter(id, 1, path.empty() ? nullptr : Wide(path).c_str(), nullptr), 0u);
        const std::u16string source =
            Wide("main(variable p : variable r) { " + c.before + " variable q = p + 1; r = q.AString(); }");
        ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr), 0u) << ErrorOf(w);
        char buffer[8] = "abc";
        TVariable in(static_cast<void*>(buffer)), out;
        EXPECT_EQ(w.ExecuteStaticMethod(nullptr, &in, 1, &out, 1, nullptr), c.status) << ErrorOf(w);
        if (c.status == 0) {
            EXPECT_STREQ(out.AString(0u), "bc");
        } else {
            EXPECT_EQ(ErrorOf(w).rfind("33:Invalid permission to access", 0), 0u) << ErrorOf(w);
        }
    }
}

// A library grant reaches the names that library defines, not those of the libraries it
// depends on (the C library here); a script method bound to a name the library does define can
// be called only as a member of a declared class, and the refusal reads nothing past its text.
TEST(HostGrants, LinkSymbolBindsOnlyTheGrantedLibrarysOwnNames) {
    CWendal w;
    ASSERT_EQ(w.SetParameter(CWendal::ALL_LIBRARIES, 1, nullptr, nullptr), 0u);
    ASSERT_EQ(w.SetParameter(CWendal::READ_ONLY_LOCATION, 0, Wide(QUARN_NATIVE_FIXTURE).c_str(), nullptr), 0u);
    const std::string load = "variable lib; System::LoadLibrary(\"" + FixtureName() + "\" : lib);\n";
    const std::u16string source = Wide("strlen() { }\ngetenv() { }\ngaugesDestroyed() { }\n"
                                       "viaDependency(: variable r) {\n" + load +
                                       "  System::LinkSymbol(lib, \"strlen\");\n}\n"
                                       "viaDependency2(: variable r) {\n" + load +
                                       "  System::LinkSymbol(lib, \"getenv\"); getenv();\n}\n"
                                       "own(: variable r) {\n" + load +
                                       "  System::LinkSymbol(lib, \"gaugesDestroyed\"); r = 1; gaugesDestroyed();\n}\n");
    ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr), 0u) << ErrorOf(w);
    for (const char16_t* method : {u"viaDependency", u"viaDependency2"}) {
        TVariable r;
        EXPECT_EQ(w.ExecuteStaticMethod(method, nullptr, 0, &r, 1, nullptr), 127u) << ErrorOf(w);
    }
    TVariable r;
    EXPECT_EQ(w.ExecuteStaticMethod(u"own", nullptr, 0, &r, 1, nullptr), 22u) << ErrorOf(w);
}

namespace {

// "code:message" of compiling the text with the grants; "0" when it compiled.
std::string CompileWith(CWendal& w, const std::string& source) {
    const std::u16string text = Wide(source);
    const uint32_t status = w.SetParameter(CWendal::COMPILE_SOURCE, 0, text.c_str(), nullptr);
    return status ? ErrorOf(w, true) : "0";
}

// The current folder for one scope.
struct InFolder {
    char saved[4096] = {};
    explicit InFolder(const std::string& folder) {
        if (!getcwd(saved, sizeof saved) || chdir(folder.c_str()) != 0) ADD_FAILURE() << "chdir " << folder;
    }
    ~InFolder() {
        if (chdir(saved) != 0) ADD_FAILURE() << "chdir back";
    }
};

} // namespace

// An #include reaches only the include folders, the read grants and the including file's own
// folder, beneath them without following links.  Every name that does not open there fails as
// a missing file does, and nothing of a file outside the grants is quoted.
TEST(HostGrants, IncludesStayBeneathTheAllowedFolders) {
    Scratch scratch;
    for (const char* folder : {"allowed", "allowed/dir.wd", "outside", "project"}) scratch.Folder(folder);
    scratch.Write("allowed/lib.wd", "libMethod() { }\n");
    scratch.Write("allowed/bad.wd", "#bogus quoted\n");
    scratch.Write("outside/secret.wd", "hunter2 is the password\n");
    scratch.Link("../outside/secret.wd", "allowed/out.wd");
    scratch.Link("../outside", "allowed/sub");
    scratch.Link(scratch.Path("outside/secret.wd"), "allowed/absolute.wd");
    scratch.Write("project/creds.txt", "hunter2 is the password\n");
    CWendal w;
    ASSERT_EQ(w.SetParameter(CWendal::INCLUDE_FOLDER, 0, Wide(scratch.Path("allowed")).c_str(), nullptr), 0u);
    EXPECT_EQ(CompileWith(w, "#include \"lib.wd\"\n"), "0");
    const std::string bad = CompileWith(w, "#include \"bad.wd\"\n");
    EXPECT_NE(bad.find("bogus"), std::string::npos) << bad; // a granted file is quoted
    const std::string outsideSecret = scratch.Path("outside/secret.wd");
    const std::string refused[] = {"nothere.wd", "out.wd",        "sub/secret.wd",        "absolute.wd", "dir.wd",
                                   "secret.wd",  outsideSecret, "../outside/secret.wd", "/etc/passwd"};
    InFolder current(scratch.Path("outside")); // never a base for includes
    for (const std::string& name : refused) {
        EXPECT_EQ(CompileWith(w, std::string("#include \"") + name + "\"\n"),
                  std::string("2:The system cannot find file \"") + name + "\".");
    }
    // A file beside the including file is compiled, but outside every grant its errors quote
    // nothing of it.
    const std::string main = scratch.Write("project/main.wd", "#include \"creds.txt\"\nmain() { }\n");
    const uint32_t status = w.SetParameter(CWendal::COMPILE_FILE, 0, Wide(main).c_str(), nullptr);
    EXPECT_NE(status, 0u);
    EXPECT_EQ(ErrorOf(w, true).find("hunter2"), std::string::npos) << ErrorOf(w, true);
    EXPECT_NE(ErrorOf(w, true).find("creds.txt"), std::string::npos) << ErrorOf(w, true);
}

// TEMP_FOLDER_ACCESS grants a folder of the engine's own, not the shared temporary folder; the
// folder goes with the engine, and a copy of the engine has its own.
TEST(HostGrants, TemporaryFolderIsTheEnginesOwn) {
    Scratch sibling; // another program's files in the shared temporary folder
    const std::string theirs = sibling.Write("theirs.txt", "theirs");
    const char* saved = std::getenv("TMPDIR");
    const std::string keep = saved ? saved : "";
    unsetenv("TMPDIR");
    std::string folder;
    {
        CWendal w;
        ASSERT_EQ(w.SetParameter(CWendal::TEMP_FOLDER_ACCESS, 0, nullptr, nullptr), 0u);
        TVariable r;
        ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0,
                                 u"own(: variable r) { r = System::GetTempPath();\n"
                                 u"  variable h = System::CreateFile(r + \"mine.txt\", System::CREATE_NEW);\n"
                                 u"  System::WriteFile(h, \"mine\"); }\n"
                                 u"other(WString p : variable r) { r = System::ReadFile(System::CreateFile(p)); }\n",
                                 nullptr),
                  0u)
            << ErrorOf(w);
        ASSERT_EQ(w.ExecuteStaticMethod(u"own", nullptr, 0, &r, 1, nullptr), 0u) << ErrorOf(w);
        folder = Ascii(r.WString(0u));
        EXPECT_EQ(folder.rfind("/tmp/wendal-", 0), 0u) << folder;
        EXPECT_EQ(folder.back(), '/');
        struct stat info {};
        ASSERT_EQ(stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        std::ifstream mine(folder + "mine.txt");
        std::string text;
        mine >> text;
        EXPECT_EQ(text, "mine");
        // Links planted in it are removed with it, never followed.
        ASSERT_EQ(mkdir((folder + "sub").c_str(), 0700), 0);
        ASSERT_EQ(symlink(theirs.c_str(), (folder + "sub/file").c_str()), 0);
        ASSERT_EQ(symlink(sibling.root.c_str(), (folder + "folder").c_str()), 0);
        TVariable in(Wide(theirs).c_str());
        EXPECT_EQ(w.ExecuteStaticMethod(u"other", &in, 1, &r, 1, nullptr), 33u) << ErrorOf(w);
        // A copy of the engine gets a folder of its own.
        CWendal copy(w);
        ASSERT_EQ(copy.SetParameter(CWendal::COMPILE_SOURCE, 0, u"main(: variable r) { r = System::GetTempPath(); }",
                                    nullptr),
                  0u);
        ASSERT_EQ(copy.ExecuteStaticMethod(nullptr, nullptr, 0, &r, 1, nullptr), 0u) << ErrorOf(copy);
        const std::string copyFolder = Ascii(r.WString(0u));
        EXPECT_NE(copyFolder, folder);
        EXPECT_EQ(copyFolder.rfind("/tmp/wendal-", 0), 0u) << copyFolder;
    }
    struct stat info {};
    EXPECT_NE(lstat(folder.c_str(), &info), 0) << "removed with the engine";
    EXPECT_EQ(lstat(theirs.c_str(), &info), 0);
    if (saved) setenv("TMPDIR", keep.c_str(), 1);
}

namespace {

using Grants = std::vector<std::pair<CWendal::Parameter, std::string>>; // "" for a switch

struct Prompts {
    int answer = IDNO;
    int calls = 0;
    std::u16string text; // of the last prompt
};

int AnswerThroughEngine(CWendal* engine, const char16_t* prompt, const char16_t*, unsigned int) {
    long long value = 0;
    const char16_t* text = nullptr;
    void* pointer = nullptr;
    if (engine->GetParameter(CWendal::HOST_SLOT_2, &value, &text, &pointer) != 0 || !pointer) return IDNO;
    auto* prompts = static_cast<Prompts*>(pointer);
    ++prompts->calls;
    prompts->text = prompt;
    return prompts->answer;
}

// Applies the grants; prompts (when given) answer through the engine's own handler.
void Grant(CWendal& w, const Grants& grants, Prompts* prompts) {
    for (const auto& [id, path] : grants)
        ASSERT_EQ(w.SetParameter(id, 1, path.empty() ? nullptr : Wide(path).c_str(), nullptr), 0u) << path;
    if (!prompts) return;
    ASSERT_EQ(w.SetParameter(CWendal::HOST_SLOT_2, 0, nullptr, prompts), 0u);
    ASSERT_EQ(w.SetParameter(CWendal::MESSAGE_BOX_HANDLER, 0, nullptr, reinterpret_cast<void*>(&AnswerThroughEngine)),
              0u);
}

void CopyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream(to, std::ios::binary) << in.rdbuf();
}

} // namespace

// No file grant, however it names a library, is consent to run native code: a data file the
// host lets a script read (here a shared object uploaded under another name), a library file
// granted for reading or writing, by its path or its name, a folder or a blanket grant.  The
// load is refused (33) and raw memory stays closed.  The controls load and read the host's
// memory: a library entry, ALL_LIBRARIES, a Yes at the library prompt.
TEST(HostGrants, NoFileGrantLoadsNativeCode) {
    Scratch scratch;
    const std::string fixture = QUARN_NATIVE_FIXTURE;
    const std::string upload = scratch.Path("upload.bin");
    CopyFile(fixture, upload);
    scratch.Folder("libs");
    const std::string inFolder = scratch.Path("libs/libupload.so");
    CopyFile(fixture, inFolder);
    const auto RO = CWendal::READ_ONLY_LOCATION;
    const auto RW = CWendal::READ_WRITE_LOCATION;
    const auto PROMPTS = CWendal::SECURITY_PROMPTS;
    struct Case {
        const char* what;
        Grants grants;
        std::string name; // what the script asks System::LoadLibrary for
        int answer;       // at the prompt (-1: no prompt handler)
        uint32_t status;
        int prompts; // prompts shown
    } cases[] = {
        {"a read grant of an upload, by its path", {{RO, upload}}, upload, -1, 33, 0},
        {"a read-write grant of an upload, by its path", {{RW, upload}}, upload, -1, 33, 0},
        {"a read grant of a library, by its path", {{RO, fixture}}, fixture, -1, 33, 0},
        {"a read grant of a library, by its name", {{RO, fixture}}, FixtureName(), -1, 33, 0},
        {"a read grant of a library, prompt answered No", {{PROMPTS, ""}, {RO, fixture}}, FixtureName(), IDNO, 33, 1},
        {"a folder grant", {{RO, scratch.Path("libs")}}, inFolder, -1, 33, 0},
        {"a folder grant, by the name", {{RW, scratch.Path("libs")}}, "upload", -1, 33, 0},
        {"all files read only", {{CWendal::ALL_FILES_READ_ONLY, ""}, {RO, upload}}, upload, -1, 33, 0},
        {"all files read-write", {{CWendal::ALL_FILES_READ_WRITE, ""}, {RO, upload}}, upload, -1, 33, 0},
        {"include folder", {{CWendal::INCLUDE_FOLDER, scratch.Path("libs")}}, inFolder, -1, 33, 0},
        // Controls: the host's consent to native code.
        {"a library entry, by its name", {{CWendal::LIBRARY_LOCATION, fixture}}, FixtureName(), -1, 0, 0},
        {"a library entry, by its path", {{CWendal::LIBRARY_LOCATION, fixture}}, fixture, -1, 0, 0},
        {"a library entry, prompts allowed", {{PROMPTS, ""}, {CWendal::LIBRARY_LOCATION, upload}}, upload, IDNO, 0, 0},
        {"all libraries and a read grant", {{CWendal::ALL_LIBRARIES, ""}, {RO, upload}}, upload, -1, 0, 0},
        {"a Yes at the prompt and a read grant", {{PROMPTS, ""}, {RO, fixture}}, FixtureName(), IDYES, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CWendal w;
        Prompts prompts;
        prompts.answer = c.answer;
        Grant(w, c.grants, c.answer < 0 ? nullptr : &prompts);
        const std::u16string source = Wide("main(variable p : variable r) { variable lib; System::LoadLibrary(\"" +
                                           c.name + "\" : lib); variable q = p + 1; r = q.AString(); }");
        ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr), 0u) << ErrorOf(w);
        char buffer[8] = "abc";
        TVariable in(static_cast<void*>(buffer)), out;
        EXPECT_EQ(w.ExecuteStaticMethod(nullptr, &in, 1, &out, 1, nullptr), c.status) << ErrorOf(w);
        EXPECT_EQ(prompts.calls, c.prompts);
        if (c.status == 0) {
            EXPECT_STREQ(out.AString(0u), "bc");
        } else {
            EXPECT_EQ(ErrorOf(w).rfind("33:Invalid permission to access", 0), 0u) << ErrorOf(w);
        }
    }
    // A library entry names one file, never a folder.
    CWendal w;
    EXPECT_EQ(w.SetParameter(CWendal::LIBRARY_LOCATION, 0, Wide(scratch.Path("libs")).c_str(), nullptr), 35u);
}

// No grant, blanket or folder, and no Yes at a prompt opens a file of the file systems that
// expose processes (/proc, /sys): the host's memory, environment, maps, descriptors, root and
// current folder, also not through a link, /dev/fd or /dev/stdin.  Each grant has its control
// that opens an ordinary file the same way.
TEST(HostGrants, NoGrantOpensTheProcessFileSystems) {
    Scratch scratch;
    const std::string data = scratch.Write("data.txt", "data");
    scratch.Link("/proc/self/environ", "environ");
    scratch.Link("/proc", "proc");
    scratch.Link("/dev/fd", "fd");
    scratch.Folder("deep");
    scratch.Link("../proc/self", "deep/self");
    const int descriptor = open(data.c_str(), O_RDONLY); // a file the host holds open
    ASSERT_GE(descriptor, 0);
    const std::string fd = std::to_string(descriptor), pid = std::to_string(getpid());
    // The data file through the current folder's link.
    char current[4096] = {};
    ASSERT_NE(getcwd(current, sizeof current), nullptr);
    std::string up;
    for (const char* c = current; *c; ++c)
        if (*c == '/') up += "../";
    const std::string targets[] = {
        "/proc/self/mem",
        "/proc/self/environ",
        "/proc/self/maps",
        "/proc/" + pid + "/environ",
        "/proc/" + pid + "/task/" + pid + "/environ",
        "/proc/thread-self/environ",
        "/proc/self/fd/" + fd,
        "/proc/self/root" + data,
        "/proc/self/cwd/" + up + data.substr(1),
        "/proc/1/environ",
        "/sys/kernel/mm/transparent_hugepage/enabled",
        "/dev/fd/" + fd,
        "/dev/stdin",
        scratch.Path("environ"),
        scratch.Path("proc/self/environ"),
        scratch.Path("fd/" + fd),
        scratch.Path("deep/self/environ"),
        scratch.Path("deep/../environ"),
    };
    // Relative to a folder grant on /proc.
    const std::string inProc[] = {"self/mem", "self/environ", pid + "/environ", "self/fd/" + fd, "self/root" + data};
    const std::string readOnly = "System::OPEN_EXISTING + System::READ_ONLY", readWrite = "System::OPEN_EXISTING";
    struct Case {
        const char* what;
        Grants grants, control; // the control opens the data file with these grants
        std::string mode;
        bool relative; // also the names relative to /proc
        int answer;    // at the prompt (-1: no prompt handler)
    } cases[] = {
        {"all files read only", {{CWendal::ALL_FILES_READ_ONLY, ""}}, {{CWendal::ALL_FILES_READ_ONLY, ""}}, readOnly,
         false, -1},
        {"all files read-write", {{CWendal::ALL_FILES_READ_WRITE, ""}}, {{CWendal::ALL_FILES_READ_WRITE, ""}},
         readWrite, false, -1},
        {"a read folder grant on /proc", {{CWendal::READ_ONLY_LOCATION, "/proc"}},
         {{CWendal::READ_ONLY_LOCATION, scratch.root}}, readOnly, true, -1},
        {"a read-write folder grant on /proc", {{CWendal::READ_WRITE_LOCATION, "/proc"}},
         {{CWendal::READ_WRITE_LOCATION, scratch.root}}, readWrite, true, -1},
        {"an include folder on /proc", {{CWendal::INCLUDE_FOLDER, "/proc"}}, {{CWendal::INCLUDE_FOLDER, scratch.root}},
         readOnly, true, -1},
        {"a file grant of the host's environment", {{CWendal::READ_ONLY_LOCATION, "/proc/self/environ"}},
         {{CWendal::READ_ONLY_LOCATION, data}}, readOnly, false, -1},
        {"a read folder grant on /", {{CWendal::READ_ONLY_LOCATION, "/"}}, {{CWendal::READ_ONLY_LOCATION, "/"}},
         readOnly, false, -1},
        {"a Yes at every prompt", {{CWendal::SECURITY_PROMPTS, ""}}, {{CWendal::SECURITY_PROMPTS, ""}}, readOnly, false,
         IDYES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> asked(std::begin(targets), std::end(targets));
        if (c.relative) asked.insert(asked.end(), std::begin(inProc), std::end(inProc));
        for (const std::string& path : asked) {
            SCOPED_TRACE(path);
            CWendal w;
            Prompts prompts;
            prompts.answer = c.answer;
            Grant(w, c.grants, c.answer < 0 ? nullptr : &prompts);
            const std::u16string source = Wide("main(: variable r) { variable h = System::CreateFile(\"" + path +
                                               "\", " + c.mode + "); r = 1; }");
            ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr), 0u) << ErrorOf(w);
            TVariable out;
            EXPECT_EQ(w.ExecuteStaticMethod(nullptr, nullptr, 0, &out, 1, nullptr), 33u) << ErrorOf(w);
            EXPECT_EQ(ErrorOf(w).rfind("33:Invalid permission to access", 0), 0u) << ErrorOf(w);
            EXPECT_EQ(prompts.calls, 0); // refused unasked
        }
        CWendal w;
        Prompts prompts;
        prompts.answer = c.answer;
        Grant(w, c.control, c.answer < 0 ? nullptr : &prompts);
        const std::u16string source = Wide("main(: variable r) { variable h = System::CreateFile(\"" + data + "\", " +
                                           c.mode + "); variable b = System::ReadFile(h); r = b.AString(); }");
        ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr), 0u) << ErrorOf(w);
        TVariable out;
        ASSERT_EQ(w.ExecuteStaticMethod(nullptr, nullptr, 0, &out, 1, nullptr), 0u) << ErrorOf(w);
        EXPECT_STREQ(out.AString(0u), "data");
    }
    close(descriptor);
}

namespace {

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `bytes` to `target` through the script's own grants, then loads the library (by its
// name); the run's status and the engine's error.
uint32_t WriteThenLoad(CWendal& w, const std::string& target, const std::string& bytes,
                       const std::string& library = "good") {
    const std::u16string source = Wide("main(variable bytes, WString target : variable r) {\n"
                                       "  variable h = System::CreateFile(target, 2);\n"
                                       "  System::WriteFile(h, bytes);\n"
                                       "  variable lib; System::LoadLibrary(\"" + library + "\" : lib);\n"
                                       "  r = 1;\n}\n");
    EXPECT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr), 0u) << ErrorOf(w);
    TVariable in[2] = {TVariable(bytes.data(), static_cast<long long>(bytes.size())), TVariable(Wide(target).c_str())};
    TVariable out;
    return w.ExecuteStaticMethod(nullptr, in, 2, &out, 1, nullptr);
}

} // namespace

// A library file that a write grant reaches never loads, whatever the consent to run it (a
// library entry, ALL_LIBRARIES, a Yes at the library prompt) and however the grant names it:
// the same path, a link to it, a hard link, a write-granted folder that holds a hard link.  The
// script writes another shared object into the file through that grant and asks for the
// library: refused (33).  Controls: a write grant of another file leaves the library loading.
TEST(HostGrants, NoLibraryTheScriptCanWriteLoads) {
    const std::string other = FileBytes(QUARN_NATIVE_FIXTURE); // "another shared object"
    ASSERT_FALSE(other.empty());
    const auto RO = CWendal::READ_ONLY_LOCATION;
    const auto RW = CWendal::READ_WRITE_LOCATION;
    enum Consent { LIBRARY_ENTRY, ALL_LIBRARIES, YES_AT_PROMPT };
    enum Reach { SAME_PATH, SYMBOLIC_LINK, HARD_LINK, FOLDER_WITH_HARD_LINK, ANOTHER_FILE };
    struct Case {
        Consent consent;
        Reach reach;
    };
    std::vector<Case> cases;
    for (Consent consent : {LIBRARY_ENTRY, ALL_LIBRARIES, YES_AT_PROMPT})
        for (Reach reach : {SAME_PATH, SYMBOLIC_LINK, HARD_LINK, FOLDER_WITH_HARD_LINK, ANOTHER_FILE})
            cases.push_back({consent, reach});
    for (const Case& c : cases) {
        SCOPED_TRACE("consent " + std::to_string(c.consent) + ", write grant " + std::to_string(c.reach));
        Scratch scratch; // a file of its own each time: a loaded library is never written again
        for (const char* folder : {"lib", "rw"}) scratch.Folder(folder);
        const std::string library = scratch.Path("lib/libgood.so");
        CopyFile(QUARN_NATIVE_FIXTURE, library);
        std::string granted = library, target = library;
        switch (c.reach) {
        case SAME_PATH: break;
        case SYMBOLIC_LINK:
            scratch.Link(library, "link.so");
            granted = target = scratch.Path("link.so");
            break;
        case HARD_LINK:
            ASSERT_EQ(link(library.c_str(), scratch.Path("alias.so").c_str()), 0);
            granted = target = scratch.Path("alias.so");
            break;
        case FOLDER_WITH_HARD_LINK:
            ASSERT_EQ(link(library.c_str(), scratch.Path("rw/alias.so").c_str()), 0);
            granted = scratch.Path("rw");
            target = scratch.Path("rw/alias.so");
            break;
        case ANOTHER_FILE: granted = target = scratch.Write("data.bin", "data"); break;
        }
        Grants grants;
        if (c.consent == LIBRARY_ENTRY) grants.push_back({CWendal::LIBRARY_LOCATION, library});
        if (c.consent == ALL_LIBRARIES) grants.push_back({CWendal::ALL_LIBRARIES, ""});
        if (c.consent == YES_AT_PROMPT) grants.push_back({CWendal::SECURITY_PROMPTS, ""});
        grants.push_back({RW, granted});
        if (c.consent != LIBRARY_ENTRY) grants.push_back({RO, library}); // names the library file
        CWendal w;
        Prompts prompts;
        prompts.answer = IDYES;
        Grant(w, grants, c.consent == YES_AT_PROMPT ? &prompts : nullptr);
        const uint32_t status = WriteThenLoad(w, target, other);
        if (c.reach == ANOTHER_FILE) {
            EXPECT_EQ(status, 0u) << ErrorOf(w);
        } else {
            EXPECT_EQ(status, 33u) << ErrorOf(w);
            EXPECT_EQ(ErrorOf(w), "33:Invalid permission to access \"" + library + "\".");
        }
        EXPECT_EQ(prompts.calls, c.consent == YES_AT_PROMPT ? 1 : 0);
    }
}

// A library entry names the file it named when it was given: a relative entry is not taken
// from a later current folder, and a link on its path that later leads elsewhere does not take
// the consent with it.  The other place holds a file that is no library at all.
TEST(HostGrants, LibraryEntryIsFixedWhenGiven) {
    Scratch scratch;
    for (const char* folder : {"a", "a/lib", "b", "b/lib"}) scratch.Folder(folder);
    CopyFile(QUARN_NATIVE_FIXTURE, scratch.Path("a/lib/libfixed.so"));
    scratch.Write("b/lib/libfixed.so", "no library");
    scratch.Link(scratch.Path("a"), "current");
    const std::u16string source = u"main(: variable r) { variable lib; System::LoadLibrary(\"fixed\" : lib); r = 1; }";
    {
        CWendal w;
        {
            InFolder given(scratch.Path("a"));
            ASSERT_EQ(w.SetParameter(CWendal::LIBRARY_LOCATION, 0, u"lib/libfixed.so", nullptr), 0u) << ErrorOf(w);
        }
        InFolder later(scratch.Path("b"));
        ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr), 0u) << ErrorOf(w);
        TVariable out;
        EXPECT_EQ(w.ExecuteStaticMethod(nullptr, nullptr, 0, &out, 1, nullptr), 0u) << ErrorOf(w);
    }
    CWendal w;
    const std::u16string throughLink = Wide(scratch.Path("current/lib/libfixed.so"));
    ASSERT_EQ(w.SetParameter(CWendal::LIBRARY_LOCATION, 0, throughLink.c_str(), nullptr), 0u) << ErrorOf(w);
    ASSERT_EQ(unlink(scratch.Path("current").c_str()), 0);
    scratch.Link(scratch.Path("b"), "current");
    ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr), 0u) << ErrorOf(w);
    TVariable out;
    EXPECT_EQ(w.ExecuteStaticMethod(nullptr, nullptr, 0, &out, 1, nullptr), 0u) << ErrorOf(w);
}

namespace {

// A copy of a needing library whose RUNPATH (or RPATH) names the folder: the placeholder
// overwritten, the rest of its room filled with NULs.
void CopyNaming(const std::string& from, const std::string& to, const std::string& folder) {
    std::string bytes = FileBytes(from);
    const std::string placeholder = QUARN_RUNPATH_PLACEHOLDER;
    const size_t at = bytes.find(placeholder);
    ASSERT_NE(at, std::string::npos) << from;
    ASSERT_LE(folder.size(), placeholder.size()) << folder;
    bytes.replace(at, placeholder.size(), folder + std::string(placeholder.size() - folder.size(), '\0'));
    std::ofstream(to, std::ios::binary) << bytes;
}

// Whether the needed fixture's constructor has run in this process.
bool NeededLibraryRan() {
    return std::getenv("QUARN_NEEDED_LOADED") != nullptr;
}

} // namespace

// A consented library (a library entry, ALL_LIBRARIES, a Yes at the prompt) never brings with it
// a needed library from a place that a write grant reaches.  The script writes a library there
// (one whose constructor marks the process), then asks for the consented library: refused (33,
// naming the place), and nothing it wrote runs.  The places: a write-granted folder that the
// library's RUNPATH names, or its RPATH; a write-granted file entry at the place; the place of a
// library that a needed library needs; a link in a folder of no grant to the written file.
// Controls: a needed library from a folder of no grant loads, and the prompt names it; one that
// is loaded already is what the loader takes, whatever the folder the script writes holds.
TEST(HostLibraryDependencies, NoNeededLibraryTheScriptCanWrite) {
    const std::string written = FileBytes(QUARN_NEEDED_LIBRARY);
    ASSERT_FALSE(written.empty());
    ASSERT_FALSE(NeededLibraryRan());
    const auto RO = CWendal::READ_ONLY_LOCATION;
    const auto RW = CWendal::READ_WRITE_LOCATION;
    enum Consent { LIBRARY_ENTRY, ALL_LIBRARIES, YES_AT_PROMPT };
    enum Place { RUNPATH_FOLDER, RPATH_FOLDER, FILE_ENTRY, NEEDED_BY_NEEDED, LINK_TO_WRITTEN };
    for (Consent consent : {LIBRARY_ENTRY, ALL_LIBRARIES, YES_AT_PROMPT})
        for (Place place : {RUNPATH_FOLDER, RPATH_FOLDER, FILE_ENTRY, NEEDED_BY_NEEDED, LINK_TO_WRITTEN}) {
            SCOPED_TRACE("consent " + std::to_string(consent) + ", place " + std::to_string(place));
            Scratch scratch;
            for (const char* folder : {"ro", "w", "mid", "links"}) scratch.Folder(folder);
            const std::string plug = scratch.Path("ro/libplug.so");
            const std::string target = scratch.Path("w/libqneeded.so");
            std::string refused = target;
            Grants grants{{RW, scratch.Path("w")}};
            switch (place) {
            case RUNPATH_FOLDER: CopyNaming(QUARN_NEEDING_LIBRARY, plug, scratch.Path("w")); break;
            case RPATH_FOLDER: CopyNaming(QUARN_NEEDING_RPATH_LIBRARY, plug, scratch.Path("w")); break;
            case FILE_ENTRY:
                CopyNaming(QUARN_NEEDING_LIBRARY, plug, scratch.Path("w"));
                scratch.Write("w/libqneeded.so", "");
                grants = {{RW, target}};
                break;
            case NEEDED_BY_NEEDED:
                CopyNaming(QUARN_CHAIN_LIBRARY, plug, scratch.Path("mid"));
                CopyNaming(QUARN_NEEDING_LIBRARY, scratch.Path("mid/libqneeding.so"), scratch.Path("w"));
                break;
            case LINK_TO_WRITTEN:
                CopyNaming(QUARN_NEEDING_LIBRARY, plug, scratch.Path("links"));
                scratch.Link(target, "links/libqneeded.so");
                refused = scratch.Path("links/libqneeded.so");
                break;
            }
            if (consent == LIBRARY_ENTRY) grants.push_back({CWendal::LIBRARY_LOCATION, plug});
            if (consent == ALL_LIBRARIES) grants.push_back({CWendal::ALL_LIBRARIES, ""});
            if (consent == YES_AT_PROMPT) grants.push_back({CWendal::SECURITY_PROMPTS, ""});
            if (consent != LIBRARY_ENTRY) grants.push_back({RO, plug});
            CWendal w;
            Prompts prompts;
            prompts.answer = IDYES;
            Grant(w, grants, consent == YES_AT_PROMPT ? &prompts : nullptr);
            EXPECT_EQ(WriteThenLoad(w, target, written, "plug"), 33u) << ErrorOf(w);
            EXPECT_EQ(ErrorOf(w), "33:Invalid permission to access \"" + refused + "\".");
            EXPECT_EQ(FileBytes(target), written); // the script did write it
            EXPECT_FALSE(NeededLibraryRan());
            EXPECT_EQ(prompts.calls, consent == YES_AT_PROMPT ? 1 : 0);
        }
    Scratch scratch;
    for (const char* folder : {"ro", "w", "lib"}) scratch.Folder(folder);
    CopyFile(QUARN_NEEDED_LIBRARY, scratch.Path("lib/libqneeded.so"));
    CopyNaming(QUARN_NEEDING_LIBRARY, scratch.Path("ro/libplug.so"), scratch.Path("lib"));
    CopyNaming(QUARN_NEEDING_LIBRARY, scratch.Path("ro/libwplug.so"), scratch.Path("w"));
    CWendal w;
    Prompts prompts;
    prompts.answer = IDYES;
    Grant(w, {{RW, scratch.Path("w")}, {CWendal::SECURITY_PROMPTS, ""}, {RO, scratch.Path("ro/libplug.so")}}, &prompts);
    EXPECT_EQ(WriteThenLoad(w, scratch.Path("w/data.bin"), "data", "plug"), 0u) << ErrorOf(w);
    EXPECT_TRUE(NeededLibraryRan());
    EXPECT_EQ(prompts.calls, 1);
    EXPECT_EQ(Ascii(prompts.text.c_str()), "Current executing Wendal wishes to load library:-\r\nplug.so.\r\n"
                                   "With the libraries it needs:-\r\n" + scratch.Path("lib/libqneeded.so") +
                                   "\r\nDo you wish to allow this security exception?");
    // The host holds the needed library loaded (the script's load ended with its run): the loader
    // takes it, and what the script wrote never runs.
    void* held = dlopen(QUARN_NEEDED_LIBRARY, RTLD_NOW);
    ASSERT_NE(held, nullptr) << dlerror();
    unsetenv("QUARN_NEEDED_LOADED");
    CWendal again;
    Grant(again, {{RW, scratch.Path("w")}, {CWendal::LIBRARY_LOCATION, scratch.Path("ro/libwplug.so")}}, nullptr);
    EXPECT_EQ(WriteThenLoad(again, scratch.Path("w/libqneeded.so"), written, "wplug"), 0u) << ErrorOf(again);
    EXPECT_FALSE(NeededLibraryRan());
    dlclose(held);
}
