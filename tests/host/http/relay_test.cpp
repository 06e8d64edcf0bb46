// The relay runs a request's call on the thread that took its event, and hands
// the worker on when a call lasts; these cases would hang, lose calls or grow
// without bound if a hand-off went missing or came for calls that keep moving.
#include "host/http/relay.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace raven::engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// One worker's io_context kept running by a relay.
struct Bench {
    explicit Bench(int most, metrics::ServerFigures *figures = nullptr) : relay(most, figures) { relay.start({io}); }
    ~Bench() { finish(); }
    void finish() {
        work.reset();
        relay.stop();
    }
    // An event on the worker that posts `call`.
    template <typename F>
    void event(F call) {
        asio::post(*io, [call = std::move(call)] { Relay::postCall(call); });
    }
    std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io->get_executor()};
    Relay relay;
};

// Calls that stay until released; counts how many are in.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool open = false;
    void pass() {
        std::unique_lock lock(m);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    bool reach(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return inside == n; });
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

template <typename Condition>
bool eventually(Condition holds) {
    for (int i = 0; i < 1000 && !holds(); ++i) std::this_thread::sleep_for(10ms);
    return holds();
}

bool eventually(const std::atomic<bool> &flag) {
    return eventually([&] { return flag.load(); });
}

// Short calls keep returning: each runs on the thread that took its event,
// and the worker gets no second thread. A thread the machine put off the
// processor for the whole hand-off time (20 ms) is handed off like any long
// call; on a loaded machine that may happen once or twice in 20,000 calls,
// a relay that handed off calls that keep returning would do it thousands
// of times.
TEST(Relay, CallsThatKeepReturningStayOnTheirThread) {
    auto figures = std::make_unique<metrics::ServerFigures>();
    Bench bench(64, figures.get());
    constexpr int kCalls = 20000;
    std::atomic<int> ran{0}, moved{0};
    for (int i = 0; i < kCalls; ++i) {
        asio::post(*bench.io, [&] {
            auto taker = std::this_thread::get_id();
            Relay::postCall([&, taker] {
                if (std::this_thread::get_id() != taker) ++moved;
                ++ran;
            });
        });
    }
    std::atomic<bool> all{false};
    bench.event([&] { all = true; });
    ASSERT_TRUE(eventually(all));
    EXPECT_EQ(ran.load(), kCalls);
    EXPECT_EQ(moved.load(), 0);
    EXPECT_LE(figures->handOffs.value(), 2u);
    EXPECT_LE(bench.relay.threads(), static_cast<int>(1 + figures->handOffs.value()));
}

// A call that waits does not hold up the worker's other events; its thread
// comes back as a spare once the call returns, and serves the next hand-off.
TEST(Relay, StuckCallHandsTheWorkerOnAndItsThreadComesBack) {
    Bench bench(8);
    Gate first;
    bench.event([&] { first.pass(); });
    ASSERT_TRUE(first.reach(1));
    std::atomic<bool> next{false};
    bench.event([&] { next = true; });
    EXPECT_TRUE(eventually(next));
    EXPECT_EQ(bench.relay.threads(), 2);
    first.release();
    // Back among the spares before the next call sticks (on a loaded machine
    // that may take longer than a hand-off).
    EXPECT_TRUE(eventually([&] { return bench.relay.spares() == 1; }));

    Gate second;
    bench.event([&] { second.pass(); });
    ASSERT_TRUE(second.reach(1));
    std::atomic<bool> after{false};
    bench.event([&] { after = true; });
    EXPECT_TRUE(eventually(after));
    EXPECT_EQ(bench.relay.threads(), 2);  // the first call's thread took over
    second.release();
}

