// A connection's life: start, reading while no request is held, the hold on
// the next request while one is in work, the time-outs, and the end.
#include "host/http/connection.h"

#include "host/http/engine_server.h"

#include <algorithm>

namespace raven::engine {

Connection::Connection(Server &server, std::shared_ptr<asio::io_context> io, ConnId id, tcp::socket socket,
                       std::string remoteIp)
    : server_(server), figures_(metrics::serverFigures(server.isTls())), io_(std::move(io)), id_(id), socket_(std::move(socket)), fd_(socket_.native_handle()),
      remoteIp_(std::move(remoteIp)), timer_(*io_) {
    lastActivity_ = Clock::now();
}

// The head time-out counts from the accept, PROXY header included.
void Connection::start() {
    figures_.accepted.add();
    figures_.open.add(1);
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
        readMore();
    });
}

bool Connection::closing() const {
    return closed_.load(std::memory_order_acquire) || releaseAfterSend_.load(std::memory_order_acquire);
}

// While a request is in work the connection keeps one read outstanding;
// what it brings in waits in leftover_ (or heldEnd_), and the worker parks
// until the hold ends rather than reading more. A hold that ended between
// those bytes' arrival and this look found no parked worker to call back:
// the bytes go on here, before any further read, or they would wait for the
// client's next byte.
bool Connection::readingAllowed() {
    if (finished_ || reading_) return false;
    while (heldBack_ && !held() && !backedUp()) {
        heldBack_ = false;
        processLeftover();
        if (finished_) return false;
    }
    if (backedUp() && !lingering_) {
        // The client does not take its answers: read no further until they
        // drain (bytesSent calls back), so it cannot pile up more.
        drainWait_ = true;
        return false;
    }
    if (held() && (!leftover_.empty() || heldEnd_)) {
        park();
        return false;
    }
    return lingering_ || !closing();
}

void Connection::readFailed(error_code ec) {
    if (finished_) return;
    if (held() && !lingering_) {
        // The request in work is answered first, as if this came after it.
        heldEnd_ = ec;
        park();
        return;
    }
    if (ec == asio::error::eof && !lingering_) {
        // The peer is done sending: let the answers already on their way out
        // finish before closing.
        std::lock_guard lock(mutex_);
        if (writing_) {
            releaseAfterSend_ = true;
            return;
        }
    }
    bool clean = ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::operation_aborted;
    finish(lingering_ ? SocketEngine::OpClose : SocketEngine::OpReceive, clean || lingering_ ? 0 : ec.value());
}

// What silence the connection may keep up from now: a request in work or an
// answer on its way is no silence; a request head and body have their own
// limits, counted from their start.
Clock::time_point Connection::deadline(Clock::time_point now) const {
    const EngineLimits &limits = server_.limits();
    if (lingering_) return lingerUntil_;
    bool writing;
    std::optional<Clock::time_point> awaitedSince;
    {
        std::lock_guard lock(mutex_);
        writing = writing_;
        if (awaited_) awaitedSince = awaitedSince_;
    }
    // An answer on its way must keep moving; a request in work has no limit
    // here, but one its plug-in left for a later answer has the keep-alive time.
    if (writing) return lastActive() + std::chrono::seconds(limits.idleSeconds);
    if (held()) return awaitedSince.value_or(now) + std::chrono::seconds(limits.idleSeconds);
    if (parser_ && parser_->started())
        return parser_->headComplete() ? bodyStart_ + std::chrono::seconds(limits.bodySeconds)
                                       : headStart_ + std::chrono::seconds(limits.headerSeconds);
    // A new connection owes its first head (TLS handshake included) from the
    // accept on: a silent socket is not kept for the keep-alive time.
    if (!tookRequest_) return acceptedAt_ + std::chrono::seconds(limits.headerSeconds);
    return lastActive() + std::chrono::seconds(limits.idleSeconds);
}

Clock::time_point Connection::lastActive() const {
    Clock::time_point resumed{Clock::duration(resumedAt_.load(std::memory_order_relaxed))};
    return std::max(lastActivity_, resumed);
}

