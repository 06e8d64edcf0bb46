// The dispatch side of the request route: calls the registered function.
#pragma once

#include "host/http/request_route.h"

namespace raven {
int callRequestRoute(const RoutedRequest &request);  // the calls made
}  // namespace raven
