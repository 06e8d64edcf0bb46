// HttpEvents: the event routines both servers share. Connection lines go to
// the console log; a complete request becomes a task-pool task (requestTask),
// so engine threads never wait for request work.
#pragma once

#include "host/http/socket_engine.h"

namespace raven {

class TaskPool;

class HttpEvents final : public EngineListener {
public:
    explicit HttpEvents(TaskPool &pool) : pool_(pool) {}

    int onPrepareListen(SocketEngine &server) override;
    int onAccept(SocketEngine &server, ConnId conn) override;
    int onHandShake(SocketEngine &, ConnId) override { return 0; }
    int onHeadersComplete(SocketEngine &, ConnId) override { return 0; }
    int onBody(SocketEngine &server, ConnId conn, const char *data, std::size_t length) override;
    int onMessageComplete(SocketEngine &server, ConnId conn) override;
    int onUpgrade(SocketEngine &server, ConnId conn, UpgradeKind kind) override;
    int onParseError(SocketEngine &server, ConnId conn, int code, std::string_view description) override;
    int onWSMessageBody(SocketEngine &server, ConnId conn, const char *data, std::size_t length) override;
    int onWSMessageComplete(SocketEngine &server, ConnId conn) override;
    int onClose(SocketEngine &server, ConnId conn, int operation, int errorCode) override;
    int onShutdown(SocketEngine &server) override;

private:
    TaskPool &pool_;  // outlives both servers
};

// Request work for one complete request, on a task-pool thread: takes the
// body, skips upgrades, runs handleRequest, releases a connection that is not
// kept alive.
void requestTask(SocketEngine *server, ConnId conn);

}  // namespace raven
