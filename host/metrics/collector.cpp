/*
 * Builds the scrape on demand. HostCollector::Collect reads the host's sharded server figures, the
 * certificate end table, and the plug-ins' call figures and declared metrics into prometheus-cpp
 * metric families. scrapeText then appends the scrape registry's own families and serializes all
 * of them as Prometheus text. Nothing is cached: every scrape reads each figure afresh. The server
 * label comes from kServers by the same tls index that selects serverFigures.
 */
#include "host/metrics/collector.h"

#include "host/metrics/certificate_ends.h"
#include "host/metrics/host_figures.h"
#include "host/metrics/plugin_metrics.h"
#include "host/metrics/scrape_registry.h"
#include "host/log/access_log.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>

namespace raven::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// Indexed by the tls flag given to serverFigures: 0 is the plain server, 1 the TLS one.
constexpr const char *kServers[] = {"http", "https"};

MetricFamily family(std::string name, std::string help, MetricType type) {
    MetricFamily f;
    f.name = std::move(name);
    f.help = std::move(help);
    f.type = type;
    return f;
}

// Any type other than Counter writes the gauge field, so histogram families must go through
// addHistogram instead.
void addValue(MetricFamily &f, Labels labels, double value) {
    ClientMetric m;
    m.label = std::move(labels);
    if (f.type == MetricType::Counter)
        m.counter.value = value;
    else
        m.gauge.value = value;
    f.metric.push_back(std::move(m));
}

// The snapshot's counts are already cumulative, so each bucket takes them as they stand; the +Inf
// bucket and the sample count are both the last figure. With bounds 0.1 and 1 and observations
// 0.05, 0.5 and 3, the buckets read 1, 2 and 3, and the count is 3.
void addHistogram(MetricFamily &f, Labels labels, const Histogram &h) {
    Histogram::Snapshot s = h.snapshot();
    ClientMetric m;
    m.label = std::move(labels);
    for (std::size_t i = 0; i < s.bounds.size(); ++i) m.histogram.bucket.push_back({s.cumulative[i], s.bounds[i]});
    m.histogram.bucket.push_back({s.cumulative.back(), std::numeric_limits<double>::infinity()});
    m.histogram.sample_count = s.cumulative.back();
    m.histogram.sample_sum = s.sumSeconds;
    f.metric.push_back(std::move(m));
}

// One family with a value per server.
template <typename Read>
MetricFamily perServer(std::string name, std::string help, MetricType type, Read read) {
    MetricFamily f = family(std::move(name), std::move(help), type);
    // Two series per family, one for each server, each read through the given lambda.
    for (int tls = 0; tls < 2; ++tls)
        addValue(f, {{"server", kServers[tls]}}, static_cast<double>(read(serverFigures(tls == 1))));
    return f;
}

void serverFamilies(std::vector<MetricFamily> &out) {
    MetricFamily requests = family("ravenhost_requests_total",
                                   "Requests by how they ended: answered by a plug-in, heartbeat, unanswered, "
                                   "ignored by protection, upgraded, refused by the engine",
                                   MetricType::Counter);
    MetricFamily answers = family("ravenhost_answers_total", "Answers queued, by status class", MetricType::Counter);
    MetricFamily delay = family("ravenhost_answer_delay_seconds",
                                "Time from a complete request to its queued answer", MetricType::Histogram);
    static constexpr const char *kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
    for (int tls = 0; tls < 2; ++tls) {
        const ServerFigures &s = serverFigures(tls == 1);
        // Every protocol and outcome pair is written, zeros included, so each label set is present
        // from the first scrape.
        for (std::size_t p = 0; p < ServerFigures::kProtocols; ++p) {
            std::string protocol(protocolName(static_cast<Protocol>(p)));
            for (std::size_t o = 0; o < static_cast<std::size_t>(Outcome::Count); ++o)
                addValue(requests,
                         {{"outcome", std::string(outcomeName(static_cast<Outcome>(o)))},
                          {"protocol", protocol},
                          {"server", kServers[tls]}},
                         static_cast<double>(s.requests[p][o].value()));
            // c is the status class: 0 for 1xx up to 4 for 5xx, matching kClasses.
            for (std::size_t c = 0; c < 5; ++c)
                addValue(answers, {{"class", kClasses[c]}, {"protocol", protocol}, {"server", kServers[tls]}},
                         static_cast<double>(s.answers[p][c].value()));
        }
        // Answer delay has one histogram per server, not per protocol.
        addHistogram(delay, {{"server", kServers[tls]}}, s.answerDelay);
    }
    // The three families are pushed only after both servers have filled them, so each family
    // carries all of its series.
    out.push_back(std::move(requests));
    out.push_back(std::move(answers));
    out.push_back(std::move(delay));
    out.push_back(perServer("ravenhost_connections_accepted_total", "Connections accepted", MetricType::Counter,
                            [](const ServerFigures &s) { return s.accepted.value(); }));
    out.push_back(perServer("ravenhost_connections_open", "Connections open now", MetricType::Gauge,
                            [](const ServerFigures &s) { return std::max<std::int64_t>(s.open.value(), 0); }));
    out.push_back(perServer("ravenhost_tls_handshakes_total", "TLS handshakes completed", MetricType::Counter,
                            [](const ServerFigures &s) { return s.handshakes.value(); }));
    out.push_back(perServer("ravenhost_tls_handshake_failures_total", "TLS handshakes that failed or timed out",
                            MetricType::Counter, [](const ServerFigures &s) { return s.failedHandshakes.value(); }));
    out.push_back(perServer("ravenhost_websocket_messages_total", "WebSocket frames received whole",
                            MetricType::Counter, [](const ServerFigures &s) { return s.wsMessages.value(); }));
    out.push_back(perServer("ravenhost_received_bytes_total", "Bytes read from clients (after TLS)",
                            MetricType::Counter, [](const ServerFigures &s) { return s.bytesIn.value(); }));
    out.push_back(perServer("ravenhost_sent_bytes_total", "Bytes written to clients (before TLS)",
                            MetricType::Counter, [](const ServerFigures &s) { return s.bytesOut.value(); }));
    out.push_back(perServer("ravenhost_relay_threads", "Engine threads: leaders, spares and threads in calls",
                            MetricType::Gauge, [](const ServerFigures &s) { return std::max<std::int64_t>(s.relayThreads.value(), 0); }));
    out.push_back(perServer("ravenhost_relay_busy_threads", "Engine threads inside a plug-in call",
                            MetricType::Gauge, [](const ServerFigures &s) { return std::max<std::int64_t>(s.relayBusy.value(), 0); }));
    out.push_back(perServer("ravenhost_relay_handoffs_total",
                            "Workers handed to another thread because a call lasted", MetricType::Counter,
                            [](const ServerFigures &s) { return s.handOffs.value(); }));
    out.push_back(perServer("ravenhost_relay_no_spare_stalls_total",
                            "Lasting calls whose worker could not be handed on: the relay was at task_threads",
                            MetricType::Counter, [](const ServerFigures &s) { return s.noSpare.value(); }));
    MetricFamily dropped = family("ravenhost_access_log_dropped_total",
                                  "Access-log lines dropped: queue full, or the file could not take them",
                                  MetricType::Counter);
    // The access log's drop count has no labels: a single series.
    addValue(dropped, {}, static_cast<double>(hostAccessLog().dropped()));
    out.push_back(std::move(dropped));
}

