// Source loading: encodings, the compile queue with includes and include folders, versions,
// directive errors with their line and character, and paths an #include may not use.
#include "compile_support.h"
#include "script/compiler/report.h"
#include "script/compiler/source.h"
#include "script/value/diagnostics.h"
#include "script/value/scanner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace compile_test;

// Each byte becomes one UTF-16 unit without decoding, so this suits ASCII text only.
std::u16string U16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// A temporary folder with an inc subfolder that lives as long as the object. Declare it in the
// test that needs it; its files disappear when the object goes out of scope.
class Folder {
public:
    Folder() {
        static int counter = 0;
        // The process id separates test processes running at once, and the counter separates
        // folders within one process. Leftovers under the same name are removed first.
        path_ = std::filesystem::temp_directory_path() /
                ("quarn-source-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_ / "inc");
    }
    ~Folder() {
        // The overload with an error code reports failure without throwing, which matters because
        // an exception leaving a destructor ends the program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    void Write(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before a compile opens it. A name may start with inc/ to reach the
        // subfolder.
        std::ofstream(path_ / name, std::ios::binary) << bytes;
    }
    std::u16string Path(const std::string& name) const { return U16((path_ / name).string()); }
    // A folder text as the host gives it: ending in the separator (the platform layer's is '/').
    std::u16string FolderText(const std::string& name) const { return U16((path_ / name).string() + "/"); }

private:
    std::filesystem::path path_;
};

std::string Utf16Bytes(const std::u16string& text, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t c : text) {
        const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
        // Building the pair from two characters keeps zero bytes, which ASCII text has in each
        // unit. For U+20AC this appends 20 AC in big-endian order and AC 20 in little-endian
        // order.
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

bool Has(const ScriptEngine& engine, const char16_t* name) {
    return FindName(engine.names, name) != nullptr;
}

// The closing full stop is part of the match: without it, a search for char = 4 would also accept
// char = 40.
std::string Where(int line, int column) {
    return "line = " + std::to_string(line) + ", char = " + std::to_string(column) + ".";
}

// The same source in every encoding: a method compiles, and an error after a non-ASCII comment
// is placed by line and character of the decoded text.
TEST(SourceLoading, EncodingsDecodeToTheSameText) {
    const std::u16string text = u"// caf\u00E9 \u20AC\r\nfirst() { }\r\n  #bogus\r\n";
    const std::string utf8 = "// caf\xC3\xA9 \xE2\x82\xAC\r\nfirst() { }\r\n  #bogus\r\n";
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"le.wd", Utf16Bytes(text, false)},
        {"be.wd", Utf16Bytes(text, true)},
        {"bom8.wd", "\xEF\xBB\xBF" + utf8},
        {"plain8.wd", utf8},
    };
    Folder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder.Write(c.name, c.bytes);
        ScriptEngine engine;
        uint32_t flags = DIRECTIVE_VERSION_PENDING;
        EXPECT_EQ(CompileSourceFile(&engine, folder.Path(c.name).c_str(), nullptr, &flags), SCRIPT_ILLEGAL_TOKEN);
        // The method stands before the bad directive and stays registered although the compile as
        // a whole fails.
        EXPECT_TRUE(Has(engine, u"first"));
        const std::string message = Narrow(ErrorText(engine));
        EXPECT_NE(message.find("Illegal Token \"bogus\""), std::string::npos) << message;
        EXPECT_NE(message.find(Where(3, 4)), std::string::npos) << message;
    }
}

