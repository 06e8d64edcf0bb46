// The PROXY protocol header a load balancer puts before a connection's own
// bytes (version 1, a text line; version 2, binary), read without sockets.
// Strict and bounded: a header longer than its version allows, or with
// anything out of place, is refused with the reason.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace raven {

// The longest header accepted: version 1 allows 107 bytes with its CR LF;
// version 2 is 16 bytes and a block of at most kMaxProxyV2Block (addresses
// and the TLVs after them).
constexpr std::size_t kMaxProxyV1Bytes = 107;
constexpr std::size_t kMaxProxyV2Block = 2048;
constexpr std::size_t kMaxProxyHeaderBytes = 16 + kMaxProxyV2Block;

enum class ProxyParse { Complete, NeedMore, Invalid };

struct ProxyHeader {
    std::size_t length = 0;  // bytes of the header, Complete only
    // Empty: the balancer speaks for itself (v1 UNKNOWN, v2 LOCAL or an
    // unspecified or local family): the connection keeps its own address.
    std::string clientIp;  // in the form the engine writes addresses ("1.2.3.4", "2001:db8::1")
    std::string error;     // why, Invalid only
};

// Reads the header at the start of `bytes`. NeedMore: every byte so far fits
// a header and fewer than the most a header may have are here. Bytes after a
// complete header are not looked at.
ProxyParse parseProxyHeader(std::string_view bytes, ProxyHeader &header);

}  // namespace raven
