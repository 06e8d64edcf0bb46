/*
 * Formats a short summary of the host figures for the console, in GBK with CRLF between lines. The
 * first line gives total requests per server. The outcome, connection and relay lines each sum one
 * figure over both servers, with every value read afresh through serverFigures.
 */
#include "host/metrics/headline.h"

#include "common/gbk_text.h"
#include "host/metrics/host_figures.h"

namespace raven::metrics {
namespace {

std::string num(std::uint64_t n) { return std::to_string(n); }

// Adds the plain and TLS values of one figure; the lambdas passed in capture nothing, so they
// convert to this function pointer.
std::uint64_t both(std::uint64_t (*read)(const ServerFigures &)) {
    return read(serverFigures(false)) + read(serverFigures(true));
}

std::uint64_t outcome(const ServerFigures &s, Outcome o) { return s.requestsOf(o); }

}  // namespace

std::string headlineText() {
    auto requests = [](const ServerFigures &s) {
        std::uint64_t n = 0;
        // Sums every protocol-by-outcome counter of one server.
        for (const auto &byOutcome : s.requests)
            for (const Counter &c : byOutcome) n += c.value();
        return n;
    };
    std::string t = std::string("metrics") + kGbkColon + "\r\n";
    t += std::string("requests") + kGbkColon + "http(" + num(requests(serverFigures(false))) + "),https(" +
         num(requests(serverFigures(true))) + ").\r\n";
    t += std::string("outcomes") + kGbkColon + "plugin(" +
         num(both([](const ServerFigures &s) { return outcome(s, Outcome::Plugin); })) +
         "),heartbeat(" + num(both([](const ServerFigures &s) { return outcome(s, Outcome::Heartbeat); })) +
         "),unanswered(" + num(both([](const ServerFigures &s) { return outcome(s, Outcome::Unanswered); })) +
         "),ignored(" + num(both([](const ServerFigures &s) { return outcome(s, Outcome::Ignored); })) +
         "),refused(" + num(both([](const ServerFigures &s) {
             // The three refusal outcomes are shown together as one refused count.
             return outcome(s, Outcome::Refused400) + outcome(s, Outcome::Refused413) + outcome(s, Outcome::Refused431);
         })) + ").\r\n";
    // Gauge sums are clamped at zero before the unsigned cast, so a negative sum shows 0 rather
    // than a huge number.
    t += std::string("connections") + kGbkColon + "open(" +
         num(both([](const ServerFigures &s) { return static_cast<std::uint64_t>(std::max<std::int64_t>(s.open.value(), 0)); })) +
         "),h2(" +
         num(both([](const ServerFigures &s) { return static_cast<std::uint64_t>(std::max<std::int64_t>(s.openH2.value(), 0)); })) +
         "),accepted(" + num(both([](const ServerFigures &s) { return s.accepted.value(); })) + "),tls fail(" +
         num(both([](const ServerFigures &s) { return s.failedHandshakes.value(); })) + ").\r\n";
    t += std::string("relay") + kGbkColon + "threads(" +
         num(both([](const ServerFigures &s) { return static_cast<std::uint64_t>(std::max<std::int64_t>(s.relayThreads.value(), 0)); })) +
         "),busy(" +
         num(both([](const ServerFigures &s) { return static_cast<std::uint64_t>(std::max<std::int64_t>(s.relayBusy.value(), 0)); })) +
         "),hand-offs(" + num(both([](const ServerFigures &s) { return s.handOffs.value(); })) + "),no-spare stalls(" +
         num(both([](const ServerFigures &s) { return s.noSpare.value(); })) + ").";
    // The last line ends with a full stop and no CRLF.
    return t;
}

}  // namespace raven::metrics
