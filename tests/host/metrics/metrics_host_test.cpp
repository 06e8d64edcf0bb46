// The metrics listener of the real host: mixed traffic on both servers and
// through Linkwisp, then a scrape whose figures match what was sent, that
// promtool accepts, and that a real Prometheus server scrapes and answers
// queries from.
#include "common/http_client.h"
#include "tests/host/http/test_client.h"
#include "tests/plugins/linkwisp/host_run_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/host_process.h"
#include "tests/support/raw_http.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>

namespace raven {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

// The value of one sample line ("name{labels} value") of a scrape; -1 when absent.
double sample(const std::string &scrape, const std::string &series) {
    std::size_t at = scrape.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::strtod(scrape.c_str() + at + series.size() + 2, nullptr);
}

std::string scrape(std::uint16_t port) {
    test::Socket s = test::connectLoopback(port);
    if (!s.valid() || !test::sendAll(s.fd(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")) return {};
    std::string buffer;
    auto answer = test::readAnswer(s.fd(), buffer, 10s);
    return answer && answer->status == 200 ? "\n" + answer->body : std::string();
}

// What a visitor sends and gets back on one connection that the client
// closes after its request: everything until the host closes.
struct Visit {
    std::size_t sent = 0;
    std::string received;
};

Visit visit(std::uint16_t port, const std::string &request, const char *fromIp = nullptr) {
    Visit v;
    test::Socket s = test::connectLoopback(port, 0, fromIp);
    if (!s.valid() || !test::sendAll(s.fd(), request)) return v;
    v.sent = request.size();
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        pollfd p{s.fd(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char chunk[65536];
        ssize_t n = ::recv(s.fd(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        v.received.append(chunk, static_cast<std::size_t>(n));
    }
    return v;
}

std::string closing(const std::string &method, const std::string &path, const std::string &body = "") {
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (method == "POST")
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return head + "\r\n" + body;
}

// Polls the scrape until every expected series has its value (counting on
// the host runs a moment after the answer leaves); the last scrape.
std::string scrapeUntil(std::uint16_t port, const std::map<std::string, double> &expected) {
    std::string text;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        text = scrape(port);
        bool all = !text.empty();
        for (const auto &[series, value] : expected) all = all && sample(text, series) == value;
        if (all) break;
        std::this_thread::sleep_for(50ms);
    }
    for (const auto &[series, value] : expected) EXPECT_EQ(sample(text, series), value) << series;
    return text;
}

std::string series(const std::string &name, const std::string &labels) { return name + "{" + labels + "}"; }

class MetricsThroughHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.stage("metrics_port=" + std::to_string(metricsPort_) +
                                   "\r\nprotectOneMax=4\r\nmax_body_bytes=1000\r\n",
                               "op-code-1"));
        devstore_.emplace(std::vector<std::string>{DEVSTORE_PATH, "--config", dir_.run.file("plugins/Linkwisp/config.ini"),
                                                   "--root", dir_.run.file("store"), "--host-url", dir_.host});
        ASSERT_TRUE(devstore_->readUntil("devstore listening on " + dir_.store)) << devstore_->output();
        host_.emplace(std::vector<std::string>{RAVENHOST_PATH, "--run-dir", dir_.run.path(), "--console", "plain"});
        ASSERT_TRUE(host_->readUntil("heart pack url")) << host_->output();
        ASSERT_NE(host_->output().find("/metrics"), std::string::npos) << host_->output();
    }
    void TearDown() override {
        if (host_) {
            host_->signal(SIGTERM);
            EXPECT_EQ(host_->waitExit(), 0);
        }
        if (devstore_) devstore_->signal(SIGTERM);
    }

    std::uint16_t httpPort() const { return static_cast<std::uint16_t>(std::stoi(dir_.httpPort)); }
    std::uint16_t httpsPort() const { return static_cast<std::uint16_t>(std::stoi(dir_.httpsPort)); }

    test::LinkwispRunDir dir_;
    std::uint16_t metricsPort_ = test::freePort();
    std::optional<ChildProcess> devstore_;
    std::optional<ChildProcess> host_;
};

TEST_F(MetricsThroughHost, FiguresMatchTheTrafficSent) {
    const std::uint16_t http = httpPort();
    std::size_t sent = 0, received = 0, connections = 0;
    auto go = [&](const std::string &request, const char *fromIp = nullptr) {
        Visit v = visit(http, request, fromIp);
        EXPECT_EQ(v.sent, request.size());
        sent += v.sent;
        received += v.received.size();
        ++connections;
        return v.received;
    };
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(go(closing("GET", "/api/this/heart")).starts_with("HTTP/1.1 200 "));
    EXPECT_EQ(go(closing("GET", "/no/route")), "");  // nobody's: no answer, closed
    std::string created = go(closing("POST", "/linkwisp/creat",
                                     "param_url=%2Fm1&param_password=set-key-1&param_type=creat&param_authKey=op-code-1"));
    EXPECT_NE(created.find("set-key-1"), std::string::npos) << created;
    EXPECT_TRUE(go(closing("POST", "/linkwisp/set", "param_url=%2Fm1&param_key=set-key-1&param_content=hi"))
                    .starts_with("HTTP/1.1 200 "));
    // A second address over its protection limit (4 within the window): two ignored.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(go(closing("GET", "/no/route"), "127.0.0.2"), "");

    const std::string h = "server=\"http\"";
    scrapeUntil(metricsPort_, {
        {series("ravenhost_requests_total", "outcome=\"heartbeat\"," + h), 3},
        {series("ravenhost_requests_total", "outcome=\"plugin\"," + h), 2},
        {series("ravenhost_requests_total", "outcome=\"unanswered\"," + h), 5},
        {series("ravenhost_requests_total", "outcome=\"ignored\"," + h), 2},
        {series("ravenhost_answers_total", "class=\"2xx\"," + h), 5},
        {series("ravenhost_answer_delay_seconds_count", h), 5},
        {series("ravenhost_connections_accepted_total", h), static_cast<double>(connections)},
        {series("ravenhost_connections_open", h), 0},
        {series("ravenhost_received_bytes_total", h), static_cast<double>(sent)},
        {series("ravenhost_sent_bytes_total", h), static_cast<double>(received)},
        {series("ravenhost_plugin_calls_total", "plugin=\"Linkwisp\""), 2},
        {series("linkwisp_requests_total", "operation=\"creat\",result=\"success\""), 1},
        {series("linkwisp_requests_total", "operation=\"set\",result=\"success\""), 1},
        {series("linkwisp_store_calls_total", "call=\"upload\",result=\"ok\""), 1},
        {series("linkwisp_store_calls_total", "call=\"purge\",result=\"ok\""), 1},
        {series("linkwisp_store_call_duration_seconds_count", "call=\"upload\""), 1},
    });

    // TLS: a handshake and a heartbeat, and a client that is no TLS client.
    test::TestClient tls;
    ASSERT_TRUE(tls.connect(httpsPort(), true));
    ASSERT_TRUE(tls.write(test::TestClient::get("/api/this/heart")));
    test::Response answer;
    ASSERT_TRUE(tls.read(answer));
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_FALSE(visit(httpsPort(), "GET / HTTP/1.1\r\n\r\n").received.starts_with("HTTP"));  // closed in the handshake
    // A WebSocket upgrade, one masked text frame echoed, a close frame.
    const std::string frames = std::string("\x81\x82\0\0\0\0hi", 8) + std::string("\x88\x80\0\0\0\0", 6);
    std::string ws = go("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" + frames);
    EXPECT_TRUE(ws.starts_with("HTTP/1.1 101 ")) << ws;
    EXPECT_TRUE(ws.ends_with(std::string("\x81\x02hi"))) << ws;
    // The engine's refusals: malformed, body over max_body_bytes, head over its limit.
    EXPECT_TRUE(go("NOT HTTP\r\n\r\n").starts_with("HTTP/1.1 400 "));
    EXPECT_TRUE(go("POST /x HTTP/1.1\r\nContent-Length: 5000\r\n\r\n").starts_with("HTTP/1.1 413 "));
    EXPECT_TRUE(go("GET /x HTTP/1.1\r\nX-Fill: " + std::string(70000, 'a') + "\r\n\r\n").starts_with("HTTP/1.1 431 "));

    const std::string s = "server=\"https\"";
    std::string text = scrapeUntil(metricsPort_, {
        {series("ravenhost_requests_total", "outcome=\"heartbeat\"," + s), 1},
        {series("ravenhost_tls_handshakes_total", s), 1},
        {series("ravenhost_tls_handshake_failures_total", s), 1},
        {series("ravenhost_requests_total", "outcome=\"refused_400\"," + h), 1},
        {series("ravenhost_requests_total", "outcome=\"refused_413\"," + h), 1},
        {series("ravenhost_requests_total", "outcome=\"refused_431\"," + h), 1},
        {series("ravenhost_answers_total", "class=\"4xx\"," + h), 3},
        {series("ravenhost_requests_total", "outcome=\"upgrade\"," + h), 1},
        {series("ravenhost_answers_total", "class=\"1xx\"," + h), 1},
        {series("ravenhost_websocket_messages_total", h), 2},
    });
    EXPECT_GE(sample(text, series("ravenhost_relay_threads", h)), 1);
    EXPECT_GE(sample(text, series("ravenhost_plugin_call_seconds_total", "plugin=\"Linkwisp\"")), 0);

    // promtool accepts the scrape as it is.
    test::writeFile(dir_.run.file("scrape.txt"), text.substr(1));
    const std::string check = "promtool check metrics < '" + dir_.run.file("scrape.txt") + "' > '" +
                              dir_.run.file("promtool.txt") + "' 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << test::readFile(dir_.run.file("promtool.txt"));

    // `server state` shows the same headline figures.
    host_->write("server state\n");
    EXPECT_TRUE(host_->readUntil("outcomes\xEF\xBC\x9Aplugin(2),heartbeat(4),unanswered(5),ignored(2),refused(3).", 20s))
        << host_->output();
}

TEST_F(MetricsThroughHost, PrometheusScrapesTheHostAndAnswersAQuery) {
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(visit(httpPort(), closing("GET", "/api/this/heart")).received.starts_with("HTTP/1.1 200 "));
    const std::uint16_t webPort = test::freePort();
    test::writeFile(dir_.run.file("prometheus.yml"),
                    "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n  - job_name: ravenhost\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(metricsPort_) + "']\n");
    test::LoggedProcess prometheus({PROMETHEUS_PATH, "--config.file=" + dir_.run.file("prometheus.yml"),
                                    "--storage.tsdb.path=" + dir_.run.file("tsdb"),
                                    "--web.listen-address=127.0.0.1:" + std::to_string(webPort)},
                                   dir_.run.file("prometheus.txt"));
    const std::string query = "http://127.0.0.1:" + std::to_string(webPort) +
                              "/api/v1/query?query=ravenhost_requests_total%7Boutcome%3D%22heartbeat%22%2C"
                              "server%3D%22http%22%2Cjob%3D%22ravenhost%22%7D";
    std::string result;
    for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
        result = httpFetchBytes(query);
        if (result.find("\"value\":[") != std::string::npos) break;
        if (!prometheus.running()) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(result.find("\"status\":\"success\""), std::string::npos) << result << prometheus.output();
    EXPECT_NE(result.find("\"instance\":\"127.0.0.1:" + std::to_string(metricsPort_) + "\""), std::string::npos) << result;
    EXPECT_NE(result.find(",\"2\"]"), std::string::npos) << result << prometheus.output();
    prometheus.signal(SIGTERM);
    EXPECT_TRUE(prometheus.waitStatus(30s).has_value());
}

}  // namespace
}  // namespace raven
