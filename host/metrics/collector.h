// The scrape: the host's figures (host_figures.h) and the plug-ins' declared
// ones (plugin_metrics.h) read into prometheus-cpp's metric families when a
// scrape asks, never before; and the text the metrics listener answers with.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace raven::metrics {

class HostCollector final : public prometheus::Collectable {
public:
    std::vector<prometheus::MetricFamily> Collect() const override;
};

// The whole scrape in the Prometheus text format (0.0.4): the host's figures
// and the listener's own (scrape_registry.h).
std::string scrapeText();

}  // namespace raven::metrics
