// The System natives for files, libraries, the message box and the event log, run by scripts
// through CWendal: the permission matrix (what each grant opens and what it refuses, with the
// refusal's code), the file natives on granted files, prompts through the host's message box
// handler, and events reaching syslog.
#include "host_run.h"
#include "script/host/host_engine.h"

#include "platform/library.h"
#include "platform/winsystem.h"
#include "wendal.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using hostrun::Ascii;
using hostrun::ErrorOf;
using hostrun::Wide;

// A file that cannot be opened gives "<missing>", so a failed comparison tells a missing file from
// an empty one, which gives "". Binary mode keeps the bytes exactly as they are on disk.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// lstat looks at the name itself and does not follow a link, so even a link with no target counts
// as existing.
bool Exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// The installed library the tests load (no test program links it).
std::string InstalledLibrary() {
    // The library is loaded only to ask the loader for its full path; the tests need that path as
    // a link target and as the source of a copy. An empty result means it could not be loaded or
    // its path could not be read.
    HMODULE module = LoadLibraryW(u"liblmdb.so.0");
    if (!module) return "";
    char16_t path[4096];
    const DWORD n = GetModuleFileNameW(module, path, 4096);
    // Released before returning because RunReleasesWhatItOpened calls this function first and then
    // requires that the library is not mapped in the process.
    FreeLibrary(module);
    return n ? Ascii(path) : "";
}

// A fixture tree under the temporary folder, removed with everything in it:
//   granted/data.txt "hello", granted/Sub/, granted/out -> ../outside/secret.txt,
//   gran/ (a folder whose name is a prefix of another), outside/secret.txt "secret",
//   lib/libqlmdb.so -> the installed library, rw/libqlmdb.so -> the installed library,
//   copy/libqlmdb.so (a copy of the installed library), fake/libqlmdb.so -> ../copy/libqlmdb.so.
struct Tree {
    std::string root;
    Tree() {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a string literal.
        char pattern[] = "/tmp/system_natives_XXXXXX";
        root = mkdtemp(pattern);
        // mkdir makes one level at a time, so "/granted" has to come before "/granted/Sub".
        for (const char* folder : {"/granted", "/granted/Sub", "/gran", "/outside", "/lib", "/rw", "/copy", "/fake"})
            mkdir((root + folder).c_str(), 0755);
        Write("granted/data.txt", "hello");
        Write("outside/secret.txt", "secret");
        // A relative target is resolved from the folder that holds the link: from granted/,
        // "../outside/secret.txt" leads to outside/secret.txt under the root.
        Link("../outside/secret.txt", "granted/out");
        const std::string library = InstalledLibrary();
        Link(library, "lib/libqlmdb.so");
        Link(library, "rw/libqlmdb.so");
        std::ifstream original(library, std::ios::binary);
        // This is a real file with the same bytes as the installed library, not a link to it. It
        // lets the matrix show that equal content under an equal name does not pass for the file
        // that was granted.
        std::ofstream(Path("copy/libqlmdb.so"), std::ios::binary) << original.rdbuf();
        Link("../copy/libqlmdb.so", "fake/libqlmdb.so");
    }
    ~Tree() {
        // rm removes the symbolic links themselves and does not follow them, so the installed
        // library behind lib/ and rw/ stays in place.
        const std::string command = "rm -rf '" + root + "'";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    }
    std::string Path(const std::string& name) const { return root + "/" + name; }
    void Write(const std::string& name, const std::string& content) const {
        std::ofstream(Path(name), std::ios::binary) << content;
    }
    void Link(const std::string& target, const std::string& name) const {
        if (symlink(target.c_str(), Path(name).c_str()) != 0) ADD_FAILURE() << "symlink " << name;
    }
};

// Turns a result into text that can be compared with a literal. Handles and times differ from run
// to run and so become fixed marks, while byte strings get the prefix "b:" to keep them apart from
// text and numbers: the bytes abc show as "b:abc", the integer 3 as "3".
std::string Show(TVariable& r) {
    switch (r.type) {
    case TVariable::NONE: return "<none>";
    case TVariable::OS_HANDLE: return "<handle>";
    // The length comes from the variable and not from a terminator, so bytes of value zero inside
    // the data are kept.
    case TVariable::BSTRING: return "b:" + std::string(reinterpret_cast<const char*>(r.value.bytes), static_cast<size_t>(r.length));
    case TVariable::INTEGER: return std::to_string(r.value.integer);
    case TVariable::UTC_TIME: return r.value.integer > 0 ? "<time>" : "<no time>";
    default: return Ascii(r.WString(0u));
    }
}

