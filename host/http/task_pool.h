// The task pool: request work runs here so that the engine's worker threads
// never wait for a plug-in. Plug-in work may wait on the network, so the pool
// grows: it starts with a thread per processor, and while tasks wait and no
// task has finished for kGrowAfter its supervisor adds a thread for each
// waiting task, up to its most; threads are kept once started. Busy threads
// that keep finishing get no company: it would only share the processors.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace raven {

class TaskPool {
public:
    using Task = std::function<void()>;

    TaskPool() = default;
    ~TaskPool();  // stop()
    TaskPool(const TaskPool &) = delete;
    TaskPool &operator=(const TaskPool &) = delete;

    // maxThreads 0: one per processor. queueSize 0: no limit; otherwise
    // a submitter waits for room.
    bool start(int maxThreads = 0, std::size_t queueSize = 0);
    // Runs what is queued, then joins the threads.
    void stop();
    // False when the pool is not running.
    bool submit(Task task);
    // False when the pool is at its most threads, every one busy, and none
    // has finished a task for `stall`: the pool is jammed, and work that
    // vouches for it must wait there.
    bool responsive(std::chrono::steady_clock::duration stall) const;
    int threads() const { return threadCount_.load(std::memory_order_relaxed); }

private:
    // One pool thread's wake-up call. A submitter wakes only a thread it took
    // off the idle list, so a task costs at most one wake-up and a busy pool
    // none: a thread that finishes a task looks at the queue before it sleeps.
    // (A futex of its own: the library semaphore yields the processor while
    // it spins, which on a small machine costs more than the wait it saves.)
    class Sleeper {
    public:
        void wait();  // until post; returns at once when posted before
        void post();

    private:
        std::atomic<int> posted_{0};
    };
    void work(Sleeper &self);
    void supervise();
    void addThread();  // under mutex_
    bool stuck() const;  // no task finished for kGrowAfter
    static constexpr std::chrono::milliseconds kGrowAfter{10};

    std::mutex mutex_;  // guards queue_, idle_, running_, threads_, sleepers_, taking_, supervisorAsleep_
    std::condition_variable backlog_;  // wakes the supervisor
    bool supervisorAsleep_ = false;     // waiting without a time-out: a backlog must wake it
    std::thread supervisor_;            // start and stop only
    std::condition_variable room_;
    std::deque<Task> queue_;
    std::vector<Sleeper *> idle_;  // threads asleep in their Sleeper
    std::size_t queueSize_ = 0;
    bool running_ = false;
    int maxThreads_ = 0;
    int taking_ = 0;  // threads between a task's end and their next look at the queue
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<Sleeper>> sleepers_;
    std::atomic<int> threadCount_{0};
    std::atomic<int> busy_{0};
    std::atomic<std::int64_t> lastDone_{0};  // steady-clock ticks of the last finished task
};

}  // namespace raven
