// Creating, opening and closing a database.
//
// The control file's name gets the extension ".qsc" unless it ends in it (any letter case).
// The path must lie on local file systems: every folder on it that exists is asked for its
// drive type, and a network file system (or a name without any folder) is refused with
// NOT_LOCAL_DRIVE.  Once the file exists its path is made canonical (absolute, links resolved),
// so that every spelling of one database meets the same named mutexes; the record keeps the
// folder, the base name and the path length of the canonical path.
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/keptreads.h"
#include "core/keytree.h"
#include "core/slotwords.h"
#include "core/table.h"
#include "platform/crt.h"
#include "platform/winpath.h"
#include "table/first_open_recovery.h"
#include "table/transaction.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <string>

namespace {

constexpr DWORD OPEN_WAIT = 600000;

// The ".qsc" rule.
std::u16string ControlFilePath(const char16_t* name) {
    std::u16string path = name;
    if (path.size() < 4 || crt::_wcsicmp(path.c_str() + path.size() - 4, u".qsc") != 0) path += u".qsc";
    return path;
}

// The local-drive rule: every folder prefix (up to and including a separator) must not be on
// an unknown or remote drive, and there must be at least one.
uint64_t CheckLocalDrive(MetaData* md, const std::u16string& path) {
    bool separator = false;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != u'/') continue;
        separator = true;
        const UINT type = GetDriveTypeW(path.substr(0, i + 1).c_str());
        if (type == DRIVE_UNKNOWN || type == DRIVE_REMOTE)
            return FormatEngineError(md, ENGINE_NOT_LOCAL, path.c_str());
    }
    return separator ? 0 : FormatEngineError(md, ENGINE_NOT_LOCAL, path.c_str());
}

// The canonical form of an existing file's path.
DWORD CanonicalPath(const std::u16string& path, std::u16string* canonical) try {
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    for (int attempt = 0; attempt < 3 && size != 0; ++attempt) {
        canonical->assign(size, u'\0');
        const DWORD length = GetFullPathNameW(path.c_str(), size, canonical->data(), nullptr);
        if (length != 0 && length < size) {
            canonical->resize(length);
            return ERROR_SUCCESS;
        }
        size = length; // the path grew meanwhile
    }
    const DWORD error = GetLastError();
    return error ? error : ERROR_INVALID_NAME;
} catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
}

// Keeps the folder (with its separator, then a terminating 0), the base name and the path
// length of the canonical control-file path in the record.
uint64_t StoreDatabasePath(MetaData* md, const std::u16string& path) {
    const size_t slash = path.rfind(u'/');
    const size_t folderLength = slash + 1;
    const size_t baseLength = path.size() - folderLength - 4;
    auto* buffer = static_cast<char16_t*>(std::malloc((path.size() + 2) * sizeof(char16_t)));
    if (!buffer) return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(buffer, path.data(), folderLength * sizeof(char16_t));
    buffer[folderLength] = 0;
    std::memcpy(buffer + folderLength + 1, path.data() + folderLength, baseLength * sizeof(char16_t));
    buffer[folderLength + 1 + baseLength] = 0;
    std::free(md->folder);
    md->folder = buffer;
    md->baseName = buffer + folderLength + 1;
    md->pathLength = static_cast<uint32_t>(path.size() - 4);
    return 0;
}

void ForgetDatabasePath(MetaData* md) {
    std::free(md->folder);
    md->folder = nullptr;
    md->baseName = nullptr;
    md->pathLength = 0;
}

void CloseMutex(HANDLE* mutex) {
    if (*mutex) CloseHandle(*mutex);
    *mutex = nullptr;
}

void CloseControlFile(MetaData* md) {
    ForgetMemberSlotWords(md);
    md->deferredMembers.clear();
    if (md->controlFile != INVALID_HANDLE_VALUE) CloseDataFile(md->controlFile);
    md->controlFile = INVALID_HANDLE_VALUE;
}

