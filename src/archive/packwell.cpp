// CPackwell: life cycle, opening and creating archives, navigation, entry details, archive
// comment, password and last message.
#include "archive_state.h"

#include "platform/crt.h"
#include "shared/fileutil.h"

#include <cstdlib>
#include <cstring>
#include <new>

using namespace packwell;

// Keeps the state of one open archive and gives callers the means to open, create, walk and
// describe it. CPackwell's methods work through m_state, which is null when its allocation failed,
// so they test it first. The entries form a singly linked list with first, last and current, and
// navigation only moves current. CreateArchive and OpenArchive begin with CloseArchive, whose
// Reset frees the entries, comment, password and message; a password must therefore be set after
// opening. The message is either a fixed text or the copy held in ownedMessage, and only the copy
// is freed.
void ArchiveState::SetMessage(const char* fixedText) {
    std::free(ownedMessage);
    ownedMessage = nullptr;
    message = fixedText;
}

// Copies the text before freeing the old one, so a null text or a failed copy leaves the previous
// message in place.
void ArchiveState::SetZlibMessage(const char* zlibText) {
    if (zlibText == nullptr) return;
    char* copy = reinterpret_cast<char*>(
        CopyBytes(reinterpret_cast<const unsigned char*>(zlibText), std::strlen(zlibText)));
    if (copy == nullptr) return;
    std::free(ownedMessage);
    ownedMessage = copy;
    message = copy;
}

void ArchiveState::AppendEntry(Entry* entry) {
    entry->next = nullptr;
    if (last == nullptr) {
        first = entry;
    } else {
        last->next = entry;
    }
    last = entry;
    ++entryCount;
}

// The list has no back links, so the new last entry is found by walking from first. If current
// stood on the dropped entry it moves back one, or becomes null when that was the only entry;
// otherwise it would point to freed memory.
void ArchiveState::DropLastEntry() {
    if (last == nullptr) return;
    Entry* previous = nullptr;
    for (Entry* e = first; e != last; e = e->next) previous = e;
    if (current == last) current = previous;
    FreeEntry(last);
    last = previous;
    if (previous == nullptr) {
        first = nullptr;
    } else {
        previous->next = nullptr;
    }
    --entryCount;
}

void ArchiveState::Reset() {
    if (file != INVALID_HANDLE_VALUE) HandleClose(file);
    file = INVALID_HANDLE_VALUE;
    for (Entry* e = first; e != nullptr;) {
        // next must be read before FreeEntry releases the entry.
        Entry* next = e->next;
        FreeEntry(e);
        e = next;
    }
    first = current = last = nullptr;
    entryCount = 0;
    std::free(comment);
    comment = nullptr;
    // Needs the old length to know how much to wipe, so passwordLength is cleared only afterwards.
    WipeAndFree(password, passwordLength);
    password = nullptr;
    passwordLength = 0;
    SetMessage(nullptr);
    ReleaseDeflaters();
    writePosition = 0;
    diskNumber = directoryDisk = entriesOnDisk = totalEntries = 0;
    directorySize = directoryOffset = commentLength = 0;
}

// A constructor returns no result. If the state could not be allocated, OpenArchive returns at
// once and later calls to it report ERROR_NOT_ENOUGH_MEMORY.
CPackwell::CPackwell(const char16_t* path, bool recover) : m_state(new (std::nothrow) State()) {
    if (path != nullptr && path[0] != 0) OpenArchive(path, recover);
}

CPackwell::~CPackwell() {
    if (m_state == nullptr) return;
    CloseArchive();
    delete m_state;
}

CPackwell::CPackwell(CPackwell&& other) : m_state(other.m_state) {
    // The moved-from object gets a fresh, closed state so that it stays usable.
    other.m_state = new (std::nothrow) State();
}

CPackwell& CPackwell::operator=(CPackwell&& other) {
    // Without this test, moving an object onto itself would close its own archive.
    if (this != &other) {
        // Swapping hands this object's archive to the other one, which closes it when it is
        // destroyed or reused; close it now so that the file is not held longer than needed.
        CloseArchive();
        State* mine = m_state;
        m_state = other.m_state;
        other.m_state = mine;
    }
    return *this;
}

