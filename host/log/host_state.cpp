/*
 * Reads and sets the heartbeat path without a reader lock: setHeartUrl keeps every string in a
 * list it never shrinks and publishes a pointer to the newest with release, which readers load
 * with acquire.
 */
#include "host/log/host_state.h"

namespace raven {

std::string HostState::heartUrl() const {
    const std::string *url = heartUrl_.load(std::memory_order_acquire);
    return url ? *url : std::string();
}

bool HostState::isHeartPath(std::string_view path) const {
    const std::string *url = heartUrl_.load(std::memory_order_acquire);
    return url && !url->empty() && path == *url;
}

void HostState::setHeartUrl(std::string url) {
    std::lock_guard lock(setMutex_);
    heartUrls_.push_front(std::move(url));
    heartUrl_.store(&heartUrls_.front(), std::memory_order_release);
}

HostState &hostState() {
    static HostState state;
    return state;
}

}  // namespace raven
