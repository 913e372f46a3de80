// Hosts that narrow their grants, and scripts that try to reach past them: raw memory without
// consent to native code, includes outside the allowed folders, the temporary folder of other
// programs, and symbols of libraries the host did not name.
#include "host_run.h"
#include "script/host/host_engine.h"

#include "platform/winsystem.h"
#include "wendal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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
    const char* refused[] = {"nothere.wd", "out.wd", "sub/secret.wd", "absolute.wd", "dir.wd", "secret.wd"};
    InFolder current(scratch.Path("outside")); // never a base for includes
    for (const char* name : refused) {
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

