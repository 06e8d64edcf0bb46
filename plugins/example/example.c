/* Example: the smallest useful ravenhost plug-in, written against the C
 * contract only. It serves the paths containing "/example/":
 *   GET or POST /example/hello  -> 200, "hello from Example"
 *   POST /example/echo          -> 200, the request body sent back
 *   anything else under it      -> 404
 * and answers the console line "example ping" with "pong".
 *
 * Build it as a shared object named after the plug-in (Example.so), copy it to
 * the host's plugins/ folder and type "plug load Example" on the console.
 */
#include "host/plugins/raven_plugin.h"

#include <stdio.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

/* Set once in __init__ on the console thread, before any request arrives. */
static HostLogFn hostLog;
static HostSendResponseFn hostSendResponse;

static int endsWith(const char *text, const char *suffix) {
    size_t n = strlen(text), m = strlen(suffix);
    return n >= m && strcmp(text + n - m, suffix) == 0;
}

static void answer(int32_t isHttps, intptr_t connId, int32_t status, const char *reason, const char *headers,
                   const void *body, intptr_t bodyLen) {
    if (hostSendResponse) hostSendResponse(isHttps, connId, status, reason, headers, body, bodyLen);
}

EXPORT void __init__(HostLogFn log, HostSendResponseFn sendResponse, HostSendFileFn sendFile) {
    (void)sendFile;
    hostLog = log;
    hostSendResponse = sendResponse;
    hostLog("Example", "ready", "pink", 0);
}

/* The host copies this text at once; a static text is the simplest owner. */
EXPORT const char *_GetAuthUrl(void) { return "/example/"; }

/* Called on the host's request threads, several at once: no shared state here. */
EXPORT void _Event_httpAsk(int32_t isHttps, intptr_t connId, const char *ip, const char *method, const char *path,
                           const char *referer, const char *headers, const void *body, intptr_t bodyLen) {
    (void)referer;
    (void)headers;
    char line[512];
    snprintf(line, sizeof line, "%s %s from %s", method, path, ip);
    hostLog("Example", line, "gray", 1); /* shown with "sys debug on" */

    const char *textHeaders = "Content-Type: text/plain; charset=utf-8";
    if (endsWith(path, "/example/hello")) {
        static const char hello[] = "hello from Example";
        answer(isHttps, connId, 200, "OK", textHeaders, hello, (intptr_t)(sizeof hello - 1));
    } else if (endsWith(path, "/example/echo") && strcmp(method, "POST") == 0) {
        answer(isHttps, connId, 200, "OK", "Content-Type: application/octet-stream", body, bodyLen);
    } else {
        static const char missing[] = "no such example";
        answer(isHttps, connId, 404, "Not Found", textHeaders, missing, (intptr_t)(sizeof missing - 1));
    }
}

EXPORT void _Event_receiveOrder(const char *line) {
    if (strcmp(line, "example ping") == 0) hostLog("Example", "pong", "pink", 0);
}

EXPORT void __openWindow__(void) { hostLog("Example", "nothing to set.", "pink", 0); }

EXPORT void __reLoad__(void) { hostLog("Example", "reloaded.", "pink", 0); }

EXPORT void __end__(void) { hostLog("Example", "bye.", "pink", 0); }
