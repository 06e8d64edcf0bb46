/*
 * Keeps a fixed table of up to kMaxPluginMetrics (512) figures declared by plug-ins. Declaring
 * checks the name, the label text and the kind. It returns the existing handle for the same name
 * and labels; otherwise it appends a record under the mutex and publishes its pointer into an
 * atomic slot with release. Adding and listing read the slots with acquire and take no lock, so a
 * record is fully built before any handle or listed pointer reaches it. The table owns every
 * record and never frees one, so pointers stay valid for the process.
 */
#include "host/metrics/plugin_metrics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>

namespace raven::metrics {
namespace {

// Declared figures; slot i is handle i + 1. Slots are filled under mutex and
// read without it (acquire), never emptied.
struct Table {
    std::mutex mutex;
    std::array<std::atomic<PluginMetric *>, kMaxPluginMetrics> slots{};
    std::size_t used = 0;  // under mutex
    std::array<std::unique_ptr<PluginMetric>, kMaxPluginMetrics> owned;  // under mutex
};

Table &table() {
    static Table t;
    return t;
}

// Digits are allowed in a name, but not as its first character.
bool nameChar(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return alpha || (!first && c >= '0' && c <= '9');
}

bool validName(std::string_view name) {
    // Names must be 1 to 100 characters and must not start with "ravenhost_" or "__".
    if (name.empty() || name.size() > 100 || name.starts_with("ravenhost_") || name.starts_with("__")) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (!nameChar(name[i], i == 0)) return false;
    return true;
}

bool valueChar(char c) { return nameChar(c, false) || c == '.' || c == '-'; }

// "key=value,key=value"; false when any pair is malformed. At most 8 pairs.
bool parseLabels(std::string_view text, std::vector<std::pair<std::string, std::string>> &out) {
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view pair = text.substr(0, comma);
        // An empty pair, as in "a=1,,b=2", has no '=' and fails the whole text. A trailing comma,
        // as in "a=1,", leaves the text empty and is accepted.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) return false;
        std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
        // Keys follow the name rules; "le" and "server" are refused as keys; values must be 1 to
        // 100 characters.
        if (!validName(key) || key == "le" || key == "server" || value.empty() || value.size() > 100) return false;
        for (char c : value)
            if (!valueChar(c)) return false;
        // A key given twice refuses the whole label text.
        for (const auto &[k, v] : out)
            if (k == key) return false;
        out.emplace_back(key, value);
        // The count is checked after appending, so a ninth pair fails.
        if (out.size() > 8) return false;
    }
    return true;
}

}  // namespace

std::intptr_t declarePluginMetric(const char *name, const char *help, const char *labels, int32_t kind) {
    if (!name || (kind != 0 && kind != 1) || !validName(name)) return 0;
    std::vector<std::pair<std::string, std::string>> pairs;
    // A null label text means no labels.
    if (!parseLabels(labels ? labels : "", pairs)) return 0;
    std::string helpText = help ? help : "";
    // Help text that is too long is cut to 300 bytes, not refused.
    if (helpText.size() > 300) helpText.resize(300);
    Table &t = table();
    std::lock_guard lock(t.mutex);
    // Labels are compared in the order they were given: "a=1,b=2" and "b=2,a=1" get different
    // handles.
    for (std::size_t i = 0; i < t.used; ++i) {
        const PluginMetric &m = *t.owned[i];
        if (m.name != name) continue;
        // Declaring the same name with the other kind returns 0, even when the labels differ.
        if (m.kind != kind) return 0;  // one name, one type
        if (m.labels == pairs) return static_cast<std::intptr_t>(i + 1);
    }
    // Once the table is full, declaring returns 0; valid handles run from 1 to 512.
    if (t.used == kMaxPluginMetrics) return 0;
    auto metric = std::make_unique<PluginMetric>();
    metric->name = name;
    metric->help = std::move(helpText);
    metric->labels = std::move(pairs);
    metric->kind = kind;
    // The slot is published before used is advanced, and pointers are read outside the lock only
    // through the slots.
    t.slots[t.used].store(metric.get(), std::memory_order_release);
    t.owned[t.used] = std::move(metric);
    return static_cast<std::intptr_t>(++t.used);
}

void addPluginMetric(std::intptr_t handle, double value) {
    // Handle 0 (a refusal) and any handle out of range are ignored.
    if (handle < 1 || handle > static_cast<std::intptr_t>(kMaxPluginMetrics)) return;
    PluginMetric *m = table().slots[static_cast<std::size_t>(handle - 1)].load(std::memory_order_acquire);
    // !(value >= 0) rejects negative values and NaN; isfinite rejects infinity.
    if (!m || !(value >= 0) || !std::isfinite(value)) return;
    if (m->kind == 0)
        m->counter.add(static_cast<std::uint64_t>(std::min(value, 1e18)));
    else
        m->histogram.observeSeconds(value);
}

std::vector<const PluginMetric *> allPluginMetrics() {
    std::vector<const PluginMetric *> out;
    for (const auto &slot : table().slots) {
        const PluginMetric *m = slot.load(std::memory_order_acquire);
        // Slots are filled in order and never emptied, so the first null one marks the end.
        if (!m) break;
        out.push_back(m);
    }
    return out;
}

std::intptr_t declarePluginMetricExport(const char *name, const char *help, const char *labels, int32_t kind) {
    // The try keeps any exception from crossing into the plug-in's C-ABI caller.
    try {
        return declarePluginMetric(name, help, labels, kind);
    } catch (...) {
        return 0;  // out of memory: the plug-in counts nothing there
    }
}

}  // namespace raven::metrics
