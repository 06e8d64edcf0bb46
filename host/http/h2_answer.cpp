/*
 * Reads an HTTP/1.x answer head back out of its bytes. It checks the status line, takes the
 * three-digit status, and keeps each header line as a lower-cased name with a trimmed value,
 * skipping lines with no name and the connection-only fields. bodyAt marks where the body begins.
 */
#include "host/http/h2_answer.h"

#include <array>

namespace raven::engine {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool isConnectionField(std::string_view name) {
    static constexpr std::array<std::string_view, 6> kFields{"connection", "keep-alive", "proxy-connection",
                                                             "transfer-encoding", "upgrade", "te"};
    for (std::string_view f : kFields)
        if (name == f) return true;
    return false;
}

bool readHttp1Answer(std::string_view bytes, H2AnswerHead &head) {
    std::size_t end = bytes.find("\r\n\r\n");
    // Needs a blank line ending the head and at least "HTTP/1.x NNN": for "HTTP/1.1 200 OK" the
    // status digits sit at offsets 9 to 11.
    if (end == std::string_view::npos || bytes.size() < 12 || bytes.substr(0, 7) != "HTTP/1." || bytes[8] != ' ')
        return false;
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9') return false;
        status = status * 10 + (bytes[i] - '0');
    }
    head.status = status;
    head.fields.clear();
    head.bodyAt = end + 4;
    // Begins after the status line and stops once the last header line's CRLF (ending at end + 2)
    // is passed. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", end is 21, one line "A: b" is read and
    // bodyAt is 25.
    std::size_t at = bytes.find("\r\n") + 2;
    while (at < end + 2) {
        std::size_t lineEnd = bytes.find("\r\n", at);
        std::string_view line = bytes.substr(at, lineEnd - at);
        at = lineEnd + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        std::string name(line.substr(0, colon));
        for (char &c : name) c = lower(c);
        if (isConnectionField(name)) continue;
        head.fields.emplace_back(std::move(name), std::string(trimmed(line.substr(colon + 1))));
    }
    return true;
}

}  // namespace raven::engine
