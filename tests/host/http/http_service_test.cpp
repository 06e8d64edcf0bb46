// Both servers listening for real on loopback (free ports), driven by a client
// over TCP and TLS: heartbeat, routing, protection, limits, files, SNI,
// lifecycle, WebSocket and a concurrent load.
#include "common/run_dir.h"
#include "host/http/http_service.h"
#include "host/http/http_settings.h"
#include "host/http/socket_engine.h"
#include "host/http/request_protection.h"
#include "host/http/request_route.h"
#include "host/http/responses.h"
#include "host/http/ws_frame.h"
#include "host/log/host_state.h"
#include "tests/host/http/service_servers.h"
#include "tests/host/http/test_client.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace raven {
namespace {

using test::portOf;
using test::Response;
using test::TestClient;

const std::string kHeart = "/api/this/heart";
const std::string kHeartBody("1\0", 2);

std::string smallFile, bigFile;  // written once per process, before the servers start

// Bytes that show where a piece went missing or came twice.
std::string bytePattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31) ^ (i >> 11));
    return s;
}

// Answers a plug-in gives after its call has returned, from threads of its
// own; joined when the suite ends.
class LateAnswers {
public:
    void after(std::chrono::milliseconds wait, std::function<void()> answer) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back([wait, answer = std::move(answer)] {
            std::this_thread::sleep_for(wait);
            answer();
        });
    }
    void joinAll() {
        std::vector<std::thread> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(threads_);
        }
        for (std::thread &t : all) t.join();
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};
LateAnswers lateAnswers;
std::atomic<std::intptr_t> lastAnsweredId{0};

// Requests the test answers itself, from its own thread, at the moment it picks.
class HeldRequests {
public:
    struct Held {
        bool isHttps;
        std::intptr_t id;
        std::string tag;
    };
    void put(Held held) {
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(held));
        }
        arrived_.notify_all();
    }
    std::optional<Held> take(std::chrono::seconds wait) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, wait, [this] { return !waiting_.empty(); })) return std::nullopt;
        Held held = std::move(waiting_.front());
        waiting_.pop_front();
        return held;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Held> waiting_;
};
HeldRequests heldRequests;

// "/now/TAG" answers TAG during the call; "/later/MS/TAG" answers TAG MS
// milliseconds after the call returned; a POST of "held TAG" to the heartbeat
// path (never limited) is left for the test to answer.
bool answerTagged(const RoutedRequest &r) {
    std::string path(r.path);
    bool isHttps = r.isHttps;
    std::intptr_t id = r.connId;
    if (path == kHeart && r.body.starts_with("held ")) {
        heldRequests.put({isHttps, id, std::string(r.body.substr(5))});
        return true;
    }
    if (path.starts_with("/now/")) {
        sendAnswer(isHttps, id, 200, std::nullopt, {}, path.substr(5));
        lastAnsweredId = id;
        return true;
    }
    if (path.starts_with("/later/")) {
        std::size_t slash = path.find('/', 7);
        auto wait = std::chrono::milliseconds(std::stoi(path.substr(7, slash - 7)));
        std::string tag = path.substr(slash + 1);
        lateAnswers.after(wait, [isHttps, id, tag] { sendAnswer(isHttps, id, 200, std::nullopt, {}, tag); });
        return true;
    }
    return false;
}

std::atomic<int> smuggledRouted{0};  // requests hidden in a body that reached the route

// Stands in for the plug-ins: echoes, answers files, or says "routed".
int testRoute(const RoutedRequest &r) {
    std::string path(r.path);
    if (path == "/smuggled") ++smuggledRouted;
    if (answerTagged(r)) return 1;
    if (path == "/twice") {
        EXPECT_TRUE(sendAnswer(r.isHttps, r.connId, 200, std::nullopt, {}, "first"));
        EXPECT_FALSE(sendAnswer(r.isHttps, r.connId, 200, std::nullopt, {}, "second"));
        EXPECT_FALSE(sendFileAnswer(r.isHttps, r.connId, smallFile, 200, std::nullopt, {}));
    } else if (path == "/stale") {
        // The previous request's id, and this one's on the other server, name nothing waiting.
        EXPECT_FALSE(sendAnswer(r.isHttps, lastAnsweredId, 200, std::nullopt, {}, "stale"));
        EXPECT_FALSE(sendAnswer(!r.isHttps, r.connId, 200, std::nullopt, {}, "wrong server"));
        sendAnswer(r.isHttps, r.connId, 200, std::nullopt, {}, "fresh");
    } else if (path == "/split-header") {
        sendAnswer(r.isHttps, r.connId, 200, std::nullopt,
                   HeaderList{{"X-Good", "1"}, {"X-Bad", "a\nInjected: yes"}, {"X-Cr", "b\rc"}, {"X-Also", "2"}},
                   "body");
    } else if (path == "/echo" || path == kHeart) {
        sendAnswer(r.isHttps, r.connId, 200, std::nullopt,
                   HeaderList{{"X-Method", r.method}, {"X-Ip", r.ip}}, r.body);
    } else if (path == "/file/small") {
        sendFileAnswer(r.isHttps, r.connId, smallFile, 200, std::nullopt,
                       HeaderList{{"Content-Type", "application/octet-stream"}});
    } else if (path == "/big") {
        // More than the TLS writer encrypts ahead of the socket, and not a multiple of its pieces.
        static const std::string big = bytePattern(3 * 1024 * 1024 + 7);
        sendAnswer(r.isHttps, r.connId, 200, std::nullopt, {}, big);
    } else if (path == "/file/big") {
        sendFileAnswer(r.isHttps, r.connId, bigFile, 200, std::nullopt, {});
    } else if (path == "/slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a plug-in that takes its time
        sendAnswer(r.isHttps, r.connId, 200, std::nullopt, {}, "slow");
    } else if (path == "/file/missing") {
        sendFileAnswer(r.isHttps, r.connId, smallFile + ".none", 200, std::nullopt, {});
    } else {
        sendAnswer(r.isHttps, r.connId, 200, std::nullopt, {}, "routed");
    }
    return 1;
}

class HttpServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        runDir = new test::TempDir;
        test::writeFile(runDir->file("config.ini"),
                        "[sys]\r\nbind_ip=127.0.0.1\r\nmax_body_bytes=65536\r\n"
                        "header_timeout_seconds=2\r\nbody_timeout_seconds=3\r\n");
        smallFile = runDir->file("small.bin");
        bigFile = runDir->file("big.bin");
        test::writeFile(smallFile, pattern(4194303));
        test::writeFile(bigFile, pattern(4194304 * 2 + 1000));
        test::ServiceServers servers;
        std::string failed = servers.start(*runDir, kHeart, &testRoute);
        ASSERT_EQ(failed, "");
        httpPort = servers.httpPort;
        httpsPort = servers.httpsPort;
        ready = true;
    }
    // A failed suite set-up must fail every test, not skip it.
    void SetUp() override { ASSERT_TRUE(ready) << "servers did not start"; }
    static void TearDownTestSuite() {
        lateAnswers.joinAll();
        test::ServiceServers::stop();
        delete runDir;
    }

    static std::string pattern(std::size_t n) { return bytePattern(n); }
    static std::uint16_t port(bool tls) { return tls ? httpsPort : httpPort; }

    static test::TempDir *runDir;
    static std::uint16_t httpPort, httpsPort;
    static bool ready;
};

bool HttpServiceTest::ready = false;

test::TempDir *HttpServiceTest::runDir = nullptr;
std::uint16_t HttpServiceTest::httpPort = 0;
std::uint16_t HttpServiceTest::httpsPort = 0;

void expectHeartbeat(const Response &r) {
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.reason(), "OK");
    EXPECT_EQ(r.body(), kHeartBody);
}

TEST_F(HttpServiceTest, HeartbeatOnBothServersKeepsTheConnection) {
    for (bool tls : {false, true}) {
        TestClient c;
        ASSERT_TRUE(c.connect(port(tls), tls)) << tls;
        for (const std::string &target : {kHeart, kHeart + "?x=1", kHeart}) {
            ASSERT_TRUE(c.write(TestClient::get(target)));
            Response r;
            ASSERT_TRUE(c.read(r)) << target << " tls " << tls;
            expectHeartbeat(r);
        }
    }
}

TEST_F(HttpServiceTest, HeadAndLowerCaseGetGetNoAnswer) {
    for (bool tls : {false, true}) {
        TestClient c;
        ASSERT_TRUE(c.connect(port(tls), tls, "", "127.0.0.21"));
        // Only the heartbeat answers: the first answer read is its own.
        ASSERT_TRUE(c.write(TestClient::get("/x", "HEAD") + TestClient::get("/x", "get")));
        ASSERT_TRUE(c.write(TestClient::get(kHeart)));
        Response r;
        ASSERT_TRUE(c.read(r));
        expectHeartbeat(r);
    }
}

TEST_F(HttpServiceTest, NinthRoutedAskIsIgnoredWhileHeartbeatsNeverAre) {
    TestClient c;
    ASSERT_TRUE(c.connect(httpPort, false, "", "127.0.0.22"));
    Response r;
    for (int i = 1; i <= 8; ++i) {
        ASSERT_TRUE(c.write(TestClient::get("/routed")));
        ASSERT_TRUE(c.read(r)) << "ask " << i;
        EXPECT_EQ(r.body(), "routed");
    }
    ASSERT_TRUE(c.write(TestClient::get("/routed")));  // the ninth: no answer
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(c.write(TestClient::get(kHeart)));
        ASSERT_TRUE(c.read(r));
        expectHeartbeat(r);
    }
    // POST on the heartbeat path is routed but not counted either.
    ASSERT_TRUE(c.write(TestClient::post(kHeart, "beat")));
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.body(), "beat");

    TestClient other;
    ASSERT_TRUE(other.connect(httpPort, false, "", "127.0.0.23"));
    ASSERT_TRUE(other.write(TestClient::get("/routed")));
    ASSERT_TRUE(other.read(r));
    EXPECT_EQ(r.body(), "routed");
}

