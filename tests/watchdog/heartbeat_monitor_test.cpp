#include "watchdog/heartbeat_monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "tests/common/test_http_server.h"
#include "tests/watchdog/watch_fixture.h"

namespace raven {
namespace {

using test::httpResponse;
using test::ReceivedRequest;
using test::TestHttpServer;

// Plays a fixed sequence of poll outcomes and records after which polls the
// monitor restarted. Past the end every poll is a reply.
class ScriptedPolls {
public:
    explicit ScriptedPolls(std::vector<bool> replies) : replies_(std::move(replies)) {}

    bool poll() {
        std::lock_guard<std::mutex> lock(mutex_);
        bool reply = polls_ < replies_.size() ? replies_[polls_] : true;
        ++polls_;
        changed_.notify_all();
        return reply;
    }
    void restart() {
        std::lock_guard<std::mutex> lock(mutex_);
        restartsAfter_.push_back(polls_);  // 1-based number of the poll just made
    }
    // Blocks until the whole sequence has been played (and one poll more, so
    // that the last scripted poll's restart is recorded).
    bool waitForEnd() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return polls_ > replies_.size(); });
    }
    std::vector<std::size_t> restartsAfter() {
        std::lock_guard<std::mutex> lock(mutex_);
        return restartsAfter_;
    }

private:
    const std::vector<bool> replies_;
    std::mutex mutex_;  // guards polls_ and restartsAfter_ (polling thread writes, test reads)
    std::condition_variable changed_;
    std::size_t polls_ = 0;
    std::vector<std::size_t> restartsAfter_;
};

TEST(HeartbeatMonitor, MissesInARowRestartAndOnlyAReplyResetsTheCounter) {
    struct Case {
        std::vector<bool> replies;
        std::vector<std::size_t> restartsAfter;
    };
    const bool R = true, M = false;
    const std::vector<Case> cases = {
        {{R, R, R}, {}},
        {{M, M, R, M, M, R}, {}},                  // two misses then a reply: counting starts again
        {{M, M, M}, {3}},                          // the third miss restarts
        {{M, M, M, M, M}, {3, 4, 5}},              // the restart does not reset: every further miss restarts
        {{M, M, M, R, M, M, M}, {3, 7}},           // a reply after the restart does
    };
    for (const Case &c : cases) {
        ScriptedPolls script(c.replies);
        HeartbeatMonitor monitor(
            std::chrono::milliseconds(1), [&] { return script.poll(); }, [&] { script.restart(); });
        monitor.start();
        ASSERT_TRUE(script.waitForEnd());
        monitor.stop();
        EXPECT_EQ(script.restartsAfter(), c.restartsAfter);
    }
}

TEST(HeartbeatMonitor, StopEndsTheWaitAtOnce) {
    ScriptedPolls script({});
    HeartbeatMonitor monitor(
        std::chrono::hours(1), [&] { return script.poll(); }, [&] { script.restart(); });
    monitor.start();
    ASSERT_TRUE(script.waitForEnd());  // the first poll comes without waiting
    monitor.stop();                    // would hang the test for an hour if it waited
    EXPECT_TRUE(script.restartsAfter().empty());
}

TEST(HeartbeatPoll, AnyNonEmptyBodyIsAReply) {
    struct Case {
        std::optional<std::string> answer;  // nullopt: accept and never answer
        bool reply;
    };
    const std::vector<Case> cases = {
        {httpResponse("200 OK", "", "OK"), true},
        {httpResponse("500 Internal Server Error", "", "<html>oops</html>"), true},
        {httpResponse("200 OK", "", ""), false},
        {std::nullopt, false},  // a stopped host: the connection opens, nothing comes
    };
    for (const Case &c : cases) {
        TestHttpServer server([&](const ReceivedRequest &) { return c.answer; });
        EXPECT_EQ(pollHeartbeat(server.url("/api/this/heart"), std::chrono::seconds(1)), c.reply)
            << c.answer.value_or("(silent)");
    }
    test::ClosedPort closed;
    EXPECT_FALSE(pollHeartbeat("http://127.0.0.1:" + std::to_string(closed.port()) + "/api/this/heart",
                               std::chrono::seconds(1)));
    EXPECT_FALSE(pollHeartbeat("http://:/api/this/heart", std::chrono::seconds(1)));  // no address, no port
}

TEST(HeartbeatPoll, TimeOutIsTwoThirdsOfTheIntervalWithAFloor) {
    using std::chrono::milliseconds;
    struct Case {
        milliseconds interval, timeout;
    };
    const Case cases[] = {
        {milliseconds(60000), milliseconds(40000)}, {milliseconds(15000), milliseconds(10000)},
        {milliseconds(2000), milliseconds(1333)},   {milliseconds(1000), milliseconds(666)},
        {milliseconds(300), milliseconds(200)},     {milliseconds(299), milliseconds(200)},  // the floor
        {milliseconds(1), milliseconds(200)},
    };
    for (const Case &c : cases) EXPECT_EQ(pollTimeoutFor(c.interval), c.timeout) << c.interval.count();
    for (int seconds : {1, 2, 15, 60})
        EXPECT_LT(pollTimeoutFor(std::chrono::seconds(seconds)), std::chrono::seconds(seconds));
}

}  // namespace
}  // namespace raven
