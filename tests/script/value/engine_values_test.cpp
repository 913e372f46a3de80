// Engine-regime copies, moves, releases and erasures: the registries stay balanced, script
// destructors run once at the last release, registered handles close exactly once, and
// aliasing sources are handled.
#include "value_test_support.h"

#include "platform/win_test_support.h"
#include "platform/winapi.h"
#include "script/value/engine_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using value_test::Indexes;
using value_test::Labels;
using value_test::Text;
using value_test::TreeChecker;
using wintest::TempDir;

uint32_t LabelEntries(EngineContext& engine) {
    return WStrAVLTree::CountNodes(engine.labels);
}
int32_t LabelCount(EngineContext& engine, const char16_t* text) {
    auto* entry = static_cast<Label*>(WStrAVLTree::Find(engine.labels, text));
    return entry ? entry->count : 0;
}

// A structure with interned labels at two depths, built by the engine from a host value.
void BuildLabelled(EngineContext& engine, TVariable* out) {
    TVariable host;
    host[u"alpha"] = 1;
    host[u"beta"][u"inner"] = "text that lives on the heap";
    host[u"beta"][u"alpha"] = 2.5;
    host[7] = u"wide";
    ASSERT_EQ(CopyVariable(&engine, out, &host), 0u);
}

TEST(EngineCopy, LabelledStructureCopiedAndReleasedLeavesTheDictionary) {
    EngineContext engine;
    TVariable a;
    BuildLabelled(engine, &a);
    // The host elements own their labels, so the nested ones stay owned; the top level interns.
    EXPECT_EQ(LabelCount(engine, u"alpha"), 1);
    EXPECT_EQ(LabelCount(engine, u"inner"), 0);
    EXPECT_EQ(LabelEntries(engine), 2u);
    TVariable b;
    ASSERT_EQ(CopyVariable(&engine, &b, &a), 0u);
    // a's elements hold interned labels: b's copies intern at every depth.
    EXPECT_EQ(LabelCount(engine, u"alpha"), 3);
    EXPECT_EQ(LabelCount(engine, u"inner"), 1);
    EXPECT_EQ(LabelCount(engine, u"beta"), 2);
    EXPECT_EQ(a[u"alpha"].GetLabel(), b[u"alpha"].GetLabel()); // one shared copy
    EXPECT_EQ(b[u"beta"][u"alpha"].GetLabel(), b[u"alpha"].GetLabel());
    EXPECT_TRUE(TreeChecker().Check(b));
    EXPECT_EQ(std::string(b[u"beta"][u"inner"].value.text), "text that lives on the heap");
    ASSERT_EQ(ReleaseVariable(&engine, &b, true), 0u);
    EXPECT_EQ(b.type, TVariable::NONE);
    EXPECT_EQ(LabelCount(engine, u"alpha"), 1);
    EXPECT_EQ(LabelCount(engine, u"inner"), 0);
    EXPECT_EQ(LabelEntries(engine), 2u);
    ASSERT_EQ(ReleaseVariable(&engine, &a, true), 0u);
    EXPECT_EQ(engine.labels, nullptr);
}

TEST(EngineCopy, ScalarsTextsAndMessages) {
    EngineContext engine;
    TVariable d;
    TVariable big(std::string(100, 'q').c_str());
    ASSERT_EQ(CopyVariable(&engine, &d, &big), 0u);
    EXPECT_EQ(d.capacity, 128);
    unsigned char* buffer = d.heapBuffer;
    TVariable small("abc");
    ReleaseVariable(&engine, &d, true);
    ASSERT_EQ(CopyVariable(&engine, &d, &small), 0u);
    EXPECT_EQ(d.heapBuffer, buffer); // kept: the data fits
    EXPECT_EQ(d.value.bytes, buffer);
    EXPECT_EQ(std::string(d.value.text), "abc");

    TVariable error;
    error.type = TVariable::ERROR_MSG;
    error = int64_t{17};
    TVariable e;
    ASSERT_EQ(CopyVariable(&engine, &e, &error), 0u); // without text: an empty text
    EXPECT_EQ(e.type, TVariable::ERROR_MSG);
    EXPECT_EQ(e.inlineBuffer.integer, 17);
    ASSERT_NE(e.value.wideText, nullptr);
    EXPECT_EQ(e.value.wideText[0], 0);

    TVariable reserved;
    reserved.type = 13;
    TVariable r(int64_t{1});
    ReleaseVariable(&engine, &r, true);
    ASSERT_EQ(CopyVariable(&engine, &r, &reserved), 0u);
    EXPECT_EQ(r.type, TVariable::NONE);
}

