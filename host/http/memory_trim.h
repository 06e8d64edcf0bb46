// Gives memory back to the system once many connections have closed: glibc
// keeps what the engine threads freed in their arenas for good. malloc_trim
// walks every arena under its lock, so it runs on a thread of its own, after
// enough closes to be worth it, at most once a second in the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace raven::engine {

class MemoryTrim {
public:
    MemoryTrim();   // starts the trimming thread, asleep until closes come
    ~MemoryTrim();  // stops and joins it
    MemoryTrim(const MemoryTrim &) = delete;
    MemoryTrim &operator=(const MemoryTrim &) = delete;

    void closed();  // any thread, once per closed connection; cheap

private:
    void run();

    static constexpr int kCloses = 1024;  // closes that make a trim worth its time
    std::atomic<int> closes_{0};          // since the last trim; lock-free, any thread
    std::mutex mutex_;                    // with wake_: the thread's sleep
    std::condition_variable wake_;
    bool stop_ = false;                   // under mutex_
    std::thread thread_;                  // last: starts once the rest is there
};

}  // namespace raven::engine
