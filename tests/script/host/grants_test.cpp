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

