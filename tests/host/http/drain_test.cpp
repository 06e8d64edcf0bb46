// The built ravenhost draining on SIGTERM and on "server stop": the listening
// sockets close first, a request in work is answered in full (and says
// "Connection: close"), kept-alive connections with nothing in work close at
// once, and a request that never ends is cut when drain_seconds are over.
#include "tests/host/http/lag_host.h"
#include "tests/host/http/test_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace raven {
namespace {

using Clock = std::chrono::steady_clock;
using test::ChildProcess;
using test::Response;
using test::TestClient;

const std::string kHeart = "/api/this/heart";

// How a drain is asked for: the signal a service manager sends, or the command.
struct Trigger {
    const char *name;
    bool signal;
};
const Trigger kTriggers[] = {{"SIGTERM", true}, {"server stop", false}};

class DrainTest : public ::testing::Test {
protected:
    // The host with the Lag plug-in (lag_host.h).
    void startHost(int drainSeconds) {
        std::string output;
        host_ = test::startLagHost(dir_, "drain_seconds=" + std::to_string(drainSeconds) + "\r\n", httpPort_,
                                   httpsPort_, output);
        ASSERT_TRUE(host_) << output;
    }
    void drain(const Trigger &how) {
        if (how.signal)
            host_->signal(SIGTERM);
        else
            host_->write("server stop\n");
    }
    // After the drain: the host ends (SIGTERM) or reports both stops and
    // ends on SIGTERM, with exit code 0 either way.
    void expectStoppedAndExit(const Trigger &how) {
        if (!how.signal) {
            EXPECT_TRUE(host_->readUntil("[server/http] stop success.")) << host_->output();
            EXPECT_TRUE(host_->readUntil("[server/https] stop success.")) << host_->output();
            host_->signal(SIGTERM);
        }
        EXPECT_EQ(host_->waitExit(std::chrono::seconds(60)), 0) << host_->output();
    }
    bool kept(TestClient &c, std::uint16_t port, bool tls) {
        Response r;
        return c.connect(port, tls) && c.write(TestClient::get(kHeart)) && c.read(r) && r.result_int() == 200 &&
               r[boost::beast::http::field::connection].empty();
    }

    test::TempDir dir_;
    std::uint16_t httpPort_ = 0, httpsPort_ = 0;
    std::unique_ptr<ChildProcess> host_;
};

TEST_F(DrainTest, RequestInWorkIsAnsweredIdleConnectionsCloseAndNewOnesAreRefused) {
    for (const Trigger &how : kTriggers) {
        SCOPED_TRACE(how.name);
        startHost(30);
        const std::string release = dir_.file(std::string("release-") + (how.signal ? "term" : "stop"));
        TestClient idle, idleTls, slow;
        ASSERT_TRUE(kept(idle, httpPort_, false));
        ASSERT_TRUE(kept(idleTls, httpsPort_, true));
        ASSERT_TRUE(slow.connect(httpPort_, false));
        ASSERT_TRUE(slow.write("GET /lag/slow HTTP/1.1\r\nHost: x\r\nX-Release: " + release + "\r\n\r\n"));
        ASSERT_TRUE(host_->readUntil("lag in /lag/slow")) << host_->output();

        drain(how);
        // While the slow request is still held in the plug-in: the idle
        // connections are closed, and the ports take no one new.
        EXPECT_TRUE(idle.closedByPeer());
        EXPECT_TRUE(idleTls.closedByPeer());
        TestClient late, lateTls;
        EXPECT_FALSE(late.connect(httpPort_, false));
        EXPECT_FALSE(lateTls.connect(httpsPort_, false));

        test::writeFile(release, "");
        Response r;
        ASSERT_TRUE(slow.read(r)) << host_->output();
        EXPECT_EQ(r.result_int(), 200);
        EXPECT_EQ(r.body(), "slow done");
        EXPECT_EQ(r[boost::beast::http::field::connection], "close");
        EXPECT_TRUE(slow.closedByPeer());
        expectStoppedAndExit(how);
        host_.reset();
    }
}

TEST_F(DrainTest, RequestThatNeverEndsIsCutWhenTheDrainTimeIsOver) {
    constexpr int kDrainSeconds = 2;
    for (const Trigger &how : kTriggers) {
        SCOPED_TRACE(how.name);
        startHost(kDrainSeconds);
        TestClient stuck;
        ASSERT_TRUE(stuck.connect(httpPort_, false));
        ASSERT_TRUE(stuck.write(TestClient::get("/lag/stuck")));
        ASSERT_TRUE(host_->readUntil("lag in /lag/stuck")) << host_->output();
        auto asked = Clock::now();
        drain(how);
        // Cut without an answer, and not before the drain's time was over.
        EXPECT_TRUE(stuck.closedByPeer());
        EXPECT_GE(Clock::now() - asked, std::chrono::seconds(kDrainSeconds));
        expectStoppedAndExit(how);
        host_.reset();
    }
}

// A plug-in call that does not return (a store that hangs, here for a
// minute): the drain gives up on it at drain_seconds, and the rest of the
// stop, which would wait for the call's thread and then for the call to
// leave the plug-in before unloading it, ends the host soon after all the same.
TEST_F(DrainTest, StopEndsOnTimeWhileAPluginCallIsStuck) {
    constexpr int kDrainSeconds = 2;
    // The host leaves the stuck call's thread behind on purpose: ThreadSanitizer
    // is not to count it as a leak (the test's own options were read at its start).
    const char *before = std::getenv("TSAN_OPTIONS");
    const std::string saved = before ? before : "";
    ::setenv("TSAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "report_thread_leaks=0").c_str(), 1);
    startHost(kDrainSeconds);
    if (before)
        ::setenv("TSAN_OPTIONS", saved.c_str(), 1);
    else
        ::unsetenv("TSAN_OPTIONS");
    TestClient stuck;
    ASSERT_TRUE(stuck.connect(httpPort_, false));
    ASSERT_TRUE(stuck.write("GET /lag/slow HTTP/1.1\r\nHost: x\r\nX-Release: " + dir_.file("never") + "\r\n\r\n"));
    ASSERT_TRUE(host_->readUntil("lag in /lag/slow")) << host_->output();
    host_->signal(SIGTERM);
    // Bounds well under the call's minute, not a speed.
    EXPECT_TRUE(host_->readUntil("plug-in calls still running", std::chrono::seconds(25))) << host_->output();
    EXPECT_EQ(host_->waitExit(std::chrono::seconds(10)), 0) << host_->output();
    EXPECT_TRUE(stuck.closedByPeer());
}

}  // namespace
}  // namespace raven
