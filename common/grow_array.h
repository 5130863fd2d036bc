// Growable array of plain records with the model store's growth rules.
//
// Reserving n more grows a full array by the larger of capacity / 4 and n;
// appending one grows it by capacity / 4 when the capacity is above 3, else
// by 1. Storage is reallocated on growth, so element addresses change.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <type_traits>

template <typename T>
struct GrowArray {
    static_assert(std::is_trivially_copyable_v<T>, "GrowArray holds plain records");

    static constexpr int32_t elementSize = static_cast<int32_t>(sizeof(T));
    uint32_t count = 0;
    uint32_t capacity = 0;
    T* storage = nullptr;

    GrowArray() = default;
    explicit GrowArray(uint32_t initialCapacity) { setCapacity(initialCapacity); }
    GrowArray(const GrowArray&) = delete;
    GrowArray& operator=(const GrowArray&) = delete;
    GrowArray(GrowArray&& o) noexcept : count(o.count), capacity(o.capacity), storage(o.storage) {
        o.count = o.capacity = 0;
        o.storage = nullptr;
    }
    GrowArray& operator=(GrowArray&& o) noexcept {
        if (this != &o) {
            std::free(storage);
            count = o.count;
            capacity = o.capacity;
            storage = o.storage;
            o.count = o.capacity = 0;
            o.storage = nullptr;
        }
        return *this;
    }
    ~GrowArray() { std::free(storage); }

    T& operator[](uint32_t i) { return storage[i]; }
    const T& operator[](uint32_t i) const { return storage[i]; }
    T* begin() { return storage; }
    T* end() { return storage + count; }
    const T* begin() const { return storage; }
    const T* end() const { return storage + count; }
    bool empty() const { return count == 0; }
    std::span<T> items() { return {storage, count}; }
    std::span<const T> items() const { return {storage, count}; }

    // Makes room for n more elements.
    void reserveMore(uint32_t n) {
        if (uint64_t(count) + n > capacity) setCapacity(capacity + std::max(capacity / 4, n));
    }

    // Sets the count to n; new elements are zero-filled.
    void resize(uint32_t n) {
        if (n > capacity) setCapacity(capacity + std::max(capacity / 4, n - capacity));
        if (n > count) std::memset(static_cast<void*>(storage + count), 0, size_t(n - count) * sizeof(T));
        count = n;
    }

    T& append(const T& value) {
        if (capacity < count + 1) setCapacity(capacity > 3 ? capacity + capacity / 4 : capacity + 1);
        std::memcpy(static_cast<void*>(storage + count), &value, sizeof(T));
        return storage[count++];
    }

    void clear() { count = 0; }

private:
    void setCapacity(uint32_t c) {
        void* p = std::realloc(static_cast<void*>(storage), size_t(c) * sizeof(T));
        if (!p && c) std::abort();  // allocation failures are not recoverable here
        storage = static_cast<T*>(p);
        capacity = c;
    }
};
