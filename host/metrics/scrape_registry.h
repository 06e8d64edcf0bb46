// The metrics listener's own figures (scrapes answered, requests refused),
// in a prometheus-cpp registry: they change off the request path, on the
// listener's thread, so the library's counters serve them as they are.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <string_view>

namespace raven::metrics {

// The process-wide registry; prometheus-cpp locks it itself.
prometheus::Registry &scrapeRegistry();

// reason: "not_found", "too_large", "timeout", "busy", "malformed".
void countScrapeRefusal(std::string_view reason);
void countScrape();

}  // namespace raven::metrics