// Compiles a method (: variable r) of a new name with the body and runs it: r as text, or
// "!code" on failure (the message then in *message).
std::string RunScript(CWendal& w, const std::string& body, std::string* message = nullptr) {
    // The counter lives as long as the process, so names run "run1", "run2" and so on. Several
    // scripts can then be compiled into one CWendal without two methods sharing a name.
    static int methods = 0;
    const std::u16string name = Wide("run" + std::to_string(++methods));
    const std::u16string source = name + u"(: variable r) {\n" + Wide(body) + u"\n}";
    // Zero means success. A compile failure gets its own "!compile" prefix, so a script with a
    // syntax error cannot be mistaken for an expected run-time code such as "!33".
    if (uint32_t status = w.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr))
        return "!compile " + std::to_string(status) + " " + ErrorOf(w);
    TVariable r;
    // The method takes no inputs and one output, matching the "(: variable r)" signature built
    // above; r receives the value that Show turns into text.
    if (uint32_t status = w.ExecuteStaticMethod(name.c_str(), nullptr, 0, &r, 1, nullptr)) {
        if (message) *message = ErrorOf(w);
        // The signed cast makes a status with all bits set read as "!-1", the form
        // HandleKindsAreChecked expects from ReadFile.
        return "!" + std::to_string(static_cast<int32_t>(status));
    }
    return Show(r);
}

// The text is inserted without escaping, so it must not contain a double quote.
std::string Quoted(const std::string& text) {
    return "L\"" + text + "\"";
}

// A script that opens the path with the mode and reads the file: its bytes, or the error.
std::string OpenAndRead(const std::string& path, const std::string& mode) {
    // ReadFile with only a handle reads from the current position to the end. When CreateFile is
    // refused the run stops there, and its code is what the caller sees.
    return "variable h = System::CreateFile(" + Quoted(path) + ", " + mode + ");\nr = System::ReadFile(h);";
}

struct Grant {
    CWendal::Parameter id;
    std::string path; // relative to the tree; empty for the flags
};

// Grants are applied in the order listed, each switched on with the value 1. ASSERT_EQ returns
// only from this helper, so after a failed grant the calling test is marked failed but still runs
// on.
void Apply(CWendal& w, const Tree& tree, const std::vector<Grant>& grants) {
    for (const Grant& g : grants) {
        // An empty path becomes the tree's root with a slash at the end. Only the four ids tested
        // below get a null path instead; TEMP_FOLDER_ACCESS is not among them and receives the
        // root.
        const std::u16string path = Wide(tree.Path(g.path));
        const bool flag = g.id == CWendal::ALL_FILES_READ_ONLY || g.id == CWendal::ALL_FILES_READ_WRITE ||
                          g.id == CWendal::ALL_LIBRARIES || g.id == CWendal::SECURITY_PROMPTS;
        ASSERT_EQ(w.SetParameter(g.id, 1, flag ? nullptr : path.c_str(), nullptr), 0u) << g.path;
    }
}

