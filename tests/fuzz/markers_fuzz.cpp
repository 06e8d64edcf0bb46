// Marker search, header values, URL splitting and cookie merging on outside
// text: no crash, and the results keep the shapes callers rely on.
#include "common/markers.h"
#include "tests/fuzz/fuzz_input.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using raven::fuzz::require;
    auto f = raven::fuzz::fields(data, size, 4);

    std::string between = raven::textBetween(f[0], f[1], f[2], f[3].size(), f[3].size() % 2 == 1);
    require(between.empty() || f[0].find(between) != std::string_view::npos);

    raven::headerValue(f[0]);

    int port = raven::urlPort(f[0]);
    require(port >= 0 && port <= 65535);
    std::string host = raven::urlHost(f[0]);
    require(raven::asciiLower(host) == host);
    std::string path = raven::urlPath(f[0]);
    require(!path.empty() && path.front() == '/');

    std::string old(f[1]);
    std::string merged = raven::mergeCookies(old, f[2]);
    require(old == merged);
    require(merged.find("=deleted; ") == std::string::npos);
    std::string items = merged;  // blanks are removed: only the "; " separators keep one
    for (std::size_t p; (p = items.find("; ")) != std::string::npos;) items.erase(p, 2);
    require(items.find(' ') == std::string::npos);
    return 0;
}
