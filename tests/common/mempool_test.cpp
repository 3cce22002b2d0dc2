#include "boost_mempool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(MemPool, ClassBoundaries) {
    MemPool pool(15);
    struct Case {
        int size;
        int cls;
    };
    const Case cases[] = {{-5, 0},    {0, 0},       {1, 0},       {512, 0},      {513, 1},
                          {1024, 1},  {1025, 2},    {1536, 2},    {2048, 2},     {3000, 3},
                          {8388608, 14}, {8388609, -1}, {12582912, -1}, {2147483647, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(pool.classOf(c.size), c.cls) << c.size;
    }
}

TEST(MemPool, MaximumPooledBlocks) {
    const int expected[15] = {2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 1024, 512, 256, 128, 64, 32, 32};
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(MemPool::maxBlocksFor(512 << i), expected[i]) << i;
    }
}

TEST(MemPool, FallsBackToTheSystemWhenAClassIsFull) {
    MemPool pool(15);
    auto& cls = pool.poolOf(0);
    std::vector<void*> blocks;
    for (int i = 0; i < 2048; ++i) {
        void* p = pool.malloc(100);
        std::memset(p, 0xab, 512);  // the whole block is usable
        blocks.push_back(p);
    }
    EXPECT_EQ(cls.poolBlocks, 2048);
    EXPECT_EQ(cls.systemBlocks, 0);
    void* extra = pool.malloc(512);
    EXPECT_EQ(cls.systemBlocks, 1);
    EXPECT_FALSE(cls.pool.is_from(extra));

    pool.free(512, blocks.back());  // a pooled block goes back to the pool
    blocks.pop_back();
    EXPECT_EQ(cls.poolBlocks, 2047);
    EXPECT_EQ(cls.systemBlocks, 1);
    pool.free(512, extra);  // the system block goes back to the system
    EXPECT_EQ(cls.systemBlocks, 0);
    for (void* p : blocks) pool.free(1, p);
    EXPECT_EQ(cls.poolBlocks, 0);
}

TEST(MemPool, LargeSizesUseTheSystemAllocator) {
    MemPool pool(15);
    // No class is touched: the block lies in no class's segments and no
    // class counts it, pooled or from the system.
    auto untouched = [&](void* p, int size) {
        for (int c = 0; c < pool.classCount(); ++c) {
            auto& cls = pool.poolOf(c);
            EXPECT_FALSE(cls.pool.is_from(p)) << size << " from class " << c;
            EXPECT_EQ(cls.poolBlocks, 0) << size << " counted in class " << c;
            EXPECT_EQ(cls.systemBlocks, 0) << size << " counted in class " << c;
        }
    };
    for (int size : {8388609, 12582912}) {
        void* p = pool.malloc(size);
        ASSERT_NE(p, nullptr) << size;
        std::memset(p, 1, size);  // the whole size is usable
        untouched(p, size);
        pool.free(size, p);
        untouched(p, size);
    }
    void* q = pool.malloc(8388608);
    EXPECT_TRUE(pool.poolOf(14).pool.is_from(q));
    EXPECT_EQ(pool.poolOf(14).poolBlocks, 1);
    pool.free(8388608, q);
}

TEST(MemPool, InitPoolIsCappedAndIgnoresBadSizes) {
    MemPool pool(15);
    pool.InitPool(512, 5000);
    auto& cls = pool.poolOf(0);
    EXPECT_EQ(cls.poolBlocks, 0);
    // 2,048 blocks were grown, so taking them all needs no system block
    std::vector<void*> blocks;
    for (int i = 0; i < 2048; ++i) blocks.push_back(pool.malloc(512));
    EXPECT_EQ(cls.systemBlocks, 0);
    for (void* p : blocks) pool.free(512, p);
    pool.InitPool(9000000, 10);  // no class: nothing happens
}

TEST(MemPool, NoClassesWhenCountIsBad) {
    MemPool pool(0);
    EXPECT_EQ(pool.classCount(), 0);
    void* p = pool.malloc(10);
    pool.free(10, p);
}

}  // namespace