// Each row runs in a CWendal of its own, so no grant carries over to the next row, but the rows
// share one tree. Code 33 is a refused permission, 5 an operation the open handle does not allow,
// and 2 a library load that was permitted but for which no file entry names the library.
TEST(SystemPermissions, MatrixOfGrantsAndRefusals) {
    Tree tree;
    // Without the library the links in the tree lead nowhere and the library rows would fail for a
    // reason that has nothing to do with permissions.
    ASSERT_FALSE(InstalledLibrary().empty()) << "the test library must be installed (liblmdb)";
    const std::string granted = tree.Path("granted");
    // READ_ONLY has to be spelled out once a mode is given: under a read-only grant OPEN_EXISTING
    // alone is refused with 33, while leaving the mode out altogether opens the file for reading.
    const std::string ro = "System::OPEN_EXISTING + System::READ_ONLY";
    const auto RO = CWendal::READ_ONLY_LOCATION;
    const auto RW = CWendal::READ_WRITE_LOCATION;
    // Consent to load and permission to read are separate. This entry lets its library load by
    // itself; a READ_ONLY_LOCATION entry for the same file needs ALL_LIBRARIES beside it, and
    // either way the load is refused when the script may write the file or its folder.
    const auto LIB = CWendal::LIBRARY_LOCATION;
    // A script names a library without prefix or extension: "qlmdb" finds the entry
    // lib/libqlmdb.so. The whole name has to match, letter case included, so under ALL_LIBRARIES
    // both "lmdb" and "QLMDB" end in 2 against that same entry.
    struct Case {
        const char* what;
        std::vector<Grant> grants;
        std::string body; // receives {root} replaced by the tree's root
        std::string expected;
    } cases[] = {
        // Granted cases.
        {"relative name in a read-only folder", {{RO, "granted"}}, OpenAndRead("data.txt", ro), "b:hello"},
        {"absolute name in a read-only folder", {{RO, "granted"}}, OpenAndRead("{root}/granted/data.txt", ro), "b:hello"},
        {"include folder serves reads", {{CWendal::INCLUDE_FOLDER, "granted"}}, OpenAndRead("data.txt", "System::OPEN_EXISTING + System::READ_ONLY"), "b:hello"},
        {"default mode is a read", {{RO, "granted"}}, "r = System::ReadFile(System::CreateFile(L\"data.txt\"));", "b:hello"},
        {"inner steps that stay inside", {{RO, "granted"}}, OpenAndRead("Sub/../data.txt", ro), "b:hello"},
        {"bare name of a granted file", {{RO, "outside/secret.txt"}}, OpenAndRead("secret.txt", ro), "b:secret"},
        {"trailing components of a granted file", {{RO, "outside/secret.txt"}}, OpenAndRead("outside/secret.txt", ro), "b:secret"},
        {"next folder when the first lacks the file", {{RO, "granted"}, {RO, "outside"}}, OpenAndRead("data.txt", ro), "b:hello"},
        {"read-write folder creates", {{RW, "granted"}}, "variable h = System::CreateFile(L\"new.txt\", System::CREATE_NEW);\nSystem::WriteFile(h, \"abc\");\nr = System::SetFilePointer(h, 0, System::FILE_END);", "3"},
        {"all files read only", {{CWendal::ALL_FILES_READ_ONLY, ""}}, OpenAndRead("{root}/outside/secret.txt", ro), "b:secret"},
        {"all files read write", {{CWendal::ALL_FILES_READ_WRITE, ""}}, OpenAndRead("{root}/outside/secret.txt", "System::OPEN_EXISTING"), "b:secret"},
        {"library granted by full path", {{CWendal::ALL_LIBRARIES, ""}, {RO, "lib/libqlmdb.so"}}, "r = System::LoadLibrary(L\"qlmdb\");", "<handle>"},
        {"library by the entry's path", {{CWendal::ALL_LIBRARIES, ""}, {RO, "lib/libqlmdb.so"}}, "r = System::LoadLibrary(L\"{root}/lib/libqlmdb.so\");", "<handle>"},
        {"library entry without further consent", {{LIB, "lib/libqlmdb.so"}}, "r = System::LoadLibrary(L\"qlmdb\");", "<handle>"},
        {"library entry by a path with inner steps", {{LIB, "lib/libqlmdb.so"}}, "r = System::LoadLibrary(L\"{root}/granted/../lib/libqlmdb.so\");", "<handle>"},
        {"library entry by its path", {{LIB, "lib/libqlmdb.so"}}, "r = System::LoadLibrary(L\"{root}/lib/libqlmdb.so\");", "<handle>"},
        // Refusals.
        {"nothing granted", {}, OpenAndRead("{root}/granted/data.txt", ro), "!33"},
        {"traversal out of the folder", {{RO, "granted"}}, OpenAndRead("../outside/secret.txt", ro), "!33"},
        {"absolute traversal", {{RO, "granted"}}, OpenAndRead("{root}/granted/../outside/secret.txt", ro), "!33"},
        {"link out of the folder", {{RO, "granted"}}, OpenAndRead("out", ro), "!33"},
        {"other letter case of the folder", {{RO, "granted"}}, OpenAndRead("{root}/GRANTED/data.txt", ro), "!33"},
        {"other letter case of the file", {{RO, "granted"}}, OpenAndRead("DATA.TXT", ro), "!33"},
        {"folder whose name is a prefix", {{RO, "gran"}}, OpenAndRead("{root}/granted/data.txt", ro), "!33"},
        {"suffix of a granted file's name", {{RO, "outside/secret.txt"}}, OpenAndRead("cret.txt", ro), "!33"},
        {"longer than the granted file", {{RO, "outside/secret.txt"}}, OpenAndRead("x/outside/secret.txt", ro), "!33"},
        {"read-only folder refuses writing", {{RO, "granted"}}, OpenAndRead("data.txt", "System::OPEN_EXISTING"), "!33"},
        {"read-only folder never truncates", {{RO, "granted"}}, OpenAndRead("data.txt", "System::TRUNCATE_EXISTING + System::READ_ONLY"), "!33"},
        {"read-only folder never creates", {{RO, "granted"}}, OpenAndRead("made.txt", "System::OPEN_ALWAYS + System::READ_ONLY"), "!33"},
        {"read-only handle cannot cut the file", {{RO, "granted"}}, "variable h = System::CreateFile(L\"data.txt\");\nr = System::SetEndOfFile(h, 0);", "!5"},
        {"read-only handle cannot write", {{RO, "granted"}}, "variable h = System::CreateFile(L\"data.txt\");\nSystem::WriteFile(h, \"x\");", "!5"},
        {"all files read only never truncates", {{CWendal::ALL_FILES_READ_ONLY, ""}}, OpenAndRead("{root}/granted/data.txt", "System::CREATE_ALWAYS + System::READ_ONLY"), "!33"},
        {"all files read write refuses nothing it does not serve", {{CWendal::ALL_FILES_READ_WRITE, ""}}, OpenAndRead("{root}/granted/data.txt", ro), "!33"},
        {"library without a grant", {}, "r = System::LoadLibrary(L\"qlmdb\");", "!33"},
        {"library by bare name, all libraries", {{CWendal::ALL_LIBRARIES, ""}}, "r = System::LoadLibrary(L\"lmdb\");", "!2"},
        {"library by bare name, all files too", {{CWendal::ALL_LIBRARIES, ""}, {CWendal::ALL_FILES_READ_ONLY, ""}}, "r = System::LoadLibrary(L\"lmdb\");", "!2"},
        {"library from a folder grant", {{CWendal::ALL_LIBRARIES, ""}, {RO, "lib"}}, "r = System::LoadLibrary(L\"qlmdb\");", "!2"},
        {"library from a writable folder", {{CWendal::ALL_LIBRARIES, ""}, {RO, "rw/libqlmdb.so"}, {RW, "rw"}}, "r = System::LoadLibrary(L\"qlmdb\");", "!33"},
        {"library the script may rewrite", {{CWendal::ALL_LIBRARIES, ""}, {RW, "lib/libqlmdb.so"}}, "r = System::LoadLibrary(L\"qlmdb\");", "!33"},
        {"library beside the engine's own temporary folder", {{CWendal::ALL_LIBRARIES, ""}, {RO, "rw/libqlmdb.so"}, {CWendal::TEMP_FOLDER_ACCESS, ""}}, "r = System::LoadLibrary(L\"qlmdb\");", "<handle>"},
        {"library name suffix", {{CWendal::ALL_LIBRARIES, ""}, {RO, "lib/libqlmdb.so"}}, "r = System::LoadLibrary(L\"lmdb\");", "!2"},
        {"library name in other case", {{CWendal::ALL_LIBRARIES, ""}, {RO, "lib/libqlmdb.so"}}, "r = System::LoadLibrary(L\"QLMDB\");", "!2"},
        {"read grant of a library by its name", {{RO, "lib/libqlmdb.so"}}, "r = System::LoadLibrary(L\"qlmdb\");", "!33"},
        {"read grant of a library by its path", {{RO, "lib/libqlmdb.so"}}, "r = System::LoadLibrary(L\"{root}/lib/libqlmdb.so\");", "!33"},
        {"all files and a read grant of a library", {{CWendal::ALL_FILES_READ_ONLY, ""}, {RO, "lib/libqlmdb.so"}}, "r = System::LoadLibrary(L\"qlmdb\");", "!33"},
        {"other library beside a library entry", {{LIB, "lib/libqlmdb.so"}}, "r = System::LoadLibrary(L\"lmdb\");", "!33"},
        {"copy of a library entry's file", {{LIB, "lib/libqlmdb.so"}}, "r = System::LoadLibrary(L\"{root}/copy/libqlmdb.so\");", "!33"},
        {"link named like a library entry's file", {{LIB, "lib/libqlmdb.so"}}, "r = System::LoadLibrary(L\"{root}/fake/libqlmdb.so\");", "!33"},
        {"steps out of a library entry's folder", {{LIB, "lib/libqlmdb.so"}}, "r = System::LoadLibrary(L\"{root}/lib/../copy/libqlmdb\");", "!33"},
        {"relative path to a library entry's file", {{LIB, "lib/libqlmdb.so"}}, "r = System::LoadLibrary(L\"../lib/libqlmdb\");", "!33"},
        {"granted library the script may rewrite", {{RW, "lib/libqlmdb.so"}}, "r = System::LoadLibrary(L\"qlmdb\");", "!33"},
        {"library entry in a folder the script may write", {{LIB, "rw/libqlmdb.so"}, {RW, "rw"}}, "r = System::LoadLibrary(L\"qlmdb\");", "!33"},
    };
    for (const Case& c : cases) {
        std::string body = c.body;
        // Each pass searches again from the start, which ends because the root's path does not
        // itself contain the placeholder; 6 is the length of "{root}".
        for (size_t at; (at = body.find("{root}")) != std::string::npos;) body.replace(at, 6, tree.root);
        CWendal w;
        Apply(w, tree, c.grants);
        std::string message;
        EXPECT_EQ(RunScript(w, body, &message), c.expected) << c.what << " " << message;
        // The message is checked as well as the number, so a 33 raised for some other reason would
        // not pass as a permission refusal.
        if (c.expected == "!33") {
            EXPECT_NE(message.find("Invalid permission to access"), std::string::npos) << c.what;
        }
    }
    // Nothing was created or truncated by the refused opens; the granted creation happened.
    EXPECT_EQ(ReadAll(tree.Path("granted/data.txt")), "hello");
    // The OPEN_ALWAYS row would have left this file behind if the open had created it before being
    // refused.
    EXPECT_FALSE(Exists(tree.Path("granted/made.txt")));
    EXPECT_EQ(ReadAll(tree.Path("granted/new.txt")), "abc");
}

