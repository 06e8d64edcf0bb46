// A loopback port that was free a moment ago, for servers a test starts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace raven::test {

inline std::uint16_t freePort() {
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::getsockname(probe, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(probe);
    return ntohs(addr.sin_port);
}

}  // namespace raven::test
