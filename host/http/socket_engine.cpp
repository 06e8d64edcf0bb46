// The socket engine on Boost.Asio (one strand per connection, so its events
// come in order), Boost.Beast's HTTP/1.1 parser fed by hand (body pieces go
// straight to onBody) and OpenSSL with a server-name callback.
#include <utility>  // before Asio: std::exchange under C++20

#include "host/http/socket_engine.h"

#include "common/markers.h"
#include "host/http/ws_frame.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace raven {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string_view RequestHead::header(std::string_view name) const {
    for (const auto &[n, v] : headers)
        if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    return {};
}

namespace {

std::atomic<ConnId> nextConnId{1};

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

// Request parser: collects the head, hands body pieces to a callback.
class RequestParser : public http::basic_parser<true> {
public:
    std::function<void(std::string_view)> onBodyPiece;
    std::function<void()> onHead;
    std::shared_ptr<RequestHead> head = std::make_shared<RequestHead>();

private:
    void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int,
                         error_code &) override {
        head->method.assign(method.data(), method.size());
        head->target.assign(target.data(), target.size());
        std::string_view t = head->target;
        head->path = std::string(t.substr(0, t.find_first_of("?#")));
    }
    void on_response_impl(int, boost::beast::string_view, int, error_code &) override {}
    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code &) override {
        head->headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code &) override {
        head->keepAlive = keep_alive();
        if (equalsNoCase(head->method, "CONNECT"))
            head->upgrade = UpgradeKind::HttpTunnel;
        else if (upgrade())
            head->upgrade = equalsNoCase(head->header("Upgrade"), "websocket") ? UpgradeKind::WebSocket
                                                                               : UpgradeKind::None;
        if (onHead) onHead();
    }
    void on_body_init_impl(const boost::optional<std::uint64_t> &, error_code &) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code &) override {
        if (onBodyPiece) onBodyPiece(std::string_view(body.data(), body.size()));
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code &) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code &) override {
        if (onBodyPiece) onBodyPiece(std::string_view(body.data(), body.size()));
        return body.size();
    }
    void on_finish_impl(error_code &) override {}
};

std::string responseHead(int status, std::string_view reason, const EngineHeaderList &headers,
                         std::optional<std::uint64_t> contentLength) {
    std::string out;
    out.reserve(64 + headers.size() * 32);
    out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason).append("\r\n");
    bool hasLength = false;
    for (const auto &[name, value] : headers) {
        if (equalsNoCase(name, "Content-Length") || equalsNoCase(name, "Transfer-Encoding")) hasLength = true;
        out.append(name).append(": ").append(value).append("\r\n");
    }
    bool bodyless = status < 200 || status == 204 || status == 304;
    if (!hasLength && !bodyless && contentLength)
        out.append("Content-Length: ").append(std::to_string(*contentLength)).append("\r\n");
    out.append("\r\n");
    return out;
}

class Server;

// One accepted connection. The strand owns the socket, the parser, the read
// buffer and the frame state; `mutex_` guards what other threads reach (head,
// extra value, frame state copy, write queue, pending count, closing flags).
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server &server, ConnId id, tcp::socket socket);
    virtual ~Connection() = default;

    ConnId id() const { return id_; }
    auto executor() { return socket_.get_executor(); }
    void start();  // on the strand: accept event, handshake, first read

    bool queueWrite(std::string bytes);
    void disconnect();  // drop what is queued, close now
    void release();     // close after the queue is sent
    bool pending(std::size_t &bytes) const;
    bool waitPendingBelow(std::size_t limit);
    bool connected() const;
    void setExtra(std::shared_ptr<void> extra);
    std::shared_ptr<void> extra() const;
    std::shared_ptr<const RequestHead> head() const;
    bool wsState(WsMessageState &state) const;
    const std::string &remoteIp() const { return remoteIp_; }
    std::uint16_t remotePort() const { return remotePort_; }

