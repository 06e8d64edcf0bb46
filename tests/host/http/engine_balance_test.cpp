// Connections spread over the engine's workers: a pool opened at once from
// one processor while one worker is busy ends up on every worker, not on the
// one that was free; connections from two processors each stay on their
// processor's worker.
#include "host/http/socket_engine.h"
#include "tests/support/quiet_listener.h"
#include "tests/support/raw_http.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace raven {
namespace {

using namespace std::chrono_literals;

// The calling thread's processors, to put back after pinning it.
class Pinning {
public:
    Pinning() { ok_ = ::sched_getaffinity(0, sizeof allowed_, &allowed_) == 0; }
    ~Pinning() {
        if (ok_) ::sched_setaffinity(0, sizeof allowed_, &allowed_);
    }
    Pinning(const Pinning &) = delete;
    Pinning &operator=(const Pinning &) = delete;

    // Two allowed processors that fall on different workers of two; false
    // when there are none.
    bool twoProcessors(int &a, int &b) const {
        a = b = -1;
        for (int cpu = 0; ok_ && cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed_)) continue;
            if (a < 0)
                a = cpu;
            else if (cpu % 2 != a % 2) {
                b = cpu;
                return true;
            }
        }
        return false;
    }
    bool pinTo(int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return ok_ && ::sched_setaffinity(0, sizeof one, &one) == 0;
    }

private:
    cpu_set_t allowed_{};
    bool ok_ = false;
};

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

    // The thread of each accept, in the order they came.
    std::vector<std::thread::id> order() {
        std::lock_guard lock(mutex_);
        return order_;
    }
    void holdTheFirst(bool hold) { holdFirst_ = hold; }
    bool waitForCloses(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return closes_ >= n; });
    }
    int onClose(SocketEngine &, ConnId, int, int) override {
        std::lock_guard lock(mutex_);
        ++closes_;
        changed_.notify_all();
        return 0;
    }

    int onAccept(SocketEngine &, ConnId, const std::string &) override {
        std::unique_lock lock(mutex_);
        ++byThread_[std::this_thread::get_id()];
        order_.push_back(std::this_thread::get_id());
        if (++accepts_ == 1 && holdFirst_) changed_.wait_for(lock, 10s, [&] { return released_; });
        changed_.notify_all();
        return 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::thread::id, int> byThread_;
    std::vector<std::thread::id> order_;
    int accepts_ = 0;
    int closes_ = 0;
    bool released_ = false;
    bool holdFirst_ = true;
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

    // From one processor, as a balancer's pool: where it comes in says
    // nothing about where it is best served.
    Pinning pinning;
    int cpu = 0, other = 0;
    if (pinning.twoProcessors(cpu, other)) pinning.pinTo(cpu);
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

// Each connection made from one of two processors in turn, the next once
// the last was taken in: from the second on, every one from the same
// processor is served by the same worker, and the two processors' by
// different workers.
TEST(EngineBalance, ConnectionsFromTwoProcessorsStayWithTheirProcessorsWorkers) {
    Pinning pinning;
    int cpus[2];
    if (!pinning.twoProcessors(cpus[0], cpus[1])) GTEST_SKIP() << "needs two processors";
    CountingListener listener;
    listener.holdTheFirst(false);
    EngineLimits limits;
    limits.maxConnectionsPerIp = 0;
    limits.drainSeconds = 0;
    auto server = createHttpServer(listener, limits, 2);
    ASSERT_TRUE(server->start("127.0.0.1", 0));
    std::string address;
    std::uint16_t port = 0;
    ASSERT_TRUE(server->listenAddress(address, port));

    constexpr int kEach = 16;
    std::vector<test::Socket> open;
    for (int i = 0; i < 2 * kEach; ++i) {
        ASSERT_TRUE(pinning.pinTo(cpus[i % 2]));
        open.push_back(test::connectLoopback(port));
        ASSERT_TRUE(open.back().valid());
        listener.waitForAccepts(i + 1);
    }
    std::vector<std::thread::id> order = listener.order();
    ASSERT_EQ(order.size(), 2u * kEach);
    // The first goes where it was taken in: nothing tells yet that
    // connections come from more than one processor.
    for (int i = 3; i < 2 * kEach; ++i) EXPECT_EQ(order[i], order[i - 2]) << "connection " << i;
    EXPECT_NE(order[1], order[2]);

    // Once they have closed, a pool from one processor is shared again.
    open.clear();
    ASSERT_TRUE(listener.waitForCloses(2 * kEach));
    ASSERT_TRUE(pinning.pinTo(cpus[0]));
    for (int i = 0; i < kEach; ++i) {
        open.push_back(test::connectLoopback(port));
        ASSERT_TRUE(open.back().valid());
    }
    listener.waitForAccepts(3 * kEach);
    order = listener.order();
    ASSERT_EQ(order.size(), 3u * kEach);
    int onFirst = static_cast<int>(std::count(order.begin() + 2 * kEach, order.end(), order[0]));
    EXPECT_GE(onFirst, kEach / 2 - 2);
    EXPECT_LE(onFirst, kEach / 2 + 2);
    server->stop();
}

}  // namespace
}  // namespace raven
