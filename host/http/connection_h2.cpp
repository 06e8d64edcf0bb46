// HTTP/2 on a connection: the session (h2_session.h) takes the bytes read,
// each whole request becomes an exchange whose connection is its stream,
// and what the session makes goes through the connection's write queue.
// The stream's answers come from any thread and are handed to the worker;
// there the session frames them.
#include "host/http/connection.h"

#include "host/http/engine_server.h"
#include "host/http/h2_answer.h"

#include <string_view>

namespace raven::engine {
namespace {

// The client's preface, the first bytes of an HTTP/2 connection.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Frames made ahead of the socket: enough for a full write, not a store of answers.
constexpr std::size_t kOutputAhead = 256 * 1024;

// A stream's request, as its exchange sees its connection.
class H2StreamPort final : public EngineConnection {
public:
    H2StreamPort(std::shared_ptr<Connection> connection, std::int32_t stream, std::uint64_t bodyBytes)
        : connection_(std::move(connection)), stream_(stream), bodyBytes_(bodyBytes) {}
    ~H2StreamPort() { connection_->h2EndWork(stream_, bodyBytes_, answered_.load(std::memory_order_relaxed)); }
    H2StreamPort(const H2StreamPort &) = delete;
    H2StreamPort &operator=(const H2StreamPort &) = delete;