TEST(SystemFiles, NativesOnAGrantedFile) {
    Tree tree;
    // The rows also fix how the file position moves. A write leaves it after the written bytes, so
    // "abc" followed by a plain ReadFile gives "b:", while asking for 10 bytes there fails with
    // 38. An explicit position overrides it: "XY" written at 2 over "abcdef" gives "abXYef".
    struct Case {
        const char* what;
        std::string body;
        std::string expected;
        // Contents with zero bytes are built with an explicit length, since a plain literal would
        // end at the first zero: the integer 5 is the byte 05 followed by seven zeros. An emptied
        // file cannot be checked through this field.
        std::string file; // content of granted/f.bin afterwards ("" = not checked)
    } cases[] = {
        {"integer as 8 little-endian bytes", "System::WriteFile(h, 5);\nr = System::SetFilePointer(h, 0, System::FILE_END);", "8",
         std::string("\x05\0\0\0\0\0\0\0", 8)},
        {"write at a position", "System::WriteFile(h, \"abcdef\");\nSystem::WriteFile(h, \"XY\", 2);\nr = System::ReadFile(h, 6, 0);", "b:abXYef", "abXYef"},
        {"wide text as UTF-16 bytes", "System::WriteFile(h, L\"hi\");\nr = System::SetFilePointer(h, 0, System::FILE_END);", "4",
         std::string("h\0i\0", 4)},
        {"read all from the current position", "System::WriteFile(h, \"abcdef\");\nSystem::SetFilePointer(h, 2);\nr = System::ReadFile(h);", "b:cdef", ""},
        {"read a count from a position", "System::WriteFile(h, \"abcdef\");\nr = System::ReadFile(h, 3, 1);", "b:bcd", ""},
        {"read at the end is empty", "System::WriteFile(h, \"abc\");\nr = System::ReadFile(h);", "b:", ""},
        {"read a count at the end fails", "System::WriteFile(h, \"abc\");\nr = System::ReadFile(h, 10);", "!38", ""},
        {"read from beyond the end is empty", "System::WriteFile(h, \"abc\");\nSystem::SetFilePointer(h, 10);\nr = System::ReadFile(h);", "b:", ""},
        {"rewind with only the handle", "System::WriteFile(h, \"abc\");\nr = System::SetFilePointer(h);", "0", ""},
        {"end of file cuts", "System::WriteFile(h, \"abcdef\");\nr = System::SetEndOfFile(h, 2);", "2", "ab"},
        {"end of file at the current position", "System::WriteFile(h, \"abcdef\");\nSystem::SetFilePointer(h, 4);\nr = System::SetEndOfFile(h);", "4", "abcd"},
        {"file times", "variable c; variable a; variable m;\nSystem::GetFileTime(h : c, a, m);\nr = m;", "<time>", ""},
        {"structure is no data", "variable s; s[0] = 1;\nSystem::WriteFile(h, s);", "!35", ""},
    };
    for (const Case& c : cases) {
        // Empties what the previous row wrote and also makes the file exist, which the
        // OPEN_EXISTING in the common first line relies on.
        tree.Write("granted/f.bin", "");
        CWendal w;
        Apply(w, tree, {{CWendal::READ_WRITE_LOCATION, "granted"}});
        std::string message;
        const std::string body = "variable h = System::CreateFile(L\"f.bin\", System::OPEN_EXISTING);\n" + c.body;
        std::string got = RunScript(w, body, &message);
        EXPECT_EQ(got, c.expected) << c.what << " " << message;
        if (!c.file.empty()) {
            // The CWendal is still alive here, so the written bytes have to be in the file by the
            // end of the run and not only when the engine is destroyed.
            EXPECT_EQ(ReadAll(tree.Path("granted/f.bin")), c.file) << c.what;
        }
    }
}

