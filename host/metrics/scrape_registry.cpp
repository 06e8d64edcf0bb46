/*
 * Holds the listener's two counter families in a prometheus-cpp registry that is built on first
 * use. countScrape increments the one unlabelled counter. countScrapeRefusal increments the child
 * for its reason label, which the family creates on first use.
 */
#include "host/metrics/scrape_registry.h"

#include <string>

namespace raven::metrics {
namespace {

struct Figures {
    prometheus::Registry registry;
    prometheus::Family<prometheus::Counter> &scrapes =
        prometheus::BuildCounter().Name("ravenhost_metrics_scrapes_total").Help("Scrapes answered by the metrics listener").Register(registry);
    prometheus::Family<prometheus::Counter> &refused =
        prometheus::BuildCounter()
            .Name("ravenhost_metrics_refused_total")
            .Help("Requests the metrics listener refused or dropped, by reason")
            .Register(registry);
    // The unlabelled child is created once, with the registry, so counting a scrape is a single
    // increment.
    prometheus::Counter &answered = scrapes.Add({});
};

Figures &figures() {
    static Figures f;
    return f;
}

}  // namespace

prometheus::Registry &scrapeRegistry() { return figures().registry; }

void countScrape() { figures().answered.Increment(); }

// For labels it has already seen, Add returns the existing child, so each reason has one counter.
void countScrapeRefusal(std::string_view reason) { figures().refused.Add({{"reason", std::string(reason)}}).Increment(); }

}  // namespace raven::metrics
