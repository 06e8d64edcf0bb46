// Both servers behind a trusted proxy (127.0.0.60/30; from .64 on, not) on loopback: what a
// PROXY header names is the client for protection, the connection limit, the
// console lines and the plug-ins' ip; the same header from anywhere else is a
// bad request; a trusted peer's bad, oversized or late header cuts it.
#include "common/gbk_text.h"
#include "common/run_dir.h"
#include "host/http/http_service.h"
#include "host/http/request_protection.h"
#include "host/http/request_route.h"
#include "host/http/responses.h"
#include "host/log/console_log.h"
#include "host/log/console_view.h"
#include "host/log/host_state.h"
#include "tests/host/http/service_servers.h"
#include "tests/host/http/test_client.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace raven {
namespace {

using test::Response;
using test::TestClient;

// The heartbeat path given to the servers; heartbeatAnswers asks for it to prove a connection is
// still served.
const std::string kHeart = "/api/this/heart";
const std::string kColon = kGbkColon;
// Its /30 holds .60 to .63. The cut-header test alone connects from .63, so the error lines it
// waits for carry an address no other test uses.
const char *kProxy = "127.0.0.60";      // trusted, as the other three of its /30

// Every console line, for the tests to wait for.
class Lines : public ConsoleView {
public:
    // Called from server threads. The text is kept for the whole run and never cleared, so tests
    // compare counts before and after instead of expecting a fresh log.
    void append(const TextStyle &, StyleIndex, std::string_view text) override {
        std::lock_guard lock(mutex_);
        all_.append(text);
        // Wakes every waiting waitFor so each rechecks its own count.
        changed_.notify_all();
    }
    // Replacing the view's content is ignored, so all_ holds only appended text.
    void replaceAll(std::string_view) override {}
    std::size_t count(const std::string &text) {
        std::lock_guard lock(mutex_);
        return countLocked(text);
    }
    // True once text shows at least `times` times.
    bool waitFor(const std::string &text, std::size_t times = 1) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before waiting and after each wake-up. If the count is not
        // reached within 20 seconds it returns false, which the tests turn into a failed EXPECT.
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return countLocked(text) >= times; });
    }

private:
    std::size_t countLocked(const std::string &text) const {
        std::size_t n = 0;
        // Searching again from at + 1 also counts overlapping matches: "aa" in "aaa" counts twice.
        for (std::size_t at = all_.find(text); at != std::string::npos; at = all_.find(text, at + 1)) ++n;
        return n;
    }
    std::mutex mutex_;  // guards all_
    std::condition_variable changed_;
    std::string all_;
};
// Global so it outlives every test. It is installed in SetUpTestSuite and unset in
// TearDownTestSuite.
Lines lines;

int echoRoute(const RoutedRequest &r) {
    // /echo paths return, in X-Ip, the address the host took as the client, which is what the
    // tests compare. Any other path answers "routed".
    if (std::string_view(r.path).starts_with("/echo"))
        sendAnswer(r.isHttps, r.connId, 200, std::nullopt, HeaderList{{"X-Ip", r.ip}}, "echo");
    else
        sendAnswer(r.isHttps, r.connId, 200, std::nullopt, {}, "routed");
    return 1;
}

