// A process-wide lock for the engine's short sections that every file transfer enters (the
// registry of kept reads, core/keptreads.cpp; the count of unflushed writes, core/fileio.cpp).
//
// A section under it runs a few hundred instructions and calls nothing that waits for another
// thread; a transfer enters several of them, tens of times per commit, so the lock itself is
// what counts: one atomic exchange to take it and one store to give it back, where a general
// mutex costs several times that in its checks of kind and owner.  A thread that finds it taken
// spins a little (the holder is about to leave), then gives its processor to the holder between
// looks, so that on a loaded machine a holder that was preempted gets to run.
//
// Not recursive: a thread never takes it twice.  Usable with std::lock_guard.
#pragma once

#include <atomic>
#include <thread>

class ShortLock {
public:
    void lock() noexcept {
        if (!taken_.exchange(true, std::memory_order_acquire)) return;
        Wait();
    }
    void unlock() noexcept { taken_.store(false, std::memory_order_release); }

private:
    static constexpr unsigned SPINS = 64; // looks before each yield

    void Wait() noexcept {
        for (;;) {
            for (unsigned look = 0; taken_.load(std::memory_order_relaxed); ++look)
                if (look >= SPINS) {
                    std::this_thread::yield();
                    look = 0;
                }
            if (!taken_.exchange(true, std::memory_order_acquire)) return;
        }
    }

    std::atomic<bool> taken_{false};
};
