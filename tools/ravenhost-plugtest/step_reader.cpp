/*
 * Builds the list of plugtest steps from command-line words and from case files, checking each
 * piece as it arrives. request and order append a step through add, which enforces kMaxSteps.
 * attribute changes the latest step and needs that step to be a request, so attributes must follow
 * their GET or POST. readCaseText splits a file into lines and sends each, by its first word, to
 * the same three methods, so both sources get the same checks. Every method returns an empty
 * string on success and a message otherwise.
 */
#include "tools/ravenhost-plugtest/step_reader.h"

#include <algorithm>
#include <charconv>

namespace ravenhost::plugtest {
namespace {

bool hasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        // A tab is the only C0 byte allowed; DEL counts as control.
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

std::string checkText(std::string_view what, std::string_view text) {
    // The length is checked before the bytes are scanned, so an oversized text is never scanned.
    if (text.size() > kMaxTextBytes) return std::string(what) + " longer than " + std::to_string(kMaxTextBytes) + " bytes";
    if (hasControl(text)) return std::string(what) + " with a control byte";
    return {};
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Decodes the body escapes. For example, a\x41\n becomes the three bytes 'a', 'A' and a line feed.
// It returns false on a trailing backslash, an unknown escape or fewer than two hex digits, and
// out may then hold part of the result.
bool unescapeBytes(std::string_view text, std::string &out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
        case '\\': out += '\\'; break;
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case 'x': {
            int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
            int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0) return false;
            out += static_cast<char>(high * 16 + low);
            // This moves i to the low digit; the loop's ++i then steps past it.
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

std::string StepReader::add(Step step) {
    if (steps_.size() >= kMaxSteps) return "more than " + std::to_string(kMaxSteps) + " steps";
    steps_.push_back(std::move(step));
    return {};
}

std::string StepReader::request(std::string_view method, std::string_view path) {
    // The refused method is quoted, cut to 16 bytes.
    if (method != "GET" && method != "POST") return "the host routes only GET and POST, not \"" + std::string(method.substr(0, 16)) + "\"";
    if (std::string why = checkText("a path", path); !why.empty()) return why;
    // For example, "/" and "/a/b" pass, while "a", "/a b" and "/a?x=1" are refused.
    if (path.empty() || path.front() != '/' || path.find_first_of(" ?") != std::string_view::npos)
        return "a path starts with '/' and holds no blank and no query";
    Step step;
    step.request.method = std::string(method);
    step.request.path = std::string(path);
    return add(std::move(step));
}

std::string StepReader::order(std::string_view line) {
    if (std::string why = checkText("a console line", line); !why.empty()) return why;
    Step step;
    step.kind = Step::Kind::Order;
    step.line = std::string(line);
    return add(std::move(step));
}

std::string StepReader::attribute(std::string_view key, std::string_view value) {
    if (steps_.empty() || steps_.back().kind != Step::Kind::Request) return "\"" + std::string(key.substr(0, 16)) + "\" before any request";
    Request &r = steps_.back().request;
    if (key == "header") {
        if (std::string why = checkText("a header", value); !why.empty()) return why;
        if (value.find(':') == std::string_view::npos) return "a header is Name:value";
        // The 2 is the CRLF that joins this header to the ones before it.
        if (r.headers.size() + value.size() + 2 > kMaxBodyBytes) return "too many headers";
        if (!r.headers.empty()) r.headers += "\r\n";
        r.headers += value;
    } else if (key == "body") {
        // An escaped byte takes at most four characters (\xHH), so text over four times the bound
        // cannot decode within it. Text that long is refused before decoding.
        if (value.size() > 4 * kMaxBodyBytes || !unescapeBytes(value, r.body))
            return "a body's escapes are \\\\ \\r \\n \\t \\0 and \\xHH";
        // The decoded size is checked too. A later body replaces an earlier one, because
        // unescapeBytes clears out first.
        if (r.body.size() > kMaxBodyBytes) return "a body longer than " + std::to_string(kMaxBodyBytes) + " bytes";
    } else if (key == "https") {
        if (!value.empty()) return "https takes no value";
        r.https = true;
    } else if (key == "ip") {
        if (std::string why = checkText("an address", value); !why.empty()) return why;
        if (value.empty()) return "an empty address";
        r.clientAddress = std::string(value);
    } else if (key == "expect") {
        if (value == "none") {
            // 0 is the marker for expecting no answer at all.
            r.expectStatus = 0;
            return {};
        }
        int status = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), status);
        // Only the whole text counts, and only three-digit statuses are taken.
        if (ec != std::errc() || end != value.data() + value.size() || status < 100 || status > 999)
            return "expect takes a status from 100 to 999, or none";
        r.expectStatus = status;
    } else {
        return "no attribute \"" + std::string(key.substr(0, 16)) + "\"";
    }
    return {};
}

std::string readCaseText(std::string_view text, StepReader &reader) {
    if (text.size() > kMaxCaseFileBytes) return "line 1: the file is longer than " + std::to_string(kMaxCaseFileBytes) + " bytes";
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Moving start past the newline also lets a last line without a newline end the loop.
        start = end + 1;
        ++number;
        // CRLF line ends are accepted.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        // Blank lines and lines starting with '#' after leading blanks are skipped, but they still
        // count for the line numbers.
        if (line.empty() || line.front() == '#') continue;
        std::size_t blank = line.find(' ');
        std::string_view word = line.substr(0, blank);
        // Only the first space splits the line. So "expect 404" gives ("expect", "404"), "header
        // X: y" keeps "X: y" as the value, and a bare "https" gets an empty value.
        std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        std::string why;
        if (word == "GET" || word == "POST")
            why = reader.request(word, rest);
        else if (word == "order")
            why = reader.order(rest);
        else
            why = reader.attribute(word, rest);
        // number counts every line read so far, so the message points at the right line of the
        // file.
        if (!why.empty()) return "line " + std::to_string(number) + ": " + why;
    }
    return {};
}

}  // namespace ravenhost::plugtest
