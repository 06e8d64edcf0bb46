// The settings of the HTTP service in config.ini, section sys, read each time
// they are needed.
#pragma once

#include <cstdint>
#include <string>

namespace raven {

std::string httpSetting(const char *key, const char *fallback);
// The address both servers bind to: bind_ip, else the local IPv4 address.
std::string bindAddress();
// A positive whole number; `fallback` when missing or not one.
std::uint64_t positiveSetting(const char *key, std::uint64_t fallback);
// A whole number, 0 included; `fallback` when missing or not one.
std::uint64_t countSetting(const char *key, std::uint64_t fallback);
// max_body_bytes (67108864 when missing or not a positive number).
std::uint64_t maxBodyBytes();
// trusted_proxies: the text as written, empty when missing.
std::string trustedProxiesText();

}  // namespace raven