// main includes a.wd (beside it) and b.wd (an include folder); a.wd includes itself and b.wd
// in other letter case, b.wd includes a.wd again.  Every file compiles once, in queue order.
TEST(SourceLoading, IncludesNestAndCyclesCompileOnce) {
    Folder folder;
    folder.Write("main.wd", "#include \"a.wd\"\n#include \"b.wd\" 1.2\nmainMethod() { }\n");
    // By the time this file is compiled, both names are already queued by main.wd. The
    // self-include adds nothing, and B.WD matches b.wd and raises its requested version from 1.2
    // to 1.5.
    folder.Write("a.wd", "#include \"a.wd\"\n#include \"B.WD\" 1.5\naMethod() { }\n");
    folder.Write("inc/b.wd", "#include \"A.wd\"\n#version 1.7\nbMethod() { }\n");
    ScriptEngine engine;
    // b.wd exists only in inc, so this folder has to be registered before the compile starts or
    // the include would not be found.
    ASSERT_EQ(AddEngineParameter(&engine, PARAMETER_INCLUDE_FOLDER, folder.FolderText("inc").c_str(), 0), 0u);
    const std::u16string main = folder.Path("main.wd");
    uint32_t flags = DIRECTIVE_VERSION_PENDING;
    ASSERT_EQ(CompileSourceFile(&engine, main.c_str(), nullptr, &flags), 0u) << Narrow(ErrorText(engine));
    for (const char16_t* name : {u"mainMethod", u"aMethod", u"bMethod"}) EXPECT_TRUE(Has(engine, name));
    std::vector<std::u16string> queue;
    std::vector<uint64_t> requested, declared;
    for (EngineParameter* e = engine.parameters; e; e = e->next)
        if (e->id == PARAMETER_SOURCE_FILE) {
            // An entry keeps the spelling of the include that queued it, so the expected list has
            // b.wd and not B.WD. The main file appears with its full path.
            queue.push_back(e->text);
            requested.push_back(e->requestedVersion);
            declared.push_back(e->declaredVersion);
        }
    const uint64_t v12 = ReadVersion(u"1.2", u"1.2" + 3), v15 = ReadVersion(u"1.5", u"1.5" + 3);
    EXPECT_EQ(queue, (std::vector<std::u16string>{main, u"a.wd", u"b.wd"}));
    EXPECT_EQ(requested, (std::vector<uint64_t>{0, 0, v15}));
    // b's #version was the first of the call: it became the main file's declared version.
    EXPECT_EQ(declared[0], ReadVersion(u"1.7", u"1.7" + 3));
    // Versions are recorded on the main file of the call only.
    EXPECT_EQ(declared[1], 0u);
    // The major number sits in bits 48 to 63 and the minor number in bits 32 to 47, so 1.2 reads
    // as 0x0001000200000000.
    EXPECT_EQ(v12, uint64_t{1} << 48 | uint64_t{2} << 32);
    // The same name again, in other letter case, does nothing.
    std::u16string upper = main;
    // The whole path is changed, folders included. On a case-sensitive file system no such file
    // exists, so the 0 returned below means that the queued name was recognised before any attempt
    // to open the file.
    for (auto& c : upper)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    flags = DIRECTIVE_VERSION_PENDING;
    EXPECT_EQ(CompileSourceFile(&engine, upper.c_str(), nullptr, &flags), 0u);
    ASSERT_NE(FindEngineParameter(&engine, PARAMETER_SCRIPT_VERSION), nullptr);
}

