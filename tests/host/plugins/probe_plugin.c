/* A plug-in for the tests: every call it gets is reported through hostLog
 * with the plug-in's name as category, so a test sees what reached it.
 * PROBE_NAME and PROBE_AUTH_URL are set per build; PROBE_SECRET_FIELDS, when
 * set, is named to the host as its secret form fields. */
#include "host/plugins/raven_plugin.h"

#include <stddef.h>
#include <stdio.h>
#include <time.h>

#define EXPORT __attribute__((visibility("default")))

static HostLogFn hostLog;
static int callsInside; /* atomic: request threads inside _Event_httpAsk */

/* For the tests' module loader: how many calls are inside the plug-in now. */
EXPORT int probe_callsInside(void) { return __atomic_load_n(&callsInside, __ATOMIC_SEQ_CST); }

EXPORT void __init__(HostLogFn log, HostSendResponseFn sendResponse, HostSendFileFn sendFile) {
    (void)sendResponse;
    (void)sendFile;
    hostLog = log;
    hostLog(PROBE_NAME, "init", 0, 0);
}

#ifdef PROBE_SECRET_FIELDS
/* Names its secret form fields, as a plug-in with keys in its forms does. */
EXPORT void __hostExtras__(const RavenHostExtras *extras) {
    if (extras && extras->size >= offsetof(RavenHostExtras, secretFields) + sizeof extras->secretFields &&
        extras->secretFields)
        extras->secretFields(PROBE_SECRET_FIELDS);
}
#endif

EXPORT const char *_GetAuthUrl(void) { return PROBE_AUTH_URL; }

EXPORT void _Event_httpAsk(int32_t isHttps, intptr_t connId, const char *ip, const char *method, const char *path,
                           const char *referer, const char *headers, const void *body, intptr_t bodyLen) {
    __atomic_add_fetch(&callsInside, 1, __ATOMIC_SEQ_CST);
    char line[1024];
    snprintf(line, sizeof line, "ask %d %ld %s %s %s [%s] [%s] %s %ld", isHttps, (long)connId, ip, method, path,
             referer, headers, body ? "body" : "nobody", (long)bodyLen);
#ifdef PROBE_SLOW
    /* Stays inside the module a while, so a free races with calls in flight. */
    struct timespec pause = {0, 200000};
    nanosleep(&pause, 0);
#endif
    hostLog(PROBE_NAME, line, 0, 0);
    __atomic_sub_fetch(&callsInside, 1, __ATOMIC_SEQ_CST);
}

EXPORT void _Event_receiveOrder(const char *line) {
    char text[600];
    snprintf(text, sizeof text, "order [%s]", line);
    hostLog(PROBE_NAME, text, 0, 0);
}

EXPORT void __openWindow__(void) { hostLog(PROBE_NAME, "open", 0, 0); }
EXPORT void __reLoad__(void) { hostLog(PROBE_NAME, "reload", 0, 0); }
EXPORT void __end__(void) { hostLog(PROBE_NAME, "end", 0, 0); }
