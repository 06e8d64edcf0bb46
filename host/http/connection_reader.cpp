// The read loop of both transports. An idle connection waits with a read
// into its own small buffer: Asio registers the socket with epoll once and
// never re-arms it for reads, where the wait alone (async_wait) costs an
// epoll_ctl per request. Asio tries each read at once first; under load the
// next request is often there already. A read that fills the small buffer
// means more may wait: it is read into the thread's large buffer until a
// read comes back short. A long stream of input yields to the other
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
    socket_.async_read_some(asio::buffer(waitBuffer_), [self = shared_from_this(), this](error_code ec, std::size_t n) {
        reading_ = false;
        if (ec) {
            readEnded(ec);
            return;
        }
        if (!takeInWhileReading(waitBuffer_.data(), n)) return;
        if (n < waitBuffer_.size()) readMore();
        else readReady();
    });
}

// Still reading while the bytes are taken up: a read started meanwhile (the
// handshake's end, a refusal's linger) would land in the buffer being taken,
// or read past the loop below. The reader reads on after it.
bool Connection::takeInWhileReading(char *data, std::size_t n) {
    reading_ = true;
    bool going = takeIn(data, n);
    reading_ = false;
    return going;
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
        if (!takeInWhileReading(buffer, n)) return;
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
