/*
 * Checks how a buffer of fixed capacity keeps its read position and its end. A resize sets the
 * readable length counted from the read position and moves the bytes to the front only when they
 * would pass the end. Consuming the last byte puts both offsets back to 0. A length or count
 * beyond the limit ends the process.
 */
#include "io_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string readable(const io_buffer& b) { return std::string(b.data(), b.size()); }

// Puts `text` into the buffer's readable region from its current read position.
void fill(io_buffer& b, const std::string& text) {
    b.resize(text.size());
    std::memcpy(b.data(), text.data(), text.size());
}

TEST(IoBufferTest, ResizeKeepsOrMovesTheReadableBytes) {
    struct Case {
        const char* name;
        std::size_t consumed;   // read position before the resize
        std::size_t length;     // new readable length
        std::size_t begin;      // expected offsets afterwards
        std::size_t end;
        bool movedToFront;
    };
    // With capacity 16 and 4 of 10 bytes consumed, length 12 ends at 4 + 12 = 16 and stays in
    // place. Length 13 would end at 17, so the six bytes left move to offset 0.
    const Case cases[] = {
        {"fits_after_read_position", 4, 6, 4, 10, false},
        {"reaches_exactly_the_end", 4, 12, 4, 16, false},
        {"would_pass_the_end", 4, 13, 0, 13, true},
        {"whole_capacity_from_front", 0, 16, 0, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        io_buffer b(16);
        fill(b, "0123456789");
        b.consume(c.consumed);
        const std::string before = readable(b);
        b.resize(c.length);
        EXPECT_EQ(c.begin, b.begin_offset());
        EXPECT_EQ(c.end, b.end_offset());
        EXPECT_EQ(c.length, b.size());
        // The bytes that were readable stay the first readable bytes.
        EXPECT_EQ(before, readable(b).substr(0, before.size()));
        if (c.movedToFront) {
            EXPECT_EQ(b.storage(), b.data());
        }
    }
}

TEST(IoBufferTest, ConsumingEverythingStartsAgainAtTheFront) {
    io_buffer b(16);
    fill(b, "abcdef");
    b.consume(2);
    EXPECT_EQ("cdef", readable(b));
    EXPECT_EQ(2u, b.begin_offset());
    b.consume(4);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(0u, b.begin_offset());
    EXPECT_EQ(0u, b.end_offset());
    fill(b, "next");
    EXPECT_EQ(b.storage(), b.data());
    EXPECT_EQ("next", readable(b));
}

TEST(IoBufferTest, ResizeToCapacityOnEmptyBufferSucceeds) {
    io_buffer b(16384);
    b.resize(16384);
    EXPECT_EQ(16384u, b.size());
    EXPECT_EQ(16384u, b.capacity());
}

using IoBufferDeathTest = ::testing::Test;

TEST_F(IoBufferDeathTest, CallerErrorsStopTheProcessInEveryBuild) {
    // This style runs the test binary anew for the dying statement. The expected messages are
    // regular expressions, hence the escaped brackets and plus sign.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    io_buffer b(16);
    EXPECT_DEATH(b.resize(17), "length <= capacity\\(\\)");
    fill(b, "abc");
    EXPECT_DEATH(b.consume(4), "begin_offset_ \\+ count <= end_offset_");
}

}  // namespace
