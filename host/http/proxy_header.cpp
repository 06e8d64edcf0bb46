#include "host/http/proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace raven {
namespace {

constexpr std::string_view kV1Start = "PROXY ";
constexpr std::string_view kV2Signature("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);

ProxyParse refuse(ProxyHeader &header, std::string why) {
    header = ProxyHeader();
    header.error = std::move(why);
    return ProxyParse::Invalid;
}

bool startsAsPrefix(std::string_view bytes, std::string_view expected) {
    std::size_t n = std::min(bytes.size(), expected.size());
    return bytes.substr(0, n) == expected.substr(0, n);
}

// An address in the engine's own form; an IPv4 client seen through an IPv6
// socket (::ffff:a.b.c.d) is the IPv4 client, so protection counts it once.
std::string addressText(int family, const unsigned char *bytes) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (family == AF_INET6 && std::memcmp(bytes, kMapped, 12) == 0) return addressText(AF_INET, bytes + 12);
    char text[INET6_ADDRSTRLEN] = {};
    return ::inet_ntop(family, bytes, text, sizeof text) ? text : "";
}

std::vector<std::string_view> splitSpaces(std::string_view line) {
    std::vector<std::string_view> out;
    for (;;) {
        std::size_t cut = line.find(' ');
        out.push_back(line.substr(0, cut));
        if (cut == std::string_view::npos) return out;
        line.remove_prefix(cut + 1);
    }
}

// Decimal 0..65535 without a sign or a leading zero.
bool isPort(std::string_view text) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// Only bytes an address is written with: inet_pton stops at a zero byte,
// and what follows it must not pass unseen. The family is its own check.
bool addressBytesOnly(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
    });
}

// "PROXY TCP4|TCP6 SRC DST SPORT DPORT\r\n" or "PROXY UNKNOWN...\r\n".
ProxyParse parseV1(std::string_view bytes, ProxyHeader &header) {
    std::string_view window = bytes.substr(0, kMaxProxyV1Bytes);
    std::size_t end = window.find('\n');
    std::size_t cr = window.find('\r');
    if (cr != std::string_view::npos && cr + 1 < window.size() && window[cr + 1] != '\n')
        return refuse(header, "v1 line with a CR inside");
    if (end == std::string_view::npos) {
        if (bytes.size() >= kMaxProxyV1Bytes) return refuse(header, "v1 line longer than 107 bytes");
        return ProxyParse::NeedMore;
    }
    if (end == 0 || window[end - 1] != '\r') return refuse(header, "v1 line not ended by CR LF");
    std::string_view line = window.substr(0, end - 1);
    std::vector<std::string_view> words = splitSpaces(line);
    if (words[0] != "PROXY" || words.size() < 2) return refuse(header, "v1 line without its protocol");
    if (words[1] == "UNKNOWN") {
        header.length = end + 1;  // what follows UNKNOWN is not read
        return ProxyParse::Complete;
    }
    int family = words[1] == "TCP4" ? AF_INET : words[1] == "TCP6" ? AF_INET6 : 0;
    if (family == 0) return refuse(header, "v1 protocol neither TCP4, TCP6 nor UNKNOWN");
    if (words.size() != 6) return refuse(header, "v1 line without exactly two addresses and two ports");
    if (!addressBytesOnly(words[2]) || !addressBytesOnly(words[3]))
        return refuse(header, "v1 address with a byte no address holds");
    unsigned char source[16], destination[16];
    std::string src(words[2]), dst(words[3]);
    if (::inet_pton(family, src.c_str(), source) != 1 || ::inet_pton(family, dst.c_str(), destination) != 1)
        return refuse(header, "v1 address not of its protocol");
    if (!isPort(words[4]) || !isPort(words[5])) return refuse(header, "v1 port not a number 0-65535");
    header.clientIp = addressText(family, source);
    header.length = end + 1;
    return ProxyParse::Complete;
}

ProxyParse parseV2(std::string_view bytes, ProxyHeader &header) {
    if (bytes.size() < 16) return ProxyParse::NeedMore;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if ((byte(12) >> 4) != 2) return refuse(header, "v2 version not 2");
    int command = byte(12) & 0x0F;
    if (command > 1) return refuse(header, "v2 command neither LOCAL nor PROXY");
    std::size_t block = static_cast<std::size_t>(byte(14)) << 8 | byte(15);
    if (block > kMaxProxyV2Block) return refuse(header, "v2 header longer than " + std::to_string(kMaxProxyHeaderBytes) + " bytes");
    if (bytes.size() < 16 + block) return ProxyParse::NeedMore;
    header.length = 16 + block;
    if (command == 0) return ProxyParse::Complete;  // LOCAL: the balancer's own connection (a health check)

    // PROXY: the family and protocol say how long the addresses are; the
    // TLVs after them are skipped, but must fit.
    std::size_t addresses = 0;
    int family = 0;
    switch (byte(13)) {
    case 0x00: return ProxyParse::Complete;  // UNSPEC: the block is dropped, the connection's own address holds
    case 0x11: addresses = 12, family = AF_INET; break;
    case 0x21: addresses = 36, family = AF_INET6; break;
    case 0x31: addresses = 216; break;  // a local socket at the balancer: nothing to count by
    default: return refuse(header, "v2 family or protocol not a stream");
    }
    if (block < addresses) return refuse(header, "v2 block shorter than its addresses");
    for (std::size_t at = 16 + addresses; at < header.length;) {
        if (at + 3 > header.length) return refuse(header, "v2 TLV cut short");
        std::size_t length = static_cast<std::size_t>(byte(at + 1)) << 8 | byte(at + 2);
        at += 3 + length;
        if (at > header.length) return refuse(header, "v2 TLV longer than the block");
    }
    if (family != 0) header.clientIp = addressText(family, reinterpret_cast<const unsigned char *>(bytes.data() + 16));
    return ProxyParse::Complete;
}

}  // namespace

ProxyParse parseProxyHeader(std::string_view bytes, ProxyHeader &header) {
    header = ProxyHeader();
    if (bytes.empty()) return ProxyParse::NeedMore;
    if (startsAsPrefix(bytes, kV2Signature)) {
        if (bytes.size() < kV2Signature.size()) return ProxyParse::NeedMore;
        return parseV2(bytes, header);
    }
    if (startsAsPrefix(bytes, kV1Start)) {
        if (bytes.size() < kV1Start.size()) return ProxyParse::NeedMore;
        return parseV1(bytes, header);
    }
    return refuse(header, "no PROXY header");
}

}  // namespace raven
