/* A plug-in for the drain tests, serving "/lag/":
 *   /lag/slow   answers "slow done" once the file named by the request header
 *               "X-Release" exists (the test decides when; at most 60 s);
 *   /lag/stuck  returns without answering: the request stays in work;
 *   /lag/after/N answers "after N" once N milliseconds have passed.
 * Each call is reported when it begins ("lag in PATH"). */
#include "host/plugins/raven_plugin.h"
#include "tests/support/header_value.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static HostLogFn hostLog;
static HostSendResponseFn sendResponse;

EXPORT void __init__(HostLogFn log, HostSendResponseFn response, HostSendFileFn file) {
    (void)file;
    hostLog = log;
    sendResponse = response;
}

EXPORT const char *_GetAuthUrl(void) { return "/lag/"; }

EXPORT void _Event_httpAsk(int32_t isHttps, intptr_t connId, const char *ip, const char *method, const char *path,
                           const char *referer, const char *headers, const void *body, intptr_t bodyLen) {
    (void)ip;
    (void)method;
    (void)referer;
    (void)body;
    (void)bodyLen;
    char line[512];
    snprintf(line, sizeof line, "lag in %s", path);
    hostLog("Lag", line, 0, 0);
    if (strncmp(path, "/lag/after/", 11) == 0) {
        long ms = atol(path + 11);
        struct timespec wait = {ms / 1000, (ms % 1000) * 1000 * 1000};
        nanosleep(&wait, 0);
        char after[64];
        int n = snprintf(after, sizeof after, "after %ld", ms);
        sendResponse(isHttps, connId, 200, "OK", "Content-Type: text/plain", after, (intptr_t)n);
        return;
    }
    if (strcmp(path, "/lag/slow") != 0) return;
    char file[256];
    headerValue(headers, "X-Release:", file, sizeof file);
    struct timespec pause = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 6000 && file[0] && access(file, F_OK) != 0; ++i) nanosleep(&pause, 0);
    static const char done[] = "slow done";
    sendResponse(isHttps, connId, 200, "OK", "Content-Type: text/plain", done, (intptr_t)(sizeof done - 1));
}
