// What goes out of a connection: the write queue, written straight from the
// calling thread while nothing waits before it, else by the worker in
// gathered writes; files from disk (sendfile on plain sockets); and the ends:
// release after the queue, disconnect at once, linger after a refusal.
#include "host/http/connection.h"

#include "host/http/engine_server.h"

#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace raven::engine {
namespace {
constexpr auto kLingerTime = std::chrono::seconds(2);
}  // namespace

// Plain sockets are written straight from the calling thread while nothing
// waits before it.
ssize_t Connection::sendNow(void *self, const char *data, std::size_t size) {
    auto *c = static_cast<Connection *>(self);
    ssize_t n = ::send(c->fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) c->figures_.bytesOut.add(static_cast<std::uint64_t>(n));
    return n;
}

bool Connection::queueWrite(std::string bytes) {
    return wakeFor(queue_.put(std::move(bytes), directWrites() ? &Connection::sendNow : nullptr, this));
}

bool Connection::queueFile(std::string head, std::unique_ptr<FileSlice> file) {
    return wakeFor(queue_.putFile(std::move(head), std::move(file)));
}

bool Connection::wakeFor(WriteQueue::Put put) {
    if (put == WriteQueue::Put::Wake) asio::post(io(), [self = shared_from_this()] { self->startWrite(); });
    return put != WriteQueue::Put::Refused;
}

// Sends the queue's leading bytes in one gathered write, or the file at its front.
void Connection::startWrite() {
    if (finished_) return;
    queue_.take(inflight_, file_);
    if (file_) {
        sendFilePiece();
        return;
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(inflight_.size());
    for (const std::string &b : inflight_) buffers.emplace_back(b.data(), b.size());
    writeAll(std::move(buffers), [self = shared_from_this()](error_code ec, std::size_t n) { self->onWritten(ec, n); });
}

void Connection::onWritten(error_code ec, std::size_t n) {
    if (finished_) return;
    if (ec) {
        sendFailed(ec);
        return;
    }
    inflight_.clear();
    bytesSent(n);
    afterWrite();
}

void Connection::sendFailed(error_code ec) {
    finish(SocketEngine::OpSend, ec == asio::error::operation_aborted ? 0 : ec.value());
}

// Bytes that left; a connection that stopped reading for them goes on once
// half the bound is free.
void Connection::bytesSent(std::size_t n, bool fromMemory) {
    figures_.bytesOut.add(n);
    lastActivity_ = Clock::now();
    if (fromMemory) queue_.sent(n);
    if (hold_.drained(queue_.unsent() <= WriteQueue::kMaxUnsent / 2)) postTakeUp();
    if (h2_) {
        h2Flush();
        readMore();  // if the unsent bytes had stopped it
    }
}

// Plain sockets take the file from the kernel's page cache (sendfile); TLS
// needs the bytes in hand, a piece at a time.
void Connection::sendFilePiece() {
    if (finished_) return;
    constexpr std::size_t kPiece = 1 << 20;
    if (!directWrites()) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(file_->left, 65536));
        fileBuffer_.resize(want);
        ssize_t got = ::pread(file_->fd, fileBuffer_.data(), want, static_cast<off_t>(file_->offset));
        if (got <= 0) {
            finish(SocketEngine::OpSend, got == 0 ? EIO : errno);  // the file shrank or vanished
            return;
        }
        fileBuffer_.resize(static_cast<std::size_t>(got));
        writeAll({asio::buffer(fileBuffer_)}, [self = shared_from_this(), this](error_code ec, std::size_t n) {
            if (finished_) return;
            if (ec) {
                sendFailed(ec);
                return;
            }
            file_->offset += n;
            file_->left -= n;
            bytesSent(n, false);
            if (file_->left > 0)
                sendFilePiece();
            else {
                file_.reset();
                afterWrite();
            }
        });
        return;
    }
    for (int round = 0; round < 16; ++round) {
        if (file_->left == 0) {
            file_.reset();
            afterWrite();
            return;
        }
        auto offset = static_cast<off_t>(file_->offset);
        ssize_t n = ::sendfile(fd_, file_->fd, &offset, static_cast<std::size_t>(std::min<std::uint64_t>(file_->left, kPiece)));
        if (n > 0) {
            file_->offset += static_cast<std::uint64_t>(n);
            file_->left -= static_cast<std::uint64_t>(n);
            bytesSent(static_cast<std::size_t>(n), false);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitWritable(true);
            return;
        }
        finish(SocketEngine::OpSend, n == 0 ? EIO : errno);
        return;
    }
    asio::post(io(), [self = shared_from_this()] { self->sendFilePiece(); });  // let the others on this thread in
}

