// A copy of fuzz input whose terminating NUL is the last unit before an inaccessible page, so
// that any read past the end of a text (beyond its terminator) faults at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

template <class C> class GuardedText {
public:
    // units of text (the NUL is added behind them)
    GuardedText(const void* data, size_t units) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t bytes = (units + 1) * sizeof(C);
        size_ = (bytes + page - 1) / page * page + page;
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        base_ = static_cast<uint8_t*>(p);
        if (mprotect(base_ + size_ - page, page, PROT_NONE) != 0) std::abort();
        text_ = reinterpret_cast<C*>(base_ + size_ - page - bytes);
        if (units != 0) std::memcpy(text_, data, units * sizeof(C));
        text_[units] = 0;
        end_ = text_ + units;
    }
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;
    ~GuardedText() { munmap(base_, size_); }
    C* begin() const { return text_; }
    C* end() const { return end_; } // the NUL; the guard page follows it

private:
    uint8_t* base_;
    size_t size_;
    C* text_;
    C* end_;
};

// Calls body(begin, end) on the input as guarded UTF-16 text: each byte widened to a unit when
// widen is set (ASCII-heavy sources), else the bytes taken in pairs.
template <class Body> void WithWideText(const uint8_t* data, size_t size, bool widen, Body body) {
    if (widen) {
        std::vector<char16_t> units(data, data + size);
        GuardedText<char16_t> text(units.data(), units.size());
        body(text.begin(), text.end());
    } else {
        GuardedText<char16_t> text(data, size / 2);
        body(text.begin(), text.end());
    }
}

inline void Check(bool ok) {
    if (!ok) std::abort();
}
