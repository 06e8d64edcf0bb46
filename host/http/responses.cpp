#include "host/http/responses.h"

#include "host/http/http_service.h"

#include <array>
#include <fstream>
#include <utility>

namespace raven {
namespace {

struct ReasonEntry {
    int code;
    std::string_view reason;
};

constexpr std::array<ReasonEntry, 64> kReasons{{
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"},
    {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
    {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
    {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
    {302, "Move temporarily"}, {303, "See Other"}, {304, "Not Modified"},
    {305, "Use Proxy"}, {306, "Switch Proxy"}, {307, "Temporary Redirect"},
    {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
    {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
    {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
    {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"},
    {423, "Locked"}, {424, "Failed Dependency"}, {425, "Unordered Collection"},
    {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {449, "Retry With"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {509, "Bandwidth Limit Exceeded"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    {600, "Unparseable Response Headers"},
}};

// Files from this size on are streamed in pieces of this size.
constexpr std::uint64_t kStreamPiece = 4194304;

SocketEngine *serverFor(bool isHttps) {
    HttpService &service = httpService();
    return isHttps ? service.httpsServer.get() : service.httpServer.get();
}

EngineHeaderList engineHeaders(const HeaderList &headers) {
    EngineHeaderList out;
    out.reserve(headers.size() + 1);
    for (const HeaderField &h : headers) out.emplace_back(h.name, h.value);
    return out;
}

EngineHeaderList engineHeaders(HeaderList &&headers) {
    EngineHeaderList out;
    out.reserve(headers.size() + 1);
    for (HeaderField &h : headers) out.emplace_back(std::move(h.name), std::move(h.value));
    return out;
}

std::string_view reasonOf(int status, std::optional<std::string_view> reason) {
    return reason ? *reason : statusReason(status);
}

}  // namespace

std::string_view statusReason(int status) {
    auto code = static_cast<std::uint16_t>(status);
    for (const ReasonEntry &e : kReasons)
        if (e.code == code) return e.reason;
    return "***";
}

bool sendAnswer(bool isHttps, std::intptr_t connId, int status, std::optional<std::string_view> reason,
                HeaderList headers, std::string_view body) {
    SocketEngine *server = serverFor(isHttps);
    return server &&
           server->sendResponse(connId, status, reasonOf(status, reason), engineHeaders(std::move(headers)), body);
}

bool sendLocalFile(bool isHttps, std::intptr_t connId, const std::string &filePath, int status,
                   std::optional<std::string_view> reason, const HeaderList &headers) {
    SocketEngine *server = serverFor(isHttps);
    return server && server->sendLocalFile(connId, filePath, status, reasonOf(status, reason), engineHeaders(headers));
}

bool sendFileAnswer(bool isHttps, std::intptr_t connId, const std::string &filePath, int status,
                    std::optional<std::string_view> reason, const HeaderList &headers) {
    SocketEngine *server = serverFor(isHttps);
    if (!server) return false;
    std::ifstream file(filePath, std::ios::binary | std::ios::ate);
    if (!file) {
        sendAnswer(isHttps, connId, 404, "Not Found", headers, {});
        return false;
    }
    auto size = static_cast<std::uint64_t>(file.tellg());
    file.seekg(0);
    EngineHeaderList withLength = engineHeaders(headers);
    withLength.emplace_back("Content-Length", std::to_string(size));
    std::string_view why = reasonOf(status, reason);
    if (size < kStreamPiece) {
        file.close();
        return server->sendLocalFile(connId, filePath, status, why, withLength);
    }
    if (!server->sendResponse(connId, status, why, withLength, {})) return false;
    // One piece on the wire while at most one more waits: about 8 MiB pending.
    for (;;) {
        std::string piece(kStreamPiece, '\0');
        file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        auto got = static_cast<std::size_t>(file.gcount());
        if (got == 0) break;
        piece.resize(got);
        if (!server->send(connId, std::move(piece))) return false;
        if (!server->waitPendingBelow(connId, kStreamPiece)) return false;
    }
    return server->waitPendingBelow(connId, 0);
}

}  // namespace raven
