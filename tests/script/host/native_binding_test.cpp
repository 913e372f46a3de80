// Native binding: Itanium names checked against the fixture library's symbol table, the call
// matrix (register and stack patterns, widths, out parameters, structures, defaults) through
// scripts, the engine and archive libraries driven from scripts end to end, and the refusals.
#include "host_run.h"
#include "script/host/native_binding.h"

#include "platform/library.h"
#include "script/compiler/header_decl.h"
#include "packwell.h"
#include "quarnix.h"
#include "wendal.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using hostrun::Ascii;
using hostrun::ErrorOf;
using hostrun::FixtureName;
using hostrun::Wide;

// An engine that may bind libraries from the folders of the given files and has compiled the
// given headers.
struct Binder {
    CWendal w;
    explicit Binder(std::vector<const char*> headers, std::vector<const char*> libraries = {}) {
        EXPECT_EQ(w.SetParameter(CWendal::ALL_LIBRARIES, 1, nullptr, nullptr), 0u);
        for (const char* library : libraries)
            EXPECT_EQ(w.SetParameter(CWendal::READ_ONLY_LOCATION, 0, Wide(library).c_str(), nullptr), 0u)
                << ErrorOf(w, true);
        for (const char* header : headers)
            EXPECT_EQ(w.SetParameter(CWendal::COMPILE_FILE, 0, Wide(header).c_str(), nullptr), 0u) << ErrorOf(w, true);
    }
    // Compiles the source and runs main(: r); "" or the failure.
    std::string Run(const std::u16string& source, TVariable* r) {
        if (uint32_t status = w.SetParameter(CWendal::COMPILE_SOURCE, 0, source.c_str(), nullptr))
            return "!compile " + std::to_string(status) + ":" + ErrorOf(w, true);
        if (uint32_t status = w.ExecuteStaticMethod(nullptr, nullptr, 0, r, 1, nullptr))
            return "!" + std::to_string(status) + ":" + ErrorOf(w, true);
        return "";
    }
};

// "System::LinkSymbol(lib, "C::m");" for each member.
std::u16string Links(const std::string& cls, const std::vector<std::string>& members) {
    std::string out;
    for (const std::string& m : members) out += "  System::LinkSymbol(lib, \"" + cls + "::" + m + "\");\n";
    return Wide(out);
}

const std::vector<std::string> kGaugeMembers = {
    "Gauge",      "~Gauge",      "Integers",     "Characters", "Floating",  "Nothing", "Reading",  "Twice",
    "Nested",     "Repeated",    "Deep",         "operator[]", "operator=", "OneDouble", "FiveIntegers",
    "Interleaved", "Many",       "Scale",        "OutText",    "OutBytes",  "MinusOne", "Large",    "OneAndHalf",
    "Longer",     "Narrow",      "Byte",         "Flag",       "Choose",    "Name",    "NameBytes", "Fill",
    "SumPair",    "MakePair",    "Defaults"};

} // namespace

// ---- Names --------------------------------------------------------------------------------

