// The socket engine on Boost.Asio: one io_context per worker thread, each
// connection bound to one worker (so its events come in order without
// strands), requests assembled by RequestParser, OpenSSL with a server-name
// callback.
//
// Plain connections read into a small buffer of their own and, when more
// waits, on into their worker's; answers go straight to the socket from
// whichever thread makes them when nothing is queued before them. A read stays
// outstanding while a request is in work, so ending the hold rarely needs the
// worker.
#include <utility>  // before Asio: std::exchange under C++20

#include "host/http/socket_engine.h"

#include "host/http/answer_head.h"
#include "host/http/engine_connection.h"
#include "host/http/exchange.h"
#include "host/http/request_parser.h"
#include "host/http/ws_frame.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/err.h>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace raven {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

bool equalsNoCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view RequestHead::header(std::string_view name) const {
    for (const auto &[n, v] : headers)
        if (equalsNoCase(n, name)) return v;
    return {};
}

namespace {

constexpr std::size_t kReadChunk = 65536;
constexpr auto kLingerTime = std::chrono::seconds(2);

// Each worker thread reads into its own buffer; only the read handler running
// on that thread touches it.
char *threadReadBuffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    return buffer.get();
}

// One item of a connection's write queue: bytes, or a file sent from disk.
struct Outgoing {
    std::string bytes;
    std::unique_ptr<FileSlice> file;
};

class Server;

// One engine thread and the io_context only it runs. Shared with every
// connection on it: a task-pool thread may drop the last reference to a
// connection after stop, and its socket and timer must still find their
// io_context then.
struct Worker {
    std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    // Every worker accepts on the one listening socket (a duplicate of it),
    // so whichever is free takes the next connection and keeps it.
    std::unique_ptr<tcp::acceptor> acceptor;  // this worker's thread only, once running
    tcp::endpoint peer;                       // the address of the connection being accepted
    std::thread thread;
};

