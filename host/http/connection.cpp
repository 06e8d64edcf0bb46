// A connection's life: start, reading (on while a request is in work, up to
// the hold's bound), taking up what the hold kept, the time-outs, and the end.
#include "host/http/connection.h"

#include "host/http/engine_server.h"

#include <algorithm>

namespace raven::engine {

Connection::Connection(Server &server, std::shared_ptr<asio::io_context> io, std::shared_ptr<ReadyLoop> loop,
                       ConnId id, SocketFd socket, std::string remoteIp)
    : server_(server), figures_(metrics::serverFigures(server.isTls())), io_(std::move(io)), loop_(std::move(loop)),
      draining_(server.drainFlag()), id_(id), socket_(std::move(socket)), fd_(socket_.get()),
      remoteIp_(std::move(remoteIp)), timer_(*io_) {
    lastActivity_ = Clock::now();
}

// The head time-out counts from the accept, PROXY header included. The
// socket's first edge comes at once when the client has written already.
void Connection::start() {
    figures_.accepted.add();
    figures_.open.add(1);
    if (!loop_->watch(fd_, *this)) {
        finish(SocketEngine::OpAccept, errno);
        return;
    }
    armTimer(deadline(lastActivity_));
    if (proxied_)
        readProxyHeader();
    else
        begin();
}

void Connection::begin() {
    announced_ = true;
    server_.listener().onAccept(server_, id_, remoteIp_);
    handshake([self = shared_from_this(), this](error_code ec) {
        if (finished_) return;
        if (ec) {
            finish(SocketEngine::OpHandshake, ec.value());
            return;
        }
        handshaken_ = true;
        if (server_.isTls()) figures_.handshakes.add();
        if (negotiatedH2()) startH2();
        readMore();
    });
}

// Takes up the input that waits, if it may, and says whether to read on.
// A request in work does not stop the reading (up to the hold's bound), so
// a client that goes away meanwhile is seen at once.
bool Connection::readingAllowed() {
    if (finished_) return false;
    if (h2_) return !reading_ && !closing() && !backedUp() && h2_->session.wantsInput();
    for (;;) {
        switch (hold_.next(backedUp() && !lingering_)) {
        case RequestHold::Step::Take:
            processLeftover();
            if (finished_) return false;
            continue;
        case RequestHold::Step::Stop:
            return false;
        case RequestHold::Step::Read:
            return !reading_ && (lingering_ || !closing());
        }
    }
}

// The end of the client's input. A client that goes away while its request
// is in work is gone: the request ends unanswered, a late answer goes
// nowhere, and the socket closes now. One that is done sending after its
// requests were answered still gets the answers on their way.
void Connection::readFailed(error_code ec) {
    if (finished_) return;
    bool clean = ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::operation_aborted;
    if (lingering_) {
        finish(SocketEngine::OpClose, 0);
        return;
    }
    if (ec == asio::error::eof && !held() && queue_.releaseIfWriting()) return;
    finish(SocketEngine::OpReceive, clean ? 0 : ec.value());
}

// What silence the connection may keep up from now: a request in work or an
// answer on its way is no silence; a request head and body have their own
// limits, counted from their start.
Clock::time_point Connection::deadline(Clock::time_point now) const {
    const EngineLimits &limits = server_.limits();
    if (lingering_) return lingerUntil_;
    if (h2_) return h2Deadline();
    // An answer on its way must keep moving; a request in work has no limit
    // here, but one its plug-in left for a later answer has the keep-alive time.
    if (queue_.writing()) return lastActive() + std::chrono::seconds(limits.idleSeconds);
    if (held()) return awaited_.since().value_or(now) + std::chrono::seconds(limits.idleSeconds);
    if (parser_ && parser_->started())
        return parser_->headComplete() ? bodyStart_ + std::chrono::seconds(limits.bodySeconds)
                                       : headStart_ + std::chrono::seconds(limits.headerSeconds);
    // A new connection owes its first head (TLS handshake included) from the
    // accept on: a silent socket is not kept for the keep-alive time.
    if (!tookRequest_) return acceptedAt_ + std::chrono::seconds(limits.headerSeconds);
    return lastActive() + std::chrono::seconds(limits.idleSeconds);
}

Clock::time_point Connection::lastActive() const {
    return std::max(lastActivity_, hold_.endedAt());
}

// The timer is re-armed only when it fires or a nearer limit starts, not for
// every request.
void Connection::armTimer(Clock::time_point at) {
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), this](error_code ec) {
        if (ec || finished_) return;
        auto now = Clock::now();
        if (h2_) h2ExpireAwaited(now);
        auto due = deadline(now);
        if (now < due) {
            armTimer(due);
            return;
        }
        if (lingering_)
            finish(SocketEngine::OpClose, 0);
        else if (!announced_)
            cutProxy("no whole PROXY header within the head time-out");
        else if (h2_ && h2EndIdle())
            armTimer(now + std::chrono::seconds(server_.limits().idleSeconds));  // the GOAWAY's time to go
        else
            finish(SocketEngine::OpReceive, ETIMEDOUT);
    });
}