TEST(EngineCopy, AliasingSources) {
    EngineContext engine;
    TVariable x;
    BuildLabelled(engine, &x);
    EXPECT_EQ(CopyVariable(&engine, &x, &x), 0u);
    EXPECT_EQ(MoveVariable(&engine, &x, &x), 0u);
    EXPECT_EQ(x.type, TVariable::STRUCTURE);
    // The destination holds the source in its tree.
    ASSERT_EQ(CopyVariable(&engine, &x, &x[u"beta"]), 0u);
    EXPECT_EQ(std::string(x[u"inner"].value.text), "text that lives on the heap");
    EXPECT_EQ(LabelCount(engine, u"beta"), 0);
    // The destination lies inside the source.
    TVariable& inner = x[u"inner"];
    ReleaseVariable(&engine, &inner, true);
    ASSERT_EQ(CopyVariable(&engine, &inner, &x), 0u);
    EXPECT_EQ(inner[u"inner"].type, TVariable::NONE); // itself, as it was: released
    EXPECT_EQ(inner[u"alpha"].type, TVariable::DECIMAL);
    EXPECT_TRUE(TreeChecker().Check(x));
    ReleaseVariable(&engine, &x, true);
    EXPECT_EQ(engine.labels, nullptr);
}

struct DestructorLog {
    static std::vector<std::string> calls;
    static uint32_t failWith;
    static uint32_t Call(EngineContext*, TVariable* value, uint32_t type, bool report) {
        // The elements are still in place.
        calls.push_back(std::to_string(type) + ":" + std::to_string(CountElements(value::IndexRoot(value))) +
                        (report ? ":r" : ":q"));
        return failWith;
    }
};
std::vector<std::string> DestructorLog::calls;
uint32_t DestructorLog::failWith = 0;

TEST(EngineRelease, InstanceDestructorRunsOnceAtTheLastRelease) {
    EngineContext engine;
    engine.callScriptDestructor = DestructorLog::Call;
    DestructorLog::calls.clear();
    DestructorLog::failWith = 0;
    constexpr uint32_t classType = 2 * 64 + 14;
    TVariable a;
    a.type = classType;
    a[0] = 1;
    a[1] = 2;
    ASSERT_EQ(RegisterInstance(&engine, &a), 0u);
    TVariable b;
    ASSERT_EQ(CopyVariable(&engine, &b, &a), 0u);
    EXPECT_EQ(b.instanceId, a.instanceId);
    EXPECT_EQ(b.type, classType);
    ASSERT_EQ(ReleaseVariable(&engine, &a, true), 0u);
    EXPECT_TRUE(DestructorLog::calls.empty());
    ASSERT_EQ(ReleaseVariable(&engine, &b, true), 0u);
    EXPECT_EQ(DestructorLog::calls, (std::vector<std::string>{"142:2:r"}));
    EXPECT_EQ(engine.instances, nullptr);
}

TEST(EngineRelease, FailingDestructorsReportTheFirstAndTheRestStillRun) {
    EngineContext engine;
    engine.callScriptDestructor = DestructorLog::Call;
    DestructorLog::calls.clear();
    DestructorLog::failWith = 31;
    TVariable s;
    for (int i = 0; i < 3; ++i) {
        TVariable& e = s[i];
        e.type = 64 + 14;
        ASSERT_EQ(RegisterInstance(&engine, &e), 0u);
    }
    EXPECT_EQ(ReleaseVariable(&engine, &s, true), 31u);
    EXPECT_EQ(DestructorLog::calls, (std::vector<std::string>{"78:0:r", "78:0:q", "78:0:q"}));
    EXPECT_EQ(engine.instances, nullptr);
    DestructorLog::failWith = 0;
}