// The socket is full: the next edge that brings room goes on with the write.
void Connection::waitWritable(bool forFile) {
    writeWait_ = forFile ? WriteWait::File : WriteWait::Wire;
}

void Connection::writeWire(std::vector<asio::const_buffer> buffers, IoHandler done) {
    // Finished (a TLS alert may still be made after the end): nothing goes
    // out, and the handler, which holds the connection, is let go.
    if (finished_) return;
    wireOut_ = std::move(buffers);
    wireIndex_ = wireOffset_ = wireSent_ = 0;
    wireDone_ = std::move(done);
    pushWire();
}

void Connection::pushWire() {
    constexpr std::size_t kMostPieces = 64;
    while (!finished_ && wireIndex_ < wireOut_.size()) {
        std::array<iovec, kMostPieces> pieces;
        std::size_t count = 0;
        for (std::size_t i = wireIndex_; i < wireOut_.size() && count < kMostPieces; ++i, ++count) {
            std::size_t skip = i == wireIndex_ ? wireOffset_ : 0;
            pieces[count].iov_base = const_cast<char *>(static_cast<const char *>(wireOut_[i].data()) + skip);
            pieces[count].iov_len = wireOut_[i].size() - skip;
        }
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = count;
        ssize_t n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitWritable(false);
                return;
            }
            wireDone(error_code(errno, boost::system::system_category()));
            return;
        }
        lastActivity_ = Clock::now();
        auto left = static_cast<std::size_t>(n);
        wireSent_ += left;
        while (left > 0 && wireIndex_ < wireOut_.size()) {
            std::size_t here = wireOut_[wireIndex_].size() - wireOffset_;
            if (left < here) {
                wireOffset_ += left;
                break;
            }
            left -= here;
            ++wireIndex_;
            wireOffset_ = 0;
        }
        while (wireIndex_ < wireOut_.size() && wireOut_[wireIndex_].size() == 0) ++wireIndex_;
    }
    if (!finished_) wireDone(error_code());
}

// From a fresh handler, as Asio's writes did: the handler may start the next write.
void Connection::wireDone(error_code ec) {
    IoHandler done = std::move(wireDone_);
    wireDone_ = nullptr;
    std::size_t sent = wireSent_;
    wireOut_.clear();
    if (done) asio::post(io(), [self = shared_from_this(), done = std::move(done), ec, sent] { done(ec, sent); });
}

// The write in hand is done: the next, or the close that waited for it.
void Connection::afterWrite() {
    switch (queue_.written()) {
    case WriteQueue::Then::Next:
        startWrite();
        return;
    case WriteQueue::Then::Idle:
        return;
    case WriteQueue::Then::Close:
        closeCleanly();
        return;
    case WriteQueue::Then::Linger:
        startLinger();
        return;
    }
}

// After a refusal: the sending side closes, and the client's remaining
// upload is read and dropped for a moment, so the answer is not lost to a reset.
void Connection::startLinger() {
    if (finished_ || lingering_) return;
    ::shutdown(fd_, SHUT_WR);
    lingering_ = true;
    hold_.clear();
    lingerUntil_ = Clock::now() + kLingerTime;
    armTimer(lingerUntil_);
    readMore();
}

// The close after an answer (a drain's, or one the request asked for). A
// socket closed with input unread sends a reset, which can destroy the
// answer still on its way: then the close lingers as after a refusal.
void Connection::closeCleanly() {
    int unread = 0;
    if (hold_.inputWaits() || (::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0))
        startLinger();
    else
        finish(SocketEngine::OpClose, 0);
}

void Connection::closeNow() {
    queue_.close();
    asio::post(io(), [self = shared_from_this()] { self->finish(SocketEngine::OpClose, 0); });
}

void Connection::disconnect() {
    if (!queue_.close()) return;
    asio::dispatch(io(), [self = shared_from_this()] { self->finish(SocketEngine::OpClose, 0); });
}

void Connection::release() {
    switch (queue_.release()) {
    case WriteQueue::Release::Already:
    case WriteQueue::Release::Later:
        return;
    case WriteQueue::Release::Close:
        asio::dispatch(io(), [self = shared_from_this()] { self->closeCleanly(); });
        return;
    case WriteQueue::Release::Linger:
        asio::post(io(), [self = shared_from_this()] { self->startLinger(); });
        return;
    }
}

}  // namespace raven::engine
