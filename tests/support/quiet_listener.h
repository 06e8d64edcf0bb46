// An engine listener that lets every event pass: in-process engine tests
// derive from it and override only the events they watch.
#pragma once

#include "host/http/socket_engine.h"

#include <memory>
#include <string>
#include <string_view>

namespace raven::test {

class QuietListener : public EngineListener {
public:
    int onPrepareListen(SocketEngine &) override { return 0; }
    int onAccept(SocketEngine &, ConnId, const std::string &) override { return 0; }
    int onMessageComplete(SocketEngine &, std::shared_ptr<Exchange>) override { return 0; }
    int onUpgrade(SocketEngine &, Exchange &, UpgradeKind) override { return -1; }  // refused
    int onParseError(SocketEngine &, ConnId, int, std::string_view) override { return 0; }
    int onProxyRefused(SocketEngine &, ConnId, const std::string &, std::string_view) override { return 0; }
    int onWSMessageComplete(SocketEngine &, WsChannel &) override { return 0; }
    int onClose(SocketEngine &, ConnId, int, int) override { return 0; }
    int onShutdown(SocketEngine &) override { return 0; }
};

}  // namespace raven::test