TEST(NativeNames, ItaniumNamesOfTheFixtureAreItsExports) {
    Binder b({QUARN_NATIVE_FIXTURE_HEADER});
    HostEngine* engine = HostEngineOf(&b.w);
    void* fixture = dlopen(QUARN_NATIVE_FIXTURE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(fixture) << dlerror();
    auto* gauge = static_cast<DefinedVariableResource*>(FindName(engine->names, u"Gauge"));
    ASSERT_TRUE(gauge);
    // Every overload of every member: one of its names is exported.
    int signatures = 0;
    for (const std::string& member : kGaugeMembers) {
        ScriptResource* r = FindName(gauge->members, Wide(member).c_str());
        ASSERT_TRUE(r) << member;
        for (MethodSignature* s = static_cast<MethodResource*>(r)->signatures; s; s = s->next, ++signatures) {
            std::vector<std::string> names;
            ASSERT_TRUE(ComposeNativeNames(engine, s, "Gauge", member, &names)) << member;
            bool found = false;
            for (const std::string& name : names) found |= dlsym(fixture, name.c_str()) != nullptr;
            EXPECT_TRUE(found) << member << ": " << names[0];
        }
    }
    EXPECT_EQ(signatures, 36);
    // The forms themselves: builtin codes, const, constructors, destructors, nested types and
    // substitutions.
    struct Case {
        const char* member;
        int overload;
        const char* name;
    } cases[] = {
        {"Gauge", 0, "_ZN5GaugeC1Ev"},
        {"Gauge", 1, "_ZN5GaugeC1Eid"},
        {"Gauge", 2, "_ZN5GaugeC1EOS_"},
        {"~Gauge", 0, "_ZN5GaugeD1Ev"},
        {"Integers", 0, "_ZN5Gauge8IntegersEijstxy"},
        {"Characters", 0, "_ZN5Gauge10CharactersEchawDsb"},
        {"Floating", 0, "_ZN5Gauge8FloatingEfde"},
        {"Reading", 0, "_ZNK5Gauge7ReadingEv"},
        {"Twice", 0, "_ZN5Gauge5TwiceEx"},
        {"Nested", 0, "_ZN5Gauge6NestedEPNS_5PointENS_4KindERKS0_"},
        {"Repeated", 0, "_ZN5Gauge8RepeatedEPKDsS1_PNS_5PointES3_PS_RKS_"},
        {"Deep", 0, "_ZN5Gauge4DeepEPPKDsPPcPPvPPS_S2_"},
        {"operator[]", 0, "_ZN5GaugeixEi"},
        {"operator=", 0, "_ZN5GaugeaSERKS_"},
        {"SumPair", 0, "_ZN5Gauge7SumPairE4Pair5Mixed"},
    };
    for (const Case& c : cases) {
        auto* method = static_cast<MethodResource*>(FindName(gauge->members, Wide(c.member).c_str()));
        MethodSignature* s = method->signatures;
        for (int i = 0; i < c.overload; ++i) s = s->next;
        std::vector<std::string> names;
        ASSERT_TRUE(ComposeNativeNames(engine, s, "Gauge", c.member, &names));
        EXPECT_NE(std::find(names.begin(), names.end(), c.name), names.end()) << c.member << ": " << names[0];
        EXPECT_TRUE(dlsym(fixture, c.name)) << c.name;
    }
    dlclose(fixture);
}

// ---- Calls --------------------------------------------------------------------------------

TEST(NativeCalls, CallMatrix) {
    Binder b({QUARN_NATIVE_FIXTURE_HEADER}, {QUARN_NATIVE_FIXTURE});
    const std::u16string source =
        u"main(: variable r) {\n"
        u"  variable lib;\n"
        u"  System::LoadLibrary(\"" + Wide(FixtureName()) + u"\" : lib);\n" +
        Links("Gauge", kGaugeMembers) +
        u"  Gauge g(3, 2.0);\n"
        u"  g.OneDouble(1.5 : r.oneDouble);\n"
        u"  Gauge::FiveIntegers(1, 2, 3, 4, 5 : r.five);\n"
        u"  Gauge::Interleaved(1.5, 2, 3.25, 4, 0.5 : r.interleaved);\n"
        u"  Gauge::Many(1, 2.0, 3, 4.0, 5, 6.0, 7, 8.0, 9, 10.0, 11, 12.0, 13, 14.0, 15.5, 16 : r.many);\n"
        u"  variable d = 1.25; variable n = 4; variable none;\n"
        u"  Gauge::Scale(d, n); r.scaled = d; r.counted = n;\n"
        u"  Gauge::Scale(none, n); r.none = none;\n"
        u"  variable t; Gauge::OutText(t, false); r.text = t;\n"
        u"  variable u = 5; Gauge::OutText(u, true); r.empty = u;\n"
        u"  variable bytes; Gauge::OutBytes(bytes); r.bytes = bytes;\n"
        u"  Gauge::MinusOne(: r.minusOne); Gauge::Large(: r.large); Gauge::OneAndHalf(: r.oneAndHalf);\n"
        u"  Gauge::Longer(1.25 : r.longer); Gauge::Narrow(70000 : r.narrow); Gauge::Byte(300 : r.byte);\n"
        u"  Gauge::Flag(7 : r.flag); Gauge::Choose(1 : r.choose);\n"
        u"  Gauge::Name(: r.name); Gauge::NameBytes(: r.nameBytes);\n"
        u"  g.Integers(-1, 4000000000, -3, 65535, -5, 6 : r.integers);\n"
        u"  g.Characters(1, 255, -2, 3, 4, true : r.characters);\n"
        u"  g.Floating(0.5, 0.25, 2.0 : r.floating);\n"
        u"  g.Reading(: r.reading); g.Nothing(); g.Nothing(); r.calls = g.calls;\n"
        u"  Gauge::Point p; p.x = 1; p.extra = \"kept\";\n"
        u"  Gauge::Fill(p : r.filled); r.p = p;\n"
        u"  Gauge::Point q; q.x = 5; p.x = 2;\n"
        u"  g.Nested(p, Gauge::LARGE, q : r.nested); r.px = p.x;\n"
        u"  Pair pr; pr.first = 1; pr.second = 2; Mixed m; m.ratio = 3.5; m.count = 10;\n"
        u"  Gauge::SumPair(pr, m : r.sumPair); Gauge::MakePair(4, 5 : r.pair);\n"
        u"  Gauge::Defaults(1 : r.default2); Gauge::Defaults(1, 2 : r.default1); Gauge::Defaults(1, 2, 1.0 : r.default0);\n"
        u"}\n";
    TVariable r;
    ASSERT_EQ(b.Run(source, &r), "");
    auto number = [&r](const char16_t* label) { return r[label].Decimal(0); };
    auto integer = [&r](const char16_t* label) { return r[label].Integer(0); };
    auto text = [&r](const char16_t* label) { return Ascii(r[label].WString(0u)); };
    EXPECT_EQ(number(u"oneDouble"), 3.0);
    EXPECT_EQ(integer(u"five"), 54321);
    EXPECT_EQ(number(u"interleaved"), 1.5 + 20 + 325 + 4000 + 5000);
    EXPECT_EQ(integer(u"many"), 1 + 3 + 5 + 7 + 9 + 11 + 13 + 16 + 2 + 4 + 6 + 8 + 10 + 12 + 14 + 15); // 15.5 -> sum 136.5
    EXPECT_EQ(number(u"scaled"), 2.5);
    EXPECT_EQ(integer(u"counted"), 5);
    EXPECT_EQ(r[u"none"].type, TVariable::DECIMAL);
    EXPECT_EQ(r[u"text"].type, TVariable::WSTRING);
    EXPECT_EQ(text(u"text"), "abc");
    EXPECT_EQ(r[u"empty"].type, TVariable::WSTRING);
    EXPECT_EQ(text(u"empty"), "");
    EXPECT_EQ(r[u"bytes"].type, TVariable::ASTRING);
    EXPECT_EQ(text(u"bytes"), "bytes");
    EXPECT_EQ(integer(u"minusOne"), -1);
    EXPECT_EQ(integer(u"large"), 4000000000LL);
    EXPECT_EQ(number(u"oneAndHalf"), 1.5);
    EXPECT_EQ(number(u"longer"), 2.5);
    EXPECT_EQ(integer(u"narrow"), static_cast<short>(70000));
    EXPECT_EQ(integer(u"byte"), 44);
    EXPECT_EQ(integer(u"flag"), 1);
    EXPECT_EQ(integer(u"choose"), 2);
    EXPECT_EQ(text(u"name"), "gauge");
    EXPECT_EQ(text(u"nameBytes"), "gauge8");
    EXPECT_EQ(integer(u"integers"), -1 + 4000000000LL - 3 + 65535 - 5 + 6);
    EXPECT_EQ(integer(u"characters"), 1 + 255 - 2 + 3 + 4 + 1000);
    EXPECT_EQ(number(u"floating"), 2.75);
    EXPECT_EQ(integer(u"reading"), 3);
    EXPECT_EQ(integer(u"calls"), 3);
    EXPECT_EQ(integer(u"filled"), 1);
    TVariable& p = r[u"p"];
    EXPECT_EQ(p[u"x"].Integer(0), 11);
    EXPECT_EQ(p[u"y"].Integer(0), -22);
    EXPECT_EQ(p[u"z"].Integer(0), -3);
    EXPECT_EQ(p[u"on"].type, TVariable::BOOLEAN);
    EXPECT_EQ(p[u"tag"].type, TVariable::POINTER);
    EXPECT_EQ(Ascii(p[u"extra"].WString(0u)), "kept");
    EXPECT_EQ(integer(u"nested"), 207);
    EXPECT_EQ(integer(u"px"), 7);
    EXPECT_EQ(integer(u"sumPair"), 16);
    EXPECT_EQ(r[u"pair"][u"first"].Integer(0), 4);
    EXPECT_EQ(r[u"pair"][u"second"].Integer(0), 5);
    EXPECT_EQ(integer(u"default2"), 175);
    EXPECT_EQ(integer(u"default1"), 125);
    EXPECT_EQ(integer(u"default0"), 122);
}

// A destructor runs when the last value of the class goes, also after the script released the
// library (the bindings keep it mapped); any other call then fails instead of jumping.
TEST(NativeCalls, ReleasedLibraryInvalidatesItsMembers) {
    Binder b({QUARN_NATIVE_FIXTURE_HEADER}, {QUARN_NATIVE_FIXTURE});
    void* fixture = dlopen(QUARN_NATIVE_FIXTURE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(fixture);
    int* destroyed = static_cast<int*>(dlsym(fixture, "gaugesDestroyed"));
    ASSERT_TRUE(destroyed);
    const int before = *destroyed;
    const std::u16string source =
        u"main(: variable r) {\n"
        u"  variable lib;\n"
        u"  System::LoadLibrary(\"" + Wide(FixtureName()) + u"\" : lib);\n" +
        Links("Gauge", {"Gauge", "~Gauge", "Twice"}) +
        u"  Gauge g; Gauge::Twice(21 : r.before);\n"
        u"  lib = 0;\n"
        u"  Gauge::Twice(21 : r.after);\n"
        u"}\n";
    TVariable r;
    const std::string result = b.Run(source, &r);
    EXPECT_NE(result.find("!35:35:"), std::string::npos) << result;
    EXPECT_NE(result.find("no longer loaded"), std::string::npos) << result;
    EXPECT_EQ(*destroyed, before + 1);
    // Bound again through a new load, the member works again.
    const std::u16string again =
        u"again(: variable r) {\n"
        u"  variable lib;\n"
        u"  System::LoadLibrary(\"" + Wide(FixtureName()) + u"\" : lib);\n" +
        Links("Gauge", {"Twice"}) + u"  Gauge::Twice(21 : r);\n}\n";
    ASSERT_EQ(b.w.SetParameter(CWendal::COMPILE_SOURCE, 0, again.c_str(), nullptr), 0u) << ErrorOf(b.w, true);
    ASSERT_EQ(b.w.ExecuteStaticMethod(u"again", nullptr, 0, &r, 1, nullptr), 0u) << ErrorOf(b.w, true);
    EXPECT_EQ(r.Integer(0), 42);
    dlclose(fixture);
}

TEST(NativeCalls, Refusals) {
    struct Case {
        const char* body;
        bool grant;
        const char* expected; // the start of "status:code:message"; empty for success
    } cases[] = {
        // A read grant of the library file is no consent to run it.
        {"  System::LoadLibrary(\"FIXTURE\" : lib);\n", false, "!33:33:Invalid permission to access \"FIXTURE\""},
        {"  System::LoadLibrary(\"nothing_here\" : lib);\n", false, "!33:33:Invalid permission to access \"nothing_here\""},
        {"  System::LoadLibrary(\"FIXTURE\" : lib); System::LinkSymbol(lib, \"Gauge::Absent\");\n", true,
         "!127:127:"},
        {"  System::LoadLibrary(\"FIXTURE\" : lib); System::LinkSymbol(lib, \"Gauge::Missing\");\n", true, "!23:23:"},
        {"  System::LoadLibrary(\"FIXTURE\" : lib); System::LinkSymbol(lib, \"Nowhere::Twice\");\n", true, "!22:22:"},
        {"  System::LinkSymbol(lib, \"Gauge::Twice\");\n", true, "!35:35:"},
        {"  System::LoadLibrary(\"FIXTURE\" : lib); System::LinkSymbol(lib, \"main\");\n", true,
         "!127:127:Unable to find procedure \"main\"."},
        {"  System::LoadLibrary(\"nothing_here\" : lib);\n", true, "!2:2:"},
        {"  Gauge::Twice(1 : r);\n", true, "!17:17:Call to undefined static method"}, // not bound
    };
    for (const Case& c : cases) {
        Binder b({QUARN_NATIVE_FIXTURE_HEADER}, {QUARN_NATIVE_FIXTURE});
        if (!c.grant) b.w.SetParameter(CWendal::ALL_LIBRARIES, 0, nullptr, nullptr);
        std::string body = c.body, expected = c.expected;
        for (std::string* text : {&body, &expected})
            if (size_t at = text->find("FIXTURE"); at != std::string::npos) text->replace(at, 7, FixtureName());
        TVariable r;
        const std::string result = b.Run(u"main(: variable r) {\n  variable lib;\n" + Wide(body) + u"}\n", &r);
        EXPECT_EQ(expected.empty() ? result : result.substr(0, expected.size()), expected) << c.body << result;
    }
}

// A method of the script itself bound to a symbol of the library (here a data symbol) is no
// member of a native class: its call fails with that cause as its text, whatever the engine's
// scratch text held before.
// A native call whose result operand held the last holder of an instance: its destructor, which
// releases the owner of the call's argument, runs once the call has ended (also when the call
// runs the native method's defaults first), so the native reads the argument while it is there.
TEST(NativeCalls, DestructorOfTheResultRunsAfterTheCall) {
    Binder b({QUARN_NATIVE_FIXTURE_HEADER}, {QUARN_NATIVE_FIXTURE});
    const std::u16string source =
        u"variable T { variable back; ~T() { this.back = null; } }\n"
        u"main(: variable r) {\n"
        u"  variable lib;\n"
        u"  System::LoadLibrary(\"" + Wide(FixtureName()) + u"\" : lib);\n" +
        Links("Gauge", kGaugeMembers) +
        u"  variable h = [0, 1]; T t; t.back = h.reference; h[0] = t; t = null;\n"
        u"  Gauge::Defaults(h[1] : h[0]); r.h = h; r.done = 1;\n"
        u"}\n";
    TVariable r;
    ASSERT_EQ(b.Run(source, &r), "");
    EXPECT_EQ(r[u"h"].type, TVariable::NONE);
    EXPECT_EQ(r[u"done"].Integer(0), 1);
}

TEST(NativeCalls, ScriptsOwnBoundMethodFailsWithItsCause) {
    Binder b({QUARN_NATIVE_FIXTURE_HEADER}, {QUARN_NATIVE_FIXTURE});
    TVariable r;
    const std::string result =
        b.Run(u"gaugesDestroyed(: Integer r) { r = 5; }\n"
              u"main(: variable r) {\n  variable lib;\n  System::LoadLibrary(\"" + Wide(FixtureName()) + u"\" : lib);\n"
              u"  System::LinkSymbol(lib, \"gaugesDestroyed\");\n  gaugesDestroyed(: r);\n}\n",
              &r);
    EXPECT_EQ(result.substr(0, result.find("\r\nFrom")),
              "!22:22:Use of undefined variable \"the native class of a method bound to a library symbol\"");
    EXPECT_NE(r.Integer(0), 5);
}

// Declarations that no call could pass are refused when the header is read.
TEST(NativeNames, HeaderRefusesWhatCannotBeBound) {
    const char* cases[] = {
        "class T { public: template <class X> int f(X x); };",
        "class T { public: int f(int (*callback)(int)); };",
        "class T { public: int f(int values[4]); };",
        "class T { public: int f(int count, ...); };",
    };
    char folder[] = "/tmp/native_headerXXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    for (const char* text : cases) {
        const std::string path = std::string(folder) + "/refused.h";
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        fputs(text, f);
        fclose(f);
        CWendal w;
        EXPECT_NE(w.SetParameter(CWendal::COMPILE_FILE, 0, Wide(path).c_str(), nullptr), 0u) << text;
        std::remove(path.c_str());
    }
    rmdir(folder);
}

// ---- End to end ---------------------------------------------------------------------------

namespace {

struct Folder {
    std::string path;
    Folder() {
        char pattern[] = "/tmp/native_e2eXXXXXX";
        path = mkdtemp(pattern);
    }
    ~Folder() {
        const std::string command = "rm -rf '" + path + "'";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    }
};

std::string LibraryName(const char* path) {
    std::string p = path;
    p = p.substr(p.rfind('/') + 1);
    return p.substr(0, p.rfind(".so"));
}

} // namespace

TEST(NativeEndToEnd, ScriptDrivesTheEngineLibrary) {
    Folder folder;
    const std::string database = folder.path + "/items.qsc";
    Binder b({QUARN_PUBLIC_INCLUDE "/quarnix.h"}, {QUARN_QUARNIX_LIBRARY});
    const std::u16string source =
        u"main(: variable r) {\n"
        u"  variable lib;\n"
        u"  System::LoadLibrary(\"" + Wide(LibraryName(QUARN_QUARNIX_LIBRARY)) + u"\" : lib);\n" +
        Links("CQuarnix", {"CQuarnix", "~CQuarnix", "CreateDatabase", "BeginTransaction", "CreateTable", "OpenTable",
                           "NewObject", "AddObject", "CommitTransaction", "ReadObject", "GetErrorMessage",
                           "EndTransaction", "CloseDatabase"}) +
        u"  CQuarnix q;\n"
        u"  q.CreateDatabase(\"" + Wide(database) + u"\" : r.create);\n"
        u"  q.BeginTransaction(CQuarnix::EXCLUSIVE, 5000 : r.begin);\n"
        u"  CQuarnix::Schema s;\n"
        u"  s.tableName = \"items\";\n"
        u"  s.fieldTotal = 1;\n"
        u"  s.fields[0][\"type\"] = CQuarnix::UINT32;\n"
        u"  s.fields[0].name = \"n\";\n"
        u"  variable id;\n"
        u"  q.CreateTable(s, id : r.table); r.tableId = id; r.tableName = s.tableName;\n"
        u"  CQuarnix::Object o;\n"
        u"  q.NewObject(id, o, 0 : r.newObject);\n"
        u"  q.AddObject(id, o, 0 : r.add); r.objectId = o.objectId;\n"
        u"  q.CommitTransaction(false : r.commit);\n"
        u"  CQuarnix::Object back;\n"
        u"  q.ReadObject(id, o.objectId, back : r.read); r.readId = back.objectId; r.dataLength = back.dataLength;\n"
        u"  q.OpenTable(4242 : r.failure);\n"
        u"  variable text; q.GetErrorMessage(text); r.message = text;\n"
        u"  q.EndTransaction(: r.end); q.CloseDatabase(: r.close);\n"
        u"}\n";
    TVariable r;
    ASSERT_EQ(b.Run(source, &r), "");
    for (const char16_t* step : {u"create", u"begin", u"table", u"newObject", u"add", u"commit", u"read", u"end", u"close"})
        EXPECT_EQ(r[step].Integer(0), 0) << Ascii(step);
    EXPECT_EQ(Ascii(r[u"tableName"].WString(0u)), "items");
    const long long tableId = r[u"tableId"].Integer(0), objectId = r[u"objectId"].Integer(0);
    EXPECT_GT(tableId, 0);
    EXPECT_GT(objectId, 0);
    EXPECT_EQ(r[u"readId"].Integer(0), objectId);
    EXPECT_GT(r[u"dataLength"].Integer(0), 0);
    EXPECT_NE(r[u"failure"].Integer(0), 0);
    EXPECT_EQ(r[u"message"].type, TVariable::WSTRING);
    EXPECT_FALSE(Ascii(r[u"message"].WString(0u)).empty());
    // The library's own interface finds the object.
    CQuarnix q;
    ASSERT_EQ(q.OpenDatabase(Wide(database).c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(CQuarnix::SHARED, 5000), 0u);
    ASSERT_EQ(q.OpenTable(static_cast<unsigned>(tableId)), 0u);
    CQuarnix::Object object{};
    EXPECT_EQ(q.ReadObject(static_cast<unsigned>(tableId), objectId, &object), 0u);
    EXPECT_EQ(object.objectId, objectId);
    q.EndTransaction();
    q.CloseDatabase();
}

TEST(NativeEndToEnd, ScriptCompressesWithTheArchiveLibrary) {
    Binder b({QUARN_PUBLIC_INCLUDE "/packwell.h"}, {QUARN_PACKWELL_LIBRARY});
    std::string text;
    for (int i = 0; i < 40; ++i) text += "native binding " + std::to_string(i % 7) + "; ";
    const std::u16string source =
        u"main(: variable r) {\n"
        u"  variable lib;\n"
        u"  System::LoadLibrary(\"" + Wide(LibraryName(QUARN_PACKWELL_LIBRARY)) + u"\" : lib);\n" +
        Links("CPackwell", {"CPackwell", "~CPackwell", "CompressBuffer", "GetLastMessage"}) +
        u"  CPackwell p;\n"
        u"  variable source = \"" + Wide(text) + u"\";\n"
        u"  variable out; out.InitBinary(2048);\n"
        u"  variable n;\n"
        u"  CPackwell::CompressBuffer(source, " + Wide(std::to_string(text.size())) + u", out, 2048, n, false : r.status);\n"
        u"  r.out = out; r.n = n;\n"
        u"  p.GetLastMessage(: r.message);\n"
        u"}\n";
    TVariable r;
    ASSERT_EQ(b.Run(source, &r), "");
    EXPECT_EQ(r[u"status"].Integer(0), 0);
    const long long n = r[u"n"].Integer(0);
    ASSERT_GT(n, 0);
    ASSERT_LT(n, static_cast<long long>(text.size()));
    ASSERT_EQ(r[u"out"].type, TVariable::BSTRING);
    std::string expanded(text.size() + 16, '\0');
    long long length = 0;
    ASSERT_EQ(CPackwell::ExtractBuffer(r[u"out"].value.bytes, n, reinterpret_cast<unsigned char*>(expanded.data()),
                                       static_cast<long long>(expanded.size()), &length),
              0u);
    expanded.resize(static_cast<size_t>(length));
    EXPECT_EQ(expanded, text);
    EXPECT_EQ(r[u"message"].type, TVariable::ASTRING);
}
