// A vector of trivially copyable values that keeps its first N values inside the object.
//
// The assembly graphs hold one per vertex for each edge direction and one per edge for the
// per-sample counts; almost all of them stay at one or two values, so a graph of ten thousand
// k-mers would otherwise make tens of thousands of small heap blocks only to free them again when
// pruning removes the vertices. Order and contents behave as std::vector's for the operations
// offered here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace GRAPH {

template <class T, uint32_t N>
class SmallVector {
    static_assert(std::is_trivially_copyable_v<T>, "values are moved with memcpy");
    static_assert(N > 0, "at least one value inside");

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    SmallVector() = default;
    SmallVector(const SmallVector& o) { assignFrom(o); }
    SmallVector& operator=(const SmallVector& o) {
        if (this != &o) {
            size_ = 0;
            assignFrom(o);
        }
        return *this;
    }
    ~SmallVector() = default;

    T* data() { return heap_ ? heap_.get() : inline_; }
    const T* data() const { return heap_ ? heap_.get() : inline_; }
    iterator begin() { return data(); }
    iterator end() { return data() + size_; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return data()[i]; }
    const T& operator[](size_t i) const { return data()[i]; }
    T& front() { return data()[0]; }
    const T& front() const { return data()[0]; }
    T& back() { return data()[size_ - 1]; }
    const T& back() const { return data()[size_ - 1]; }

    void push_back(const T& v) {
        if (size_ == capacity_) grow(capacity_ * 2);
        data()[size_++] = v;
    }
    void pop_back() { --size_; }
    void clear() { size_ = 0; }
    // Removes one value, shifting the later ones down.
    iterator erase(iterator at) {
        T* d = data();
        const size_t i = static_cast<size_t>(at - d);
        std::memmove(d + i, d + i + 1, (size_ - i - 1) * sizeof(T));
        --size_;
        return d + i;
    }

private:
    void grow(uint32_t capacity) {
        std::unique_ptr<T[]> bigger(new T[capacity]);
        std::memcpy(bigger.get(), data(), size_ * sizeof(T));
        heap_ = std::move(bigger);
        capacity_ = capacity;
    }
    void assignFrom(const SmallVector& o) {
        if (o.size_ > capacity_) grow(o.size_);
        std::memcpy(data(), o.data(), o.size_ * sizeof(T));
        size_ = o.size_;
    }

    T inline_[N];
    std::unique_ptr<T[]> heap_;
    uint32_t size_ = 0;
    uint32_t capacity_ = N;
};

}  // namespace GRAPH
