// The pool's callers: one that waits on its jobs works those still queued
// itself, so that jobs end even while every pool thread is held elsewhere,
// and they are still finished in the order handed in.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ThreadPool.h"
#include "driver/OrderedJobs.h"

namespace chipcrush {
namespace {

TEST(ThreadPool, ACallerWaitingOnItsJobsWorksTheQueuedOnes)
{
    if (!CHIPCRUSH_THREADS)
        GTEST_SKIP() << "built without threads: every task runs at once";
    constexpr std::size_t kJobs = 12;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool workedWhileHeld = false;
    std::size_t worked = 0;
    std::vector<std::size_t> finished;
    // One pool thread, held until every job is worked; a caller that only
    // waited would keep it held till the time runs out.
    ThreadPool pool(2);
    TaskGroup holder(pool);
    holder.run([&] {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        workedWhileHeld = changed.wait_for(lock, std::chrono::seconds(20), [&] { return worked == kJobs; });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    EXPECT_FALSE(pool.runQueued()) << "nothing is queued yet";
    {
        OrderedJobs<std::size_t> jobs(
            pool, 3,
            [&](std::size_t&) {
                const std::lock_guard lock(mutex);
                ++worked;
                changed.notify_all();
            },
            [&](std::size_t& k) { finished.push_back(k); });
        for (std::size_t k = 0; k < kJobs; ++k)
            jobs.submit(k);  // past three in hand the caller works one to make room
        jobs.drain();
    }
    holder.wait();
    EXPECT_TRUE(workedWhileHeld) << "the jobs waited for the held pool thread";
    std::vector<std::size_t> inOrder(kJobs);
    for (std::size_t k = 0; k < kJobs; ++k)
        inOrder[k] = k;
    EXPECT_EQ(finished, inOrder);
}

// A retired pool still ends what was queued, on its threads or on a caller
// that waits; a task handed in later runs at once on the caller's thread.
TEST(ThreadPool, ARetiredPoolEndsWhatWasQueuedAndRunsLaterTasksAtOnce)
{
    if (!CHIPCRUSH_THREADS)
        GTEST_SKIP() << "built without threads: every task runs at once";
    ThreadPool pool(3);
    ASSERT_TRUE(pool.start(2));
    std::mutex mutex;
    std::size_t ran = 0;
    TaskGroup jobs(pool);
    for (int k = 0; k < 20; ++k)
        jobs.run([&] {
            const std::lock_guard lock(mutex);
            ++ran;
        });
    pool.retire();
    bool ranAtOnce = false;
    std::thread::id where;
    jobs.run([&] {
        ranAtOnce = true;
        where = std::this_thread::get_id();
    });
    EXPECT_TRUE(ranAtOnce);
    EXPECT_EQ(where, std::this_thread::get_id());
    while (pool.runQueued()) {
    }
    jobs.wait();
    EXPECT_EQ(ran, 20u);
}

}  // namespace
}  // namespace chipcrush