// Every handle of the control file counts its writes: the look for a dead member keeps the
// words it reads while the file's counter stands still (core/slotwords.h).
void CountControlFileWrites(MetaData* md) {
    CountWritesOf(md->controlFile);
}

// Makes the path canonical and creates the database mutex pair of it; on failure no mutex
// stays open.
uint64_t CreateMutexPair(MetaData* md, const std::u16string& given, std::u16string* path) {
    DWORD error = CanonicalPath(given, path);
    if (!error) error = CreateGlobalMutexPair(path->c_str(), &md->databaseMutex, &md->secondMutex);
    if (!error) return 0;
    const uint64_t result = FormatWindowsError(md, error, given.c_str());
    CloseMutex(&md->databaseMutex);
    CloseMutex(&md->secondMutex);
    return result;
}

// The log mutex, named from the control file's path with its last character replaced by 'l'.
uint64_t CreateLogMutex(MetaData* md, const std::u16string& path) try {
    std::u16string logPath = path;
    logPath.back() = u'l';
    const DWORD error = CreateGlobalMutex(logPath.c_str(), &md->logMutex);
    return error ? FormatWindowsError(md, error, logPath.c_str()) : 0;
} catch (const std::bad_alloc&) {
    return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
}

// Leaves the record closed after a failed creation or opening.
void CloseAll(MetaData* md) {
    CloseMutex(&md->logMutex);
    CloseMutex(&md->databaseMutex);
    CloseMutex(&md->secondMutex);
    CloseControlFile(md);
    ForgetDatabasePath(md);
}

// Creates the missing folders of a path: every prefix that ends before a separator (after the
// first character) and does not exist.
uint64_t CreateFolders(MetaData* md, const std::u16string& path) {
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != u'/') continue;
        const std::u16string folder = path.substr(0, i);
        if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            if (CreateDirectoryW(folder.c_str(), nullptr)) continue;
            error = GetLastError();
            if (error == ERROR_ALREADY_EXISTS) continue; // made by another process meanwhile
        }
        return FormatWindowsError(md, error, folder.c_str());
    }
    return 0;
}

// Writes a new control file's header into a temporary file beside it and moves that file under
// the control file's name, which must not exist (80): a control file is never visible without
// its header, and a creator killed on the way leaves at most the temporary file.  The
// temporary name ends in 64 random bits, "<name>.qsc.~<16 hex digits>~", and is made only
// where no name exists, so that nobody can plant a link or a file under it ahead of time; a
// name that is taken all the same is given up for another.
constexpr int TEMPORARY_NAME_ATTEMPTS = 8;

DWORD PlaceNewControlFile(const std::u16string& path) try {
    std::random_device source;
    std::u16string temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS && error == ERROR_FILE_EXISTS; ++attempt) {
        temp = path + u".~";
        for (int word = 0; word < 2; ++word) {
            const uint32_t bits = source();
            for (int shift = 28; shift >= 0; shift -= 4) temp += u"0123456789abcdef"[(bits >> shift) & 15];
        }
        temp += u'~';
        error = OpenDataFile(temp.c_str(), CREATE_NEW, &file);
    }
    if (error) return error;
    ControlFileHeader header;
    NewControlFileHeader(&header);
    error = WriteFileAt(file, 0, &header, CONTROL_HEADER_SIZE);
    if (!error) error = FlushFile(file);
    CloseHandle(file);
    if (!error && !MoveFileW(temp.c_str(), path.c_str())) {
        error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_SUCCESS) error = ERROR_FILE_EXISTS;
    }
    if (error) DeleteFileW(temp.c_str());
    return error;
} catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
} catch (const std::exception&) { // no source of random bits
    return ERROR_GEN_FAILURE;
}

} // namespace

