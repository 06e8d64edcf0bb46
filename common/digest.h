// Digests and encodings shared by the WebSocket handshake, the cloud-store
// client and its local stand-in. OpenSSL EVP underneath.
#pragma once

#include <string>
#include <string_view>

namespace raven {

// Lower-case hex of the MD5 digest; empty if the digest cannot be made.
std::string md5Hex(std::string_view bytes);

// Base64 (RFC 4648, with padding).
std::string base64Encode(std::string_view bytes);

}  // namespace raven
