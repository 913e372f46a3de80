// Stand-ins for members that are built with the control file and the database operations.
// They are weak: the real definitions replace them at link time, after which this file goes.
#include "core/controlfile.h"
#include "core/frame.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

__attribute__((weak)) uint64_t MetaData::SyncControlFile(ControlFileHeader* header) {
    std::memset(header, 0, sizeof(*header));
    return 0;
}

// Closes what an open record holds: files, mutexes, path buffers and the error text.
__attribute__((weak)) unsigned long long CQuarnix::CloseDatabase() {
    return RunFrame(
        *this, Trim::None,
        [](MetaData* md) -> uint64_t {
            if (md->controlFile != INVALID_HANDLE_VALUE) CloseHandle(md->controlFile);
            if (md->logFile != INVALID_HANDLE_VALUE) CloseHandle(md->logFile);
            md->controlFile = md->logFile = INVALID_HANDLE_VALUE;
            for (HANDLE* mutex : {&md->databaseMutex, &md->logMutex, &md->secondMutex}) {
                if (*mutex) CloseHandle(*mutex);
                *mutex = nullptr;
            }
            std::free(md->folder);
            std::free(md->secondPath);
            md->folder = nullptr;
            md->secondPath = nullptr;
            md->baseName = nullptr;
            md->reserved = 0;
            md->pathLength = 0;
            md->FreeErrorText();
            return 0;
        },
        ErrorText::Keep);
}