std::string addressBytes(int family, const char *text) {
    unsigned char b[16];
    EXPECT_EQ(::inet_pton(family, text, b), 1) << text;
    return std::string(reinterpret_cast<char *>(b), family == AF_INET ? 4 : 16);
}
// A version 2 header; family 0x11 (TCP over IPv4), 0x21 (over IPv6) or 0x00.
std::string v2(bool local, unsigned char family, const char *client = nullptr) {
    // For family 0x00 the block is just the 6-byte TLV. For 0x11 it is 12 address and port bytes
    // plus the TLV, 18 bytes; for 0x21 it is 36 + 6 = 42.
    std::string block;
    // client must name an address of the family here; nullptr is only for family 0x00.
    if (family == 0x11) block = addressBytes(AF_INET, client) + addressBytes(AF_INET, "127.0.0.1") + "\x1F\x90\x01\xBB";
    if (family == 0x21) block = addressBytes(AF_INET6, client) + addressBytes(AF_INET6, "::1") + "\x1F\x90\x01\xBB";
    block += std::string("\x04\x00\x03" "abc", 6);  // a TLV, skipped
    std::string out("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);
    out += static_cast<char>(local ? 0x20 : 0x21);
    out += static_cast<char>(family);
    out += static_cast<char>(block.size() >> 8);
    out += static_cast<char>(block.size() & 0xFF);
    return out + block;
}
std::string v1(const std::string &client) {
    // A colon marks an IPv6 client, which also takes TCP6 and an IPv6 destination so both
    // addresses suit the protocol named.
    bool six = client.find(':') != std::string::npos;
    return "PROXY " + std::string(six ? "TCP6 " : "TCP4 ") + client + (six ? " ::1" : " 127.0.0.1") + " 40000 8080\r\n";
}

// The servers start once for the whole suite. Every test therefore shares the same ports, console
// text and per-client counters.
class ProxyServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        runDir = new test::TempDir;
        // header_timeout_seconds=2 bounds the stalled cases, and max_connections_per_ip=3 is the
        // limit the connection test reaches. trusted_proxies mixes a range, a single address and
        // an entry that is no address, which must be reported while the others still apply.
        test::writeFile(runDir->file("config.ini"),
                        "[sys]\r\nbind_ip=127.0.0.1\r\nheader_timeout_seconds=2\r\nmax_connections_per_ip=3\r\n"
                        "trusted_proxies=127.0.0.60/30, 2001:db8::1 not-an-address\r\n");
        setConsoleView(&lines);
        hostState().debugSwitch = 1;  // the accept and request lines
        test::ServiceServers servers;
        std::string failed = servers.start(*runDir, kHeart, &echoRoute);
        // A failed assert here only leaves ready false, so SetUp fails each test with its message
        // instead of running against no servers.
        ASSERT_EQ(failed, "");
        httpPort = servers.httpPort;
        httpsPort = servers.httpsPort;
        ready = true;
    }
    void SetUp() override { ASSERT_TRUE(ready) << "servers did not start"; }
    static void TearDownTestSuite() {
        test::ServiceServers::stop();
        setConsoleView(nullptr);
        delete runDir;
    }
    static std::uint16_t port(bool tls) { return tls ? httpsPort : httpPort; }
    static const char *protocol(bool tls) { return tls ? "https" : "http"; }

    static test::TempDir *runDir;
    static std::uint16_t httpPort, httpsPort;
    static bool ready;
};

test::TempDir *ProxyServiceTest::runDir = nullptr;
std::uint16_t ProxyServiceTest::httpPort = 0;
std::uint16_t ProxyServiceTest::httpsPort = 0;
bool ProxyServiceTest::ready = false;

// True only when the write, a read and a 200 status all succeed.
bool heartbeatAnswers(TestClient &c) {
    Response r;
    return c.write(TestClient::get(kHeart)) && c.read(r) && r.result_int() == 200;
}

TEST_F(ProxyServiceTest, HeaderNamesTheClientForPluginsAndConsoleLines) {
    struct Case {
        const char *name;
        const char *from;  // the proxy's own address
        std::string header;
        std::string client;  // what the host must see
    };
    // UNKNOWN and the local form name no client, so the host keeps the peer address. Here that is
    // .61 or .62, so the expected value differs from kProxy.
    const std::vector<Case> cases = {
        {"v1 tcp4", kProxy, v1("203.0.113.1"), "203.0.113.1"},
        {"v1 tcp6", kProxy, v1("2001:db8::2"), "2001:db8::2"},
        {"v1 unknown", "127.0.0.61", "PROXY UNKNOWN\r\n", "127.0.0.61"},
        {"v2 tcp4", kProxy, v2(false, 0x11, "203.0.113.3"), "203.0.113.3"},
        {"v2 tcp6", kProxy, v2(false, 0x21, "2001:db8::4"), "2001:db8::4"},
        {"v2 local", "127.0.0.62", v2(true, 0x00), "127.0.0.62"},
    };
    int n = 0;
    for (bool tls : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " https" : " http"));
            // Each case gets its own path, so the request line awaited below belongs to this case
            // and not to an earlier one with the same client.
            const std::string path = "/echo/" + std::to_string(++n);
            TestClient client;
            // The header is sent as the first bytes from the given local address, ahead of any TLS
            // handshake on the HTTPS port.
            ASSERT_TRUE(client.connect(port(tls), tls, "", c.from, c.header));
            for (int i = 0; i < 2; ++i) {  // the whole kept-alive connection is the client's
                ASSERT_TRUE(client.write(TestClient::get(path)));
                Response r;
                ASSERT_TRUE(client.read(r));
                EXPECT_EQ(r["X-Ip"], c.client);
            }
            const std::string category = std::string("[server/") + protocol(tls) + "] ";
            // Console lines come from server threads, so the test waits for them instead of
            // reading them at once.
            EXPECT_TRUE(lines.waitFor(category + "new Accept" + kColon + "ip(" + c.client + "),id("));
            EXPECT_TRUE(lines.waitFor(",ip(" + c.client + "),type(GET),adress(" + path + ")"));
        }
    }
}