TEST_F(HttpServiceTest, BodiesReachTheRouteOnePerRequest) {
    TestClient c;
    ASSERT_TRUE(c.connect(httpPort, false, "", "127.0.0.24"));
    Response r;
    std::string withZero("a\0b", 3);
    ASSERT_TRUE(c.write(TestClient::post("/echo", "first body")));
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.body(), "first body");
    EXPECT_EQ(r["X-Method"], "POST");
    EXPECT_EQ(r["X-Ip"], "127.0.0.24");  // the client's address reaches the route
    ASSERT_TRUE(c.write(TestClient::post("/echo", withZero)));
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.body(), withZero);
    ASSERT_TRUE(c.write("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.body(), "abcde");
    // Trailer fields arrive after the head has been handed on.
    ASSERT_TRUE(c.write("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "2\r\nfg\r\n0\r\nX-Trailer: t\r\nX-Other: u\r\n\r\n"));
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.body(), "fg");
    ASSERT_TRUE(c.write(TestClient::get("/echo")));
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.body(), "");
    EXPECT_EQ(r["X-Method"], "GET");
}

// A body framed by a coding other than chunked alone, or by Transfer-Encoding
// beside Content-Length, is refused with its head: the request hidden in it
// never reaches the route, the client gets one 400 and the close.
TEST_F(HttpServiceTest, RequestHiddenInADoubtfulBodyIsNeverRouted) {
    struct Case {
        bool tls;
        std::string framing;
    };
    const Case cases[] = {
        {false, "Transfer-Encoding: gzip\r\n"},
        {false, "Transfer-Encoding: chunked, identity\r\n"},
        {false, "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n"},
        {true, "Transfer-Encoding: xchunked\r\n"},
    };
    int ip = 8;
    for (const Case &k : cases) {
        TestClient c;
        ASSERT_TRUE(c.connect(port(k.tls), k.tls, "", "127.0.2." + std::to_string(ip++)));
        ASSERT_TRUE(c.write("POST /echo HTTP/1.1\r\nHost: x\r\n" + k.framing + "\r\n" +
                            "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"));
        if (!k.tls) {
            ASSERT_TRUE(c.shutdownSend());  // the host closes without lingering for more
        }
        Response r;
        ASSERT_TRUE(c.read(r)) << k.framing;
        EXPECT_EQ(r.result_int(), 400) << k.framing;
        EXPECT_EQ(r.reason(), "Bad Request");
        EXPECT_EQ(r["Connection"], "close");
        EXPECT_TRUE(c.closedByPeer()) << k.framing;  // and no second answer before it
    }
    EXPECT_EQ(smuggledRouted.load(), 0);
}

TEST_F(HttpServiceTest, NotKeptAliveIsReleasedAfterTheAnswer) {
    TestClient c;
    ASSERT_TRUE(c.connect(httpPort, false, "", "127.0.0.25"));
    ASSERT_TRUE(c.write("GET " + kHeart + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    Response r;
    ASSERT_TRUE(c.read(r));
    expectHeartbeat(r);
    EXPECT_TRUE(c.closedByPeer());
}

// What the engine refuses gets its answer (or nothing at all) and the close:
// a body or head above its limit, a malformed head, an upgrade to another
// protocol than WebSocket (which never reaches the route); on HTTPS as on HTTP.
TEST_F(HttpServiceTest, RefusedRequestsGetTheirAnswerAndTheClose) {
    struct Case {
        const char *name;
        bool tls;
        std::string sent;
        int status;  // 0: no answer at all
    };
    // The head alone: the refusal comes before any body byte is read.
    const std::string bodyTooLarge = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n";
    // Sent whole, the client still sending when the 413 goes out: the rest must
    // be drained, not answered with a reset that eats the 413.
    const std::string bodyInFlight = TestClient::post("/echo", std::string(300000, 'b'));
    const std::string headTooLarge = "GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'y') + "\r\n\r\n";
    const std::string noColon = "GET /x HTTP/1.1\r\nHost x\r\n\r\n";  // a header line without its colon
    const std::string h2c = "GET /now/h2c HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                            "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n";
    const Case cases[] = {
        {"body above the limit", false, bodyTooLarge, 413},
        {"body above the limit", true, bodyTooLarge, 413},
        {"body above the limit, in flight", false, bodyInFlight, 413},
        {"body above the limit, in flight", true, bodyInFlight, 413},
        {"head above the limit", false, headTooLarge, 431},
        {"head above the limit", true, headTooLarge, 431},
        {"malformed head", false, noColon, 400},
        {"malformed head", true, noColon, 400},
        {"upgrade to h2c", false, h2c, 0},
        {"upgrade to h2c", true, h2c, 0},
    };
    int ip = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.name) + (k.tls ? " (HTTPS)" : " (HTTP)"));
        TestClient c;
        ASSERT_TRUE(c.connect(port(k.tls), k.tls, "", "127.0.3." + std::to_string(ip++)));
        ASSERT_TRUE(c.write(k.sent));
        if (k.status) {
            Response r;
            ASSERT_TRUE(c.read(r));
            EXPECT_EQ(r.result_int(), k.status);
            EXPECT_EQ(r["Connection"], "close");
            EXPECT_EQ(r.body(), "");
        }
        EXPECT_TRUE(c.closedByPeer());  // and nothing more before it
    }
}

TEST_F(HttpServiceTest, PipelinedRequestsAreAnsweredInOrder) {
    for (bool tls : {false, true}) {
        TestClient c;
        ASSERT_TRUE(c.connect(port(tls), tls, "", tls ? "127.0.0.29" : "127.0.0.30"));
        // One write: a slow routed request, a heartbeat, a body echo.
        ASSERT_TRUE(c.write(TestClient::get("/slow") + TestClient::get(kHeart) + TestClient::post("/echo", "third")));
        Response r;
        ASSERT_TRUE(c.read(r));
        EXPECT_EQ(r.body(), "slow") << "tls " << tls;
        ASSERT_TRUE(c.read(r));
        expectHeartbeat(r);
        ASSERT_TRUE(c.read(r));
        EXPECT_EQ(r.body(), "third");
    }
}