// One accepted connection. Its worker thread owns the socket, the parser, the
// request being read, the leftover bytes, the frame and timer state; `mutex_`
// guards what other threads reach (the awaited exchange, the write queue,
// the pending count, closing flags).
class Connection : public std::enable_shared_from_this<Connection>,
                   public EngineConnection,
                   public WsChannel,
                   private RequestSink {
public:
    Connection(Server &server, std::shared_ptr<asio::io_context> io, ConnId id, tcp::socket socket,
               const tcp::endpoint &peer);
    virtual ~Connection() = default;

    ConnId id() const override { return id_; }
    asio::io_context &io() { return *io_; }
    void start();  // on the worker: accept event, handshake, first read

    // EngineConnection, for the exchange.
    bool queueWrite(std::string bytes) override;
    bool queueFile(std::string head, std::unique_ptr<FileSlice> file) override;
    void release() override;  // close after the queue is sent
    void endHold() override;
    void awaitAnswer(std::shared_ptr<Exchange> exchange) override;
    void forgetAwaited(const Exchange &exchange) override;
    bool connected() const override;

    // WsChannel, inside onWSMessageComplete on the worker.
    const WsMessageState &state() const override { return wsState_; }
    std::string takePayload() override { return std::exchange(wsPayload_, std::string()); }
    bool send(bool final, std::uint8_t reserved, std::uint8_t opcode, std::string_view payload) override {
        return queueWrite(encodeWsFrame(final, reserved, opcode, payload));
    }
    void disconnect() override;  // drop what is queued, close now

protected:
    using IoHandler = std::function<void(error_code, std::size_t)>;
    virtual void handshake(std::function<void(error_code)> done) = 0;
    // Starts taking bytes; each piece goes to received, an end to readFailed.
    virtual void readMore() = 0;
    virtual void writeAll(std::vector<asio::const_buffer> buffers, IoHandler done) = 0;
    // Completion condition of every write: bytes leaving count as activity,
    // so a peer that stops reading is timed out like a silent one.
    auto writeProgress() {
        return [this](const error_code &ec, std::size_t n) {
            lastActivity_ = Clock::now();
            return asio::transfer_all()(ec, n);
        };
    }
    // Plain sockets may be written from any thread while nothing is queued.
    virtual bool directWrites() const = 0;

    tcp::socket &socket() { return socket_; }
    bool readingAllowed();  // worker: no read outstanding, not finished, not closing (unless lingering)
    void received(char *data, std::size_t n);
    void readFailed(error_code ec);

    Server &server_;
    bool reading_ = false;  // worker: a read or wait is outstanding

private:
    void onRequestHead(std::shared_ptr<RequestHead> head) override;
    void onRequestBody(std::string_view piece) override;
    std::size_t process(char *data, std::size_t size);
    void processLeftover();
    bool held() const { return hold_.load(std::memory_order_acquire) & kHeld; }
    void park();
    void postTakeUp();
    void takeUp();
    std::size_t stepHttp(const char *data, std::size_t size);
    std::size_t stepWs(char *data, std::size_t size);
    void refuse(int status, std::string_view reason);
    void wakeWriter();  // under mutex_
    void startWrite();
    void onWritten(error_code ec, std::size_t n);
    void sendFailed(error_code ec);
    void sendFilePiece();
    void bytesSent(std::size_t n);
    void afterWrite();
    void startLinger();
    void finish(int operation, int errorCode);  // on the worker, once
    Clock::time_point lastActive() const;
    Clock::time_point deadline(Clock::time_point now) const;
    void armTimer(Clock::time_point at);
    void tightenTimer();
    bool closing() const;

    const std::shared_ptr<asio::io_context> io_;  // outlives socket_ and timer_
    const ConnId id_;
    tcp::socket socket_;
    const int fd_;  // for direct writes; closed only after closed_ is set under mutex_
    const std::string remoteIp_;
    asio::steady_timer timer_;
    // Worker-only state.
    Clock::time_point timerAt_;
    Clock::time_point lastActivity_;
    Clock::time_point headStart_;
    Clock::time_point bodyStart_;
    Clock::time_point lingerUntil_;
    std::string leftover_;  // bytes a later read must complete
    std::optional<RequestParser> parser_;
    std::shared_ptr<RequestHead> head_;  // of the request being read
    std::string body_;                   // of the request being read
    std::string wsPayload_;              // of the frame being read
    std::optional<error_code> heldEnd_;  // the read's end that came in during a hold
    bool wsMode_ = false;
    bool tunnelMode_ = false;
    bool lingering_ = false;  // discarding input after a refusal, until EOF or lingerUntil_
    bool inFrame_ = false;
    WsFrameHead frame_;
    WsMessageState wsState_;
    std::uint64_t frameDone_ = 0;
    bool finished_ = false;
    std::vector<std::string> inflight_;
    // The hold on the next request while one is in work: kHeld is set by the
    // worker before it hands the request on and cleared by resume() on any
    // thread. A read stays outstanding meanwhile, so when the answer brings
    // the next request the worker finds the hold over without having been
    // woken for it. Only when that read brings something in early does the
    // worker set kParked and wait for endHold() to call it back.
    static constexpr int kHeld = 1, kParked = 2;
    std::atomic<int> hold_{0};
    std::atomic<Clock::rep> resumedAt_{0};  // when endHold() last ran; the keep-alive time counts from it
    std::unique_ptr<FileSlice> file_;  // the file being sent
    std::string fileBuffer_;           // a piece of it on its way through TLS
    // Shared state, under mutex_.
    mutable std::mutex mutex_;
    std::shared_ptr<Exchange> awaited_;  // left for a later answer
    Clock::time_point awaitedSince_;
    std::vector<Outgoing> queue_;
    std::size_t pendingBytes_ = 0;
    bool writing_ = false;
    // Both only ever turn true, under mutex_; the engine reads them without
    // it at every request, so the lock stays with the threads that write.
    std::atomic<bool> closed_{false};  // no more writes accepted
    std::atomic<bool> releaseAfterSend_{false};
    bool lingerAfterSend_ = false;
};

