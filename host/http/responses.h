// Every HTTP answer a plug-in sends: the reason phrases, the plain answer and
// the file answer, each on the exchange the plug-in's connId names.
// Callable from any thread; texts and bodies are borrowed for the call.
#pragma once

#include "host/http/answer_head.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace raven {

// Reason phrase of a status code (looked up as 16 bits); "***" when unknown.
std::string_view statusReason(int status);

// True when the answer was queued. Refused, with a debug-only line that says
// why, when no request waits under connId on that server (a stale or unknown
// id) or the request has its answer already. Without a reason the status's
// own phrase is sent. A header whose name or value holds CR, LF or NUL is
// left out (it would split the answer), with a debug-only line.
bool sendAnswer(bool isHttps, std::intptr_t connId, int status, std::optional<std::string_view> reason,
                HeaderFields headers, std::string_view body);

// The file as body, with its size as Content-Length; 404 "Not Found" with the
// given headers when it cannot be opened (result false). How a file goes out
// (with its head, or from disk as the socket takes it) is the exchange's
// one rule.
bool sendFileAnswer(bool isHttps, std::intptr_t connId, const std::string &filePath, int status,
                    std::optional<std::string_view> reason, HeaderFields headers);

}  // namespace raven