// Every answer reaches its own request, in order, whether the plug-in answers
// during its call or later from another thread, on kept-alive, pipelined and
// closing connections of both servers.
TEST_F(HttpServiceTest, AnswersReachTheirOwnRequestsInOrder) {
    enum Shape { KeptAlive, Pipelined, Close };
    int ip = 1;
    for (bool tls : {false, true})
        for (bool later : {false, true})
            for (Shape shape : {KeptAlive, Pipelined, Close}) {
                SCOPED_TRACE(std::string(tls ? "https" : "http") + (later ? " later " : " during ") +
                             std::to_string(shape));
                // Later answers come in reverse order of their requests.
                auto target = [&](int i) {
                    std::string tag = "tag" + std::to_string(i);
                    return later ? "/later/" + std::to_string(200 - 80 * i) + "/" + tag : "/now/" + tag;
                };
                TestClient c;
                ASSERT_TRUE(c.connect(port(tls), tls, "", "127.0.1." + std::to_string(ip++)));
                Response r;
                if (shape == KeptAlive) {
                    for (int i = 0; i < 3; ++i) {
                        ASSERT_TRUE(c.write(TestClient::get(target(i))));
                        ASSERT_TRUE(c.read(r));
                        EXPECT_EQ(r.body(), "tag" + std::to_string(i));
                    }
                } else if (shape == Pipelined) {
                    ASSERT_TRUE(c.write(TestClient::get(target(0)) + TestClient::get(target(1)) +
                                        TestClient::get(kHeart) + TestClient::get(target(2))));
                    for (int i = 0; i < 3; ++i) {
                        ASSERT_TRUE(c.read(r));
                        EXPECT_EQ(r.body(), "tag" + std::to_string(i));
                        if (i == 1) {
                            ASSERT_TRUE(c.read(r));
                            expectHeartbeat(r);
                        }
                    }
                } else {
                    ASSERT_TRUE(c.write("GET " + target(0) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
                    // Not kept alive: released when routing returns, so only an
                    // answer made during the call is sent.
                    if (!later) {
                        ASSERT_TRUE(c.read(r));
                        EXPECT_EQ(r.body(), "tag0");
                    }
                    EXPECT_TRUE(c.closedByPeer());
                }
            }
}

// A second answer to one request, an answer on the id of a request already
// answered, and one on the other server's side change nothing on the wire.
TEST_F(HttpServiceTest, DuplicateAndStaleAnswersReachNothing) {
    for (bool tls : {false, true}) {
        TestClient c;
        ASSERT_TRUE(c.connect(port(tls), tls, "", tls ? "127.0.2.1" : "127.0.2.2"));
        ASSERT_TRUE(c.write(TestClient::get("/twice") + TestClient::get("/now/a") + TestClient::get("/stale") +
                            TestClient::get(kHeart)));
        Response r;
        for (const char *body : {"first", "a", "fresh"}) {
            ASSERT_TRUE(c.read(r));
            EXPECT_EQ(r.body(), body) << "tls " << tls;
        }
        ASSERT_TRUE(c.read(r));
        expectHeartbeat(r);
    }
}

// Header values with a lone LF or CR would split the answer: they are left
// out, the rest goes as given.
TEST_F(HttpServiceTest, HeaderWithALineBreakIsLeftOut) {
    TestClient c;
    ASSERT_TRUE(c.connect(httpPort, false, "", "127.0.2.3"));
    ASSERT_TRUE(c.write(TestClient::get("/split-header")));
    Response r;
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r["X-Good"], "1");
    EXPECT_EQ(r["X-Also"], "2");
    EXPECT_EQ(r.count("X-Bad"), 0u);
    EXPECT_EQ(r.count("Injected"), 0u);
    EXPECT_EQ(r.count("X-Cr"), 0u);
    EXPECT_EQ(r.body(), "body");
}

// A CONNECT tunnel opens with 200 "OK" and no headers at all (an upgrade to
// another protocol than WebSocket: with the refusals below).
TEST_F(HttpServiceTest, TunnelOpensBare) {
    for (bool tls : {false, true}) {
        TestClient c;
        ASSERT_TRUE(c.connect(port(tls), tls, "", "127.0.2.4"));
        ASSERT_TRUE(c.write("CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n"));
        auto head = c.readBytes(19);
        ASSERT_TRUE(head) << "tls " << tls;
        EXPECT_EQ(*head, "HTTP/1.1 200 OK\r\n\r\n");
    }
}

// Many requests in one write, some answered in a plug-in call and some on the spot:
// every answer comes without the client sending another byte.
TEST_F(HttpServiceTest, LongPipelinesAreAnsweredWithoutANudge) {
    for (bool tls : {false, true}) {
        TestClient c;
        ASSERT_TRUE(c.connect(port(tls), tls, "", tls ? "127.0.2.6" : "127.0.2.7"));
        for (int round = 0; round < 15; ++round) {
            std::string burst;
            // A POST to the heartbeat path is routed (echoed here) and never limited.
            for (int i = 0; i < 60; ++i)
                burst += i % 3 == 0 ? TestClient::post(kHeart, std::to_string(i)) : TestClient::get(kHeart);
            ASSERT_TRUE(c.write(burst));
            for (int i = 0; i < 60; ++i) {
                Response r;
                ASSERT_TRUE(c.read(r)) << "tls " << tls << " round " << round << " answer " << i;
                if (i % 3 == 0)
                    EXPECT_EQ(r.body(), std::to_string(i));
                else
                    expectHeartbeat(r);
            }
        }
    }
}

// A long pipeline behind a first request longer than one small read: the
// worker takes in tens of KiB of requests at once and moves what is left
// after each, so an answer from another thread often ends the hold while the
// worker is between stopping at the next request and parking. Every request
// must be answered without another byte from the client, whether the plug-in
// answers during its call or from a thread of its own.
TEST_F(HttpServiceTest, AnswersEndingAHoldBeforeTheWorkerParksLetThePipelineGoOn) {
    const int kRequests = 600;
    for (bool fromTest : {false, true}) {
        for (bool tls : {false, true}) [&] {  // each case on its own, a stall in one ends only that one
            SCOPED_TRACE(std::string(tls ? "https" : "http") +
                         (fromTest ? ", answered by the test" : ", answered in the call"));
            TestClient c(std::chrono::seconds(5));  // far beyond any answer's time: past it, the pipeline stalled
            ASSERT_TRUE(c.connect(port(tls), tls, "", tls ? "127.0.2.8" : "127.0.2.9"));
            for (int round = 0; round < 3; ++round) {
                auto tag = [](int i) { return i == 0 ? std::string(1500, 'x') : std::to_string(i); };
                std::string burst;
                for (int i = 0; i < kRequests; ++i)
                    burst += TestClient::post(kHeart, (fromTest ? "held " : "") + tag(i));
                ASSERT_TRUE(c.write(burst));
                for (int i = 0; i < kRequests; ++i) {
                    if (fromTest) {
                        auto held = heldRequests.take(std::chrono::seconds(5));
                        ASSERT_TRUE(held) << "round " << round << ": request " << i << " never reached the route";
                        EXPECT_TRUE(sendAnswer(held->isHttps, held->id, 200, std::nullopt, {}, held->tag));
                    }
                    Response r;
                    ASSERT_TRUE(c.read(r)) << "round " << round << ": no answer " << i;
                    ASSERT_EQ(r.body(), tag(i)) << "round " << round;
                }
            }
        }();
    }
}

TEST_F(HttpServiceTest, WhatArrivesWhileARequestIsInWorkWaitsForItsAnswer) {
    for (bool tls : {false, true}) {
        TestClient c;
        ASSERT_TRUE(c.connect(port(tls), tls, "", tls ? "127.0.0.33" : "127.0.0.34"));
        ASSERT_TRUE(c.write(TestClient::get("/slow")));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the slow one is in work now
        ASSERT_TRUE(c.write(TestClient::post("/echo", "second")));
        Response r;
        ASSERT_TRUE(c.read(r));
        EXPECT_EQ(r.body(), "slow") << "tls " << tls;
        ASSERT_TRUE(c.read(r));
        EXPECT_EQ(r.body(), "second") << "tls " << tls;
    }
    // A client that goes away while its request is in work is not kept: the
    // host closes at once, and the answer that comes later goes nowhere.
    TestClient c;
    ASSERT_TRUE(c.connect(httpPort, false, "", "127.0.0.35"));
    ASSERT_TRUE(c.write(TestClient::get("/slow")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(c.shutdownSend());
    EXPECT_TRUE(c.closedByPeer());  // with no answer before the close
}

TEST_F(HttpServiceTest, SlowHeadsAndBodiesAreCutOffWithoutStallingOthers) {
    struct Case {
        const char *name;
        std::string start;  // sent at once
    };
    const Case cases[] = {
        {"head", "GET /echo HTTP/1.1\r\nHo"},
        {"body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab"},
    };
    for (const Case &k : cases) {
        TestClient slow;
        ASSERT_TRUE(slow.connect(httpPort, false, "", "127.0.0.31"));
        ASSERT_TRUE(slow.write(k.start));
        bool cut = false;
        // A byte every half second keeps the connection busy but never done.
        for (int i = 0; i < 30 && !cut; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            cut = !slow.write("x");
            TestClient other;
            ASSERT_TRUE(other.connect(httpPort, false));
            ASSERT_TRUE(other.write(TestClient::get(kHeart)));
            Response r;
            ASSERT_TRUE(other.read(r)) << k.name;
            expectHeartbeat(r);
        }
        // Without the time-outs only the 60 s idle limit could end it: the
        // read below would time out first.
        EXPECT_TRUE(cut || slow.closedByPeer()) << k.name;
    }
}

// A TLS handshake is part of the first head: a client silent in it (nothing
// sent, or half a ClientHello) is closed at the head time-out from the accept
// (2 s here), long before the keep-alive time-out (60 s) could end it.
TEST_F(HttpServiceTest, SilenceInATlsHandshakeEndsAtTheHeadTimeOut) {
    const std::string halfClientHello =
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(32, '\x5a');
    for (const std::string &sent : {std::string(), halfClientHello}) {
        const auto connected = std::chrono::steady_clock::now();
        test::Socket s = test::connectLoopback(httpsPort, 0, "127.0.0.39");
        ASSERT_TRUE(s.valid());
        ASSERT_TRUE(test::sendAll(s.fd(), sent));
        pollfd p{s.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1) << "still open after 20 s; sent " << sent.size() << " bytes";
        char byte;
        EXPECT_LE(::recv(s.fd(), &byte, 1, 0), 0) << sent.size();  // closed, nothing sent
        const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - connected).count();
        EXPECT_GE(after, 2.0) << sent.size();
    }
}

// Exactly at each limit is still accepted, a head one byte longer is refused
// (bodies beyond theirs: the tests above).
TEST_F(HttpServiceTest, HeadAndBodyExactlyAtTheirLimitsAreServed) {
    const std::string start = "POST /echo HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    const std::string end = "\r\nContent-Length: 2\r\n\r\n";
    auto headOf = [&](std::size_t size) { return start + std::string(size - start.size() - end.size(), 'h') + end; };
    ASSERT_EQ(headOf(65536).size(), 65536u);
    for (bool tls : {false, true}) {
        TestClient over;
        ASSERT_TRUE(over.connect(port(tls), tls, "", "127.0.0.38"));
        ASSERT_TRUE(over.write(headOf(65537) + "ok"));
        Response refused;
        ASSERT_TRUE(over.read(refused)) << tls;
        EXPECT_EQ(refused.result_int(), 431) << tls;
        EXPECT_TRUE(over.closedByPeer()) << tls;
    }
    TestClient c;
    ASSERT_TRUE(c.connect(httpPort, false, "", "127.0.0.36"));
    ASSERT_TRUE(c.write(headOf(65536) + "ok"));
    Response r;
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "ok");

    const std::string body = pattern(65536);  // max_body_bytes in this run directory
    ASSERT_TRUE(c.write(TestClient::post("/echo", body)));
    Response full;
    ASSERT_TRUE(c.read(full));
    EXPECT_EQ(full.result_int(), 200);
    EXPECT_EQ(full.body(), body);
}

// An idle connection waits with a read into a small buffer of its own and
// reads what a full one leaves behind into the thread's buffer: requests
// that end just before, at and just after its size, alone and pipelined
// across it, arrive whole and in order.
TEST_F(HttpServiceTest, RequestsAroundTheWaitBufferSizeArriveWhole) {
    // On the heartbeat path, which echoes a body and counts toward no limit.
    auto postOfSize = [](std::size_t total, char fill) {
        std::string body;
        std::string request = TestClient::post(kHeart, body);
        for (int i = 0; i < 8 && request.size() != total; ++i) {  // the length's digits move it too
            long off = static_cast<long>(total) - static_cast<long>(request.size());
            body.assign(static_cast<std::size_t>(static_cast<long>(body.size()) + off), fill);
            request = TestClient::post(kHeart, body);
        }
        EXPECT_EQ(request.size(), total);
        return std::make_pair(request, body);
    };
    for (bool tls : {false, true}) {
        TestClient c;
        ASSERT_TRUE(c.connect(port(tls), tls, "", tls ? "127.0.0.41" : "127.0.0.42"));
        for (std::size_t total : {511u, 512u, 513u, 1023u, 1024u, 1025u, 4097u}) {
            auto [first, firstBody] = postOfSize(total, 'a');
            auto [second, secondBody] = postOfSize(total / 2 + 1, 'b');
            ASSERT_TRUE(c.write(first));
            Response r;
            ASSERT_TRUE(c.read(r)) << total << " tls " << tls;
            EXPECT_EQ(r.body(), firstBody) << total << " tls " << tls;
            ASSERT_TRUE(c.write(first + second + TestClient::get(kHeart)));
            ASSERT_TRUE(c.read(r)) << total << " tls " << tls;
            EXPECT_EQ(r.body(), firstBody) << total << " tls " << tls;
            ASSERT_TRUE(c.read(r)) << total << " tls " << tls;
            EXPECT_EQ(r.body(), secondBody) << total << " tls " << tls;
            ASSERT_TRUE(c.read(r)) << total << " tls " << tls;
            expectHeartbeat(r);
        }
    }
}

TEST(HttpLimits, DefaultsAreTheDocumentedOnes) {
    EngineLimits limits;
    EXPECT_EQ(limits.maxBodyBytes, 67108864u);
    EXPECT_EQ(limits.maxHeaderBytes, 65536u);
    EXPECT_EQ(limits.headerSeconds, 10);
    EXPECT_EQ(limits.bodySeconds, 300);
    EXPECT_EQ(limits.idleSeconds, 60);
    // And max_body_bytes missing from config.ini, or not a positive number.
    const std::string saved = runDirectory();
    for (const char *config : {"[sys]\r\n", "[sys]\r\nmax_body_bytes=0\r\n", "[sys]\r\nmax_body_bytes=lots\r\n"}) {
        test::TempDir dir;
        test::writeFile(dir.file("config.ini"), config);
        setRunDirectory(dir.path());
        EXPECT_EQ(maxBodyBytes(), 67108864u) << config;
    }
    setRunDirectory(saved);
}

TEST_F(HttpServiceTest, ServerNamePicksTheSecondCertificate) {
    TestClient named, bare;
    ASSERT_TRUE(named.connect(httpsPort, true, "any.example"));
    EXPECT_EQ(named.peerCommonName(), "ravenhost-server2");
    ASSERT_TRUE(bare.connect(httpsPort, true));
    EXPECT_EQ(bare.peerCommonName(), "ravenhost-default");
    for (TestClient *c : {&named, &bare}) {
        ASSERT_TRUE(c->write(TestClient::get(kHeart)));
        Response r;
        ASSERT_TRUE(c->read(r));
        expectHeartbeat(r);
    }
}

// The suite a client limited to `maxVersion` and to the TLS 1.2 suites
// `ciphers` agrees on with the server; "" when the handshake fails.
std::string agreedSuite(std::uint16_t port, int maxVersion, const std::string &ciphers, const char *serverName) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!context) return "no client context";
    SSL_CTX_set_max_proto_version(context.get(), maxVersion);
    // Security level 0: whatever is turned down, the server turned it down.
    if (SSL_CTX_set_cipher_list(context.get(), (ciphers + ":@SECLEVEL=0").c_str()) != 1)
        return "the client cannot offer " + ciphers;
    test::Socket socket = test::connectLoopback(port);
    if (!socket.valid()) return "no connection";
    timeval wait{10, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
    SSL_set_fd(ssl.get(), socket.fd());
    if (serverName) SSL_set_tlsext_host_name(ssl.get(), serverName);
    std::string suite = SSL_connect(ssl.get()) == 1 ? SSL_get_cipher_name(ssl.get()) : "";
    ERR_clear_error();
    return suite;
}

