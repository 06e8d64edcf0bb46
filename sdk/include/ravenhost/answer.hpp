// ravenhost::Answer: the answer to one request, built up before it is sent
// through a Responder: status, reason, headers, and either body bytes or a
// file. A plain value: build it on any thread, copy or move it freely.
#ifndef RAVENHOST_ANSWER_HPP
#define RAVENHOST_ANSWER_HPP

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ravenhost {

// The usual reason phrase of a status; empty for one not listed.
inline std::string_view reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return {};
    }
}

class Answer {
public:
    // reason: the status's usual phrase when not given.
    explicit Answer(int status = 200) : status_(status), reason_(reasonPhrase(status)) {}
    Answer(int status, std::string reason) : status_(status), reason_(std::move(reason)) {}

    // Adds a header, in order, duplicates kept. The name is a token (no
    // blank, ':' or control byte), the value holds no control byte but tab:
    // anything else would split or end the header text on its way to the
    // host, so it throws std::invalid_argument (caught at the plug-in's edge
    // like any exception).
    Answer &header(std::string_view name, std::string_view value) {
        if (name.empty()) throw std::invalid_argument("empty header name");
        for (char c : name)
            if (c == ':' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
                throw std::invalid_argument("header name with a blank, ':' or control byte");
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
                throw std::invalid_argument("header value with a line break, zero or control byte");
        if (!headers_.empty()) headers_ += "\r\n";
        headers_.append(name).append(":").append(value);  // the host writes ": " itself
        return *this;
    }
    // Body bytes (zero bytes kept); drops a file given before.
    Answer &body(std::string bytes) {
        body_ = std::move(bytes);
        file_.clear();
        return *this;
    }
    Answer &body(const void *data, std::size_t size) { return body(std::string(static_cast<const char *>(data), size)); }
    // A file the host sends as the body (404 from the host when it cannot be
    // opened); drops body bytes given before.
    Answer &file(std::string path) {
        file_ = std::move(path);
        body_.clear();
        return *this;
    }

    int status() const { return status_; }
    const std::string &reason() const { return reason_; }
    const std::string &headerText() const { return headers_; }  // "Name:value" lines joined by CR LF
    const std::string &bodyBytes() const { return body_; }
    const std::string &filePath() const { return file_; }
    bool isFile() const { return !file_.empty(); }

private:
    int status_;
    std::string reason_;
    std::string headers_;
    std::string body_;
    std::string file_;
};

}  // namespace ravenhost

#endif  // RAVENHOST_ANSWER_HPP
