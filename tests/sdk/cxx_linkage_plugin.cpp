// A plug-in written in C++ that forgot extern "C": its exports carry C++
// names, which the host never finds.
#include "host/plugins/raven_plugin.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT void __init__(HostLogFn, HostSendResponseFn, HostSendFileFn) {}
EXPORT const char *_GetAuthUrl(void) { return "/t"; }
EXPORT void _Event_httpAsk(int32_t, intptr_t, const char *, const char *, const char *, const char *, const char *,
                           const void *, intptr_t) {}