// TLS 1.2 is served only with ECDHE key exchange and AEAD ciphers, by both
// contexts; TLS 1.3 as before.
TEST_F(HttpServiceTest, TlsTwelveAgreesOnlyOnForwardSecretAeadSuites) {
    struct Case {
        const char *offered;
        bool agreed;
    };
    const Case cases[] = {
        {"AES128-SHA256", false},                // RSA key exchange, CBC
        {"AES256-GCM-SHA384", false},            // RSA key exchange, AEAD
        {"AES128-SHA", false},                   // RSA key exchange, CBC with SHA-1
        {"ECDHE-RSA-AES128-SHA", false},         // CBC with SHA-1
        {"ECDHE-RSA-AES256-SHA384", false},      // CBC
        {"ECDHE-RSA-AES128-GCM-SHA256", true},
        {"ECDHE-RSA-AES256-GCM-SHA384", true},
        {"ECDHE-RSA-CHACHA20-POLY1305", true},
    };
    for (const char *serverName : {static_cast<const char *>(nullptr), "any.example"}) {
        std::string context = serverName ? "server name" : "default";
        for (const Case &k : cases)
            EXPECT_EQ(agreedSuite(httpsPort, TLS1_2_VERSION, k.offered, serverName), k.agreed ? k.offered : "")
                << k.offered << ", " << context << " context";
        std::string suite = agreedSuite(httpsPort, TLS1_3_VERSION, "DEFAULT", serverName);
        EXPECT_TRUE(suite.starts_with("TLS_")) << "TLS 1.3, " << context << " context: " << suite;
    }
}

