#include "host/http/exchange.h"

#include "host/http/answer_head.h"
#include "host/http/engine_connection.h"
#include "host/http/id_slots.h"
#include "host/log/access_log.h"
#include "host/metrics/host_figures.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <mutex>

namespace raven {
namespace {

// The status of an answer made beforehand: "HTTP/1.1 200 ..."; 0 when unreadable.
int statusOf(std::string_view bytes) {
    if (bytes.size() < 12 || bytes[8] != ' ') return 0;
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9') return 0;
        status = status * 10 + (bytes[i] - '0');
    }
    return status;
}

// Files up to this size travel in one write with their head.
constexpr std::uint64_t kInlineFileBytes = 65536;

std::atomic<ConnId> lastId{0};

// Published exchanges by id, for the plug-in boundary. Each shard under its
// own lock, on a cache line of its own; an entry lives from publish() to the
// exchange's destructor, so under the lock an entry found is alive or in its
// destructor (which waits for the lock to take it out).
class ExchangeTable {
public:
    void add(Exchange &exchange) {
        Shard &s = shard(exchange.id());
        std::lock_guard lock(s.mutex);
        s.slots.add(&exchange);
    }
    void remove(ConnId id) {
        Shard &s = shard(id);
        std::lock_guard lock(s.mutex);
        s.slots.remove(id);
    }
    std::shared_ptr<Exchange> find(ConnId id) {
        Shard &s = shard(id);
        std::lock_guard lock(s.mutex);
        Exchange *exchange = s.slots.find(id);
        return exchange ? exchange->weak_from_this().lock() : nullptr;  // empty once its destructor runs
    }

private:
    static constexpr std::size_t kShards = 16;
    struct alignas(64) Shard {
        std::mutex mutex;
        IdSlots<Exchange> slots;
    };
    Shard &shard(ConnId id) { return shards_[static_cast<std::size_t>(id) % kShards]; }
    std::array<Shard, kShards> shards_;
};

ExchangeTable &table() {
    static ExchangeTable instance;
    return instance;
}

thread_local Exchange *inWork = nullptr;  // this thread's, see ExchangeInWork

}  // namespace

// The request's access-log line: its fields are copied here, the line is
// made on the log's writer thread.
void Exchange::logAccess(std::chrono::steady_clock::time_point now, int status, std::uint64_t bodyBytes) const {
    AccessLog &log = hostAccessLog();
    if (!log.on()) return;
    AccessRecord record;
    record.remoteIp = remoteIp_;
    record.method = head_.method;
    record.target = head_.target;
    record.version = head_.version;
    record.referer = head_.header("Referer");
    record.userAgent = head_.header("User-Agent");
    record.status = status;
    record.bodyBytes = bodyBytes;
    record.endedAt = std::time(nullptr);
    record.durationMicros = std::chrono::duration_cast<std::chrono::microseconds>(now - madeAt_).count();
    log.submit(std::move(record));
}

ConnId nextEngineId() { return lastId.fetch_add(1, std::memory_order_relaxed) + 1; }

ExchangeInWork::ExchangeInWork(Exchange &exchange) : outer_(std::exchange(inWork, &exchange)) {}

ExchangeInWork::~ExchangeInWork() { inWork = outer_; }

ExchangeHandle findExchange(ConnId id) {
    if (id <= 0) return {};
    if (inWork && inWork->id() == id) return ExchangeHandle(inWork);
    return ExchangeHandle(table().find(id));
}

Exchange::Exchange(std::shared_ptr<EngineConnection> connection, SocketEngine &server, ConnId id,
                   RequestHead head, std::string body, std::string remoteIp,
                   std::chrono::steady_clock::time_point completedAt)
    : connection_(std::move(connection)), server_(server), id_(id), head_(std::move(head)), body_(std::move(body)),
      remoteIp_(std::move(remoteIp)), tls_(server.isTls()), madeAt_(completedAt) {}

Exchange::~Exchange() {
    if (handedToPlugin_.load(std::memory_order_relaxed))
        metrics::serverFigures(tls_).count(answered() ? metrics::Outcome::Plugin : metrics::Outcome::Unanswered,
                                           protocol());
    if (published_.load(std::memory_order_relaxed)) table().remove(id_);
    if (state_.load(std::memory_order_acquire) == kOpen) endRequest(std::chrono::steady_clock::now());
}

void Exchange::publish() {
    if (published_.exchange(true, std::memory_order_relaxed)) return;
    table().add(*this);
}

int Exchange::claim(int to) {
    int found = kOpen;
    state_.compare_exchange_strong(found, to);  // sequentially consistent: the handshake in awaited_answer.h
    return found;
}

