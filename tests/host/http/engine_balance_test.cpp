// Connections spread over the engine's workers: a pool opened at once while
// one worker is busy ends up on every worker, not on the one that was free.
#include "host/http/socket_engine.h"
#include "tests/support/quiet_listener.h"
#include "tests/support/raw_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace raven {
namespace {

using namespace std::chrono_literals;

// Counts accepts by thread; the first accept keeps its worker busy until
// the client has opened its whole pool.
class CountingListener : public test::QuietListener {
public:
    void letGo() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::map<std::thread::id, int> waitForAccepts(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return accepts_ >= n; });
        return byThread_;
    }

    int onAccept(SocketEngine &, ConnId, const std::string &) override {
        std::unique_lock lock(mutex_);
        ++byThread_[std::this_thread::get_id()];
        if (++accepts_ == 1) changed_.wait_for(lock, 10s, [&] { return released_; });
        changed_.notify_all();
        return 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::thread::id, int> byThread_;
    int accepts_ = 0;
    bool released_ = false;
};

TEST(EngineBalance, APoolOpenedWhileOneWorkerIsBusyIsSharedByBoth) {
    constexpr int kPool = 64;
    CountingListener listener;
    EngineLimits limits;
    limits.maxConnectionsPerIp = 0;
    limits.drainSeconds = 0;  // the pool never asks anything: no drain to wait for
    auto server = createHttpServer(listener, limits, 2);
    ASSERT_TRUE(server->start("127.0.0.1", 0));
    std::string address;
    std::uint16_t port = 0;
    ASSERT_TRUE(server->listenAddress(address, port));

    std::vector<test::Socket> pool;
    for (int i = 0; i < kPool; ++i) {
        pool.push_back(test::connectLoopback(port));
        ASSERT_TRUE(pool.back().valid());
    }
    listener.letGo();
    std::map<std::thread::id, int> byThread = listener.waitForAccepts(kPool);
    int total = 0;
    for (const auto &[thread, n] : byThread) total += n;
    EXPECT_EQ(total, kPool);
    ASSERT_EQ(byThread.size(), 2u) << "every connection went to one worker";
    for (const auto &[thread, n] : byThread) EXPECT_GE(n, kPool / 2 - 4);
    server->stop();
}

}  // namespace
}  // namespace raven
