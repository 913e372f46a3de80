// The process's handle table: small integer handles (multiples of 4, as on Windows) that
// refer to reference-counted kernel objects, so that a handle closed by one thread while
// another still uses it stays valid for the user until it finishes.
//
// Lookups: each thread remembers its last few lookups (handle, object, table generation).  The
// generation grows with every close, so a remembered lookup of an unchanged generation still
// names the same object and is used without the table's mutex; the weak reference keeps no
// descriptor open.  A thread that moves between several handles (a table file, its memory file,
// a mutex) finds each of them remembered and takes the table's mutex only for a handle it has
// not used since the last close.  The remembered lookups are reached through one word of
// initial-exec thread-local storage, so a lookup makes no call into the dynamic linker.
//
// Forks: a child process starts with an empty table whose slots are never reused, so every
// handle inherited from the parent is invalid there (ERROR_INVALID_HANDLE) and the child can
// neither close the parent's descriptors nor release its locks through them.  The parent's
// objects stay allocated in the child; the child's copies of their file descriptors are
// closed, so that the parent's locks end with the parent.
#include "platform/win_internal.h"

#include <new>
#include <pthread.h>
#include <unistd.h>

namespace winimpl {
namespace {

struct HandleTable {
    std::mutex guard;
    std::vector<std::shared_ptr<KernelObject>> slots;
    std::vector<size_t> freeSlots;
    std::atomic<uint64_t> generation{0}; // raised under the guard by every close and fork
    // Objects inherited from the parent process, kept without being used or destroyed.
    std::vector<std::vector<std::shared_ptr<KernelObject>>> inherited;
};

std::atomic<HandleTable*> table_{nullptr}; // set once by Table(), never cleared

void BeforeFork() {
    table_.load(std::memory_order_relaxed)->guard.lock();
}
void AfterForkInParent() {
    table_.load(std::memory_order_relaxed)->guard.unlock();
}
void AfterForkInChild() {
    HandleTable& table = *table_.load(std::memory_order_relaxed);
    const size_t size = table.slots.size();
    try {
        table.inherited.push_back(std::move(table.slots));
        table.slots.assign(size, nullptr);
    } catch (const std::bad_alloc&) {
        // Keep the objects alive in place, with slots that can never be looked up again.
        table.inherited.emplace_back().swap(table.slots);
    }
    table.freeSlots.clear();
    table.generation.fetch_add(1, std::memory_order_release);
    // The child's copies of the parent's descriptors go: they would keep the open file
    // descriptions, and with them the parent's locks and marks, alive after the parent ends.
    for (const std::shared_ptr<KernelObject>& object : table.inherited.back())
        if (object && object->kind == ObjectKind::File) ForgetInChild(static_cast<FileObject&>(*object));
    table.guard.unlock();
}

HandleTable& Table() {
    // Never destroyed: handles may still be closed by static destructors of other units.
    static HandleTable* table = [] {
        HandleTable* made = new HandleTable;
        table_.store(made, std::memory_order_release);
        pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
        return made;
    }();
    return *table;
}

// The calling thread's recent lookups, one entry per slot modulo the number of entries (handles
// are handed out from the lowest free slot, so a thread's few busy handles rarely share one).
struct RememberedLookup {
    HANDLE handle = nullptr;
    uint64_t generation = 0;
    std::weak_ptr<KernelObject> object;
};
struct ThreadLookups {
    static constexpr size_t kEntries = 16;
    RememberedLookup entries[kEntries];
};
// The thread's lookups, or null before its first lookup and after its thread-local objects
// are destroyed (lookups then go to the table every time).  A plain pointer, so that reaching
// it is one load with no initialisation check.
__attribute__((tls_model("initial-exec"))) thread_local ThreadLookups* threadLookups = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool threadLookupsEnded = false;

// Owns the thread's lookups and ends them with the thread.
struct ThreadLookupsOwner {
    ThreadLookups lookups;
    ~ThreadLookupsOwner() {
        threadLookups = nullptr;
        threadLookupsEnded = true;
    }
};

ThreadLookups* StartThreadLookups() {
    if (threadLookupsEnded) return nullptr;
    thread_local ThreadLookupsOwner owner;
    threadLookups = &owner.lookups;
    return threadLookups;
}

// Handle values are (slot + 1) * 4: never 0 and never INVALID_HANDLE_VALUE.
HANDLE HandleOfSlot(size_t slot) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>((slot + 1) * 4));
}

