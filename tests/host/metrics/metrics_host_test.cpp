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

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace raven {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

// The value of one sample line ("name{labels} value") of a scrape; -1 when absent.
double sample(const std::string &scrape, const std::string &series) {
    // The search includes the leading newline, so a series only matches at the start of a line.
    // scrape() prefixes its body with "\n" so the first line can match too. The value is parsed
    // from just past the newline and the space: for "\nup 1" and series "up", at is 0 and parsing
    // starts at offset 4, at "1".
    std::size_t at = scrape.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::strtod(scrape.c_str() + at + series.size() + 2, nullptr);
}

// Each call opens a fresh connection and waits up to 10s for the answer. Any failure or non-200
// status gives an empty string, which scrapeUntil treats as not done yet.
std::string scrape(std::uint16_t port) {
    test::Socket s = test::connectLoopback(port);
    if (!s.valid() || !test::sendAll(s.fd(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")) return {};
    std::string buffer;
    auto answer = test::readAnswer(s.fd(), buffer, 10s);
    // The added leading newline lets sample() find a series on the body's first line. Callers
    // handing the text to promtool drop it again.
    return answer && answer->status == 200 ? "\n" + answer->body : std::string();
}

// What a visitor sends and gets back on one connection that the client
// closes after its request: everything until the host closes.
struct Visit {
    std::size_t sent = 0;
    std::string received;
};

// Reads until the host closes or 20s pass. Polling in 200ms slices lets the deadline be checked
// while the peer stays silent. sent stays 0 when connecting or sending fails, which the caller's
// size check reports. fromIp is passed on to connectLoopback and lets the test appear as a second
// loopback address.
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
        // A zero or failed recv ends the visit, so received holds every byte the host sent before
        // closing.
        if (n <= 0) break;
        v.received.append(chunk, static_cast<std::size_t>(n));
    }
    return v;
}

// Connection: close makes the host close after its answer, and visit() waits for exactly that
// close. A POST gets a form content type and a Content-Length in bytes: body "a=b" gives
// Content-Length: 3.
std::string closing(const std::string &method, const std::string &path, const std::string &body = "") {
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (method == "POST")
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return head + "\r\n" + body;
}

// Polls the scrape until every expected series has its value (counting on
// the host runs a moment after the answer leaves); the last scrape.
std::string scrapeUntil(std::uint16_t port, const std::map<std::string, double> &expected) {
    // Values are compared exactly, and an absent series reads -1. A series expected at 0, such as
    // open connections, must therefore be printed to match.
    std::string text;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        text = scrape(port);
        bool all = !text.empty();
        for (const auto &[series, value] : expected) all = all && sample(text, series) == value;
        if (all) break;
        std::this_thread::sleep_for(50ms);
    }
    // After a success or the 30s deadline, each series is checked once more so a failure names the
    // series that differs. The last scrape is returned either way.
    for (const auto &[series, value] : expected) EXPECT_EQ(sample(text, series), value) << series;
    return text;
}

// For example, series("x", "a=\"b\"") gives x{a="b"}. Matching is textual, so labels must be
// listed in the order the host prints them.
std::string series(const std::string &name, const std::string &labels) { return name + "{" + labels + "}"; }

// Every sample name of a scrape ("ravenhost_answer_delay_seconds_bucket", ...).
std::set<std::string> sampleNames(const std::string &scrape) {
    std::set<std::string> names;
    std::istringstream lines(scrape);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') names.insert(line.substr(0, line.find_first_of("{ ")));
    return names;
}

// Characters of a Prometheus metric name: letters, '_' and ':' anywhere, digits only after the
// first.
bool nameChar(char c, bool first) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
           (!first && std::isdigit(static_cast<unsigned char>(c)));
}

