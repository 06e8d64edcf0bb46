// The addresses whose connections start with a PROXY protocol header: single
// addresses and CIDR ranges, IPv4 and IPv6, read once when the servers are
// made. Immutable afterwards, so any thread may ask.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace raven {

class TrustedProxies {
public:
    // Entries separated by commas or blanks ("10.0.0.5, 10.1.0.0/16 fd00::/8");
    // those that are not an address or range go to `rejected`, one each.
    static TrustedProxies parse(std::string_view text, std::vector<std::string> *rejected = nullptr);

    bool empty() const { return ranges_.empty(); }
    // An address as the socket gives it: 4 bytes (IPv4) or 16 (IPv6; an
    // IPv4-mapped one is matched as its IPv4 address).
    bool contains(const std::uint8_t *address, std::size_t size) const;

private:
    struct Range {
        std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4
        bool v6 = false;
        unsigned prefix = 0;  // leading bits that must match
    };
    std::vector<Range> ranges_;
};

}  // namespace raven
