// handleRequest: protection, the request line in the console log, the
// heartbeat answer and the hand-over of GET and POST to the registered route.
#pragma once

#include "host/http/socket_engine.h"

#include <string>
#include <string_view>

namespace raven {

// A GET of the heartbeat path.
bool isHeartbeat(const RequestHead &head);
// Answers a heartbeat on the spot (on an engine thread), without log lines;
// false when it needs handleRequest instead (debug output on, or a body that
// must not stay behind).
bool answerHeartbeatFast(SocketEngine &server, ConnId conn, const RequestHead &head);

// On a task-pool thread. 1 when the request went past protection, 0 when ignored.
int handleRequest(SocketEngine &server, ConnId conn, const RequestHead &head, std::string_view body);

// "Name:value" pairs joined by CR LF, blank lines between headers removed.
std::string buildHeaderText(const EngineHeaderList &headers);

}  // namespace raven
