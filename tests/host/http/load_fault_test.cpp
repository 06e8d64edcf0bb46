// The built ravenhost under load and faults on loopback, with the Example
// plug-in answering POST /example/echo: thousands of keep-alive connections at
// once, clients dribbling a byte at a time, clients resetting in the middle of
// a request. Every test ends with the host still serving, its descriptors back
// to what it held at rest, and a clean exit (a leak or any sanitizer report
// makes the exit code non-zero or shows in its output).
#include "tests/support/dev_certs.h"
#include "tests/support/free_port.h"
#include "tests/support/host_process.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace raven {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::Answer;
using test::freePort;
using test::Socket;

const std::string kHeart = "/api/this/heart";
const std::string kHeartBody("1\0", 2);
const std::string kEcho = "/example/echo";

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Raises this process's soft limit on open files for one test and puts it
// back; the hard limit too when it is below `needed` and the process may
// raise it (as root, as in CI).
class OpenFileLimit {
public:
    explicit OpenFileLimit(rlim_t needed = 0) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < needed) {
            raised.rlim_max = needed;
            if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) raised.rlim_max = saved_.rlim_max;
        }
        raised.rlim_cur = raised.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    OpenFileLimit(const OpenFileLimit &) = delete;
    OpenFileLimit &operator=(const OpenFileLimit &) = delete;
    static rlim_t hard() {
        rlimit l{};
        ::getrlimit(RLIMIT_NOFILE, &l);
        return l.rlim_max;
    }

private:
    rlimit saved_{};
};

