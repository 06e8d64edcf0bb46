// Plain TCP connections: bytes read are the requests themselves, and writes
// go straight to the socket from any thread.
#include "host/http/connection.h"
#include "host/http/slab_pool.h"

namespace raven::engine {
namespace {

class PlainConnection final : public Connection {
public:
    using Connection::Connection;

protected:
    void handshake(std::function<void(error_code)> done) override { done(error_code()); }
    bool takeIn(char *data, std::size_t n) override {
        received(data, n);
        return true;  // an end it brought stops the next read
    }
    void readEnded(error_code ec) override { readFailed(ec); }
    void writeAll(std::vector<asio::const_buffer> buffers, IoHandler done) override {
        writeWire(std::move(buffers), std::move(done));
    }
    bool directWrites() const override { return true; }
};

}  // namespace

std::shared_ptr<Connection> makePlainConnection(Server &server, std::shared_ptr<asio::io_context> io,
                                                std::shared_ptr<ReadyLoop> loop, ConnId id, SocketFd socket,
                                                std::string remoteIp) {
    // In a slot of a pool of its own: see slab_pool.h.
    return std::allocate_shared<PlainConnection>(SlabAllocator<PlainConnection, PlainConnection>(), server,
                                                 std::move(io), std::move(loop), id, std::move(socket),
                                                 std::move(remoteIp));
}

}  // namespace raven::engine
