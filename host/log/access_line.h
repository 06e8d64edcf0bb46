// One line of the access log in the combined format, then the request's
// duration in seconds:
//   ip - - [14/Dec/2026:11:12:51 +0000] "GET /a HTTP/1.1" 200 2 "ref" "agent" 0.004
// A request that got no answer (left unanswered, its connection gone, or
// ignored by protection) shows status 0 and 0 bytes. Pure: no I/O, no lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace raven {

// What the request path hands over: copies, owned by the record.
struct AccessRecord {
    std::string remoteIp;
    std::string method;
    std::string target;
    int version = 11;  // 11: HTTP/1.1, 10: HTTP/1.0
    std::string referer;
    std::string userAgent;
    int status = 0;                 // 0: no answer
    std::uint64_t bodyBytes = 0;    // answer body bytes queued
    std::time_t endedAt = 0;        // wall clock, seconds
    std::int64_t durationMicros = 0;  // request complete to its end

    // Bytes the record holds, for the queue's bound.
    std::size_t size() const;
};

// Appends text as nginx escapes log variables: '"', '\\', bytes below 0x20
// and from 0x7f up as \xHH (upper-case hex); everything else as is. A field
// so escaped holds no quote, no line end and no control byte.
void appendEscaped(std::string &out, std::string_view text);

// Appends the record's line with its "\n". Local time from the C library.
void appendAccessLine(std::string &out, const AccessRecord &record);

}  // namespace raven