TEST(EngineRelease, RegisteredHandleClosesExactlyOnce) {
    TempDir dir;
    std::u16string path = dir.WPath("held.bin");
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    auto heldElsewhere = [&] {
        HANDLE other = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (other == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
        CloseHandle(other);
        return false;
    };
    EngineContext engine;
    TVariable a;
    ASSERT_EQ(RegisterHandle(&engine, RESOURCE_KERNEL_HANDLE, file, &a), 0u);
    EXPECT_EQ(a.type, TVariable::OS_HANDLE);
    EXPECT_NE(a.value.pointer, file); // opaque, not the system handle
    EXPECT_EQ(FindHandle(&engine, &a)->system, file);
    TVariable b, c;
    ASSERT_EQ(CopyVariable(&engine, &b, &a), 0u);
    ASSERT_EQ(CopyVariable(&engine, &c, &b), 0u);
    EXPECT_EQ(FindHandle(&engine, &a)->count, 3);
    ReleaseVariable(&engine, &a, true);
    ReleaseVariable(&engine, &b, true);
    EXPECT_TRUE(heldElsewhere());
    TVariable stale;
    stale.type = TVariable::OS_HANDLE;
    stale.value.integer = c.value.integer + 1; // never registered: nothing is closed
    ReleaseVariable(&engine, &stale, true);
    ReleaseVariable(&engine, &c, true);
    EXPECT_FALSE(heldElsewhere());
    EXPECT_EQ(engine.handles, nullptr);
    // A second release of a value that held the handle finds nothing to close.
    TVariable again;
    again.type = TVariable::OS_HANDLE;
    again.value = c.value;
    ReleaseVariable(&engine, &again, true);
    // A host copy of a handle value is not counted.
    TVariable d;
    ASSERT_EQ(RegisterHandle(&engine, RESOURCE_KERNEL_HANDLE, CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr,
                                                                            OPEN_EXISTING, 0, nullptr),
                             &d),
              0u);
    TVariable hostCopy;
    hostCopy = d;
    EXPECT_EQ(FindHandle(&engine, &hostCopy)->count, 1);
    ReleaseVariable(&engine, &d, true);
    EXPECT_FALSE(heldElsewhere());
}

TEST(EngineMove, KeepsInlineTextsAndOwnsLabelsWhenFlagged) {
    EngineContext engine;
    TVariable source(u"ab");
    TVariable destination;
    ASSERT_EQ(MoveVariable(&engine, &destination, &source), 0u);
    EXPECT_EQ(destination.value.bytes, destination.inlineBuffer.data);
    EXPECT_EQ(std::u16string(destination.value.wideText), u"ab");
    EXPECT_EQ(source.type, TVariable::NONE);
    EXPECT_EQ(source.heapBuffer, nullptr);

    TVariable structure;
    BuildLabelled(engine, &structure);
    TVariable holder;
    TVariable& flagged = holder[u"flagged"];
    flagged.flags |= value::OWNED_LABEL;
    ASSERT_EQ(MoveVariable(&engine, &flagged, &structure), 0u);
    EXPECT_EQ(engine.labels, nullptr); // every label of the moved tree is now owned
    EXPECT_EQ(Text(flagged[u"beta"][u"inner"].GetLabel()), u"inner");
    EXPECT_TRUE(flagged[u"beta"][u"inner"].flags & value::OWNED_LABEL);
    ReleaseVariable(&engine, &holder, true);
}

TEST(EngineMerge, CopyElementTreeByLabelAndIntoItself) {
    EngineContext engine;
    TVariable target;
    {
        TVariable host;
        host[u"x"] = 5;
        host[1] = 7;
        ASSERT_EQ(CopyVariable(&engine, &target, &host), 0u);
    }
    TVariable source;
    {
        TVariable host;
        host[0] = 1;
        host[u"x"] = 2;
        ASSERT_EQ(CopyVariable(&engine, &source, &host), 0u);
    }
    ASSERT_EQ(CopyElementTree(&engine, &target, value::IndexRoot(&source)), 0u);
    EXPECT_EQ(target[u"x"].value.integer, 2);
    EXPECT_EQ(target[u"x"].GetIndex(), 0);
    EXPECT_EQ(target[2].value.integer, 1);
    EXPECT_EQ(target.length, 3);
    EXPECT_EQ(LabelCount(engine, u"x"), 2);
    ASSERT_EQ(CopyElementTree(&engine, &target, value::IndexRoot(&target)), 0u);
    EXPECT_EQ(Indexes(target), (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(LabelCount(engine, u"x"), 2);
    ReleaseVariable(&engine, &target, true);
    ReleaseVariable(&engine, &source, true);
    EXPECT_EQ(engine.labels, nullptr);
}

TEST(EngineErase, ByLabelAndByIndexRange) {
    EngineContext engine;
    TVariable s;
    {
        TVariable host;
        for (const char16_t* l : {u"a", u"b", u"c", u"e"}) host[l] = 1;
        host[10] = 2;
        ASSERT_EQ(CopyVariable(&engine, &s, &host), 0u);
    }
    int64_t count = 0;
    ASSERT_EQ(EraseElementByLabel(&engine, &s, u"b", u"d", &count), 0u);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Labels(s), (std::vector<std::u16string>{u"a", u"e"}));
    EXPECT_EQ(LabelCount(engine, u"b"), 0);
    EXPECT_EQ(s.length, 11);
    ASSERT_EQ(EraseElementsByIndexRange(&engine, &s, 4294967295, 0, &count), 0u);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(s.length, 4); // highest remaining (e at 3) + 1
    ASSERT_EQ(EraseElementByLabel(&engine, &s, u"e", nullptr, &count), 0u);
    EXPECT_EQ(s.length, 1);
    ASSERT_EQ(EraseElementsByIndexRange(&engine, &s, 0, 5, nullptr), 0u);
    EXPECT_EQ(s.length, 0);
    EXPECT_EQ(EraseElementsByIndexRange(&engine, &s, 4294967295, 0, nullptr), 0u);
    EXPECT_EQ(engine.labels, nullptr);
    TVariable number(int64_t{1});
    EXPECT_EQ(EraseElementByLabel(&engine, &number, u"a", nullptr, nullptr), 0u);
}

} // namespace

