// The registry hives: keys and values, the classes view, the file format, refused files,
// the folder choice, crashes in the middle of a change, and writers in several processes.
#include "com/com_test_support.h"
#include "platform/testhooks.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

using namespace comtest;

// Runs body in a forked process; its result is the exit code.
template <class Body> int InChild(Body body) {
    // The child begins as a copy of this process, so body can read what it captured by reference,
    // but what it changes in memory stays in the child. Only the exit code comes back.
    pid_t child = fork();
    // _exit leaves without running destructors, so the child's copies of test objects such as
    // HiveFolder do not clean up what the parent is still using.
    if (child == 0)
        _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal gives 128 plus the signal's number, for example 139 for a
    // segmentation fault (signal 11), so it is not taken for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file that cannot be opened reads as an empty string, which is why tests below check that a
// hive exists with empty().
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // The unnamed stream is destroyed at the end of this statement, so the bytes are written and
    // the file is closed before the mode is set.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    // The mode must not depend on the umask: with a umask of 002 a new file would get 0664, and a
    // hive that the group can write is refused with ERROR_ACCESS_DENIED.
    chmod(path.c_str(), 0600);
}

LONG SetText(HKEY key, const char16_t* name, const std::u16string& text) {
    // The size is in bytes and counts the terminator: "Quarn" is (5 + 1) * 2 = 12, the size the
    // first test expects back.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * 2));
}

// The caller owns the returned handle and closes it. A failure is recorded but does not stop the
// test, and the result may then be null.
HKEY Create(HKEY root, const char16_t* path, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, disposition), ERROR_SUCCESS);
    return key;
}

TEST(Registry, KeysValuesAndDeletion) {
    HiveFolder folder;
    DWORD disposition = 0;
    // The doubled and the trailing backslash add no level, and names match without regard to case,
    // so the second call below opens this same key instead of creating one.
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Quarn\\\\Editor\\", &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(Create(HKEY_CURRENT_USER, u"software\\QUARN\\editor", &disposition));
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    ASSERT_EQ(SetText(key, u"Title", u"Quarn"), ERROR_SUCCESS);
    // A null name sets the key's default value, which is read back below under the empty name.
    ASSERT_EQ(SetText(key, nullptr, u"default"), ERROR_SUCCESS);
    DWORD number = 0x01020304;
    ASSERT_EQ(RegSetValueExW(key, u"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4), ERROR_SUCCESS);
    // This reads through the root and a differently cased name rather than through the open
    // handle, so the value must be visible to a fresh lookup.
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, u"Software\\Quarn\\Editor", u"TITLE"), u"Quarn");
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, u"Software\\Quarn\\Editor", u""), u"default");

    // Sizes: asking, too small, enough.
    DWORD type = 0, size = 0;
    // With no data buffer the call succeeds and reports only the type and the size needed.
    ASSERT_EQ(RegQueryValueExW(key, u"Title", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 12u);
    char16_t small[2];
    // The buffer has 4 bytes and the text needs 12. The call must fail and still put the needed
    // size into the same variable, so that a caller can allocate and try again.
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExW(key, u"Title", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 12u);
    DWORD got = 0;
    size = 4;
    ASSERT_EQ(RegQueryValueExW(key, u"count", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(got, number);
    EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key, u"Count"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, u"Count"), ERROR_FILE_NOT_FOUND);

    // Subkeys in name order; a key with subkeys is deleted only as a tree.
    RegCloseKey(Create(key, u"b"));
    RegCloseKey(Create(key, u"A\\deep"));
    // "b" was created first, yet "A" comes first. Only direct children are listed, so "deep" does
    // not appear.
    EXPECT_EQ(SubKeys(HKEY_CURRENT_USER, u"Software\\Quarn\\Editor"), (std::vector<std::u16string>{u"A", u"b"}));
    char16_t name[1];
    // The length counts UTF-16 units with room for the terminator, so even the one-letter name "A"
    // needs 2 and does not fit in 1.
    DWORD length = 1;
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // "A" still holds "deep" here. Once the child is deleted the same call succeeds, and a repeat
    // reports that the key is not found.
    EXPECT_EQ(RegDeleteKeyW(key, u"A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(key, u"A\\deep"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(key, u"A"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(key, u"A"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Quarn"), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Quarn"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software"));
    // The open handle names a key that is gone.
    EXPECT_EQ(SetText(key, u"Title", u"x"), ERROR_BADKEY);
    HKEY child = nullptr;
    EXPECT_EQ(RegCreateKeyExW(key, u"c", 0, nullptr, 0, 0, nullptr, &child, nullptr), ERROR_BADKEY);
    RegCloseKey(key);
    // An empty path would name the root itself, which cannot be deleted this way.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_INVALID_PARAMETER);
    // The machine hive is another file.
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software"));
}

