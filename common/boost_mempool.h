#pragma once
// Process-wide size-class allocator (15 classes of 512 << i bytes) that falls
// back to the system allocator.

#include <boost/pool/pool.hpp>

#include <memory>
#include <mutex>
#include <vector>

class MemPool {
public:
    struct PoolStru {
        explicit PoolStru(int blockSize);
        ~PoolStru();
        void* malloc();
        void free(void* p);

        int blockSize;
        int maxBlocks;
        int systemBlocks = 0;
        int poolBlocks = 0;
        std::mutex mutex;
        boost::pool<boost::default_user_allocator_new_delete> pool;
    };

    explicit MemPool(int n);
    static MemPool& GetInstance();

    void InitPool(int size, int count);
    void* malloc(int size);
    void free(int size, void* p);

    // The class of a size, or -1 when none holds it.
    int classOf(int size) const;
    int classCount() const { return m_count; }
    PoolStru& poolOf(int cls) { return *m_pools[cls]; }
    static int maxBlocksFor(int blockSize);

private:
    std::vector<std::shared_ptr<PoolStru>> m_pools;
    int m_count = 0;
};
