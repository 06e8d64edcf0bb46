// HTTP/2 against the built ravenhost with the Lag plug-in: many streams on
// one connection answered late and out of order, a client that never opens
// its window, rapid reset, and the drain's GOAWAY. The clients are Debian's
// nghttp and python3-h2 (h2_client.py).
#include "tests/host/http/lag_host.h"
#include "tests/support/command_output.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <string>
#include <vector>

namespace raven {
namespace {

using test::ChildProcess;

const std::string kClient = std::string(RAVEN_TEST_SOURCE_DIR) + "/tests/host/http/h2_client.py";

std::unique_ptr<ChildProcess> h2Client(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", kClient});
    return std::make_unique<ChildProcess>(args);
}

std::size_t count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The client's report (`pattern`, its seconds captured) shows the end came
// at the 2 s keep-alive time-out, well before any give-up of the client's.
bool endsAtKeepAlive(const std::string &report, const std::string &pattern) {
    std::smatch m;
    if (!std::regex_search(report, m, std::regex(pattern))) return false;
    double seconds = std::stod(m[1]);
    return seconds > 1.5 && seconds < 30.0;
}

class Http2Host : public ::testing::Test {
protected:
    // protect: asks one address may make in the protection window (0: any).
    void start(const std::string &sysLines = "", int protect = 0) {
        std::string output;
        host_ = test::startLagHost(dir_, "protectOneMax=" + std::to_string(protect) + "\r\n" + sysLines, httpPort_,
                                   httpsPort_, output);
        ASSERT_TRUE(host_) << output;
    }

    test::TempDir dir_;
    std::uint16_t httpPort_ = 0, httpsPort_ = 0;
    std::unique_ptr<ChildProcess> host_;
};

TEST_F(Http2Host, ManyStreamsOnOneConnectionAreAnsweredLateAndOutOfOrder) {
    start();
    // The later asks are answered first: no stream waits for another.
    auto order = h2Client({"order", std::to_string(httpPort_), "/lag/after/900", "/lag/after/600", "/lag/after/300",
                           "/lag/after/0"});
    ASSERT_TRUE(order->readUntil("done\n", std::chrono::seconds(60))) << order->output();
    EXPECT_EQ(order->output(), "answer /lag/after/0 200\nanswer /lag/after/300 200\nanswer /lag/after/600 200\n"
                               "answer /lag/after/900 200\ndone\n");

    // A hundred at once over TLS, each call taking a while.
    std::string out = test::commandOutput("nghttp -n -s -m 100 https://127.0.0.1:" + std::to_string(httpsPort_) +
                                          "/lag/after/50 2>&1");
    // nghttp's statistics: a line per answered request, with its status.
    EXPECT_EQ(count(out, " 200 "), 100u) << out;
}

TEST_F(Http2Host, AClientThatNeverOpensItsWindowIsCutThoughItKeepsPinging) {
    start("keepalive_timeout_seconds=2\r\n");
    auto stall = h2Client({"stall", std::to_string(httpPort_), "/lag/after/0"});
    ASSERT_TRUE(stall->readUntil("closed after", std::chrono::seconds(150))) << stall->output();
    // The keep-alive time, not the client's own give-up.
    EXPECT_TRUE(endsAtKeepAlive(stall->output(), "closed after ([0-9.]+)")) << stall->output();
}

TEST_F(Http2Host, AnIdleConnectionIsToldItEndsAtTheKeepAliveTime) {
    start("keepalive_timeout_seconds=2\r\n");
    auto idle = h2Client({"idle", std::to_string(httpPort_), "/lag/after/0"});
    ASSERT_TRUE(idle->readUntil(" after ", std::chrono::seconds(60))) << idle->output();
    EXPECT_TRUE(endsAtKeepAlive(idle->output(), "answer 200\ngoaway 0 after ([0-9.]+)")) << idle->output();
}

TEST_F(Http2Host, RapidResetEndsTheConnectionAndItsWorkStaysBounded) {
    start();
    auto reset = h2Client({"reset", std::to_string(httpPort_), "/lag/after/3000", "1000"});
    // ENHANCE_YOUR_CALM; the client's late frames are read, not reset.
    ASSERT_TRUE(reset->readUntil("goaway 11 kept\n", std::chrono::seconds(60))) << reset->output();
    // Calls begun: at most the streams a connection may have in work.
    EXPECT_LE(count(host_->output(), "lag in /lag/after/3000"), 128u);
    // Others are served meanwhile.
    auto other = h2Client({"order", std::to_string(httpPort_), "/lag/after/0"});
    EXPECT_TRUE(other->readUntil("answer /lag/after/0 200", std::chrono::seconds(60))) << other->output();
}

TEST_F(Http2Host, ProtectionCountsEachStreamAsAnAskAndResetsTheIgnored) {
    start("", 2);
    auto order = h2Client({"order", std::to_string(httpPort_), "/lag/after/1", "/lag/after/2", "/lag/after/3",
                           "/lag/after/4"});
    ASSERT_TRUE(order->readUntil("done\n", std::chrono::seconds(60))) << order->output();
    EXPECT_EQ(count(order->output(), " 200\n"), 2u) << order->output();
    EXPECT_EQ(count(order->output(), "reset /lag/after/"), 2u) << order->output();
}

// nghttp here: python3-h2 takes any GOAWAY for the connection's end.
TEST_F(Http2Host, DrainingSendsGoAwayAndAnswersTheStreamInFlight) {
    start("drain_seconds=30\r\n");
    const std::string release = dir_.file("release");
    ChildProcess client({"/usr/bin/nghttp", "-v", "-H", "x-release: " + release,
                         "http://127.0.0.1:" + std::to_string(httpPort_) + "/lag/slow"});
    ASSERT_TRUE(host_->readUntil("lag in /lag/slow", std::chrono::seconds(30))) << host_->output();
    host_->signal(SIGTERM);
    ASSERT_TRUE(client.readUntil("recv GOAWAY", std::chrono::seconds(30))) << client.output();
    ASSERT_TRUE(client.readUntil("error_code=NO_ERROR", std::chrono::seconds(30))) << client.output();
    test::writeFile(release, "now");
    EXPECT_TRUE(client.readUntil("slow done", std::chrono::seconds(30))) << client.output();
    EXPECT_EQ(client.waitExit(std::chrono::seconds(30)), 0) << client.output();
    EXPECT_EQ(host_->waitExit(std::chrono::seconds(60)), 0) << host_->output();
}

}  // namespace
}  // namespace raven
