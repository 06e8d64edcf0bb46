// The socket's side of both transports. The worker's loop (ready_loop.h)
// tells of each edge: bytes came, the peer ended, room to write. A read
// takes the bytes into the thread's buffer until the socket is drained: a
// read that comes back short has drained it (the next bytes bring the next
// edge), unless the peer's end came, which brings no edge of its own after
// the bytes: then the reads go on until one says so. A keep-alive request
// thus costs one recv. A long stream of input yields to the other
// connections of the worker after a few pieces.
#include "host/http/connection.h"

#include <sys/socket.h>

#include <cerrno>

namespace raven::engine {
namespace {

constexpr std::size_t kReadChunk = 65536;

// Only the reader running on the thread touches it, and it is done with it
// before it returns.
char *threadReadBuffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    return buffer.get();
}

}  // namespace

// Before the accept event only the PROXY header is read: the rest is the
// client's, for the transport once it begins.
void Connection::onReady(std::uint32_t events) {
    auto self = shared_from_this();  // an end met here may let the server's reference go
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerDone_ = true;
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && writeWait_ != WriteWait::None) {
        WriteWait wait = std::exchange(writeWait_, WriteWait::None);
        if (wait == WriteWait::File)
            sendFilePiece();
        else
            pushWire();
    }
    if (finished_ || !readable_) return;
    if (!announced_) {
        if (proxied_) readProxyHeader();
        return;
    }
    readMore();
}

void Connection::readMore() {
    if (!readingAllowed() || !readable_) return;  // the first takes up what the hold kept
    char *buffer = threadReadBuffer();
    for (int round = 0; round < 8; ++round) {
        ssize_t n = ::recv(fd_, buffer, kReadChunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            readable_ = false;
            return;
        }
        if (n <= 0) {
            readable_ = false;
            readEnded(n == 0 ? error_code(asio::error::eof) : error_code(errno, boost::system::system_category()));
            return;
        }
        if (static_cast<std::size_t>(n) < kReadChunk && !peerDone_) readable_ = false;
        if (!takeInWhileReading(buffer, static_cast<std::size_t>(n))) return;
        if (!readingAllowed() || !readable_) return;
    }
    reading_ = true;
    asio::post(io(), [self = shared_from_this(), this] {
        reading_ = false;
        readMore();
    });
}

// Still reading while the bytes are taken up: a read asked for meanwhile
// (the handshake's end, a refusal's linger) would reuse the buffer being
// taken. The reader reads on after it.
bool Connection::takeInWhileReading(char *data, std::size_t n) {
    reading_ = true;
    bool going = takeIn(data, n);
    reading_ = false;
    return going;
}

}  // namespace raven::engine