bool SlotOfHandle(HANDLE handle, size_t* slot) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || value % 4 != 0 || handle == INVALID_HANDLE_VALUE) return false;
    *slot = value / 4 - 1;
    return true;
}

} // namespace

DirectoryObject::~DirectoryObject() {
    close(fd);
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) try {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.guard);
    size_t slot;
    if (!table.freeSlots.empty()) {
        slot = table.freeSlots.back();
        table.freeSlots.pop_back();
        table.slots[slot] = std::move(object);
    } else {
        if (table.slots.size() >= (size_t{1} << 24)) {
            SetLastError(ERROR_TOO_MANY_OPEN_FILES);
            return nullptr;
        }
        slot = table.slots.size();
        table.slots.push_back(std::move(object));
    }
    return HandleOfSlot(slot);
} catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

namespace {

// A lookup that the thread's remembered lookups do not answer (LookupHandle asked them first),
// which it then remembers.  Out of line, so that their answer, on every call, stays a few
// instructions.
[[gnu::noinline]] std::shared_ptr<KernelObject> LookupInTable(HANDLE handle, ObjectKind kind) {
    size_t slot;
    if (SlotOfHandle(handle, &slot)) {
        HandleTable& table = Table();
        ThreadLookups* lookups = threadLookups;
        if (lookups == nullptr) lookups = StartThreadLookups();
        std::lock_guard<std::mutex> lock(table.guard);
        if (slot < table.slots.size() && table.slots[slot] && table.slots[slot]->kind == kind) {
            if (lookups != nullptr) {
                RememberedLookup& entry = lookups->entries[slot % ThreadLookups::kEntries];
                entry.handle = handle;
                entry.generation = table.generation.load(std::memory_order_relaxed);
                entry.object = table.slots[slot];
            }
            return table.slots[slot];
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

} // namespace

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle, ObjectKind kind) {
    // A handle that this thread looked up since the last close names the object it named then.
    const ThreadLookups* lookups = threadLookups;
    const HandleTable* table = table_.load(std::memory_order_acquire);
    const auto value = reinterpret_cast<uintptr_t>(handle);
    if (lookups != nullptr && table != nullptr && value % 4 == 0 && value != 0) {
        const RememberedLookup& entry = lookups->entries[(value / 4 - 1) % ThreadLookups::kEntries];
        if (entry.handle == handle && entry.generation == table->generation.load(std::memory_order_acquire)) {
            std::shared_ptr<KernelObject> object = entry.object.lock();
            if (object && object->kind == kind) return object;
        }
    }
    return LookupInTable(handle, kind);
}

uint64_t HandleGeneration() {
    const HandleTable* known = table_.load(std::memory_order_acquire);
    return known != nullptr ? known->generation.load(std::memory_order_acquire) : 0;
}

} // namespace winimpl

BOOL CloseHandle(HANDLE handle) {
    using namespace winimpl;
    size_t slot;
    std::shared_ptr<KernelObject> object; // released after the table lock
    if (SlotOfHandle(handle, &slot)) {
        HandleTable& table = Table();
        std::lock_guard<std::mutex> lock(table.guard);
        if (slot < table.slots.size() && table.slots[slot]) {
            object = std::move(table.slots[slot]);
            table.slots[slot].reset();
            table.generation.fetch_add(1, std::memory_order_release);
            try {
                table.freeSlots.push_back(slot);
            } catch (const std::bad_alloc&) {
                // The slot is simply not reused.
            }
        }
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
