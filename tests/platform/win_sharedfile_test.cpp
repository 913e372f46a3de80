// Opening the files of a store that several users share: what another user (or a stray link)
// puts under a file's name is never followed, waited on or adopted, and new files take the
// store's mode.  Files of another owner and group are made with chown, which needs root.
#include "platform/sharedfile.h"
#include "win_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wintest;

namespace shared_file_test {
namespace {

constexpr uid_t OTHER = 65534; // nobody, and its group

HANDLE OpenSharedFile(const std::string& path, DWORD disposition, HANDLE reference) {
    return CreateSharedFileW(U16(path).c_str(), RW, SHARE_RW, disposition, FILE_ATTRIBUTE_NORMAL, reference);
}

// A file with the given content, mode, owner and group.
void MakeFile(const std::string& path, const std::string& text, mode_t mode, uid_t owner, gid_t group) {
    WriteText(path, text);
    ASSERT_EQ(chown(path.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

class SharedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "files of another owner and group need root";
        ASSERT_EQ(chmod(dir.Path().c_str(), 01777), 0); // a shared folder, as /tmp
        previousMask = umask(022);
    }
    void TearDown() override {
        umask(previousMask);
        if (reference != INVALID_HANDLE_VALUE) CloseHandle(reference);
    }
    // The store's root file, with the given mode and group.
    void MakeReference(mode_t mode, gid_t group) {
        MakeFile(dir.Path("db.qsc"), "root", mode, geteuid(), group);
        reference = OpenSharedFile(dir.Path("db.qsc"), OPEN_EXISTING, nullptr);
        ASSERT_NE(reference, INVALID_HANDLE_VALUE);
    }

    TempDir dir;
    HANDLE reference = INVALID_HANDLE_VALUE;
    mode_t previousMask = 0;
};

// Whatever stands under the name that is not a regular file of the store, every disposition
// is refused at once, and nothing behind the name changes.
TEST_F(SharedFileTest, LinksFifosAndFilesOthersCouldWriteAreRefusedUntouched) {
    MakeReference(0644, getegid());
    const std::string name = dir.Path("items.qsm");
    const std::string victim = dir.Path("private"); // a file of the caller's, 0600
    struct Case {
        const char* tag;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"link to a file of the caller's", [&] { ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0); }},
        {"dangling link", [&] { ASSERT_EQ(symlink(dir.Path("nowhere").c_str(), name.c_str()), 0); }},
        {"hard link to a file of the caller's", [&] { ASSERT_EQ(link(victim.c_str(), name.c_str()), 0); }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(name.c_str(), 0666), 0); }},
        {"folder", [&] { ASSERT_EQ(mkdir(name.c_str(), 0777), 0); }},
        {"another user's file, 0666", [&] { MakeFile(name, "planted", 0666, OTHER, OTHER); }},
        {"another user's file, 0644", [&] { MakeFile(name, "planted", 0644, OTHER, OTHER); }},
        {"the caller's file, writable by others", [&] { MakeFile(name, "planted", 0646, geteuid(), getegid()); }},
        {"the caller's file, writable by another group", [&] { MakeFile(name, "planted", 0664, geteuid(), OTHER); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        MakeFile(victim, "secret", 0600, geteuid(), getegid());
        c.plant();
        const struct stat before = StatOf(name);
        for (DWORD disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING}) {
            SCOPED_TRACE(disposition);
            EXPECT_EQ(OpenSharedFile(name, disposition, reference), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
        }
        const struct stat after = StatOf(name);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(ReadText(victim), "secret");
        std::filesystem::remove(name);
    }
}

// New files take the store's read and write bits and group, whatever the umask; the
// folder's set-group-ID bit and execute bits of the reference are not copied.
TEST_F(SharedFileTest, NewFilesTakeTheModeAndGroupOfTheReference) {
    struct Case {
        mode_t reference;
        mode_t mask;
        gid_t group;
        mode_t expected;
    };
    const Case cases[] = {{0600, 022, 0, 0600}, {0640, 077, 0, 0640}, {0664, 077, OTHER, 0664},
                          {0666, 022, 0, 0666}, {0755, 022, OTHER, 0644}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        MakeReference(c.reference, c.group);
        umask(c.mask);
        for (DWORD disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_ALWAYS}) {
            const std::string name = dir.Path("new.qst");
            HANDLE file = OpenSharedFile(name, disposition, reference);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            CloseHandle(file);
            const struct stat st = StatOf(name);
            EXPECT_EQ(st.st_mode & 07777, c.expected);
            EXPECT_EQ(st.st_gid, c.group);
            std::filesystem::remove(name);
        }
        CloseHandle(reference);
        reference = INVALID_HANDLE_VALUE;
    }
}

// An existing file is used when nobody can write it who cannot write the reference already:
// the reference's owner's, the caller's or root's, a member's of the group that writes the
// reference, or anyone's when anyone writes the reference.
TEST_F(SharedFileTest, FilesOfTheStoresWritersAreUsed) {
    struct Case {
        const char* tag;
        mode_t reference;
        mode_t file;
        uid_t owner;
        gid_t group;
        mode_t folder;
        bool used;
    };
    const gid_t mine = getegid();
    const Case cases[] = {
        {"own, 0644", 0644, 0644, 0, mine, 01777, true},
        {"own, group-writable, group not writing the store", 0644, 0664, 0, mine, 01777, false},
        {"member's, group writes the store", 0660, 0660, OTHER, 0, 01777, true},
        {"member's, other group", 0660, 0660, OTHER, OTHER, 01777, false},
        {"member's, group reads only", 0640, 0640, OTHER, 0, 01777, false},
        {"group given by a folder anyone writes", 0660, 0660, OTHER, 0, 03777, false},
        {"group given by a folder of the group", 0660, 0660, OTHER, 0, 02775, true},
        {"anyone's, anyone writes the store", 0666, 0666, OTHER, OTHER, 01777, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        MakeReference(c.reference, c.group == OTHER ? mine : c.group);
        ASSERT_EQ(chmod(dir.Path().c_str(), c.folder), 0);
        const std::string name = dir.Path("items.qsi");
        MakeFile(name, "data", c.file, c.owner, c.group);
        for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS}) {
            HANDLE file = OpenSharedFile(name, disposition, reference);
            EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.used) << disposition;
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
            else EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
        EXPECT_EQ(ReadText(name), "data");
        std::filesystem::remove(name);
        CloseHandle(reference);
        reference = INVALID_HANDLE_VALUE;
    }
}

// Without a reference the file is the store's root, named by the caller: any owner's file is
// used, a new one gets 0666 minus the umask; links and FIFOs are still refused.
TEST_F(SharedFileTest, TheRootFileItselfIsTakenWhoeverOwnsIt) {
    const std::string name = dir.Path("db.qsc");
    MakeFile(name, "root", 0664, OTHER, OTHER);
    HANDLE file = OpenSharedFile(name, OPEN_EXISTING, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    file = OpenSharedFile(dir.Path("fresh.qsc"), CREATE_NEW, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_EQ(StatOf(dir.Path("fresh.qsc")).st_mode & 07777, 0644u);
    ASSERT_EQ(symlink(name.c_str(), dir.Path("link.qsc").c_str()), 0);
    EXPECT_EQ(OpenSharedFile(dir.Path("link.qsc"), OPEN_EXISTING, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_EQ(mkfifo(dir.Path("fifo.qsc").c_str(), 0600), 0);
    EXPECT_EQ(OpenSharedFile(dir.Path("fifo.qsc"), OPEN_EXISTING, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

} // namespace
} // namespace shared_file_test
