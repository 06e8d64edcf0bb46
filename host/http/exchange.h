// Exchange: one request, from the moment the engine has its head and whole
// body to the moment its answer is queued or its connection is gone. The
// engine makes it and hands it on through protection, dispatch and routing;
// whoever answers does so on the exchange itself, so nothing looks the
// connection up again.
//
// Ownership: the exchange holds its connection, its head and its body. While
// a request is in work its connection takes up no further request; the
// exchange ends that hold once it is answered or left unanswered, and an
// exchange dropped without either is left unanswered by its destructor.
//
// Threads: every operation may be called from any thread. The first answer
// wins (an atomic state); later ones are refused and reach nothing.
//
// Plug-ins name an exchange by its id (their connId). Ids come from one
// counter shared with connections and are never reused, so an id is never
// valid for a later request on the same connection.
#pragma once

#include "host/http/answer_head.h"
#include "host/http/socket_engine.h"
#include "host/metrics/host_figures.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace raven {

class EngineConnection;  // the engine's side of the connection

class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    // completedAt: when the request's last bytes were read.
    Exchange(std::shared_ptr<EngineConnection> connection, SocketEngine &server, ConnId id,
             RequestHead head, std::string body, std::string remoteIp,
             std::chrono::steady_clock::time_point completedAt);
    ~Exchange();
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    ConnId id() const { return id_; }
    // The server is there while the request is routed (a server outlives
    // its calls), not for a late answer: that needs nothing of it.
    SocketEngine &server() const { return server_; }
    bool isTls() const { return tls_; }
    metrics::Protocol protocol() const { return head_.version == 20 ? metrics::Protocol::H2 : metrics::Protocol::Http1; }
    const RequestHead &head() const { return head_; }
    std::string_view body() const { return body_; }
    const std::string &remoteIp() const { return remoteIp_; }

    // NotWaiting: left unanswered before, or its connection is gone.
    enum class Outcome { Queued, AnsweredAlready, NotWaiting };

    // One answer, head and body queued as one. Without a length header of
    // its own the answer gets a Content-Length (none for a tunnel's 2xx).
    Outcome answer(int status, std::string_view reason, HeaderFields headers, std::string_view body);
    // An answer made beforehand, bytes as they go on the wire.
    Outcome answerBytes(std::string bytes);
    // The file as body: small files travel with the head, larger ones go from
    // disk as the socket takes them. A file that cannot be opened is answered
    // 404 "Not Found" with the given headers and no body (fileFound false).
    Outcome answerFile(int status, std::string_view reason, HeaderFields headers, const std::string &path,
                       bool &fileFound);

    // Routing is over and nobody answered. A kept-alive request handed to a
    // plug-in may still be answered later (mayAnswerLater): its connection
    // waits for that, within its keep-alive time-out. Otherwise the next
    // request is taken up now, or a connection that is not kept alive is
    // released.
    void leaveUnanswered(bool mayAnswerLater);

    bool answered() const { return state_.load(std::memory_order_acquire) == kAnswered; }

    // Makes the exchange findable by its id (the plug-in boundary). Until it
    // is, findExchange does not know it; it is forgotten when it ends.
    void publish();

    // Routed to a plug-in: when the exchange ends its request counts as the
    // plug-in's if answered, else as unanswered.
    void markHandedToPlugin() { handedToPlugin_.store(true, std::memory_order_relaxed); }

private:
    static constexpr int kOpen = 0, kAnswered = 1, kLeft = 2;
    // kOpen -> to; the state found, kOpen when this claim won.
    int claim(int to);
    static Outcome refusal(int found) { return found == kAnswered ? Outcome::AnsweredAlready : Outcome::NotWaiting; }
    bool lastAnswer() const;  // the answer must say "Connection: close"
    Outcome send(int status, std::uint64_t bodyBytes, std::string bytes);  // after a won claim
    // The answer is handed over (or not): end the request.
    Outcome ended(int status, std::uint64_t bodyBytes, bool queued);
    // The connection may go on; the access log gets the request's line
    // (status 0: no answer). Called once per exchange.
    void endRequest(std::chrono::steady_clock::time_point now, int status = 0, std::uint64_t bodyBytes = 0);
    void logAccess(std::chrono::steady_clock::time_point now, int status, std::uint64_t bodyBytes) const;

    const std::shared_ptr<EngineConnection> connection_;
    SocketEngine &server_;
    const ConnId id_;
    const RequestHead head_;
    const std::string body_;
    const std::string remoteIp_;
    std::atomic<int> state_{kOpen};
    std::atomic<bool> published_{false};
    std::atomic<bool> handedToPlugin_{false};
    const bool tls_;  // the server's, kept: the exchange may end after its server
    const std::chrono::steady_clock::time_point madeAt_;  // request complete
};

// Marks the exchange whose routing runs on this thread, for as long as the
// mark lives: a plug-in that answers during its call finds it without a
// look into the table. Marks nest (the inner one wins until it ends).
class ExchangeInWork {
public:
    explicit ExchangeInWork(Exchange &exchange);
    ~ExchangeInWork();
    ExchangeInWork(const ExchangeInWork &) = delete;
    ExchangeInWork &operator=(const ExchangeInWork &) = delete;

private:
    Exchange *outer_;
};

// What findExchange gives: the exchange, held for as long as the handle
// lives (or, for the one in work on this thread, by its routing).
class ExchangeHandle {
public:
    ExchangeHandle() = default;
    explicit ExchangeHandle(Exchange *inWork) : exchange_(inWork) {}
    explicit ExchangeHandle(std::shared_ptr<Exchange> held) : held_(std::move(held)), exchange_(held_.get()) {}
    explicit operator bool() const { return exchange_ != nullptr; }
    Exchange *operator->() const { return exchange_; }

private:
    std::shared_ptr<Exchange> held_;
    Exchange *exchange_ = nullptr;
};

// The exchange a plug-in's connId names; empty when none is known (never
// was, or it has ended).
ExchangeHandle findExchange(ConnId id);

// A fresh id for a connection or an exchange.
ConnId nextEngineId();

}  // namespace raven