// Makes a new file that holds nothing but an end record. CREATE_NEW fails if the path exists, and
// by then the previous archive is already closed.
uint32_t CPackwell::CreateArchive(const char16_t* path) {
    if (m_state == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (path == nullptr || path[0] == 0) return ERROR_INVALID_PARAMETER;
    CloseArchive();
    HANDLE file = INVALID_HANDLE_VALUE;
    uint32_t result = FileOpen(path, CREATE_NEW, 1, &file);
    if (result != 0) return result;
    // All fields but the signature stay zero: no entries, an empty directory at offset 0 and no
    // comment.
    unsigned char end[END_RECORD_SIZE] = {};
    Put32(end, END_SIGNATURE);
    result = FileWrite(file, end, sizeof end);
    if (result != 0) {
        HandleClose(file);
        return result;
    }
    // The state takes over the handle only after the write succeeded; until then the error path
    // has to close it here.
    m_state->file = file;
    return 0;
}

uint32_t CPackwell::OpenArchive(const char16_t* path, bool recover) {
    if (m_state == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (path == nullptr || path[0] == 0) return ERROR_INVALID_PARAMETER;
    CloseArchive();
    HANDLE file = INVALID_HANDLE_VALUE;
    uint32_t result = FileOpen(path, OPEN_EXISTING, 1, &file);
    if (result != 0) return result;
    // ReadDirectory works on the state, so the handle goes in first. If it fails, CloseArchive
    // closes the handle and frees the entries listed so far.
    m_state->file = file;
    result = m_state->ReadDirectory(recover);
    if (result != 0) {
        CloseArchive();
        return result;
    }
    m_state->current = m_state->first;
    return 0;
}

uint32_t CPackwell::CloseArchive() {
    if (m_state != nullptr) m_state->Reset();
    return 0;
}

uint32_t CPackwell::AddArchiveComment(const unsigned char* comment) {
    if (m_state == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (comment == nullptr) return ERROR_INVALID_PARAMETER;
    if (!m_state->IsOpen()) return ERROR_INVALID_HANDLE;
    const size_t length = std::strlen(reinterpret_cast<const char*>(comment));
    if (length > MAX_TEXT_LENGTH) return ERROR_INVALID_PARAMETER;
    // Copying before the old comment is freed keeps that comment when memory runs out, and lets a
    // caller pass the pointer GetFileDetails or the state handed out.
    unsigned char* copy = CopyBytes(comment, length);
    if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    std::free(m_state->comment);
    m_state->comment = copy;
    m_state->commentLength = static_cast<uint32_t>(length);
    // WriteDirectory gets no arguments, so the text and its length must be in the state by now.
    return m_state->WriteDirectory();
}

// A null password removes the stored one. The old password is wiped with its old length before the
// new length replaces it.
uint32_t CPackwell::AddArchivePassword(const unsigned char* password) {
    if (m_state == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    unsigned char* copy = nullptr;
    size_t length = 0;
    if (password != nullptr) {
        length = std::strlen(reinterpret_cast<const char*>(password));
        copy = CopyBytes(password, length);
        if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    }
    WipeAndFree(m_state->password, m_state->passwordLength);
    m_state->password = copy;
    m_state->passwordLength = length;
    return 0;
}

uint32_t CPackwell::MoveFirst() {
    if (m_state == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    m_state->current = m_state->first;
    return m_state->current == nullptr ? ERROR_FILE_NOT_FOUND : 0;
}

// On the last entry current stays where it is, so GetFileDetails still describes that entry after
// the failure.
uint32_t CPackwell::MoveNext() {
    if (m_state == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (m_state->current == nullptr || m_state->current->next == nullptr) return ERROR_FILE_NOT_FOUND;
    m_state->current = m_state->current->next;
    return 0;
}

// Ignores case and takes the first match in list order when names repeat. After a miss current is
// the last entry, not the earlier one, so callers must check the result before asking for details.
uint32_t CPackwell::MoveToFile(const unsigned char* name) {
    if (m_state == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    for (Entry* e = m_state->first; e != nullptr; e = e->next) {
        if (crt::_stricmp(reinterpret_cast<const char*>(e->name), reinterpret_cast<const char*>(name)) == 0) {
            m_state->current = e;
            return 0;
        }
    }
    m_state->current = m_state->last;
    return ERROR_FILE_NOT_FOUND;
}

// The name and comment are pointers into the entry, not copies; they must not be used once the
// entry is freed, as by CloseArchive. Null out pointers are skipped.
uint32_t CPackwell::GetFileDetails(const unsigned char** name, const unsigned char** comment,
                                   long long* uncompressedSize, long long* compressedSize,
                                   FILETIME* fileTime) {
    if (m_state == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    const Entry* entry = m_state->current;
    // current is also null in an open archive without entries, which gives the same error.
    if (entry == nullptr) {
        m_state->SetMessage(MESSAGE_NOT_OPEN);
        return ERROR_INVALID_HANDLE;
    }
    if (name != nullptr) *name = entry->name;
    if (comment != nullptr) *comment = entry->comment;
    if (uncompressedSize != nullptr) *uncompressedSize = entry->uncompressedSize;
    if (compressedSize != nullptr) *compressedSize = entry->compressedSize;
    if (fileTime != nullptr) DosToFileTime(entry->time, entry->date, fileTime);
    return 0;
}

// The text may be ownedMessage, so the pointer holds only until the message is replaced or the
// archive closed.
const char* CPackwell::GetLastMessage() {
    if (m_state == nullptr || m_state->message == nullptr) return MESSAGE_NONE;
    return m_state->message;
}