protected:
    using ReadHandler = std::function<void(error_code, std::size_t)>;
    virtual void handshake(std::function<void(error_code)> done) = 0;
    virtual void readSome(asio::mutable_buffer buffer, ReadHandler done) = 0;
    virtual void writeAll(std::vector<asio::const_buffer> buffers, ReadHandler done) = 0;
    virtual void closeSocket() = 0;

    tcp::socket &socket() { return socket_; }
    Server &server_;

private:
    void readMore();
    void onRead(error_code ec, std::size_t n);
    bool processHttp();
    bool processWs();
    void refuse(int status, std::string_view reason);
    void startWrite();
    void onWritten(error_code ec, std::size_t n);
    void finish(int operation, int errorCode);  // on the strand, once
    void armIdleTimer();
    bool closing() const;

    const std::shared_ptr<asio::io_context> io_;  // outlives socket_ and idleTimer_
    const ConnId id_;
    tcp::socket socket_;
    std::string remoteIp_;
    std::uint16_t remotePort_ = 0;
    asio::steady_timer idleTimer_;
    // Strand-only state.
    boost::beast::flat_buffer readBuf_;
    std::optional<RequestParser> parser_;
    bool wsMode_ = false;
    bool tunnelMode_ = false;
    bool inFrame_ = false;
    WsFrameHead frame_;
    std::uint64_t frameDone_ = 0;
    bool finished_ = false;
    std::vector<std::string> inflight_;
    std::chrono::steady_clock::time_point lastActivity_;
    // Shared state, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable pendingCv_;
    std::shared_ptr<const RequestHead> head_;
    std::shared_ptr<void> extra_;
    WsMessageState wsState_;
    bool wsStateValid_ = false;
    std::deque<std::string> queue_;
    std::size_t pendingBytes_ = 0;
    bool writing_ = false;
    bool closed_ = false;        // no more writes accepted
    bool releaseAfterSend_ = false;
};

class Server : public SocketEngine {
public:
    Server(EngineListener &listener, EngineLimits limits, int threads, bool tls)
        : listener_(listener), limits_(limits), threadCount_(threads), tls_(tls) {}
    ~Server() override { stop(); }

    EngineListener &listener() { return listener_; }
    const EngineLimits &limits() const { return limits_; }
    asio::io_context &io() { return *io_; }
    std::shared_ptr<asio::io_context> ioShared() { return io_; }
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