TEST_F(ProxyServiceTest, ProtectionAndTheConnectionLimitCountTheClientNotTheProxy) {
    // Protection: 8 asks in the window per client, whichever connection brings them.
    TestClient first;
    // Eight asks from one named client use up its share in the protection window, and all eight
    // are answered.
    ASSERT_TRUE(first.connect(httpPort, false, "", kProxy, v2(false, 0x11, "198.51.100.10")));
    Response r;
    for (int i = 1; i <= 8; ++i) {
        ASSERT_TRUE(first.write(TestClient::get("/routed")));
        ASSERT_TRUE(first.read(r)) << "ask " << i;
        EXPECT_EQ(r.body(), "routed");
    }
    TestClient again;  // the same client on a new connection: still over its share
    // The same client arrives through a v1 header on the HTTPS port, so protection follows the
    // named client across ports and header versions.
    ASSERT_TRUE(again.connect(httpsPort, true, "", kProxy, v1("198.51.100.10")));
    ASSERT_TRUE(again.write(TestClient::get("/routed")));
    ASSERT_TRUE(heartbeatAnswers(again));  // the first answer is the heartbeat's: the ask got none
    TestClient other;  // another client through the same proxy
    // Another client behind the same proxy is still served, so the share belongs to each client,
    // not to the proxy.
    ASSERT_TRUE(other.connect(httpPort, false, "", kProxy, v2(false, 0x11, "198.51.100.11")));
    ASSERT_TRUE(other.write(TestClient::get("/routed")));
    ASSERT_TRUE(other.read(r));
    EXPECT_EQ(r.body(), "routed");

    // Connections: 3 per client address; the proxy has more than 3 open here.
    std::vector<std::unique_ptr<TestClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(held.back()->connect(httpPort, false, "", kProxy, v1("198.51.100.20")));
        ASSERT_TRUE(heartbeatAnswers(*held.back())) << i;
    }
    TestClient fourth;
    ASSERT_TRUE(fourth.connect(httpPort, false, "", kProxy, v1("198.51.100.20")));
    fourth.write(TestClient::get(kHeart));  // may meet the close already
    EXPECT_TRUE(fourth.closedByPeer());
    // A neighbouring client address through the same proxy still gets its connection served.
    TestClient neighbour;
    ASSERT_TRUE(neighbour.connect(httpPort, false, "", kProxy, v1("198.51.100.21")));
    EXPECT_TRUE(heartbeatAnswers(neighbour));
}

TEST_F(ProxyServiceTest, HeaderFromAnUntrustedPeerIsABadRequest) {
    int n = 0;
    for (const std::string &header : {v1("203.0.113.50"), v2(false, 0x11, "203.0.113.51"), v2(true, 0x00)}) {
        const std::string from = "127.0.0." + std::to_string(64 + n++);
        TestClient plain;
        ASSERT_TRUE(plain.connect(httpPort, false, "", from, header));
        ASSERT_TRUE(plain.write(TestClient::get("/echo")));
        Response r;
        ASSERT_TRUE(plain.read(r));
        EXPECT_EQ(r.result_int(), 400);
        EXPECT_TRUE(plain.closedByPeer());
        // On HTTPS the header is where the handshake should be: no session.
        TestClient tls;
        // The handshake fails because the first bytes the server reads are the header.
        EXPECT_FALSE(tls.connect(httpsPort, true, "", from, header));
    }
    EXPECT_EQ(lines.count("ip(203.0.113.5"), 0u);
}