// What a client sees of the default context's handshake: the certificates
// sent, whether any is self-signed (a root), whether a client certificate was
// asked for, and whether a heartbeat then got its answer.
struct HandshakeView {
    int sentCertificates = -1;
    bool rootSent = false;
    bool certificateAsked = false;
    bool answered = false;
};

// Called when the server asks for a client certificate; offers none.
int noteCertificateAsked(SSL *ssl, X509 **, EVP_PKEY **) {
    static_cast<HandshakeView *>(SSL_get_app_data(ssl))->certificateAsked = true;
    return 0;
}

// A self-signed client certificate that no CA of the host vouches for.
bool useUntrustedCertificate(SSL_CTX *context) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    if (!key || !cert) return false;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("stranger"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    return X509_sign(cert.get(), key.get(), EVP_sha256()) > 0 && SSL_CTX_use_certificate(context, cert.get()) == 1 &&
           SSL_CTX_use_PrivateKey(context, key.get()) == 1;
}

HandshakeView viewHandshake(std::uint16_t port, bool untrustedCertificate) {
    HandshakeView view;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    test::Socket socket = test::connectLoopback(port);
    if (!context || !socket.valid()) return view;
    if (untrustedCertificate && !useUntrustedCertificate(context.get())) return view;
    if (!untrustedCertificate) SSL_CTX_set_client_cert_cb(context.get(), noteCertificateAsked);
    timeval wait{10, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
    SSL_set_app_data(ssl.get(), &view);
    SSL_set_fd(ssl.get(), socket.fd());
    if (SSL_connect(ssl.get()) == 1) {
        // With TLS 1.3 a refused client certificate shows only at the first read.
        const std::string ask = "GET " + kHeart + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        std::string answer;
        char chunk[512];
        int n = 0;
        if (SSL_write(ssl.get(), ask.data(), static_cast<int>(ask.size())) > 0)
            while ((n = SSL_read(ssl.get(), chunk, sizeof chunk)) > 0) answer.append(chunk, static_cast<std::size_t>(n));
        view.answered = answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
    }
    ERR_clear_error();
    if (STACK_OF(X509) *chain = SSL_get_peer_cert_chain(ssl.get())) {
        view.sentCertificates = sk_X509_num(chain);
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509 *cert = sk_X509_value(chain, i);
            if (X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0) view.rootSent = true;
        }
    }
    return view;
}