    bool setConnectionExtra(ConnId conn, std::shared_ptr<void> extra) override {
        auto c = find(conn);
        if (!c) return false;
        c->setExtra(std::move(extra));
        return true;
    }
    std::shared_ptr<void> getConnectionExtra(ConnId conn) const override {
        auto c = find(conn);
        return c ? c->extra() : nullptr;
    }
    bool remoteAddress(ConnId conn, std::string &address, std::uint16_t &port) const override {
        auto c = find(conn);
        if (!c) return false;
        address = c->remoteIp();
        port = c->remotePort();
        return true;
    }
    bool isConnected(ConnId conn) const override {
        auto c = find(conn);
        return c && c->connected();
    }
    bool disconnect(ConnId conn) override {
        auto c = find(conn);
        if (!c) return false;
        c->disconnect();
        return true;
    }
    bool release(ConnId conn) override {
        auto c = find(conn);
        if (!c) return false;
        c->release();
        return true;
    }
    bool pendingDataLength(ConnId conn, std::size_t &pending) const override {
        auto c = find(conn);
        return c && c->pending(pending);
    }
    bool waitPendingBelow(ConnId conn, std::size_t limit) override {
        auto c = find(conn);
        return c && c->waitPendingBelow(limit);
    }
    bool send(ConnId conn, std::string data) override {
        auto c = find(conn);
        return c && c->queueWrite(std::move(data));
    }
    std::shared_ptr<const RequestHead> requestHead(ConnId conn) const override {
        auto c = find(conn);
        return c ? c->head() : nullptr;
    }
    bool sendResponse(ConnId conn, int status, std::string_view reason, const EngineHeaderList &headers,
                      std::string_view body) override {
        auto c = find(conn);
        if (!c) return false;
        std::string bytes = responseHead(status, reason, headers, body.size());
        bytes.append(body);
        return c->queueWrite(std::move(bytes));
    }
    bool sendLocalFile(ConnId conn, const std::string &path, int status, std::string_view reason,
                       const EngineHeaderList &headers) override {
        auto c = find(conn);
        if (!c) return false;
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (!in) return false;
        auto size = static_cast<std::uint64_t>(in.tellg());
        in.seekg(0);
        std::string bytes = responseHead(status, reason, headers, size);
        std::size_t headSize = bytes.size();
        bytes.resize(headSize + size);
        if (!in.read(bytes.data() + headSize, static_cast<std::streamsize>(size))) return false;
        return c->queueWrite(std::move(bytes));
    }
    bool sendWSMessage(ConnId conn, bool final, std::uint8_t reserved, std::uint8_t opcode,
                       std::string_view body) override {
        auto c = find(conn);
        return c && c->queueWrite(encodeWsFrame(final, reserved, opcode, body));
    }
    bool wsMessageState(ConnId conn, WsMessageState &state) const override {
        auto c = find(conn);
        return c && c->wsState(state);
    }

private:
    std::shared_ptr<Connection> find(ConnId id) const {
        const Shard &s = shards_[static_cast<std::size_t>(id) % kShards];
        std::lock_guard lock(s.mutex);
        auto it = s.map.find(id);
        return it == s.map.end() ? nullptr : it->second;
    }
    void accept();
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
    // Shared with every connection: a task-pool thread may drop the last
    // reference to a connection after stop, and its socket and timer must
    // still find their io_context then.
    std::shared_ptr<asio::io_context> io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::unique_ptr<tcp::acceptor> acceptor_;  // used on the acceptor strand only
    std::optional<asio::strand<asio::io_context::executor_type>> acceptStrand_;
    std::vector<std::thread> threads_;
    // Live connections by id; each shard under its own lock.
    static constexpr std::size_t kShards = 16;
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<ConnId, std::shared_ptr<Connection>> map;
    };
    std::array<Shard, kShards> shards_;

    friend class Connection;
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
    void handshake(std::function<void(error_code)> done) override { done({}); }
    void readSome(asio::mutable_buffer buffer, ReadHandler done) override {
        socket().async_read_some(buffer, std::move(done));
    }
    void writeAll(std::vector<asio::const_buffer> buffers, ReadHandler done) override {
        asio::async_write(socket(), buffers, std::move(done));
    }
    void closeSocket() override {
        error_code ec;
        socket().shutdown(tcp::socket::shutdown_both, ec);
        socket().close(ec);
    }
};

class TlsConnection final : public Connection {
public:
    TlsConnection(Server &server, ConnId id, tcp::socket socket, ssl::context &context)
        : Connection(server, id, std::move(socket)), stream_(this->socket(), context) {}

protected:
    void handshake(std::function<void(error_code)> done) override {
        stream_.async_handshake(ssl::stream_base::server, std::move(done));
    }
    void readSome(asio::mutable_buffer buffer, ReadHandler done) override {
        stream_.async_read_some(buffer, std::move(done));
    }
    void writeAll(std::vector<asio::const_buffer> buffers, ReadHandler done) override {
        asio::async_write(stream_, buffers, std::move(done));
    }
    void closeSocket() override {
        error_code ec;
        socket().shutdown(tcp::socket::shutdown_both, ec);
        socket().close(ec);
    }

private:
    ssl::stream<tcp::socket &> stream_;
};

// ---- Connection ----

