// A slow upstream must not stop the host: while forty creates each wait two
// seconds on the public site, the heartbeat and another plug-in keep being
// answered, and a watchdog polling every second restarts nothing.
#include "tests/plugins/linkwisp/host_run_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_http.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace raven {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A public site that answers every request with 404 after `delay`, a thread
// per connection, so that waiting creates really wait side by side.
class SlowSite {
public:
    explicit SlowSite(std::chrono::milliseconds delay) : delay_(delay) {
        listen_ = test::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_.fd(), reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(listen_.fd(), 128) != 0 ||
            ::getsockname(listen_.fd(), reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            listen_.close();
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~SlowSite() {
        stop_ = true;
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (std::thread &t : workers_) t.join();
    }
    bool listening() const { return listen_.valid(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int served() const { return served_; }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listen_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd] { serve(test::Socket(fd)); });
        }
    }
    void serve(test::Socket s) {
        std::string in;
        char chunk[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            pollfd p{s.fd(), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            ssize_t n = ::recv(s.fd(), chunk, sizeof chunk, 0);
            if (n <= 0) return;
            in.append(chunk, static_cast<std::size_t>(n));
        }
        std::this_thread::sleep_for(delay_);
        test::sendAll(s.fd(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ++served_;
    }

    const std::chrono::milliseconds delay_;
    test::Socket listen_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread acceptor_;
    std::mutex mutex_;  // guards workers_
    std::vector<std::thread> workers_;
};

// Kills whatever runs this folder's host binary when the test ends: a host
// the watchdog started would outlive the test.
struct KillLeftHosts {
    std::string binary;
    ~KillLeftHosts() {
        for (const auto &entry : fs::directory_iterator("/proc")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "exe", ec) == binary && !ec)
                ::kill(static_cast<pid_t>(std::stol(entry.path().filename().string())), SIGKILL);
        }
    }
};

// One GET on a fresh connection: its answer's body, and how long it took.
std::pair<std::string, Clock::duration> timedGet(std::uint16_t port, const std::string &path) {
    auto start = Clock::now();
    test::Socket s = test::connectLoopback(port);
    std::string buffer;
    std::optional<test::Answer> a;
    if (s.valid() && test::sendAll(s.fd(), test::getRequest(path))) a = test::readAnswer(s.fd(), buffer, 10s);
    return {a ? a->body : std::string(), Clock::now() - start};
}

std::string create(std::uint16_t port, const std::string &path) {
    test::Socket s = test::connectLoopback(port);
    std::string buffer;
    std::string form = "param_url=" + path + "&param_password=key-" + path.substr(1) +
                       "&param_type=creat&param_authKey=op-code";
    if (!s.valid() || !test::sendAll(s.fd(), test::postRequest("/linkwisp/creat", form))) return {};
    auto a = test::readAnswer(s.fd(), buffer, 60s);
    return a ? a->body : std::string();
}

TEST(LinkwispSlowStore, OtherWorkGoesOnWhileCreatesWaitOnTheStore) {
    constexpr int kCreates = 40;
    SlowSite site(2000ms);
    ASSERT_TRUE(site.listening());
    test::LinkwispRunDir dir;
    // Protection off: every create comes from one address.
    ASSERT_TRUE(dir.stage("protectOneMax=0\r\nheartPack_url=/api/this/heart\r\n", "op-code"));
    const test::TempDir &run = dir.run;
    // The public pages (looked up by every create) are on the slow site; the
    // example plug-in is loaded beside Linkwisp.
    std::string pluginConfig = test::readFile(run.file("plugins/Linkwisp/config.ini"));
    pluginConfig.replace(pluginConfig.find("url_base=" + dir.store), 9 + dir.store.size(), "url_base=" + site.url());
    test::writeFile(run.file("plugins/Linkwisp/config.ini"), pluginConfig);
    fs::copy_file(EXAMPLE_PLUGIN, run.file("plugins/Example.so"));
    test::writeFile(run.file("config.ini"), test::readFile(run.file("config.ini")) + "Example=1\r\n");

    // The host as the watchdog knows it: this folder's binary, in a session of its own.
    fs::copy_file(RAVENHOST_PATH, run.file("ravenhost"));
    KillLeftHosts cleanup{run.file("ravenhost")};
    std::unique_ptr<test::ChildProcess> started = dir.startHost<test::ChildProcess>([&] {
        return std::make_unique<test::ChildProcess>(
            std::vector<std::string>{run.file("ravenhost"), "--run-dir", run.path(), "--console", "plain"}, true);
    });
    test::ChildProcess &host = *started;
    ASSERT_NE(host.output().find("heart pack url"), std::string::npos) << host.output();
    ASSERT_EQ(host.output().find("start fail"), std::string::npos) << host.output();
    test::ChildProcess watch({RAVENWATCH_PATH, "--run-dir", run.path(), "--interval", "1", "--console", "plain"});
    const auto port = static_cast<std::uint16_t>(std::stoi(dir.httpPort));
    ASSERT_EQ(timedGet(port, "/example/hello").first, "hello from Example");

    std::atomic<int> done{0};
    std::vector<std::string> pages(kCreates);
    std::vector<std::thread> creates;
    for (int i = 0; i < kCreates; ++i)
        creates.emplace_back([&, i] {
            pages[static_cast<std::size_t>(i)] = create(port, "/slow" + std::to_string(i));
            ++done;
        });

    // Probe while the creates wait, and on for the watchdog's three polls.
    auto slowest = Clock::duration::zero();
    int probes = 0;
    auto until = Clock::now() + 4s;
    while (done < kCreates || Clock::now() < until) {
        auto [heart, heartTime] = timedGet(port, "/api/this/heart");
        auto [hello, helloTime] = timedGet(port, "/example/hello");
        EXPECT_EQ(heart, std::string("1\0", 2));
        EXPECT_EQ(hello, "hello from Example");
        slowest = std::max({slowest, heartTime, helloTime});
        ++probes;
        std::this_thread::sleep_for(100ms);
    }
    for (std::thread &t : creates) t.join();
    auto slowestMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    std::cout << probes << " rounds of heartbeat and example GET beside " << kCreates
              << " waiting creates; the slowest answer took " << slowestMs << " ms\n";
    // A host stuck behind the site would take its two seconds.
    EXPECT_LT(slowestMs, 1000);
    EXPECT_GE(site.served(), kCreates);
    for (int i = 0; i < kCreates; ++i)
        EXPECT_NE(pages[static_cast<std::size_t>(i)].find("key-slow" + std::to_string(i)), std::string::npos) << i;

    // Nothing was restarted: the first host still runs, and the watchdog never
    // wrote its kill script nor started a host of its own.
    EXPECT_EQ(::waitpid(host.pid(), nullptr, WNOHANG), 0);
    EXPECT_FALSE(fs::exists(run.file("temp.sh")));
    EXPECT_FALSE(fs::exists(run.file("log/ravenhost-console.txt")));
    watch.signal(SIGTERM);
    watch.waitExit();
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitExit(), 0);
}

}  // namespace
}  // namespace raven
