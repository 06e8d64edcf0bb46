// TLS connections: OpenSSL keeps records of its own, so reads go through a
// buffer of the connection's own and writes through the worker.
#include "host/http/connection.h"

namespace raven::engine {
namespace {

class TlsConnection final : public Connection {
public:
    TlsConnection(Server &server, std::shared_ptr<asio::io_context> io, ConnId id, tcp::socket socket,
                  std::string remoteIp, ssl::context &context)
        : Connection(server, std::move(io), id, std::move(socket), std::move(remoteIp)),
          stream_(this->socket(), context) {}

protected:
    void handshake(std::function<void(error_code)> done) override {
        stream_.async_handshake(ssl::stream_base::server, std::move(done));
    }
    // OpenSSL keeps records of its own, so a TLS connection reads into a
    // buffer of its own too.
    void readMore() override {
        if (!readingAllowed()) return;
        if (!buffer_) buffer_ = std::make_unique<char[]>(kTlsChunk);
        reading_ = true;
        stream_.async_read_some(asio::buffer(buffer_.get(), kTlsChunk),
                                [self = shared_from_this(), this](error_code ec, std::size_t n) {
                                    reading_ = false;
                                    if (ec) {
                                        readFailed(ec);
                                        return;
                                    }
                                    received(buffer_.get(), n);
                                    readMore();
                                });
    }
    void writeAll(std::vector<asio::const_buffer> buffers, IoHandler done) override {
        asio::async_write(stream_, buffers, writeProgress(), std::move(done));
    }
    bool directWrites() const override { return false; }

private:
    static constexpr std::size_t kTlsChunk = 16384;
    ssl::stream<tcp::socket &> stream_;
    std::unique_ptr<char[]> buffer_;  // worker only
};

}  // namespace

std::shared_ptr<Connection> makeTlsConnection(Server &server, std::shared_ptr<asio::io_context> io, ConnId id,
                                              tcp::socket socket, std::string remoteIp, ssl::context &context) {
    return std::make_shared<TlsConnection>(server, std::move(io), id, std::move(socket), std::move(remoteIp), context);
}

}  // namespace raven::engine
