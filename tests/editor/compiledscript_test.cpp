// The compiled-script viewer's reader: a script compiled by the engine and written to ".cwd"
// read back as a golden tree; a crafted file with nesting by name, unnamed base chains with a
// cycle, flagged type words, hidden and listed methods, defaults and texts out of their pools;
// damaged files (truncated, other versions, bad sections, an impossible expansion).
#include "editor/core/compiledscript.h"
#include "packwell.h"
#include "script/compiler/cwd_bytes.h"
#include "wendal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Passing Out to its own base lets the inherited writers return Out&, so Section can be chained
// with them.
struct Out : CwdBytes<Out> {
    // Appends a UTF-16 string with its terminator; returns its offset.
    int64_t Pooled(const std::u16string& s) {
        // The offset is taken before writing, in bytes from the start of the pool: "A" is at 0
        // and, with its terminator, fills 4 bytes, so the next string is at 4.
        const int64_t at = static_cast<int64_t>(bytes.size());
        Wide(s);
        return at;
    }
    Out& Section(char tag, const Bytes& content) {
        // The stored length covers the 16-byte head, the content and the padding to a multiple of
        // 4. A content of 5 bytes gives 21, rounded up to 24, with 3 zeros at the end.
        size_t length = (16 + content.size() + 3) & ~size_t{3};
        U64(length).U8(uint8_t(tag)).Zeros(7);
        bytes.insert(bytes.end(), content.begin(), content.end());
        return Zeros(length - 16 - content.size());
    }
};

const uint64_t ENGINE = 0x0001000B00050000ull; // language 1.11
// The first type id of the crafted file; its other types are T + 1 to T + 5. Small numbers in the
// type words below, such as 2 for Integer, are built-in types.
const uint32_t T = 0x20000000u;

std::string Text(const Bytes& file, uint64_t engine = ENGINE) {
    return CompiledScriptTreeText(ReadCompiledScript(file.data(), file.size(), engine));
}

Bytes Method(uint16_t flags, uint32_t owner, uint32_t body, int64_t name, int64_t text,
             const std::vector<uint32_t>& inputs, const std::vector<uint32_t>& outputs,
             const std::vector<int64_t>& names, const std::vector<uint32_t>& code) {
    Out m;
    // The length is not known yet, so 8 zero bytes hold its place until the record is complete.
    m.U64(0).U8('M').U8(0).U16(flags).U16(uint16_t(inputs.size())).U16(uint16_t(outputs.size())).U16(0).U16(0);
    // The code's size is counted in 32-bit words, not in bytes.
    m.U32(owner).U32(body).U32(0).U64(code.size()).U64(uint64_t(name)).U64(uint64_t(text));
    for (uint32_t w : inputs) m.U32(w);
    for (uint32_t w : outputs) m.U32(w);
    // One name offset for each input, with -1 for an input that has no name.
    for (int64_t n : names) m.U64(uint64_t(n));
    for (uint32_t w : code) m.U32(w);
    uint64_t length = m.bytes.size();
    // Fills in the length with the lowest byte first, the order in which the reader expects it.
    for (int i = 0; i < 8; ++i) m.bytes[i] = uint8_t(length >> (8 * i));
    return m.bytes;
}

