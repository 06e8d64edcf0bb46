// The read loop of both transports. A connection waits with a read into its
// own small buffer, parked in the reactor without touching epoll and tried
// at once only when the last read did not drain the socket (a readiness wait
// would re-arm the descriptor every time). A full small buffer means more may
// wait: the connection reads on into the thread's large buffer until a read
// comes back short, yielding to the others on its worker after a few pieces.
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
    socket_.asyncReadSome(small_.data(), small_.size(), [self = shared_from_this(), this](error_code ec, std::size_t n) {
        reading_ = false;
        if (ec) {
            readEnded(ec);
            return;
        }
        if (!takeIn(small_.data(), n)) return;
        if (n == small_.size())
            drain();
        else
            readMore();
    });
}

void Connection::drain() {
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
        drain();
    });
}

}  // namespace raven::engine