class LoadFaultTest : public ::testing::Test {
protected:
    // The host with Example loaded; sysLines are added to the sys section.
    void startHost(const std::string &sysLines, rlim_t openFilesSoft = 0) {
        namespace fs = std::filesystem;
        fs::create_directories(dir_.file("plugins"));
        fs::create_directories(dir_.file("log"));
        fs::copy_file(EXAMPLE_PLUGIN, dir_.file("plugins/Example.so"), fs::copy_options::overwrite_existing);
        ASSERT_TRUE(test::provideDevCertificates(dir_.path()));
        // A port found free may be taken before the host binds it: then again on others.
        for (int attempt = 0; attempt < 3; ++attempt) {
            httpPort_ = freePort();
            httpsPort_ = freePort();
            test::writeFile(dir_.file("config.ini"),
                            "[sys]\r\nport_http=" + std::to_string(httpPort_) + "\r\nport_https=" +
                                std::to_string(httpsPort_) +
                                "\r\nbind_ip=127.0.0.1\r\npublicIp_url=\r\nprotectOneMax=10000000\r\n" + sysLines +
                                "[plugOn]\r\nExample=1\r\n");
            const std::string output = dir_.file("log/console-out-" + std::to_string(attempt) + ".txt");
            host_.reset();
            host_ = std::make_unique<test::LoggedProcess>(
                std::vector<std::string>{RAVENHOST_PATH, "--run-dir", dir_.path(), "--console", "plain"}, output,
                openFilesSoft);
            ASSERT_TRUE(host_->waitForOutput("heart pack url")) << tail();
            if (host_->output().find("start fail") == std::string::npos) break;
        }
        ASSERT_NE(host_->output().find("[server/http] start success"), std::string::npos) << tail();
        ASSERT_NE(host_->output().find("[server/https] start success"), std::string::npos) << tail();
        // At rest: after a first answer, once the count stays the same.
        ASSERT_TRUE(heartbeat());
        ASSERT_TRUE(echo("warm-up"));
        int previous = -1;
        for (int i = 0; i < 50 && (rest_ = host_->openDescriptors()) != previous; ++i) {
            previous = rest_;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_GT(rest_, 0);
    }

    void TearDown() override {
        if (!host_) return;
        ASSERT_TRUE(host_->running()) << "the host ended during the test:\n" << tail();
        host_->signal(SIGTERM);
        EXPECT_EQ(host_->waitExit(), 0) << tail();  // LeakSanitizer makes it 23
        const std::string out = host_->output();
        for (const char *report : {"Sanitizer", "runtime error", "crash report"})
            EXPECT_EQ(out.find(report), std::string::npos) << report << "\n" << tail();
    }

    std::string tail() const {
        if (!host_) return {};
        std::string out = host_->output();
        return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
    }

    // One request on a new connection; true when its answer is the expected one.
    bool ask(const std::string &request, const std::string &expectedBody) const {
        Socket s = test::connectLoopback(httpPort_);
        std::string buffer;
        if (!s.valid() || !test::sendAll(s.fd(), request)) return false;
        auto a = test::readAnswer(s.fd(), buffer);
        return a && a->status == 200 && a->body == expectedBody;
    }
    bool heartbeat() const { return ask(test::getRequest(kHeart), kHeartBody); }
    bool echo(const std::string &body) const { return ask(test::postRequest(kEcho, body), body); }

    // True once the host holds no more descriptors than at rest: every
    // connection it was given has been released.
    // At least `above` connections past rest are open in the host.
    bool descriptorsReach(int above, std::chrono::seconds limit = 20s) const {
        auto deadline = Clock::now() + limit;
        while (host_->openDescriptors() < rest_ + above) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    bool descriptorsBackToRest(std::chrono::seconds limit = 60s) const {
        auto deadline = Clock::now() + limit;
        while (host_->openDescriptors() > rest_) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    // Normal traffic on its own thread until stop(): a heartbeat and an echo on
    // each new connection. Counts what was asked and what came back right.
    class Traffic {
    public:
        explicit Traffic(const LoadFaultTest &test, std::function<bool()> counted = [] { return true; })
            : thread_([this, &test, counted] {
                  for (int i = 0; !stop_.load(); ++i) {
                      std::string body = "normal " + std::to_string(i);
                      Socket s = test::connectLoopback(test.httpPort_);
                      std::string buffer;
                      bool ok = s.valid() && test::sendAll(s.fd(), test::getRequest(kHeart));
                      auto beat = ok ? test::readAnswer(s.fd(), buffer) : std::nullopt;
                      ok = ok && beat && beat->body == kHeartBody && test::sendAll(s.fd(), test::postRequest(kEcho, body));
                      auto back = ok ? test::readAnswer(s.fd(), buffer) : std::nullopt;
                      ok = ok && back && back->status == 200 && back->body == body;
                      ++asked_;
                      if (ok) ++good_;
                      if (ok && counted()) ++counted_;
                  }
              }) {}
        ~Traffic() { stop(); }
        void stop() {
            stop_ = true;
            if (thread_.joinable()) thread_.join();
        }
        int asked() const { return asked_.load(); }
        int good() const { return good_.load(); }
        // Good rounds that ended while `counted` said yes.
        int counted() const { return counted_.load(); }

    private:
        std::atomic<bool> stop_{false};
        std::atomic<int> asked_{0}, good_{0}, counted_{0};
        std::thread thread_;  // last: starts once the counters exist
    };

    test::TempDir dir_;
    std::uint16_t httpPort_ = 0;
    std::uint16_t httpsPort_ = 0;
    std::unique_ptr<test::LoggedProcess> host_;
    int rest_ = 0;  // the host's open descriptors at rest
};

// The host lifts its soft limit on open files to the hard one by itself.
TEST_F(LoadFaultTest, HostRaisesItsOpenFileLimit) {
    if (OpenFileLimit::hard() <= 256) GTEST_SKIP() << "hard limit on open files is only " << OpenFileLimit::hard();
    startHost("", 256);
    auto [soft, hard] = host_->openFileLimits();
    ASSERT_FALSE(hard.empty());
    EXPECT_EQ(soft, hard);
}

// Waits for one answer on each of `held` and checks it against `expected`.
// Returns how many were right.
int collectAnswers(std::vector<std::pair<Socket, std::string>> &held, const std::function<std::string(int)> &expected,
                   std::vector<std::string> &problems) {
    Socket poller(::epoll_create1(EPOLL_CLOEXEC));
    for (std::size_t i = 0; i < held.size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(poller.fd(), EPOLL_CTL_ADD, held[i].first.fd(), &e);
    }
    int good = 0;
    std::size_t pending = held.size();
    auto deadline = Clock::now() + 120s;
    epoll_event events[256];
    while (pending > 0 && Clock::now() < deadline) {
        int n = ::epoll_wait(poller.fd(), events, 256, 1000);
        for (int k = 0; k < n; ++k) {
            int i = static_cast<int>(events[k].data.u32);
            auto &[socket, in] = held[static_cast<std::size_t>(i)];
            char chunk[4096];
            ssize_t got = ::recv(socket.fd(), chunk, sizeof chunk, 0);
            std::optional<Answer> a;
            if (got > 0) {
                in.append(chunk, static_cast<std::size_t>(got));
                a = test::takeAnswer(in);
                if (!a) continue;
                if (a->status == 200 && a->body == expected(i) && in.empty())
                    ++good;
                else if (problems.size() < 10)
                    problems.push_back("connection " + std::to_string(i) + ": " + std::to_string(a->status) + " " + a->body);
            } else if (problems.size() < 10) {
                problems.push_back("connection " + std::to_string(i) + " closed: " +
                                   (got == 0 ? "by the host" : std::strerror(errno)));
            }
            ::epoll_ctl(poller.fd(), EPOLL_CTL_DEL, socket.fd(), nullptr);
            --pending;
        }
    }
    if (pending > 0) problems.push_back(std::to_string(pending) + " without an answer");
    return good;
}

TEST_F(LoadFaultTest, FiveThousandKeepAliveConnectionsAtOnce) {
    constexpr int kConnections = 5000;
    constexpr rlim_t kNeeded = kConnections + 512;  // and what the test and the host hold besides
    OpenFileLimit raised(kNeeded);
    // Only where even the raise was refused (neither root nor CAP_SYS_RESOURCE).
    if (OpenFileLimit::hard() < kNeeded)
        GTEST_SKIP() << "hard limit on open files is " << OpenFileLimit::hard() << " and may not be raised; "
                     << kConnections << " connections need " << kNeeded
                     << " (raise it with ulimit -Hn, or run as root with CAP_SYS_RESOURCE)";
    // Started with the usual 1024: the host must lift its own limit to hold them.
    startHost("max_connections_per_ip=0\r\n", 1024);  // every client here is 127.0.0.1

    auto started = Clock::now();
    std::vector<std::pair<Socket, std::string>> held(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        held[static_cast<std::size_t>(i)].first = test::connectLoopback(httpPort_);
        ASSERT_TRUE(held[static_cast<std::size_t>(i)].first.valid()) << "connection " << i << ": " << std::strerror(errno);
    }
    std::printf("%d connections opened in %.1f s\n", kConnections, secondsSince(started));

    // Two rounds on every connection: even ones beat, odd ones get their own echo.
    for (int round = 0; round < 2; ++round) {
        auto body = [round](int i) { return "connection " + std::to_string(i) + " round " + std::to_string(round); };
        auto request = [&](int i) { return i % 2 ? test::postRequest(kEcho, body(i)) : test::getRequest(kHeart); };
        auto expected = [&](int i) { return i % 2 ? body(i) : kHeartBody; };
        started = Clock::now();
        for (int i = 0; i < kConnections; ++i)
            ASSERT_TRUE(test::sendAll(held[static_cast<std::size_t>(i)].first.fd(), request(i))) << i;
        std::vector<std::string> problems;
        EXPECT_EQ(collectAnswers(held, expected, problems), kConnections) << ::testing::PrintToString(problems);
        std::printf("round %d: %d answers in %.1f s\n", round, kConnections, secondsSince(started));
        // All of them held at once by the host.
        EXPECT_GE(host_->openDescriptors(), rest_ + kConnections);
    }
    RecordProperty("connections_held", kConnections);

    // A newcomer is still served while all of them are open.
    EXPECT_TRUE(heartbeat());
    EXPECT_TRUE(echo("newcomer"));
    held.clear();
    EXPECT_TRUE(descriptorsBackToRest()) << host_->openDescriptors() << " open, " << rest_ << " at rest";
}

// Clients that send a byte at a time, or nothing, are ended by the header,
// body and keep-alive time-outs (never before them), while others are served
// from the start: silent in a TLS handshake or on an open WebSocket too.
// http_service_test shows one slow client; here there are hundreds at once,
// and a slow but complete request is not cut.
TEST_F(LoadFaultTest, HundredsOfSlowClientsAreCutOffAtTheirTimeOuts) {
    startHost("header_timeout_seconds=3\r\nbody_timeout_seconds=3\r\nkeepalive_timeout_seconds=5\r\n");
    // Where the limit starts counting: the accept (taken before the connect),
    // the request sent at once, the last byte.
    enum class From { Connect, AtOnce, LastByte };
    struct Kind {
        const char *name;
        int count;
        std::string atOnce;   // sent right after connecting
        std::string dribble;  // then one byte at a time
        std::chrono::milliseconds every;
        int limitSeconds;
        From from;
        int answered;  // the status of the answer that comes before the cut (200: the heartbeat's), 0: none
        bool tls = false;
    };
    // A TLS record announcing a 512-byte ClientHello, and the first bytes of it.
    const std::string halfClientHello = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) +
                                        std::string(32, '\x5a');
    const Kind kinds[] = {
        {"head", 100, "", "POST " + kEcho + " HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(5000, 'a'), 100ms, 3,
         From::Connect, 0},
        {"body", 100, "POST " + kEcho + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
         std::string(100000, 'b'), 100ms, 3, From::AtOnce, 0},
        {"silent", 20, "", "", 0ms, 3, From::Connect, 0},
        {"silent after an answer", 20, test::getRequest(kHeart), "", 0ms, 5, From::LastByte, 200},
        {"slow but whole", 20, "", test::getRequest(kHeart), 20ms, 5, From::LastByte, 200},
        // The handshake is part of the first head: counted from the accept.
        {"TLS, silent", 20, "", "", 0ms, 3, From::Connect, 0, true},
        {"TLS, half a ClientHello", 20, halfClientHello, "", 0ms, 3, From::Connect, 0, true},
        {"WebSocket, idle", 20,
         "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         "", 0ms, 5, From::LastByte, 101},
    };
    struct Slow {
        const Kind *kind = nullptr;
        Socket socket;
        std::size_t sent = 0;
        Clock::time_point connect, atOnce, lastByte, nextByte, cutAt;
        bool cut = false;
        std::string in;
        std::optional<Answer> answer;
    };
    std::vector<Slow> slow;
    for (const Kind &k : kinds)
        for (int i = 0; i < k.count; ++i) {
            // Every time is taken before the step it stands for: the host
            // cannot start counting earlier.
            Slow s;
            s.kind = &k;
            s.connect = s.atOnce = s.lastByte = Clock::now();
            s.socket = test::connectLoopback(k.tls ? httpsPort_ : httpPort_);
            ASSERT_TRUE(s.socket.valid()) << k.name;
            s.nextByte = Clock::now();
            if (!k.atOnce.empty()) {
                s.atOnce = s.lastByte = Clock::now();
                ASSERT_TRUE(test::sendAll(s.socket.fd(), k.atOnce));
            }
            slow.push_back(std::move(s));
        }

    std::atomic<bool> noneCutYet{true};
    Traffic traffic(*this, [&] { return noneCutYet.load(); });
    std::size_t uncut = slow.size();
    auto budget = Clock::now() + 40s;  // far below the 60 s that would end them without the time-outs
    while (uncut > 0 && Clock::now() < budget) {
        std::vector<pollfd> watch;
        std::vector<Slow *> of;
        for (Slow &s : slow) {
            if (s.cut) continue;
            auto now = Clock::now();
            if (s.sent < s.kind->dribble.size() && now >= s.nextByte) {
                ssize_t n = ::send(s.socket.fd(), s.kind->dribble.data() + s.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n == 1) {
                    ++s.sent;
                    s.lastByte = now;
                    s.nextByte = now + s.kind->every;
                } else if (n < 0 && errno != EAGAIN) {
                    s.cut = true;
                    s.cutAt = now;
                    --uncut;
                    noneCutYet = false;
                    continue;
                }
            }
            watch.push_back({s.socket.fd(), POLLIN, 0});
            of.push_back(&s);
        }
        if (::poll(watch.data(), watch.size(), 10) <= 0) continue;
        for (std::size_t i = 0; i < watch.size(); ++i) {
            if (!watch[i].revents) continue;
            Slow &s = *of[i];
            char chunk[4096];
            ssize_t n = ::recv(s.socket.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                s.in.append(chunk, static_cast<std::size_t>(n));
                if (!s.answer) s.answer = test::takeAnswer(s.in);
            } else if (n == 0 || errno != EAGAIN) {
                s.cut = true;
                s.cutAt = Clock::now();
                --uncut;
                noneCutYet = false;
            }
        }
    }
    traffic.stop();

    for (const Kind &k : kinds) {
        int cut = 0, answered = 0, early = 0;
        double first = 1e9, last = 0;
        for (const Slow &s : slow) {
            if (s.kind != &k || !s.cut) continue;
            ++cut;
            Clock::time_point since = k.from == From::Connect ? s.connect : k.from == From::AtOnce ? s.atOnce : s.lastByte;
            double after = std::chrono::duration<double>(s.cutAt - since).count();
            first = std::min(first, after);
            last = std::max(last, after);
            // The host starts counting when the byte arrives, after it was sent.
            if (after < k.limitSeconds - 0.05) ++early;
            if (s.answer && s.answer->status == k.answered && (k.answered != 200 || s.answer->body == kHeartBody))
                ++answered;
        }
        std::printf("%-24s %3d of %3d cut, %.2f..%.2f s after the limit started (limit %d s)\n", k.name, cut, k.count,
                    first, last, k.limitSeconds);
        EXPECT_EQ(cut, k.count) << k.name;
        EXPECT_EQ(early, 0) << k.name;
        EXPECT_EQ(answered, k.answered ? k.count : 0) << k.name;
        if (!k.answered) {
            EXPECT_TRUE(std::none_of(slow.begin(), slow.end(), [&](const Slow &s) { return s.kind == &k && s.answer; }))
                << k.name;
        }
    }
    std::printf("normal rounds: %d asked, %d right, %d before the first cut\n", traffic.asked(), traffic.good(),
                traffic.counted());
    EXPECT_EQ(traffic.good(), traffic.asked());
    // A host starved by the slow ones would serve nobody until they are cut.
    EXPECT_GE(traffic.counted(), 10);
    slow.clear();
    EXPECT_TRUE(descriptorsBackToRest()) << host_->openDescriptors() << " open, " << rest_ << " at rest";
    EXPECT_TRUE(heartbeat());
}

// Clients that reset (RST) in the middle of a request, of an answer, of a TLS
// handshake or of a WebSocket frame, many times and from several threads,
// while normal clients are served.
TEST_F(LoadFaultTest, ClientsResettingMidRequestLeaveTheHostServing) {
    startHost("");
    const std::string bigBody(512 * 1024, 'e');
    struct Kind {
        const char *name;
        std::function<bool(Socket &)> before;  // what happens before the reset; false on a failure
        int receiveBuffer = 0;
        bool tls = false;
    };
    auto sends = [](std::string bytes) { return [bytes](Socket &s) { return test::sendAll(s.fd(), bytes); }; };
    const Kind kinds[] = {
        {"mid head", sends("POST " + kEcho + " HTTP/1.1\r\nHost: x\r\nContent-Le")},
        {"mid body", sends("POST " + kEcho + " HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" +
                           std::string(30000, 'b'))},
        {"mid chunk", sends("POST " + kEcho + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" +
                            std::string(10000, 'c'))},
        // A small window keeps the host writing the answer when the reset comes.
        {"answer in flight",
         [&](Socket &s) {
             std::string in;
             if (!test::sendAll(s.fd(), test::postRequest(kEcho, bigBody))) return false;
             pollfd p{s.fd(), POLLIN, 0};
             char chunk[1024];
             return ::poll(&p, 1, 20000) == 1 && ::recv(s.fd(), chunk, sizeof chunk, 0) > 0;
         },
         4096},
        // A ClientHello record announced whole, cut after its first bytes.
        {"mid TLS handshake", sends(std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11) + std::string(20, 'r')),
         0, true},
        {"mid WebSocket frame",
         [](Socket &s) {
             std::string buffer;
             if (!test::sendAll(s.fd(), "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"))
                 return false;
             auto upgraded = test::readAnswer(s.fd(), buffer);
             // Masked binary frame of 1000 bytes; ten of them sent.
             return upgraded && upgraded->status == 101 &&
                    test::sendAll(s.fd(), std::string("\x82\xfe\x03\xe8\x01\x02\x03\x04", 8) + std::string(10, 'w'));
         }},
    };

    constexpr int kThreads = 2, kRounds = 250;
    std::atomic<int> failures{0};
    Traffic traffic(*this);
    std::vector<std::thread> resetters;
    for (int t = 0; t < kThreads; ++t)
        resetters.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round)
                for (const Kind &k : kinds) {
                    Socket s = test::connectLoopback(k.tls ? httpsPort_ : httpPort_, k.receiveBuffer);
                    if (!s.valid() || !k.before(s)) {
                        if (failures++ < 5) std::printf("%s failed before its reset\n", k.name);
                    }
                    s.reset();
                }
        });
    for (auto &t : resetters) t.join();
    traffic.stop();
    const int resets = kThreads * kRounds * static_cast<int>(std::size(kinds));
    std::printf("%d resets; normal rounds: %d asked, %d right\n", resets, traffic.asked(), traffic.good());
    RecordProperty("resets", resets);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(traffic.asked(), 0);
    EXPECT_EQ(traffic.good(), traffic.asked());
    // Every reset is seen at once, whatever its connection was waiting for.
    EXPECT_TRUE(descriptorsBackToRest(2s)) << host_->openDescriptors() << " open, " << rest_ << " at rest";
    EXPECT_TRUE(heartbeat());
    EXPECT_TRUE(echo("after the resets"));
}