TEST_F(ProxyServiceTest, TrustedPeerWithABadOrLateHeaderIsCutWithTheReason) {
    struct Case {
        const char *name;
        std::string bytes;
        bool endSending;  // the peer closes its side after the bytes
        const char *reason;
    };
    // "v2 block too long" sends only the 16 fixed bytes declaring 0xFFFF block bytes, which is
    // refused without waiting for them. The last two cases end only through the 2-second head
    // time-out from the config.
    const std::vector<Case> cases = {
        {"plain request", TestClient::get("/echo"), false, "no PROXY header"},
        {"v1 without ports", "PROXY TCP4 203.0.113.60 127.0.0.1\r\n", false, "exactly two addresses and two ports"},
        {"v1 line too long", "PROXY UNKNOWN " + std::string(300, 'x'), false, "longer than 107 bytes"},
        {"v2 block too long", std::string("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A\x21\x11\xFF\xFF", 16), false,
         "longer than 2064 bytes"},
        {"ends inside the header", "PROXY TCP4 203.0.113.", true, "closed before its PROXY header"},
        {"stalls inside the header", "PROXY TCP4 203.0.113.", false, "within the head time-out"},
        {"says nothing", "", false, "within the head time-out"},
    };
    const char *from = "127.0.0.63";
    for (bool tls : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " https" : " http"));
            const std::string line = std::string("[server/") + protocol(tls) + "] error proxy header" + kColon + "ip(" +
                                     from + "),id(";
            const std::string reason = std::string(c.reason) + ").";
            // Counting first lets waitFor ask for one more occurrence, since lines keeps every
            // earlier case's text and all cases share this peer address.
            std::size_t lineBefore = lines.count(line), reasonBefore = lines.count(reason);
            TestClient client;
            // Raw bytes on either port: no handshake from this side.
            ASSERT_TRUE(client.connect(port(tls), false, "", from, c.bytes));
            // Closing the sending side lets the host see the end of input inside the header
            // instead of waiting for the time-out.
            if (c.endSending) client.shutdownSend();
            EXPECT_TRUE(client.closedByPeer());
            EXPECT_TRUE(lines.waitFor(line, lineBefore + 1));
            EXPECT_TRUE(lines.waitFor(reason, reasonBefore + 1));
        }
    }
}

TEST_F(ProxyServiceTest, EntryThatIsNoAddressIsShownAndTheOthersHold) {
    // Reported once at start-up, so it can be awaited whichever test runs first; the message
    // carries the entry's text.
    EXPECT_TRUE(lines.waitFor("[server/error] trusted_proxies: not an address or range(not-an-address)."));
    TestClient client;  // the entries around it still count
    // kProxy stays trusted even though an entry in the same setting was no address.
    ASSERT_TRUE(client.connect(httpPort, false, "", kProxy, v1("192.0.2.88")));
    ASSERT_TRUE(client.write(TestClient::get("/echo")));
    Response r;
    ASSERT_TRUE(client.read(r));
    EXPECT_EQ(r["X-Ip"], "192.0.2.88");
}

TEST_F(ProxyServiceTest, HttpsThroughTheProxyStillPicksTheCertificateByName) {
    struct Case {
        const char *serverName;
        const char *certificate;
    };
    // The server name sent after the PROXY header still picks the certificate, and an empty name
    // gets the default one. The X-Ip check shows the header was read on that same connection.
    for (const Case &c : {Case{"any.example", "ravenhost-server2"}, Case{"", "ravenhost-default"}}) {
        TestClient client;
        ASSERT_TRUE(client.connect(httpsPort, true, c.serverName, kProxy, v2(false, 0x11, "192.0.2.77")));
        EXPECT_EQ(client.peerCommonName(), c.certificate);
        ASSERT_TRUE(client.write(TestClient::get("/echo")));
        Response r;
        ASSERT_TRUE(client.read(r));
        EXPECT_EQ(r["X-Ip"], "192.0.2.77");
    }
}

}  // namespace
}  // namespace raven
