// The lock-free figures and what the scrape makes of them.
#include "host/metrics/collector.h"
#include "host/metrics/figures.h"
#include "host/metrics/host_figures.h"
#include "host/metrics/plugin_metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace raven::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Figures, CountersAndGaugesSumEveryThreadsShare) {
    Counter counter;
    Gauge gauge;
    std::vector<std::thread> threads;
    // Eight threads each add 2 a thousand times, giving 16000; each gauge +1/-1 pair cancels,
    // leaving one final +1 per thread, so 8.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                counter.add(2);
                gauge.add(1);
                gauge.add(-1);
            }
            gauge.add(1);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter.value(), 16000u);
    EXPECT_EQ(gauge.value(), 8);
}

TEST(Figures, HistogramPutsEachObservationInTheFirstBucketThatHoldsIt) {
    struct Case {
        std::chrono::nanoseconds observed;
        std::vector<std::uint64_t> cumulative;  // le 0.001, le 0.01, +Inf
    };
    // Bounds are inclusive, so 1 ms counts from the first bucket on and 1 ms plus 1 ns only from
    // the second; the counts are cumulative, so an observation appears in its own bucket and in
    // every one above it.
    const Case cases[] = {
        {0ns, {1, 1, 1}},
        {1ms, {1, 1, 1}},        // on the bound: inside it
        {1ms + 1ns, {0, 1, 1}},
        {10ms, {0, 1, 1}},
        {2s, {0, 0, 1}},
        {-5ms, {1, 1, 1}},       // a clock step back counts as zero
    };
    for (const Case &c : cases) {
        // A fresh histogram per case, so each row reflects exactly one observation.
        Histogram h{0.001, 0.01};
        h.observe(c.observed);
        Histogram::Snapshot s = h.snapshot();
        EXPECT_EQ(s.bounds, (std::vector<double>{0.001, 0.01}));
        EXPECT_EQ(s.cumulative, c.cumulative) << c.observed.count();
    }
    Histogram h{0.001, 0.01};
    h.observe(2ms);
    h.observeSeconds(0.5);
    // The sum is kept in seconds: 2 ms adds 0.002 and the direct 0.5 brings it to 0.502.
    EXPECT_NEAR(h.snapshot().sumSeconds, 0.502, 1e-9);
}

TEST(Figures, HistogramKeepsOnlyAscendingPositiveBounds) {
    // The list ends at the first bound that is not positive or not above the one before: 1 is
    // dropped after the out-of-order 0.05 even though it exceeds 0.1, and a leading -1 drops
    // everything.
    EXPECT_EQ(Histogram({0.1, 0.05, 1}).snapshot().bounds, std::vector<double>{0.1});
    EXPECT_EQ(Histogram({-1, 2}).snapshot().bounds, std::vector<double>{});
}

TEST(PluginMetrics, DeclarationsAreCheckedAndRepeatable) {
    struct Case {
        const char *name;
        const char *labels;
        int kind;
        bool accepted;
    };
    // Kind 0 is a counter and 1 a histogram; names must be non-empty, start with a non-digit, hold
    // no space and avoid the host's prefix, and labels must be key=value pairs with a non-empty
    // value, no quote or newline, no repeated key, and neither le nor server.
    const Case cases[] = {
        {"test_decl_total", "", 0, true},
        {"test_decl_total", "op=a,result=ok", 0, true},
        {"test_decl_seconds", "call=x", 1, true},
        {"", "", 0, false},
        {"9starts_with_digit", "", 0, false},
        {"has space", "", 0, false},
        {"ravenhost_taken_total", "", 0, false},  // the host's own names
        {"test_bad_kind", "", 2, false},
        {"test_bad_labels", "op", 0, false},
        {"test_bad_labels", "op=a\"b", 0, false},
        {"test_bad_labels", "op=\n", 0, false},
        {"test_bad_labels", "le=1", 0, false},
        {"test_bad_labels", "server=http", 0, false},
        {"test_bad_labels", "op=a,op=b", 0, false},
        {"test_bad_labels", "op=", 0, false},
        {"test_decl_total", "", 1, false},  // one name, one type
    };
    // An accepted declaration returns a non-zero handle, a refused one returns 0.
    for (const Case &c : cases)
        EXPECT_EQ(declarePluginMetric(c.name, "help", c.labels, c.kind) != 0, c.accepted) << c.name << " " << c.labels;
    EXPECT_EQ(declarePluginMetric(nullptr, "", "", 0), 0);
    // Declarations persist: the same name and labels give back the same handle even with other
    // help text, while a different label value makes a new series.
    std::intptr_t first = declarePluginMetric("test_again_total", "help", "op=a", 0);
    EXPECT_EQ(declarePluginMetric("test_again_total", "other help", "op=a", 0), first);
    EXPECT_NE(declarePluginMetric("test_again_total", "help", "op=b", 0), first);
}

