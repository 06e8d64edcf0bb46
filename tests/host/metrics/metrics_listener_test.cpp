// The metrics listener as a hostile visitor meets it: one path, one method,
// a bounded head, a deadline, a handful of connections.
#include "host/metrics/metrics_listener.h"
#include "tests/support/raw_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace raven::metrics {
namespace {

using namespace std::chrono_literals;
using test::connectLoopback;
using test::readUntilClosed;
using test::sendAll;

class MetricsListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // Port 0 lets the system choose a free port, and port() reports the one actually bound.
        ASSERT_TRUE(listener_.start("127.0.0.1", 0, error)) << error;
        port_ = listener_.port();
        ASSERT_NE(port_, 0);
    }

    std::string ask(const std::string &bytes) {
        test::Socket s = connectLoopback(port_);
        EXPECT_TRUE(s.valid());
        EXPECT_TRUE(sendAll(s.fd(), bytes));
        ::shutdown(s.fd(), SHUT_WR);
        return readUntilClosed(s.fd(), 10s).value_or("(not closed)");
    }

    MetricsListener listener_;
    std::uint16_t port_ = 0;
};

TEST_F(MetricsListenerTest, AnswersGetMetricsAndNothingElse) {
    struct Case {
        std::string request;
        std::string statusLine;
    };
    // Only a GET for exactly /metrics, with or without a query string and even over HTTP/1.0, gets
    // 200. Other methods or paths get 404. A request line without a version, or no request line at
    // all, gets 400.
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET /metrics?name[]=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"GET /metrics/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"GET /api/this/heart HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const Case &c : cases) {
        std::string answer = ask(c.request);
        EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.request << "\n" << answer.substr(0, 200);
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.request;
    }
    std::string scrape = ask(cases[0].request);
    EXPECT_NE(scrape.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(scrape.find("# TYPE ravenhost_requests_total counter"), std::string::npos);
    // The five not_found refusals are the POST, the HEAD, "/", "/metrics/" and "/api/this/heart".
    // The two 400s are not counted under this reason.
    EXPECT_NE(scrape.find("ravenhost_metrics_refused_total{reason=\"not_found\"} 5"), std::string::npos) << scrape;
}

TEST_F(MetricsListenerTest, RefusesAnOversizedHead) {
    // A head that ends past the bound, or never ends, gets 431 at the bound.
    const std::string fill(MetricsListener::kMaxRequestBytes * 20, 'a');
    // The first has a 4096-byte header, the second a header 20 times the bound, and the third a
    // head that never ends.
    for (const std::string &request : {"GET /metrics HTTP/1.1\r\nX-Fill: " + fill.substr(0, 4096) + "\r\n\r\n",
                                       "GET /metrics HTTP/1.1\r\nX-Fill: " + fill + "\r\n\r\n",
                                       "GET /metrics HTTP/1.1\r\nX-Fill: " + fill}) {
        std::string answer = ask(request);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << request.size() << answer.substr(0, 100);
    }
}

TEST_F(MetricsListenerTest, DropsASlowClientAtTheDeadline) {
    test::Socket s = connectLoopback(port_);
    ASSERT_TRUE(sendAll(s.fd(), "GET /metr"));  // and nothing more
    auto started = std::chrono::steady_clock::now();
    // The read waits 10s past the listener's deadline. The connection must be closed with nothing
    // sent, and no sooner than the deadline less 1s of slack.
    auto answer = readUntilClosed(s.fd(), std::chrono::seconds(MetricsListener::kRequestSeconds + 10));
    ASSERT_TRUE(answer.has_value()) << "still open";
    EXPECT_EQ(*answer, "");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(MetricsListener::kRequestSeconds) - 1s);
}

TEST_F(MetricsListenerTest, ClosesConnectionsBeyondItsLimitUnanswered) {
    std::vector<test::Socket> idle;
    // Holds kMaxConnections connections open without sending anything.
    for (int i = 0; i < MetricsListener::kMaxConnections; ++i) {
        idle.push_back(connectLoopback(port_));
        ASSERT_TRUE(idle.back().valid());
    }
    // The listener takes connections in order: the one past the limit is closed at once.
    test::Socket extra = connectLoopback(port_);
    ASSERT_TRUE(extra.valid());
    sendAll(extra.fd(), "GET /metrics HTTP/1.1\r\n\r\n");
    auto refused = readUntilClosed(extra.fd(), 10s);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, "");
    // Once the idle ones are gone, scrapes are answered again.
    idle.clear();
    std::string answer;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        answer = ask("GET /metrics HTTP/1.1\r\n\r\n");
        if (answer.starts_with("HTTP/1.1 200 ")) break;
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    // The connection closed at the limit is counted under reason "busy".
    EXPECT_NE(answer.find("ravenhost_metrics_refused_total{reason=\"busy\"}"), std::string::npos);
}

}  // namespace
}  // namespace raven::metrics
