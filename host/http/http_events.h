// HttpEvents: the event routines both servers share. Connection lines go to
// the console log; a complete request becomes a task-pool task (requestTask),
// so engine threads never wait for request work.
#pragma once

#include "host/http/socket_engine.h"

#include <memory>

namespace raven {

class TaskPool;

class HttpEvents final : public EngineListener {
public:
    explicit HttpEvents(TaskPool &pool) : pool_(pool) {}

    int onPrepareListen(SocketEngine &server) override;
    int onAccept(SocketEngine &server, ConnId conn, const std::string &remoteIp) override;
    int onMessageComplete(SocketEngine &server, std::shared_ptr<Exchange> exchange) override;
    int onUpgrade(SocketEngine &server, Exchange &exchange, UpgradeKind kind) override;
    int onParseError(SocketEngine &server, ConnId conn, int code, std::string_view description) override;
    int onWSMessageComplete(SocketEngine &server, WsChannel &channel) override;
    int onClose(SocketEngine &server, ConnId conn, int operation, int errorCode) override;
    int onShutdown(SocketEngine &server) override;

private:
    TaskPool &pool_;  // outlives both servers
};

// Request work for one complete request, on a task-pool thread:
// handleRequest, then the exchange is left unanswered if nobody answered it.
void requestTask(Exchange &exchange);

}  // namespace raven
