#include "host/http/memory_trim.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

namespace raven::engine {
namespace {

using Clock = std::chrono::steady_clock;

// The last trim of the process, whichever server's thread made it.
std::atomic<Clock::rep> lastTrim{0};

}  // namespace

MemoryTrim::MemoryTrim() : thread_([this] { run(); }) {}

MemoryTrim::~MemoryTrim() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

// Only the close that reaches the mark wakes the thread, under the lock so
// the wake-up cannot fall between its look and its wait.
void MemoryTrim::closed() {
    if (closes_.fetch_add(1, std::memory_order_relaxed) + 1 != kCloses) return;
    std::lock_guard lock(mutex_);
    wake_.notify_one();
}

// A burst of closes is let end first (a fifth of a second without one), so
// that one trim covers it. A burst still going after a second is trimmed
// then, and the next close after that trim calls for another.
void MemoryTrim::run() {
    constexpr auto kQuiet = std::chrono::milliseconds(200);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || closes_.load(std::memory_order_relaxed) >= kCloses; });
        auto earliest = Clock::time_point(Clock::duration(lastTrim.load())) + std::chrono::seconds(1);
        auto latest = std::max(Clock::now(), earliest) + std::chrono::seconds(1);
        bool quiet = false;
        while (!quiet || Clock::now() < earliest) {
            if (Clock::now() >= latest) break;
            int seen = closes_.load(std::memory_order_relaxed);
            if (wake_.wait_for(lock, kQuiet, [this] { return stop_; })) return;
            quiet = closes_.load(std::memory_order_relaxed) == seen;
        }
        closes_.store(quiet ? 0 : kCloses - 1, std::memory_order_relaxed);
        lastTrim.store(Clock::now().time_since_epoch().count());
        lock.unlock();
        malloc_trim(0);
        lock.lock();
    }
}

}  // namespace raven::engine
