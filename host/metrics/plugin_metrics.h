// Figures that plug-ins declare through the host-extras table
// (raven_plugin.h): counters and histograms of seconds with fixed labels,
// named by their handle. Declaring checks and takes a lock; adding is
// lock-free. Kept for the process: a plug-in reloaded declares the same
// names again and counts on.
#pragma once

#include "host/metrics/figures.h"
#include "host/plugins/raven_plugin.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace raven::metrics {

struct PluginMetric {
    std::string name;
    std::string help;
    std::vector<std::pair<std::string, std::string>> labels;
    int kind = 0;  // 0 counter, 1 histogram
    Counter counter;
    Histogram histogram{durationBuckets()};
};

inline constexpr std::size_t kMaxPluginMetrics = 512;

// 0 when refused (see RavenHostExtras::metricDeclare).
std::intptr_t declarePluginMetric(const char *name, const char *help, const char *labels, int32_t kind);
void addPluginMetric(std::intptr_t handle, double value);
// Every declared figure, in declaration order.
std::vector<const PluginMetric *> allPluginMetrics();

// declarePluginMetric for a plug-in's call: 0 also when out of memory.
std::intptr_t declarePluginMetricExport(const char *name, const char *help, const char *labels, int32_t kind);

}  // namespace raven::metrics
