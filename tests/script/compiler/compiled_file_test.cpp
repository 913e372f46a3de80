// The compiled-script file: its bytes (golden files, byte for byte except the compressed
// stream, which is compared after inflating), renumbering and pools, the viewer's reading of
// what was written, and failed writes that keep the previous file.
#include "compile_support.h"
#include "cwd_bytes.h"
#include "cwd_viewer.h"
#include "script/compiler/compiled_file.h"
#include "script/compiler/declarations.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/source.h"
#include "script/value/diagnostics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace compile_test;
using Bytes = std::vector<uint8_t>;

class Folder {
public:
    Folder() {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("quarn-cwd-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::filesystem::path Path(const std::string& name) const { return path_ / name; }
    std::u16string Wide(const std::string& name) const {
        const std::string s = Path(name).string();
        return std::u16string(s.begin(), s.end());
    }
    Bytes Read(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
        return names;
    }

private:
    std::filesystem::path path_;
};

using Script = SourceScript;

uint32_t U32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint64_t U64(const Bytes& b, size_t at) {
    return U32(b, at) | static_cast<uint64_t>(U32(b, at + 4)) << 32;
}

// The expected files.
struct Out : CwdBytes<Out> {
    Out& Head(uint64_t length, char tag) { return U64(length).U8(uint8_t(tag)).Zeros(7); }
    Out& Header(uint32_t flags, uint32_t resources, uint32_t types, uint64_t version, uint64_t end) {
        return Raw("cwdX").U16(1).U16(0).U16(1).U16(11).U32(flags).U32(resources).U32(types).U64(version).U64(end);
    }
};

Bytes Write(ScriptEngine* engine, const Folder& folder, const std::string& name = "out.cwd") {
    EXPECT_EQ(WriteCompiledFile(engine, folder.Wide(name).c_str()), 0u) << Narrow(ErrorText(*engine));
    return folder.Read(name);
}

// The file with its "O" section's stream replaced by the inflated pool, and the lengths that
// follow from the stream's length set to 0.
Bytes Inflated(const Bytes& file) {
    for (size_t at = 40; at + 16 <= file.size();) {
        const uint64_t length = U64(file, at);
        if (length == 0) break;
        if (file[at + 8] == 'O') {
            const uint64_t poolLength = U64(file, at + 16);
            Bytes pool(static_cast<size_t>(poolLength) + 16);
            long long produced = 0;
            EXPECT_EQ(CPackwell::ExtractBuffer(file.data() + at + 24, static_cast<long long>(file.size() - at - 24),
                                               pool.data(), static_cast<long long>(pool.size()), &produced),
                      0u);
            EXPECT_EQ(static_cast<uint64_t>(produced), poolLength);
            Bytes out(file.begin(), file.begin() + static_cast<long>(at) + 24);
            out.insert(out.end(), pool.begin(), pool.begin() + produced);
            std::fill(out.begin() + 32, out.begin() + 40, 0); // the end offset
            std::fill(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at) + 8, 0);
            return out;
        }
        at += static_cast<size_t>(length);
    }
    return file;
}

std::vector<std::string> Lines(const cwd_viewer::Listing& listing) {
    std::vector<std::string> lines;
    for (const auto& l : listing.lines) lines.push_back(std::string(2 * l.depth, ' ') + Narrow(l.text));
    return lines;
}

TEST(CompiledFile, NothingCompiledIsTheHeaderAlone) {
    Folder folder;
    ScriptEngine engine;
    const Bytes file = Write(&engine, folder);
    EXPECT_EQ(file, Out().Header(0, 0, 0, 0, 40).bytes);
    const auto listing = cwd_viewer::Read(file);
    EXPECT_EQ(listing.error, "");
    EXPECT_EQ(Lines(listing), (std::vector<std::string>{"#wendal 1.11 (x64) compatible", "#version 0"}));
}

// One public global method without parameters, comment or literals: one "M" record whose name
// is the first W string, the owner 0 numbered as the first type, and the W section last with
// its padding left out.
TEST(CompiledFile, OneGlobalMethodGolden) {
    Folder folder;
    Script script;
    ASSERT_EQ(script.Compile(u"public f() { }"), 0u);
    const Bytes expected = Out()
                               .Header(0, 1, 1, 0, 40 + 56 + 20)
                               .U64(56).U8('M').U8(0).U16(SIGNATURE_PUBLIC | SIGNATURE_STATIC).U16(0).U16(0).U16(0)
                               .U16(0).U32(COMPILED_FILE_FIRST_TYPE_NUMBER).U32(0).U32(0).U64(0).U64(0).U64(~0ull)
                               .Head(20, 'W').Wide(u"f")
                               .bytes;
    const Bytes file = Write(&script.engine, folder);
    EXPECT_EQ(file, expected);
    EXPECT_EQ(file.size(), 40u + 56 + 16 + 4);
}

// Types, members, constants with comments, literals of the three pools, a constant in code, a
// call, host methods with kept names and defaults, nested types and the script version.
const char16_t* RICH_SOURCE = u"#version 1.2\n"
                              u"// the base\n"
                              u"public variable Base { Integer count; }\n"
                              u"// a shape\n"
                              u"public variable Shape extends Base {\n"
                              u"  public constant SIDES = 4; // how many\n"
                              u"  public constant NAME = \"square\";\n"
                              u"  constant HIDDEN = 7;\n"
                              u"  public constant RATIO = 1.5;\n"
                              u"  WString label;\n"
                              u"  public variable Corner { Integer x; }\n"
                              u"  Shape::Corner first;\n"
                              u"  // area of it\n"
                              u"  public area(Integer scale : Integer result) { result = Shape::SIDES; g(\"x\"); }\n"
                              u"}\n"
                              u"variable Hidden { }\n"
                              u"g(AString a) { a = \"x\"; a = L\"w\"; a = Bx0102; a = \"square\"; }\n";

// RICH_SOURCE written, with the compressed stream inflated and the two lengths that follow
// from the stream's length (the header's end offset, the "O" section's length) set to 0.
const char* const RICH_GOLDEN =
    "637764580100000001000b00000000000d00000006000000000000000200010000000000000000002801000000000000"
    "4e0000000000000056000000000000200000000000000000010000000000000000000000000000000000000000000000"
    "560000000100002000000000020000000300000000000000ffffffffffffffffffffffffffffffff5600000002000020"
    "000000200400000005000000000000000a00000000000000180000000000000056000000030000200000000006000000"
    "07000000000000001600000000000000ffffffffffffffff430700000000000002000020080000003200000000000000"
    "ffffffffffffffff0000000000000000430200000000000002000020090000003c000000000000002e00000000000000"
    "04000000000000005600000003000020000000000600000007000000000000001600000000000000ffffffffffffffff"
    "54000000000000004d000000000000000000000000000020010000000000000007000000000000000000000000000000"
    "00000000000000008e000000000000200b000000000000000200000000000000feffff3f50000000000000004d000000"
    "00000000000000000000002000000000000000000600000000000000000000000000000000000000000000008d000000"
    "02000000feffffff02000000480000000000000068000000000000004d00000000000000000000000200002005000000"
    "000000000c00000000000000000000000000000000000000000000008e000000020000200b0000000000000004000000"
    "00000000feffff3f0c000000000000000100000000000000feffff3f9c000000000000004d0000000000000000000000"
    "0200002004000000000000001900000000000000000000000000000000000000000000000b0000000000000002000000"
    "00000000feffff3f8d00000005000000feffffff0200000054000000000000008d00000003000020feffffff02000000"
    "60000000000000000b000000000000000900000000000000feffffff0200000060000000000000005400000000000000"
    "4d0000000000000000000000030000200700000000000000070000000000000000000000000000000000000000000000"
    "8e000000030000200b000000000000000a00000000000000feffff3f50000000000000004d0000000000000000000000"
    "0300002006000000000000000600000000000000000000000000000000000000000000008d00000002000000feffffff"
    "020000006c0000000000000084000000000000004d0001000100010001000000020000200a000000030000000f000000"
    "00000000700000000000000046000000000000000200000002000000ffffffffffffffff310000000200004009000000"
    "4000000001000000020000402d00000002000040070000000000000001000000000000000c0000000100000002000040"
    "54000000000000004d000000000000000000000001000020030000000000000007000000000000000000000000000000"
    "00000000000000008e000000010000200b000000000000000e00000000000000feffff3fac000000000000004d000a00"
    "0100000001000000040000200b000000020000001c000000000000000000000000000000000000000000000004000000"
    "2d0000000100004007000000000000004000000000000000010000402e000000010000407a0000000000000040000000"
    "00000000010000402f0000000100004000000000000000004000000000000000010000402d0000000100004000000000"
    "0000000040000000000000000100004050000000000000004d0001000200000002000000050000200c00000002000000"
    "00000000000000007e00000000000000ffffffffffffffff050000000200008062000000000000006c00000000000000"
    "1c0000000000000041000000000000007371756172650078000000009c00000000000000570000000000000042006100"
    "730065000000530068006100700065000000530068006100700065003a003a0043006f0072006e006500720000004e00"
    "41004d004500000053004900440045005300000063006f0075006e00740000006c006100620065006c00000066006900"
    "72007300740000007800000061007200650061000000770000005200650070006f007200740000001800000000000000"
    "4200000000000000060000000102000000000000000000004f0000000000000078000000000000002f002f0020007400"
    "680065002000620061007300650000002f002f002000610020007300680061007000650000002f002f00200068006f00"
    "770020006d0061006e00790000002f002f002000610072006500610020006f0066002000690074000000740065007800"
    "740000006c006500760065006c000000";

Bytes FromHex(const char* hex) {
    Bytes out;
    for (; hex[0] && hex[1]; hex += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex, 2), nullptr, 16)));
    return out;
}