TEST_F(HttpServiceTest, HttpsAsksForAClientCertificateAndSendsNoRoot) {
    HandshakeView plain = viewHandshake(httpsPort, false);
    EXPECT_TRUE(plain.certificateAsked);
    EXPECT_TRUE(plain.answered);  // asked, not required
    EXPECT_EQ(plain.sentCertificates, 1);  // the server's own: its issuer is the root, which clients hold
    EXPECT_FALSE(plain.rootSent);
    // A certificate that ca.crt does not vouch for is refused.
    EXPECT_FALSE(viewHandshake(httpsPort, true).answered);
}

// A TLS 1.3 client driven by hand: its last handshake flight goes out in one
// write with the records of `request` right behind it, so the server finds
// the end of the handshake and the first request in the same read, with more
// waiting on the socket. Returns the first answer (nullopt on a close first).
std::optional<test::Answer> requestWithTheFinished(std::uint16_t port, const std::string &request) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    test::Socket socket = test::connectLoopback(port, 0, "127.0.0.41");
    if (!context || !socket.valid()) return std::nullopt;
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    timeval wait{10, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
    BIO *in = BIO_new(BIO_s_mem()), *out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);  // owned by ssl from here
    SSL_set_connect_state(ssl.get());
    auto pending = [&] {
        char *data = nullptr;
        long n = BIO_get_mem_data(out, &data);
        std::string bytes(data, static_cast<std::size_t>(n));
        (void)BIO_reset(out);
        return bytes;
    };
    auto receive = [&] {
        char chunk[16384];
        ssize_t n = ::recv(socket.fd(), chunk, sizeof chunk, 0);
        return n > 0 && BIO_write(in, chunk, static_cast<int>(n)) == n;
    };
    int rc;
    while ((rc = SSL_connect(ssl.get())) != 1) {
        if (SSL_get_error(ssl.get(), rc) != SSL_ERROR_WANT_READ) return std::nullopt;
        if (!test::sendAll(socket.fd(), pending()) || !receive()) return std::nullopt;
    }
    // The Finished is still held here; the request joins it.
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()) ||
        !test::sendAll(socket.fd(), pending()))
        return std::nullopt;
    std::string plain;
    char chunk[16384];
    for (;;) {
        if (auto answer = test::takeAnswer(plain)) return answer;
        int n = SSL_read(ssl.get(), chunk, sizeof chunk);
        if (n > 0)
            plain.append(chunk, static_cast<std::size_t>(n));
        else if (SSL_get_error(ssl.get(), n) != SSL_ERROR_WANT_READ || !receive())
            return std::nullopt;
    }
}

// The first request may come in the same read as the end of the handshake;
// the bytes behind the handshake are taken before any further read.
TEST_F(HttpServiceTest, RequestBehindTheLastHandshakeFlightIsTakenWhole) {
    struct Case {
        const char *name;
        std::string request;
        int status;
        std::string body;
    };
    const Case cases[] = {
        // POSTs on the heartbeat path are echoed and never counted by the protection.
        {"small, all in the first read", TestClient::post(kHeart, "hello"), 200, "hello"},
        {"body of 60000 bytes", TestClient::post(kHeart, pattern(60000)), 200, pattern(60000)},
        {"body above the limit", TestClient::post(kHeart, std::string(300000, 'b')), 413, ""},
    };
    for (const Case &k : cases) {
        std::optional<test::Answer> answer = requestWithTheFinished(httpsPort, k.request);
        ASSERT_TRUE(answer) << k.name;
        EXPECT_EQ(answer->status, k.status) << k.name;
        EXPECT_TRUE(answer->body == k.body) << k.name << ": " << answer->body.size() << " bytes";
    }
}

TEST_F(HttpServiceTest, FileAnswersWholeStreamedAndMissing) {
    struct Case {
        const char *path;
        std::string *file;
    };
    for (bool tls : {false, true}) {
        TestClient c;
        ASSERT_TRUE(c.connect(port(tls), tls, "", "127.0.0.28"));
        for (Case k : {Case{"/file/small", &smallFile}, Case{"/file/big", &bigFile}}) {
            ASSERT_TRUE(c.write(TestClient::get(k.path)));
            Response r;
            ASSERT_TRUE(c.read(r)) << k.path;
            EXPECT_EQ(r.result_int(), 200);
            std::string expected = test::readFile(*k.file);
            EXPECT_EQ(r["Content-Length"], std::to_string(expected.size()));
            EXPECT_TRUE(r.body() == expected) << k.path << " tls " << tls;
        }
        ASSERT_TRUE(c.write(TestClient::get("/file/missing")));
        Response r;
        ASSERT_TRUE(c.read(r));
        EXPECT_EQ(r.result_int(), 404);
        EXPECT_EQ(r.reason(), "Not Found");
    }
}

TEST_F(HttpServiceTest, LargeAnswerFromMemoryArrivesWholeAndTheConnectionGoesOn) {
    for (bool tls : {false, true}) {
        TestClient c;
        ASSERT_TRUE(c.connect(port(tls), tls, "", "127.0.2.8"));
        ASSERT_TRUE(c.write(TestClient::get("/big") + TestClient::get("/now/after")));
        Response r;
        ASSERT_TRUE(c.read(r)) << "tls " << tls;
        EXPECT_TRUE(r.body() == pattern(3 * 1024 * 1024 + 7)) << "tls " << tls << ", " << r.body().size() << " bytes";
        ASSERT_TRUE(c.read(r)) << "tls " << tls;
        EXPECT_EQ(r.body(), "after");
    }
}

