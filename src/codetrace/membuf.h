#pragma once

// An append-only byte block with bounded appends: an append that does not fit sets a
// sticky overflow flag and writes nothing, and a Transaction takes back a record that
// was cut short, so that a block never holds half a record.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

namespace MemBuf {

class Allocator {
  public:
    virtual ~Allocator() = default;
    virtual void* alloc(size_t size) = 0;
    // The block enlarged to `newSize` (possibly moved); null when it cannot be, the old block
    // then being released.
    virtual void* realloc(void* block, size_t oldSize, size_t newSize) = 0;
    virtual void dealloc(void* block) = 0;
};

class DefaultAllocator final : public Allocator {
  public:
    void* alloc(size_t size) override;
    void* realloc(void* block, size_t oldSize, size_t newSize) override;
    void dealloc(void* block) override;
};

// Keeps the block it lent last when it comes back, for the next alloc of the same size:
// a block that is written anew for every request keeps its pages instead of having the
// system clear fresh ones each time.
class KeepingAllocator final : public Allocator {
  public:
    KeepingAllocator() = default;
    ~KeepingAllocator() override { release(); }
    KeepingAllocator(const KeepingAllocator&) = delete;
    KeepingAllocator& operator=(const KeepingAllocator&) = delete;

    void* alloc(size_t size) override;
    void* realloc(void* block, size_t oldSize, size_t newSize) override;
    void dealloc(void* block) override;
    // Frees the kept block.
    void release();

  private:
    void* lent_ = nullptr;
    size_t lentSize_ = 0;
    void* kept_ = nullptr;
    size_t keptSize_ = 0;
};

class Buffer {
  public:
    // Blocks from `allocator`, which outlives the buffer.
    explicit Buffer(Allocator& allocator) : allocator_(&allocator), ownsAllocator_(false) {}
    // No block yet: every append fails until make_space() succeeds.
    Buffer() : allocator_(new DefaultAllocator), ownsAllocator_(true) {}
    ~Buffer() { destroy(); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Capacity of at least `size` bytes, the overflow flag cleared; never shrinks.
    bool make_space(size_t size);
    void destroy();

    template <typename T>
    bool store(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        return store_bytes(&value, sizeof(T));
    }
    bool store_bytes(const void* bytes, size_t length) {
        if (overflow_) return false;
        if (length > capacity_ - used()) {
            overflow_ = true;
            return false;
        }
        if (length) std::memcpy(write_, bytes, length);
        write_ += length;
        return true;
    }

    // Sets the last `size` bytes of the block aside: appends stop short of them until
    // make_space() asks for them, which then needs no new block.
    bool reserve_tail(size_t size) {
        if (!data_ || capacity_ - used() < size) return false;
        capacity_ -= size;
        reserved_ += size;
        return true;
    }

    // Drops what was appended after the first `used` bytes.
    void rewind(size_t used) {
        if (data_ && used < this->used()) write_ = data_ + used;
    }

    uint8_t* data() const { return data_; }
    uint8_t* write_position() const { return write_; }
    size_t used() const { return static_cast<size_t>(write_ - data_); }
    size_t capacity() const { return capacity_; }
    bool overflow() const { return overflow_; }
    std::span<const uint8_t> bytes() const { return {data_, used()}; }

  private:
    friend class Transaction;

    Allocator* allocator_;
    bool ownsAllocator_;
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
    // Bytes of the block past the capacity, set aside by reserve_tail().
    size_t reserved_ = 0;
    uint8_t* write_ = nullptr;
    bool overflow_ = true;
};

// A reader over the used bytes of a buffer (or any byte run).
class View {
  public:
    explicit View(const Buffer& buffer) : View(buffer.bytes()) {}
    explicit View(std::span<const uint8_t> bytes)
        : begin_(bytes.data()), end_(bytes.data() + bytes.size()), read_(begin_), more_(!bytes.empty()) {}

    void check(size_t n) { more_ = offset() + n <= size(); }

    template <typename T>
    bool retrieve(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        return retrieve_bytes(&value, sizeof(T));
    }
    // A pointer field, and where in the block it was read (to overwrite it later).
    bool retrieve(const char*& value, const uint8_t*& location) {
        location = read_;
        return retrieve(value);
    }
    bool retrieve_bytes(void* out, size_t length) {
        if (!more_) return false;
        if (length > size() - offset()) {
            more_ = false;
            return false;
        }
        std::memcpy(out, read_, length);
        read_ += length;
        more_ = offset() < size();
        return true;
    }
    // Moves over `length` bytes without copying them; false (and no move) when they are not there.
    bool skip(size_t length) {
        if (length > size() - offset()) {
            more_ = false;
            return false;
        }
        read_ += length;
        more_ = offset() < size();
        return true;
    }

    bool more() const { return more_; }
    size_t offset() const { return static_cast<size_t>(read_ - begin_); }
    size_t size() const { return static_cast<size_t>(end_ - begin_); }
    const uint8_t* position() const { return read_; }
    size_t remaining() const { return size() - offset(); }

  private:
    const uint8_t* begin_;
    const uint8_t* end_;
    const uint8_t* read_;
    bool more_;
};

// Takes back what was appended since its creation when the buffer overflowed meanwhile.
class Transaction {
  public:
    explicit Transaction(Buffer& buffer) : buffer_(buffer), saved_(buffer.used()) {}
    ~Transaction() {
        if (buffer_.overflow_ && buffer_.data_ && buffer_.write_ && saved_ < buffer_.capacity_)
            buffer_.write_ = buffer_.data_ + saved_;
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

  private:
    Buffer& buffer_;
    size_t saved_;
};

}  // namespace MemBuf
