#include "host/http/ready_loop.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>

namespace raven::engine {
namespace {

namespace asio = boost::asio;

// A connected pair: `near` is watched, `far` is the peer.
struct Pair {
    int near = -1;
    int far = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            near = fds[0];
            far = fds[1];
        }
    }
    ~Pair() {
        if (near >= 0) ::close(near);
        if (far >= 0) ::close(far);
    }
};

struct Recorder : ReadyWatcher {
    virtual ~Recorder() = default;
    std::vector<std::uint32_t> edges;
    std::function<void(std::uint32_t)> then;
    void onReady(std::uint32_t events) override {
        edges.push_back(events);
        if (then) then(events);
    }
    bool sawIn() const {
        for (auto e : edges)
            if (e & EPOLLIN) return true;
        return false;
    }
};

void runUntil(asio::io_context &io, const std::function<bool()> &done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < until) {
        io.run_for(std::chrono::milliseconds(10));
        io.restart();
    }
}

struct Fixture : ::testing::Test {
    asio::io_context io{1};
    std::shared_ptr<ReadyLoop> loop = std::make_shared<ReadyLoop>(io);
    void SetUp() override {
        ASSERT_TRUE(loop->isOpen());
        loop->start();
    }
    void TearDown() override {
        loop->close();
        io.run_for(std::chrono::milliseconds(10));
    }
};

using ReadyLoopTest = Fixture;

// An edge for room at once, one for each write of the peer, none while
// nothing changes, and the peer's end.
TEST_F(ReadyLoopTest, EachSocketGetsItsOwnEdgesAsTheyCome) {
    Pair a, b;
    Recorder ra, rb;
    ASSERT_TRUE(loop->watch(a.near, ra));
    ASSERT_TRUE(loop->watch(b.near, rb));
    runUntil(io, [&] { return !ra.edges.empty() && !rb.edges.empty(); });
    ASSERT_FALSE(ra.edges.empty());
    EXPECT_TRUE(ra.edges.front() & EPOLLOUT);
    EXPECT_FALSE(ra.sawIn());

    ra.edges.clear();
    rb.edges.clear();
    ASSERT_EQ(::write(a.far, "x", 1), 1);
    runUntil(io, [&] { return ra.sawIn(); });
    EXPECT_TRUE(ra.sawIn());
    EXPECT_TRUE(rb.edges.empty());

    // Edge-triggered: bytes left unread bring no second edge by themselves.
    ra.edges.clear();
    io.run_for(std::chrono::milliseconds(50));
    io.restart();
    EXPECT_TRUE(ra.edges.empty());

    ::shutdown(a.far, SHUT_WR);
    runUntil(io, [&] { return !ra.edges.empty(); });
    ASSERT_FALSE(ra.edges.empty());
    EXPECT_TRUE(ra.edges.back() & EPOLLRDHUP);
}

// A watcher that ends another whose edge was taken in the same look: the
// other's edge is not delivered (it would reach freed memory).
TEST_F(ReadyLoopTest, AWatcherForgottenDuringALookGetsNoEdge) {
    Pair a, b;
    Recorder ra, rb;
    ASSERT_TRUE(loop->watch(a.near, ra));
    ASSERT_TRUE(loop->watch(b.near, rb));
    runUntil(io, [&] { return !ra.edges.empty() && !rb.edges.empty(); });
    ra.edges.clear();
    rb.edges.clear();
    // Whichever comes first forgets the other.
    ra.then = [&](std::uint32_t) { loop->forget(rb); };
    rb.then = [&](std::uint32_t) { loop->forget(ra); };
    ASSERT_EQ(::write(a.far, "x", 1), 1);
    ASSERT_EQ(::write(b.far, "y", 1), 1);
    runUntil(io, [&] { return !ra.edges.empty() || !rb.edges.empty(); });
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ra.edges.size() + rb.edges.size(), 1u);
}

// Room comes back as an edge once a full socket is read from.
TEST_F(ReadyLoopTest, AFullSocketGetsAnEdgeWhenRoomComes) {
    Pair a;
    Recorder ra;
    ASSERT_TRUE(loop->watch(a.near, ra));
    runUntil(io, [&] { return !ra.edges.empty(); });
    std::vector<char> chunk(65536, 'z');
    while (::send(a.near, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    ra.edges.clear();
    while (::read(a.far, chunk.data(), chunk.size()) > 0) {
    }
    runUntil(io, [&] {
        for (auto e : ra.edges)
            if (e & EPOLLOUT) return true;
        return false;
    });
    ASSERT_FALSE(ra.edges.empty());
    EXPECT_TRUE(ra.edges.back() & EPOLLOUT);
}

// More ready sockets than one look takes: all are delivered.
TEST_F(ReadyLoopTest, MoreReadySocketsThanABatchAreAllDelivered) {
    constexpr int kSockets = 150;
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (int i = 0; i < kSockets; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        recorders.push_back(std::make_unique<Recorder>());
        ASSERT_TRUE(loop->watch(pairs.back()->near, *recorders.back()));
        ASSERT_EQ(::write(pairs.back()->far, "x", 1), 1);
    }
    auto allIn = [&] {
        for (auto &r : recorders)
            if (!r->sawIn()) return false;
        return true;
    };
    runUntil(io, allIn);
    EXPECT_TRUE(allIn());
}

// Closed, the loop leaves the io_context nothing to run: it runs out.
TEST(ReadyLoop, ClosedItLetsTheIoContextRunOut) {
    asio::io_context io{1};
    auto loop = std::make_shared<ReadyLoop>(io);
    loop->start();
    asio::post(io, [&] { loop->close(); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    io.run_until(until);
    EXPECT_LT(std::chrono::steady_clock::now(), until);
    Pair a;
    Recorder ra;
    EXPECT_FALSE(loop->watch(a.near, ra));
}

}  // namespace
}  // namespace raven::engine
