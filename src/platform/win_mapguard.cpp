// Guarded mappings and the SIGBUS handler that keeps a cut one from killing the process (see
// win_mapguard.h).
#include "platform/win_mapguard.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <linux/futex.h>
#include <mutex>
#include <new>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace winimpl {

// One guarded mapping.  `begin` is 0 while the entry is free; it is set last when an entry is
// taken and cleared first when it is given back, so the handler never matches a half-made one.
struct MapGuard {
    std::atomic<uintptr_t> begin{0};
    std::atomic<size_t> bytes{0};
    std::atomic<std::atomic<bool>*> cut{nullptr};
    std::atomic<bool> taken{false};
    std::atomic<bool> replaced{false}; // the zero pages stand (set by the handler that made them)
};

namespace {

constexpr size_t blockEntries = 128;

// Blocks of entries, chained; never freed (the handler may walk them at any moment).
struct GuardBlock {
    MapGuard entries[blockEntries];
    std::atomic<GuardBlock*> next{nullptr};
};

GuardBlock firstBlock;
struct sigaction previousAction; // written once, before the handler is installed
bool installed = false;

// Replaces the guarded mapping that holds the faulting address by private zero pages.  True
// when the address is a guarded mapping's (the touch is then made again and succeeds).
bool TakeOverCut(uintptr_t address) {
    for (GuardBlock* block = &firstBlock; block != nullptr; block = block->next.load(std::memory_order_acquire)) {
        for (MapGuard& entry : block->entries) {
            const uintptr_t begin = entry.begin.load(std::memory_order_acquire);
            if (begin == 0 || address < begin || address - begin >= entry.bytes.load(std::memory_order_relaxed))
                continue;
            // The first thread to fault makes the zero pages; another one faulting meanwhile
            // returns and faults again until they stand.  The flag goes up first: a thread that
            // meets the zeros without a fault (its touch made after they stand) finds it up, and
            // never takes them for the mapping's contents (a mutex taken in zeros for one taken).
            if (!entry.replaced.exchange(true, std::memory_order_acq_rel)) {
                if (std::atomic<bool>* cut = entry.cut.load(std::memory_order_acquire))
                    cut->store(true, std::memory_order_seq_cst);
                void* zero = mmap(reinterpret_cast<void*>(begin), entry.bytes.load(std::memory_order_relaxed),
                                  PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
                if (zero == MAP_FAILED) std::abort(); // no touch of the mapping would be safe
            }
            return true;
        }
    }
    return false;
}

void OnBusError(int signal, siginfo_t* info, void* context) {
    if (info != nullptr && info->si_code > 0 && TakeOverCut(reinterpret_cast<uintptr_t>(info->si_addr))) return;
    // Not ours: the handler that was there before, or the default action.
    if (previousAction.sa_flags & SA_SIGINFO) {
        if (previousAction.sa_sigaction != nullptr) {
            previousAction.sa_sigaction(signal, info, context);
            return;
        }
    } else if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN &&
               previousAction.sa_handler != nullptr) {
        previousAction.sa_handler(signal);
        return;
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
    raise(SIGBUS); // delivered when the handler returns, if the fault itself does not come again
}

bool Install() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGBUS, nullptr, &previousAction) != 0) return;
        installed = sigaction(SIGBUS, &action, nullptr) == 0;
    });
    return installed;
}

MapGuard* TakeEntry() {
    for (GuardBlock* block = &firstBlock;;) {
        for (MapGuard& entry : block->entries)
            if (!entry.taken.load(std::memory_order_relaxed) && !entry.taken.exchange(true, std::memory_order_acquire))
                return &entry;
        GuardBlock* next = block->next.load(std::memory_order_acquire);
        if (next == nullptr) {
            GuardBlock* made = new (std::nothrow) GuardBlock;
            if (made == nullptr) return nullptr;
            if (block->next.compare_exchange_strong(next, made, std::memory_order_acq_rel))
                next = made;
            else
                delete made; // another thread chained one first: `next` is it
        }
        block = next;
    }
}

} // namespace

MapGuard* GuardMapping(void* base, size_t bytes, std::atomic<bool>* cut) {
    if (!Install()) return nullptr;
    MapGuard* entry = TakeEntry();
    if (entry == nullptr) return nullptr;
    cut->store(false, std::memory_order_relaxed);
    entry->replaced.store(false, std::memory_order_relaxed);
    entry->cut.store(cut, std::memory_order_relaxed);
    entry->bytes.store(bytes, std::memory_order_relaxed);
    entry->begin.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
    return entry;
}

void EndGuard(MapGuard* guard) {
    if (guard == nullptr) return;
    guard->begin.store(0, std::memory_order_release);
    guard->cut.store(nullptr, std::memory_order_release);
    guard->taken.store(false, std::memory_order_release);
}

namespace {

struct timespec Plus(struct timespec from, int64_t ns) {
    from.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    from.tv_nsec += static_cast<long>(ns % 1'000'000'000);
    if (from.tv_nsec >= 1'000'000'000) {
        from.tv_nsec -= 1'000'000'000;
        ++from.tv_sec;
    }
    return from;
}

bool Earlier(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

} // namespace

int LockGuardedMutex(pthread_mutex_t* mutex, int64_t waitNs, int64_t sliceNs, const std::atomic<bool>& cut) {
    // The lock word of a robust mutex, as the system's robust futexes read it: the owner's
    // thread ID, FUTEX_WAITERS while someone may sleep on it (its release then wakes one),
    // FUTEX_OWNER_DIED once the system found its owner dead.
    auto* word = reinterpret_cast<uint32_t*>(&mutex->__data.__lock);
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end = Plus(end, waitNs < 0 ? 0 : waitNs);
    const struct timespec* deadline = waitNs < 0 ? nullptr : &end;
    bool slept = false;
    for (;;) {
        const int rc = pthread_mutex_trylock(mutex);
        if (rc != EBUSY) {
            // A sleeper may have taken the one wake of a release, with others still asleep: its
            // own release wakes the next one, as a sleeper that takes the mutex by the C
            // library's own wait arranges.  (Owned: only others' marks of waiting change it.)
            if (slept && (rc == 0 || rc == EOWNERDEAD)) __atomic_fetch_or(word, FUTEX_WAITERS, __ATOMIC_RELAXED);
            return rc;
        }
        if (cut.load(std::memory_order_acquire)) return EFAULT; // zeros since: nobody releases them
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (deadline != nullptr && !Earlier(now, *deadline)) return ETIMEDOUT;
        struct timespec wake = Plus(now, sliceNs);
        if (deadline != nullptr && Earlier(*deadline, wake)) wake = *deadline;
        uint32_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
        if (seen == 0) continue; // released meanwhile
        if ((seen & FUTEX_WAITERS) == 0) {
            if (!__atomic_compare_exchange_n(word, &seen, seen | FUTEX_WAITERS, false, __ATOMIC_RELAXED,
                                             __ATOMIC_RELAXED))
                continue;
            seen |= FUTEX_WAITERS;
        }
        slept = true;
        // Sleeps while the word still reads `seen` (process-shared: no FUTEX_PRIVATE_FLAG).
        if (syscall(SYS_futex, word, FUTEX_WAIT_BITSET, seen, &wake, nullptr, FUTEX_BITSET_MATCH_ANY) != 0 &&
            errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
            TouchMapped(word); // a page cut away raises the flag of its guarded mapping
            return EFAULT;
        }
    }
}

} // namespace winimpl
