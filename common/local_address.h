// The machine's own IPv4 address, resolved the same way by host and watchdog so
// that the watchdog polls the address the host listens on.
#pragma once

#include <string>

namespace raven {

// First IPv4 answer for the local host name, dotted decimal; empty when the
// name does not resolve.
std::string localIpv4Address();

}  // namespace raven