// The metric names a PromQL expression reads: identifiers that are not a
// function, a keyword, a label (in {...} or after by/without/on/ignoring/
// group_*), a duration, a string, a number or a Grafana variable.
std::set<std::string> metricNames(std::string_view e) {
    // For label_values(selector, label), keeps only the text between the 13-character prefix and
    // the last comma. "label_values(d{job=~\"$job\"}, instance)" leaves d{job=~"$job"}, so the
    // label argument is never taken as a metric.
    if (e.starts_with("label_values(")) e = e.substr(13, e.rfind(',') - 13);  // its selector only
    static const std::set<std::string, std::less<>> keywords = {"and", "or", "unless", "bool", "offset", "inf", "nan"};
    static const std::set<std::string, std::less<>> labelLists = {"by", "without", "on", "ignoring", "group_left",
                                                                  "group_right"};
    std::set<std::string> names;
    // From just after a quote: the index after the quote that ends it.
    auto skipQuoted = [&](std::size_t i, char quote) {
        for (; i < e.size(); ++i) {
            // A backslash skips the character it escapes, so an escaped quote does not end the
            // string. An unterminated string runs to the end of the expression.
            if (e[i] == '\\') ++i;
            else if (e[i] == quote) return i + 1;
        }
        return i;
    };
    // From just after an opening bracket: the index after `close`, quotes skipped.
    auto skipPast = [&](std::size_t i, char close) {
        while (i < e.size()) {
            if (e[i] == close) return i + 1;
            // Quoted text inside braces is skipped whole, so the '}' in a label value such as
            // "5}xx" does not end the selector early.
            i = (e[i] == '"' || e[i] == '\'') ? skipQuoted(i + 1, e[i]) : i + 1;
        }
        return i;
    };
    // Every branch advances i by at least one, so the scan always ends.
    for (std::size_t i = 0; i < e.size();) {
        const char c = e[i];
        if (c == '"' || c == '\'') {
            i = skipQuoted(i + 1, c);
        } else if (c == '{') {
            i = skipPast(i + 1, '}');
        } else if (c == '[') {
            i = skipPast(i + 1, ']');
        } else if (c == '$' || std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
            // A token starting with '$', a digit or '.' is consumed with the name characters that
            // follow it. This swallows 0.99, 86400, 5m and $job whole, so the letters of a
            // duration or variable are never read as a name.
            for (++i; i < e.size() && (nameChar(e[i], false) || e[i] == '.'); ++i) {}
        } else if (nameChar(c, true)) {
            std::size_t end = i;
            while (end < e.size() && nameChar(e[end], false)) ++end;
            // Spaces after the word are skipped only to look at what follows it; i resumes right
            // after the word.
            std::string word(e.substr(i, end - i));
            std::size_t next = end;
            while (next < e.size() && e[next] == ' ') ++next;
            i = end;
            if (labelLists.count(word)) {
                // The parenthesised label list after by/without/on/ignoring/group_* is skipped: in
                // "group_left (server)", "(server)" is passed over.
                if (next < e.size() && e[next] == '(') i = skipPast(next + 1, ')');
            } else if (next < e.size() && e[next] == '(') {
                // a function
            } else if (e.substr(next).starts_with("by ") || e.substr(next).starts_with("by(") ||
                       e.substr(next).starts_with("without")) {
                // an aggregation: "sum by (le) (...)"
            } else if (!keywords.count(word)) {
                // What remains is a bare identifier that is not followed by '(' (a function such
                // as rate or time) and not followed by by/without (an aggregation such as sum).
                // Example: "a * on (instance) group_left (server) b unless c" yields a, b and c.
                names.insert(word);
            }
        } else {
            ++i;
        }
    }
    return names;
}

// The expressions of a Grafana dashboard: every target's "expr" and every
// template variable's "definition".
void dashboardExpressions(const boost::property_tree::ptree &node, std::vector<std::string> &out) {
    for (const auto &[key, child] : node) {
        // Only leaf nodes with that key are taken, so a "definition" that holds an object adds
        // nothing itself. The walk still descends into every child.
        if ((key == "expr" || key == "definition") && child.empty()) out.push_back(child.data());
        dashboardExpressions(child, out);
    }
}

// The expressions of a Prometheus rules file: "expr:" on its line, or folded
// ("expr: >") over the more indented lines below it.
std::vector<std::string> ruleExpressions(const std::string &path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    // foldIndent holds the indentation of an "expr: >" or "expr: |" line while its block is open,
    // and npos otherwise.
    std::size_t foldIndent = std::string::npos;
    while (std::getline(in, line)) {
        std::size_t indent = line.find_first_not_of(' ');
        if (foldIndent != std::string::npos) {
            // A more indented line continues the block and is appended after a space. A blank line
            // or one at the same or lesser indent closes the block and is then read as an ordinary
            // line. Example: "  expr: >" followed by "    sum(x)" and "    > 0" gives " sum(x) >
            // 0".
            if (indent != std::string::npos && indent > foldIndent) {
                out.back() += " " + line.substr(indent);
                continue;
            }
            foldIndent = std::string::npos;
        }
        // Only lines whose first non-space text is "expr:" start an expression.
        if (indent == std::string::npos || line.compare(indent, 5, "expr:") != 0) continue;
        std::string value = line.substr(indent + 5);
        value.erase(0, value.find_first_not_of(' '));
        if (value == ">" || value == "|") {
            foldIndent = indent;
            // The block's text starts empty and is filled by the indented lines that follow.
            value.clear();
        }
        out.push_back(value);
    }
    return out;
}

