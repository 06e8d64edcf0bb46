#include "host/http/http_events.h"

#include "host/console/console_log.h"
#include "host/http/connection_buffer.h"
#include "host/http/http_service.h"
#include "host/http/request_dispatch.h"
#include "host/http/task_pool.h"
#include "host/http/websocket.h"

#include <chrono>
#include <string>

namespace raven {
namespace {

std::string category(const SocketEngine *server) { return std::string("server/") + protocolName(server); }

// How long a pool with every thread busy may finish nothing before it counts as jammed.
constexpr auto kPoolStall = std::chrono::seconds(1);

}  // namespace

std::shared_ptr<ConnectionBuffer> connectionBuffer(const SocketEngine &server, std::intptr_t conn) {
    return std::static_pointer_cast<ConnectionBuffer>(server.getConnectionExtra(conn));
}

int HttpEvents::onPrepareListen(SocketEngine &server) {
    std::string address;
    std::uint16_t port = 0;
    server.listenAddress(address, port);
    consoleLog(category(&server), "prepare listen \xA3\xBAip(" + address + "),port(" + std::to_string(port) + ").");
    return 0;
}

int HttpEvents::onAccept(SocketEngine &server, ConnId conn) {
    server.setConnectionExtra(conn, std::make_shared<ConnectionBuffer>());
    std::string address;
    std::uint16_t port = 0;
    server.remoteAddress(conn, address, port);
    consoleLog(category(&server), "new Accept\xA3\xBAip(" + address + "),id(" + std::to_string(conn) + ").", "gray",
               true);
    return 0;
}

int HttpEvents::onBody(SocketEngine &server, ConnId conn, const char *data, std::size_t length) {
    if (auto buffer = connectionBuffer(server, conn)) buffer->append(std::string_view(data, length));
    return 0;
}

int HttpEvents::onMessageComplete(SocketEngine &server, ConnId conn) {
    // The upgrade routine answered an upgrade already; a task for it could only
    // clear WebSocket bytes that arrive meanwhile.
    auto head = server.requestHead(conn);
    if (!head || head->upgrade != UpgradeKind::None) return 0;
    // A heartbeat is answered right here while the pool keeps moving; once it
    // is jammed, heartbeats queue behind the stuck work so the watchdog sees it.
    if (isHeartbeat(*head) && pool_.responsive(kPoolStall)) {
        if (!answerHeartbeatFast(server, conn, *head)) requestTask(&server, conn);
        return 0;
    }
    SocketEngine *target = &server;
    bool queued = pool_.submit([target, conn] {
        requestTask(target, conn);
        target->resumeReceive(conn);
    });
    return queued ? 1 : 0;  // hold the connection's next request until this one is answered
}

int HttpEvents::onUpgrade(SocketEngine &server, ConnId conn, UpgradeKind kind) {
    return raven::onUpgrade(server, conn, kind);
}

int HttpEvents::onParseError(SocketEngine &server, ConnId conn, int, std::string_view) {
    consoleLog(category(&server), "error parse\xA3\xBAid(" + std::to_string(conn) + ").", "red");
    return 0;
}

int HttpEvents::onWSMessageBody(SocketEngine &server, ConnId conn, const char *data, std::size_t length) {
    return raven::onWSMessageBody(server, conn, data, length);
}

int HttpEvents::onWSMessageComplete(SocketEngine &server, ConnId conn) {
    return raven::onWSMessageComplete(server, conn);
}

int HttpEvents::onClose(SocketEngine &server, ConnId conn, int operation, int errorCode) {
    server.setConnectionExtra(conn, nullptr);
    std::string id = std::to_string(conn);
    if (errorCode == 0)
        consoleLog(category(&server), "close\xA3\xBAid(" + id + ").");
    else
        consoleLog(category(&server), "close error\xA3\xBAid(" + id + "),error(OP: " + std::to_string(operation) +
                                          ", CODE: " + std::to_string(errorCode) + ").");
    consoleLog(category(&server), "new close\xA3\xBAid(" + id + ").", "gray", true);
    return 0;
}

int HttpEvents::onShutdown(SocketEngine &server) {
    consoleLog(category(&server), "shut down.", "yellow");
    return 0;
}

void requestTask(SocketEngine *server, ConnId conn) {
    if (!server) {
        consoleLog("server/https", "error task.", "red");
        return;
    }
    std::string body;
    if (auto buffer = connectionBuffer(*server, conn)) body = buffer->takeAndClear();
    auto head = server->requestHead(conn);
    if (!head) return;  // the connection is gone
    if (head->upgrade != UpgradeKind::None) return;
    handleRequest(*server, conn, *head, body);
    if (!head->keepAlive) server->release(conn);
}

}  // namespace raven