// The timer is re-armed only when it fires or a nearer limit starts, not for
// every request.
void Connection::armTimer(Clock::time_point at) {
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), this](error_code ec) {
        if (ec || finished_) return;
        auto now = Clock::now();
        auto due = deadline(now);
        if (now < due) {
            armTimer(due);
            return;
        }
        if (lingering_)
            finish(SocketEngine::OpClose, 0);
        else if (!announced_)
            cutProxy("no whole PROXY header within the head time-out");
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
    bool inPart = parser_ && parser_->started();
    if (leftover_.empty()) {
        std::size_t done = process(data, n);
        if (done < n) leftover_.assign(data + done, n - done);
    } else {
        leftover_.append(data, n);
        processLeftover();
    }
    if (!inPart && parser_ && parser_->started()) tightenTimer();  // a head or body is now under way
}

// The hold usually ends in the plug-in's call, on this worker's thread or
// on one the call was handed off with, or later on any. Mostly the worker is not
// waiting for that: its read is outstanding and sees the hold over when the
// next request comes. Only a parked worker is called back.
void Connection::endHold(Clock::time_point now) {
    resumedAt_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    if (!(hold_.exchange(0, std::memory_order_acq_rel) & kParked)) return;
    if (connected()) postTakeUp();
}

// The exchange is kept here, not by its plug-in: it lives until its answer,
// the time-out or the close. The worker learns of the new deadline.
void Connection::awaitAnswer(std::shared_ptr<Exchange> exchange) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        awaited_ = std::move(exchange);
        awaitedSince_ = Clock::now();
        awaiting_.store(true);  // sequentially consistent: see forgetAwaited
    }
    asio::post(io(), [self = shared_from_this()] { self->tightenTimer(); });
}

// An exchange that set itself here looks at its own state again after
// setting the flag, while an answer sets the state before it looks at the
// flag (both sequentially consistent): one of the two always sees the other.
void Connection::forgetAwaited(const Exchange &exchange) {
    if (!awaiting_.load()) return;
    std::shared_ptr<Exchange> gone;  // destroyed outside the lock: it may end the hold
    std::lock_guard lock(mutex_);
    if (awaited_.get() != &exchange) return;
    gone = std::move(awaited_);
    awaiting_.store(false, std::memory_order_release);
}

// Stops reading until the hold ends; if it ended already, carries on.
void Connection::park() {
    int expected = kHeld;
    if (!hold_.compare_exchange_strong(expected, kHeld | kParked, std::memory_order_acq_rel)) postTakeUp();
}

// From a fresh handler, even on the worker itself, so that a long run of
// pipelined requests does not nest.
void Connection::postTakeUp() {
    asio::post(io(), [self = shared_from_this()] { self->takeUp(); });
}

void Connection::takeUp() {
    if (finished_) return;
    lastActivity_ = Clock::now();  // the keep-alive time counts from the answer
    if (heldEnd_) {
        error_code ec = *heldEnd_;
        heldEnd_.reset();
        readFailed(ec);
        return;
    }
    if (!leftover_.empty()) processLeftover();
    tightenTimer();
    readMore();
}

void Connection::processLeftover() {
    leftover_.erase(0, process(leftover_.data(), leftover_.size()));
    if (leftover_.empty()) std::string().swap(leftover_);  // idle connections keep no buffer
}

void Connection::finish(int operation, int errorCode) {
    if (finished_) return;
    finished_ = true;
    figures_.open.add(-1);
    if (!handshaken_ && server_.isTls()) figures_.failedHandshakes.add();  // failed, timed out or abandoned
    std::shared_ptr<Exchange> awaited;  // its late answer has nowhere to go now
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
        unsentBytes_.store(0, std::memory_order_relaxed);
        awaited = std::move(awaited_);
        awaiting_.store(false, std::memory_order_release);
    }
    awaited.reset();
    file_.reset();
    timer_.cancel();
    error_code ec;
    socket_.close(ec);
    if (announced_) server_.listener().onClose(server_, id_, operation, errorCode);
    server_.forget(id_);
}

bool Connection::connected() const { return !closed_.load(std::memory_order_acquire); }

bool Connection::closesAfterAnswer() const { return server_.draining(); }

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
    if (!tookRequest_ || lingering_ || held() || heldBack_ || !leftover_.empty() || (parser_ && parser_->started()))
        return;
    release();
}

}  // namespace raven::engine