TEST(SourceLoading, MissingFilesAndForbiddenPaths) {
    Folder folder;
    folder.Write("main.wd", "#include \"nothere.wd\"\nf() { }\n");
    // After C++ unescaping, the script holds two backslashes, and the expected message shows both
    // of them too.
    folder.Write("up.wd", "f() { }\n#include \"..\\\\secret.wd\"\n");
    folder.Write("abs.wd", "#include \"/etc/passwd\"\n");
    // A forbidden path gives the same code and wording as a missing file, so a script cannot tell
    // them apart. For absent.wd only the end of the name is compared, because the folder in front
    // of it differs on each run.
    const struct {
        const char* file;
        uint32_t code;
        const char* text;
    } cases[] = {
        {"absent.wd", 2, "absent.wd\""},
        {"main.wd", 2, "The system cannot find file \"nothere.wd\"."},
        {"up.wd", 2, "The system cannot find file \"..\\\\secret.wd\"."},
        {"abs.wd", 2, "The system cannot find file \"/etc/passwd\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ScriptEngine engine;
        uint32_t flags = DIRECTIVE_VERSION_PENDING;
        EXPECT_EQ(CompileSourceFile(&engine, folder.Path(c.file).c_str(), nullptr, &flags), c.code);
        const std::string message = Narrow(ErrorText(engine));
        EXPECT_NE(message.find(c.text), std::string::npos) << message;
    }
}

// An include never opens a file on a kernel file system, however the host's grants reach it:
// an include folder on /proc, an include folder through a link into /proc, a folder link or a
// permitted file linked into /proc.  Each gives the "not found" of a file the script may not read.
TEST(SourceLoading, IncludesNeverOpenKernelFiles) {
    Folder folder;
    std::filesystem::create_directories(std::filesystem::path(Narrow(folder.Path("granted"))));
    // On Linux /proc/self/environ really exists, so a "not found" in these cases comes from the
    // refusal and not from a missing target.
    std::filesystem::create_directory_symlink("/proc/self", Narrow(folder.Path("granted/self")));
    std::filesystem::create_directory_symlink("/proc/self", Narrow(folder.Path("proclink")));
    std::filesystem::create_symlink("/proc/self/environ", Narrow(folder.Path("granted/environ.wd")));
    folder.Write("main.wd", "#include \"environ\"\nf() { }\n");
    folder.Write("nested.wd", "#include \"self/environ\"\nf() { }\n");
    folder.Write("file.wd", "#include \"environ.wd\"\nf() { }\n");
    const struct {
        const char* file;
        int id;
        std::u16string grant;
        const char* text;
    } cases[] = {
        {"main.wd", PARAMETER_INCLUDE_FOLDER, u"/proc/self/", "The system cannot find file \"environ\"."},
        {"main.wd", PARAMETER_INCLUDE_FOLDER, folder.FolderText("proclink"),
         "The system cannot find file \"environ\"."},
        {"main.wd", PARAMETER_PERMITTED_FOLDER, u"/proc/self/", "The system cannot find file \"environ\"."},
        {"nested.wd", PARAMETER_INCLUDE_FOLDER, folder.FolderText("granted"),
         "The system cannot find file \"self/environ\"."},
        {"file.wd", PARAMETER_PERMITTED_FILE, folder.Path("granted/environ.wd"),
         "The system cannot find file \"environ.wd\"."},
    };
    for (const auto& c : cases) {
        // main.wd is used by three of the cases, so the trace adds the grant to show which one
        // failed.
        SCOPED_TRACE(std::string(c.file) + " " + Narrow(c.grant));
        ScriptEngine engine;
        // The grant is in place before the compile, so each case starts with the host having
        // allowed the folder or file that leads into /proc.
        ASSERT_EQ(AddEngineParameter(&engine, c.id, c.grant.c_str(), 0), 0u);
        uint32_t flags = DIRECTIVE_VERSION_PENDING;
        EXPECT_EQ(CompileSourceFile(&engine, folder.Path(c.file).c_str(), nullptr, &flags), 2u);
        const std::string message = Narrow(ErrorText(engine));
        EXPECT_NE(message.find(c.text), std::string::npos) << message;
    }
}

// Directives of a source text (no main file): the code and where the error is placed.
TEST(SourceLoading, DirectiveErrorsAndVersions) {
    const struct {
        const char* source;
        uint32_t code;
        int line, column;
        const char* text;
    } cases[] = {
        {"#bogus\n", SCRIPT_ILLEGAL_TOKEN, 1, 2, "\"bogus\""},
        {"#wendal 1.11\n#wendal 1\nf() { }\n", 0, 0, 0, ""},
        {"f() { }\n #wendal 1.12\n", SCRIPT_VERSION_NOT_MET, 2, 3, "wendal 1.12"},
        {"#wendal\n 2.0\n", SCRIPT_VERSION_NOT_MET, 1, 2, "wendal"},
        {"#version 1.2", SCAN_END_OF_TEXT, 1, 10, ""},
        {"#wendal 1", SCAN_END_OF_TEXT, 1, 9, ""},
        {"#include \"x.wd\" 9.9", 0, 0, 0, ""},
        {"#include \"x.wd\" 1.2\n#include \"X.wd\" 1.5\n#include \"x.wd\"   2.0\n", SCRIPT_VERSION_NOT_MET, 3, 19,
         "v2.0.0.0, found v0.0.0.0"},
        {"#include \"x.wd\"\n#include x.wd\n", SCAN_NO_STRING, 0, 0, ""},
        {"#include \"a\\\\..\\\\..\\\\x.wd\"\n", 0, 0, 0, ""}, // queued; refused when it is opened
        {"public\n", SCAN_END_OF_TEXT, 1, 7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        ScriptEngine engine;
        const std::u16string text = U16(c.source);
        // No file is opened here to supply a name, so the test sets one for the messages.
        engine.sourceName = u"Source String";
        uint32_t flags = DIRECTIVE_VERSION_PENDING;
        // The source is passed as a start and an end pointer into text, which must stay alive
        // during the call. Includes are only queued at this point, which is why rows naming files
        // that do not exist can return 0.
        EXPECT_EQ(CompileSource(&engine, text.c_str(), text.c_str() + text.size(), nullptr, &flags), c.code);
        if (!c.code) continue;
        const std::string message = Narrow(ErrorText(engine));
        EXPECT_NE(message.find(c.text), std::string::npos) << message;
        if (c.line) {
            EXPECT_NE(message.find(Where(c.line, c.column)), std::string::npos) << message;
        }
    }
}

TEST(SourceLoading, OnlyTheFirstVersionDirectiveCounts) {
    ScriptEngine engine;
    const std::u16string text = u"#version 2.1\n#version 3.0\n#include \"lib.wd\" 1.5\n";
    uint32_t flags = DIRECTIVE_VERSION_PENDING;
    ASSERT_EQ(CompileSource(&engine, text.c_str(), text.c_str() + text.size(), nullptr, &flags), 0u);
    // The first #version clears the pending flag, and with it cleared the second one is passed
    // over: the stored version is 2.1, not 3.0.
    EXPECT_EQ(flags, 0u);
    const EngineParameter* version = FindEngineParameter(&engine, PARAMETER_SCRIPT_VERSION);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(static_cast<uint64_t>(version->integer), uint64_t{2} << 48 | uint64_t{1} << 32);
    // The queued file declares a version below the one requested of it.
    Folder folder;
    // The include was queued before this file or its folder existed. That works because the name
    // is looked up only when the queued entry is compiled.
    folder.Write("inc/lib.wd", "#version 1.2\nlibMethod() { }\n");
    ASSERT_EQ(AddEngineParameter(&engine, PARAMETER_INCLUDE_FOLDER, folder.FolderText("inc").c_str(), 0), 0u);
    // Source files share one list with the other engine parameters, so the loop skips entries
    // until it meets the first source file.
    EngineParameter* lib = engine.parameters;
    while (lib && lib->id != PARAMETER_SOURCE_FILE) lib = lib->next;
    ASSERT_NE(lib, nullptr);
    // The flag must be set again for the new call; left at 0, the #version in lib.wd would be
    // ignored and there would be nothing to compare with the request.
    flags = DIRECTIVE_VERSION_PENDING;
    // With no path given, the queued entry itself is compiled and acts as the main file, so its
    // #version is recorded on it. The include asked for 1.5 and the file declares 1.2: the same
    // major number, but the minor is too low.
    EXPECT_EQ(CompileSourceFile(&engine, nullptr, lib, &flags), SCRIPT_VERSION_NOT_MET) << Narrow(ErrorText(engine));
    const std::string message = Narrow(ErrorText(engine));
    EXPECT_NE(message.find("v1.5.0.0, found v1.2.0.0"), std::string::npos) << message;
    EXPECT_NE(message.find("lib.wd"), std::string::npos) << message;
    EXPECT_EQ(lib->declaredVersion, ReadVersion(u"1.2", u"1.2" + 3));
}

TEST(SourceLoading, ReadVersionSplitsAtNonDigits) {
    // Up to four numbers fill 16-bit fields from the top, and missing ones stay 0. A leading
    // letter is skipped, a fifth number is dropped, and a number too large keeps its low 16 bits:
    // 65537 is 0x10001 and becomes 1.
    const struct {
        const char16_t* text;
        uint64_t version;
    } cases[] = {
        {u"1.2.3.4", 0x0001000200030004ull}, {u"v7", 0x0007000000000000ull},
        {u"1.2.3.4.5", 0x0001000200030004ull}, {u"65537.1", 0x0001000100000000ull},
        {u"", 0},
    };
    for (const auto& c : cases) {
        // The end pointer is exclusive and stops on the terminator; for the empty text it equals
        // the start, and the version is 0.
        const char16_t* end = c.text;
        while (*end) ++end;
        EXPECT_EQ(ReadVersion(c.text, end), c.version) << Narrow(c.text);
    }
    // The required version comes first and the one found second. 2.2 is at least 1.5, yet the same
    // pair is not compatible, so being high enough does not suffice when the major numbers differ.
    EXPECT_TRUE(VersionAtLeast(0x0001000500000000ull, 0x0002000200000000ull));
    EXPECT_FALSE(VersionsCompatible(0x0001000500000000ull, 0x0002000200000000ull));
}

} // namespace
