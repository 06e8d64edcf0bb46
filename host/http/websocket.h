// Upgrades on both servers: the WebSocket opening handshake and the echo of
// every completed frame, the CONNECT tunnel's answer, and the refusal of any
// other protocol. Runs on engine threads, in order per connection.
#pragma once

#include "host/http/socket_engine.h"

#include <string>
#include <string_view>

namespace raven {

// 0, or -1 to refuse (a WebSocket upgrade without a key, or a protocol the
// host does not speak: such a request gets nothing and never reaches a plug-in).
int onUpgrade(Exchange &exchange, UpgradeKind kind);
int onWSMessageComplete(SocketEngine &server, WsChannel &channel);

// Base64 of the SHA-1 of key + the RFC 6455 GUID (28 characters).
std::string webSocketAccept(std::string_view key);

}  // namespace raven
