#pragma once
// Jobs worked on a pool's threads in any order and finished one at a time,
// in the order they were handed in: the segments of a parallel pack,
// encoded side by side and written in stream order. Whichever thread ends
// the work of the next job to finish finishes it (and the worked ones after
// it), so no thread waits only to finish. A few jobs at most are in hand at
// once, so that memory stays bounded.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/ThreadPool.h"

namespace chipcrush {

template <class Job> class OrderedJobs {
public:
    using Step = std::function<void(Job&)>;

    // `work` runs on the pool, `finish` in order; at most `capacity` jobs
    // are in hand.
    OrderedJobs(ThreadPool& pool, std::size_t capacity, Step work, Step finish)
        : pool_(pool), slots_(capacity), work_(std::move(work)), finish_(std::move(finish))
    {
    }
    OrderedJobs(const OrderedJobs&) = delete;
    OrderedJobs& operator=(const OrderedJobs&) = delete;

    // Jobs not yet started are dropped; the ones in hand end first.
    ~OrderedJobs()
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        changed_.wait(lock, [this] { return queued_ == 0; });
    }

    // Waits while `capacity` jobs are in hand, then hands `job` in.
    void submit(Job job)
    {
        {
            std::unique_lock lock(mutex_);
            await(lock, [this] { return submitted_ - finished_ < slots_.size(); });
            place(std::move(job));
        }
        start();
    }

    // Hands `job` in when fewer than `capacity` jobs are in hand; else
    // leaves it as it is and says so.
    [[nodiscard]] bool trySubmit(Job& job)
    {
        {
            const std::lock_guard lock(mutex_);
            if (submitted_ - finished_ >= slots_.size())
                return false;
            place(std::move(job));
        }
        start();
        return true;
    }

    // Jobs finished so far, from the first on.
    [[nodiscard]] std::size_t finished()
    {
        const std::lock_guard lock(mutex_);
        return finished_;
    }

    // Waits until every job handed in is finished; rethrows what the first
    // failing step threw (the jobs after it are then skipped).
    void drain()
    {
        std::unique_lock lock(mutex_);
        await(lock, [this] { return finished_ == submitted_; });
        if (failure_)
            std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    struct Slot {
        Job job;
        bool worked = false;
    };

    // Under `lock`: until `ready`, the caller works the jobs still queued
    // on the pool instead of only waiting for its threads to take them.
    template <class Ready> void await(std::unique_lock<std::mutex>& lock, Ready ready)
    {
        while (!ready()) {
            lock.unlock();
            const bool ran = pool_.runQueued();
            lock.lock();
            if (!ran) {
                changed_.wait(lock, ready);
                return;
            }
        }
    }

    // Under the lock.
    void place(Job job)
    {
        Slot& slot = slots_[submitted_ % slots_.size()];
        slot.job = std::move(job);
        slot.worked = false;
        ++submitted_;
        ++queued_;
    }

    void start()
    {
        try {
            pool_.submit([this] { serve(); });
        } catch (const std::bad_alloc&) {
            serve();  // no room to queue it: the job is worked here
        }
    }

    // Runs `step` on `slot` outside the lock unless a step failed before.
    void runStep(std::unique_lock<std::mutex>& lock, const Step& step, Slot& slot)
    {
        const bool skip = failure_ != nullptr || stopping_;
        lock.unlock();
        std::exception_ptr failure;
        if (!skip) {
            try {
                step(slot.job);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        lock.lock();
        if (failure && !failure_)
            failure_ = failure;
    }

    // One pool task per job handed in: works the next job not yet taken,
    // then finishes what is ready in order, unless another thread is at it.
    void serve() noexcept
    {
        std::unique_lock lock(mutex_);
        Slot& slot = slots_[taken_++ % slots_.size()];
        runStep(lock, work_, slot);
        slot.worked = true;
        if (!finishing_) {
            finishing_ = true;
            while (finished_ < submitted_ && slots_[finished_ % slots_.size()].worked) {
                Slot& next = slots_[finished_ % slots_.size()];
                runStep(lock, finish_, next);
                next.job = Job{};  // its buffers go now, not when the slot comes round again
                next.worked = false;
                ++finished_;
            }
            finishing_ = false;
        }
        --queued_;
        changed_.notify_all();
    }

    ThreadPool& pool_;
    std::mutex mutex_;
    std::condition_variable changed_;  // a job was worked or finished
    std::vector<Slot> slots_;          // job k sits in slot k % capacity
    Step work_;
    Step finish_;
    std::size_t submitted_ = 0;
    std::size_t taken_ = 0;  // jobs a pool task has started
    std::size_t finished_ = 0;
    std::size_t queued_ = 0;  // pool tasks not yet ended
    std::exception_ptr failure_;
    bool finishing_ = false;
    bool stopping_ = false;
};

}  // namespace chipcrush