TEST_F(HttpServiceTest, PortTakenFailsAndTheOtherServerGoesOn) {
    ASSERT_EQ(stopServer(1), 1);
    EXPECT_EQ(httpService().httpRunning.load(), 0);
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor blocker(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        std::string error;
        EXPECT_EQ(startHttp(blocker.local_endpoint().port(), 1, error), 0);
        EXPECT_EQ(error.rfind("error http > ", 0), 0u) << error;
        EXPECT_EQ(error.back(), '>');
        EXPECT_EQ(httpService().httpRunning.load(), 0);
    }
    TestClient tlsClient;
    ASSERT_TRUE(tlsClient.connect(httpsPort, true));
    ASSERT_TRUE(tlsClient.write(TestClient::get(kHeart)));
    Response r;
    ASSERT_TRUE(tlsClient.read(r));
    expectHeartbeat(r);

    std::string error;
    ASSERT_EQ(startHttp(0, 1, error), 1);
    EXPECT_EQ(startHttp(0, 1, error), -1);
    httpPort = portOf(httpService().httpServer.get());
    TestClient c;
    ASSERT_TRUE(c.connect(httpPort, false));
    ASSERT_TRUE(c.write(TestClient::get(kHeart)));
    ASSERT_TRUE(c.read(r));
    expectHeartbeat(r);
}

// WebSocket: handshake then the echo of each frame.
struct WsFrame {
    bool final;
    std::uint8_t opcode;
    std::string payload;
};

std::optional<WsFrame> readFrame(TestClient &c) {
    auto two = c.readBytes(2);
    if (!two) return std::nullopt;
    std::string head = *two;
    std::size_t need = (head[1] & 0x7F) == 126 ? 2 : (head[1] & 0x7F) == 127 ? 8 : 0;
    if (need) {
        auto more = c.readBytes(need);
        if (!more) return std::nullopt;
        head += *more;
    }
    WsFrameHead h;
    std::size_t headLength = 0;
    if (readWsFrameHead(head, h, headLength) != WsHeadResult::Complete || h.masked) return std::nullopt;
    auto payload = c.readBytes(h.payloadLength);
    if (!payload) return std::nullopt;
    return WsFrame{h.final, h.opcode, *payload};
}

std::string wsHandshake(const std::string &key) {
    std::string text = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                       "Sec-WebSocket-Version: 13\r\n";
    if (!key.empty()) text += "Sec-WebSocket-Key: " + key + "\r\n";
    return text + "\r\n";
}

TEST_F(HttpServiceTest, WebSocketEchoesEachFrameOnBothServers) {
    const std::array<std::uint8_t, 4> mask{9, 8, 7, 6};
    for (bool tls : {false, true}) {
        TestClient c;
        ASSERT_TRUE(c.connect(port(tls), tls));
        ASSERT_TRUE(c.write(wsHandshake("dGhlIHNhbXBsZSBub25jZQ==")));
        Response r;
        ASSERT_TRUE(c.read(r));
        EXPECT_EQ(r.result_int(), 101);
        EXPECT_EQ(r["Sec-WebSocket-Accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        EXPECT_EQ(r["Upgrade"], "WebSocket");

        struct Case {
            bool final;
            std::uint8_t opcode;
            std::string payload;
        };
        std::string big(60000, 'b');  // below max_body_bytes
        for (const Case &k : {Case{true, 1, "hello"}, Case{true, 2, std::string("\0\1\2", 3)}, Case{true, 9, "ping!"},
                              Case{false, 1, "Hel"}, Case{true, 0, "lo"}, Case{true, 2, big}, Case{true, 1, ""}}) {
            ASSERT_TRUE(c.write(encodeWsFrame(k.final, 0, k.opcode, k.payload, mask)));
            auto echo = readFrame(c);
            ASSERT_TRUE(echo) << int(k.opcode) << " tls " << tls;
            EXPECT_EQ(echo->final, k.final);
            EXPECT_EQ(echo->opcode, k.opcode);  // a ping comes back as a ping
            EXPECT_TRUE(echo->payload == k.payload) << int(k.opcode);
        }
        ASSERT_TRUE(c.write(encodeWsFrame(true, 0, 8, "", mask)));
        EXPECT_TRUE(c.closedByPeer());  // and no close frame in return
    }
}

TEST_F(HttpServiceTest, WebSocketWithoutKeyIsRefused) {
    TestClient c;
    ASSERT_TRUE(c.connect(httpPort, false));
    ASSERT_TRUE(c.write(wsHandshake("")));
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(HttpServiceTest, WebSocketFrameAboveTheLimitCloses) {
    TestClient c;
    ASSERT_TRUE(c.connect(httpPort, false));
    ASSERT_TRUE(c.write(wsHandshake("dGhlIHNhbXBsZSBub25jZQ==")));
    Response r;
    ASSERT_TRUE(c.read(r));
    // Only the head is sent: a frame announcing more than max_body_bytes.
    std::string frame = encodeWsFrame(true, 0, 2, std::string(65537, 'z'), std::array<std::uint8_t, 4>{1, 2, 3, 4});
    ASSERT_TRUE(c.write(frame.substr(0, 14)));
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(HttpServiceTest, RealWebSocketClientCompletesAnEcho) {
    if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) GTEST_SKIP() << "python3-websockets missing";
    std::string script = std::string(RAVEN_TEST_SOURCE_DIR) + "/tests/host/http/ws_echo_client.py";
    std::string command = "/usr/bin/python3 " + script + " ws://127.0.0.1:" + std::to_string(httpPort) + "/ws";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(HttpServiceTest, ConcurrentLoadOnBothServers) {
    constexpr int kThreads = 6, kConnections = 3, kRequests = 40;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            bool tls = t % 3 == 2;
            for (int k = 0; k < kConnections; ++k) {
                TestClient c;
                if (!c.connect(port(tls), tls)) return;
                for (int i = 0; i < kRequests; ++i) {
                    Response r;
                    std::string body = "t" + std::to_string(t) + "k" + std::to_string(k) + "i" + std::to_string(i);
                    bool beat = i % 2 == 0;
                    if (!c.write(beat ? TestClient::get(kHeart) : TestClient::post(kHeart, body)) || !c.read(r))
                        return;
                    if (r.body() == (beat ? kHeartBody : body)) ++good;
                }
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(good.load(), kThreads * kConnections * kRequests);
}

}  // namespace
}  // namespace raven