TEST(CompiledFile, RichScriptGoldenAndViewer) {
    Folder folder;
    Script script;
    ASSERT_EQ(script.Compile(RICH_SOURCE), 0u) << Narrow(ErrorText(script.engine));
    int host = 0;
    ASSERT_EQ(AddHostMethod(&script.engine, true, u"public Tools::Report(WString text, Integer level = 3)", &host),
              0u);
    const Bytes file = Write(&script.engine, folder);
    const Bytes inflated = Inflated(file);
    // The header: version 1.2, the counts, the end offset (a multiple of 4, the file up to 3 less).
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "cwdX");
    EXPECT_EQ(U64(file, 24), uint64_t{1} << 48 | uint64_t{2} << 32);
    EXPECT_EQ(U64(file, 32) % 4, 0u);
    EXPECT_LE(U64(file, 32) - file.size(), 3u);
    EXPECT_EQ(U64(file, 32), (file.size() + 3) & ~size_t{3});

    const auto listing = cwd_viewer::Read(file);
    EXPECT_EQ(listing.error, "");
    // Shape::Corner is listed twice under Shape: once among Shape's members and once under its
    // full name (the first record takes the member section); constants in name order.
    const std::vector<std::string> expected = {
        "#wendal 1.11 (x64) compatible",
        "#version 1.2",
        "public variable Base",
        "  // the base",
        "  Integer count;",
        "public variable Shape extends Base",
        "  // a shape",
        "  public variable Corner",
        "    Integer x;",
        "  public variable Corner",
        "  public constant NAME",
        "  public constant SIDES",
        "    // how many",
        "  WString label;",
        "  Shape::Corner first;",
        "  public area(Integer: Integer);",
        "    // area of it",
    };
    EXPECT_EQ(Lines(listing), expected);
    EXPECT_EQ(inflated, FromHex(RICH_GOLDEN));
}

} // namespace

