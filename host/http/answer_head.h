// The head of an answer as it goes on the wire: status line, the caller's
// headers in order, a Content-Length when the caller gave no length of its
// own and the status may carry a body, and the blank line.
#pragma once

#include "host/http/socket_engine.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace raven {

// One header of an answer, borrowed until the head is written.
struct HeaderField {
    std::string_view name;
    std::string_view value;
};
using HeaderList = std::vector<HeaderField>;  // in order, duplicates kept
using HeaderFields = std::span<const HeaderField>;

// Content-Length or Transfer-Encoding: a header that sets the body's length.
bool isLengthHeader(std::string_view name);

struct HeadForm {
    // nullopt: no Content-Length is added (a tunnel's answer).
    std::optional<std::uint64_t> contentLength;
    std::size_t reserveBody = 0;  // room kept behind the head for a body appended by the caller
    bool close = false;           // the caller's Connection headers give way to "Connection: close"
    bool ownLength = false;       // the caller's length headers are dropped: contentLength is the length
};

std::string answerHead(int status, std::string_view reason, HeaderFields headers, const HeadForm &form);

}  // namespace raven