Exchange::Outcome Exchange::answer(int status, std::string_view reason, HeaderFields headers, std::string_view body) {
    if (int found = claim(kAnswered); found != kOpen) return refusal(found);
    HeadForm form;
    // A tunnel that is opened carries no length: what follows is the tunnel's.
    bool tunnelOpened = head_.upgrade == UpgradeKind::HttpTunnel && status >= 200 && status < 300;
    if (!tunnelOpened) form.contentLength = body.size();
    form.reserveBody = body.size();
    form.close = lastAnswer();
    std::string bytes = answerHead(status, reason, headers, form);
    bytes.append(body);
    return send(status, body.size(), std::move(bytes));
}

Exchange::Outcome Exchange::answerBytes(std::string bytes) {
    if (int found = claim(kAnswered); found != kOpen) return refusal(found);
    int status = statusOf(bytes);
    std::size_t headEnd = bytes.find("\r\n\r\n");
    std::uint64_t bodyBytes = headEnd == std::string::npos ? 0 : bytes.size() - headEnd - 4;
    if (lastAnswer() && headEnd != std::string::npos) bytes.insert(headEnd + 2, "Connection: close\r\n");
    return send(status, bodyBytes, std::move(bytes));
}

Exchange::Outcome Exchange::answerFile(int status, std::string_view reason, HeaderFields headers,
                                       const std::string &path, bool &fileFound) {
    if (int found = claim(kAnswered); found != kOpen) return refusal(found);
    HeadForm form;
    form.close = lastAnswer();
    auto file = std::make_unique<FileSlice>();
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    fileFound = file->fd >= 0 && ::fstat(file->fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!fileFound) {
        form.contentLength = 0;
        return send(404, 0, answerHead(404, "Not Found", headers, form));
    }
    // The file's own size is the length; a length the caller wrote would lie.
    form.ownLength = true;
    auto size = static_cast<std::uint64_t>(st.st_size);
    form.contentLength = size;
    if (size > kInlineFileBytes) {
        // Larger files go from disk as the socket takes them, never whole in memory.
        file->left = size;
        return ended(status, size, connection_->queueFile(answerHead(status, reason, headers, form), std::move(file)));
    }
    form.reserveBody = size;
    std::string bytes = answerHead(status, reason, headers, form);
    std::size_t headSize = bytes.size();
    bytes.resize(headSize + size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(file->fd, bytes.data() + headSize + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the file shrank: what was read goes out, the length tells the client
        got += static_cast<std::size_t>(n);
    }
    if (got < size) {
        // A short body under a full length would leave the client waiting: close after it.
        bytes.resize(headSize + got);
        bool queued = connection_->queueWrite(std::move(bytes));
        connection_->release();
        return ended(status, got, queued);
    }
    return send(status, size, std::move(bytes));
}

// A kept-alive request answered while its server drains: the connection
// closes after the answer, and the client learns it from the answer.
bool Exchange::lastAnswer() const {
    return head_.keepAlive && head_.upgrade == UpgradeKind::None && connection_->closesAfterAnswer();
}

Exchange::Outcome Exchange::send(int status, std::uint64_t bodyBytes, std::string bytes) {
    return ended(status, bodyBytes, connection_->queueWrite(std::move(bytes)));
}

Exchange::Outcome Exchange::ended(int status, std::uint64_t bodyBytes, bool queued) {
    auto now = std::chrono::steady_clock::now();
    if (queued) {
        metrics::ServerFigures &figures = metrics::serverFigures(tls_);
        figures.answered(status, protocol());
        figures.answerDelay.observe(now - madeAt_);
    }
    if (queued)
        endRequest(now, status, bodyBytes);
    else
        endRequest(now);
    return queued ? Outcome::Queued : Outcome::NotWaiting;
}

void Exchange::leaveUnanswered(bool mayAnswerLater) {
    if (mayAnswerLater && head_.keepAlive && head_.upgrade == UpgradeKind::None && connection_->connected()) {
        connection_->awaitAnswer(shared_from_this());
        // An answer that came in between found nothing to forget yet (awaited_answer.h).
        if (state_.load() != kOpen) connection_->forgetAwaited(*this);
        return;
    }
    if (claim(kLeft) == kOpen) endRequest(std::chrono::steady_clock::now());
}

// Answered or given up: the connection lets this exchange go, then closes
// (not kept alive) or takes up the next request. An upgraded connection goes
// on in its new protocol.
void Exchange::endRequest(std::chrono::steady_clock::time_point now, int status, std::uint64_t bodyBytes) {
    logAccess(now, status, bodyBytes);
    connection_->forgetAwaited(*this);
    if (head_.upgrade != UpgradeKind::None) return;
    if (!head_.keepAlive || connection_->closesAfterAnswer()) connection_->release();
    connection_->endHold(now);
}

}  // namespace raven
