// Every HTTP answer the host sends: the reason phrases, the plain answer, the
// engine's whole-file answer and the file answer with its large-file rule.
// Callable from any thread; texts and bodies are borrowed for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace raven {

struct HeaderField {
    std::string name;
    std::string value;
};
using HeaderList = std::vector<HeaderField>;  // in order, duplicates kept

// Reason phrase of a status code (looked up as 16 bits); "***" when unknown.
std::string_view statusReason(int status);

// True when the answer was queued on the connection. Without a reason the
// status's own phrase is sent. The headers are taken, not copied.
bool sendAnswer(bool isHttps, std::intptr_t connId, int status, std::optional<std::string_view> reason,
                HeaderList headers, std::string_view body);

// The engine reads the file and sends head and content.
bool sendLocalFile(bool isHttps, std::intptr_t connId, const std::string &filePath, int status,
                   std::optional<std::string_view> reason, const HeaderList &headers);

// 404 "Not Found" when the file cannot be opened (result false); files of 4 MiB
// and more are streamed with back-pressure.
bool sendFileAnswer(bool isHttps, std::intptr_t connId, const std::string &filePath, int status,
                    std::optional<std::string_view> reason, const HeaderList &headers);

}  // namespace raven