class Server : public SocketEngine {
public:
    Server(EngineListener &listener, EngineLimits limits, int threads, bool tls)
        : listener_(listener), limits_(limits), threadCount_(threads), tls_(tls) {}
    ~Server() override { stop(); }

    EngineListener &listener() { return listener_; }
    const EngineLimits &limits() const { return limits_; }
    ssl::context *defaultContext() { return contexts_.empty() ? nullptr : contexts_.front().get(); }
    void forget(ConnId id);

    bool isTls() const override { return tls_; }
    bool setupTlsContext(int verifyMode, const std::string &certFile, const std::string &keyFile,
                         const std::string &keyPassword, const std::string &caFile, ServerNameFn serverName) override;
    int addTlsContext(int verifyMode, const std::string &certFile, const std::string &keyFile,
                      const std::string &keyPassword, const std::string &caFile) override;
    void cleanupTlsContexts() override;

    bool start(const std::string &bindAddress, std::uint16_t port) override;
    bool stop() override;
    int lastError() const override {
        std::lock_guard lock(stateMutex_);
        return lastError_;
    }
    std::string lastErrorDesc() const override {
        std::lock_guard lock(stateMutex_);
        return lastErrorDesc_;
    }
    bool listenAddress(std::string &address, std::uint16_t &port) const override {
        std::lock_guard lock(stateMutex_);
        if (!running_) return false;
        address = listenIp_;
        port = listenPort_;
        return true;
    }

private:
    void accept(Worker &worker);
    int onServerName(SSL *ssl);
    static int serverNameCallback(SSL *ssl, int *, void *arg) { return static_cast<Server *>(arg)->onServerName(ssl); }

    EngineListener &listener_;
    const EngineLimits limits_;
    const int threadCount_;
    const bool tls_;
    // TLS contexts: changed only while stopped (window thread), read by handshakes.
    std::vector<std::unique_ptr<ssl::context>> contexts_;
    ServerNameFn serverName_;
    // Run state: start and stop belong to one controlling thread; stateMutex_
    // guards what the getters read.
    mutable std::mutex stateMutex_;
    bool running_ = false;
    int lastError_ = 0;
    std::string lastErrorDesc_;
    std::string listenIp_;
    std::uint16_t listenPort_ = 0;
    std::vector<std::unique_ptr<Worker>> workers_;  // fixed while running
    std::unique_ptr<tcp::acceptor> acceptor_;       // the listening socket until the workers have theirs
    // Live connections by id, for stop(); each shard under its own lock.
    static constexpr std::size_t kShards = 16;
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<ConnId, std::shared_ptr<Connection>> map;
    };
    std::array<Shard, kShards> shards_;

    void add(const std::shared_ptr<Connection> &c) {
        Shard &s = shards_[static_cast<std::size_t>(c->id()) % kShards];
        std::lock_guard lock(s.mutex);
        s.map.emplace(c->id(), c);
    }
};

