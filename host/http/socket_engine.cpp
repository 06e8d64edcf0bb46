// The engine's entry points and the small helpers its interface names. The
// engine itself: engine_server (listener and workers), connection* (reading,
// requests, writing), plain_connection and tls_connection (transports),
// tls_context_set (contexts and SNI), exchange (a request and its answer),
// relay (the threads and their hand-off).
#include "host/http/socket_engine.h"

#include "host/http/engine_server.h"

#include <algorithm>

namespace raven {

bool equalsNoCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view RequestHead::header(std::string_view name) const {
    for (const auto &[n, v] : headers)
        if (equalsNoCase(n, name)) return v;
    return {};
}

void runEngineCall(std::function<void()> call) { engine::Relay::postCall(std::move(call)); }

void runEngineCall(void (*call)(void *subject), std::shared_ptr<void> subject) {
    engine::Relay::postCall(call, std::move(subject));
}

std::unique_ptr<SocketEngine> createHttpServer(EngineListener &listener, EngineLimits limits, int workerThreads) {
    return std::make_unique<engine::Server>(listener, limits, workerThreads, false);
}

std::unique_ptr<SocketEngine> createHttpsServer(EngineListener &listener, EngineLimits limits, int workerThreads) {
    return std::make_unique<engine::Server>(listener, limits, workerThreads, true);
}

}  // namespace raven
