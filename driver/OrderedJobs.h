#pragma once
// Jobs done on worker threads in any order and finished one at a time, in
// the order they were handed in, on a thread of their own: the segments of
// a parallel pack, encoded side by side and written in stream order. A few
// jobs at most are in hand at once, so that memory stays bounded.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace chipcrush {

template <class Job> class OrderedJobs {
public:
    using Step = std::function<void(Job&)>;

    // `work` runs on one of `workers` threads, `finish` on the finishing
    // thread in order; at most `capacity` jobs are in hand. Throws
    // std::system_error when the threads cannot be started.
    OrderedJobs(unsigned workers, std::size_t capacity, Step work, Step finish)
        : slots_(capacity), work_(std::move(work)), finish_(std::move(finish))
    {
        threads_.reserve(workers + 1);
        try {
            for (unsigned w = 0; w < workers; ++w)
                threads_.emplace_back([this] { serveWork(); });
            threads_.emplace_back([this] { serveFinish(); });
        } catch (...) {
            stop();
            throw;
        }
    }
    OrderedJobs(const OrderedJobs&) = delete;
    OrderedJobs& operator=(const OrderedJobs&) = delete;

    // Jobs not yet started are dropped; the ones in hand end first.
    ~OrderedJobs() { stop(); }

    // Waits while `capacity` jobs are in hand, then hands `job` in.
    void submit(Job job)
    {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return submitted_ - finished_ < slots_.size(); });
            Slot& slot = slots_[submitted_ % slots_.size()];
            slot.job = std::move(job);
            slot.worked = false;
            ++submitted_;
        }
        workable_.notify_one();
    }

    // Hands `job` in when fewer than `capacity` jobs are in hand; else
    // leaves it as it is and says so.
    [[nodiscard]] bool trySubmit(Job& job)
    {
        {
            const std::lock_guard lock(mutex_);
            if (submitted_ - finished_ >= slots_.size())
                return false;
            Slot& slot = slots_[submitted_ % slots_.size()];
            slot.job = std::move(job);
            slot.worked = false;
            ++submitted_;
        }
        workable_.notify_one();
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
        changed_.wait(lock, [this] { return finished_ == submitted_; });
        if (failure_)
            std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    struct Slot {
        Job job;
        bool worked = false;
    };

    void stop()
    {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        workable_.notify_all();
        changed_.notify_all();
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
    }

    // Runs `step` on `slot` outside the lock unless a step failed before.
    void runStep(std::unique_lock<std::mutex>& lock, const Step& step, Slot& slot)
    {
        const bool skip = failure_ != nullptr;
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

    void serveWork()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            workable_.wait(lock, [this] { return stopping_ || taken_ < submitted_; });
            if (stopping_)
                return;
            Slot& slot = slots_[taken_++ % slots_.size()];
            runStep(lock, work_, slot);
            slot.worked = true;
            changed_.notify_all();
        }
    }

    void serveFinish()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] {
                return stopping_ || (finished_ < submitted_ && slots_[finished_ % slots_.size()].worked);
            });
            if (stopping_)
                return;
            Slot& slot = slots_[finished_ % slots_.size()];
            runStep(lock, finish_, slot);
            slot.job = Job{};  // its buffers go now, not when the slot comes round again
            ++finished_;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable workable_;  // a job waits for a worker
    std::condition_variable changed_;   // a job was worked or finished
    std::vector<Slot> slots_;           // job k sits in slot k % capacity
    Step work_;
    Step finish_;
    std::size_t submitted_ = 0;
    std::size_t taken_ = 0;  // jobs a worker has started
    std::size_t finished_ = 0;
    std::exception_ptr failure_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;  // last: started after the rest is ready
};

}  // namespace chipcrush