class MetricsThroughHost : public ::testing::Test {
protected:
    // The staged config sets the metrics port, a protection limit of 4, and a 1000-byte body
    // limit. "op-code-1" is the authKey the creat request sends. The store must report listening
    // before the host starts. The host's output must show "heart pack url" and mention /metrics
    // before any test runs.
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
    // The host is expected to exit with status 0 on SIGTERM. The store is only signalled, not
    // waited for.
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
    // Chosen when the fixture is constructed, so it is known when SetUp writes it into the config.
    std::uint16_t metricsPort_ = test::freePort();
    std::optional<ChildProcess> devstore_;
    std::optional<ChildProcess> host_;
};

TEST_F(MetricsThroughHost, FiguresMatchTheTrafficSent) {
    const std::uint16_t http = httpPort();
    std::size_t sent = 0, received = 0, connections = 0;
    // Tallies every visit made through go on the plain HTTP port. The host's received bytes must
    // equal what visitors sent, and its sent bytes must equal what they received.
    auto go = [&](const std::string &request, const char *fromIp = nullptr) {
        Visit v = visit(http, request, fromIp);
        EXPECT_EQ(v.sent, request.size());
        sent += v.sent;
        received += v.received.size();
        ++connections;
        return v.received;
    };
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(go(closing("GET", "/api/this/heart")).starts_with("HTTP/1.1 200 "));
    // One unanswered request.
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
        {series("ravenhost_requests_total", "outcome=\"heartbeat\",protocol=\"http1\"," + h), 3},
        {series("ravenhost_requests_total", "outcome=\"plugin\",protocol=\"http1\"," + h), 2},
        {series("ravenhost_requests_total", "outcome=\"unanswered\",protocol=\"http1\"," + h), 5},
        {series("ravenhost_requests_total", "outcome=\"ignored\",protocol=\"http1\"," + h), 2},
        {series("ravenhost_answers_total", "class=\"2xx\",protocol=\"http1\"," + h), 5},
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
    // Not made through go, so it does not add to the plain HTTP tallies. It is the one handshake
    // failure counted on the https server.
    EXPECT_FALSE(visit(httpsPort(), "GET / HTTP/1.1\r\n\r\n").received.starts_with("HTTP"));  // closed in the handshake
    // A WebSocket upgrade, one masked text frame echoed, a close frame.
    const std::string frames = std::string("\x81\x82\0\0\0\0hi", 8) + std::string("\x88\x80\0\0\0\0", 6);
    std::string ws = go("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" + frames);
    EXPECT_TRUE(ws.starts_with("HTTP/1.1 101 ")) << ws;
    // The upgraded connection must end with the echoed text frame.
    EXPECT_TRUE(ws.ends_with(std::string("\x81\x02hi"))) << ws;
    // The engine's refusals: malformed, body over max_body_bytes, head over its limit.
    EXPECT_TRUE(go("NOT HTTP\r\n\r\n").starts_with("HTTP/1.1 400 "));
    // 5000 exceeds the max_body_bytes=1000 staged in SetUp. The refusal comes from the head alone,
    // with no body sent.
    EXPECT_TRUE(go("POST /x HTTP/1.1\r\nContent-Length: 5000\r\n\r\n").starts_with("HTTP/1.1 413 "));
    EXPECT_TRUE(go("GET /x HTTP/1.1\r\nX-Fill: " + std::string(70000, 'a') + "\r\n\r\n").starts_with("HTTP/1.1 431 "));

    const std::string s = "server=\"https\"";
    // Second round. The 101 answer counts as 1xx. The three refusals give three 4xx answers. The
    // https heartbeat is counted on its own server label.
    std::string text = scrapeUntil(metricsPort_, {
        {series("ravenhost_requests_total", "outcome=\"heartbeat\",protocol=\"http1\"," + s), 1},
        {series("ravenhost_tls_handshakes_total", s), 1},
        {series("ravenhost_tls_handshake_failures_total", s), 1},
        {series("ravenhost_requests_total", "outcome=\"refused_400\",protocol=\"http1\"," + h), 1},
        {series("ravenhost_requests_total", "outcome=\"refused_413\",protocol=\"http1\"," + h), 1},
        {series("ravenhost_requests_total", "outcome=\"refused_431\",protocol=\"http1\"," + h), 1},
        {series("ravenhost_answers_total", "class=\"4xx\",protocol=\"http1\"," + h), 3},
        {series("ravenhost_requests_total", "outcome=\"upgrade\",protocol=\"http1\"," + h), 1},
        {series("ravenhost_answers_total", "class=\"1xx\",protocol=\"http1\"," + h), 1},
        {series("ravenhost_websocket_messages_total", h), 2},
    });
    // These are checked with >= rather than exact values. Because an absent series reads -1, the
    // plugin time check mainly proves the series is present.
    EXPECT_GE(sample(text, series("ravenhost_relay_threads", h)), 1);
    EXPECT_GE(sample(text, series("ravenhost_plugin_call_seconds_total", "plugin=\"Linkwisp\"")), 0);

    // promtool accepts the scrape as it is.
    test::writeFile(dir_.run.file("scrape.txt"), text.substr(1));
    const std::string check = "promtool check metrics < '" + dir_.run.file("scrape.txt") + "' > '" +
                              dir_.run.file("promtool.txt") + "' 2>&1";
    // Exit status 0 from the shell command means promtool accepted the scrape. Its captured output
    // is shown on failure.
    EXPECT_EQ(std::system(check.c_str()), 0) << test::readFile(dir_.run.file("promtool.txt"));

    // `server state` shows the same headline figures.
    host_->write("server state\n");
    // The console's totals combine both servers. Heartbeat(4) is 3 plain plus 1 TLS. Refused(3) is
    // the 400, 413 and 431.
    EXPECT_TRUE(host_->readUntil("outcomes\xEF\xBC\x9Aplugin(2),heartbeat(4),unanswered(5),ignored(2),refused(3).", 20s))
        << host_->output();
}

