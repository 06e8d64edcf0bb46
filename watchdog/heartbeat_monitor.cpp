/*
 * Runs the watchdog's polling loop on its own thread: run calls poll_ once per interval, counts
 * failures in a row and calls restart_ whenever that count reaches the limit, while stop ends the
 * wait through mutex_ and wake_. pollHeartbeat and pollTimeoutFor build the usual poll.
 */
#include "watchdog/heartbeat_monitor.h"

#include "common/encoding.h"
#include "common/http_client.h"

namespace raven {

bool pollHeartbeat(const std::string &url, std::chrono::milliseconds timeout) {
    HttpFetchArgs args;
    args.timeouts.connect = timeout;
    args.timeouts.stall = std::chrono::milliseconds(0);
    args.timeouts.total = timeout;
    // A poll counts as answered when the fetched body is still non-empty after its conversion to
    // GBK.
    return !utf8ToGbk(httpFetchBytes(url, args)).empty();
}

std::chrono::milliseconds pollTimeoutFor(std::chrono::milliseconds interval) {
    // Two thirds of the interval, at least 200 ms: 15 s gives 10 s, while 250 ms gives 166 ms and
    // so the floor of 200 ms.
    auto timeout = interval * 2 / 3;
    return timeout < std::chrono::milliseconds(200) ? std::chrono::milliseconds(200) : timeout;
}

HeartbeatMonitor::HeartbeatMonitor(std::chrono::milliseconds interval, std::function<bool()> poll,
                                   std::function<void()> restart)
    : interval_(interval), poll_(std::move(poll)), restart_(std::move(restart)) {}

HeartbeatMonitor::~HeartbeatMonitor() { stop(); }

void HeartbeatMonitor::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void HeartbeatMonitor::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void HeartbeatMonitor::run() {
    int misses = 0;
    for (;;) {
        if (poll_())
            misses = 0;
        else
            ++misses;
        if (misses >= kMissesBeforeRestart) restart_();

        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before sleeping, so a stop that set stopping_ earlier returns
        // here without waiting out a full interval.
        if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    }
}

}  // namespace raven
