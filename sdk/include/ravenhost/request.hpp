// ravenhost::Request: one routed request as _Event_httpAsk hands it over,
// seen through string views. Everything it shows belongs to the host and is
// valid only until the plug-in's call returns: copy what you keep (an answer
// given later from another thread included).
#ifndef RAVENHOST_REQUEST_HPP
#define RAVENHOST_REQUEST_HPP

#include <ravenhost/raven_plugin.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ravenhost {

// Bytes that may hold zero bytes: the request body. Contiguous, so a C++20
// std::span<const unsigned char> is made from it directly.
class ByteSpan {
public:
    ByteSpan() = default;
    ByteSpan(const unsigned char *data, std::size_t size) : data_(data), size_(data ? size : 0) {}
    const unsigned char *data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const unsigned char *begin() const { return data_; }
    const unsigned char *end() const { return data_ + size_; }
    // The same bytes as characters (zero bytes kept).
    std::string_view text() const { return {reinterpret_cast<const char *>(data_), size_}; }

private:
    const unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
};

// The value of the first line of a header text ("Name:value" lines joined by
// CR LF) whose name equals name without regard to ASCII case; blanks and tabs
// around the value are left out. nullopt when no line has that name.
inline std::optional<std::string_view> headerValue(std::string_view headerText, std::string_view name) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t start = 0;
    while (start <= headerText.size()) {
        std::size_t end = headerText.find("\r\n", start);
        if (end == std::string_view::npos) end = headerText.size();
        std::string_view line = headerText.substr(start, end - start);
        std::size_t colon = line.find(':');
        if (colon == name.size()) {
            bool same = true;
            for (std::size_t i = 0; same && i < colon; ++i) same = lower(line[i]) == lower(name[i]);
            if (same) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && blank(value.front())) value.remove_prefix(1);
                while (!value.empty() && blank(value.back())) value.remove_suffix(1);
                return value;
            }
        }
        start = end + 2;
    }
    return std::nullopt;
}

class Request {
public:
    // The arguments of _Event_httpAsk as they came; a null text reads as empty,
    // a null body or a length below one as no body.
    Request(int32_t isHttps, intptr_t connId, const char *ip, const char *method, const char *path,
            const char *referer, const char *headers, const void *body, intptr_t bodyLen) noexcept
        : https_(isHttps != 0), connId_(connId), clientAddress_(text(ip)), method_(text(method)), path_(text(path)),
          referer_(text(referer)), headerText_(text(headers)),
          body_(bodyLen > 0 ? static_cast<const unsigned char *>(body) : nullptr,
                bodyLen > 0 ? static_cast<std::size_t>(bodyLen) : 0) {}

    bool https() const { return https_; }
    intptr_t connId() const { return connId_; }  // names this request only; never used again
    std::string_view clientAddress() const { return clientAddress_; }
    std::string_view method() const { return method_; }  // "GET" or "POST"
    std::string_view path() const { return path_; }      // without the query string
    std::string_view referer() const { return referer_; }
    std::string_view headerText() const { return headerText_; }
    std::optional<std::string_view> header(std::string_view name) const { return headerValue(headerText_, name); }
    ByteSpan body() const { return body_; }

private:
    static std::string_view text(const char *s) { return s ? std::string_view(s) : std::string_view(); }

    bool https_;
    intptr_t connId_;
    std::string_view clientAddress_, method_, path_, referer_, headerText_;
    ByteSpan body_;
};

}  // namespace ravenhost

#endif  // RAVENHOST_REQUEST_HPP
