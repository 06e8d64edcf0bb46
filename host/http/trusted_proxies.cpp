/*
 * Reads a list of addresses and CIDR ranges into byte prefixes and tests socket addresses against
 * them bit by bit. parse splits on commas, spaces and tabs, lets inet_pton read each address, and
 * gives it its family's full length unless a prefix follows the slash. contains turns an
 * IPv4-mapped IPv6 address into its IPv4 bytes, then compares only ranges of the same family.
 */
#include "host/http/trusted_proxies.h"

#include <arpa/inet.h>

#include <cstring>

namespace raven {
namespace {

// Whole bytes by memcmp, then the leading bits of the next byte: with bits 20, two bytes are
// compared and the third under mask 0xF0. With bits 0 nothing is compared and every address
// matches.
bool prefixMatches(const std::uint8_t *a, const std::uint8_t *b, unsigned bits) {
    std::size_t whole = bits / 8;
    if (std::memcmp(a, b, whole) != 0) return false;
    unsigned rest = bits % 8;
    if (rest == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// "/N" with N in 0..most, no sign, no leading zero.
bool readPrefix(std::string_view text, unsigned most, unsigned &prefix) {
    // At most three digits keeps the value below 1000 before the range check; "0" alone passes,
    // "08" does not.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
    prefix = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    return prefix <= most;
}

}  // namespace

TrustedProxies TrustedProxies::parse(std::string_view text, std::vector<std::string> *rejected) {
    TrustedProxies out;
    auto isSeparator = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && isSeparator(text[at])) ++at;
        std::size_t end = at;
        while (end < text.size() && !isSeparator(text[end])) ++end;
        // Reached only when trailing separators ran to the end of the text.
        if (end == at) break;
        std::string entry(text.substr(at, end - at));
        at = end;
        std::size_t slash = entry.find('/');
        // Without a slash, npos takes the whole entry.
        std::string address = entry.substr(0, slash);
        Range range;
        range.v6 = address.find(':') != std::string::npos;
        unsigned most = range.v6 ? 128 : 32;
        bool ok = ::inet_pton(range.v6 ? AF_INET6 : AF_INET, address.c_str(), range.bytes.data()) == 1;
        range.prefix = most;
        if (ok && slash != std::string::npos) ok = readPrefix(std::string_view(entry).substr(slash + 1), most, range.prefix);
        if (ok)
            out.ranges_.push_back(range);
        else if (rejected)
            rejected->push_back(entry);
    }
    return out;
}

bool TrustedProxies::contains(const std::uint8_t *address, std::size_t size) const {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (size == 16 && std::memcmp(address, kMapped, 12) == 0) {
        address += 12;
        size = 4;
    }
    bool v6 = size == 16;
    // Any size but 4 or 16 matches nothing.
    if (!v6 && size != 4) return false;
    for (const Range &r : ranges_)
        if (r.v6 == v6 && prefixMatches(address, r.bytes.data(), r.prefix)) return true;
    return false;
}

}  // namespace raven
