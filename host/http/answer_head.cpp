/*
 * Builds an HTTP/1.1 answer head in a string sized up front for its longest form, writes it
 * through a raw pointer, then trims the string to what was written.
 */
#include "host/http/answer_head.h"

#include <cstring>

namespace raven {
namespace {

char *put(char *at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

// Writes the digits backwards from the end, so 204 gives '4', '0', '2', read forwards as "204";
// the do-while still writes "0" for zero.
char *putNumber(char *at, std::uint64_t n) {
    char digits[24];
    char *end = digits + sizeof digits, *p = end;
    do *--p = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);
    return put(at, std::string_view(p, static_cast<std::size_t>(end - p)));
}

}  // namespace

bool isLengthHeader(std::string_view name) {
    return equalsNoCase(name, "Content-Length") || equalsNoCase(name, "Transfer-Encoding");
}

std::string answerHead(int status, std::string_view reason, HeaderFields headers, const HeadForm &form) {
    // Room for the status line, "Connection: close", a Content-Length and the blank line.
    std::size_t most = 96 + reason.size();
    // Each header adds ": " and "\r\n", four bytes; the fixed 96 bytes cover the status line,
    // Connection, Content-Length and blank line.
    for (const HeaderField &h : headers) most += h.name.size() + h.value.size() + 4;
    std::string out;
    out.reserve(most + form.reserveBody);
    out.resize(most);
    char *at = put(out.data(), "HTTP/1.1 ");
    at = putNumber(at, static_cast<std::uint64_t>(status < 0 ? 0 : status));
    *at++ = ' ';
    at = put(at, reason);
    at = put(at, "\r\n");
    bool hasLength = false;
    for (const HeaderField &h : headers) {
        if (form.close && equalsNoCase(h.name, "Connection")) continue;
        if (isLengthHeader(h.name)) {
            // With ownLength, hasLength stays false, so contentLength sets the length.
            if (form.ownLength) continue;
            hasLength = true;
        }
        at = put(put(put(put(at, h.name), ": "), h.value), "\r\n");
    }
    if (form.close) at = put(at, "Connection: close\r\n");
    // Statuses below 200, and 204 and 304, carry no body, so they get no Content-Length.
    bool bodyless = status < 200 || status == 204 || status == 304;
    if (!hasLength && !bodyless && form.contentLength) {
        at = put(at, "Content-Length: ");
        at = putNumber(at, *form.contentLength);
        at = put(at, "\r\n");
    }
    at = put(at, "\r\n");
    out.resize(static_cast<std::size_t>(at - out.data()));
    return out;
}

}  // namespace raven
