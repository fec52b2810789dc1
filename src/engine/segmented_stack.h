#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace KorvaPHP {

// A stack of objects built in place in fixed-size buckets. Buckets stay
// allocated once made, so a warm stack never allocates, and an object's
// address is stable while it is on the stack.
template <typename T, size_t BucketSize>
class SegmentedStack {
  public:
    SegmentedStack() = default;
    SegmentedStack(const SegmentedStack&) = delete;
    SegmentedStack& operator=(const SegmentedStack&) = delete;
    ~SegmentedStack() { clear(); }

    template <typename... Args>
    T& push(Args&&... args) {
        if (size_ == buckets_.size() * BucketSize) grow();
        T* object = new (slot(size_)) T(std::forward<Args>(args)...);
        ++size_;
        top_ = object;
        return *object;
    }

    void pop() {
        top_->~T();
        --size_;
        top_ = size_ == 0 ? nullptr : &at(size_ - 1);
    }

    void clear() {
        while (size_ > 0)
            pop();
    }

    // Exchanges the contents; objects keep their addresses, since buckets move whole.
    void swap(SegmentedStack& other) noexcept {
        buckets_.swap(other.buckets_);
        std::swap(size_, other.size_);
        std::swap(top_, other.top_);
    }

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    T& top() { return *top_; }
    const T& top() const { return *top_; }
    // Position 0 is the bottom of the stack.
    T& at(size_t index) { return *std::launder(reinterpret_cast<T*>(slot(index))); }
    const T& at(size_t index) const { return *std::launder(reinterpret_cast<const T*>(slot(index))); }

  private:
    struct Bucket {
        alignas(T) std::byte slots[BucketSize][sizeof(T)];
    };

    [[gnu::cold]] void grow() { buckets_.push_back(std::make_unique<Bucket>()); }

    std::byte* slot(size_t index) const { return buckets_[index / BucketSize]->slots[index % BucketSize]; }

    std::vector<std::unique_ptr<Bucket>> buckets_;
    size_t size_ = 0;
    // Read on every observed call; kept so that finding it needs no bucket arithmetic.
    T* top_ = nullptr;
};

}  // namespace KorvaPHP
