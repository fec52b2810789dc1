#include <cstdlib>

#include "codetrace/membuf.h"

namespace MemBuf {

void* DefaultAllocator::alloc(size_t size) {
    return std::malloc(size);
}

void* DefaultAllocator::realloc(void* block, size_t oldSize, size_t newSize) {
    if (!block || oldSize >= newSize) return block;
    void* grown = std::realloc(block, newSize);
    if (!grown) std::free(block);
    return grown;
}

void DefaultAllocator::dealloc(void* block) {
    std::free(block);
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
    if (capacity_ + reserved_ >= size) {
        reserved_ -= size - capacity_;
        capacity_ = size;
        overflow_ = false;
        return true;
    }
    const size_t used = this->used();
    auto* block =
        static_cast<uint8_t*>(allocator_ ? allocator_->realloc(data_, capacity_ + reserved_, size) : nullptr);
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
