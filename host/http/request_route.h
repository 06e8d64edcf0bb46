// The seam between request dispatch and the plug-in manager: dispatch hands
// every routed GET and POST to one function registered at start-up, so the
// HTTP service does not depend on the plug-in host.
#pragma once

#include <cstdint>
#include <string_view>

namespace raven {

// Borrowed for the duration of the call; the receiver copies what it keeps.
// Every text but the body ends right before a NUL (a std::string's or a
// literal's), so plug-ins get them without a copy.
struct RoutedRequest {
    bool isHttps = false;
    std::intptr_t connId = 0;
    std::string_view ip;
    std::string_view method;   // "GET" or "POST"
    std::string_view path;     // without the query string
    std::string_view referer;  // empty when absent
    std::string_view headers;  // "Name:value" lines joined by CR LF
    std::string_view body;     // may hold zero bytes; empty when none
};

// Returns how many plug-in calls the request went to.
using RequestRouteFn = int (*)(const RoutedRequest &request);

// Registered once at start-up, before the servers start; nullptr drops requests.
void setRequestRoute(RequestRouteFn route);

}  // namespace raven