// Sockets on `port` in CLOSE-WAIT: the client closed, the host has not.
int closeWaitOn(std::uint16_t port) {
    int n = 0;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(test::readFile(table));
        std::string line;
        std::getline(lines, line);  // the column names
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            std::size_t colon = local.rfind(':');
            if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "08")
                ++n;
        }
    }
    return n;
}

// A TLS client on a blocking socket, for writing records piece by piece.
class TlsClient {
public:
    explicit TlsClient(int fd) : ctx_(SSL_CTX_new(TLS_client_method())) {
        if (!ctx_) return;
        ssl_ = SSL_new(ctx_);
        if (ssl_ && SSL_set_fd(ssl_, fd) == 1 && SSL_connect(ssl_) == 1) ok_ = true;
    }
    ~TlsClient() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;
    bool ok() const { return ok_; }
    bool write(std::string_view bytes) {
        return ok_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }

private:
    SSL_CTX *ctx_;
    SSL *ssl_ = nullptr;
    bool ok_ = false;
};

// Clients that send a request, or a request and a half, in random pieces and
// then go away, with a close or a reset, on both ports: the host closes its
// side at once, whatever the connection was waiting for (the rest of a head,
// a plug-in's answer, a held request, the rest of a WebSocket frame).
TEST_F(LoadFaultTest, ClientsThatGoAwayAreNeverLeftInCloseWait) {
    startHost("");
    const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    // Masked frames: "hello" as text, an empty close, and a text frame of 5 cut after 3.
    const std::string hello("\x81\x85\x01\x02\x03\x04" "\x69\x67\x6f\x68\x6e", 11);
    const std::string closeFrame("\x88\x80\x01\x02\x03\x04", 6);
    const std::string cutFrame("\x81\x85" "ab\x80" "abcd", 9);
    const std::string payloads[] = {
        "POST " + kEcho + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n0\r\nTrailer: x\r\n\r\n"
            "POST " + kEcho + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n",
        "POST " + kEcho + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /example/hellFo HTTP/1.1\r\n\r\n",
        "GET /example/hellFo HTTP/1.1\r\nHost: x\r\n\r\n",  // no answer comes: the host waits for a late one
        "POST " + kEcho + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nhalf",
        upgrade + hello + closeFrame,
        upgrade + cutFrame,
    };
    std::mt19937 random(27);
    int clients = 0;
    for (bool tls : {false, true})
        for (bool reset : {false, true})
            for (const std::string &payload : payloads)
                for (int split = 0; split < 4; ++split) {
                    Socket s = test::connectLoopback(tls ? httpsPort_ : httpPort_);
                    ASSERT_TRUE(s.valid());
                    std::optional<TlsClient> secure;
                    if (tls) {
                        secure.emplace(s.fd());
                        ASSERT_TRUE(secure->ok());
                    }
                    // Up to three cuts, each piece in a write of its own.
                    std::vector<std::size_t> cuts = {0, payload.size()};
                    for (int c = 0; c < split; ++c) cuts.push_back(random() % payload.size());
                    std::sort(cuts.begin(), cuts.end());
                    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
                        std::string_view piece = std::string_view(payload).substr(cuts[i], cuts[i + 1] - cuts[i]);
                        if (piece.empty()) continue;
                        ASSERT_TRUE(tls ? secure->write(piece) : test::sendAll(s.fd(), piece));
                        std::this_thread::sleep_for(2ms);
                    }
                    if (reset)
                        s.reset();
                    else
                        s.close();
                    ++clients;
                }
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(closeWaitOn(httpPort_), 0) << "of " << clients << " clients";
    EXPECT_EQ(closeWaitOn(httpsPort_), 0) << "of " << clients << " clients";
    EXPECT_TRUE(descriptorsBackToRest(1s)) << host_->openDescriptors() << " open, " << rest_ << " at rest";
    EXPECT_TRUE(echo("after the clients went"));
}

