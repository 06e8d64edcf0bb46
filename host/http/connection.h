// One accepted connection of the engine: it reads requests (or WebSocket
// frames) and makes each complete request an Exchange, holds the next request
// while one is in work, keeps the time-outs, and sends what is queued on it.
// The transport (plain or TLS) is a subclass; the methods are spread over
// connection.cpp (life, hold, time-outs), connection_reader.cpp (the
// socket's edges and reads), connection_requests.cpp (bytes into requests
// and frames) and connection_writer.cpp (the write queue, files, closing).
#pragma once

#include <utility>  // before Asio: std::exchange under C++20

#include "host/http/awaited_answer.h"
#include "host/http/engine_connection.h"
#include "host/http/exchange.h"
#include "host/http/h2_session.h"
#include "host/http/ready_loop.h"
#include "host/http/request_hold.h"
#include "host/http/request_parser.h"
#include "host/http/socket_engine.h"
#include "host/http/socket_fd.h"
#include "host/http/worker_loads.h"
#include "host/http/write_queue.h"
#include "host/http/ws_frame.h"
#include "host/metrics/host_figures.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <list>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace raven::engine {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

class Server;

// One accepted connection. Its worker thread owns the socket, the parser, the
// request being read, the frame and timer state. What other threads reach
// is in three small parts with their own rules: the hold (request_hold.h),
// the write queue (write_queue.h) and the awaited answer (awaited_answer.h).
class Connection : public std::enable_shared_from_this<Connection>,
                   public EngineConnection,
                   public WsChannel,
                   private RequestSink,
                   private ReadyWatcher,
                   private H2Session::Events {
public:
    // socket: accepted, non-blocking; loop: the worker's (ready_loop.h).
    Connection(Server &server, std::shared_ptr<asio::io_context> io, std::shared_ptr<ReadyLoop> loop, ConnId id,
               SocketFd socket, std::string remoteIp);
    virtual ~Connection() = default;

    ConnId id() const override { return id_; }
    // The client's address; behind a trusted proxy, set from its PROXY header
    // before the first request (worker only until then).
    const std::string &remoteIp() const { return remoteIp_; }
    bool peerCounted() const { return peerCounted_; }  // remoteIp is in the server's per-address count
    asio::io_context &io() { return *io_; }
    // Before start: a trusted proxy's connection, not yet counted; it owes a
    // PROXY header first.
    void expectProxyHeader() {
        proxied_ = true;
        peerCounted_ = false;
    }
    // Before start: its worker and home, where the server counts it.
    void placeOn(WorkerLoads::Place place) { place_ = place; }
    WorkerLoads::Place place() const { return place_; }
    void start();  // on the worker: watching, (PROXY header,) accept event, handshake, first read
    // At the stop, any thread: ends on its worker whatever it waits for (an
    // answer on its way to a client that stopped reading included).
    void closeNow();
    void closeIfIdle();  // on the worker, while the server drains

    // EngineConnection, for the exchange.
    bool queueWrite(std::string bytes) override;
    bool queueFile(std::string head, std::unique_ptr<FileSlice> file) override;
    void release() override;  // close after the queue is sent
    void endHold(Clock::time_point now) override;
    void awaitAnswer(std::shared_ptr<Exchange> exchange) override;
    void forgetAwaited(const Exchange &exchange) override;
    bool connected() const override;
    bool closesAfterAnswer() const override;

    // WsChannel, inside onWSMessageComplete on the worker.
    const WsMessageState &state() const override { return wsState_; }
    std::string takePayload() override { return std::exchange(wsPayload_, std::string()); }
    bool send(bool final, std::uint8_t reserved, std::uint8_t opcode, std::string_view payload) override {
        return queueWrite(encodeWsFrame(final, reserved, opcode, payload));
    }
    void disconnect() override;  // drop what is queued, close now

    // HTTP/2 (connection_h2.cpp), any thread, for a stream's exchange: its
    // answer (false: the connection is gone), its keeping for a later
    // answer, and its end, which frees its place among the streams in work.
    bool h2Answer(std::int32_t stream, std::string bytes, std::unique_ptr<FileSlice> file);
    void h2Keep(std::int32_t stream, std::shared_ptr<Exchange> exchange);
    void h2EndWork(std::int32_t stream, std::uint64_t bodyBytes, bool answered);

protected:
    using IoHandler = std::function<void(error_code, std::size_t)>;
    virtual void handshake(std::function<void(error_code)> done) = 0;
    // Takes the bytes that wait (connection_reader.cpp), if the hold lets
    // it: reads into the thread's buffer until the socket is drained; the
    // socket's next edge reads on. Each piece goes to takeIn, an end or a
    // failed read to readEnded.
    void readMore();
    // What the transport makes of bytes read; false once the connection ended.
    virtual bool takeIn(char *data, std::size_t n) = 0;
    virtual void readEnded(error_code ec) = 0;
    virtual void writeAll(std::vector<asio::const_buffer> buffers, IoHandler done) = 0;
    // The connection has finished: the transport lets go of the handlers it
    // keeps for the socket (they hold the connection, and no edge will come
    // to end them).
    virtual void dropHandlers() {}
    // On the worker: puts every byte of buffers on the socket as it takes
    // them (the buffers stay valid until done), then done, from a fresh
    // handler, with the count or the error. Bytes leaving count as activity,
    // so a peer that stops reading is timed out like a silent one.
    void writeWire(std::vector<asio::const_buffer> buffers, IoHandler done);
    // Plain sockets may be written from any thread while nothing is queued.
    virtual bool directWrites() const = 0;
    // The TLS handshake chose HTTP/2 (ALPN).
    virtual bool negotiatedH2() const { return false; }

    bool readingAllowed();  // worker: not reading now, not finished, not closing (unless lingering)
    void received(char *data, std::size_t n);
    void readFailed(error_code ec);

    Server &server_;
    metrics::ServerFigures &figures_;  // lock-free, any thread
    bool reading_ = false;  // worker: bytes are being taken in, or the next read is posted

private:
    void onReady(std::uint32_t events) override;  // the socket's edge, on the worker
    bool takeInWhileReading(char *data, std::size_t n);  // takeIn with no read started meanwhile
    void pushWire();  // writes what writeWire holds until done or the socket is full
    void wireDone(error_code ec);
    void readProxyHeader();
    bool takeProxyBytes(std::size_t n);
    void proxyHeaderRead(const std::string &clientIp);
    void cutProxy(std::string_view reason);
    void begin();  // accept event, handshake, first read
    void onRequestHead(const RequestHead &head) override;
    void onRequestBody(std::string_view piece) override;
    std::size_t process(char *data, std::size_t size, bool &blocked);
    void processLeftover();
    bool held() const { return hold_.held(); }
    void postTakeUp();
    void takeUp();
    std::size_t stepHttp(const char *data, std::size_t size);
    std::size_t stepWs(char *data, std::size_t size);
    void refuse(int status, std::string_view reason);
    void countRefusal(int status, metrics::Protocol protocol);
    static ssize_t sendNow(void *self, const char *data, std::size_t size);
    bool wakeFor(WriteQueue::Put put);  // false: refused
    void startWrite();
    void onWritten(error_code ec, std::size_t n);
    void sendFailed(error_code ec);
    void sendFilePiece();
    void waitWritable(bool forFile);
    void bytesSent(std::size_t n, bool fromMemory = true);
    bool backedUp() const { return queue_.backedUp(); }
    void afterWrite();
    void startLinger();
    void closeCleanly();  // on the worker: lingers when input is left unread
    void finish(int operation, int errorCode);  // on the worker, once
    Clock::time_point lastActive() const;
    Clock::time_point deadline(Clock::time_point now) const;
    void armTimer(Clock::time_point at);
    void tightenTimer();
    bool closing() const { return queue_.closing(); }
    enum class Preface { No, Maybe, Yes };
    Preface lookForPreface(std::string_view data) const;
    void startH2();  // the bytes from here on are HTTP/2
    void h2Received(const char *data, std::size_t n);
    void h2Flush();
    Clock::time_point h2Deadline() const;
    bool h2EndIdle();
    void h2ExpireAwaited(Clock::time_point now);
    void onH2Request(std::int32_t stream, RequestHead head, std::string body) override;
    void onH2Refused(int status) override;

    const std::shared_ptr<asio::io_context> io_;  // outlives loop_ and timer_
    const std::shared_ptr<ReadyLoop> loop_;
    // The server's drain, read by answers on any thread; the connection may
    // outlive its server (an exchange answered late keeps it), so it never
    // reaches into the server off its worker.
    const std::shared_ptr<const std::atomic<bool>> draining_;
    const ConnId id_;
    SocketFd socket_;  // worker
    const int fd_;     // the same, for direct writes; closed only after queue_ is closed
    std::string remoteIp_;
    bool proxied_ = false;      // set before start
    bool peerCounted_ = true;   // set before start, or by the worker with the PROXY header
    bool announced_ = false;    // worker: onAccept was sent, so onClose will be
    WorkerLoads::Place place_;  // set before start
    std::string proxyBytes_;    // worker: the PROXY header read so far
    asio::steady_timer timer_;
    // Worker-only state.
    Clock::time_point timerAt_;
    Clock::time_point lastActivity_;
    Clock::time_point headStart_;
    const Clock::time_point acceptedAt_ = Clock::now();
    bool tookRequest_ = false;  // a first request came whole: its head no longer counts from the accept
    Clock::time_point bodyStart_;
    Clock::time_point lingerUntil_;
    std::optional<RequestParser> parser_;
    std::string body_;                   // of the request being read
    std::string wsPayload_;              // of the frame being read
    bool wsMode_ = false;
    bool tunnelMode_ = false;
    bool lingering_ = false;  // discarding input after a refusal, until EOF or lingerUntil_
    bool inFrame_ = false;
    WsFrameHead frame_;
    WsMessageState wsState_;
    std::uint64_t frameDone_ = 0;
    bool finished_ = false;
    bool handshaken_ = false;  // the TLS handshake completed (plain: at once)
    std::vector<std::string> inflight_;  // the bytes being written
    // The hold on the next request while one is in work, and the input that
    // waits for it (request_hold.h says which thread calls what).
    RequestHold hold_;
    std::unique_ptr<FileSlice> file_;  // the file being sent
    std::string fileBuffer_;           // a piece of it on its way through TLS
    AwaitedAnswer<Exchange> awaited_;  // any thread
    WriteQueue queue_;                 // any thread
    // Worker: what the socket's edges said, until a read finds the socket
    // drained again; the write waiting for the next edge that brings room.
    bool readable_ = false;
    bool peerDone_ = false;  // the peer's end came: read until the read says so
    enum class WriteWait : std::uint8_t { None, Wire, File } writeWait_ = WriteWait::None;
    // Worker: the write writeWire holds.
    std::vector<asio::const_buffer> wireOut_;
    std::size_t wireIndex_ = 0, wireOffset_ = 0, wireSent_ = 0;
    IoHandler wireDone_;
    // Worker: HTTP/2, once the connection speaks it (none for HTTP/1.1).
    struct H2Part {
        H2Part(H2Session::Events &events, const H2Limits &limits) : session(events, limits, Clock::now()) {}
        H2Session session;
        bool feeding = false;  // answers wait for the end of the input's hand-out to go out together
        // Requests left for a later answer, by stream; oldest first in awaited.
        std::unordered_map<std::int32_t, std::shared_ptr<Exchange>> kept;
        std::list<std::pair<Clock::time_point, std::int32_t>> awaited;  // a list: nothing held while empty
    };
    std::unique_ptr<H2Part> h2_;
};

// The transports; on the worker thread of io.
std::shared_ptr<Connection> makePlainConnection(Server &server, std::shared_ptr<asio::io_context> io,
                                                std::shared_ptr<ReadyLoop> loop, ConnId id, SocketFd socket,
                                                std::string remoteIp);
std::shared_ptr<Connection> makeTlsConnection(Server &server, std::shared_ptr<asio::io_context> io,
                                              std::shared_ptr<ReadyLoop> loop, ConnId id, SocketFd socket,
                                              std::string remoteIp, std::shared_ptr<ssl::context> context);

}  // namespace raven::engine
