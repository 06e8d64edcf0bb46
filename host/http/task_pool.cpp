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
        task();
    }
}

}  // namespace raven