TEST(SystemFiles, HandleKindsAreChecked) {
    Tree tree;
    // A library handle given to the file natives: ReadFile answers -1, the others 35.
    struct Case {
        const char* call;
        const char* expected;
    } cases[] = {{"r = System::ReadFile(l);", "!-1"},
                 {"System::WriteFile(l, \"x\");", "!35"},
                 {"r = System::SetFilePointer(l);", "!35"},
                 {"r = System::SetEndOfFile(l, 0);", "!35"},
                 {"variable c; variable a; variable m;\nSystem::GetFileTime(l : c, a, m);", "!35"}};
    for (const Case& c : cases) {
        CWendal w;
        // Both grants are needed for the load to succeed. Should it fail, the result would be 33
        // or 2, which no row expects, so a broken setup cannot look like a checked handle.
        Apply(w, tree, {{CWendal::ALL_LIBRARIES, ""}, {CWendal::READ_ONLY_LOCATION, "lib/libqlmdb.so"}});
        std::string message;
        EXPECT_EQ(RunScript(w, "variable l = System::LoadLibrary(L\"qlmdb\");\n" + std::string(c.call), &message), c.expected)
            << c.call << " " << message;
    }
}

// The count includes the "." and ".." entries and the descriptor opendir itself holds. These are
// the same on each call, so only the difference between two counts has a meaning; -1 means the
// folder could not be opened.
int OpenDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

