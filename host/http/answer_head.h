// The head of an answer as it goes on the wire: status line, the caller's
// headers in order, a Content-Length when the caller gave no length of its
// own and the status may carry a body, and the blank line.
#pragma once

#include "host/http/socket_engine.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace raven {

// Content-Length or Transfer-Encoding: a header that sets the body's length.
bool isLengthHeader(std::string_view name);

// contentLength nullopt: no Content-Length is added (a tunnel's answer).
// reserveBody: room kept behind the head for a body appended by the caller.
std::string answerHead(int status, std::string_view reason, const EngineHeaderList &headers,
                       std::optional<std::uint64_t> contentLength, std::size_t reserveBody = 0);

}  // namespace raven
