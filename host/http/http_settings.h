// The settings of the HTTP service in config.ini, section sys, read each time
// they are needed.
#pragma once

#include <cstdint>
#include <string>

namespace raven {

std::string httpSetting(const char *key, const char *fallback);
// The address both servers bind to: bind_ip, else the local IPv4 address.
std::string bindAddress();
// max_body_bytes (67108864 when missing or not a positive number).
std::uint64_t maxBodyBytes();

}  // namespace raven