namespace {

// Renumbering and pools: numbers in the order met (a type's own number, its base, initialiser
// and constructor), constants left out by kind or state, equal literals sharing an offset, the
// callee's engine id kept in a call while its record carries its resource number, and the type
// words of DECLARE and CONSTRUCT_THIS renumbered.
TEST(CompiledFile, RenumberingAndPools) {
    Folder folder;
    Script script;
    ASSERT_EQ(script.Compile(u"public variable K {\n"
                             u"  public constant D = 1.5;\n"
                             u"  public constant B = TRUE;\n"
                             u"  constant N = 2;\n"
                             u"  public constant I = 5;\n"
                             u"  K inner;\n"
                             u"}\n"
                             u"public callee() { }\n"
                             u"public caller() { variable a = \"t\"; variable b = \"t\"; callee(); }\n"),
              0u)
        << Narrow(ErrorText(script.engine));
    const DefinedVariableResource* k = static_cast<DefinedVariableResource*>(FindName(script.engine.names, u"K"));
    const Bytes file = Write(&script.engine, folder);
    // "N": the head, K's record and the one constant that is public and of a recorded kind.
    ASSERT_EQ(file[40 + 8], 'N');
    ASSERT_EQ(U64(file, 40), 16u + 2 * 40);
    const size_t type = 40 + 16, constant = type + 40;
    EXPECT_EQ(file[type], 'V');
    EXPECT_EQ(U32(file, type + 4), COMPILED_FILE_FIRST_TYPE_NUMBER);
    EXPECT_EQ(U32(file, type + 8), 0u);                     // no base
    EXPECT_EQ(U32(file, type + 12), 0u);                    // the initialiser: resource number 0
    EXPECT_EQ(U32(file, type + 16), 1u);                    // the constructor: 1
    EXPECT_EQ(U64(file, type + 24), 0u);                    // "K" is the first W string
    EXPECT_EQ(U64(file, type + 32), ~0ull);                 // no comment
    EXPECT_EQ(file[constant], 'C');
    EXPECT_EQ(file[constant + 1], CONSTANT_INT32);
    EXPECT_EQ(U32(file, constant + 8), COMPILED_FILE_FIRST_TYPE_NUMBER); // owner K
    EXPECT_EQ(U32(file, constant + 12), 2u);
    EXPECT_EQ(U64(file, constant + 16), 4u); // after "K\0"
    EXPECT_EQ(U64(file, constant + 32), 5u);
    // "M" records in resource-id order: K's constructor (id 1), initialiser (2), callee, caller.
    std::vector<size_t> records;
    for (size_t at = constant + 40; file[at + 8] == 'M'; at += static_cast<size_t>(U64(file, at))) records.push_back(at);
    ASSERT_EQ(records.size(), 4u);
    const size_t ctor = records[0], init = records[1], callee = records[2], caller = records[3];
    EXPECT_EQ(U32(file, ctor + 24), 1u);
    EXPECT_EQ(U32(file, ctor + 56), OP_CONSTRUCT_THIS);
    EXPECT_EQ(U32(file, ctor + 60), COMPILED_FILE_FIRST_TYPE_NUMBER); // the type word, renumbered
    EXPECT_EQ(U32(file, init + 24), 0u);
    EXPECT_EQ(U32(file, init + 56), OP_DECLARE);
    EXPECT_EQ(U32(file, init + 60), COMPILED_FILE_FIRST_TYPE_NUMBER);
    EXPECT_EQ(U32(file, ctor + 56 + 4 * 4), k->initializerId); // the initialiser call keeps the engine id
    const MethodResource* calleeMethod = static_cast<MethodResource*>(FindName(script.engine.names, u"callee"));
    EXPECT_EQ(U32(file, callee + 24), 3u);
    EXPECT_NE(calleeMethod->Id(), 3u);
    // In the caller's code: two SET_ASTRING of "t" with one A offset, and the call of callee by id.
    const size_t code = caller + 56;
    const size_t words = static_cast<size_t>(U64(file, caller + 32));
    std::vector<uint64_t> literals;
    bool call = false;
    for (size_t i = 0; i < words; ++i) {
        const uint32_t w = U32(file, code + 4 * i);
        if (w == OP_SET_ASTRING && i + 3 < words) literals.push_back(U64(file, code + 4 * (i + 2)));
        if (w == OP_CALL && U32(file, code + 4 * (i + 2)) == calleeMethod->Id()) call = true;
    }
    ASSERT_EQ(literals.size(), 2u);
    EXPECT_EQ(literals[0], literals[1]);
    EXPECT_TRUE(call);
}

// The System namespace, when imported, takes the first type number; a flag whose namespace is
// missing is error 42 and leaves no file.
TEST(CompiledFile, NamespacesTakeTheFirstTypeNumbers) {
    Folder folder;
    {
        Script script;
        int host = 0;
        ASSERT_EQ(AddHostMethod(&script.engine, true, u"static System::Log(WString s)", &host), 0u);
        ASSERT_EQ(script.Compile(u"public variable Z { }"), 0u);
        script.engine.namespaceFlags = NAMESPACE_SYSTEM;
        const Bytes file = Write(&script.engine, folder);
        EXPECT_EQ(U32(file, 12), NAMESPACE_SYSTEM);
        ASSERT_EQ(file[40 + 8], 'N');
        EXPECT_EQ(U32(file, 40 + 16 + 4), COMPILED_FILE_FIRST_TYPE_NUMBER + 1); // Z comes after System
    }
    Script script;
    script.engine.namespaceFlags = NAMESPACE_MATH;
    EXPECT_EQ(WriteCompiledFile(&script.engine, folder.Wide("math.cwd").c_str()), 42u);
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"out.cwd"});
}

