/*
 * Builds the process's two servers from the settings and drives their life. createServersOrFail
 * reads the limits, makes the shared event routines, both engines and the HTTPS TLS contexts, and
 * must come before startHttp or startHttps. Starting sets a server's running flag and a successful
 * stop clears it. drainServers and startServer consult those flags. teardownServers frees
 * everything and runs again on each new creation.
 */
#include "host/http/http_service.h"

#include "host/http/http_events.h"
#include "host/http/http_settings.h"
#include "host/http/tls_contexts.h"
#include "host/log/console_log.h"

#include <algorithm>
#include <vector>

namespace raven {

// The default for task_threads, used when the setting is missing or not positive; larger settings
// are capped at 4096 below.
constexpr std::uint64_t kTaskThreads = 128;

HttpService::HttpService() = default;
HttpService::~HttpService() { teardownServers(); }

HttpService &httpService() {
    static HttpService instance;
    return instance;
}

const char *protocolName(const SocketEngine *server) {
    return server && server == httpService().httpServer.get() ? "http" : "https";
}

bool createServersOrFail() {
    HttpService &service = httpService();
    teardownServers();  // a second creation replaces the first whole
    EngineLimits limits;
    limits.maxBodyBytes = maxBodyBytes();
    // Missing, zero or unparsable values keep the engine's default, and larger ones are capped at
    // 86400: a setting of 100000 gives 86400.
    auto seconds = [](const char *key, int fallback) {
        return static_cast<int>(std::min<std::uint64_t>(positiveSetting(key, static_cast<std::uint64_t>(fallback)), 86400));
    };
    limits.idleSeconds = seconds("keepalive_timeout_seconds", limits.idleSeconds);
    limits.headerSeconds = seconds("header_timeout_seconds", limits.headerSeconds);
    limits.bodySeconds = seconds("body_timeout_seconds", limits.bodySeconds);
    // Zero is accepted here; the cap of 1 << 30 keeps the value inside an int.
    limits.maxConnectionsPerIp = static_cast<int>(
        std::min<std::uint64_t>(countSetting("max_connections_per_ip", limits.maxConnectionsPerIp), 1u << 30));
    // Plug-ins may wait on the network inside their calls: a server has up to
    // task_threads threads so that one slow upstream does not stop the others.
    limits.maxThreads = static_cast<int>(std::min<std::uint64_t>(positiveSetting("task_threads", kTaskThreads), 4096));
    // drain_seconds may be 0, and it is capped at 3600.
    limits.drainSeconds = static_cast<int>(std::min<std::uint64_t>(countSetting("drain_seconds", limits.drainSeconds), 3600));
    // Only a written 0 turns HTTP/2 off: a value that is not a whole number, such as "off", keeps
    // the fallback 1 and leaves it on.
    limits.http2 = countSetting("http2", 1) != 0;
    std::vector<std::string> rejected;
    limits.trustedProxies = TrustedProxies::parse(trustedProxiesText(), &rejected);
    // A rejected entry is only logged in red; creation goes on.
    for (const std::string &entry : rejected)
        consoleLog("server/error", "trusted_proxies: not an address or range(" + entry + ").", "red");
    // The listener is made before the servers that take it, and teardownServers resets it only
    // after them.
    service.listener = std::make_unique<HttpEvents>();
    service.httpServer = createHttpServer(*service.listener, limits);
    service.httpsServer = createHttpsServer(*service.listener, limits);
    service.sniIndex = setupTlsContexts(*service.httpsServer);
    // On failure the servers stay built; only the TLS contexts are cleaned, and the caller's
    // teardown frees the rest.
    if (service.sniIndex < 0) {
        consoleLog("server/error", "SPECIAL_SERVER_INDEX < 0", "red");
        service.httpsServer->cleanupTlsContexts();
        return false;
    }
    return true;
}

namespace {

// -1 when already running. 0 for a missing server (errorText untouched) or a failed start
// (desc<code> appended). 1 once started and marked running.
int startServer(SocketEngine *server, std::atomic<int> &running, int port, const char *prefix,
                std::string &errorText) {
    if (running.load() == 1) return -1;
    if (!server) return 0;
    if (!server->start(bindAddress(), static_cast<std::uint16_t>(port))) {
        errorText += std::string(prefix) + server->lastErrorDesc() + "<" + std::to_string(server->lastError()) + ">";
        return 0;
    }
    running.store(1);
    return 1;
}

}  // namespace

int startHttp(int port, int portGiven, std::string &errorText) {
    HttpService &s = httpService();
    // port counts only when portGiven is 1; otherwise 80, or 443 for HTTPS.
    return startServer(s.httpServer.get(), s.httpRunning, portGiven == 1 ? port : 80, "error http > ", errorText);
}

int startHttps(int port, int portGiven, std::string &errorText) {
    HttpService &s = httpService();
    // The comma in this prefix separates it from an HTTP error already in the same errorText.
    return startServer(s.httpsServer.get(), s.httpsRunning, portGiven == 1 ? port : 443, ",error https > ",
                       errorText);
}

int stopServer(int isHttp) {
    HttpService &s = httpService();
    SocketEngine *server = isHttp == 1 ? s.httpServer.get() : s.httpsServer.get();
    // A failed stop leaves the running flag as it was.
    if (!server || !server->stop()) return 0;
    (isHttp == 1 ? s.httpRunning : s.httpsRunning).store(0);
    return 1;
}

void drainServers() {
    HttpService &s = httpService();
    // Only servers marked running drain, so one never started or already stopped is skipped.
    if (s.httpRunning.load() == 1) s.httpServer->beginDrain();
    if (s.httpsRunning.load() == 1) s.httpsServer->beginDrain();
}

void teardownServers() {
    HttpService &s = httpService();
    // TLS contexts are cleaned while the HTTPS server still exists, and the flags are zeroed last
    // so a later start is not refused.
    if (s.httpsServer) s.httpsServer->cleanupTlsContexts();
    // A server waits for calls still running on its threads as it goes: they
    // hold its pointer.
    s.httpServer.reset();  // a server still running stops first
    s.httpsServer.reset();
    s.listener.reset();
    s.httpRunning.store(0);
    s.httpsRunning.store(0);
}

}  // namespace raven
