// Plain TCP connections: a small read buffer of their own, the worker's large
// one when more waits, and writes straight to the socket from any thread.
#include "host/http/connection.h"

#include <array>

namespace raven::engine {
namespace {

constexpr std::size_t kReadChunk = 65536;

// Each worker thread reads into its own buffer; only the read handler running
// on that thread touches it.
char *threadReadBuffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    return buffer.get();
}

class PlainConnection final : public Connection {
public:
    using Connection::Connection;

protected:
    void handshake(std::function<void(error_code)> done) override {
        error_code ec;
        socket().non_blocking(true, ec);
        done(ec);
    }
    // Waits with a read into the connection's small buffer, parked without
    // touching epoll (a readiness wait would re-arm the descriptor every
    // time), and tried at once only when the last read did not drain the
    // socket. A full small buffer means more may wait, read on into the
    // worker's large one.
    void readMore() override {
        if (!readingAllowed()) return;
        reading_ = true;
        shortReadSocket().asyncReadSome(small_.data(), small_.size(), [self = shared_from_this(), this](error_code ec, std::size_t n) {
            reading_ = false;
            if (ec) {
                readFailed(ec);
                return;
            }
            received(small_.data(), n);
            if (n == small_.size())
                drain();
            else
                readMore();
        });
    }
    // Reads until the socket is drained; a busy connection yields to the
    // others on its worker after a few pieces.
    void drain() {
        char *buffer = threadReadBuffer();
        for (int round = 0; round < 8; ++round) {
            if (!readingAllowed()) return;
            error_code ec;
            std::size_t n = socket().read_some(asio::buffer(buffer, kReadChunk), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                readMore();
                return;
            }
            if (ec) {
                readFailed(ec);
                return;
            }
            received(buffer, n);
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
    void writeAll(std::vector<asio::const_buffer> buffers, IoHandler done) override {
        asio::async_write(socket(), buffers, writeProgress(), std::move(done));
    }
    bool directWrites() const override { return true; }

private:
    // Sized for a whole ordinary request head; idle connections hold it too,
    // so it stays small.
    std::array<char, 1024> small_;  // worker only
};

}  // namespace

std::shared_ptr<Connection> makePlainConnection(Server &server, std::shared_ptr<asio::io_context> io, ConnId id,
                                                tcp::socket socket, std::string remoteIp) {
    return std::make_shared<PlainConnection>(server, std::move(io), id, std::move(socket), std::move(remoteIp));
}

}  // namespace raven::engine