    bool queueWrite(std::string bytes) override {
        answered_.store(true, std::memory_order_relaxed);
        return connection_->h2Answer(stream_, std::move(bytes), nullptr);
    }
    bool queueFile(std::string head, std::unique_ptr<FileSlice> file) override {
        answered_.store(true, std::memory_order_relaxed);
        return connection_->h2Answer(stream_, std::move(head), std::move(file));
    }
    void release() override {}                                  // the stream ends with its answer, not the connection
    void endHold(std::chrono::steady_clock::time_point) override {}  // streams do not wait for one another
    void awaitAnswer(std::shared_ptr<Exchange> exchange) override {
        connection_->h2Keep(stream_, std::move(exchange));
    }
    void forgetAwaited(const Exchange &) override {}  // the answer, on the worker, lets it go
    bool connected() const override { return connection_->connected(); }
    bool closesAfterAnswer() const override { return false; }  // a drain is told by GOAWAY

private:
    const std::shared_ptr<Connection> connection_;
    const std::int32_t stream_;
    const std::uint64_t bodyBytes_;
    // Set by the one answer, read by the destructor, which runs after it
    // (the exchange that answered holds the port).
    std::atomic<bool> answered_{false};
};

}  // namespace

// A plain connection's first bytes: the preface, or what may still become it.
Connection::Preface Connection::lookForPreface(std::string_view data) const {
    if (!server_.limits().http2 || tookRequest_ || server_.isTls()) return Preface::No;
    std::size_t n = std::min(data.size(), kPreface.size());
    if (data.substr(0, n) != kPreface.substr(0, n)) return Preface::No;
    return n == kPreface.size() ? Preface::Yes : Preface::Maybe;
}

void Connection::startH2() {
    H2Limits limits;
    limits.maxBodyBytes = server_.limits().maxBodyBytes;
    limits.maxHeaderBytes = server_.limits().maxHeaderBytes;
    limits.maxBufferedBody = server_.limits().maxBodyBytes;
    limits.maxHeldAnswers = WriteQueue::kMaxUnsent;
    h2_ = std::make_unique<H2Part>(static_cast<H2Session::Events &>(*this), limits);
    tookRequest_ = true;  // the keep-alive time counts now, not the first head's
    figures_.openH2.add(1);
    if (!h2_->session.ok()) finish(SocketEngine::OpReceive, ENOMEM);
}

void Connection::h2Received(const char *data, std::size_t n) {
    h2_->feeding = true;
    bool going = h2_->session.feed(data, n, lastActivity_);
    h2_->feeding = false;
    if (!going && !h2_->session.fault().empty())
        server_.listener().onParseError(server_, id_, 2, "HTTP/2: " + h2_->session.fault());
    h2Flush();
    tightenTimer();  // a stream begun has its head time-out
}

// Frames go out while the queue is short; the rest waits in the session
// until bytes leave (bytesSent flushes again).
void Connection::h2Flush() {
    if (finished_ || !h2_) return;
    while (queue_.unsent() < kOutputAhead && h2_->session.wantsWrite()) {
        std::string out;
        h2_->session.takeOutput(out, 65536);
        if (out.empty()) break;
        if (!queueWrite(std::move(out))) return;
    }
    if (!h2_->session.over() || h2_->session.wantsWrite()) return;
    // A session ended for a fault has a client still sending: its frames are
    // read and dropped for a moment, so the GOAWAY is not lost to a reset.
    if (!h2_->session.fault().empty()) queue_.lingerOnRelease();
    release();
}

bool Connection::h2Answer(std::int32_t stream, std::string bytes, std::unique_ptr<FileSlice> file) {
    if (!connected()) return false;
    asio::dispatch(io(), [self = shared_from_this(), this, stream, bytes = std::move(bytes), file = std::move(file)]() mutable {
        if (finished_ || !h2_) return;
        H2AnswerHead head;
        if (!readHttp1Answer(bytes, head)) return;
        H2Answer answer;
        answer.status = head.status;
        answer.fields = std::move(head.fields);
        answer.bodyAt = head.bodyAt;
        answer.bytes = std::move(bytes);
        answer.file = std::move(file);
        h2_->session.answer(stream, std::move(answer));
        h2_->kept.erase(stream);
        if (h2_->feeding) return;  // the feed flushes and looks at the timer once for all
        h2Flush();
        tightenTimer();  // its data must keep moving
    });
    return true;
}

// Kept within the keep-alive time; an exchange answered meanwhile is not
// kept (its answer claimed it before it was handed here).
void Connection::h2Keep(std::int32_t stream, std::shared_ptr<Exchange> exchange) {
    asio::dispatch(io(), [self = shared_from_this(), this, stream, exchange = std::move(exchange)]() mutable {
        if (finished_ || !h2_ || exchange->answered()) return;
        h2_->kept.emplace(stream, std::move(exchange));
        h2_->awaited.emplace_back(Clock::now(), stream);
        tightenTimer();
    });
}

// A request left without an answer has its stream reset: the client is not
// kept waiting, and the stream's place is free.
void Connection::h2EndWork(std::int32_t stream, std::uint64_t bodyBytes, bool answered) {
    asio::dispatch(io(), [self = shared_from_this(), this, stream, bodyBytes, answered] {
        if (finished_ || !h2_) return;
        bool paused = !h2_->session.wantsInput();
        if (!answered) h2_->session.cancel(stream);
        h2_->session.endWork(bodyBytes);
        if (paused && h2_->session.wantsInput() && !h2_->feeding) readMore();
        if (!h2_->feeding) h2Flush();  // a drain may be over now
    });
}

// Requests left for a later answer and not answered within the keep-alive
// time: their streams are reset.
void Connection::h2ExpireAwaited(Clock::time_point now) {
    const auto wait = std::chrono::seconds(server_.limits().idleSeconds);
    while (!h2_->awaited.empty()) {
        auto [since, stream] = h2_->awaited.front();
        auto kept = h2_->kept.find(stream);
        if (kept == h2_->kept.end()) {
            h2_->awaited.pop_front();  // answered meanwhile
            continue;
        }
        if (now < since + wait) return;
        h2_->awaited.pop_front();
        h2_->session.cancel(stream);
        h2_->kept.erase(kept);
    }
}

// The connection's silence: requests being received have the head and
// body time-outs from their start, answers on their way must keep moving,
// requests in work have none, and an idle connection the keep-alive time.
Clock::time_point Connection::h2Deadline() const {
    const EngineLimits &limits = server_.limits();
    const auto idle = std::chrono::seconds(limits.idleSeconds);
    // A client that keeps its window shut gets no more time by talking.
    if (h2_->session.sending()) return h2_->session.progressAt() + idle;
    auto due = lastActive() + idle;
    if (queue_.writing()) return due;
    Clock::time_point since;
    bool headDone = false;
    if (h2_->session.receiving(since, headDone))
        due = since + std::chrono::seconds(headDone ? limits.bodySeconds : limits.headerSeconds);
    else if (h2_->session.inWork() > 0)
        due = Clock::now() + idle;  // no limit while in work: looked at again later
    if (!h2_->awaited.empty()) due = std::min(due, h2_->awaited.front().first + idle);
    return due;
}

// Past the keep-alive time, a connection with nothing open is told it ends
// (GOAWAY) before it closes: a client about to reuse it learns that no
// request it sends now is taken. False when that is not this case.
bool Connection::h2EndIdle() {
    H2Session &session = h2_->session;
    if (session.draining() || session.openStreams() > 0 || session.inWork() > 0 || queue_.writing()) return false;
    session.drain();
    h2Flush();  // the session is over once GOAWAY is out: the connection closes after it
    return true;
}

void Connection::onH2Request(std::int32_t stream, RequestHead head, std::string body) {
    auto port = std::make_shared<H2StreamPort>(shared_from_this(), stream, body.size());
    auto exchange = std::make_shared<Exchange>(std::move(port), server_, nextEngineId(), std::move(head),
                                               std::move(body), remoteIp_, lastActivity_);
    server_.listener().onMessageComplete(server_, std::move(exchange));
}

void Connection::onH2Refused(int status) { countRefusal(status, metrics::Protocol::H2); }

}  // namespace raven::engine
