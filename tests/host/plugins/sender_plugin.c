/* A plug-in for the tests that answers through both send services:
 *   /send/answer  status 201 (given with a high bit set), reason "Made", header
 *                 text with a blank in a name and a line without a colon, the
 *                 request body sent back;
 *   /send/file    the file named by the request header "X-File", 200 "OK";
 *   /send/wait    stays in the call until the console line "sender open" came,
 *                 logging "waiting N" (the calls inside) as it enters, then
 *                 answers "waited"; "sender close" shuts the gate again. */
#include "host/plugins/raven_plugin.h"
#include "tests/support/header_value.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#define EXPORT __attribute__((visibility("default")))

static HostLogFn hostLog;
static HostSendResponseFn sendResponse;
static HostSendFileFn sendFile;
static int gateOpen; /* atomic */
static int waiting;  /* atomic: calls inside /send/wait */

EXPORT void __init__(HostLogFn log, HostSendResponseFn response, HostSendFileFn file) {
    hostLog = log;
    sendResponse = response;
    sendFile = file;
}

EXPORT const char *_GetAuthUrl(void) { return "/send/"; }

EXPORT void _Event_httpAsk(int32_t isHttps, intptr_t connId, const char *ip, const char *method, const char *path,
                           const char *referer, const char *headers, const void *body, intptr_t bodyLen) {
    (void)ip;
    (void)method;
    (void)referer;
    if (strstr(path, "/send/answer")) {
        sendResponse(isHttps, connId, 0x10000 + 201, "Made", "Content-Type: text/plain\r\nX-My Header:1\r\nno colon",
                     body, bodyLen);
    } else if (strstr(path, "/send/file")) {
        char file[1024];
        headerValue(headers, "X-File:", file, sizeof file);
        sendFile(isHttps, connId, 200, "OK", "Content-Type: application/octet-stream", file);
    } else if (strstr(path, "/send/wait")) {
        char line[64];
        snprintf(line, sizeof line, "waiting %d", __atomic_add_fetch(&waiting, 1, __ATOMIC_SEQ_CST));
        hostLog("Sender", line, 0, 0);
        const struct timespec pause = {0, 1000000};
        while (!__atomic_load_n(&gateOpen, __ATOMIC_SEQ_CST)) nanosleep(&pause, 0);
        __atomic_sub_fetch(&waiting, 1, __ATOMIC_SEQ_CST);
        sendResponse(isHttps, connId, 200, "OK", "", "waited", 6);
    }
}

EXPORT void _Event_receiveOrder(const char *line) {
    if (strcmp(line, "sender open") == 0) __atomic_store_n(&gateOpen, 1, __ATOMIC_SEQ_CST);
    if (strcmp(line, "sender close") == 0) __atomic_store_n(&gateOpen, 0, __ATOMIC_SEQ_CST);
}