TEST(PromqlNames, OnlyMetricNamesAreTaken) {
    struct Case {
        const char *expr;
        std::set<std::string> names;
    } cases[] = {
        {"up{job=\"ravenhost\"} == 0", {"up"}},
        {"sum by (job, instance) (increase(a_total{outcome=\"x\"}[5m])) == 0", {"a_total"}},
        {"histogram_quantile(0.99, sum by (le) (rate(h_bucket{job=~\"$job\"}[$__rate_interval])))", {"h_bucket"}},
        {"sum(rate(a[5m])) / sum(rate(b{class=\"5}xx\"}[5m])) > 0.05", {"a", "b"}},
        {"(c - time()) / 86400 < 14 * 86400", {"c"}},
        {"a * on (instance) group_left (server) b unless c", {"a", "b", "c"}},
        {"label_values(d{job=~\"$job\"}, instance)", {"d"}},
    };
    // Each case exercises one branch of metricNames: selectors, ranges, aggregations, a '}' inside
    // a quoted value, numbers, label lists, and label_values.
    for (const Case &c : cases) EXPECT_EQ(metricNames(c.expr), c.names) << c.expr;
}

// Every metric the shipped dashboard and alert rules read is one this host
// exports.
TEST_F(MetricsThroughHost, DashboardAndAlertsReadOnlyExportedMetrics) {
    // One request is made before scraping. The two assertions that follow stop the test if the
    // scrape is empty or lacks Linkwisp's figures.
    EXPECT_TRUE(visit(httpPort(), closing("GET", "/api/this/heart")).received.starts_with("HTTP/1.1 200 "));
    const std::set<std::string> exported = sampleNames(scrape(metricsPort_));
    ASSERT_TRUE(exported.count("ravenhost_requests_total")) << "no scrape";
    ASSERT_TRUE(exported.count("linkwisp_requests_total")) << "Linkwisp's figures missing";
    std::set<std::string> allowed = exported;

    const std::string folder = std::string(RAVEN_TEST_SOURCE_DIR) + "/packaging/monitoring/";
    boost::property_tree::ptree dashboard;
    ASSERT_NO_THROW(boost::property_tree::read_json(folder + "ravenhost-dashboard.json", dashboard));
    std::vector<std::string> panels;
    dashboardExpressions(dashboard, panels);
    std::vector<std::string> rules = ruleExpressions(folder + "ravenhost-alerts.yml");
    ASSERT_FALSE(panels.empty());
    ASSERT_FALSE(rules.empty());

    std::set<std::string> read;
    // Each expression must name at least one metric, and every name must be known. All names read
    // are collected for the coverage check at the end.
    auto check = [&](const std::vector<std::string> &exprs, const std::set<std::string> &known) {
        for (const std::string &e : exprs) {
            std::set<std::string> names = metricNames(e);
            EXPECT_FALSE(names.empty()) << e;
            for (const std::string &n : names) EXPECT_TRUE(known.count(n)) << n << " in " << e;
            read.insert(names.begin(), names.end());
        }
    };
    check(panels, allowed);
    // Added only after the panels are checked, so a dashboard panel reading up would still fail.
    allowed.insert("up");  // Prometheus's own, per scrape
    check(rules, allowed);

    // The panels' queries are PromQL Prometheus takes, once Grafana has put in
    // its variables: promtool checks them as recording rules.
    std::string recorded = "groups:\n  - name: dashboard\n    rules:\n";
    for (std::size_t i = 0; i < panels.size(); ++i) {
        if (panels[i].starts_with("label_values(")) continue;  // Grafana's own, not PromQL
        std::string e = panels[i];
        // Grafana's variables are replaced with values Prometheus accepts, and each single quote
        // is doubled for the single-quoted YAML scalar. Advancing past the inserted text keeps "'"
        // becoming "''" from being rescanned forever. Example:
        // rate(x{job=~"$job"}[$__rate_interval]) becomes rate(x{job=~".*"}[5m]).
        for (auto [from, to] : {std::pair{"$__rate_interval", "5m"}, {"$job", ".*"}, {"$instance", ".*"}, {"'", "''"}})
            for (std::size_t at = 0; (at = e.find(from, at)) != std::string::npos; at += std::strlen(to))
                e.replace(at, std::strlen(from), to);
        // Indices come from the full panel list, so skipped label_values entries leave gaps in the
        // record names. The names are still unique.
        recorded += "      - record: panel_" + std::to_string(i) + "\n        expr: '" + e + "'\n";
    }
    test::writeFile(dir_.run.file("panels.yml"), recorded);
    const std::string checkPanels = "promtool check rules '" + dir_.run.file("panels.yml") + "' > '" +
                                    dir_.run.file("promtool-panels.txt") + "' 2>&1";
    EXPECT_EQ(std::system(checkPanels.c_str()), 0) << test::readFile(dir_.run.file("promtool-panels.txt")) << recorded;
    // What the dashboard and the alerts are for.
    for (const char *name : {"ravenhost_requests_total", "ravenhost_answer_delay_seconds_bucket",
                             "ravenhost_connections_open", "ravenhost_relay_handoffs_total",
                             "ravenhost_relay_no_spare_stalls_total", "linkwisp_requests_total",
                             "linkwisp_store_calls_total", "ravenhost_answers_total",
                             "ravenhost_certificate_expiry_timestamp_seconds", "up"})
        EXPECT_TRUE(read.count(name)) << name;
}

