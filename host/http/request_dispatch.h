// handleRequest: a request's steps in one ordered list (request_dispatch.cpp,
// kSteps): protection, the header text, the request line in the console log,
// the heartbeat answer and the hand-over of GET and POST to the registered route.
#pragma once

#include "host/http/socket_engine.h"

#include <string>
#include <string_view>

namespace raven {

class Exchange;

// A GET of the heartbeat path.
bool isHeartbeat(const RequestHead &head);
// Answers a heartbeat on the spot (on an engine thread), without log lines;
// false when it needs handleRequest instead (debug output on).
bool answerHeartbeatFast(Exchange &exchange);

enum class HandleResult {
    Ignored,         // protection: no answer, not recorded
    Handled,         // answered by the host, or nobody's to answer
    HandedToPlugin,  // routed to at least one plug-in
};
// On an engine thread, as a call that may wait (relay.h).
HandleResult handleRequest(Exchange &exchange);

// "Name:value" pairs joined by CR LF, blank lines between headers removed.
std::string buildHeaderText(const EngineHeaderList &headers);

// The header text as the debug request line shows it: the values of
// Authorization, Proxy-Authorization and Cookie (names in any case) as
// "******", capped at kLoggedValueLimit bytes, and every control escaped,
// the CR LF between pairs too, so that no header can start a line of its own.
std::string headersForLog(const EngineHeaderList &headers);

}  // namespace raven