// In plain code-unit order "Q.Thing.2" and the other siblings fall between "Q.Thing" and
// "Q.Thing\CLSID", because '.', '-', ' ', '0' and '!' are all lower than the backslash. A walk
// that stopped at the first path outside the subtree would miss the real children, and a bare
// prefix match would take in the siblings.
TEST(Registry, SubtreesPassOverSiblingsThatExtendTheName) {
    HiveFolder folder;
    // Siblings whose names extend "Q.Thing" with characters that sort before '\\'.
    const char16_t* siblings[] = {u"Q.Thing.2", u"Q.Thing-old", u"Q.Thing 3", u"Q.Thing0", u"Q.Thing!"};
    for (const char16_t* sibling : siblings) RegCloseKey(Create(HKEY_LOCAL_MACHINE, (std::u16string(u"S\\") + sibling + u"\\CLSID").c_str()));
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"S\\Q.Thing\\CLSID"));
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"S\\Q.Thing\\CurVer\\Deep"));
    // "Deep" is a grandchild and the siblings only share the prefix, so exactly two names are
    // left.
    EXPECT_EQ(SubKeys(HKEY_LOCAL_MACHINE, u"S\\Q.Thing"), (std::vector<std::u16string>{u"CLSID", u"CurVer"}));
    // The refusal shows that the children are found although the siblings sort in between.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"S\\Q.Thing"), ERROR_ACCESS_DENIED);
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"S\\Q.Thing"), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"S\\Q.Thing"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"S\\Q.Thing\\CLSID"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"S\\Q.Thing\\CurVer\\Deep"));
    for (const char16_t* sibling : siblings)
        EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, std::u16string(u"S\\") + sibling + u"\\CLSID")) << U8(sibling);
    // A batch removal, as unregistration makes it, and the same order after a reload.
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"S\\Q.Thing\\CLSID"));
    // DeleteTree uses only the path, so the name and the text of the change stay empty.
    ASSERT_EQ(RegApplyChanges(HKEY_LOCAL_MACHINE, {{hive::Change::DeleteTree, u"S\\Q.Thing", {}, {}}}), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"S\\Q.Thing\\CLSID"));
    // The five siblings remain. A sixth name would mean that "Q.Thing" had survived the batch.
    EXPECT_EQ(SubKeys(HKEY_LOCAL_MACHINE, u"S").size(), 5u);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"S"), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"S\\Q.Thing.2\\CLSID"));
}

TEST(Registry, ClassesRootPrefersTheUsersKeys) {
    HiveFolder folder;
    HKEY machine = Create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Thing");
    SetText(machine, nullptr, u"machine");
    RegCloseKey(machine);
    // Only the machine has the key at this point, so the classes view falls back to it. After the
    // user's key is added, the same read gives the user's text.
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, u"Thing"), u"machine");
    HKEY user = Create(HKEY_CURRENT_USER, u"Software\\Classes\\Thing");
    SetText(user, nullptr, u"user");
    RegCloseKey(user);
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, u"Thing"), u"user");
    // New keys under the classes root go to the machine's classes.
    RegCloseKey(Create(HKEY_CLASSES_ROOT, u"Other"));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Other"));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\Other"));
}

