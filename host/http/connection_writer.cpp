// What goes out of a connection: the write queue, written straight from the
// calling thread while nothing waits before it, else by the worker in
// gathered writes; files from disk (sendfile on plain sockets); and the ends:
// release after the queue, disconnect at once, linger after a refusal.
#include "host/http/connection.h"

#include "host/http/engine_server.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace raven::engine {
namespace {
constexpr auto kLingerTime = std::chrono::seconds(2);
}  // namespace

bool Connection::queueWrite(std::string bytes) {
    std::lock_guard lock(mutex_);
    if (closed_ || releaseAfterSend_) return false;
    if (!writing_ && directWrites()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) figures_.bytesOut.add(static_cast<std::uint64_t>(n));
        if (n == static_cast<ssize_t>(bytes.size())) return true;
        if (n > 0) bytes.erase(0, static_cast<std::size_t>(n));
        // On an error the queued write below meets it again and ends the connection.
    }
    unsentBytes_.fetch_add(bytes.size(), std::memory_order_relaxed);
    queue_.push_back({std::move(bytes), nullptr});
    wakeWriter();
    return true;
}

bool Connection::queueFile(std::string head, std::unique_ptr<FileSlice> file) {
    std::lock_guard lock(mutex_);
    if (closed_ || releaseAfterSend_) return false;
    unsentBytes_.fetch_add(head.size(), std::memory_order_relaxed);  // the file stays on disk
    queue_.push_back({std::move(head), nullptr});
    queue_.push_back({std::string(), std::move(file)});
    wakeWriter();
    return true;
}

void Connection::wakeWriter() {
    if (writing_) return;
    writing_ = true;
    asio::post(io(), [self = shared_from_this()] { self->startWrite(); });
}

// Sends the queue's leading bytes in one gathered write, or the file at its front.
void Connection::startWrite() {
    if (finished_) return;
    {
        std::lock_guard lock(mutex_);
        inflight_.clear();
        std::size_t taken = 0;
        if (!queue_.empty() && queue_.front().file) {
            file_ = std::move(queue_.front().file);
            taken = 1;
        } else {
            while (taken < queue_.size() && !queue_[taken].file) inflight_.push_back(std::move(queue_[taken++].bytes));
        }
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
    }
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
    if (fromMemory) unsentBytes_.fetch_sub(n, std::memory_order_relaxed);
    if (drainWait_ && unsentBytes_.load(std::memory_order_relaxed) <= kMaxUnsent / 2) {
        drainWait_ = false;
        postTakeUp();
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
            socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), this](error_code ec) {
                if (finished_) return;
                if (ec)
                    sendFailed(ec);
                else
                    sendFilePiece();
            });
            return;
        }
        finish(SocketEngine::OpSend, n == 0 ? EIO : errno);
        return;
    }
    asio::post(io(), [self = shared_from_this()] { self->sendFilePiece(); });  // let the others on this thread in
}

// The write in hand is done: the next, or the close that waited for it.
void Connection::afterWrite() {
    bool more, closeNow, linger;
    {
        std::lock_guard lock(mutex_);
        more = !queue_.empty();
        writing_ = more;
        closeNow = !more && releaseAfterSend_;
        linger = closeNow && lingerAfterSend_;
        if (closeNow && !linger) closed_ = true;
    }
    if (more)
        startWrite();
    else if (linger)
        startLinger();
    else if (closeNow)
        finish(SocketEngine::OpClose, 0);
}

void Connection::startLinger() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    lingering_ = true;
    hold_.store(0, std::memory_order_relaxed);
    heldEnd_.reset();
    lingerUntil_ = Clock::now() + kLingerTime;
    armTimer(lingerUntil_);
    leftover_.clear();
    readMore();
}

void Connection::disconnect() {
    {
        std::lock_guard lock(mutex_);
        if (closed_ && !lingerAfterSend_) return;
        closed_ = true;
    }
    asio::dispatch(io(), [self = shared_from_this()] { self->finish(SocketEngine::OpClose, 0); });
}

void Connection::release() {
    bool now, linger;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || releaseAfterSend_) return;
        releaseAfterSend_ = true;
        now = !writing_;
        linger = lingerAfterSend_;
    }
    if (!now) return;
    if (linger)
        asio::post(io(), [self = shared_from_this()] {
            if (!self->finished_ && !self->lingering_) self->startLinger();
        });
    else
        disconnect();
}

}  // namespace raven::engine