// A worker whose leader is in a call is seen so from any thread until the
// call returns (the engine places no new connection there meanwhile).
TEST(Relay, AWorkerInACallIsSeenSoUntilTheCallReturns) {
    Bench bench(1);  // no thread to hand it to: the call holds the worker
    EXPECT_FALSE(bench.relay.inCall(0));
    Gate gate;
    bench.event([&] { gate.pass(); });
    ASSERT_TRUE(gate.reach(1));
    EXPECT_TRUE(bench.relay.inCall(0));
    EXPECT_FALSE(bench.relay.inCall(1));  // past the workers
    gate.release();
    EXPECT_TRUE(eventually([&] { return !bench.relay.inCall(0); }));
}

// Every thread stuck at the most: the next event waits for a call to return.
TEST(Relay, GrowsPastStuckCallsUpToItsMost) {
    constexpr int kMost = 3;
    Bench bench(kMost);
    Gate gate;
    for (int i = 0; i < kMost; ++i) {
        bench.event([&] { gate.pass(); });
        ASSERT_TRUE(gate.reach(i + 1));
    }
    EXPECT_EQ(bench.relay.threads(), kMost);
    std::atomic<bool> last{false};
    bench.event([&] { last = true; });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(last.load());
    EXPECT_EQ(bench.relay.threads(), kMost);
    gate.release();
    EXPECT_TRUE(eventually(last));
}

// Stopping the server does not wait for a call stuck on its upstream.
// The relay's figures: its threads, the thread in a call, and a lasting call
// counted once, as a hand-off when a thread can take the worker, else as a
// stall with none to spare.
TEST(Relay, CountsThreadsBusyCallsHandOffsAndStalls) {
    struct Case {
        int most;
        std::uint64_t handOffs, stalls;
        std::int64_t threads;
    };
    for (const Case &c : {Case{2, 1, 0, 2}, Case{1, 0, 1, 1}}) {
        auto figures = std::make_unique<metrics::ServerFigures>();
        Gate gate;
        {
            Bench bench(c.most, figures.get());
            bench.event([&] { gate.pass(); });
            ASSERT_TRUE(gate.reach(1));
            EXPECT_EQ(figures->relayBusy.value(), 1);
            auto counted = [&] { return figures->handOffs.value() + figures->noSpare.value() > 0; };
            for (int i = 0; i < 1000 && !counted(); ++i) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(100ms);  // fifty ticks more: still counted once
            EXPECT_EQ(figures->handOffs.value(), c.handOffs) << c.most;
            EXPECT_EQ(figures->noSpare.value(), c.stalls) << c.most;
            EXPECT_EQ(figures->relayThreads.value(), c.threads) << c.most;
            gate.release();
        }
        // The relay's end joins every thread, the one that was in the call too.
        EXPECT_EQ(figures->relayBusy.value(), 0);
        EXPECT_EQ(figures->relayThreads.value(), 0);
    }
}

TEST(Relay, StopDoesNotWaitForAStuckCall) {
    Gate gate;
    {
        Bench bench(4);
        bench.event([&] { gate.pass(); });
        ASSERT_TRUE(gate.reach(1));
        auto stopped = std::async(std::launch::async, [&] { bench.finish(); });
        EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);  // with the call still inside
        gate.release();
    }  // the relay joins the thread once its call is over
}

// A call that posts a call from inside itself, on a worker with no other
// event coming: the posted call runs once the call is over, and the chain
// runs in the order it was posted, without waiting for some later event.
TEST(Relay, CallPostedFromInsideACallRunsAfterIt) {
    std::mutex m;
    std::vector<int> order;
    std::promise<void> last;
    auto note = [&](int step) {
        std::lock_guard lock(m);
        order.push_back(step);
    };
    Bench bench(4);  // its threads end before what they note in
    bench.event([&] {
        note(1);
        Relay::postCall([&] {
            note(2);
            Relay::postCall([&] {
                note(3);
                last.set_value();
            });
        });
    });
    ASSERT_EQ(last.get_future().wait_for(2s), std::future_status::ready) << "a call waited for an unrelated event";
    std::lock_guard lock(m);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Off a leading thread there is nobody to hand over to: the call runs at once.
TEST(Relay, CallOffTheRelayRunsAtOnce) {
    bool ran = false;
    Relay::postCall([&] { ran = true; });
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace raven::engine
