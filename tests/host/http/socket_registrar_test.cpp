#include "host/http/socket_registrar.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace raven::engine {
namespace {

tcp::endpoint peerOn(unsigned short port) { return {asio::ip::address_v4::loopback(), port}; }

// A connected pair of descriptors: the first goes through the registrar,
// the second shows whether it was closed.
struct Pair {
    int sent = -1;
    int kept = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            sent = fds[0];
            kept = fds[1];
        }
    }
    ~Pair() {
        if (kept >= 0) ::close(kept);
    }
    bool sentEndClosed() const {
        char byte;
        for (int i = 0; i < 200; ++i) {
            ssize_t n = ::recv(kept, &byte, 1, 0);
            if (n == 0) return true;
            ::usleep(10000);
        }
        return false;
    }
};

struct Seen {
    bool open;
    unsigned short port;
    bool operator==(const Seen &) const = default;
};

void runUntil(asio::io_context &io, const std::function<bool()> &done) {
    for (int i = 0; i < 500 && !done(); ++i) io.run_for(std::chrono::milliseconds(10));
}

TEST(SocketRegistrar, BatchesComeBackToTheirInboxInOrderAndARefusedOneNotOpen) {
    asio::io_context io(1);
    BatchInbox inbox(io);
    ASSERT_TRUE(inbox.isOpen());
    std::vector<Seen> seen;
    inbox.start([&](AcceptedBatch &batch) {
        for (AcceptedSocket &a : batch.made) seen.push_back({a.socket.is_open(), a.peer.port()});
    });
    SocketRegistrar registrar;
    Pair one, three;
    int unused = ::dup(one.kept);  // a number no descriptor holds: Asio cannot register it
    ::close(unused);

    std::vector<AcceptedFd> first;
    first.emplace_back(one.sent, peerOn(1));
    first.emplace_back(unused, peerOn(2));
    std::vector<AcceptedFd> second;
    second.emplace_back(three.sent, peerOn(3));
    registrar.make(std::make_unique<AcceptedBatch>(io, inbox, std::move(first)));
    registrar.make(std::make_unique<AcceptedBatch>(io, inbox, std::move(second)));

    runUntil(io, [&] { return seen.size() == 3; });
    EXPECT_EQ(seen, (std::vector<Seen>{{true, 1}, {false, 2}, {true, 3}}));
    // The sockets made were the worker's, and went with the batch it took.
    EXPECT_TRUE(one.sentEndClosed());
    EXPECT_TRUE(three.sentEndClosed());
}

// At a stop: once flushed, every batch is in its inbox; closing the inbox
// takes them at once and lets the worker's io_context run out. One never
// taken is dropped with its inbox, its descriptor closed.
TEST(SocketRegistrar, FlushThenCloseTakesWhatCameAndWhatIsNeverTakenIsClosed) {
    asio::io_context io(1);
    auto inbox = std::make_unique<BatchInbox>(io);
    std::vector<unsigned short> taken;
    inbox->start([&](AcceptedBatch &batch) {
        for (AcceptedSocket &a : batch.made) taken.push_back(a.peer.port());
    });
    SocketRegistrar registrar;
    Pair pair;
    std::vector<AcceptedFd> fds;
    fds.emplace_back(pair.sent, peerOn(7));
    registrar.make(std::make_unique<AcceptedBatch>(io, *inbox, std::move(fds)));
    registrar.flush();
    inbox->close();
    EXPECT_EQ(taken, std::vector<unsigned short>{7});
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(io.stopped()) << "the inbox still waits";

    asio::io_context other(1);
    auto untaken = std::make_unique<BatchInbox>(other);
    Pair dropped;
    std::vector<AcceptedFd> more;
    more.emplace_back(dropped.sent, peerOn(8));
    registrar.make(std::make_unique<AcceptedBatch>(other, *untaken, std::move(more)));
    registrar.flush();
    untaken.reset();
    EXPECT_TRUE(dropped.sentEndClosed());
}

}  // namespace
}  // namespace raven::engine
