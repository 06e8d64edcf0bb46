// WebSocket on both servers: the opening handshake and the echo of every
// completed frame. Runs on engine threads, in order per connection.
#pragma once

#include "host/http/socket_engine.h"

#include <string>
#include <string_view>

namespace raven {

// 0, or -1 to refuse (a WebSocket upgrade without a key).
int onUpgrade(SocketEngine &server, ConnId conn, UpgradeKind kind);
int onWSMessageBody(SocketEngine &server, ConnId conn, const char *data, std::size_t length);
int onWSMessageComplete(SocketEngine &server, ConnId conn);

// Base64 of the SHA-1 of key + the RFC 6455 GUID (28 characters).
std::string webSocketAccept(std::string_view key);

}  // namespace raven