// The crafted file of CompiledScriptTest.CraftedFile.
Bytes Crafted(uint64_t expandedDeclared = 0) {
    // Three pools: w for the names of types, methods and variables, o for comments and parameter
    // names, and a for the narrow default text. Offsets into one mean nothing in another.
    Out w, o, a;
    int64_t nA = w.Pooled(u"A"), nB = w.Pooled(u"A::B"), nC = w.Pooled(u"A::B::C"), nm = w.Pooled(u"m"),
            nn = w.Pooled(u"n"), nK = w.Pooled(u"K");
    int64_t tA = o.Pooled(u"// about A"), pa = o.Pooled(u"a"), pc = o.Pooled(u"c"), tm = o.Pooled(u"does m"),
            tK = o.Pooled(u"the K");
    int64_t hi = static_cast<int64_t>(a.bytes.size());
    // The count of 3 takes in the terminating zero.
    a.Raw(std::string("hi", 3));
    Out n;
    auto type = [&](char kind, uint32_t id, uint32_t base, uint32_t body, int64_t name, int64_t text) {
        // A type record is 4 + 5 * 4 + 2 * 8 = 40 bytes. The constants and the unknown record
        // below are padded to the same 40, so that the records stay in step.
        n.U8(uint8_t(kind)).Zeros(3).U32(id).U32(base).U32(body).U32(0).U32(0).U64(uint64_t(name)).U64(uint64_t(text));
    };
    type('V', T, 0, 100, nA, tA);
    n.U8('C').U8(1).Zeros(6).U32(T).U32(7).U64(uint64_t(nK)).U64(uint64_t(tK)).U64(5);
    n.U8('C').U8(1).Zeros(6).U32(T + 77).U32(8).U64(uint64_t(nK)).U64(uint64_t(tK)).U64(5); // no owner: dropped
    type('V', T + 1, 0, 101, nB, -1);
    // The name nests C under A::B. Its text offset lies outside the pool, so C is listed without a
    // comment, and its unnamed base is not shown as "extends".
    type('N', T + 2, T + 3, 102, nC, 99999);
    type('V', T + 3, T + 4, 103, -1, -1);
    type('V', T + 4, T + 3, 104, -1, -1); // a cycle of unnamed bases
    type('V', T + 5, T, 105, 5000, -1);   // a name outside the pool
    n.U8('Z').Zeros(39);                  // an unknown record
    Out file;
    // The head is 40 bytes. The last 8, from offset 32, hold the total size and stay zero until
    // the file is complete.
    file.Raw("cwdX").U16(1).U16(0).U16(1).U16(11).U32(0).U32(0).U32(0).U64(0x0001000200030004ull).U64(0);
    file.Section('N', n.bytes);
    // Body 103 belongs to T + 3, the unnamed base of C, so the variable declared in this code
    // appears under C as "A::B n;". The high bit of its type word is a flag and not part of the
    // id.
    Bytes own = Method(0, T + 3, 103, -1, -1, {}, {}, {}, {7, 141, (T + 1) | 0x80000000u, 0, 0, uint32_t(nn), 0, 9});
    // The second input has one more flag bit than the others and is listed as a reference. The
    // code gives the first two inputs their defaults, 42 and the text at hi, and the third has
    // none.
    Bytes m = Method(0x19, T + 2, 200, nm, tm, {2 | 0x80000000u, 5 | 0xC0000000u, 1 | 0x80000000u}, {14},
                     {pa, -1, pc}, {52, 0, 42, 58, 1, uint32_t(hi), 0, 51, 7, 1});
    Bytes hidden = Method(0x02, T + 2, 201, nn, -1, {}, {}, {}, {});
    // The name lies outside the pool, so the method is listed as <method>. The hidden one above
    // does not appear in the tree.
    Bytes unnamed = Method(0x01, T + 2, 202, 9999, -1, {2 | 0x80000000u}, {}, {-1}, {0});
    for (const Bytes* s : {&own, &m, &hidden, &unnamed}) {
        file.bytes.insert(file.bytes.end(), s->begin(), s->end());
        while (file.bytes.size() % 4) file.U8(0);
    }
    // The pools come after the records and methods that point into them, so offsets can be
    // resolved only once the later sections have been found.
    file.Section('A', a.bytes).Section('W', w.bytes).Section('B', {1, 2, 3, 4});
    Bytes compressed(o.bytes.size() + 64);
    long long length = 0;
    EXPECT_EQ(CPackwell::CompressBuffer(o.bytes.data(), static_cast<long long>(o.bytes.size()), compressed.data(),
                                        static_cast<long long>(compressed.size()), &length, false),
              0u);
    // The buffer was made larger than the input because compressing so little text may not shrink
    // it. Only the bytes really produced are kept.
    compressed.resize(static_cast<size_t>(length));
    Out pool;
    // The pool starts with its expanded size. A nonzero argument puts a false size here, and 0
    // means the true one.
    pool.U64(expandedDeclared ? expandedDeclared : o.bytes.size());
    pool.bytes.insert(pool.bytes.end(), compressed.begin(), compressed.end());
    file.Section('O', pool.bytes);
    // The total counts the last section's padding. The loop below may then drop up to three zero
    // bytes, and the reader must still accept the file.
    uint64_t total = file.bytes.size();
    for (int i = 0; i < 8; ++i) file.bytes[32 + i] = uint8_t(total >> (8 * i));
    while (file.bytes.size() > total - 3 && file.bytes.back() == 0) file.bytes.pop_back(); // unwritten padding
    return file.bytes;
}

const char* const CRAFTED_TREE = "#wendal 1.11 (x64) compatible\n"
                                 "#version 1.2.3.4\n"
                                 "public variable A\n"
                                 "  // about A\n"
                                 "  public variable B\n"
                                 "    public native C\n"
                                 "      A::B n;\n"
                                 "      static m(Integer a = 42, WString & = \"hi\", Boolean c: Structure);\n"
                                 "        does m\n"
                                 "      public <method>(Integer = null);\n"
                                 "  public constant K\n"
                                 "    the K\n"
                                 "public variable <unknown> extends A\n";

TEST(CompiledScriptTest, CraftedFile) {
    EXPECT_EQ(Text(Crafted()), CRAFTED_TREE);
    // An expansion the compressed bytes cannot give: no texts, nothing else changes.
    std::string withoutTexts = Text(Crafted(1ull << 40));
    EXPECT_EQ(withoutTexts.find("about A"), std::string::npos);
    // Parameter names live in the same pool as the comments, so "a" and "c" are gone too. The
    // method's name and the default "hi" come from other pools and stay.
    EXPECT_NE(withoutTexts.find("static m(Integer = 42, WString & = \"hi\", Boolean: Structure);"), std::string::npos)
        << withoutTexts;
    // An older engine, or the 32-bit form of the magic, is "incompatible".
    EXPECT_EQ(Text(Crafted(), 0x0001000A00000000ull).substr(0, 32), "#wendal 1.11 (x64) incompatible\n");
    Bytes x86 = Crafted();
    // The fourth byte of the magic tells the two forms apart, 'X' for x64 and 'x' for x86.
    x86[3] = 'x';
    EXPECT_EQ(Text(x86).substr(0, 32), "#wendal 1.11 (x86) incompatible\n");
}

