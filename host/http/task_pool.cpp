#include "host/http/task_pool.h"

#include <algorithm>

namespace raven {

TaskPool::~TaskPool() { stop(); }

bool TaskPool::start(int threads, std::size_t queueSize) {
    {
        std::lock_guard lock(mutex_);
        if (running_) return false;
        running_ = true;
        queueSize_ = queueSize;
    }
    int n = threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    lastDone_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    threadCount_.store(n, std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
    return true;
}

void TaskPool::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        running_ = false;
    }
    ready_.notify_all();
    room_.notify_all();
    for (std::thread &t : threads_) t.join();
    threads_.clear();
    threadCount_.store(0, std::memory_order_relaxed);
}

bool TaskPool::submit(Task task) {
    {
        std::unique_lock lock(mutex_);
        if (queueSize_ != 0) room_.wait(lock, [&] { return !running_ || queue_.size() < queueSize_; });
        if (!running_) return false;
        queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    return true;
}

void TaskPool::work() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return !running_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping and drained
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        if (queueSize_ != 0) room_.notify_one();
        busy_.fetch_add(1, std::memory_order_relaxed);
        task();
        lastDone_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        busy_.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool TaskPool::responsive(std::chrono::steady_clock::duration stall) const {
    int threads = threadCount_.load(std::memory_order_relaxed);
    if (threads == 0) return false;
    if (busy_.load(std::memory_order_relaxed) < threads) return true;
    std::chrono::steady_clock::duration since(std::chrono::steady_clock::now().time_since_epoch().count() -
                                              lastDone_.load(std::memory_order_relaxed));
    return since < stall;
}

}  // namespace raven