namespace deep {

constexpr int kLevels = 100000;

// A chain of kLevels structures: each level holds "next" (the level below, labelled), a text at
// index 5 and, at the bottom, the INTEGER 42.
void BuildChain(TVariable* top) {
    TVariable* level = top;
    for (int i = 0; i < kLevels; ++i) {
        (*level)[5] = "a text long enough for the heap";
        level = &(*level)[u"next"];
    }
    *level = 42LL;
}

// Walks the chain without recursion: its depth and its bottom value.
void ExpectChain(const TVariable& top) {
    const TVariable* level = &top;
    int depth = 0;
    while (value::IsStructure(level)) {
        const TVariable* text = FindElementByIndex(value::IndexRoot(level), 5);
        ASSERT_NE(text, nullptr) << depth;
        ASSERT_EQ(std::string(text->value.text), "a text long enough for the heap");
        level = FindElementByLabel(value::LabelRoot(level), u"next");
        ASSERT_NE(level, nullptr) << depth;
        ++depth;
    }
    EXPECT_EQ(depth, kLevels);
    EXPECT_EQ(level->type, TVariable::INTEGER);
    EXPECT_EQ(level->value.integer, 42);
}

} // namespace deep

// Copies and releases of structures nested far deeper than any stack would allow one call
// level per structure level: the host copy constructor and assignment, the engine copy (labels
// interned at every level), its release (the dictionary and an instance registry left empty,
// the script destructor of a deep instance run once) and the destructors, all under the
// sanitizers' larger frames.
TEST(DeepNesting, CopiesAndReleasesRunInBoundedStack) {
    TVariable host;
    deep::BuildChain(&host);
    {
        TVariable copy(host);
        deep::ExpectChain(copy);
        TVariable assigned;
        assigned[1] = 1;
        assigned = copy;
        deep::ExpectChain(assigned);
        assigned = host[u"next"]; // a source inside the destination's own tree
        const TVariable* second = FindElementByLabel(value::LabelRoot(&assigned), u"next");
        ASSERT_NE(second, nullptr);
    }

    EngineContext engine;
    engine.callScriptDestructor = DestructorLog::Call;
    DestructorLog::calls.clear();
    DestructorLog::failWith = 0;
    TVariable* deepLevel = &host;
    for (int i = 0; i < deep::kLevels / 2; ++i) deepLevel = &(*deepLevel)[u"next"];
    constexpr uint32_t classType = 2 * 64 + 14;
    deepLevel->type = classType;
    ASSERT_EQ(RegisterInstance(&engine, deepLevel), 0u);
    TVariable copy;
    ASSERT_EQ(CopyVariable(&engine, &copy, &host), 0u);
    deep::ExpectChain(copy);
    EXPECT_GE(LabelCount(engine, u"next"), 1);
    TVariable interned;
    ASSERT_EQ(CopyVariable(&engine, &interned, &copy), 0u);
    ASSERT_EQ(ReleaseVariable(&engine, &copy, true), 0u);
    EXPECT_TRUE(DestructorLog::calls.empty());
    ASSERT_EQ(ReleaseVariable(&engine, &interned, true), 0u);
    ASSERT_EQ(ReleaseVariable(&engine, &host, true), 0u);
    EXPECT_EQ(DestructorLog::calls.size(), 1u);
    EXPECT_EQ(engine.instances, nullptr);
    EXPECT_EQ(LabelEntries(engine), 0u);
}
