// A growable array of trivially copyable elements whose first N elements live inside the object
// itself: a commit of one object (one record, one journal entry, a few pieces) keeps its lists
// on the stack and makes no allocator call for them; a larger one spills to the heap.
//
// Contract:
// - T is trivially copyable; elements are moved by memcpy.  New elements made by resize are
//   value-initialised (zero for plain structs and integers); those made by ResizeUnfilled hold
//   whatever the memory held (for a caller that overwrites every one before it reads any: a
//   buffer about to be filled by a read or a copy is not cleared first).
// - Growth doubles the capacity (at least to the size asked for) and throws std::bad_alloc when
//   the memory cannot be had, as std::vector does; the contents then stay as they were.
// - Pointers and references into the array hold until the next call that may grow it.
// - clear() keeps the capacity; a moved-from array is empty and back on its inline storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

template <class T, size_t N> class SmallVector {
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved by memcpy");
    static_assert(N > 0, "room for one element at least");

public:
    SmallVector() = default;
    ~SmallVector() { Release(); }
    SmallVector(const SmallVector& other) { Append(other.data(), other.size()); }
    SmallVector& operator=(const SmallVector& other) {
        if (this != &other) {
            clear();
            Append(other.data(), other.size());
        }
        return *this;
    }
    SmallVector(SmallVector&& other) noexcept { Take(other); }
    SmallVector& operator=(SmallVector&& other) noexcept {
        if (this != &other) {
            Release();
            Take(other);
        }
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return capacity_; }
    T* data() { return items_; }
    const T* data() const { return items_; }
    T* begin() { return items_; }
    T* end() { return items_ + size_; }
    const T* begin() const { return items_; }
    const T* end() const { return items_ + size_; }
    T& operator[](size_t i) { return items_[i]; }
    const T& operator[](size_t i) const { return items_[i]; }
    T& back() { return items_[size_ - 1]; }
    const T& back() const { return items_[size_ - 1]; }
    // Whether the elements live on the heap (more than N were ever held since the last move).
    bool Spilled() const { return items_ != Inline(); }

    void clear() { size_ = 0; }
    void reserve(size_t count) {
        if (count > capacity_) Grow(count);
    }
    void push_back(const T& value) {
        if (size_ == capacity_) {
            const T copy = value; // value may lie inside the array
            Grow(size_ + 1);
            items_[size_++] = copy;
            return;
        }
        items_[size_++] = value;
    }
    void resize(size_t count) {
        reserve(count);
        if (count > size_) std::memset(static_cast<void*>(items_ + size_), 0, (count - size_) * sizeof(T));
        size_ = count;
    }
    // As resize, the new elements left as the memory holds them.
    void ResizeUnfilled(size_t count) {
        reserve(count);
        size_ = count;
    }
    // Appends count elements (they must not lie inside this array).
    void Append(const T* values, size_t count) {
        reserve(size_ + count);
        if (count) std::memcpy(static_cast<void*>(items_ + size_), values, count * sizeof(T));
        size_ += count;
    }

private:
    T* Inline() { return reinterpret_cast<T*>(inline_); }
    const T* Inline() const { return reinterpret_cast<const T*>(inline_); }
    void Grow(size_t need) {
        size_t capacity = capacity_ * 2;
        if (capacity < need) capacity = need;
        if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* grown = std::malloc(capacity * sizeof(T));
        if (!grown) throw std::bad_alloc();
        if (size_) std::memcpy(grown, items_, size_ * sizeof(T));
        if (Spilled()) std::free(items_);
        items_ = static_cast<T*>(grown);
        capacity_ = capacity;
    }
    void Release() {
        if (Spilled()) std::free(items_);
        items_ = Inline();
        capacity_ = N;
        size_ = 0;
    }
    void Take(SmallVector& other) {
        if (other.Spilled()) {
            items_ = other.items_;
            capacity_ = other.capacity_;
            size_ = other.size_;
        } else {
            std::memcpy(inline_, other.inline_, other.size_ * sizeof(T));
            size_ = other.size_;
        }
        other.items_ = other.Inline();
        other.capacity_ = N;
        other.size_ = 0;
    }

    alignas(T) unsigned char inline_[N * sizeof(T)];
    T* items_ = Inline();
    size_t size_ = 0;
    size_t capacity_ = N;
};
