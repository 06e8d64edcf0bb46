// The read loop of both transports. An idle connection waits for the socket
// to become readable (Asio's readiness wait: no buffer is held meanwhile),
// then reads into the thread's buffer until a read comes back short, which
// means the socket is drained: the next wait starts without a read that
// would find nothing, and the wait re-arms epoll, so bytes that came in
// between are reported at once. A long stream of input yields to the other
// connections of the worker after a few pieces.
#include "host/http/connection.h"

namespace raven::engine {
namespace {

constexpr std::size_t kReadChunk = 65536;

// Only the read handler running on the thread touches it, and it is done
// with it before it returns.
char *threadReadBuffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    return buffer.get();
}

}  // namespace

void Connection::readMore() {
    if (!readingAllowed()) return;
    reading_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), this](error_code ec) {
        reading_ = false;
        if (ec) {
            readEnded(ec);
            return;
        }
        readReady();
    });
}

void Connection::readReady() {
    char *buffer = threadReadBuffer();
    for (int round = 0; round < 8; ++round) {
        if (!readingAllowed()) return;
        error_code ec;
        std::size_t n = socket_.read_some(asio::buffer(buffer, kReadChunk), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            readMore();
            return;
        }
        if (ec) {
            readEnded(ec);
            return;
        }
        if (!takeIn(buffer, n)) return;
        if (n < kReadChunk) {
            readMore();
            return;
        }
    }
    if (!readingAllowed()) return;
    reading_ = true;
    asio::post(io(), [self = shared_from_this(), this] {
        reading_ = false;
        readReady();
    });
}

}  // namespace raven::engine
