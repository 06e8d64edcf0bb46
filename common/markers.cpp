/*
 * Every GBK helper steps through the text with charLength, so a pair's trail byte is never taken
 * for an ASCII letter or a blank. urlHost, urlPort and urlPath build on asciiLower and
 * textBetween. mergeCookies builds on removeSpaces, split and join. No state is kept between
 * calls.
 */
#include "common/markers.h"

#include <vector>

namespace raven {
namespace {

bool isLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool isTrailByte(unsigned char c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }

// Length of the character starting at i: 2 for a GBK pair, else 1.
std::size_t charLength(std::string_view s, std::size_t i) {
    return i + 1 < s.size() && isLeadByte(static_cast<unsigned char>(s[i])) &&
                   isTrailByte(static_cast<unsigned char>(s[i + 1]))
               ? 2
               : 1;
}

// len decides which test applies: a lone 0xA1 with no valid trail is not a blank.
bool isSpaceAt(std::string_view s, std::size_t i, std::size_t len) {
    if (len == 1) return s[i] == ' ';
    return static_cast<unsigned char>(s[i]) == 0xA1 && static_cast<unsigned char>(s[i + 1]) == 0xA1;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos)).append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

// Always yields at least one part: "a;;b" gives "a", "" and "b", and an empty text gives one empty
// part. The parts are views into text.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = text.find(sep, pos);
        if (hit == std::string_view::npos) break;
        parts.push_back(text.substr(pos, hit - pos));
        pos = hit + sep.size();
    }
    parts.push_back(text.substr(pos));
    return parts;
}

std::string join(const std::vector<std::string_view> &items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(sep);
        out.append(items[i]);
    }
    return out;
}

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

// The byte length never changes, so an offset in the result is the same offset in text. A trail
// byte in 'A'..'Z' is left as it is.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (std::size_t i = 0; i < out.size();) {
        std::size_t len = charLength(out, i);
        if (len == 1 && out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
        i += len;
    }
    return out;
}

std::string trimSpaces(std::string_view text) {
    std::size_t first = text.size(), last = 0;  // [first, last) of the kept characters
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = charLength(text, i);
        if (!isSpaceAt(text, i, len)) {
            if (first == text.size()) first = i;
            last = i + len;
        }
        i += len;
    }
    return first == text.size() ? std::string() : std::string(text.substr(first, last - first));
}

std::string removeSpaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = charLength(text, i);
        if (!isSpaceAt(text, i, len)) out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

std::string textBetween(std::string_view text, std::string_view startMarker, std::string_view endMarker,
                        std::size_t startPosition, bool ignoreCase) {
    std::string start = replaceAll(startMarker, kQuotePlaceholder, "\"");
    std::string end = replaceAll(endMarker, kQuotePlaceholder, "\"");
    std::string folded;
    std::string_view hay = text;
    if (ignoreCase) {
        folded = asciiLower(text);
        hay = folded;
        start = asciiLower(start);
        end = asciiLower(end);
    }
    // startPosition is 1-based, and 0 counts as 1. Offsets found in the folded copy apply to text
    // because asciiLower keeps byte lengths. E.g. "a<b>c" with "<" and ">" gives "b".
    std::size_t from = startPosition > 0 ? startPosition - 1 : 0;
    if (from > hay.size()) return {};
    std::size_t s = hay.find(start, from);
    if (s == std::string_view::npos) return {};
    s += start.size();
    std::size_t e = hay.find(end, s);
    if (e == std::string_view::npos) return {};
    return std::string(text.substr(s, e - s));
}

std::string headerValue(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    return trimSpaces(line.substr(colon + 1));
}

std::string urlHost(std::string_view url, bool keepPort) {
    std::string text = asciiLower(url);
    if (!endsWith(text, "/")) text += '/';
    std::string_view marker = "https://";
    if (text.rfind("https://", 0) != 0) {
        if (text.find("http://") == std::string::npos) text.insert(0, "http://");
        marker = "http://";
    }
    std::string host = textBetween(text, marker, "/");
    if (!keepPort) {
        std::size_t colon = host.find(':');
        if (colon != std::string::npos) host.resize(colon);
    }
    return host;
}

int urlPort(std::string_view url) {
    std::string host = urlHost(url, true);
    std::size_t colon = host.rfind(':');
    if (colon == std::string::npos) return asciiLower(url).rfind("https", 0) == 0 ? 443 : 80;
    int port = 0;
    // Digits are read up to the first non-digit, so a host such as "h:" gives 0; a value above
    // 65535 also gives 0.
    for (std::size_t i = colon + 1; i < host.size() && host[i] >= '0' && host[i] <= '9'; ++i) {
        port = port * 10 + (host[i] - '0');
        if (port > 65535) return 0;
    }
    return port;
}

std::string urlPath(std::string_view url) {
    std::string host = urlHost(url, false);
    std::string lower = asciiLower(url);
    std::size_t at = lower.find(host);
    if (at == std::string::npos) return "/";
    std::size_t slash = url.find('/', at + host.size());
    if (slash == std::string_view::npos) return "/";
    return std::string(url.substr(slash));
}

std::string mergeCookies(std::string &oldCookies, std::string_view newCookies) {
    // Every blank is removed, inside values too, and oldCookies is rewritten right away.
    oldCookies = removeSpaces(oldCookies);
    std::string fresh = removeSpaces(newCookies);

    auto nameOf = [](std::string_view item) { return trimSpaces(item.substr(0, item.find('='))); };

    std::vector<std::string_view> merged;
    // New items come first, so an old item of the same name is not added. E.g. old "a=1; c=5" and
    // new "c=deleted" merge to c=deleted and a=1, which ends as "a=1" once the deleted item is
    // left out.
    for (std::string_view item : split(fresh, ";"))
        if (!item.empty()) merged.push_back(item);
    for (std::string_view item : split(oldCookies, ";")) {
        if (item.empty()) continue;
        std::string name = nameOf(item);
        bool taken = false;
        for (std::string_view kept : merged)
            if (nameOf(kept) == name) { taken = true; break; }
        if (!taken) merged.push_back(item);
    }

    std::vector<std::string_view> unique;
    for (std::string_view item : merged) {
        // Only exact repeats are removed, so two new items with one name but different values both
        // stay.
        if (endsWith(item, "=deleted")) continue;
        bool seen = false;
        for (std::string_view u : unique)
            if (u == item) { seen = true; break; }
        if (!seen) unique.push_back(item);
    }
    // merged and unique hold views into fresh and oldCookies, so the result is joined before
    // oldCookies is overwritten.
    std::string result = join(unique, "; ");
    oldCookies = result;
    return result;
}

}  // namespace raven
