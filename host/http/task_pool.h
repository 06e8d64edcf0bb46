// The task pool: request work runs here so that the engine's worker threads
// never wait for a plug-in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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

    // threads 0: one per processor. queueSize 0: no limit; otherwise
    // a submitter waits for room.
    bool start(int threads = 0, std::size_t queueSize = 0);
    // Runs what is queued, then joins the threads.
    void stop();
    // False when the pool is not running.
    bool submit(Task task);
    // False when every thread is busy and none has finished a task for
    // `stall`: the pool is jammed, and work that vouches for it must wait there.
    bool responsive(std::chrono::steady_clock::duration stall) const;

private:
    void work();

    std::mutex mutex_;  // guards queue_, running_
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<Task> queue_;
    std::size_t queueSize_ = 0;
    bool running_ = false;
    std::vector<std::thread> threads_;  // start and stop run on one controlling thread
    std::atomic<int> threadCount_{0};
    std::atomic<int> busy_{0};
    std::atomic<std::int64_t> lastDone_{0};  // steady-clock ticks of the last finished task
};

}  // namespace raven
