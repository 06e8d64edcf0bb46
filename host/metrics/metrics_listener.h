// The metrics listener: a small HTTP/1.1 server of its own, apart from the
// two servers, that answers GET /metrics with the scrape text and 404 to
// anything else, then closes. Built for hostile visitors: a request head of
// at most kMaxRequestBytes (431 beyond), kRequestSeconds for the whole
// visit (head, answer and the client's close; a slow client is dropped), at most
// kMaxConnections at once (more are closed unanswered).
//
// Threads: start and stop from one controlling thread (the console's); the
// connections live on the listener's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace raven::metrics {

class MetricsListener {
public:
    static constexpr std::size_t kMaxRequestBytes = 4096;
    static constexpr int kRequestSeconds = 5;
    static constexpr int kMaxConnections = 8;

    MetricsListener();
    ~MetricsListener();  // stops
    MetricsListener(const MetricsListener &) = delete;
    MetricsListener &operator=(const MetricsListener &) = delete;

    // False (error set) when the address cannot be bound; port 0 takes a free one.
    bool start(const std::string &bindIp, std::uint16_t port, std::string &error);
    void stop();
    std::uint16_t port() const;  // 0 while stopped

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The process's listener, started from [sys] metrics_port and metrics_bind_ip
// (127.0.0.1 when empty): nothing when the port is not set. A console line
// says what happened.
void startMetricsFromSettings();
void stopMetrics();

}  // namespace raven::metrics