class PlainConnection final : public Connection {
public:
    using Connection::Connection;

protected:
    void handshake(std::function<void(error_code)> done) override {
        error_code ec;
        socket().non_blocking(true, ec);
        done(ec);
    }
    // Waits with a read into the connection's small buffer: Asio tries it at
    // once and otherwise parks it without touching epoll, where a readiness
    // wait would re-arm the descriptor every time. A full small buffer means
    // more may wait, read on into the worker's large one.
    void readMore() override {
        if (!readingAllowed()) return;
        reading_ = true;
        socket().async_read_some(asio::buffer(small_), [self = shared_from_this(), this](error_code ec, std::size_t n) {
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

class TlsConnection final : public Connection {
public:
    TlsConnection(Server &server, std::shared_ptr<asio::io_context> io, ConnId id, tcp::socket socket,
                  const tcp::endpoint &peer, ssl::context &context)
        : Connection(server, std::move(io), id, std::move(socket), peer), stream_(this->socket(), context) {}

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

// ---- Connection ----

Connection::Connection(Server &server, std::shared_ptr<asio::io_context> io, ConnId id, tcp::socket socket,
                       const tcp::endpoint &peer)
    : server_(server), io_(std::move(io)), id_(id), socket_(std::move(socket)), fd_(socket_.native_handle()),
      remoteIp_(peer.address().to_string()), timer_(*io_) {
    lastActivity_ = Clock::now();
}

void Connection::start() {
    server_.listener().onAccept(server_, id_, remoteIp_);
    armTimer(deadline(lastActivity_));
    handshake([self = shared_from_this(), this](error_code ec) {
        if (finished_) return;
        if (ec) {
            finish(SocketEngine::OpHandshake, ec.value());
            return;
        }
        readMore();
    });
}

bool Connection::closing() const {
    return closed_.load(std::memory_order_acquire) || releaseAfterSend_.load(std::memory_order_acquire);
}

// While a request is in work the connection keeps one read outstanding;
// what it brings in waits in leftover_ (or heldEnd_), and the worker parks
// until the hold ends rather than reading more.
bool Connection::readingAllowed() {
    if (finished_ || reading_) return false;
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

// The hold usually ends on a task-pool thread. Mostly the worker is not
// waiting for that: its read is outstanding and sees the hold over when the
// next request comes. Only a parked worker is called back.
void Connection::endHold() {
    resumedAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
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
    }
    asio::post(io(), [self = shared_from_this()] { self->tightenTimer(); });
}

void Connection::forgetAwaited(const Exchange &exchange) {
    std::shared_ptr<Exchange> gone;  // destroyed outside the lock: it may end the hold
    std::lock_guard lock(mutex_);
    if (awaited_.get() == &exchange) gone = std::move(awaited_);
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

// Hands the bytes to the parser or frame reader while requests complete;
// returns how many were taken.
std::size_t Connection::process(char *data, std::size_t size) {
    std::size_t done = 0;
    while (done < size && !finished_ && !held() && !tunnelMode_ && !closing()) {
        std::size_t used = wsMode_ ? stepWs(data + done, size - done) : stepHttp(data + done, size - done);
        if (used == 0) break;
        done += used;
    }
    if (tunnelMode_) done = size;
    return done;
}

void Connection::onRequestHead(std::shared_ptr<RequestHead> head) {
    bodyStart_ = lastActivity_;
    head_ = std::move(head);
}

// The parser has checked the body against its limit.
void Connection::onRequestBody(std::string_view piece) { body_.append(piece); }

std::size_t Connection::stepHttp(const char *data, std::size_t size) {
    EngineListener &events = server_.listener();
    if (!parser_) {
        parser_.emplace(static_cast<RequestSink &>(*this), server_.limits().maxHeaderBytes, server_.limits().maxBodyBytes);
        headStart_ = lastActivity_;
    }
    std::size_t used = 0;
    switch (parser_->feed(std::string_view(data, size), used)) {
    case RequestParser::Status::NeedMore:
        return used;
    case RequestParser::Status::BodyTooLarge:
        refuse(413, "Request Entity Too Large");
        return size;
    case RequestParser::Status::HeadTooLarge:
        refuse(431, "Request Header Fields Too Large");
        return size;
    case RequestParser::Status::Invalid:
        events.onParseError(server_, id_, 1, parser_->errorText());
        refuse(400, "Bad Request");
        return size;
    case RequestParser::Status::Complete:
        break;
    }
    parser_.reset();
    UpgradeKind upgrade = head_->upgrade;
    auto exchange = std::make_shared<Exchange>(shared_from_this(), server_, nextEngineId(), std::move(head_),
                                               std::exchange(body_, std::string()), remoteIp_);
    if (upgrade != UpgradeKind::None) {
        if (events.onUpgrade(server_, *exchange, upgrade) != 0) {
            disconnect();
            return size;
        }
        if (upgrade == UpgradeKind::WebSocket) wsMode_ = true;
        if (upgrade == UpgradeKind::HttpTunnel) tunnelMode_ = true;
        return used;
    }
    hold_.store(kHeld, std::memory_order_relaxed);  // set before another thread can answer
    events.onMessageComplete(server_, std::move(exchange));
    return used;
}

std::size_t Connection::stepWs(char *data, std::size_t size) {
    EngineListener &events = server_.listener();
    std::size_t used = 0;
    if (!inFrame_) {
        std::size_t headLength = 0;
        WsHeadResult r = readWsFrameHead(std::string_view(data, size), frame_, headLength);
        if (r == WsHeadResult::NeedMore) return 0;
        if (r == WsHeadResult::Invalid || frame_.payloadLength > server_.limits().maxBodyBytes) {
            disconnect();
            return size;
        }
        used = headLength;
        inFrame_ = true;
        frameDone_ = 0;
        wsState_ = {frame_.final, frame_.reserved, frame_.opcode, frame_.masked, frame_.payloadLength,
                    frame_.payloadLength};
    }
    std::uint64_t left = frame_.payloadLength - frameDone_;
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, size - used));
    if (take > 0) {
        char *payload = data + used;
        if (frame_.masked) unmaskWsPayload(payload, take, frame_.mask, frameDone_);
        frameDone_ += take;
        wsState_.bodyRemaining = frame_.payloadLength - frameDone_;
        wsPayload_.append(payload, take);
        used += take;
    }
    if (frameDone_ < frame_.payloadLength) return used;
    inFrame_ = false;
    events.onWSMessageComplete(server_, *this);
    wsPayload_.clear();
    return used;
}

// Answers and closes; the client's remaining upload is read and dropped for a
// moment, so the answer is not lost to a reset.
void Connection::refuse(int status, std::string_view reason) {
    parser_.reset();
    EngineHeaderList headers{{"Connection", "close"}};
    queueWrite(answerHead(status, reason, headers, 0));
    {
        std::lock_guard lock(mutex_);
        lingerAfterSend_ = true;
    }
    release();
}

bool Connection::queueWrite(std::string bytes) {
    std::lock_guard lock(mutex_);
    if (closed_ || releaseAfterSend_) return false;
    if (!writing_ && directWrites()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(bytes.size())) return true;
        if (n > 0) bytes.erase(0, static_cast<std::size_t>(n));
        // On an error the queued write below meets it again and ends the connection.
    }
    pendingBytes_ += bytes.size();
    queue_.push_back({std::move(bytes), nullptr});
    wakeWriter();
    return true;
}

bool Connection::queueFile(std::string head, std::unique_ptr<FileSlice> file) {
    std::lock_guard lock(mutex_);
    if (closed_ || releaseAfterSend_) return false;
    pendingBytes_ += head.size() + file->left;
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

// Bytes that left.
void Connection::bytesSent(std::size_t n) {
    lastActivity_ = Clock::now();
    {
        std::lock_guard lock(mutex_);
        pendingBytes_ -= std::min(pendingBytes_, n);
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
            bytesSent(n);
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
            bytesSent(static_cast<std::size_t>(n));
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

void Connection::finish(int operation, int errorCode) {
    if (finished_) return;
    finished_ = true;
    std::shared_ptr<Exchange> awaited;  // its late answer has nowhere to go now
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
        pendingBytes_ = 0;
        awaited = std::move(awaited_);
    }
    awaited.reset();
    file_.reset();
    timer_.cancel();
    error_code ec;
    socket_.close(ec);
    server_.listener().onClose(server_, id_, operation, errorCode);
    server_.forget(id_);
}

bool Connection::connected() const { return !closed_.load(std::memory_order_acquire); }

// ---- Server ----

void Server::forget(ConnId id) {
    Shard &s = shards_[static_cast<std::size_t>(id) % kShards];
    std::shared_ptr<Connection> keep;  // destroyed outside the lock
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(id);
    if (it != s.map.end()) {
        keep = std::move(it->second);
        s.map.erase(it);
    }
}

bool Server::setupTlsContext(int verifyMode, const std::string &certFile, const std::string &keyFile,
                             const std::string &keyPassword, const std::string &caFile, ServerNameFn serverName) {
    cleanupTlsContexts();
    serverName_ = std::move(serverName);
    bool ok = addTlsContext(verifyMode, certFile, keyFile, keyPassword, caFile) == 0;
    if (!contexts_.empty()) {
        SSL_CTX *context = contexts_.front()->native_handle();
        SSL_CTX_set_tlsext_servername_callback(context, &Server::serverNameCallback);
        SSL_CTX_set_tlsext_servername_arg(context, this);
    }
    return ok;
}

int Server::addTlsContext(int verifyMode, const std::string &certFile, const std::string &keyFile,
                          const std::string &keyPassword, const std::string &caFile) {
    if (!tls_) return -1;
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    error_code ec;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                         ec);
    context->set_password_callback([keyPassword](std::size_t, ssl::context::password_purpose) { return keyPassword; },
                                   ec);
    bool ok = !ec;
    context->use_certificate_chain_file(certFile, ec);
    ok = ok && !ec;
    context->use_private_key_file(keyFile, ssl::context::pem, ec);
    ok = ok && !ec;
    if (!caFile.empty()) {
        context->load_verify_file(caFile, ec);
        ok = ok && !ec;
    }
    context->set_verify_mode(verifyMode == 1 ? ssl::verify_peer : ssl::verify_none, ec);
    // The certificate chain is built once here; left to OpenSSL, every
    // handshake would build and verify it again. The root stays out: a
    // client has to hold it already to trust it.
    if (ok) SSL_CTX_build_cert_chain(context->native_handle(), SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR | SSL_BUILD_CHAIN_FLAG_NO_ROOT);
    ERR_clear_error();
    // Idle connections give their record buffers back.
    SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // Only the default context's failure goes unreported: it still serves as
    // the holder of the server-name routine.
    if (!ok && !contexts_.empty()) return -1;
    contexts_.push_back(std::move(context));
    return ok ? static_cast<int>(contexts_.size()) - 1 : -1;
}

void Server::cleanupTlsContexts() {
    contexts_.clear();
    serverName_ = nullptr;
}

int Server::onServerName(SSL *ssl) {
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!name || !serverName_) return SSL_TLSEXT_ERR_OK;
    int index = serverName_(name);
    if (index > 0 && static_cast<std::size_t>(index) < contexts_.size())
        SSL_set_SSL_CTX(ssl, contexts_[static_cast<std::size_t>(index)]->native_handle());
    return SSL_TLSEXT_ERR_OK;
}

bool Server::start(const std::string &bindAddress, std::uint16_t port) {
    if (running_) return false;
    auto fail = [this](const error_code &ec) {
        std::lock_guard lock(stateMutex_);
        lastError_ = ec.value();
        lastErrorDesc_ = ec.message();
        acceptor_.reset();
        workers_.clear();
        return false;
    };
    if (tls_ && contexts_.empty()) return fail(make_error_code(boost::system::errc::invalid_argument));
    int n = threadCount_ > 0 ? threadCount_ : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
    error_code ec;
    auto address = asio::ip::make_address(bindAddress.empty() ? "0.0.0.0" : bindAddress, ec);
    if (ec) return fail(ec);
    tcp::endpoint endpoint(address, port);
    acceptor_ = std::make_unique<tcp::acceptor>(*workers_.front()->io);
    acceptor_->open(endpoint.protocol(), ec);
    if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    auto local = acceptor_->local_endpoint(ec);
    {
        std::lock_guard lock(stateMutex_);
        running_ = true;
        lastError_ = 0;
        lastErrorDesc_.clear();
        listenIp_ = local.address().to_string();
        listenPort_ = local.port();
    }
    for (auto &w : workers_) {
        int copy = ::dup(acceptor_->native_handle());
        w->acceptor = std::make_unique<tcp::acceptor>(*w->io);
        if (copy >= 0) w->acceptor->assign(endpoint.protocol(), copy, ec);
        if (copy < 0 || ec) {
            if (copy >= 0 && ec) ::close(copy);
            w->acceptor.reset();
            continue;
        }
        w->acceptor->non_blocking(true, ec);
        asio::post(*w->io, [this, worker = w.get()] { accept(*worker); });
    }
    acceptor_.reset();  // the duplicates keep the socket listening
    if (std::none_of(workers_.begin(), workers_.end(), [](const auto &w) { return w->acceptor != nullptr; })) {
        std::lock_guard lock(stateMutex_);
        running_ = false;
        lastError_ = EMFILE;
        lastErrorDesc_ = "no listening socket for the engine threads";
        workers_.clear();
        return false;
    }
    listener_.onPrepareListen(*this);
    for (auto &w : workers_) {
        w->work.emplace(w->io->get_executor());
        w->thread = std::thread([io = w->io] { io->run(); });
    }
    return true;
}

// On the worker's own thread.
void Server::accept(Worker &worker) {
    // The address comes with the accept itself; asking the socket later is
    // one more system call per connection.
    worker.acceptor->async_accept(worker.peer, [this, &worker](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !worker.acceptor->is_open()) return;
        if (ec) {
            // Out of descriptors or memory: the backlog stays readable, so
            // trying again at once would spin. Served connections go on.
            auto pause = std::make_shared<asio::steady_timer>(*worker.io, std::chrono::milliseconds(100));
            pause->async_wait([this, &worker, pause](error_code waited) {
                if (!waited && worker.acceptor->is_open()) accept(worker);
            });
            return;
        }
        socket.set_option(tcp::no_delay(true), ec);
        ConnId id = nextEngineId();
        std::shared_ptr<Connection> c;
        if (tls_)
            c = std::make_shared<TlsConnection>(*this, worker.io, id, std::move(socket), worker.peer, *defaultContext());
        else
            c = std::make_shared<PlainConnection>(*this, worker.io, id, std::move(socket), worker.peer);
        add(c);
        c->start();
        accept(worker);
    });
}

bool Server::stop() {
    if (!running_) return false;
    for (auto &w : workers_) {
        if (!w->acceptor) continue;
        std::promise<void> closed;
        asio::post(*w->io, [&w, &closed] {
            error_code ec;
            w->acceptor->close(ec);
            closed.set_value();
        });
        closed.get_future().wait();
    }
    std::vector<std::shared_ptr<Connection>> all;
    for (Shard &s : shards_) {
        std::lock_guard lock(s.mutex);
        for (auto &[id, c] : s.map) all.push_back(c);
    }
    for (auto &c : all) c->disconnect();
    all.clear();
    for (auto &w : workers_) w->work.reset();
    for (auto &w : workers_) w->thread.join();
    for (auto &w : workers_) w->acceptor.reset();
    for (Shard &s : shards_) {
        std::lock_guard lock(s.mutex);
        s.map.clear();
    }
    workers_.clear();
    {
        std::lock_guard lock(stateMutex_);
        running_ = false;
    }
    listener_.onShutdown(*this);
    return true;
}

}  // namespace

std::unique_ptr<SocketEngine> createHttpServer(EngineListener &listener, EngineLimits limits, int workerThreads) {
    return std::make_unique<Server>(listener, limits, workerThreads, false);
}

std::unique_ptr<SocketEngine> createHttpsServer(EngineListener &listener, EngineLimits limits, int workerThreads) {
    return std::make_unique<Server>(listener, limits, workerThreads, true);
}

}  // namespace raven
