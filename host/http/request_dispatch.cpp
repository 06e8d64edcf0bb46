#include "host/http/request_dispatch.h"

#include "common/encoding.h"
#include "common/gbk_text.h"
#include "common/log_text.h"
#include "host/http/exchange.h"
#include "host/http/http_service.h"
#include "host/http/request_protection.h"
#include "host/http/request_route_call.h"
#include "host/http/responses.h"
#include "host/http/secret_fields.h"
#include "host/log/console_log.h"
#include "host/log/host_state.h"
#include "host/metrics/host_figures.h"

namespace raven {
namespace {

bool isRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool debugOn() { return hostState().debugSwitch.load(std::memory_order_relaxed) != 0; }

std::string askFields(ConnId conn, std::string_view ip, const RequestHead &head, std::string_view referer) {
    std::string out;
    out.append("id(").append(std::to_string(conn)).append("),ip(").append(ip).append("),type(");
    out.append(head.method).append("),adress(").append(logValue(head.path)).append("),request line(");
    out.append(logValue(referer));
    return out;
}

// The heartbeat's answer never changes, so it is made once: 200, and "1"
// with its terminating zero.
void answerHeartbeat(Exchange &exchange) {
    static const std::string answer = [] {
        std::string body = gbkToUtf8("1");
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    metrics::serverFigures(exchange.isTls()).count(metrics::Outcome::Heartbeat);
    exchange.answerBytes(answer);
}

}  // namespace

std::string buildHeaderText(const EngineHeaderList &headers) {
    std::size_t size = 0;
    for (const auto &[name, value] : headers) size += name.size() + value.size() + 3;
    std::string text;
    text.reserve(size);
    for (const auto &[name, value] : headers) text.append(name).append(":").append(value).append("\r\n");
    std::string_view rest(text);
    if (rest.starts_with("\r\n")) rest.remove_prefix(2);
    if (rest.ends_with("\r\n")) rest.remove_suffix(2);
    // Parsed heads have no blank lines to take out: the text itself is the answer.
    bool blankLines = false;
    for (std::size_t lf = rest.find('\n'); lf != std::string_view::npos && !blankLines; lf = rest.find('\n', lf + 1))
        blankLines = lf + 1 < rest.size() && isRegexSpace(rest[lf + 1]);
    if (!blankLines) {
        text.resize(static_cast<std::size_t>(rest.data() + rest.size() - text.data()));
        if (rest.data() != text.data()) text.erase(0, 2);
        return text;
    }
    // Take out "\n\s*\r" (greedy): the blank lines between headers. Text
    // between line ends is copied a run at a time.
    std::string out;
    out.reserve(rest.size());
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        out.append(rest.substr(0, lf));
        if (lf == std::string_view::npos) break;
        std::size_t j = lf + 1, lastCr = std::string_view::npos;
        for (; j < rest.size() && isRegexSpace(rest[j]); ++j)
            if (rest[j] == '\r') lastCr = j;
        if (lastCr != std::string_view::npos) {
            rest.remove_prefix(lastCr + 1);
            continue;
        }
        out.push_back('\n');
        rest.remove_prefix(lf + 1);
    }
    return out;
}

bool answerHeartbeatFast(Exchange &exchange) {
    if (debugOn()) return false;
    answerHeartbeat(exchange);
    return true;
}

bool isHeartbeat(const RequestHead &head) { return head.method == "GET" && hostState().isHeartPath(head.path); }

HandleResult handleRequest(Exchange &exchange) {
    SocketEngine &server = exchange.server();
    const RequestHead &head = exchange.head();
    const std::string &ip = exchange.remoteIp();
    const ConnId conn = exchange.id();
    std::string_view body = exchange.body();
    std::string_view referer = head.header("Referer");
    auto category = [&server] { return std::string("server/") + protocolName(&server); };  // for debug lines
    bool isHeartPath = hostState().isHeartPath(head.path);

    if (!isHeartPath) {
        if (!hostProtection().admit(ip)) {
            metrics::serverFigures(server.isTls()).count(metrics::Outcome::Ignored);
            if (debugOn())
                consoleLog(category(),
                           std::string("receive http ask be ignore(out protect)") + kGbkColon +
                               askFields(conn, ip, head, referer) + "),content(" + bodyForLog(body) + ")",
                           "gray", true);
            return HandleResult::Ignored;
        }
    }
    bool isGet = head.method == "GET";
    bool routed = (isGet && !isHeartPath) || head.method == "POST";
    std::string headerText = routed || debugOn() ? buildHeaderText(head.headers) : std::string();
    if (debugOn())
        consoleLog(category(),
                   std::string("receive http ask") + kGbkColon + askFields(conn, ip, head, referer) + "),headers(" +
                       capLogText(headerText) + "),content(" + bodyForLog(body) + ").",
                   "", true);

    if (isGet && isHeartPath) {
        if (debugOn())
            consoleLog(category(),
                       std::string("receive http heart pack ask") + kGbkColon + askFields(conn, ip, head, referer) +
                           "),content(" + bodyForLog(body) + ")",
                       "green", true);
        answerHeartbeat(exchange);
    } else if (routed) {
        exchange.publish();  // from here on plug-ins may answer it by its id
        RoutedRequest request;
        request.isHttps = server.isTls();
        request.connId = conn;
        request.ip = ip;
        request.method = head.method;
        request.path = head.path;
        request.referer = referer;
        request.headers = headerText;
        request.body = body;
        if (callRequestRoute(request) > 0) return HandleResult::HandedToPlugin;
    }
    return HandleResult::Handled;
}

}  // namespace raven
