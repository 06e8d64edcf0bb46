// The few figures `server state` shows, from the same counters the metrics
// listener exports.
#pragma once

#include <string>

namespace raven::metrics {

// One console text, GBK punctuation like the rest of the report.
std::string headlineText();

}  // namespace raven::metrics
