#pragma once
// The one pool of threads every layer runs its parallel work on: the
// dictionary search's batches, the segments of a parallel pack, the helper
// that checks and writes a streamed pack's pieces, the prune step's
// measures. A run owns its pool and says how many threads it may use; the
// pool starts them only as work asks for them, and joins them when it goes.
//
// Which thread runs which task never changes what a task computes, so the
// bytes do not depend on the threads. Built without threads
// (CHIPCRUSH_NO_THREADS, or a standard library that has none, as some MinGW
// builds), every task runs at once on the caller's thread, in the order
// handed in: the same work, the same bytes. So do they when no thread can
// be started (a process or memory limit).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "common/Threads.h"

#if CHIPCRUSH_THREADS
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif
#endif

namespace chipcrush {

class ThreadPool {
public:
    using Task = std::function<void()>;

    // `threads`: the caller's included, so 1 (and 0) start none.
    explicit ThreadPool(unsigned threads) noexcept
#if CHIPCRUSH_THREADS
        : limit_(threads > 1 ? threads - 1 : 0)
#endif
    {
        (void)threads;
    }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs what is queued, then joins the threads.
    ~ThreadPool()
    {
#if CHIPCRUSH_THREADS
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_)
            t.join();
#endif
    }

    // The threads work may run on at once, the caller's included.
    [[nodiscard]] unsigned size() const noexcept
    {
#if CHIPCRUSH_THREADS
        return limit_ + 1;
#else
        return 1;
#endif
    }

    // Queues `task` for the next pool thread that is free; runs it at once
    // on the caller's thread when the pool has none to give. A task must
    // not throw (TaskGroup and Batch below carry what their work throws).
    // Throws std::bad_alloc, with nothing queued, when the queue cannot grow.
    void submit(Task task)
    {
#if CHIPCRUSH_THREADS
        std::unique_lock lock(mutex_);
        if (limit_ != 0 && !retiring_) {
            queue_.push_back(std::move(task));
            if (queue_.size() > idle_)
                startThread();
            if (!threads_.empty()) {
                lock.unlock();
                wake_.notify_one();
                return;
            }
            task = std::move(queue_.back());  // no thread could be started
            queue_.pop_back();
        }
        lock.unlock();
#endif
        task();
    }

    // Starts up to `threads` pool threads now (the caller's not counted),
    // for work that pays only on several. When the system refuses one (a
    // memory or process limit) the pool gives back those it has and runs
    // everything on the caller's thread from then on: their stacks would
    // take the memory the work itself needs. Call it with nothing queued.
    [[nodiscard]] bool start(unsigned threads) noexcept
    {
#if CHIPCRUSH_THREADS
        std::unique_lock lock(mutex_);
        while (threads_.size() < std::min(threads, limit_))
            if (!startThread())
                break;
        if (threads_.size() >= std::min(threads, limit_))
            return limit_ != 0;
        stopping_ = true;
        lock.unlock();
        wake_.notify_all();
        for (std::thread& t : threads_)
            t.join();
        lock.lock();
        threads_.clear();
        stopping_ = false;
        limit_ = 0;
#else
        (void)threads;
#endif
        return false;
    }

    // Runs `task` on a pool thread that starts on it now (one idle, or one
    // more started); false, `task` untouched, when there is none. For a task
    // that waits on its caller, which must not sit in the queue.
    [[nodiscard]] bool tryStart(Task& task)
    {
#if CHIPCRUSH_THREADS
        std::unique_lock lock(mutex_);
        if (retiring_ || (idle_ <= queue_.size() && !startThread()))
            return false;
        queue_.push_back(std::move(task));
        lock.unlock();
        wake_.notify_one();
        return true;
#else
        (void)task;
        return false;
#endif
    }

    // No more tasks will be handed in, or only few: each pool thread ends
    // once nothing is queued, so that the pool's end later waits for none
    // (a run ends sooner when its threads go while it waits on its output).
    // A task handed in after this runs at once on the caller's thread.
    void retire() noexcept
    {
#if CHIPCRUSH_THREADS
        {
            const std::lock_guard lock(mutex_);
            retiring_ = true;
        }
        wake_.notify_all();
#endif
    }

