#pragma once
// The search's one use of threads: a fixed set of them runs a batch of
// tasks and waits for all. Which thread runs which task never changes what
// a task computes, so the search's result does not depend on the threads.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace chipcrush::search {

// Runs task(k, worker) for k in [0, count) on a fixed set of threads, the
// caller's among them; `worker` names the thread's own scratch.
class Workers {
public:
    explicit Workers(unsigned threads)
    {
        threads_.reserve(threads);
        for (unsigned w = 1; w < threads; ++w) {
            try {
                threads_.emplace_back([this, w](const std::stop_token& stop) { serve(stop, w); });
            } catch (const std::system_error&) {
                break;  // no more threads to be had (a memory or process limit): fewer give the same result
            }
        }
    }
    ~Workers()
    {
        for (std::jthread& t : threads_)
            t.request_stop();
        {
            const std::lock_guard lock(mutex_);
            ++generation_;
        }
        wake_.notify_all();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    [[nodiscard]] unsigned size() const noexcept { return static_cast<unsigned>(threads_.size()) + 1; }

    void run(std::size_t count, const std::function<void(std::size_t, unsigned)>& task)
    {
        {
            const std::lock_guard lock(mutex_);
            task_ = &task;
            count_ = count;
            next_ = 0;
            busy_ = threads_.size();
            ++generation_;
        }
        wake_.notify_all();
        work(0);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        task_ = nullptr;
        // What a task threw (memory running out) comes back here, once no
        // thread uses the task any more.
        if (failure_)
            std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    void serve(const std::stop_token& stop, unsigned worker)
    {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                if (stop.stop_requested())
                    return;
            }
            work(worker);
            const std::lock_guard lock(mutex_);
            if (--busy_ == 0)
                done_.notify_one();
        }
    }

    void work(unsigned worker) noexcept
    {
        try {
            for (std::size_t k = next_.fetch_add(1); k < count_; k = next_.fetch_add(1))
                (*task_)(k, worker);
        } catch (...) {
            next_ = count_;  // the rest is not needed
            const std::lock_guard lock(mutex_);
            if (!failure_)
                failure_ = std::current_exception();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::uint64_t generation_ = 0;
    const std::function<void(std::size_t, unsigned)>* task_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    std::size_t busy_ = 0;
    std::exception_ptr failure_;  // the first exception a task threw in this run
    std::vector<std::jthread> threads_;
};

}  // namespace chipcrush::search
