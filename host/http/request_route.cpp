#include "host/http/request_route.h"

#include "host/http/request_route_call.h"

#include <atomic>

namespace raven {
namespace {
std::atomic<RequestRouteFn> currentRoute{nullptr};  // set at start-up, read by task-pool threads
}  // namespace

void setRequestRoute(RequestRouteFn route) { currentRoute.store(route, std::memory_order_release); }

void callRequestRoute(const RoutedRequest &request) {
    if (RequestRouteFn route = currentRoute.load(std::memory_order_acquire)) route(request);
}

}  // namespace raven
