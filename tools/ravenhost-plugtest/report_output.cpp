/*
 * Renders a plugtest Report as a text report for a terminal or as one JSON object. Texts from the
 * plug-in go through gbkToUtf8Text and then terminalText (text) or jsonBytes (JSON); answer bodies
 * are not converted. utf8Sequence is the single UTF-8 check behind isUtf8 and terminalText, and so
 * behind the JSON choice between a body string and base64. Console lines carry a step number: 0 is
 * shown before the first step, 1 to n after each step, and n + 1 after "end".
 */
#include "tools/ravenhost-plugtest/report_output.h"

#include "common/encoding.h"

#include <cstdio>

namespace ravenhost::plugtest {
namespace {

// Length of the valid UTF-8 sequence at i, 0 when there is none.
std::size_t utf8Sequence(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    // C0, C1 and F5 to FF never start a sequence. For example, C3 A9 gives 2 and E2 82 AC gives 3.
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // A sequence cut short by the end of the string counts as invalid.
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // past U+10FFFF
    return n;
}

bool isUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8Sequence(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string hexByte(unsigned char c) {
    char out[5];
    // Five bytes: the backslash, 'x', two hex digits and the terminator.
    std::snprintf(out, sizeof out, "\\x%02X", c);
    return out;
}

// Plug-in text is GBK: it is converted to UTF-8 first, then made safe for one terminal line.
std::string shown(std::string_view gbk) { return terminalText(raven::gbkToUtf8Text(gbk)); }

std::string base64(std::string_view bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes. For example, 4 bytes give 8
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        // A final group of one byte ends in "==" and a group of two in "=". For example, "M"
        // encodes as "TQ==".
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

// A JSON string of UTF-8 text (no byte of it invalid: the callers see to that).
std::string jsonString(std::string_view utf8) {
    std::string out = "\"";
    for (char ch : utf8) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04X", c);
            out += code;
        } else out += ch;
    }
    return out + "\"";
}

// Bytes as given when they are UTF-8, else shown as terminalText does.
std::string jsonBytes(std::string_view bytes) { return jsonString(isUtf8(bytes) ? bytes : terminalText(bytes)); }

std::string jsonText(std::string_view gbk) { return jsonBytes(raven::gbkToUtf8Text(gbk)); }

std::string expectation(const Request &r) {
    if (!r.expectStatus) return "any answer";
    // An expected status of 0 is the marker for "expect none": the request should get no answer.
    return *r.expectStatus == 0 ? "no answer" : "status " + std::to_string(*r.expectStatus);
}

// Lists only the console lines recorded under this step number, in the order they were kept.
void consoleLines(std::string &out, const Report &report, int step) {
    for (const ConsoleLine &line : report.console) {
        if (line.step != step) continue;
        // A line with no colour is shown as white.
        out += "    [" + shown(line.category) + "] " + shown(line.content) + "  (" +
               (line.colour.empty() ? std::string("white") : shown(line.colour)) + (line.debugOnly ? ", debug only" : "") +
               ")\n";
    }
}

void answerLines(std::string &out, const Answer &a) {
    out += "    " + std::string(a.file ? "file answer " : "answer ") + std::to_string(a.status) + " \"" + shown(a.reason) +
           "\"" + (a.https ? " on HTTPS" : "") + "\n";
    if (!a.headers.empty()) out += "    headers: " + shown(a.headers) + "\n";
    if (a.file)
        out += "    file: " + shown(a.filePath) + "\n";
    else
        out += "    body, " + std::to_string(a.bodySize) + " bytes" +
               (a.body.size() < a.bodySize ? " (first " + std::to_string(a.body.size()) + " shown)" : std::string()) +
               ": " + terminalText(a.body) + "\n";
}

}  // namespace

std::string terminalText(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t n = utf8Sequence(bytes, i);
        // A C1 control (C2 80 to C2 9F) is valid UTF-8 but escaped anyway. C2 85 becomes \xC2
        // here, and the lone 85 that follows is invalid, so it becomes \x85.
        bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) < 0xA0;
        if (n == 0 || c1) {
            out += hexByte(c);
            ++i;
        } else if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (c == '\r' || c == '\n') {
            out += c == '\r' ? "\\r" : "\\n";
            ++i;
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out += hexByte(c);
            ++i;
        } else {
            // A valid multi-byte sequence is copied whole and skipped by its length.
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string textReport(std::string_view plugin, const std::vector<Step> &steps, const Report &report) {
    std::string out = "plug-in " + terminalText(plugin) + "\n";
    // A plug-in that does not load gives just this line and FAIL; no step is shown.
    if (!report.loaded) return out + "  does not load: " + terminalText(report.loadError) + "\nFAIL\n";
    out += "  auth url \"" + shown(report.authUrl) + "\"\n";
    consoleLines(out, report, 0);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        int number = static_cast<int>(i) + 1;
        const Step &step = steps[i];
        if (step.kind == Step::Kind::Order) {
            out += std::to_string(number) + " order \"" + terminalText(step.line) + "\"\n";
        } else {
            out += std::to_string(number) + " " + step.request.method + " " + terminalText(step.request.path) +
                   (step.request.https ? " (HTTPS)" : "") + "\n";
            // Each step scans all request results, so every result recorded for this step number
            // is listed under it.
            for (const RequestResult &r : report.requests) {
                if (r.step != number) continue;
                out += "    id " + std::to_string(r.connId) + ", " + std::to_string(r.calls) + " call(s): " +
                       std::string(outcomeName(r.outcome)) + "; expected " + expectation(r.request) +
                       (r.passed ? ": ok\n" : ": NOT MET\n");
                if (r.answer) answerLines(out, *r.answer);
            }
        }
        consoleLines(out, report, number);
    }
    out += "end\n";
    consoleLines(out, report, static_cast<int>(steps.size()) + 1);
    // Console lines beyond what the report kept are only counted.
    if (report.consoleDropped) out += "  (" + std::to_string(report.consoleDropped) + " console lines not kept)\n";
    for (const Breach &b : report.breaches)
        out += "BREACH " + std::string(breachName(b.kind)) + ": " + shown(b.detail) + "\n";
    return out + (report.passed() ? "PASS\n" : "FAIL\n");
}

std::string jsonReport(std::string_view plugin, const Report &report) {
    std::string out = "{\"plugin\":" + jsonBytes(plugin) +
                      ",\"loaded\":" + (report.loaded ? "true" : "false") + ",\"loadError\":" +
                      jsonBytes(report.loadError) + ",\"authUrl\":" + jsonText(report.authUrl) +
                      ",\"passed\":" + (report.passed() ? "true" : "false") + ",\"requests\":[";
    for (std::size_t i = 0; i < report.requests.size(); ++i) {
        const RequestResult &r = report.requests[i];
        // The method is always GET or POST (StepReader allows nothing else), so it goes straight
        // to jsonString. The path may hold any bytes, so it goes through jsonBytes.
        out += std::string(i ? "," : "") + "{\"step\":" + std::to_string(r.step) + ",\"method\":" +
               jsonString(r.request.method) + ",\"path\":" + jsonBytes(r.request.path) +
               ",\"https\":" + (r.request.https ? "true" : "false") + ",\"connId\":" + std::to_string(r.connId) +
               ",\"calls\":" + std::to_string(r.calls) + ",\"outcome\":" + jsonString(outcomeName(r.outcome)) +
               ",\"expect\":" +
               (!r.request.expectStatus ? std::string("null")
                : *r.request.expectStatus == 0 ? std::string("\"none\"")
                                               : std::to_string(*r.request.expectStatus)) +
               ",\"passed\":" + (r.passed ? "true" : "false") + ",\"answer\":";
        // The request object is closed here, with a null answer.
        if (!r.answer) {
            out += "null}";
            continue;
        }
        const Answer &a = *r.answer;
        out += std::string("{\"kind\":") + (a.file ? "\"file\"" : "\"response\"") + ",\"https\":" +
               (a.https ? "true" : "false") + ",\"status\":" + std::to_string(a.status) + ",\"reason\":" +
               jsonText(a.reason) + ",\"headers\":" + jsonText(a.headers);
        if (a.file)
            out += ",\"file\":" + jsonText(a.filePath);
        else
            out += ",\"bodyBytes\":" + std::to_string(a.bodySize) + ",\"bodyKept\":" + std::to_string(a.body.size()) +
                   (isUtf8(a.body) ? ",\"body\":" + jsonString(a.body) : ",\"bodyBase64\":\"" + base64(a.body) + "\"");
        out += "}}";
    }
    out += "],\"console\":[";
    for (std::size_t i = 0; i < report.console.size(); ++i) {
        const ConsoleLine &l = report.console[i];
        out += std::string(i ? "," : "") + "{\"step\":" + std::to_string(l.step) + ",\"category\":" +
               jsonText(l.category) + ",\"content\":" + jsonText(l.content) + ",\"colour\":" + jsonText(l.colour) +
               ",\"debugOnly\":" + (l.debugOnly ? "true" : "false") + "}";
    }
    out += "],\"consoleDropped\":" + std::to_string(report.consoleDropped) + ",\"breaches\":[";
    for (std::size_t i = 0; i < report.breaches.size(); ++i) {
        const Breach &b = report.breaches[i];
        out += std::string(i ? "," : "") + "{\"kind\":" + jsonString(breachName(b.kind)) + ",\"connId\":" +
               std::to_string(b.connId) + ",\"detail\":" + jsonText(b.detail) + "}";
    }
    // The object ends with a newline so the output is one complete line.
    return out + "]}\n";
}

}  // namespace ravenhost::plugtest
