/*
 * Exercises MemBuf's append buffer, its read-back View, the Transaction guard and
 * KeepingAllocator. A Buffer owns no block until make_space, so it starts in overflow. A failed
 * store sets an overflow flag that makes later stores fail until make_space clears it. A View
 * walks the stored values in order and ends at the first read that would run past the end. A
 * Transaction taken before a record puts the write position back when the record does not fit
 * whole.
 */
#include "codetrace/membuf.h"

#include <gtest/gtest.h>

namespace {

TEST(MemBufBuffer, StartsWithoutBlockAndRefusesEveryAppend) {
    MemBuf::Buffer buffer;
    EXPECT_TRUE(buffer.overflow());
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_FALSE(buffer.store(uint32_t{1}));
    EXPECT_EQ(buffer.used(), 0u);
}

// 8 + 4 bytes fill the 12-byte block exactly, and the following single byte is refused.
TEST(MemBufBuffer, AppendReachingTheCapacityFitsAndTheNextOverflows) {
    MemBuf::Buffer buffer;
    ASSERT_TRUE(buffer.make_space(12));
    EXPECT_FALSE(buffer.overflow());
    EXPECT_TRUE(buffer.store(uint64_t{1}));
    EXPECT_TRUE(buffer.store(uint32_t{2}));
    EXPECT_EQ(buffer.used(), 12u);
    EXPECT_FALSE(buffer.store(uint8_t{3}));
    EXPECT_TRUE(buffer.overflow());
    // Sticky: even an empty append fails now.
    EXPECT_FALSE(buffer.store_bytes("", 0));
    EXPECT_EQ(buffer.used(), 12u);
}

// make_space for the size the block already has keeps the same block and clears overflow, even
// though no byte is freed and used stays at 4.
TEST(MemBufBuffer, MakeSpaceWithinTheCapacityClearsOverflowAndKeepsTheBlock) {
    MemBuf::Buffer buffer;
    ASSERT_TRUE(buffer.make_space(4));
    const uint8_t* block = buffer.data();
    EXPECT_TRUE(buffer.store(uint32_t{7}));
    EXPECT_FALSE(buffer.store(uint8_t{1}));
    EXPECT_TRUE(buffer.make_space(4));
    EXPECT_FALSE(buffer.overflow());
    EXPECT_EQ(buffer.data(), block);
    EXPECT_EQ(buffer.used(), 4u);
}

// Growing from 4 bytes to 1 MiB must carry the stored bytes over and keep the write position; the
// value is read back byte for byte.
TEST(MemBufBuffer, GrowingKeepsTheContentsAndTheWritePosition) {
    MemBuf::Buffer buffer;
    ASSERT_TRUE(buffer.make_space(4));
    ASSERT_TRUE(buffer.store(uint32_t{0xdeadbeef}));
    ASSERT_TRUE(buffer.make_space(1 << 20));
    EXPECT_EQ(buffer.used(), 4u);
    EXPECT_EQ(buffer.capacity(), size_t{1} << 20);
    uint32_t value = 0;
    std::memcpy(&value, buffer.data(), 4);
    EXPECT_EQ(value, 0xdeadbeefu);
}

TEST(MemBufBuffer, DestroyedBufferRefusesAppends) {
    MemBuf::Buffer buffer;
    ASSERT_TRUE(buffer.make_space(16));
    buffer.destroy();
    EXPECT_TRUE(buffer.overflow());
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_FALSE(buffer.store(uint32_t{1}));
    EXPECT_FALSE(buffer.make_space(16));  // no allocator any more
}

TEST(MemBufView, EmptyBufferHasNothingToRead) {
    MemBuf::Buffer buffer;
    MemBuf::View view(buffer);
    EXPECT_FALSE(view.more());
    uint32_t value = 0;
    EXPECT_FALSE(view.retrieve(value));
}

TEST(MemBufView, ReadingTheLastValueSucceedsAndEndsTheWalk) {
    MemBuf::Buffer buffer;
    ASSERT_TRUE(buffer.make_space(64));
    ASSERT_TRUE(buffer.store(uint32_t{1}));
    ASSERT_TRUE(buffer.store(uint32_t{2}));
    MemBuf::View view(buffer);
    uint32_t value = 0;
    EXPECT_TRUE(view.retrieve(value));
    EXPECT_EQ(value, 1u);
    EXPECT_TRUE(view.more());
    EXPECT_TRUE(view.retrieve(value));
    EXPECT_EQ(value, 2u);
    EXPECT_FALSE(view.more());
    EXPECT_FALSE(view.retrieve(value));
}

// A 2-byte tail cannot supply a 4-byte value: check(4) ends the walk, and on a fresh view retrieve
// fails and ends the walk as well.
TEST(MemBufView, ShortTailIsNotReadAndEndsTheWalk) {
    MemBuf::Buffer buffer;
    ASSERT_TRUE(buffer.make_space(64));
    ASSERT_TRUE(buffer.store(uint16_t{1}));
    MemBuf::View view(buffer);
    view.check(4);
    EXPECT_FALSE(view.more());
    MemBuf::View again(buffer);
    uint32_t value = 0;
    EXPECT_FALSE(again.retrieve(value));
    EXPECT_FALSE(again.more());
}

// Storing a pointer stores its value; reading it back also gives where it sat, 4 bytes in, after
// the uint32_t.
TEST(MemBufView, PointerIsReadWithItsLocation) {
    MemBuf::Buffer buffer;
    ASSERT_TRUE(buffer.make_space(64));
    const char* text = "x";
    ASSERT_TRUE(buffer.store(uint32_t{9}));
    ASSERT_TRUE(buffer.store(text));
    MemBuf::View view(buffer);
    uint32_t skipped = 0;
    ASSERT_TRUE(view.retrieve(skipped));
    const char* read = nullptr;
    const uint8_t* location = nullptr;
    ASSERT_TRUE(view.retrieve(read, location));
    EXPECT_EQ(read, text);
    EXPECT_EQ(location, buffer.data() + 4);
}

// The block holds 10 bytes. The guarded record stores 4 bytes after the first 4, then needs 4 more
// than remain. Leaving the scope puts the buffer back at 4 with overflow still set.
TEST(MemBufTransaction, RecordCutShortIsTakenBackWhole) {
    MemBuf::Buffer buffer;
    ASSERT_TRUE(buffer.make_space(10));
    ASSERT_TRUE(buffer.store(uint32_t{1}));
    {
        MemBuf::Transaction guard(buffer);
        EXPECT_TRUE(buffer.store(uint32_t{2}));
        EXPECT_FALSE(buffer.store(uint32_t{3}));
    }
    EXPECT_EQ(buffer.used(), 4u);
    EXPECT_TRUE(buffer.overflow());
}

TEST(MemBufTransaction, CompleteRecordStays) {
    MemBuf::Buffer buffer;
    ASSERT_TRUE(buffer.make_space(10));
    {
        MemBuf::Transaction guard(buffer);
        EXPECT_TRUE(buffer.store(uint64_t{2}));
    }
    EXPECT_EQ(buffer.used(), 8u);
}

}  // namespace

namespace {

// The block a destroyed buffer gives back is lent to the next buffer that asks for the same 4096
// bytes; a request for 8192 still gets a usable block.
TEST(MemBufKeepingAllocator, LendsTheReturnedBlockAgainForTheSameSize) {
    MemBuf::KeepingAllocator allocator;
    void* first = nullptr;
    {
        MemBuf::Buffer buffer(allocator);
        ASSERT_TRUE(buffer.make_space(4096));
        first = buffer.data();
    }
    MemBuf::Buffer again(allocator);
    ASSERT_TRUE(again.make_space(4096));
    EXPECT_EQ(again.data(), first);
    again.destroy();
    MemBuf::Buffer other(allocator);
    ASSERT_TRUE(other.make_space(8192));  // another size: the kept block is not it
    EXPECT_TRUE(other.store(uint64_t{1}));
}

}  // namespace
