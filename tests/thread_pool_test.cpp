// The pool's callers: one that waits on its jobs works those still queued
// itself, so that jobs end even while every pool thread is held elsewhere,
// and they are still finished in the order handed in. Where a pool thread
// may run is where its creator may.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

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

#if defined(__linux__)
// A pool thread starts away from its creator's core, and once running may
// go anywhere its creator may: a thread left on the other cores alone
// could not take the caller's core while the caller waits on it.
TEST(ThreadPool, APoolThreadMayRunWhereverItsCreatorMay)
{
    if (!CHIPCRUSH_THREADS)
        GTEST_SKIP() << "built without threads";
    cpu_set_t own;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof own, &own), 0);
    // The creator on two cores, the case where "the other cores" is one.
    cpu_set_t two;
    CPU_ZERO(&two);
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
        if (CPU_ISSET(cpu, &own))
            CPU_SET(cpu, &two);
    if (CPU_COUNT(&two) < 2)
        GTEST_SKIP() << "this process may run on one core only";
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof two, &two), 0);
    const struct Restore {
        const cpu_set_t& own;
        ~Restore() { (void)pthread_setaffinity_np(pthread_self(), sizeof own, &own); }
    } restore{own};
    struct Seen {
        std::thread::id thread;
        cpu_set_t cores;
    };
    std::vector<Seen> seen;
    {
        ThreadPool pool(3);
        ASSERT_TRUE(pool.start(2));
        std::mutex mutex;
        TaskGroup jobs(pool);
        for (int k = 0; k < 8; ++k)
            jobs.run([&] {
                Seen s{std::this_thread::get_id(), {}};
                (void)pthread_getaffinity_np(pthread_self(), sizeof s.cores, &s.cores);
                const std::lock_guard lock(mutex);
                seen.push_back(s);
            });
        jobs.wait();
    }
    ASSERT_EQ(seen.size(), 8u);
    for (const Seen& s : seen) {
        EXPECT_NE(s.thread, std::this_thread::get_id()) << "a task ran on the caller";
        EXPECT_TRUE(CPU_EQUAL(&s.cores, &two)) << "a pool thread kept " << CPU_COUNT(&s.cores) << " of its creator's 2 cores";
    }
}
#endif

}  // namespace
}  // namespace chipcrush
