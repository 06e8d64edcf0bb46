// What the host counts about itself: per server (http, https) its requests
// by outcome, answers by status class, the time from a complete request to
// its queued answer, connections, TLS handshakes, WebSocket messages and
// bytes; per server its relay (threads, busy threads, hand-offs, stalls with
// no thread to spare); per plug-in its calls and their time. Plain records
// of lock-free figures (figures.h), alive for the whole process.
#pragma once

#include "host/metrics/figures.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace raven::metrics {

// How a request ended, as the `outcome` label says it.
enum class Outcome : std::size_t {
    Plugin,          // handed to a plug-in, which answered it
    Heartbeat,       // the heartbeat, answered by the host
    Unanswered,      // nobody answered (no route, or the plug-in gave none)
    Ignored,         // protection: too many requests from the address
    Upgrade,         // a WebSocket or tunnel upgrade the host took
    Refused400,      // the engine refused it: malformed
    Refused413,      // body over max_body_bytes
    Refused431,      // head over the engine's limit
    Count
};
std::string_view outcomeName(Outcome outcome);

// The protocol a request came in, as the `protocol` label says it.
enum class Protocol : std::size_t { Http1, H2, Count };

std::string_view protocolName(Protocol protocol);

struct ServerFigures {
    static constexpr std::size_t kProtocols = static_cast<std::size_t>(Protocol::Count);
    // By protocol, then by outcome or status class (1xx..5xx).
    std::array<std::array<Counter, static_cast<std::size_t>(Outcome::Count)>, kProtocols> requests;
    std::array<std::array<Counter, 5>, kProtocols> answers;
    Histogram answerDelay{durationBuckets()};  // complete request to queued answer
    Counter accepted;
    Gauge open;
    Gauge openH2;              // of them, those speaking HTTP/2
    Counter handshakes;        // TLS handshakes that completed
    Counter failedHandshakes;  // TLS handshakes that failed or timed out
    Counter wsMessages;        // WebSocket frames received whole
    Counter bytesIn;           // request bytes read (after TLS)
    Counter bytesOut;          // answer bytes written (before TLS)
    // The relay (relay.h).
    Gauge relayThreads;
    Gauge relayBusy;    // threads inside a plug-in call
    Counter handOffs;   // workers given to another thread during a long call
    Counter noSpare;    // long calls whose worker could not be handed on: the relay was at its most

    void count(Outcome outcome, Protocol protocol = Protocol::Http1) {
        requests[static_cast<std::size_t>(protocol)][static_cast<std::size_t>(outcome)].add();
    }
    // A status outside 100..599 counts nowhere.
    void answered(int status, Protocol protocol = Protocol::Http1);
    std::uint64_t requestsOf(Outcome outcome) const;  // over both protocols
};

// isTls false: the plain server ("http"), true: the TLS server ("https").
ServerFigures &serverFigures(bool isTls);

struct PluginFigures {
    Counter calls;       // _Event_httpAsk calls
    Counter callNanos;   // time spent inside them
};

// The figures of a plug-in by name; made at the first look and kept for the
// process (a reload counts on). Takes a lock: at load time only.
PluginFigures &pluginFigures(const std::string &name);
// Every plug-in that has figures, in the order they were first looked up.
std::vector<std::pair<std::string, PluginFigures *>> allPluginFigures();

}  // namespace raven::metrics