// A failed write leaves the previous file as it was and no temporary file behind.
TEST(CompiledFile, FailedWritesKeepThePreviousFile) {
    Folder folder;
    Script script;
    ASSERT_EQ(script.Compile(u"public f() { variable a = 1; }"), 0u);
    const Bytes good = Write(&script.engine, folder, "keep.cwd");
    ASSERT_FALSE(good.empty());
    // A code word that is no instruction: error 21, with the word in the message.
    MethodResource* f = static_cast<MethodResource*>(FindName(script.engine.names, u"f"));
    const uint32_t saved = f->signatures->code[0];
    f->signatures->code[0] = 250;
    EXPECT_EQ(WriteCompiledFile(&script.engine, folder.Wide("keep.cwd").c_str()), 21u);
    EXPECT_NE(Narrow(ErrorText(script.engine)).find("fa"), std::string::npos) << Narrow(ErrorText(script.engine));
    f->signatures->code[0] = saved;
    EXPECT_EQ(folder.Read("keep.cwd"), good);
    // A path whose folder does not exist, and a path that names a folder.
    EXPECT_EQ(WriteCompiledFile(&script.engine, folder.Wide("missing/x.cwd").c_str()), 3u);
    std::filesystem::create_directory(folder.Path("dir.cwd"));
    EXPECT_NE(WriteCompiledFile(&script.engine, folder.Wide("dir.cwd").c_str()), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(folder.Path("dir.cwd")));
    std::vector<std::string> names = folder.Names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dir.cwd", "keep.cwd"}));
    // Writing again replaces the file.
    ASSERT_EQ(script.Compile(u"public g() { }"), 0u);
    EXPECT_NE(Write(&script.engine, folder, "keep.cwd"), good);
}

} // namespace

namespace {

TEST(CompiledFile, ViewerHeaderLinesOfOtherFiles) {
    Folder folder;
    Script script;
    ASSERT_EQ(script.Compile(u"public variable T { Integer a; }"), 0u);
    Bytes file = Write(&script.engine, folder);
    Bytes truncated(file.begin(), file.end() - 4);
    auto listing = cwd_viewer::Read(truncated);
    EXPECT_EQ(listing.error, "Incomplete file");
    EXPECT_EQ(Lines(listing), (std::vector<std::string>{"#wendal 1.11 (x64) compatible", "#version 0"}));
    file[3] = 'x';
    listing = cwd_viewer::Read(file);
    EXPECT_EQ(listing.error, "");
    EXPECT_EQ(Lines(listing), (std::vector<std::string>{"#wendal 1.11 (x86) incompatible", "#version 0",
                                                        "public variable T", "  Integer a;"}));
}

} // namespace