void Connection::tightenTimer() {
    if (finished_) return;
    auto due = deadline(Clock::now());
    if (due < timerAt_) armTimer(due);
}

void Connection::received(char *data, std::size_t n) {
    if (finished_) return;
    figures_.bytesIn.add(n);
    lastActivity_ = Clock::now();
    if (lingering_ || tunnelMode_) return;  // discarded
    if (h2_) {
        h2Received(data, n);
        return;
    }
    bool inPart = parser_ && parser_->started();
    std::string &input = hold_.input();
    if (input.empty()) {
        bool blocked = false;
        std::size_t done = process(data, n, blocked);
        if (done < n) {
            input.assign(data + done, n - done);
            hold_.setBlocked(blocked);
        }
    } else {
        input.append(data, n);
        processLeftover();
    }
    if (!inPart && parser_ && parser_->started()) tightenTimer();  // a head or body is now under way
}

// The hold usually ends in the plug-in's call, on this worker's thread or
// on one the call was handed off with, or later on any. Only a worker with
// input waiting for it is called back; otherwise its next read finds the
// hold over.
void Connection::endHold(Clock::time_point now) {
    if (hold_.end(now) && connected()) postTakeUp();
}

// The exchange is kept here, not by its plug-in: it lives until its answer,
// the time-out or the close. The worker learns of the new deadline.
void Connection::awaitAnswer(std::shared_ptr<Exchange> exchange) {
    if (!awaited_.keep(std::move(exchange), Clock::now())) return;
    asio::post(io(), [self = shared_from_this()] { self->tightenTimer(); });
}

void Connection::forgetAwaited(const Exchange &exchange) { awaited_.forget(exchange); }

// From a fresh handler, even on the worker itself, so that a long run of
// pipelined requests does not nest.
void Connection::postTakeUp() {
    asio::post(io(), [self = shared_from_this()] { self->takeUp(); });
}

void Connection::takeUp() {
    if (finished_) return;
    lastActivity_ = Clock::now();  // the keep-alive time counts from the answer
    readMore();                    // the waiting input first
    tightenTimer();
}

void Connection::processLeftover() {
    std::string &input = hold_.input();
    bool blocked = false;
    std::size_t done = process(input.data(), input.size(), blocked);
    hold_.taken(done);
    hold_.setBlocked(blocked);
}

void Connection::finish(int operation, int errorCode) {
    if (finished_) return;
    auto self = shared_from_this();  // the handlers let go below may hold the last reference
    finished_ = true;
    figures_.open.add(-1);
    if (h2_) figures_.openH2.add(-1);
    if (!handshaken_ && server_.isTls()) figures_.failedHandshakes.add();  // failed, timed out or abandoned
    queue_.clear();
    awaited_.close().reset();  // its late answer has nowhere to go now
    if (h2_) {
        // The session stays until the connection goes: this may run inside its hand-out.
        auto kept = std::move(h2_->kept);
        h2_->awaited.clear();
    }
    file_.reset();
    timer_.cancel();
    writeWait_ = WriteWait::None;
    wireDone_ = nullptr;
    dropHandlers();
    loop_->forget(*this);
    socket_.close();
    if (announced_) server_.listener().onClose(server_, id_, operation, errorCode);
    server_.forget(id_);
}

bool Connection::connected() const { return !queue_.closed(); }

bool Connection::closesAfterAnswer() const { return draining_->load(); }

// While the server drains, on each of its sweeps: a connection that has
// answered and has nothing of a next request closes now (after what is
// being written). One whose request is in work or on its way (a new
// connection's first included) is left to finish: its answer closes it.
// Upgraded connections have no end to wait for.
void Connection::closeIfIdle() {
    if (finished_) return;
    if (wsMode_ || tunnelMode_) {
        finish(SocketEngine::OpClose, 0);
        return;
    }
    if (h2_) {
        h2_->session.drain();  // GOAWAY: the streams taken are answered, then it closes
        h2Flush();
        return;
    }
    if (!tookRequest_ || lingering_ || held() || hold_.inputWaits() || (parser_ && parser_->started()))
        return;
    release();
}

}  // namespace raven::engine