Connection::Connection(Server &server, ConnId id, tcp::socket socket)
    : server_(server), io_(server.ioShared()), id_(id), socket_(std::move(socket)),
      idleTimer_(socket_.get_executor()) {
    error_code ec;
    auto endpoint = socket_.remote_endpoint(ec);
    if (!ec) {
        remoteIp_ = endpoint.address().to_string();
        remotePort_ = endpoint.port();
    }
    lastActivity_ = std::chrono::steady_clock::now();
}

void Connection::start() {
    EngineListener &events = server_.listener();
    events.onAccept(server_, id_);
    armIdleTimer();
    auto self = shared_from_this();
    handshake([self](error_code ec) {
        if (self->finished_) return;
        if (ec) {
            self->finish(SocketEngine::OpHandshake, ec.value());
            return;
        }
        self->server_.listener().onHandShake(self->server_, self->id_);
        self->readMore();
    });
}

bool Connection::closing() const {
    std::lock_guard lock(mutex_);
    return closed_ || releaseAfterSend_;
}

void Connection::armIdleTimer() {
    auto idle = std::chrono::seconds(server_.limits().idleSeconds);
    idleTimer_.expires_at(lastActivity_ + idle);
    idleTimer_.async_wait([self = shared_from_this(), idle](error_code ec) {
        if (ec || self->finished_) return;
        bool busy;
        {
            std::lock_guard lock(self->mutex_);
            busy = self->writing_;
        }
        if (busy || std::chrono::steady_clock::now() < self->lastActivity_ + idle) {
            if (busy) self->lastActivity_ = std::chrono::steady_clock::now();
            self->armIdleTimer();
            return;
        }
        self->finish(SocketEngine::OpReceive, ETIMEDOUT);
    });
}

void Connection::readMore() {
    if (finished_ || closing()) return;
    auto buffer = readBuf_.prepare(wsMode_ ? 65536 : 16384);  // frames tend to be larger than heads
    readSome(buffer, [self = shared_from_this()](error_code ec, std::size_t n) { self->onRead(ec, n); });
}

void Connection::onRead(error_code ec, std::size_t n) {
    if (finished_) return;
    if (ec) {
        bool clean = ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                     ec == asio::error::operation_aborted;
        finish(SocketEngine::OpReceive, clean ? 0 : ec.value());
        return;
    }
    lastActivity_ = std::chrono::steady_clock::now();
    readBuf_.commit(n);
    bool goOn = true;
    while (goOn && readBuf_.size() > 0 && !finished_ && !closing()) {
        if (tunnelMode_) {
            readBuf_.consume(readBuf_.size());
            break;
        }
        goOn = wsMode_ ? processWs() : processHttp();
    }
    readMore();
}

// Parses what the buffer holds; false when more bytes are needed or the
// connection is ending.
bool Connection::processHttp() {
    EngineListener &events = server_.listener();
    if (!parser_) {
        parser_.emplace();
        parser_->eager(true);
        parser_->header_limit(server_.limits().maxHeaderBytes);
        parser_->body_limit(server_.limits().maxBodyBytes);
        parser_->onHead = [this, &events] {
            {
                std::lock_guard lock(mutex_);
                head_ = parser_->head;
            }
            events.onHeadersComplete(server_, id_);
        };
        parser_->onBodyPiece = [this, &events](std::string_view piece) {
            events.onBody(server_, id_, piece.data(), piece.size());
        };
    }
    error_code ec;
    std::size_t used = parser_->put(readBuf_.data(), ec);
    readBuf_.consume(used);
    if (ec == http::error::need_more) return false;
    if (ec == http::error::body_limit) {
        refuse(413, "Request Entity Too Large");
        return false;
    }
    if (ec == http::error::header_limit) {
        refuse(431, "Request Header Fields Too Large");
        return false;
    }
    if (ec) {
        events.onParseError(server_, id_, ec.value(), ec.message());
        refuse(400, "Bad Request");
        return false;
    }
    if (!parser_->is_done()) return used > 0;
    std::shared_ptr<const RequestHead> head = parser_->head;
    parser_.reset();
    if (head->upgrade != UpgradeKind::None) {
        if (events.onUpgrade(server_, id_, head->upgrade) != 0) {
            disconnect();
            return false;
        }
        if (head->upgrade == UpgradeKind::WebSocket) wsMode_ = true;
        if (head->upgrade == UpgradeKind::HttpTunnel) tunnelMode_ = true;
    }
    events.onMessageComplete(server_, id_);
    return true;
}

