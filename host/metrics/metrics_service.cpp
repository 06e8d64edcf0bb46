// The process's metrics listener, from the [sys] settings.
#include "common/gbk_text.h"
#include "common/markers.h"
#include "common/profile.h"
#include "common/run_dir.h"
#include "host/log/console_log.h"
#include "host/metrics/metrics_listener.h"

#include <mutex>

namespace raven::metrics {
namespace {

// config.ini is read afresh on every call, with surrounding spaces trimmed.
std::string sysSetting(const char *key) { return trimSpaces(profileRead(runPath("config.ini"), "sys", key, "")); }

// Start and stop come from the console thread; the lock only keeps a stray
// second caller safe.
std::mutex serviceMutex;
MetricsListener *listener = nullptr;  // under serviceMutex

}  // namespace

void startMetricsFromSettings() {
    std::string portText = sysSetting("metrics_port");
    if (portText.empty()) return;
    int port = textToInt(portText);
    // Any text that is not exactly the decimal form of the number read is refused. For example,
    // "080" or "+80" can never equal std::to_string of an int.
    if (port < 0 || port > 65535 || std::to_string(port) != portText) {
        consoleLog("server/metrics",
                   std::string("start fail") + kGbkColon + "metrics_port(" + portText + ") is not a port.", "red");
        return;
    }
    std::string ip = sysSetting("metrics_bind_ip");
    if (ip.empty()) ip = "127.0.0.1";
    std::lock_guard lock(serviceMutex);
    // A second start while a listener exists does nothing and logs nothing.
    if (listener) return;
    auto fresh = std::make_unique<MetricsListener>();
    std::string error;
    if (!fresh->start(ip, static_cast<std::uint16_t>(port), error)) {
        consoleLog(
            "server/metrics",
            std::string("start fail") + kGbkColon + "ip(" + ip + "),port(" + portText + "),reason(" + error + ").",
            "red");
        return;
    }
    consoleLog(
        "server/metrics",
        std::string("start success") + kGbkColon + "http://" + ip + ":" + std::to_string(fresh->port()) + "/metrics",
        "yellow");
    // The listener is kept only after a successful start; a failed one is destroyed when fresh
    // goes out of scope.
    listener = fresh.release();
}

void stopMetrics() {
    // The listener is destroyed after the lock is released, and its destructor stops and joins the
    // listener thread. With no listener, nothing happens.
    std::unique_ptr<MetricsListener> gone;
    {
        std::lock_guard lock(serviceMutex);
        gone.reset(listener);
        listener = nullptr;
    }
}

}  // namespace raven::metrics
