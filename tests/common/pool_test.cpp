#include "IOServicePool.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace {

TEST(IOServicePool, HandsOutLoopsInTheFixedOrder) {
    IOServicePool two(2);
    std::vector<IOServicePool::io_service*> seen;
    for (int i = 0; i < 9; ++i) {
        seen.push_back(&two.getIoService());
    }
    IOServicePool::io_service* l0 = seen[0];
    IOServicePool::io_service* l1 = seen[1];
    ASSERT_NE(l0, l1);
    // The pattern repeats after three calls, one more than there are loops: l0, l1, l0, then again
    // l0, l1, l0. The first loop therefore gets two of every three requests.
    const std::vector<IOServicePool::io_service*> expected{l0, l1, l0, l0, l1, l0, l0, l1, l0};
    EXPECT_EQ(seen, expected);

    IOServicePool one(1);
    auto* only = &one.getIoService();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(&one.getIoService(), only);
}

TEST(IOServicePool, ConcurrentHandOutStaysInRange) {
    IOServicePool three(3);
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    std::set<IOServicePool::io_service*> loops;
    // The set is filled before the threads start and only read afterwards, so looking it up needs
    // no lock.
    for (int i = 0; i < 3; ++i) loops.insert(&three.getIoService());
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
                if (!loops.count(&three.getIoService())) ++bad;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(IOServicePool, RunsPostedWorkInOrderAndNothingAfterStop) {
    IOServicePool pool(1);
    pool.start();
    std::vector<int> order;
    std::promise<void> done;
    for (int i = 0; i < 100; ++i) {
        boost::asio::post(pool.getIoService(), [&order, i] { order.push_back(i); });
    }
    boost::asio::post(pool.getIoService(), [&] { done.set_value(); });
    done.get_future().wait();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);

    EXPECT_TRUE(pool.stopAndJoin(std::chrono::milliseconds(2000)));
    std::atomic<bool> ran{false};
    boost::asio::post(pool.getIoService(), [&] { ran = true; });
    testkit::quietPeriod(std::chrono::milliseconds(50), "a pool still serving would have run it");
    EXPECT_FALSE(ran.load());
}

TEST(IOServicePool, StopFromOwnThreadDoesNotJoinItself) {
    auto pool = std::make_shared<IOServicePool>(1);
    pool->start();
    std::promise<bool> result;
    boost::asio::post(pool->getIoService(), [&] {
        EXPECT_TRUE(pool->runsInPool());
        result.set_value(pool->stopAndJoin(std::chrono::milliseconds(200)));
    });
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(f.get());  // it could not join itself, and said so
    EXPECT_FALSE(pool->runsInPool());
    // The second call comes from outside the pool, so it can join the thread that the first call
    // had to leave.
    EXPECT_TRUE(pool->stopAndJoin(std::chrono::milliseconds(2000)));
}

TEST(IOServicePool, JoinIsBoundedWhileAHandlerRuns) {
    IOServiceBase base(1);
    std::atomic<bool> release{false};
    std::promise<void> entered;
    boost::asio::post(base.getIoService(), [&] {
        entered.set_value();
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // Without this wait the stop could come before the handler starts, and the join would succeed
    // at once.
    entered.get_future().wait();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(base.stopAndJoin(std::chrono::milliseconds(100)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    release = true;
    EXPECT_TRUE(base.stopAndJoin(std::chrono::milliseconds(2000)));
}

TEST(IOServicePool, DestroyWhileHandlerRunsDoesNotWait) {
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::promise<void> entered;
    {
        IOServiceBase base(1);
        boost::asio::post(base.getIoService(), [&] {
            entered.set_value();
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            finished = true;
        });
        entered.get_future().wait();
    }  // destroyed here, with the handler still inside
    release = true;
    testkit::waitFor([&] { return finished.load(); });
    EXPECT_TRUE(finished.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the thread leave run()
}

}  // namespace
