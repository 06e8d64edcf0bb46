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

bool TaskPool::start(int maxThreads, std::size_t queueSize) {
    std::lock_guard lock(mutex_);
    if (running_) return false;
    running_ = true;
    queueSize_ = queueSize;
    int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    maxThreads_ = maxThreads > 0 ? maxThreads : processors;
    lastDone_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    for (int i = 0; i < std::min(processors, maxThreads_); ++i) addThread();
    if (maxThreads_ > static_cast<int>(threads_.size())) supervisor_ = std::thread([this] { supervise(); });
    return true;
}

// Grows the pool while tasks wait and none finishes: every kGrowAfter it adds
// a thread for each waiting task. Asleep without a wake-up while nothing
// waits for a thread.
void TaskPool::supervise() {
    std::unique_lock lock(mutex_);
    while (running_) {
        if (queue_.size() <= static_cast<std::size_t>(taking_)) {
            supervisorAsleep_ = true;
            backlog_.wait(lock);  // a submit that finds no free thread wakes it
            supervisorAsleep_ = false;
            continue;
        }
        backlog_.wait_for(lock, kGrowAfter);
        while (running_ && queue_.size() > static_cast<std::size_t>(taking_) &&
               static_cast<int>(threads_.size()) < maxThreads_ && stuck())
            addThread();
    }
}

void TaskPool::addThread() {
    sleepers_.push_back(std::make_unique<Sleeper>());
    ++taking_;  // it looks at the queue before it sleeps
    threads_.emplace_back([this, self = sleepers_.back().get()] { work(*self); });
    threadCount_.store(static_cast<int>(threads_.size()), std::memory_order_relaxed);
}

void TaskPool::stop() {
    std::vector<Sleeper *> idle;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        running_ = false;
        idle.swap(idle_);
        taking_ += static_cast<int>(idle.size());
    }
    for (Sleeper *s : idle) s->post();
    room_.notify_all();
    backlog_.notify_all();
    if (supervisor_.joinable()) supervisor_.join();
    // No thread is added once running_ is false, so the list is final.
    for (std::thread &t : threads_) t.join();
    std::lock_guard lock(mutex_);
    threads_.clear();
    sleepers_.clear();
    taking_ = 0;
    threadCount_.store(0, std::memory_order_relaxed);
}

bool TaskPool::submit(Task task) {
    Sleeper *wake = nullptr;
    bool backlog = false;
    {
        std::unique_lock lock(mutex_);
        if (queueSize_ != 0) room_.wait(lock, [&] { return !running_ || queue_.size() < queueSize_; });
        if (!running_) return false;
        queue_.push_back(std::move(task));
        if (!idle_.empty()) {
            wake = idle_.back();
            idle_.pop_back();
            ++taking_;
        } else if (supervisorAsleep_ && queue_.size() > static_cast<std::size_t>(taking_)) {
            // Every thread is in a task: the supervisor watches whether they
            // keep finishing (busy) or not (a plug-in waiting on its upstream).
            supervisorAsleep_ = false;
            backlog = true;
        }
    }
    if (wake) wake->post();
    if (backlog) backlog_.notify_one();
    return true;
}

// taking_ counts this thread from when it is started or woken until it
// takes a task or sleeps, so a submitter knows whether someone will come.
void TaskPool::work(Sleeper &self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            --taking_;
            if (!running_) return;  // stopping and drained
            idle_.push_back(&self);
            lock.unlock();
            self.wait();  // a submitter or stop took this thread off idle_ and counted it
            lock.lock();
            continue;
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        --taking_;
        lock.unlock();
        if (queueSize_ != 0) room_.notify_one();
        busy_.fetch_add(1, std::memory_order_relaxed);
        task();
        task = nullptr;
        lastDone_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        busy_.fetch_sub(1, std::memory_order_relaxed);
        lock.lock();
        ++taking_;
    }
}

bool TaskPool::stuck() const {
    std::chrono::steady_clock::duration since(std::chrono::steady_clock::now().time_since_epoch().count() -
                                              lastDone_.load(std::memory_order_relaxed));
    return since > kGrowAfter;
}

bool TaskPool::responsive(std::chrono::steady_clock::duration stall) const {
    if (threadCount_.load(std::memory_order_relaxed) == 0) return false;
    if (busy_.load(std::memory_order_relaxed) < maxThreads_) return true;
    std::chrono::steady_clock::duration since(std::chrono::steady_clock::now().time_since_epoch().count() -
                                              lastDone_.load(std::memory_order_relaxed));
    return since < stall;
}

}  // namespace raven
