// HttpEvents: the event routines both servers share. Connection lines go to
// the console log; a complete request's work (requestTask) runs on the engine
// thread that read it, after the event, as a call that may wait.
#pragma once

#include "host/http/socket_engine.h"

#include <memory>

namespace raven {

class HttpEvents final : public EngineListener {
public:
    int onPrepareListen(SocketEngine &server) override;
    int onAccept(SocketEngine &server, ConnId conn, const std::string &remoteIp) override;
    int onMessageComplete(SocketEngine &server, std::shared_ptr<Exchange> exchange) override;
    int onUpgrade(SocketEngine &server, Exchange &exchange, UpgradeKind kind) override;
    int onParseError(SocketEngine &server, ConnId conn, int code, std::string_view description) override;
    int onProxyRefused(SocketEngine &server, ConnId conn, const std::string &peerIp, std::string_view reason) override;
    int onWSMessageComplete(SocketEngine &server, WsChannel &channel) override;
    int onClose(SocketEngine &server, ConnId conn, int operation, int errorCode) override;
    int onShutdown(SocketEngine &server) override;
};

// Request work for one complete request, on an engine thread:
// handleRequest, then the exchange is left unanswered if nobody answered it.
void requestTask(Exchange &exchange);

}  // namespace raven
