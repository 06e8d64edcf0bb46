// The polling loop of ravenwatch: asks the heartbeat, counts misses in a row
// and runs the restart from the third miss on. The counter is not reset by a
// restart, so while replies stay away every further miss restarts again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace raven {

// One poll: true when the heartbeat answered with a non-empty body, whatever
// the status. The request gives up after timeout.
bool pollHeartbeat(const std::string &url, std::chrono::milliseconds timeout);

// The time-out of one poll: well below the interval, so that a host that
// accepts but never answers is a miss before the next poll is due.
std::chrono::milliseconds pollTimeoutFor(std::chrono::milliseconds interval);

class HeartbeatMonitor {
public:
    static constexpr int kMissesBeforeRestart = 3;

    HeartbeatMonitor(std::chrono::milliseconds interval, std::function<bool()> poll, std::function<void()> restart);
    ~HeartbeatMonitor();  // stops and joins
    HeartbeatMonitor(const HeartbeatMonitor &) = delete;
    HeartbeatMonitor &operator=(const HeartbeatMonitor &) = delete;

    // The first poll happens at once, then one every interval.
    void start();
    // Ends the wait at once; a poll under way finishes first.
    void stop();

private:
    void run();

    const std::chrono::milliseconds interval_;
    const std::function<bool()> poll_;       // called on the polling thread only
    const std::function<void()> restart_;    // called on the polling thread only
    std::mutex mutex_;                       // guards stopping_
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace raven
