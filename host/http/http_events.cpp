/*
 * Turns engine events into console log lines under "server/http" or "server/https", and passes
 * each complete request and upgrade on to the host's handlers. A heartbeat is answered on the spot
 * when it can be. Any other request goes to requestTask through runEngineCall, and requestTask
 * settles the metrics and any request left unanswered. Every routine returns 0 except onUpgrade
 * and onWSMessageComplete, which return their handler's result.
 */
#include "host/http/http_events.h"

#include "common/gbk_text.h"
#include "host/http/exchange.h"
#include "host/http/http_service.h"
#include "host/http/request_dispatch.h"
#include "host/http/websocket.h"
#include "host/log/console_log.h"
#include "host/metrics/host_figures.h"

#include <chrono>
#include <string>

namespace raven {
namespace {

// protocolName says "http" only for the plain server, so a null or any other server logs under
// server/https.
std::string category(const SocketEngine *server) { return std::string("server/") + protocolName(server); }

}  // namespace

int HttpEvents::onPrepareListen(SocketEngine &server) {
    std::string address;
    std::uint16_t port = 0;
    server.listenAddress(address, port);
    consoleLog(category(&server),
               std::string("prepare listen ") + kGbkColon + "ip(" + address + "),port(" + std::to_string(port) + ").");
    return 0;
}

int HttpEvents::onAccept(SocketEngine &server, ConnId conn, const std::string &remoteIp) {
    consoleLog(category(&server),
               std::string("new Accept") + kGbkColon + "ip(" + remoteIp + "),id(" + std::to_string(conn) + ").", "gray",
               true);
    return 0;
}

int HttpEvents::onMessageComplete(SocketEngine &, std::shared_ptr<Exchange> exchange) {
    // A heartbeat is answered right here. It stops being answered only when
    // the engine stops: every thread stuck in a plug-in call, none to spare.
    if (isHeartbeat(exchange->head()) && answerHeartbeatFast(*exchange)) return 0;
    // A heartbeat the fast path could not answer ends up here like any other request; the routine
    // gets the exchange back as a raw subject pointer.
    runEngineCall([](void *subject) { requestTask(*static_cast<Exchange *>(subject)); }, std::move(exchange));
    return 0;
}

int HttpEvents::onUpgrade(SocketEngine &server, Exchange &exchange, UpgradeKind kind) {
    // The host's handler decides; a 0 counts as Upgrade and anything else as Unanswered, under the
    // server's TLS flag, and the result goes back to the engine unchanged.
    int result = raven::onUpgrade(exchange, kind);
    metrics::serverFigures(server.isTls()).count(result == 0 ? metrics::Outcome::Upgrade : metrics::Outcome::Unanswered);
    return result;
}

// Only the connection id is logged; the parser's code and description are dropped.
int HttpEvents::onParseError(SocketEngine &server, ConnId conn, int, std::string_view) {
    consoleLog(category(&server), std::string("error parse") + kGbkColon + "id(" + std::to_string(conn) + ").", "red");
    return 0;
}

int HttpEvents::onProxyRefused(SocketEngine &server, ConnId conn, const std::string &peerIp, std::string_view reason) {
    consoleLog(category(&server),
               std::string("error proxy header") + kGbkColon + "ip(" + peerIp + "),id(" + std::to_string(conn) +
                   "),reason(" + std::string(reason) + ").",
               "red");
    return 0;
}

int HttpEvents::onWSMessageComplete(SocketEngine &server, WsChannel &channel) {
    return raven::onWSMessageComplete(server, channel);
}

int HttpEvents::onClose(SocketEngine &server, ConnId conn, int operation, int errorCode) {
    std::string id = std::to_string(conn);
    // A zero errorCode gives a plain close line; any other code also logs the operation and the
    // code. Either way a gray "new close" line follows, the pair of onAccept's gray "new Accept"
    // line.
    if (errorCode == 0)
        consoleLog(category(&server), std::string("close") + kGbkColon + "id(" + id + ").");
    else
        consoleLog(category(&server), std::string("close error") + kGbkColon + "id(" + id + "),error(OP: " +
                                          std::to_string(operation) + ", CODE: " + std::to_string(errorCode) + ").");
    consoleLog(category(&server), std::string("new close") + kGbkColon + "id(" + id + ").", "gray", true);
    return 0;
}

int HttpEvents::onShutdown(SocketEngine &server) {
    consoleLog(category(&server), "shut down.", "yellow");
    return 0;
}

void requestTask(Exchange &exchange) {
    // inWork lasts until the function returns, so it spans handleRequest and the unanswered
    // handling below.
    ExchangeInWork inWork(exchange);
    HandleResult result = handleRequest(exchange);
    // HandedToPlugin defers counting to the exchange's end. Handled but not answered is counted as
    // Unanswered here. Any other result counts nothing here.
    bool handedOn = result == HandleResult::HandedToPlugin;
    // A plug-in's request counts when its exchange ends (it may answer later);
    // one the host answered was counted where it answered.
    if (handedOn)
        exchange.markHandedToPlugin();
    else if (result == HandleResult::Handled && !exchange.answered())
        metrics::serverFigures(exchange.isTls()).count(metrics::Outcome::Unanswered, exchange.protocol());
    // Whether a plug-in had the request or not, one still unanswered is left unanswered, and
    // handedOn tells leaveUnanswered which case it is.
    if (!exchange.answered()) exchange.leaveUnanswered(handedOn);
}

}  // namespace raven
