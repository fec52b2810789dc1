/*
 * Supplies the heap side of the byte buffer: two allocators that grow blocks with std::realloc,
 * one of which holds back the last block handed back so that a later request of the same size can
 * reuse it. It also holds Buffer's growth and teardown. make_space reaches the requested capacity
 * by the cheapest route, and destroy returns the block and leaves the buffer refusing appends.
 */
#include <cstdlib>
#include <utility>

#include "codetrace/membuf.h"

namespace MemBuf {

void* DefaultAllocator::alloc(size_t size) {
    return std::malloc(size);
}

// Requests that do not grow the block return it unchanged, so a smaller newSize never moves or
// shrinks it.
void* DefaultAllocator::realloc(void* block, size_t oldSize, size_t newSize) {
    if (!block || oldSize >= newSize) return block;
    void* grown = std::realloc(block, newSize);
    if (!grown) std::free(block);
    return grown;
}

void DefaultAllocator::dealloc(void* block) {
    std::free(block);
}

void* KeepingAllocator::alloc(size_t size) {
    // An equal-size request reuses the kept block. Otherwise a fresh one is taken and release()
    // frees the kept block of another size, so at most one block is ever kept.
    void* block = kept_ && keptSize_ == size ? std::exchange(kept_, nullptr) : std::malloc(size);
    release();
    lent_ = block;
    lentSize_ = size;
    return block;
}

void* KeepingAllocator::realloc(void* block, size_t oldSize, size_t newSize) {
    if (!block || oldSize >= newSize) return block;
    void* grown = std::realloc(block, newSize);
    if (!grown) std::free(block);
    if (block == lent_) {
        lent_ = grown;
        lentSize_ = newSize;
    }
    return grown;
}

void KeepingAllocator::dealloc(void* block) {
    // Only the block last lent is held back, and only when nothing is kept already; any other
    // block is freed.
    if (block && block == lent_ && !kept_) {
        kept_ = block;
        keptSize_ = lentSize_;
    } else {
        std::free(block);
    }
    if (block == lent_) lent_ = nullptr;
}

void KeepingAllocator::release() {
    std::free(kept_);
    kept_ = nullptr;
}

bool Buffer::make_space(size_t size) {
    if (size > 0 && !data_) {
        void* block = allocator_ ? allocator_->alloc(size) : nullptr;
        data_ = write_ = static_cast<uint8_t*>(block);
        overflow_ = !block;
        capacity_ = block ? size : 0;
        return block != nullptr;
    }
    if (capacity_ >= size) {
        overflow_ = false;
        return true;
    }
    // With capacity 100, 20 bytes reserved and size 110, the reserve drops to 10 and capacity
    // becomes 110 without calling the allocator.
    if (capacity_ + reserved_ >= size) {
        reserved_ -= size - capacity_;
        capacity_ = size;
        overflow_ = false;
        return true;
    }
    const size_t used = this->used();
    auto* block =
        static_cast<uint8_t*>(allocator_ ? allocator_->realloc(data_, capacity_ + reserved_, size) : nullptr);
    // A grown block is exactly `size` bytes, so no reserved tail survives a realloc.
    reserved_ = 0;
    if (!block) {
        data_ = write_ = nullptr;
        capacity_ = 0;
        overflow_ = true;
        return false;
    }
    write_ = block + used;
    data_ = block;
    capacity_ = size;
    overflow_ = false;
    return true;
}

void Buffer::destroy() {
    if (allocator_ && data_) allocator_->dealloc(data_);
    if (ownsAllocator_) delete allocator_;
    allocator_ = nullptr;
    ownsAllocator_ = false;
    data_ = write_ = nullptr;
    capacity_ = reserved_ = 0;
    overflow_ = true;
}

}  // namespace MemBuf
