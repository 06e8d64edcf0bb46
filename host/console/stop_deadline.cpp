/*
 * Bounds the teardown: a StopDeadline starts a guard thread that waits until the destructor marks
 * the teardown finished or the bound elapses. If the bound comes first, the guard writes a red
 * line, runs beforeExit, closes the logs with programExit and ends the process with _exit(0).
 */
#include "host/console/stop_deadline.h"

#include "host/console/startup.h"
#include "host/http/http_settings.h"
#include "host/http/socket_engine.h"
#include "host/log/console_log.h"

#include <unistd.h>

#include <algorithm>

namespace raven {
namespace {

// Enough for the teardown's own steps (the plug-ins' __end__) after the drain.
constexpr std::chrono::seconds kGrace(3);

}  // namespace

std::chrono::seconds teardownBound() {
    // drain_seconds is capped at 3600, so the bound never exceeds 3603 seconds.
    const std::uint64_t drain = std::min<std::uint64_t>(
        countSetting("drain_seconds", static_cast<std::uint64_t>(EngineLimits{}.drainSeconds)), 3600);
    return std::chrono::seconds(drain) + kGrace;
}

StopDeadline::StopDeadline(std::chrono::seconds bound, std::function<void()> beforeExit)
    : guard_([this, bound, beforeExit = std::move(beforeExit)] {
          std::unique_lock lock(mutex_);
          if (ended_.wait_for(lock, bound, [this] { return finished_; })) return;
          lock.unlock();
          consoleLog("sys", "stop over time: plug-in calls still running, the host ends without them.", "red");
          if (beforeExit) beforeExit();
          programExit();
          ::_exit(0);  // no destructor may wait for the stuck calls
      }) {}

StopDeadline::~StopDeadline() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    ended_.notify_all();
    guard_.join();
}

}  // namespace raven