// CPU seconds the process has used so far.
double cpuSeconds(pid_t pid) {
    std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Out of descriptors: the connections it has go on being served, the host
// does not spin on the accepts it cannot take, and the clients waiting in the
// backlog are taken once descriptors are free again.
TEST_F(LoadFaultTest, OutOfDescriptorsTheHostWaitsAndGoesOn) {
#ifdef RAVEN_HOST_HAS_UBSAN
    // UBSan's vptr check probes memory through a pipe: in a process without a
    // free descriptor it reports a valid object as a bad one.
    GTEST_SKIP() << "needs a host built without UBSan (make tsan runs it)";
#endif
    startHost("");
    constexpr int kRoom = 8, kClients = 30;
    // Only the soft limit: raising a hard one again needs a privilege.
    rlimit previous{};
    ASSERT_EQ(::prlimit(host_->pid(), RLIMIT_NOFILE, nullptr, &previous), 0) << std::strerror(errno);
    rlimit tight{static_cast<rlim_t>(rest_ + kRoom), previous.rlim_max};
    ASSERT_EQ(::prlimit(host_->pid(), RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);
    std::vector<Socket> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(test::connectLoopback(httpPort_));  // the kernel completes them all
        ASSERT_TRUE(clients.back().valid());
    }
    // The first ones were taken and are served.
    std::string buffer;
    ASSERT_TRUE(test::sendAll(clients[0].fd(), test::getRequest(kHeart)));
    auto first = test::readAnswer(clients[0].fd(), buffer);
    EXPECT_TRUE(first && first->body == kHeartBody);
    ASSERT_TRUE(host_->running()) << tail();

    double before = cpuSeconds(host_->pid());
    std::this_thread::sleep_for(3s);
    double used = cpuSeconds(host_->pid()) - before;
    std::printf("CPU used in 3 s out of descriptors: %.2f s\n", used);
    EXPECT_LT(used, 1.5) << "the accept loop spins while accept fails";

    // Room again as the first ones leave: the next in the backlog is taken
    // and served; with the limit back, the last one too.
    for (int i = 0; i < kRoom; ++i) clients[static_cast<std::size_t>(i)].close();
    for (Socket *c : {&clients[kRoom], &clients.back()}) {
        buffer.clear();
        ASSERT_TRUE(test::sendAll(c->fd(), test::getRequest(kHeart)));
        auto later = test::readAnswer(c->fd(), buffer);
        EXPECT_TRUE(later && later->body == kHeartBody) << (c == &clients.back() ? "last" : "next");
        ASSERT_EQ(::prlimit(host_->pid(), RLIMIT_NOFILE, &previous, nullptr), 0) << std::strerror(errno);
    }
    clients.clear();
    EXPECT_TRUE(descriptorsBackToRest()) << host_->openDescriptors() << " open, " << rest_ << " at rest";
}

// A client that asks for a large answer and never reads it: the keep-alive
// time-out must end the connection even though the answer is still unsent.
TEST_F(LoadFaultTest, ReaderThatNeverReadsIsCutOff) {
    startHost("keepalive_timeout_seconds=3\r\n");
    // More than the host's send buffer and this socket's window hold together.
    const std::string body(16 * 1024 * 1024, 'r');
    Socket stalled = test::connectLoopback(httpPort_, 4096);
    ASSERT_TRUE(stalled.valid());
    ASSERT_TRUE(test::sendAll(stalled.fd(), test::postRequest(kEcho, body)));
    auto sent = Clock::now();
    EXPECT_TRUE(descriptorsBackToRest(40s)) << host_->openDescriptors() << " open, " << rest_ << " at rest after "
                                             << secondsSince(sent) << " s";
    // What is read now ends before the whole answer.
    timeval wait{10, 0};
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::size_t got = 0;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(stalled.fd(), chunk, sizeof chunk, 0)) > 0;) got += static_cast<std::size_t>(n);
    EXPECT_LT(got, body.size());
    EXPECT_TRUE(heartbeat());
}