TEST(CompiledScriptTest, DamagedFiles) {
    const Bytes good = Crafted();
    const std::string head = "#wendal 1.11 (x64) compatible\n#version 1.2.3.4\n";
    // Truncated by a word, a byte, or to the header: both header lines, then the error.
    for (size_t cut : {size_t{4}, size_t{5}, good.size() - 40}) {
        Bytes truncated(good.begin(), good.end() - static_cast<long>(cut));
        EXPECT_EQ(Text(truncated), head + "! Incomplete file\n") << cut;
    }
    // One byte short of the 40-byte head, so not even the header lines can be given.
    EXPECT_EQ(Text(Bytes(good.begin(), good.begin() + 39)), "! Incomplete file\n");
    Bytes longer = good;
    // Extra bytes after the declared total are refused just like missing ones.
    longer.insert(longer.end(), 8, 0);
    EXPECT_EQ(Text(longer), head + "! Incomplete file\n");
    Bytes huge = good;
    huge[39] = 0x7F; // a total far beyond the file
    EXPECT_EQ(Text(huge), head + "! Incomplete file\n");
    // One byte of the magic, then the low bytes of the first two 16-bit fields after it.
    for (size_t at : {size_t{0}, size_t{4}, size_t{6}}) {
        Bytes other = good;
        other[at] ^= 0x20;
        EXPECT_NE(Text(other).find("! Bad file version\n"), std::string::npos) << at;
    }
    // A first section shorter than its head, or running past the data: nothing after the header.
    for (uint8_t length : {uint8_t{0}, uint8_t{15}}) {
        Bytes bad = good;
        // The first section's length starts at byte 40, right after the head. A length of 0 would
        // never move the reader forward, and 15 is one less than a section's own head.
        std::fill(bad.begin() + 40, bad.begin() + 48, 0);
        bad[40] = length;
        EXPECT_EQ(Text(bad), head) << int(length);
    }
    Bytes past = good;
    // The seventh byte of that length adds 2 to the power of 48, far past the end of the data.
    past[46] = 1;
    EXPECT_EQ(Text(past), head);
}

// A file written by the engine itself, read back as the viewer lists it.
TEST(CompiledScriptTest, EngineFileGoldenTree) {
    const char16_t* source = u"#version 1.2\n"
                             u"// the base\n"
                             u"public variable Base { Integer count; }\n"
                             u"// a shape\n"
                             u"public variable Shape extends Base {\n"
                             u"  public constant SIDES = 4; // how many\n"
                             u"  public constant NAME = \"square\";\n"
                             u"  constant HIDDEN = 7;\n"
                             u"  WString label;\n"
                             u"  public variable Corner { Integer x; }\n"
                             u"  Shape::Corner first;\n"
                             u"  // area of it\n"
                             u"  public area(Integer scale, Integer& count, Integer step = 3, AString unit = \"cm\","
                             u" Boolean exact = TRUE, variable extra = null : Integer result) {"
                             u" result = Shape::SIDES; }\n"
                             u"  public static make(: Shape made) { }\n"
                             u"  hidden() { }\n"
                             u"}\n"
                             u"variable Hidden { }\n";
    CWendal engine;
    ASSERT_EQ(engine.SetParameter(CWendal::COMPILE_SOURCE, 0, source, nullptr), 0u);
    // The process id in the name keeps test runs at the same time from sharing a file.
    const std::string path = std::filesystem::temp_directory_path() / ("qrn-cwd-" + std::to_string(getpid()) + ".cwd");
    const std::u16string widePath(path.begin(), path.end());
    ASSERT_EQ(engine.SetParameter(CWendal::WRITE_COMPILED_FILE, 0, widePath.c_str(), nullptr), 0u);
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The bytes are in memory by now, so the file is removed before the comparison and a mismatch
    // leaves nothing behind.
    std::remove(path.c_str());
    // The items without "public", HIDDEN, hidden() and Hidden, are left out, yet plain variables
    // such as label are listed. Constants come in name order without their values, and the
    // parameters of area lose their names but keep their defaults.
    EXPECT_EQ(Text(file, CWendal::Version()), "#wendal 1.11 (x64) compatible\n"
                                              "#version 1.2\n"
                                              "public variable Base\n"
                                              "  // the base\n"
                                              "  Integer count;\n"
                                              "public variable Shape extends Base\n"
                                              "  // a shape\n"
                                              "  public variable Corner\n"
                                              "    Integer x;\n"
                                              "  public variable Corner\n"
                                              "  public constant NAME\n"
                                              "  public constant SIDES\n"
                                              "    // how many\n"
                                              "  WString label;\n"
                                              "  Shape::Corner first;\n"
                                              "  public area(Integer, Integer &, Integer = 3, AString = \"cm\", "
                                              "Boolean = true, variable = null: Integer);\n"
                                              "    // area of it\n"
                                              "  public static make(: Shape);\n");
}

} // namespace