bool Connection::processWs() {
    EngineListener &events = server_.listener();
    if (!inFrame_) {
        std::string_view bytes(static_cast<const char *>(readBuf_.data().data()), readBuf_.size());
        std::size_t headLength = 0;
        WsHeadResult r = readWsFrameHead(bytes, frame_, headLength);
        if (r == WsHeadResult::NeedMore) return false;
        if (r == WsHeadResult::Invalid || frame_.payloadLength > server_.limits().maxBodyBytes) {
            disconnect();
            return false;
        }
        readBuf_.consume(headLength);
        inFrame_ = true;
        frameDone_ = 0;
        std::lock_guard lock(mutex_);
        wsState_ = {frame_.final, frame_.reserved, frame_.opcode, frame_.masked, frame_.payloadLength,
                    frame_.payloadLength};
        wsStateValid_ = true;
    }
    std::uint64_t left = frame_.payloadLength - frameDone_;
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, readBuf_.size()));
    if (take > 0) {
        char *data = static_cast<char *>(readBuf_.data().data());
        if (frame_.masked) unmaskWsPayload(data, take, frame_.mask, frameDone_);
        frameDone_ += take;
        {
            std::lock_guard lock(mutex_);
            wsState_.bodyRemaining = frame_.payloadLength - frameDone_;
        }
        events.onWSMessageBody(server_, id_, data, take);
        readBuf_.consume(take);
    }
    if (frameDone_ < frame_.payloadLength) return false;
    inFrame_ = false;
    events.onWSMessageComplete(server_, id_);
    return true;
}

void Connection::refuse(int status, std::string_view reason) {
    parser_.reset();
    EngineHeaderList headers{{"Connection", "close"}};
    std::string bytes = responseHead(status, reason, headers, 0);
    queueWrite(std::move(bytes));
    release();
}

bool Connection::queueWrite(std::string bytes) {
    std::lock_guard lock(mutex_);
    if (closed_ || releaseAfterSend_) return false;
    pendingBytes_ += bytes.size();
    queue_.push_back(std::move(bytes));
    if (!writing_) {
        writing_ = true;
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->startWrite(); });
    }
    return true;
}

void Connection::startWrite() {
    if (finished_) return;
    std::vector<asio::const_buffer> buffers;
    {
        std::lock_guard lock(mutex_);
        inflight_.clear();
        while (!queue_.empty() && inflight_.size() < 64) {
            inflight_.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
    }
    buffers.reserve(inflight_.size());
    for (const std::string &b : inflight_) buffers.emplace_back(b.data(), b.size());
    writeAll(std::move(buffers), [self = shared_from_this()](error_code ec, std::size_t n) { self->onWritten(ec, n); });
}

void Connection::onWritten(error_code ec, std::size_t n) {
    if (finished_) return;
    if (ec) {
        finish(SocketEngine::OpSend, ec == asio::error::operation_aborted ? 0 : ec.value());
        return;
    }
    lastActivity_ = std::chrono::steady_clock::now();
    bool more;
    bool closeNow;
    {
        std::lock_guard lock(mutex_);
        pendingBytes_ -= std::min(pendingBytes_, n);
        more = !queue_.empty();
        writing_ = more;
        closeNow = !more && releaseAfterSend_;
    }
    pendingCv_.notify_all();
    if (more)
        startWrite();
    else if (closeNow)
        finish(SocketEngine::OpClose, 0);
}

void Connection::disconnect() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
    }
    pendingCv_.notify_all();
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->finish(SocketEngine::OpClose, 0); });
}

