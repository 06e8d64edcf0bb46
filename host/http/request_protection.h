// RequestProtection: how often one client address may ask within a sliding
// window of one-second buckets. The newest bucket collects this second's asks;
// once a second the tick forgets the oldest bucket and opens a new one.
// Counting costs the same however many asks the window holds.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace raven {

class RequestProtection {
public:
    RequestProtection();  // window 60 s, limit off
    ~RequestProtection();  // stops the tick thread
    RequestProtection(const RequestProtection &) = delete;
    RequestProtection &operator=(const RequestProtection &) = delete;

    // Adds windowSeconds - 1 buckets to the window (the first merges with the
    // current one); maxAsks 0 switches the limit off. Before start.
    void configure(int windowSeconds, int maxAsks);
    // Starts the once-a-second tick thread; false when already started or it
    // cannot be created.
    bool start();
    // One tick: forget the oldest bucket (when there are two or more), open a new one.
    void tick();

    // Any thread.
    void record(std::string_view address);
    int count(std::string_view address) const;
    bool isOverLimit(std::string_view address) const;

private:
    using Counts = std::unordered_map<std::string, int>;
    void tickLoop();

    mutable std::mutex mutex_;  // guards buckets_, totals_, maxAsks_, stopping_
    std::deque<Counts> buckets_;  // oldest first; the last is the current one
    Counts totals_;               // sum of the buckets, per address (lower case)
    int windowSeconds_ = 60;
    int maxAsks_ = 0;
    bool stopping_ = false;
    std::condition_variable stopCv_;
    std::thread thread_;  // owned by the thread that calls start and the destructor
};

}  // namespace raven

namespace raven {
// The host's instance (the protection field of the host's state).
RequestProtection &hostProtection();
}  // namespace raven
