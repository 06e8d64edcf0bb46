// The PROXY protocol header reader and the trusted-proxy list, without sockets.
#include "host/http/proxy_header.h"
#include "host/http/trusted_proxies.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace raven {
namespace {

// The 12 fixed bytes that open every version 2 header; v2 and the "length alone" case put them
// before the command byte.
const std::string kSig("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);

// A version 2 header: command byte, family byte, then the block.
std::string v2(unsigned char command, unsigned char family, const std::string &block) {
    std::string out = kSig;
    out += static_cast<char>(command);
    out += static_cast<char>(family);
    // The block length is written as two bytes, high byte first: the 2048-byte block of "v2
    // largest block" gives 0x08 then 0x00.
    out += static_cast<char>(block.size() >> 8);
    out += static_cast<char>(block.size() & 0xFF);
    return out + block;
}
std::string bytesOf(int family, const char *text) {
    unsigned char b[16];
    // inet_pton returns 1 only for a valid address of that family, so a mistyped literal in a case
    // fails the test here.
    EXPECT_EQ(::inet_pton(family, text, b), 1) << text;
    // Only 4 bytes are kept for IPv4, all 16 for IPv6.
    return std::string(reinterpret_cast<char *>(b), family == AF_INET ? 4 : 16);
}
std::string ports() { return std::string("\x1F\x90\x01\xBB", 4); }  // 8080, 443
// Source, destination, then the two ports: 12 bytes for IPv4 and 36 for IPv6.
std::string tcp4(const char *src) { return bytesOf(AF_INET, src) + bytesOf(AF_INET, "10.0.0.1") + ports(); }
std::string tcp6(const char *src) { return bytesOf(AF_INET6, src) + bytesOf(AF_INET6, "2001:db8::1") + ports(); }

struct Good {
    const char *name;
    std::string header;
    std::string clientIp;  // empty: the connection keeps its own address
};

// Each good header is parsed with a request behind it, so the reader must stop exactly at the
// header's end. The reported length must equal the header's size, not include the request that
// follows.
TEST(ProxyHeader, WellFormedHeadersGiveTheClientAndTheirExactLength) {
    // Two TLVs after the addresses, one with a two-byte value and one with an empty value; both
    // must be stepped over without touching the client address.
    const std::string tlvs = std::string("\x04\x00\x02" "ab", 5) + std::string("\x01\x00\x00", 3);
    // Length arithmetic for two cases: "v1 at 107 bytes" is 14 + 91 + 2 = 107 bytes, the longest
    // line accepted. The "v2 largest block" block is 12 address bytes, a 3-byte TLV head declaring
    // 2033 value bytes, and those 2033 bytes, 2048 in all. The mapped IPv6 source must come back
    // in dotted IPv4 form. A local command (0x20) reports no client even when a full TCP4 block
    // follows.
    const std::vector<Good> cases = {
        {"v1 tcp4", "PROXY TCP4 203.0.113.7 10.0.0.1 51234 443\r\n", "203.0.113.7"},
        {"v1 tcp6", "PROXY TCP6 2001:db8:0:0::7 2001:db8::1 0 65535\r\n", "2001:db8::7"},
        {"v1 tcp6 mapped v4", "PROXY TCP6 ::ffff:198.51.100.2 ::1 1 2\r\n", "198.51.100.2"},
        {"v1 unknown", "PROXY UNKNOWN\r\n", ""},
        {"v1 unknown with addresses", "PROXY UNKNOWN ff::1 ::2 3 4\r\n", ""},
        {"v1 at 107 bytes", "PROXY UNKNOWN " + std::string(107 - 16, 'x') + "\r\n", ""},
        {"v2 tcp4", v2(0x21, 0x11, tcp4("203.0.113.9")), "203.0.113.9"},
        {"v2 tcp6", v2(0x21, 0x21, tcp6("2001:db8::9")), "2001:db8::9"},
        {"v2 tcp4 with tlvs", v2(0x21, 0x11, tcp4("192.0.2.1") + tlvs), "192.0.2.1"},
        {"v2 local", v2(0x20, 0x00, ""), ""},
        {"v2 local keeps even a given address", v2(0x20, 0x11, tcp4("192.0.2.99")), ""},
        {"v2 unspec", v2(0x21, 0x00, "junk"), ""},
        {"v2 unix", v2(0x21, 0x31, std::string(216, '\0')), ""},
        {"v2 largest block", v2(0x21, 0x11, tcp4("192.0.2.5") + std::string("\x04\x07\xF1", 3) + std::string(2033, 'p')),
         "192.0.2.5"},
    };
    for (const Good &c : cases) {
        const std::string after = "GET / HTTP/1.1\r\n";
        ProxyHeader h;
        // The reader's error text is printed so a refused good header shows why.
        ASSERT_EQ(parseProxyHeader(c.header + after, h), ProxyParse::Complete) << c.name << ": " << h.error;
        EXPECT_EQ(h.length, c.header.size()) << c.name;
        EXPECT_EQ(h.clientIp, c.clientIp) << c.name;
        // Every proper prefix asks for more, and never claims a length.
        for (std::size_t n = 0; n < c.header.size(); ++n)
            ASSERT_EQ(parseProxyHeader(c.header.substr(0, n), h), ProxyParse::NeedMore) << c.name << " at " << n;
    }
}

using namespace std::string_literals;

// One input that must be refused. Its why is looked for as a substring of h.error, so it need only
// be a distinctive part of the message.
struct Bad {
    const char *name;
    std::string bytes;
    const char *why;  // a part of the reason given
};

TEST(ProxyHeader, MalformedAndOversizedHeadersAreRefusedWithTheirReason) {
    // "v1 108 with its CR LF" is 14 + 92 + 2 = 108 bytes, one past the limit. "v1 over 107 bytes"
    // has no line end at all, yet must be refused rather than answered with NeedMore. "v2 block
    // length alone over the bound" is only the 16 fixed bytes declaring 0xFFFF block bytes, so the
    // refusal must come before any block arrives. "v2 short tcp6" puts a 12-byte TCP4 block under
    // the IPv6 family, which needs 36.
    const std::vector<Bad> cases = {
        {"plain request", "GET / HTTP/1.1\r\n\r\n", "no PROXY header"},
        {"lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", "no PROXY header"},
        {"v1 over 107 bytes", "PROXY UNKNOWN " + std::string(120, 'x'), "longer than 107"},
        {"v1 108 with its CR LF", "PROXY UNKNOWN " + std::string(107 - 15, 'x') + "\r\n", "longer than 107"},
        {"v1 bare LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", "CR LF"},
        {"v1 CR inside", "PROXY TCP4 1.2.3.4\r5.6.7.8 1 2\r\n", "CR inside"},
        {"v1 other protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", "neither TCP4"},
        {"v1 no protocol", "PROXY \r\n", "neither TCP4"},
        {"v1 v6 under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", "address not of its protocol"},
        {"v1 octal-ish address", "PROXY TCP4 01.2.3.4 5.6.7.8 1 2\r\n", "address not of its protocol"},
        {"v1 two spaces", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", "exactly two addresses"},
        {"v1 missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", "exactly two addresses"},
        {"v1 port too big", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", "port"},
        {"v1 port leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 080 2\r\n", "port"},
        {"v1 port signed", "PROXY TCP4 1.2.3.4 5.6.7.8 +80 2\r\n", "port"},
        // inet_pton reads only up to a zero byte: the rest of the field must not pass unseen.
        {"v1 NUL after source", "PROXY TCP4 203.0.113.21\0zz 5.6.7.8 1 2\r\n"s, "byte no address holds"},
        {"v1 NUL after destination", "PROXY TCP4 1.2.3.4 5.6.7.8\0 1 2\r\n"s, "byte no address holds"},
        {"v1 NUL inside tcp6", "PROXY TCP6 2001:db8::\0001 ::1 1 2\r\n"s, "byte no address holds"},
        {"v1 tab after address", "PROXY TCP4 1.2.3.4\t 5.6.7.8 1 2\r\n", "byte no address holds"},
        {"v1 zone in tcp6", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", "byte no address holds"},
        {"v1 high byte", "PROXY TCP4 1.2.3.4\xC0 5.6.7.8 1 2\r\n", "byte no address holds"},
        {"v1 NUL in port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\0 2\r\n"s, "port"},
        {"v2 version 1", v2(0x11, 0x11, tcp4("1.2.3.4")), "version"},
        {"v2 command 2", v2(0x22, 0x11, tcp4("1.2.3.4")), "command"},
        {"v2 udp", v2(0x21, 0x12, tcp4("1.2.3.4")), "not a stream"},
        {"v2 family 4", v2(0x21, 0x41, tcp4("1.2.3.4")), "not a stream"},
        {"v2 short tcp4", v2(0x21, 0x11, std::string(11, '\0')), "shorter than its addresses"},
        {"v2 short tcp6", v2(0x21, 0x21, tcp4("1.2.3.4")), "shorter than its addresses"},
        {"v2 block over the bound", v2(0x21, 0x11, std::string(kMaxProxyV2Block + 1, '\0')), "longer than"},
        {"v2 block length alone over the bound", kSig + std::string("\x21\x11\xFF\xFF", 4), "longer than"},
        {"v2 tlv cut", v2(0x21, 0x11, tcp4("1.2.3.4") + std::string("\x04\x00", 2)), "TLV cut short"},
        {"v2 tlv overrun", v2(0x21, 0x11, tcp4("1.2.3.4") + std::string("\x04\x00\x09xy", 5)), "longer than the block"},
    };
    for (const Bad &c : cases) {
        ProxyHeader h;
        EXPECT_EQ(parseProxyHeader(c.bytes, h), ProxyParse::Invalid) << c.name;
        EXPECT_NE(h.error.find(c.why), std::string::npos) << c.name << ": " << h.error;
        // A refused header must never leave a client address behind.
        EXPECT_TRUE(h.clientIp.empty()) << c.name;
    }
}

TEST(TrustedProxies, AddressesAndRangesOfBothFamilies) {
    std::vector<std::string> rejected;
    // Entries are split on commas, spaces and tabs, and empty entries are skipped. Each bad entry
    // lands in rejected, in input order, while the good ones still take effect. A prefix over 32
    // for IPv4 or over 128 for IPv6 is refused. So are a prefix with a leading zero and one that
    // is not plain decimal.
    TrustedProxies t = TrustedProxies::parse(
        " 10.0.0.5,192.168.0.0/16 ,, fd00::/8\t2001:db8::7 10.64.0.0/10 nonsense 1.2.3.4/33 ::1/129 10.1.2.3/08 0.0.0.0/0x", &rejected);
    EXPECT_EQ(rejected, (std::vector<std::string>{"nonsense", "1.2.3.4/33", "::1/129", "10.1.2.3/08", "0.0.0.0/0x"}));
    struct Case {
        int family;
        const char *address;
        bool trusted;
    };
    for (const Case &c : std::vector<Case>{{AF_INET, "10.0.0.5", true},
                                           {AF_INET, "10.0.0.6", false},
                                           {AF_INET, "192.168.77.1", true},
                                           {AF_INET, "192.169.0.1", false},
                                           {AF_INET, "10.127.255.255", true},
                                           {AF_INET, "10.128.0.0", false},
                                           {AF_INET6, "fdff::1", true},
                                           {AF_INET6, "fe00::1", false},
                                           {AF_INET6, "2001:db8::7", true},
                                           {AF_INET6, "2001:db8::8", false},
                                           {AF_INET6, "::ffff:10.0.0.5", true},
                                           {AF_INET6, "::ffff:10.0.0.6", false}}) {
        std::string b = bytesOf(c.family, c.address);
        // contains takes raw network-order bytes and their count, 4 or 16, as bytesOf yields them.
        EXPECT_EQ(t.contains(reinterpret_cast<const std::uint8_t *>(b.data()), b.size()), c.trusted) << c.address;
    }
    // Empty text, or text of separators only, yields an empty list.
    EXPECT_TRUE(TrustedProxies::parse("").empty());
    EXPECT_TRUE(TrustedProxies::parse(" , ").empty());
    std::string any = bytesOf(AF_INET, "203.0.113.1");
    EXPECT_TRUE(TrustedProxies::parse("0.0.0.0/0").contains(reinterpret_cast<const std::uint8_t *>(any.data()), 4));
    EXPECT_FALSE(TrustedProxies::parse("::/0").contains(reinterpret_cast<const std::uint8_t *>(any.data()), 4));
}

}  // namespace
}  // namespace raven
