#pragma once
// One job at a time on a helper thread while the caller goes on with the
// next: the streaming pack's self-check and writes beside its walk. Started
// on the first job, joined when destroyed, so that no thread outlives the
// run that made it. Where the standard library has no threads (some
// MinGW builds), jobs run at once on the caller's thread: the same work in
// the same order, so the same bytes; so do they when no thread can be
// started.

#include <exception>
#include <functional>
#include <utility>

#if !defined(__GLIBCXX__) || defined(_GLIBCXX_HAS_GTHREADS)
#define CHIPCRUSH_HELPER_THREAD 1
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#else
#define CHIPCRUSH_HELPER_THREAD 0
#endif

namespace chipcrush {

class HelperThread {
public:
    HelperThread() = default;
    HelperThread(const HelperThread&) = delete;
    HelperThread& operator=(const HelperThread&) = delete;

    ~HelperThread()
    {
#if CHIPCRUSH_HELPER_THREAD
        if (!thread_.joinable())
            return;
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
#endif
    }

    // Waits for the job in hand, then hands `job` over. What a job throws
    // comes back from the next run() or wait().
    void run(std::function<void()> job)
    {
#if CHIPCRUSH_HELPER_THREAD
        wait();
        if (!thread_.joinable() && !inPlace_) {
            try {
                thread_ = std::thread([this] { serve(); });
            } catch (const std::system_error&) {
                inPlace_ = true;  // no thread to be had (a memory limit): the same work here
            }
        }
        if (inPlace_) {
            job();
            return;
        }
        {
            const std::lock_guard lock(mutex_);
            job_ = std::move(job);
        }
        changed_.notify_all();
#else
        job();
#endif
    }

    // Waits until no job is in hand; rethrows what the last one threw.
    void wait()
    {
#if CHIPCRUSH_HELPER_THREAD
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !job_; });
        if (failure_)
            std::rethrow_exception(std::exchange(failure_, nullptr));
#endif
    }

private:
#if CHIPCRUSH_HELPER_THREAD
    void serve()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return job_ || stopping_; });
            if (!job_)
                return;
            lock.unlock();
            std::exception_ptr failure;
            try {
                job_();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            job_ = nullptr;
            failure_ = failure;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;  // the job in hand; empty when idle
    std::exception_ptr failure_;
    bool stopping_ = false;
    bool inPlace_ = false;  // jobs run on the caller's thread
    std::thread thread_;    // last: started after the rest is ready
#endif
};

}  // namespace chipcrush