    // Runs the first queued task on the caller's thread; false when none
    // waits. For a caller that would only wait for its tasks to end: no
    // queued task waits on its caller (see tryStart()), so it may run here.
    bool runQueued()
    {
#if CHIPCRUSH_THREADS
        std::unique_lock lock(mutex_);
        if (queue_.empty())
            return false;
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        return true;
#else
        return false;
#endif
    }

private:
#if CHIPCRUSH_THREADS
    // Under the lock: one more thread, if the limit and the system allow.
    bool startThread()
    {
        if (threads_.size() >= limit_ || cannotStart_)
            return false;
        try {
            const StartPlace place = StartPlace::awayFromCreator();
            threads_.emplace_back([this, place] { serve(place); });
            place.moveThere(threads_.back());
        } catch (const std::system_error&) {
            cannotStart_ = true;  // a process limit: fewer threads give the same bytes
            return false;
        } catch (const std::bad_alloc&) {
            cannotStart_ = true;  // no memory for its stack
            return false;
        }
        return true;
    }

    // Linux may queue a new thread on its creator's core, where it waits
    // (up to some milliseconds, often as long as a task here takes) until
    // the scheduler moves one of them to an idle core; seen most where the
    // creator may run on two cores. There a pool thread is moved to the
    // other core before it first runs, and given back the creator's cores
    // once it runs: where it may go in the end is as before, only where it
    // starts differs. Advice only: what the system refuses stays as it is.
    struct StartPlace {
#if defined(__linux__)
        bool away = false;
        cpu_set_t creators{};  // the cores the creator may run on
        cpu_set_t others{};    // those but the one it runs on now: one core
#endif
        [[nodiscard]] static StartPlace awayFromCreator() noexcept
        {
            StartPlace place;
#if defined(__linux__)
            const int here = ::sched_getcpu();
            if (here < 0 || here >= CPU_SETSIZE ||
                pthread_getaffinity_np(pthread_self(), sizeof place.creators, &place.creators) != 0)
                return place;  // e.g. more cores than a cpu_set_t holds
            place.others = place.creators;
            CPU_CLR(static_cast<std::size_t>(here), &place.others);
            // A move by affinity takes a core without looking which are
            // idle, where the scheduler's own choice does: only with one
            // other core is there no choice to get wrong.
            place.away = CPU_COUNT(&place.others) == 1;
#endif
            return place;
        }
        // By the creator, under the pool's lock, which the thread takes first.
        void moveThere(std::thread& thread) const noexcept
        {
#if defined(__linux__)
            if (away)
                (void)pthread_setaffinity_np(thread.native_handle(), sizeof others, &others);
#else
            (void)thread;
#endif
        }
        // On the thread, once it runs.
        void giveBack() const noexcept
        {
#if defined(__linux__)
            if (away)
                (void)pthread_setaffinity_np(pthread_self(), sizeof creators, &creators);
#endif
        }
    };

    void serve(const StartPlace& place)
    {
#if defined(__linux__)
        // Woken on the core of the thread that handed it a task, a pool
        // thread would preempt it there, holding off the caller's own work
        // (often what a run waits on) until the scheduler moves one of them.
        // As a batch thread it waits for a core of its own instead.
        const sched_param normal{};
        (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &normal);
#endif
        std::unique_lock lock(mutex_);
        place.giveBack();  // the creator, which held the lock, has moved it
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return !queue_.empty() || stopping_ || retiring_; });
            --idle_;
            if (queue_.empty())
                return;
            Task task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // what it holds goes before the next is taken
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    unsigned limit_ = 0;  // threads the pool may start
    std::size_t idle_ = 0;
    bool stopping_ = false;
    bool retiring_ = false;  // retire(): a thread ends once nothing is queued
    bool cannotStart_ = false;
    std::vector<std::thread> threads_;  // last: joined before the rest goes
#endif
};

// Tasks handed to a pool whose end the caller waits for: what the first of
// them threw comes back from wait(). Waits in its destructor too, so that no
// task outlives what it uses.
class TaskGroup {
public:
    explicit TaskGroup(ThreadPool& pool) noexcept : pool_(pool) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup()
    {
        try {
            wait();
        } catch (...) {
            // an unwinding caller has its own failure to report
        }
    }

    void run(std::function<void()> work)
    {
#if CHIPCRUSH_THREADS
        ThreadPool::Task task = wrap(std::move(work));
        try {
            pool_.submit(std::move(task));
        } catch (...) {
            end(nullptr);  // never queued
            throw;
        }
#else
        if (std::exception_ptr failure = attempt(work); failure && !failure_)
            failure_ = std::move(failure);
#endif
    }