TEST_F(MetricsThroughHost, PrometheusScrapesTheHostAndAnswersAQuery) {
    // Two heartbeats, so the queried counter should reach 2.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(visit(httpPort(), closing("GET", "/api/this/heart")).received.starts_with("HTTP/1.1 200 "));
    const std::uint16_t webPort = test::freePort();
    test::writeFile(dir_.run.file("prometheus.yml"),
                    "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n  - job_name: ravenhost\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(metricsPort_) + "']\n");
    test::LoggedProcess prometheus({PROMETHEUS_PATH, "--config.file=" + dir_.run.file("prometheus.yml"),
                                    "--storage.tsdb.path=" + dir_.run.file("tsdb"),
                                    "--web.listen-address=127.0.0.1:" + std::to_string(webPort)},
                                   dir_.run.file("prometheus.txt"));
    // The percent-encoded query selects
    // ravenhost_requests_total{outcome="heartbeat",protocol="http1",server="http",job="ravenhost"}.
    // The job label is the one Prometheus adds from the scrape config above.
    const std::string query = "http://127.0.0.1:" + std::to_string(webPort) +
                              "/api/v1/query?query=ravenhost_requests_total%7Boutcome%3D%22heartbeat%22%2C"
                              "protocol%3D%22http1%22%2Cserver%3D%22http%22%2Cjob%3D%22ravenhost%22%7D";
    std::string result;
    // Polls until the result carries a sample, up to 90s. It stops early if Prometheus has exited,
    // so its log can be shown.
    for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
        result = httpFetchBytes(query);
        if (result.find("\"value\":[") != std::string::npos) break;
        if (!prometheus.running()) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(result.find("\"status\":\"success\""), std::string::npos) << result << prometheus.output();
    EXPECT_NE(result.find("\"instance\":\"127.0.0.1:" + std::to_string(metricsPort_) + "\""), std::string::npos) << result;
    // The sample's value is the string "2" closing the value pair, matching the two heartbeats.
    EXPECT_NE(result.find(",\"2\"]"), std::string::npos) << result << prometheus.output();
    prometheus.signal(SIGTERM);
    // Prometheus must exit within 30s of SIGTERM.
    EXPECT_TRUE(prometheus.waitStatus(30s).has_value());
}

}  // namespace
}  // namespace raven
