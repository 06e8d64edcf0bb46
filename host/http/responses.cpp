/*
 * Turns a plug-in's answer for a connection id into a call on that request's exchange. Each send
 * looks the exchange up by id and refuses, with a logged line, when there is none or it belongs to
 * the other server. It then filters the headers, picks the reason phrase, and maps the exchange's
 * outcome to a bool, logging why a refused answer was refused. The header filter copies only when
 * a field must be dropped, into a list the caller holds for the length of the answer call.
 */
#include "host/http/responses.h"

#include "common/gbk_text.h"
#include "host/http/exchange.h"
#include "host/log/console_log.h"

#include <algorithm>
#include <array>
#include <memory>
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

std::string category(bool isHttps) { return isHttps ? "server/https" : "server/http"; }

constexpr std::string_view kNotWaiting = "no request waits under this id.";

// Logs why an answer for connId was refused, under that server's category: for connId 42 the text
// is "answer refused", the colon, "id(42)," and then the reason.
void refusalLine(bool isHttps, std::intptr_t connId, std::string_view why) {
    consoleLog(category(isHttps),
               std::string("answer refused") + kGbkColon + "id(" + std::to_string(connId) + ")," + std::string(why),
               "red", true);
}

// The exchange a plug-in's answer is for, or nullptr with the reason logged.
ExchangeHandle exchangeFor(bool isHttps, std::intptr_t connId) {
    // The id alone is not enough: an exchange found under it on the TLS server is refused for a
    // plain-HTTP answer, and the other way round, with the same line as a missing one.
    ExchangeHandle exchange = findExchange(connId);
    if (!exchange || exchange->isTls() != isHttps) {
        refusalLine(isHttps, connId, kNotWaiting);
        return {};
    }
    return exchange;
}

bool accepted(bool isHttps, std::intptr_t connId, Exchange::Outcome outcome) {
    // NotWaiting, and any value outside the three, falls through to the shared refusal after the
    // switch.
    switch (outcome) {
    case Exchange::Outcome::Queued:
        return true;
    case Exchange::Outcome::AnsweredAlready:
        refusalLine(isHttps, connId, "the request has its answer already.");
        return false;
    case Exchange::Outcome::NotWaiting:
        break;
    }
    refusalLine(isHttps, connId, kNotWaiting);
    return false;
}

// A plain loop: find_first_of looks each byte up in the set with a call of its own.
bool splitsAnswer(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The headers as they may go out: a field that would break the answer's
// framing is left out, with a debug-only line. Copied only when one is.
HeaderFields sendable(bool isHttps, std::intptr_t connId, HeaderFields headers, HeaderList &kept) {
    auto breaks = [](const HeaderField &h) { return splitsAnswer(h.name) || splitsAnswer(h.value); };
    // The usual case: no field breaks, so the caller's headers go on as given and kept stays
    // empty.
    if (std::none_of(headers.begin(), headers.end(), breaks)) return headers;
    // Otherwise each good field is copied into kept in order, and each bad one is dropped with a
    // log line of its own; the result is built from kept, which the caller holds for the answer
    // call.
    for (const HeaderField &h : headers) {
        if (!breaks(h)) {
            kept.push_back(h);
            continue;
        }
        consoleLog(category(isHttps),
                   std::string("header refused") + kGbkColon + "id(" + std::to_string(connId) +
                       "),a line break or zero byte in the header.",
                   "red", true);
    }
    return kept;
}

std::string_view reasonOf(int status, std::optional<std::string_view> reason) {
    // A reason the plug-in gave, even an empty one, is sent as given; only a missing one falls
    // back to the table.
    return reason ? *reason : statusReason(status);
}

}  // namespace

std::string_view statusReason(int status) {
    // The code is cut to 16 bits first: 65736 becomes 200 and gives "OK", while -1 becomes 65535,
    // which no entry has, so "***".
    auto code = static_cast<std::uint16_t>(status);
    for (const ReasonEntry &e : kReasons)
        if (e.code == code) return e.reason;
    return "***";
}

bool sendAnswer(bool isHttps, std::intptr_t connId, int status, std::optional<std::string_view> reason,
                HeaderFields headers, std::string_view body) {
    auto exchange = exchangeFor(isHttps, connId);
    if (!exchange) return false;
    // Declared here so the filtered headers stay alive while answer reads them.
    HeaderList kept;
    return accepted(isHttps, connId,
                    exchange->answer(status, reasonOf(status, reason), sendable(isHttps, connId, headers, kept), body));
}

bool sendFileAnswer(bool isHttps, std::intptr_t connId, const std::string &filePath, int status,
                    std::optional<std::string_view> reason, HeaderFields headers) {
    auto exchange = exchangeFor(isHttps, connId);
    if (!exchange) return false;
    bool found = false;
    HeaderList kept;
    auto outcome = exchange->answerFile(status, reasonOf(status, reason), sendable(isHttps, connId, headers, kept),
                                        filePath, found);
    // False also when the answer was queued but answerFile left found false.
    return accepted(isHttps, connId, outcome) && found;
}

}  // namespace raven