TEST(Registry, FileFormatAndDamage) {
    HiveFolder folder;
    HKEY key = Create(HKEY_CURRENT_USER, u"A\\B");
    SetText(key, u"v", u"text");
    RegCloseKey(key);
    // The handle is closed and nothing else is called, so the key and its value must already be in
    // the file.
    const std::string bytes = ReadFile(folder.Path("user.hive"));
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(bytes.substr(0, 8), "QRNHIVE1");
    hive::Image image;
    ASSERT_TRUE(hive::Parse(bytes.data(), bytes.size(), &image));
    // Reading and writing back gives the same bytes, so parsing loses nothing and the order of the
    // output is fixed.
    EXPECT_EQ(hive::Serialize(image), bytes);
    // The map is indexed by the lower-case path, which makes lookups ignore case, while the key's
    // own path keeps the spelling it was created with.
    ASSERT_EQ(image.keys.count(u"a\\b"), 1u);
    EXPECT_EQ(image.keys.at(u"a\\b").path, u"A\\B");
    EXPECT_EQ(image.keys.at(u"a\\b").values.at(0).name, u"v");
    struct stat info;
    ASSERT_EQ(stat(folder.Path("user.hive").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u); // the owner's only

    // Every single-byte change and every cut is refused as damage.
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::string changed = bytes;
        // Flipping this bit changes only the case of an ASCII letter, so damage that a comparison
        // without case would overlook must be noticed too.
        changed[i] = static_cast<char>(changed[i] ^ 0x20);
        EXPECT_FALSE(hive::Parse(changed.data(), changed.size(), &image)) << "byte " << i;
        // The cuts run from 0 bytes to one byte short of the whole, so empty input is refused as
        // well.
        EXPECT_FALSE(hive::Parse(bytes.data(), i, &image)) << "cut " << i;
    }
    std::string damaged = bytes;
    damaged[10] ^= 1;
    WriteFile(folder.Path("user.hive"), damaged);
    HKEY opened = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"A", 0, KEY_READ, &opened), ERROR_BADDB);
    // Creating a key must fail just as opening does. Starting a new hive here would overwrite the
    // damaged one.
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"C", 0, nullptr, 0, 0, nullptr, &opened, nullptr), ERROR_BADDB);
    EXPECT_EQ(ReadFile(folder.Path("user.hive")), damaged); // left for the user to look at
    // Missing parents in a stored hive are supplied.
    image.keys.clear();
    // Only the deepest key is stored. Parsing has to add its parents and the root, which is kept
    // under the empty path.
    image.keys.emplace(u"x\\y\\z", hive::Key{u"X\\Y\\Z", {}});
    std::string sparse = hive::Serialize(image);
    ASSERT_TRUE(hive::Parse(sparse.data(), sparse.size(), &image));
    EXPECT_EQ(image.keys.count(u"x\\y"), 1u);
    EXPECT_EQ(image.keys.count(u""), 1u);
}

TEST(Registry, RefusesHivesOtherUsersCanWrite) {
    HiveFolder folder;
    RegCloseKey(Create(HKEY_CURRENT_USER, u"Settings"));
    const std::string file = folder.Path("user.hive");
    // The group's write bit, the others' write bit, and both together. The trace prints the mode
    // in decimal, so 0620 shows as 400.
    for (mode_t mode : {0620, 0602, 0666}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(file.c_str(), mode), 0);
        const std::string before = ReadFile(file);
        // The key looks absent because the hive is refused, not because it is gone. It is there
        // again once the mode is back at 0600.
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Settings"));
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Settings", 0, KEY_READ, &key), ERROR_ACCESS_DENIED);
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"More", 0, nullptr, 0, 0, nullptr, &key, nullptr), ERROR_ACCESS_DENIED);
        // The refused create must leave the file's bytes as they were.
        EXPECT_EQ(ReadFile(file), before);
    }
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Settings"));
    // A folder others can write is refused too.
    ASSERT_EQ(chmod(folder.Path().c_str(), 0777), 0);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Settings"));
    ASSERT_EQ(chmod(folder.Path().c_str(), 0700), 0);
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Settings"));
}