TEST(PluginMetrics, AddsReachTheScrapeAndStrayHandlesAreIgnored) {
    std::intptr_t counter = declarePluginMetric("test_scrape_total", "Things done", "op=make", 0);
    std::intptr_t seconds = declarePluginMetric("test_scrape_seconds", "Time taken", "", 1);
    ASSERT_NE(counter, 0);
    ASSERT_NE(seconds, 0);
    addPluginMetric(counter, 3);
    // The negative add is ignored, so the counter scrapes as 3.
    addPluginMetric(counter, -1);  // counters never go down
    addPluginMetric(seconds, 0.002);
    // Zero, negative and far-out handles, and kMaxPluginMetrics itself, are all passed in and must
    // change nothing.
    for (std::intptr_t stray : {std::intptr_t(0), std::intptr_t(-4), std::intptr_t(1) << 40,
                                static_cast<std::intptr_t>(kMaxPluginMetrics)})
        addPluginMetric(stray, 1);
    std::string text = scrapeText();
    EXPECT_NE(text.find("# TYPE test_scrape_total counter"), std::string::npos) << text;
    EXPECT_NE(text.find("test_scrape_total{op=\"make\"} 3\n"), std::string::npos) << text;
    // 0.002 s lies above the 0.001 bound and within 0.0025, so only the latter bucket and those
    // above it count it.
    EXPECT_NE(text.find("test_scrape_seconds_bucket{le=\"0.0025\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("test_scrape_seconds_bucket{le=\"0.001\"} 0\n"), std::string::npos) << text;
}

TEST(HostCollector, ExportsEveryServerFigureUnderItsName) {
    // serverFigures(true) returns the figures the scrape exports under server="https".
    ServerFigures &https = serverFigures(true);
    // When no protocol is given, count and answered record under HTTP/1.
    https.count(Outcome::Refused431);
    https.answered(431);
    https.count(Outcome::Plugin, Protocol::H2);
    https.answered(204, Protocol::H2);
    // Statuses 99 and 600 fall outside every class and are not counted.
    https.answered(99);  // no class: counted nowhere
    https.answered(600);
    https.bytesIn.add(7);
    std::string text = scrapeText();
    // Every outcome, protocol and server combination is exported even at zero, such as the same
    // refusal on the plain server or over HTTP/2.
    for (const char *line : {
             "ravenhost_requests_total{outcome=\"refused_431\",protocol=\"http1\",server=\"https\"} 1\n",
             "ravenhost_requests_total{outcome=\"refused_431\",protocol=\"http1\",server=\"http\"} 0\n",
             "ravenhost_requests_total{outcome=\"refused_431\",protocol=\"h2\",server=\"https\"} 0\n",
             "ravenhost_requests_total{outcome=\"plugin\",protocol=\"h2\",server=\"https\"} 1\n",
             "ravenhost_answers_total{class=\"4xx\",protocol=\"http1\",server=\"https\"} 1\n",
             "ravenhost_answers_total{class=\"2xx\",protocol=\"h2\",server=\"https\"} 1\n",
             "ravenhost_received_bytes_total{server=\"https\"} 7\n",
             "# TYPE ravenhost_answer_delay_seconds histogram\n",
             "# TYPE ravenhost_connections_open gauge\n",
             "# TYPE ravenhost_relay_no_spare_stalls_total counter\n",
             "# TYPE ravenhost_access_log_dropped_total counter\n",
             "ravenhost_access_log_dropped_total 0\n",  // the log is off here
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // Summing every class and protocol counter confirms that the two out-of-range statuses left
    // nothing behind.
    std::uint64_t answers = 0;
    for (const auto &byClass : https.answers)
        for (const Counter &c : byClass) answers += c.value();
    EXPECT_EQ(answers, 2u);  // 431 and the HTTP/2 204
}

}  // namespace
}  // namespace raven::metrics
