/*
 * Resolves the local host name to IPv4 and returns the first address in dotted form.
 */
#include "common/local_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>

namespace raven {

std::string localIpv4Address() {
    // One byte more than the name can fill, and gethostname gets size - 1, so the name always
    // stays terminated.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return {};

    std::string text;
    char buf[INET_ADDRSTRLEN] = {};
    // Only the first getaddrinfo answer is used.
    const auto *addr = reinterpret_cast<const sockaddr_in *>(list->ai_addr);
    if (inet_ntop(AF_INET, &addr->sin_addr, buf, sizeof buf)) text = buf;
    freeaddrinfo(list);
    return text;
}

}  // namespace raven
