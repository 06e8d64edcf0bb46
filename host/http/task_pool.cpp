#include "host/http/task_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace raven {

void TaskPool::Sleeper::wait() {
    while (posted_.exchange(0, std::memory_order_acquire) == 0)
        ::syscall(SYS_futex, reinterpret_cast<int *>(&posted_), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

void TaskPool::Sleeper::post() {
    if (posted_.exchange(1, std::memory_order_release) == 0)
        ::syscall(SYS_futex, reinterpret_cast<int *>(&posted_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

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
    for (int i = 0; i < n; ++i) {
        sleepers_.push_back(std::make_unique<Sleeper>());
        threads_.emplace_back([this, self = sleepers_.back().get()] { work(*self); });
    }
    return true;
}

void TaskPool::stop() {
    std::vector<Sleeper *> idle;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        running_ = false;
        idle.swap(idle_);
    }
    for (Sleeper *s : idle) s->post();
    room_.notify_all();
    for (std::thread &t : threads_) t.join();
    threads_.clear();
    sleepers_.clear();
    threadCount_.store(0, std::memory_order_relaxed);
}

bool TaskPool::submit(Task task) {
    Sleeper *wake = nullptr;
    {
        std::unique_lock lock(mutex_);
        if (queueSize_ != 0) room_.wait(lock, [&] { return !running_ || queue_.size() < queueSize_; });
        if (!running_) return false;
        queue_.push_back(std::move(task));
        if (!idle_.empty()) {
            wake = idle_.back();
            idle_.pop_back();
        }
    }
    if (wake) wake->post();
    return true;
}

void TaskPool::work(Sleeper &self) {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            if (queue_.empty()) {
                if (!running_) return;  // stopping and drained
                idle_.push_back(&self);
                lock.unlock();
                self.wait();  // a submitter or stop took this thread off idle_
                continue;
            }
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