// One value per certificate in service; none before the HTTPS server has any.
void certificateFamily(std::vector<MetricFamily> &out) {
    MetricFamily ends = family("ravenhost_certificate_expiry_timestamp_seconds",
                               "End of the certificate's validity (notAfter), Unix time", MetricType::Gauge);
    // Each entry's name becomes the server label, such as "https" or "https-sni".
    for (const auto &[name, end] : certificateEnds()) addValue(ends, {{"server", name}}, static_cast<double>(end));
    out.push_back(std::move(ends));
}

void pluginFamilies(std::vector<MetricFamily> &out) {
    MetricFamily calls = family("ravenhost_plugin_calls_total", "Calls of a plug-in's _Event_httpAsk", MetricType::Counter);
    MetricFamily seconds = family("ravenhost_plugin_call_seconds_total", "Time spent inside a plug-in's _Event_httpAsk",
                                  MetricType::Counter);
    for (const auto &[name, figures] : allPluginFigures()) {
        addValue(calls, {{"plugin", name}}, static_cast<double>(figures->calls.value()));
        // Nanoseconds are divided by 1e9, so 1,500,000,000 reads as 1.5 seconds.
        addValue(seconds, {{"plugin", name}}, static_cast<double>(figures->callNanos.value()) / 1e9);
    }
    out.push_back(std::move(calls));
    out.push_back(std::move(seconds));

    // The plug-ins' own figures, one family per name in declaration order.
    std::map<std::string, std::size_t> index;
    for (const PluginMetric *m : allPluginMetrics()) {
        auto [it, fresh] = index.emplace(m->name, out.size());
        if (fresh)
            out.push_back(family(m->name, m->help, m->kind == 0 ? MetricType::Counter : MetricType::Histogram));
        // out may have grown through push_back, so the family is found again by index rather than
        // by a reference kept from earlier.
        MetricFamily &f = out[it->second];
        Labels labels;
        for (const auto &[k, v] : m->labels) labels.push_back({k, v});
        if (m->kind == 0)
            addValue(f, std::move(labels), static_cast<double>(m->counter.value()));
        else
            addHistogram(f, std::move(labels), m->histogram);
    }
}

}  // namespace

std::vector<MetricFamily> HostCollector::Collect() const {
    std::vector<MetricFamily> out;
    // Host figures come first, then certificates, then plug-in families, which append after
    // whatever is already in out.
    serverFamilies(out);
    certificateFamily(out);
    pluginFamilies(out);
    return out;
}

std::string scrapeText() {
    // A temporary collector is enough, since it keeps no state between scrapes.
    std::vector<MetricFamily> families = HostCollector().Collect();
    std::vector<MetricFamily> own = scrapeRegistry().Collect();
    // The registry's families are moved in, not copied.
    families.insert(families.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, families);
    return text.str();
}

}  // namespace raven::metrics
