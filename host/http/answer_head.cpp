#include "host/http/answer_head.h"

namespace raven {
namespace {

void appendNumber(std::string &out, std::uint64_t n) {
    char digits[24];
    char *end = digits + sizeof digits, *p = end;
    do *--p = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);
    out.append(p, end);
}

}  // namespace

bool isLengthHeader(std::string_view name) {
    return equalsNoCase(name, "Content-Length") || equalsNoCase(name, "Transfer-Encoding");
}

std::string answerHead(int status, std::string_view reason, const EngineHeaderList &headers,
                       std::optional<std::uint64_t> contentLength, std::size_t reserveBody) {
    std::string out;
    std::size_t size = 48 + reason.size() + reserveBody;
    for (const auto &[name, value] : headers) size += name.size() + value.size() + 4;
    out.reserve(size);
    out.append("HTTP/1.1 ");
    appendNumber(out, static_cast<std::uint64_t>(status < 0 ? 0 : status));
    out.append(" ").append(reason).append("\r\n");
    bool hasLength = false;
    for (const auto &[name, value] : headers) {
        if (isLengthHeader(name)) hasLength = true;
        out.append(name).append(": ").append(value).append("\r\n");
    }
    bool bodyless = status < 200 || status == 204 || status == 304;
    if (!hasLength && !bodyless && contentLength) {
        out.append("Content-Length: ");
        appendNumber(out, *contentLength);
        out.append("\r\n");
    }
    out.append("\r\n");
    return out;
}

}  // namespace raven
