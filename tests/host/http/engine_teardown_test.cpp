// The engine's edges in time: an exchange a plug-in thread still holds when
// its server is torn down, and a drain while every engine thread is stuck in
// a plug-in's call.
#include "host/http/exchange.h"
#include "host/http/socket_engine.h"
#include "tests/support/quiet_listener.h"
#include "tests/support/raw_http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace raven {
namespace {

using namespace std::chrono_literals;

// Keeps every request unanswered; `stuck` makes each a call that waits until
// released.
class HoldingListener : public test::QuietListener {
public:
    bool stuck = false;

    std::shared_ptr<Exchange> waitForExchange() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return exchange_ != nullptr; });
        return exchange_;
    }
    bool waitUntilStuck() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return inCall_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    int onMessageComplete(SocketEngine &, std::shared_ptr<Exchange> exchange) override {
        if (stuck) {
            runEngineCall([this, exchange] {
                std::unique_lock lock(mutex_);
                inCall_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
            });
            return 0;
        }
        std::lock_guard lock(mutex_);
        exchange_ = std::move(exchange);
        changed_.notify_all();
        return 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<Exchange> exchange_;
    bool inCall_ = false;
    bool released_ = false;
};

// A plain server of one worker with the listener, and a client of it.
struct Running {
    HoldingListener listener;
    std::unique_ptr<SocketEngine> server;
    bool started = false;

    explicit Running(const EngineLimits &limits, bool stuck = false) {
        listener.stuck = stuck;
        server = createHttpServer(listener, limits, 1);
        started = server->start("127.0.0.1", 0);
    }
    test::Socket connect() const {
        std::string address;
        std::uint16_t port = 0;
        server->listenAddress(address, port);
        return test::connectLoopback(port);
    }
};

TEST(EngineTeardown, LateAnswerAfterTheServerIsGoneReachesNothing) {
    EngineLimits limits;
    limits.drainSeconds = 0;
    Running running(limits);
    ASSERT_TRUE(running.started);
    auto &server = running.server;
    test::Socket client = running.connect();
    ASSERT_TRUE(test::sendAll(client.fd(), test::getRequest("/late")));
    std::shared_ptr<Exchange> held = running.listener.waitForExchange();
    ASSERT_TRUE(held);
    server->stop();
    server.reset();
    // What a plug-in's thread may still do with the exchange it holds.
    EXPECT_FALSE(held->isTls());
    EXPECT_EQ(held->answer(200, "OK", {}, "late"), Exchange::Outcome::NotWaiting);
    held.reset();
}

TEST(EngineTeardown, DrainEndsOnTimeWhileEveryThreadIsStuckInACall) {
    EngineLimits limits;
    limits.drainSeconds = 1;
    limits.maxThreads = 1;  // no thread to hand the worker on to
    Running running(limits, true);
    ASSERT_TRUE(running.started);
    auto &server = running.server;
    auto &listener = running.listener;
    test::Socket client = running.connect();
    ASSERT_TRUE(test::sendAll(client.fd(), test::getRequest("/stuck")));
    ASSERT_TRUE(listener.waitUntilStuck());
    auto drained = std::async(std::launch::async, [&] { server->beginDrain(); });
    // Well past drainSeconds: without its bound the drain waits for the call.
    bool onTime = drained.wait_for(10s) == std::future_status::ready;
    listener.release();
    drained.wait();
    EXPECT_TRUE(onTime);
    server->stop();
}

// A drain closes a connection after its answer. When the client has sent
// more than the engine took in (a pipelined upload past the hold's bound),
// a plain close would answer that input with a reset, and a reset can take
// the answer with it: the close lingers as after a refusal, so the client
// reads the whole answer and then an orderly end.
TEST(EngineTeardown, DrainClosesAConnectionWithUnreadInputWithoutAReset) {
    EngineLimits limits;
    limits.drainSeconds = 5;
    Running running(limits);
    ASSERT_TRUE(running.started);
    auto &server = running.server;
    test::Socket client = running.connect();
    ASSERT_TRUE(client.valid());
    const std::string more = test::postRequest("/next", std::string(400000, 'u'));
    std::thread sender([&] { test::sendAll(client.fd(), test::getRequest("/first") + more); });
    std::shared_ptr<Exchange> held = running.listener.waitForExchange();
    ASSERT_TRUE(held);
    std::this_thread::sleep_for(300ms);  // the upload fills the engine's hold and the socket's buffers
    server->beginDrain();
    EXPECT_EQ(held->answer(200, "OK", {}, "first"), Exchange::Outcome::Queued);

    std::string buffer;
    auto answer = test::readAnswer(client.fd(), buffer, 10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "first");
    // What follows the answer: an orderly end (recv 0), never a reset.
    int ended = -1;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        char chunk[4096];
        ssize_t n = ::recv(client.fd(), chunk, sizeof chunk, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        ended = n == 0 ? 0 : errno;
        break;
    }
    EXPECT_EQ(ended, 0) << "errno " << ended << (ended == ECONNRESET ? " (a reset)" : "");
    ::shutdown(client.fd(), SHUT_RDWR);
    sender.join();
    held.reset();
    server->stop();
}

}  // namespace
}  // namespace raven