unsigned long long CQuarnix::CreateDatabase(const char16_t* controlFileName) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        if (!controlFileName) return FormatEngineError(md, ENGINE_INVALID_RANGE);
        if (uint64_t result = CheckNotOpen(md)) return result;
        const std::u16string given = ControlFilePath(controlFileName);
        if (uint64_t result = CheckLocalDrive(md, given)) return result;

        DWORD error = PlaceNewControlFile(given);
        if (error == ERROR_PATH_NOT_FOUND) {
            if (uint64_t result = CreateFolders(md, given)) return result;
            error = PlaceNewControlFile(given);
        }
        HANDLE file = INVALID_HANDLE_VALUE;
        if (!error) {
            error = OpenDataFile(given.c_str(), OPEN_EXISTING, &file);
            if (error) DeleteFileW(given.c_str());
        }
        if (error) return FormatWindowsError(md, error, given.c_str());
        md->controlFile = file;
        CountControlFileWrites(md);

        std::u16string path;
        if (uint64_t result = CreateMutexPair(md, given, &path)) {
            CloseControlFile(md);
            DeleteFileW(given.c_str());
            return result;
        }

        uint64_t result = 0;
        {
            MutexGuard guard;
            result = guard.Wait(md, md->databaseMutex, INFINITE);
            if (result == 0) result = CreateLogMutex(md, path);
            if (result == 0) result = StoreDatabasePath(md, path);
            if (result == 0) result = RecoverIfSoleMember(md);
        }
        if (result) {
            CloseAll(md);
            DeleteFileW(path.c_str());
        }
        return result;
    });
}

unsigned long long CQuarnix::OpenDatabase(const char16_t* controlFileName) {
    return RunFrame(*this, Trim::None, [&](MetaData* md) -> uint64_t {
        if (!controlFileName) return FormatEngineError(md, ENGINE_INVALID_RANGE);
        if (uint64_t result = CheckNotOpen(md)) return result;
        const std::u16string given = ControlFilePath(controlFileName);
        if (GetFileAttributesW(given.c_str()) == INVALID_FILE_ATTRIBUTES)
            return FormatWindowsError(md, GetLastError(), given.c_str());
        if (uint64_t result = CheckLocalDrive(md, given)) return result;

        std::u16string path;
        if (uint64_t result = CreateMutexPair(md, given, &path)) return result;

        uint64_t result = 0;
        {
            MutexGuard guard;
            result = guard.Wait(md, md->databaseMutex, OPEN_WAIT);
            if (result == 0) result = CreateLogMutex(md, path);
            if (result == 0) {
                const DWORD error = OpenDataFile(path.c_str(), OPEN_EXISTING, &md->controlFile);
                if (error) result = FormatWindowsError(md, error, path.c_str());
                else CountControlFileWrites(md);
            }
            if (result == 0) result = StoreDatabasePath(md, path);
            if (result == 0) result = RecoverIfSoleMember(md);
        }
        if (result) CloseAll(md);
        return result;
    });
}

unsigned long long CQuarnix::CloseDatabase() {
    return RunFrame(
        *this, Trim::None,
        [](MetaData* md) -> uint64_t {
            if (md->transactionNumber != 0 && ::EndTransaction(md) != 0) {
                // Ending failed (its abort kept the transaction): what it holds is given up
                // with the handles below; the record must not look busy afterwards.
                if (md->holdsDatabaseMutex) ReleaseMutex(md->databaseMutex);
                md->transactionNumber = 0;
                md->memberSlotOffset = 0;
                md->holdsDatabaseMutex = false;
            }
            DestroyOpenTables(md);
            md->holdsFilesAlone = false;
            CloseControlFile(md);
            if (md->logFile != INVALID_HANDLE_VALUE) CloseHandle(md->logFile);
            md->logFile = INVALID_HANDLE_VALUE;
            // Closed without being released: the first opener's hold on the second mutex ends
            // only with its thread, so that later openers find it owned or abandoned.
            CloseMutex(&md->databaseMutex);
            CloseMutex(&md->logMutex);
            CloseMutex(&md->secondMutex);
            ForgetDatabasePath(md);
            std::free(md->secondPath);
            md->secondPath = nullptr;
            md->reserved = 0;
            md->FreeErrorText();
            return 0;
        },
        ErrorText::Keep);
}
