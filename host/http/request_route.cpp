#include "host/http/request_route.h"

#include "host/http/request_route_call.h"

#include <atomic>

namespace raven {
namespace {
std::atomic<RequestRouteFn> currentRoute{nullptr};  // set at start-up, read by engine threads
}  // namespace

void setRequestRoute(RequestRouteFn route) { currentRoute.store(route, std::memory_order_release); }

int callRequestRoute(const RoutedRequest &request) {
    RequestRouteFn route = currentRoute.load(std::memory_order_acquire);
    return route ? route(request) : 0;
}

}  // namespace raven