// One address may hold only so many connections: past that, a new one is
// closed at once, unanswered, while other addresses are served; silent ones
// end at the head time-out, counted from the accept, and free their places.
TEST_F(LoadFaultTest, OneAddressHoldsAtMostItsShareOfConnections) {
    startHost("max_connections_per_ip=20\r\nheader_timeout_seconds=3\r\n");
    std::vector<Socket> silent;
    auto opened = Clock::now();
    for (int i = 0; i < 20; ++i) silent.push_back(test::connectLoopback(httpPort_));
    // Two engine threads accept side by side: the 21st must come after the
    // 20 are taken, or it may be counted before the last of them.
    ASSERT_TRUE(descriptorsReach(20));
    // The 21st from 127.0.0.1 ends without an answer; 127.0.0.2 is served.
    Socket extra = test::connectLoopback(httpPort_);
    ASSERT_TRUE(extra.valid());
    std::string buffer;
    EXPECT_TRUE(test::sendAll(extra.fd(), test::getRequest(kHeart)));
    EXPECT_FALSE(test::readAnswer(extra.fd(), buffer, 10s));
    Socket other = test::connectLoopback(httpPort_, 0, "127.0.0.2");
    ASSERT_TRUE(other.valid());
    ASSERT_TRUE(test::sendAll(other.fd(), test::getRequest(kHeart)));
    auto beat = test::readAnswer(other.fd(), buffer);
    EXPECT_TRUE(beat && beat->body == kHeartBody);
    // Silent since the accept: cut at the head time-out, not the keep-alive one.
    for (Socket &s : silent) {
        char byte;
        pollfd p{s.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 20000), 1);
        EXPECT_EQ(::recv(s.fd(), &byte, 1, 0), 0);
    }
    EXPECT_GE(secondsSince(opened), 3.0);
    EXPECT_LT(secondsSince(opened), 20.0);
    EXPECT_TRUE(heartbeat());  // 127.0.0.1 has its places back
}

