// The process's handle table: small integer handles (multiples of 4, as on Windows) that
// refer to reference-counted kernel objects, so that a handle closed by one thread while
// another still uses it stays valid for the user until it finishes.
#include "platform/win_internal.h"

#include <new>
#include <unistd.h>

namespace winimpl {
namespace {

struct HandleTable {
    std::mutex guard;
    std::vector<std::shared_ptr<KernelObject>> slots;
    std::vector<size_t> freeSlots;
};

HandleTable& Table() {
    // Never destroyed: handles may still be closed by static destructors of other units.
    static HandleTable* table = new HandleTable;
    return *table;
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

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle, ObjectKind kind) {
    size_t slot;
    if (SlotOfHandle(handle, &slot)) {
        HandleTable& table = Table();
        std::lock_guard<std::mutex> lock(table.guard);
        if (slot < table.slots.size() && table.slots[slot] && table.slots[slot]->kind == kind)
            return table.slots[slot];
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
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