TEST(Registry, HiveFolders) {
    HiveFolder base;
    // Drops the folder chosen by the fixture, so that the environment variables decide.
    RegSetHiveFolderW(nullptr);
    const char* savedXdg = std::getenv("XDG_DATA_HOME");
    // The text is copied because setenv may invalidate what getenv returned. Afterwards the
    // pointers serve only to tell whether a variable was set.
    const std::string xdg = savedXdg ? savedXdg : "";
    const char* savedDir = std::getenv("QUARN_REGISTRY_DIR");
    const std::string dir = savedDir ? savedDir : "";
    setenv("XDG_DATA_HOME", base.Path("data").c_str(), 1);
    unsetenv("QUARN_REGISTRY_DIR");
    RegCloseKey(Create(HKEY_CURRENT_USER, u"Xdg"));
    const std::string userHive = base.Path("data/quarnstore/registry/user.hive");
    EXPECT_FALSE(ReadFile(userHive).empty());
    struct stat info;
    ASSERT_EQ(stat(base.Path("data/quarnstore/registry").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u); // folders made for the hive are the owner's only
    // MutexName takes a flag but no folder, so this clean-up is done while the first folder is
    // still in force and again after the change.
    platform_test::RemoveNamedMutex(hive::MutexName(true).c_str());

    // This variable wins although XDG_DATA_HOME is still set, and the hives lie directly in the
    // folder it names, without the quarnstore/registry levels.
    setenv("QUARN_REGISTRY_DIR", base.Path("override").c_str(), 1);
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Machine"));
    RegCloseKey(Create(HKEY_CURRENT_USER, u"User"));
    EXPECT_FALSE(ReadFile(base.Path("override/machine.hive")).empty());
    EXPECT_FALSE(ReadFile(base.Path("override/user.hive")).empty());
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Xdg"));
    platform_test::RemoveNamedMutex(hive::MutexName(true).c_str());
    platform_test::RemoveNamedMutex(hive::MutexName(false).c_str());

    if (savedXdg)
        setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    if (savedDir)
        setenv("QUARN_REGISTRY_DIR", dir.c_str(), 1);
    else
        unsetenv("QUARN_REGISTRY_DIR");
    // Chooses the fixture's folder again before base goes out of scope.
    RegSetHiveFolderW(U16(base.Path()).c_str());
}

// A registration-sized batch stopped after every write, flush and rename, as a process that
// dies and as a machine that loses its power: the hive afterwards holds either everything it
// held before or everything of the batch, never a part or a damaged file.
TEST(Registry, BatchStoppedAtEveryStep) {
    for (const auto crash : {platform_test::Crash::ProcessEnd, platform_test::Crash::PowerLoss}) {
        SCOPED_TRACE(crash == platform_test::Crash::PowerLoss ? "power loss" : "process end");
        HiveFolder folder;
        HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Classes\\Old");
        SetText(key, nullptr, u"before");
        RegCloseKey(key);
        const std::string before = ReadFile(folder.Path("user.hive"));
        std::vector<hive::Change> batch;
        // The batch removes the old key and adds 40 new ones, K0 to K39, so the presence of "Old"
        // alone tells which state the hive is in, and the new keys must agree with it.
        batch.push_back({hive::Change::DeleteTree, u"Software\\Classes\\Old", {}, {}});
        for (int i = 0; i < 40; ++i)
            batch.push_back({hive::Change::SetText, u"Software\\Classes\\New\\K" + U16(std::to_string(i)), u"", u"value"});
        bool done = false;
        int sawBefore = 0, sawAfter = 0;
        // k is the number of the changing call at which the child is stopped. When k exceeds the
        // calls the batch makes, the child finishes with 0 and the loop ends; the bound of 40 only
        // keeps it from running on for ever.
        for (uint64_t k = 1; !done && k < 40; ++k) {
            SCOPED_TRACE("k " + std::to_string(k));
            // Each round starts from the same hive. Only this file is put back, so whatever else
            // an earlier round left in the folder must not disturb the next one.
            WriteFile(folder.Path("user.hive"), before);
            // The planned stop ends the process that meets it, so the batch runs in a child and
            // the parent inspects the result.
            int code = InChild([&] {
                platform_test::FaultPlan plan;
                plan.at = k;
                plan.calls = platform_test::FAULT_ANY_CHANGE;
                plan.crash = crash;
                platform_test::SetFaultPlan(plan);
                LONG result = RegApplyChanges(HKEY_CURRENT_USER, batch);
                platform_test::SetFaultPlan(platform_test::FaultPlan{});
                // 5 stands for an error that was returned without a stop. The check below does not
                // accept it.
                return result == ERROR_SUCCESS ? 0 : 5;
            });
            ASSERT_TRUE(code == 0 || code == 86 || code == 88) << code;
            done = code == 0;
            const bool old = KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\Old");
            const auto added = SubKeys(HKEY_CURRENT_USER, u"Software\\Classes\\New");
            if (old) {
                EXPECT_TRUE(added.empty());
                EXPECT_EQ(ReadText(HKEY_CURRENT_USER, u"Software\\Classes\\Old"), u"before");
                ++sawBefore;
            } else {
                EXPECT_EQ(added.size(), 40u);
                ++sawAfter;
            }
        }
        EXPECT_TRUE(done);
        // The round that finishes already counts as "after", so this is the stronger check: at
        // least one stop must have come before the new state took effect.
        EXPECT_GT(sawBefore, 0);
        EXPECT_GT(sawAfter, 0);
    }
}

// Writers in several processes at once lose none of each other's keys.
TEST(Registry, WritersInSeveralProcesses) {
    HiveFolder folder;
    std::vector<pid_t> children;
    for (int p = 0; p < 3; ++p) {
        pid_t child = fork();
        // The child reports only through its exit code, 1 for a failed create, and leaves with
        // _exit so that it never runs on into the parent's part of the test.
        if (child == 0) {
            for (int i = 0; i < 15; ++i) {
                HKEY key = nullptr;
                // The names run from P0_0 to P2_14 without a repeat, so a writer that saved over
                // another's change would show up as a missing key.
                std::u16string path = u"Shared\\P" + U16(std::to_string(p)) + u"_" + U16(std::to_string(i));
                if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr) != ERROR_SUCCESS)
                    _exit(1);
                RegCloseKey(key);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Three processes with 15 keys each give 45. The count is taken after the children have ended.
    EXPECT_EQ(SubKeys(HKEY_CURRENT_USER, u"Shared").size(), 45u);
}

} // namespace