// A client that sends and sends but never reads its answers (pipelined
// echoes, or WebSocket frames echoed back): the host stops reading from it
// once about 8 MiB of answers wait, so what it can push in stays bounded, and
// the keep-alive time-out cuts it when nothing moves; others go on meanwhile.
TEST_F(LoadFaultTest, FloodThatNeverReadsIsBoundedAndCutOff) {
    startHost("keepalive_timeout_seconds=3\r\n");
    const std::string payload(10000, 'f');
    struct Case {
        const char *name;
        std::string opening;  // sent and answered first
        std::string unit;     // then this, again and again
    };
    const Case cases[] = {
        {"pipelined echoes", "", test::postRequest(kEcho, payload)},
        {"WebSocket frames",
         "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         std::string("\x82\xfe\x27\x10\x01\x02\x03\x04", 8) + payload},
    };
    constexpr std::size_t kBound = 48u << 20;  // 8 MiB of answers, the leftover and both sockets' buffers
    for (const Case &c : cases) {
        Socket s = test::connectLoopback(httpPort_, 4096);
        ASSERT_TRUE(s.valid()) << c.name;
        if (!c.opening.empty()) {
            std::string buffer;
            ASSERT_TRUE(test::sendAll(s.fd(), c.opening)) << c.name;
            auto opened = test::readAnswer(s.fd(), buffer);
            ASSERT_TRUE(opened && opened->status == 101) << c.name;
        }
        std::string batch;
        for (int i = 0; i < 16; ++i) batch += c.unit;
        ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
        std::size_t taken = 0, offset = 0;
        auto until = Clock::now() + 8s;
        while (Clock::now() < until && taken <= kBound) {
            ssize_t n = ::send(s.fd(), batch.data() + offset, batch.size() - offset, MSG_NOSIGNAL);
            if (n > 0) {
                taken += static_cast<std::size_t>(n);
                offset = (offset + static_cast<std::size_t>(n)) % batch.size();
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{s.fd(), POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                break;  // cut off
            }
        }
        std::printf("%s: the host took %.1f MiB\n", c.name, static_cast<double>(taken) / (1 << 20));
        EXPECT_LE(taken, kBound) << c.name << ": the host kept taking what it could not answer";
        EXPECT_TRUE(heartbeat()) << c.name;
        EXPECT_TRUE(descriptorsBackToRest(40s)) << c.name << ": " << host_->openDescriptors() << " open, " << rest_
                                                << " at rest";
    }
}

}  // namespace
}  // namespace raven