bool LibraryMapped(const std::string& path) {
    // RTLD_NOLOAD gives a handle only when the library is already in the process and does not load
    // it. That handle adds a reference, so it is closed again; otherwise the check itself would
    // keep the library mapped.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// Files and libraries a script leaves open are closed when the run releases its values.
TEST(SystemFiles, RunReleasesWhatItOpened) {
    Tree tree;
    const std::string library = InstalledLibrary();
    // If the library were already mapped at this point, the later check could not tell a leaked
    // load from an earlier one.
    ASSERT_FALSE(LibraryMapped(library));
    const int before = OpenDescriptors();
    {
        CWendal w;
        Apply(w, tree, {{CWendal::ALL_LIBRARIES, ""}, {CWendal::READ_ONLY_LOCATION, "lib/libqlmdb.so"},
                        {CWendal::READ_WRITE_LOCATION, "granted"}});
        // The second variable takes the value of the first, so release has to cope with two
        // variables holding one open file. The result is a plain number, so no handle leaves the
        // script through r.
        EXPECT_EQ(RunScript(w, "variable a = System::CreateFile(L\"data.txt\");\nvariable b = a;\n"
                               "variable c = System::CreateFile(L\"x.txt\", System::CREATE_ALWAYS);\n"
                               "variable l = System::LoadLibrary(L\"qlmdb\");\nr = 1;"),
                  "1");
        // Checked while the CWendal still exists: the end of the run has to close the files and
        // the library, not the engine's destructor. The count after the block then shows that
        // destroying the engine changes nothing more.
        EXPECT_EQ(OpenDescriptors(), before);
        EXPECT_FALSE(LibraryMapped(library));
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(SystemFiles, TemporaryFolder) {
    const char* saved = std::getenv("TMPDIR");
    // Copied because the pointer from getenv may stop being valid once setenv changes the
    // variable. Later the pointer is only tested for null, and the text is taken from this copy.
    const std::string keep = saved ? saved : "";
    // The expected path ends in exactly one slash: "/var/tmp" gains one and "/srv/" keeps its own.
    // An empty value counts as unset, and both give "/tmp/"; a null entry stands for unset.
    struct Case {
        const char* tmpdir;
        const char* expected;
    } cases[] = {{"/var/tmp", "/var/tmp/"}, {"/srv/", "/srv/"}, {"", "/tmp/"}, {nullptr, "/tmp/"}};
    for (const Case& c : cases) {
        if (c.tmpdir) setenv("TMPDIR", c.tmpdir, 1);
        else unsetenv("TMPDIR");
        CWendal w;
        EXPECT_EQ(RunScript(w, "r = System::GetTempPath();"), c.expected) << (c.tmpdir ? c.tmpdir : "unset");
    }
    // The environment belongs to the whole process, so the first state is restored for the tests
    // that follow, including the case where the variable was not set.
    if (saved) setenv("TMPDIR", keep.c_str(), 1);
    else unsetenv("TMPDIR");
}

// ---- Prompts through the host's message box handler ---------------------------------------

struct Box {
    // Holds the last box shown, the number of boxes so far and the answer to give. Text, caption
    // and style are overwritten by each call, while calls keeps adding up until the Box is
    // replaced.
    std::string text, caption;
    UINT style = 0;
    int calls = 0;
    int answer = IDYES;
};

// The context is the Box given to HandlerScope. The strings are copied into it, so a test can read
// them after the script has ended.
int AnswerBox(void* context, LPCWSTR text, LPCWSTR caption, UINT style) {
    Box* box = static_cast<Box*>(context);
    box->text = Ascii(text);
    box->caption = Ascii(caption);
    box->style = style;
    ++box->calls;
    return box->answer;
}

// The Box has to outlive the scope, so it is declared first. The destructor clears the handler and
// does not bring back an earlier one, so scopes must not be nested.
struct HandlerScope {
    explicit HandlerScope(Box* box) { SetMessageBoxHandler(AnswerBox, box); }
    ~HandlerScope() { SetMessageBoxHandler(nullptr, nullptr); }
};

TEST(SystemPrompts, OnlyThroughTheHostHandler) {
    Tree tree;
    const std::string file = tree.Path("outside/secret.txt");
    const std::string body = OpenAndRead(file, "System::OPEN_EXISTING + System::READ_ONLY");
    // Compared as a whole, so any change to the engine's wording, the path or the line ends shows
    // up here.
    const std::string fileText = "Current Executing Wendal wishes to access file:-\r\n" + file +
                                 "\r\nTo you wish to allow this security exception?";
    struct Case {
        const char* what;
        bool prompts, handler;
        int answer;
        std::string expected;
        // The number of boxes separates a refusal given by the user from one made without asking:
        // both end in 33, but the last two rows must show no box.
        int calls;
    } cases[] = {
        {"Yes opens", true, true, IDYES, "b:secret", 1},
        {"No refuses", true, true, IDNO, "!33", 1},
        {"Cancel refuses", true, true, IDCANCEL, "!33", 1},
        {"no handler, no prompt", true, false, IDYES, "!33", 0},
        {"prompts not allowed", false, true, IDYES, "!33", 0},
    };
    for (const Case& c : cases) {
        Box box;
        box.answer = c.answer;
        // Held by pointer because some rows run without a handler. It is declared after the Box
        // and therefore destroyed before it, so the handler is gone before the Box it points to.
        std::unique_ptr<HandlerScope> scope(c.handler ? new HandlerScope(&box) : nullptr);
        CWendal w;
        // No file is granted in this test, so the answer to the prompt alone decides whether the
        // open succeeds.
        w.SetParameter(CWendal::SECURITY_PROMPTS, c.prompts ? 1 : 0, nullptr, nullptr);
        EXPECT_EQ(RunScript(w, body), c.expected) << c.what;
        EXPECT_EQ(box.calls, c.calls) << c.what;
        if (c.calls) {
            EXPECT_EQ(box.text, fileText);
            EXPECT_EQ(box.caption, "Wendal Security Warning");
            EXPECT_EQ(box.style, MB_SYSTEMMODAL | MB_ICONERROR | MB_YESNOCANCEL);
        }
    }
    // A library the host consented to loads without asking, whatever the prompt would answer;
    // the prompt asks for any other name, and a library approved there still has to come from
    // a file entry that names it.  A read grant of a library file is no consent: the prompt asks.
    Box box;
    // With No as the answer, an unwanted prompt would turn the load of the consented library into
    // a refusal as well as raise the count.
    box.answer = IDNO;
    HandlerScope scope(&box);
    CWendal w;
    Apply(w, tree, {{CWendal::SECURITY_PROMPTS, ""}, {CWendal::LIBRARY_LOCATION, "lib/libqlmdb.so"}});
    EXPECT_EQ(RunScript(w, "r = System::LoadLibrary(L\"qlmdb\");"), "<handle>");
    EXPECT_EQ(box.calls, 0);
    box.answer = IDYES;
    EXPECT_EQ(RunScript(w, "r = System::LoadLibrary(L\"m\");"), "!2");
    // The script asks for "m" and the box shows it with the extension added, "m.so"; the dot after
    // it ends the sentence.
    EXPECT_EQ(box.text, "Current executing Wendal wishes to load library:-\r\nm.so.\r\nDo you wish to allow this security exception?");
    box.answer = IDNO;
    // The same engine asks again although the name was approved just before: an approval covers
    // one load and is not remembered, which the count of 2 confirms.
    EXPECT_EQ(RunScript(w, "r = System::LoadLibrary(L\"m\");"), "!33");
    EXPECT_EQ(box.calls, 2);
    // The libraries it needs are loaded (the host holds them), so the prompt names the library
    // alone.
    void* needed = dlopen("libpthread.so.0", RTLD_NOW);
    ASSERT_NE(needed, nullptr) << dlerror();
    // A second engine, so the LIBRARY_LOCATION consent given to the first does not apply. The Box
    // is shared, and its count goes on from 2 to 3 and then 4.
    CWendal r;
    Apply(r, tree, {{CWendal::SECURITY_PROMPTS, ""}, {CWendal::READ_ONLY_LOCATION, "lib/libqlmdb.so"}});
    EXPECT_EQ(RunScript(r, "r = System::LoadLibrary(L\"qlmdb\");"), "!33");
    EXPECT_EQ(box.calls, 3);
    EXPECT_EQ(box.text, "Current executing Wendal wishes to load library:-\r\nqlmdb.so.\r\nDo you wish to allow this security exception?");
    box.answer = IDYES;
    // The prompt supplies the consent and the read entry supplies the file, so this load succeeds
    // where the approved "m" above ended in 2.
    EXPECT_EQ(RunScript(r, "r = System::LoadLibrary(L\"qlmdb\");"), "<handle>");
    EXPECT_EQ(box.calls, 4);
    dlclose(needed);
}

// A box needs both the permission and a handler. The test goes through a handler without
// permission, then both together, then permission without a handler; the inner block ends before
// the last step so that its scope removes the handler.
TEST(SystemPrompts, MessageBox) {
    std::string message;
    {
        CWendal w;
        Box box;
        HandlerScope scope(&box);
        EXPECT_EQ(RunScript(w, "r = System::MessageBox(L\"hello\");", &message), "!33");
        EXPECT_EQ(message, "33:Invalid permission to access \"System::MessageBox\".");
        EXPECT_EQ(box.calls, 0);
        w.SetParameter(CWendal::SECURITY_PROMPTS, 1, nullptr, nullptr);
        box.answer = IDOK;
        // The script receives the handler's answer as a number: IDOK arrives as 1 and, below, IDNO
        // as 7.
        EXPECT_EQ(RunScript(w, "r = System::MessageBox(L\"hello\");"), "1");
        EXPECT_EQ(box.text, "hello");
        EXPECT_EQ(box.caption, "");
        // This is the style used when the script gives none. A style given as the third argument
        // goes through unchanged, as the 4 below shows.
        EXPECT_EQ(box.style, 0x2040u);
        box.answer = IDNO;
        EXPECT_EQ(RunScript(w, "r = System::MessageBox(L\"q\", L\"Title\", 4);"), "7");
        EXPECT_EQ(box.caption, "Title");
        EXPECT_EQ(box.style, 4u);
    }
    CWendal w; // prompts allowed, but no handler: nothing can be shown
    w.SetParameter(CWendal::SECURITY_PROMPTS, 1, nullptr, nullptr);
    EXPECT_EQ(RunScript(w, "r = System::MessageBox(L\"hello\");", &message), "!33");
}

// ---- Event log on syslog --------------------------------------------------------------------

struct Record {
    int priority;
    std::string source, text;
};
// The syslog hook is a plain function without a context argument, so the records have to be kept
// in a global; the test clears it before use.
std::vector<Record> g_records;

void CatchSyslog(int priority, const char* source, const char* text) {
    g_records.push_back({priority, source, text});
}

TEST(SystemEvents, ReachSyslog) {
    g_records.clear();
    platform_test::SetSyslogHook(CatchSyslog);
    CWendal w;
    std::string message;
    // Without a type an event is logged at LOG_INFO, while EVENTLOG_SUCCESS maps to LOG_NOTICE.
    // The "%s %n" in the second event has to arrive as written, which shows that the text is
    // handled as data and not as a format string.
    EXPECT_EQ(RunScript(w, "System::ReportEvent(L\"started\");\nSystem::ReportEvent(L\"broken %s %n\", System::EVENTLOG_ERROR);\n"
                     "System::ReportEvent(L\"careful\", System::EVENTLOG_WARNING);\nSystem::ReportEvent(L\"done\", System::EVENTLOG_SUCCESS);",
                  &message),
              "<none>")
        << message;
    // An unknown event type is refused with 87 and must not reach syslog; the count of exactly 4
    // records below covers that too.
    EXPECT_EQ(RunScript(w, "System::ReportEvent(L\"odd\", 3);", &message), "!87");
    EXPECT_NE(message.find("Windows Event Log"), std::string::npos) << message;
    // Removed before the ASSERT, which leaves the test at once on failure and would otherwise keep
    // the hook installed for later tests.
    platform_test::SetSyslogHook(nullptr);
    // This has to stop the test when the count differs, because the loop below reads four records
    // by index.
    ASSERT_EQ(g_records.size(), 4u);
    const Record expected[] = {{LOG_USER | LOG_INFO, "Wendal", "started"},
                               {LOG_USER | LOG_ERR, "Wendal", "broken %s %n"},
                               {LOG_USER | LOG_WARNING, "Wendal", "careful"},
                               {LOG_USER | LOG_NOTICE, "Wendal", "done"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g_records[i].priority, expected[i].priority) << i;
        EXPECT_EQ(g_records[i].source, expected[i].source) << i;
        EXPECT_EQ(g_records[i].text, expected[i].text) << i;
    }
}

} // namespace
