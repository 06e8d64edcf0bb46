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

#include <algorithm>
#include <cctype>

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
    metrics::serverFigures(exchange.isTls()).count(metrics::Outcome::Heartbeat, exchange.protocol());
    exchange.answerBytes(answer);
}

// Credentials a debug line never shows.
bool isSecretHeader(std::string_view name) {
    auto is = [&](std::string_view secret) {
        return name.size() == secret.size() && std::equal(name.begin(), name.end(), secret.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == b;
               });
    };
    return is("authorization") || is("proxy-authorization") || is("cookie");
}

}  // namespace

std::string headersForLog(const EngineHeaderList &headers) {
    EngineHeaderList shown = headers;
    for (auto &[name, value] : shown)
        if (isSecretHeader(name) && !value.empty()) value = "******";
    return logValue(buildHeaderText(shown));
}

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

namespace {

// One request as its steps see it: read once from the exchange, and what an
// earlier step leaves for a later one.
struct Ask {
    explicit Ask(Exchange &e)
        : exchange(e),
          server(e.server()),
          head(e.head()),
          ip(e.remoteIp()),
          conn(e.id()),
          body(e.body()),
          referer(head.header("Referer")),
          isHeartPath(hostState().isHeartPath(head.path)),
          isGet(head.method == "GET"),
          routed((isGet && !isHeartPath) || head.method == "POST") {}

    Exchange &exchange;
    SocketEngine &server;
    const RequestHead &head;
    const std::string &ip;
    const ConnId conn;
    const std::string_view body;
    const std::string_view referer;
    const bool isHeartPath;
    const bool isGet;
    const bool routed;  // a GET off the heartbeat path, or a POST
    std::string headerText;  // built when routed
    HandleResult result = HandleResult::Handled;
};

std::string category(const Ask &ask) { return std::string("server/") + protocolName(&ask.server); }

enum class Next { Continue, Stop };

// Past the per-address limit: no answer, and the request is not recorded.
// The heartbeat path is never held back.
Next protectionStep(Ask &ask) {
    if (ask.isHeartPath || hostProtection().admit(ask.ip)) return Next::Continue;
    metrics::serverFigures(ask.server.isTls()).count(metrics::Outcome::Ignored, ask.exchange.protocol());
    if (debugOn())
        consoleLog(category(ask),
                   std::string("receive http ask be ignore(out protect)") + kGbkColon +
                       askFields(ask.conn, ask.ip, ask.head, ask.referer) + "),content(" + bodyForLog(ask.body) + ")",
                   "gray", true);
    ask.result = HandleResult::Ignored;
    return Next::Stop;
}

// The headers as plug-ins get them, only when they will.
Next headerTextStep(Ask &ask) {
    if (ask.routed) ask.headerText = buildHeaderText(ask.head.headers);
    return Next::Continue;
}

// The debug "receive http ask" line.
Next consoleLineStep(Ask &ask) {
    if (debugOn())
        consoleLog(category(ask),
                   std::string("receive http ask") + kGbkColon + askFields(ask.conn, ask.ip, ask.head, ask.referer) +
                       "),headers(" + headersForLog(ask.head.headers) + "),content(" + bodyForLog(ask.body) + ").",
                   "", true);
    return Next::Continue;
}

// A GET of the heartbeat path is answered here and goes no further.
Next heartbeatStep(Ask &ask) {
    if (!(ask.isGet && ask.isHeartPath)) return Next::Continue;
    if (debugOn())
        consoleLog(category(ask),
                   std::string("receive http heart pack ask") + kGbkColon +
                       askFields(ask.conn, ask.ip, ask.head, ask.referer) + "),content(" + bodyForLog(ask.body) + ")",
                   "green", true);
    answerHeartbeat(ask.exchange);
    return Next::Stop;
}

// GET and POST go to the plug-ins whose fragments the path holds.
Next handOverStep(Ask &ask) {
    if (!ask.routed) return Next::Stop;
    ask.exchange.publish();  // from here on plug-ins may answer it by its id
    RoutedRequest request;
    request.isHttps = ask.server.isTls();
    request.connId = ask.conn;
    request.ip = ask.ip;
    request.method = ask.head.method;
    request.path = ask.head.path;
    request.referer = ask.referer;
    request.headers = ask.headerText;
    request.body = ask.body;
    if (callRequestRoute(request) > 0) ask.result = HandleResult::HandedToPlugin;
    return Next::Stop;
}

struct Step {
    std::string_view name;
    Next (*run)(Ask &);
};

// A request's steps, in order: the first that stops ends it with ask.result
// (Handled unless the step set another).
constexpr Step kSteps[] = {
    {"protection", protectionStep},
    {"header text", headerTextStep},
    {"console line", consoleLineStep},
    {"heartbeat", heartbeatStep},
    {"hand-over", handOverStep},
};

}  // namespace

HandleResult handleRequest(Exchange &exchange) {
    Ask ask(exchange);
    for (const Step &step : kSteps)
        if (step.run(ask) == Next::Stop) break;
    return ask.result;
}

}  // namespace raven