    // Runs `work` on a pool thread that starts on it now; false (and `work`
    // dropped) when none is free. For a helper beside the caller, who does
    // the work itself when there is none: queued, it would only start once
    // the work is done.
    [[nodiscard]] bool tryRun(std::function<void()> work)
    {
#if CHIPCRUSH_THREADS
        ThreadPool::Task task = wrap(std::move(work));
        bool started = false;
        try {
            started = pool_.tryStart(task);
        } catch (...) {
            end(nullptr);
            throw;
        }
        if (!started)
            end(nullptr);
        return started;
#else
        (void)work;
        return false;
#endif
    }

    // Waits until every task handed in has ended; rethrows what the first
    // failing one threw.
    void wait()
    {
#if CHIPCRUSH_THREADS
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return running_ == 0; });
#endif
        if (failure_)
            std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
#if CHIPCRUSH_THREADS
    // The task that runs `work` and reports its end, counted as running.
    ThreadPool::Task wrap(std::function<void()> work)
    {
        {
            const std::lock_guard lock(mutex_);
            ++running_;
        }
        try {
            return [this, work = std::move(work)]() mutable {
                std::exception_ptr failure = attempt(work);
                work = nullptr;  // what it holds goes while its owner still waits
                end(std::move(failure));
            };
        } catch (...) {
            end(nullptr);
            throw;
        }
    }

    void end(std::exception_ptr failure) noexcept
    {
        const std::lock_guard lock(mutex_);
        if (failure && !failure_)
            failure_ = std::move(failure);
        if (--running_ == 0)
            done_.notify_all();
    }
#endif

    static std::exception_ptr attempt(const std::function<void()>& work) noexcept
    {
        try {
            work();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    ThreadPool& pool_;
#if CHIPCRUSH_THREADS
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t running_ = 0;
#endif
    std::exception_ptr failure_;
};

// One job at a time beside the caller, who goes on with the next: the
// streamed pack's check and writes of a piece while its walk fills the
// other buffer. What a job throws comes back from the next run() or wait().
class Helper {
public:
    explicit Helper(ThreadPool& pool) noexcept : jobs_(pool) {}

    void run(std::function<void()> job)
    {
        jobs_.wait();
        jobs_.run(std::move(job));
    }
    void wait() { jobs_.wait(); }

private:
    TaskGroup jobs_;
};

// Runs task(k, worker) for k in [0, count) on up to `workers` threads of a
// pool, the caller's among them; `worker` (below size()) names the thread's
// own scratch. A batch's helpers that a busy pool starts only after the
// batch is over find nothing left and end.
class Batch {
public:
    Batch(ThreadPool& pool, unsigned workers) noexcept
        : pool_(pool), size_(std::max(1u, std::min(workers, pool.size())))
    {
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    [[nodiscard]] unsigned size() const noexcept { return size_; }

    void run(std::size_t count, const std::function<void(std::size_t, unsigned)>& task)
    {
        const auto state = std::make_shared<State>(task, count);
#if CHIPCRUSH_THREADS
        for (unsigned w = 1; w < size_ && w < count; ++w) {
            try {
                pool_.submit([state, w] { state->work(w); });
            } catch (const std::bad_alloc&) {
                break;  // fewer helpers give the same result
            }
        }
#endif
        state->work(0);
        state->close();
        if (state->failure)
            std::rethrow_exception(state->failure);
    }

private:
    struct State {
        State(const std::function<void(std::size_t, unsigned)>& t, std::size_t n) : task(&t), count(n) {}

        // Takes items until none is left, unless the batch is over already.
        void work(unsigned worker) noexcept
        {
#if CHIPCRUSH_THREADS
            {
                const std::lock_guard lock(mutex);
                if (closed)
                    return;
                ++active;
            }
#endif
            try {
                for (std::size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1))
                    (*task)(k, worker);
            } catch (...) {
                next = count;  // the rest is not needed
#if CHIPCRUSH_THREADS
                const std::lock_guard lock(mutex);
#endif
                if (!failure)
                    failure = std::current_exception();
            }
#if CHIPCRUSH_THREADS
            const std::lock_guard lock(mutex);
            if (--active == 0)
                idle.notify_all();
#endif
        }

        // The caller's part is done: waits for the helpers that started.
        void close()
        {
#if CHIPCRUSH_THREADS
            std::unique_lock lock(mutex);
            closed = true;
            idle.wait(lock, [this] { return active == 0; });
#endif
        }

        const std::function<void(std::size_t, unsigned)>* task;
        std::size_t count;
        std::atomic<std::size_t> next{0};
        std::exception_ptr failure;
#if CHIPCRUSH_THREADS
        std::mutex mutex;
        std::condition_variable idle;
        unsigned active = 0;
        bool closed = false;
#endif
    };

    ThreadPool& pool_;
    unsigned size_;
};

}  // namespace chipcrush