void Connection::release() {
    bool now;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || releaseAfterSend_) return;
        releaseAfterSend_ = true;
        now = !writing_;
    }
    if (now) disconnect();
}

void Connection::finish(int operation, int errorCode) {
    if (finished_) return;
    finished_ = true;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
        pendingBytes_ = 0;
    }
    pendingCv_.notify_all();
    idleTimer_.cancel();
    closeSocket();
    server_.listener().onClose(server_, id_, operation, errorCode);
    server_.forget(id_);
}

bool Connection::pending(std::size_t &bytes) const {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    bytes = pendingBytes_;
    return true;
}

bool Connection::waitPendingBelow(std::size_t limit) {
    std::unique_lock lock(mutex_);
    pendingCv_.wait(lock, [&] { return closed_ || pendingBytes_ <= limit; });
    return !closed_;
}

bool Connection::connected() const {
    std::lock_guard lock(mutex_);
    return !closed_;
}

void Connection::setExtra(std::shared_ptr<void> extra) {
    std::lock_guard lock(mutex_);
    extra_ = std::move(extra);
}

std::shared_ptr<void> Connection::extra() const {
    std::lock_guard lock(mutex_);
    return extra_;
}

std::shared_ptr<const RequestHead> Connection::head() const {
    std::lock_guard lock(mutex_);
    return head_;
}

bool Connection::wsState(WsMessageState &state) const {
    std::lock_guard lock(mutex_);
    if (!wsStateValid_) return false;
    state = wsState_;
    return true;
}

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
        acceptStrand_.reset();
        io_.reset();
        return false;
    };
    if (tls_ && contexts_.empty()) return fail(make_error_code(boost::system::errc::invalid_argument));
    io_ = std::make_shared<asio::io_context>();
    error_code ec;
    auto address = asio::ip::make_address(bindAddress.empty() ? "0.0.0.0" : bindAddress, ec);
    if (ec) return fail(ec);
    tcp::endpoint endpoint(address, port);
    acceptStrand_.emplace(asio::make_strand(*io_));
    acceptor_ = std::make_unique<tcp::acceptor>(*acceptStrand_);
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
    listener_.onPrepareListen(*this);
    work_.emplace(io_->get_executor());
    asio::post(*acceptStrand_, [this] { accept(); });
    int n = threadCount_ > 0 ? threadCount_ : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_->run(); });
    return true;
}

void Server::accept() {
    acceptor_->async_accept(asio::make_strand(*io_), [this](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
        if (!ec) {
            socket.set_option(tcp::no_delay(true), ec);
            ConnId id = nextConnId.fetch_add(1);
            std::shared_ptr<Connection> c;
            if (tls_)
                c = std::make_shared<TlsConnection>(*this, id, std::move(socket), *defaultContext());
            else
                c = std::make_shared<PlainConnection>(*this, id, std::move(socket));
            add(c);
            asio::dispatch(c->executor(), [c] { c->start(); });
        }
        accept();
    });
}

bool Server::stop() {
    if (!running_) return false;
    std::promise<void> closed;
    asio::post(*acceptStrand_, [this, &closed] {
        error_code ec;
        acceptor_->close(ec);
        closed.set_value();
    });
    closed.get_future().wait();
    std::vector<std::shared_ptr<Connection>> all;
    for (Shard &s : shards_) {
        std::lock_guard lock(s.mutex);
        for (auto &[id, c] : s.map) all.push_back(c);
    }
    for (auto &c : all) c->disconnect();
    all.clear();
    work_.reset();
    for (std::thread &t : threads_) t.join();
    threads_.clear();
    for (Shard &s : shards_) {
        std::lock_guard lock(s.mutex);
        s.map.clear();
    }
    acceptor_.reset();
    acceptStrand_.reset();
    io_.reset();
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
