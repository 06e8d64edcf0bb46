#include "plugins/linkwisp/form.h"

#include "common/encoding.h"
#include "common/markers.h"

namespace raven::linkwisp {
namespace {

constexpr std::string_view kEndMarker = "--<<end";

int hexValue(char c) {
    static constexpr std::string_view kDigits = "0123456789ABCDEF";
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    std::size_t pos = kDigits.find(c);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

bool isLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool isTrailByte(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }

}  // namespace

std::string decodeForm(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < body.size() && hexValue(body[i + 1]) >= 0 && hexValue(body[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(body[i + 1]) * 16 + hexValue(body[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string formField(std::string_view form, std::string_view marker) { return textBetween(form, marker, "&"); }

std::string lastFormField(std::string_view form, std::string_view marker) {
    std::string withEnd(form);
    withEnd += kEndMarker;
    return textBetween(withEnd, marker, kEndMarker);
}

std::string normalisePath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    return "/" + std::string(path);
}

bool shortPathAcceptable(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    std::size_t segmentStart = 1;
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string_view segment = path.substr(segmentStart, i - segmentStart);
            if (segment.empty() || segment == "." || segment == "..") return false;
            segmentStart = i + 1;
            continue;
        }
        auto c = static_cast<unsigned char>(path[i]);
        if (isLeadByte(c)) {
            if (i + 1 >= path.size() || !isTrailByte(static_cast<unsigned char>(path[i + 1]))) return false;
            if (c == 0xA1 && static_cast<unsigned char>(path[i + 1]) == 0xA1) return false;  // full-width blank
            ++i;  // a trail byte may be 0x5C, which is no backslash here
            continue;
        }
        if (c < 0x20 || c >= 0x7F || c == ' ' || c == '?' || c == '#' || c == '\\' || c == '%') return false;
    }
    return true;
}

std::string encodePathForUrl(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        for (unsigned char c : gbkToUtf8Text(path.substr(start, slash - start))) {
            bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_' || c == '~';
            if (plain) {
                out.push_back(static_cast<char>(c));
            } else {
                out.push_back('%');
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0x0F]);
            }
        }
        if (slash < path.size()) out.push_back('/');
        start = slash + 1;
    }
    return out;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace raven::linkwisp
