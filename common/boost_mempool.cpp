/*
 * Serves memory from pools of doubling block size, each with its own lock and counters. MemPool
 * picks the pool by size, on free as on malloc, so a block must be given back with the size it was
 * asked for. A pool at its limit, and sizes above the largest class, use the system allocator.
 */
#include "boost_mempool.h"

#include "loghelper.h"

#include <algorithm>
#include <cstdlib>
#include <list>
#include <string>


// Limits a class to 128 MiB of blocks, but to no fewer than 32 and no more than 2048: 512 bytes
// gives 2048, 1 MiB gives 128, and 8 MiB gives 32 rather than 16.
int MemPool::maxBlocksFor(int blockSize) {
    int byBytes = 134217728 / blockSize;
    int floor = blockSize > 2097151 ? 32 : 67108864 / blockSize;
    return std::min(2048, std::max(byBytes, floor));
}

MemPool::PoolStru::PoolStru(int size)
    : blockSize(size), maxBlocks(maxBlocksFor(size)),
      pool(static_cast<size_t>(size), 2, static_cast<size_t>(maxBlocksFor(size))) {}

MemPool::PoolStru::~PoolStru() = default;

void* MemPool::PoolStru::malloc() {
    std::lock_guard<std::mutex> lock(mutex);
    if (poolBlocks < maxBlocks) {
        if (maxBlocks >= 100 && maxBlocks < 200) {
            pool.set_next_size(10);
        } else if (maxBlocks < 100 && pool.get_next_size() > 10) {
            // Boost doubles the chunk size as the pool grows; for blocks of 2 MiB and up this
            // takes it from 16 back to 2.
            pool.set_next_size(2);
        }
        void* p = pool.malloc();
        if (p) {
            ++poolBlocks;
            return p;
        }
    }
    KLOG_DEBUG("", "MemPool::PoolStru::malloc").kv("msg", "malloc from system1: " + std::to_string(blockSize));
    void* p = std::malloc(static_cast<size_t>(blockSize));
    ++systemBlocks;
    return p;
}

void MemPool::PoolStru::free(void* p) {
    std::lock_guard<std::mutex> lock(mutex);
    // is_from searches the pool's chunks, so it is skipped while no system block is out.
    if (systemBlocks > 0 && !pool.is_from(p)) {
        KLOG_DEBUG("", "MemPool::PoolStru::free").kv("msg", "free to system1: " + std::to_string(blockSize));
        std::free(p);
        --systemBlocks;
        return;
    }
    --poolBlocks;
    pool.free(p);
}

MemPool::MemPool(int n) {
    if (n < 1) {
        KLOG_ERROR("", "MemPool::MemPool").kv("msg", "error blocknumbers");
        return;
    }
    m_count = n;
    for (int i = 0; i < n; ++i) {
        m_pools.push_back(std::make_shared<PoolStru>(512 << i));
    }
}

MemPool& MemPool::GetInstance() {
    static MemPool instance(15);
    return instance;
}

// 512 gives class 0, 513 class 1, and with 15 classes 8388609 gives -1; the wide type keeps the
// doubling from overflowing.
int MemPool::classOf(int size) const {
    int cls = 0;
    long long block = 512;
    while (size > block) {
        block <<= 1;
        ++cls;
    }
    return cls < m_count ? cls : -1;
}

void* MemPool::malloc(int size) {
    int cls = classOf(size);
    if (cls >= 0) {
        return m_pools[cls]->malloc();
    }
    KLOG_DEBUG("", "MemPool::malloc").kv("msg", "malloc from system: " + std::to_string(size));
    return std::malloc(static_cast<size_t>(std::max(size, 1)));
}

void MemPool::free(int size, void* p) {
    int cls = classOf(size);
    if (cls >= 0) {
        m_pools[cls]->free(p);
        return;
    }
    KLOG_DEBUG("", "MemPool::free").kv("msg", "free to system: " + std::to_string(size));
    std::free(p);
}

void MemPool::InitPool(int size, int count) {
    int cls = classOf(size);
    if (cls < 0) {
        KLOG_ERROR("", "MemPool::InitPool").kv("msg", "InitPool, error index.");
        return;
    }
    PoolStru& ps = *m_pools[cls];
    count = std::min(count, ps.maxBlocks);
    std::list<void*> blocks;
    // All blocks are taken before one is given back; otherwise the same block would be reused and
    // the pool would not grow.
    for (int i = 0; i < count; ++i) {
        blocks.push_back(ps.malloc());
    }
    for (void* p : blocks) {
        ps.free(p);
    }
}
