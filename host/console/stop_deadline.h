// The bound of the teardown. A plug-in call that never returns (a frozen
// database, a hung upstream) would hold the teardown for ever: its server
// waits for the call's thread, and the plug-in's unload for the call to
// leave it. Once drain_seconds and a short grace are over, the host ends
// without it: a line says so, the log file is closed under its end-time
// name, and the process exits at once, leaving the stuck threads and their
// modules to the kernel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace raven {

// What a teardown may take: drain_seconds (as the servers read it) and the grace.
std::chrono::seconds teardownBound();

class StopDeadline {
public:
    // From now on, for `bound`; beforeExit runs first when the bound is
    // reached (the full-screen console gives the terminal back).
    StopDeadline(std::chrono::seconds bound, std::function<void()> beforeExit);
    // The teardown ended in time: nothing happens.
    ~StopDeadline();
    StopDeadline(const StopDeadline &) = delete;
    StopDeadline &operator=(const StopDeadline &) = delete;

private:
    std::mutex mutex_;
    std::condition_variable ended_;  // signalled under mutex_
    bool finished_ = false;          // guarded by mutex_
    std::thread guard_;              // waits for finished_ or the bound
};

}  // namespace raven
