// PROXY protocol headers from a trusted peer: reading never overruns, never
// claims more than the bound or than was given, and a complete header reads
// the same with anything after it.
#include "host/http/proxy_header.h"
#include "tests/fuzz/fuzz_input.h"

#include <string>

using raven::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    raven::ProxyHeader header;
    raven::ProxyParse result = raven::parseProxyHeader(bytes, header);
    if (result == raven::ProxyParse::NeedMore) require(size < raven::kMaxProxyHeaderBytes);
    if (result == raven::ProxyParse::Invalid) require(!header.error.empty() && header.clientIp.empty());
    if (result != raven::ProxyParse::Complete) return 0;
    require(header.length > 0 && header.length <= size && header.length <= raven::kMaxProxyHeaderBytes);
    std::string longer(bytes.substr(0, header.length));
    longer += "\r\n\r\nGET";
    raven::ProxyHeader again;
    require(raven::parseProxyHeader(longer, again) == raven::ProxyParse::Complete);
    require(again.length == header.length && again.clientIp == header.clientIp);
    return 0;
}
