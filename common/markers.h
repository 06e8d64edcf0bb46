// Text helpers shared by the HTTP client and the page readers: the text between
// two markers, header values, URL splitting and cookie merging. All texts are
// GBK bytes; a "space" is the ASCII blank or the full-width blank A1 A1.
#pragma once

#include <string>
#include <string_view>

namespace raven {

// Stands for a double quote inside marker texts.
inline constexpr std::string_view kQuotePlaceholder = "#\xD2\xFD\xBA\xC5";  // "#引号"

// The text after the first startMarker (searched from the 1-based startPosition)
// up to the next endMarker; empty when either marker is missing.
std::string textBetween(std::string_view text, std::string_view startMarker, std::string_view endMarker,
                        std::size_t startPosition = 1, bool ignoreCase = false);

// The text after the first ':' of a header line, spaces trimmed; empty without ':'.
std::string headerValue(std::string_view line);

// Host of a URL, lower-cased, without the port unless keepPort; a URL without a
// scheme is taken as http.
std::string urlHost(std::string_view url, bool keepPort = false);
// Port after the host's last ':', or 443 for https and 80 otherwise.
int urlPort(std::string_view url);
// Everything from the first '/' after the host, query included; "/" when none.
std::string urlPath(std::string_view url);

// Merges newCookies over oldCookies (a new item replaces an old one of the same
// name; "=deleted" items are dropped; repeats removed). Stores the result in
// oldCookies and returns it.
std::string mergeCookies(std::string &oldCookies, std::string_view newCookies);

// GBK-aware helpers used above and by other text code.
std::string asciiLower(std::string_view text);          // trail bytes of GBK pairs untouched
std::string trimSpaces(std::string_view text);          // both ends, ASCII and full-width blanks
std::string removeSpaces(std::string_view text);        // every ASCII and full-width blank

}  // namespace raven
