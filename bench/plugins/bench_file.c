/* BenchFile: a plug-in for the file benchmark. GET /bench-file/big answers with
 * the file named by the environment variable RAVEN_BENCH_FILE, through the
 * host's file service; anything else under /bench-file/ is a 404.
 */
#include "host/plugins/raven_plugin.h"

#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

/* Set once in __init__, before any request arrives; read-only afterwards. */
static HostSendResponseFn hostSendResponse;
static HostSendFileFn hostSendFile;
static const char *benchFile;

EXPORT void __init__(HostLogFn log, HostSendResponseFn sendResponse, HostSendFileFn sendFile) {
    hostSendResponse = sendResponse;
    hostSendFile = sendFile;
    benchFile = getenv("RAVEN_BENCH_FILE");
    if (log) log("BenchFile", benchFile ? benchFile : "RAVEN_BENCH_FILE is not set", "pink", 0);
}

EXPORT const char *_GetAuthUrl(void) { return "/bench-file/"; }

EXPORT void _Event_httpAsk(int32_t isHttps, intptr_t connId, const char *ip, const char *method, const char *path,
                           const char *referer, const char *headers, const void *body, intptr_t bodyLen) {
    (void)ip;
    (void)referer;
    (void)headers;
    (void)body;
    (void)bodyLen;
    if (benchFile && hostSendFile && strcmp(method, "GET") == 0 && strcmp(path, "/bench-file/big") == 0) {
        hostSendFile(isHttps, connId, 200, "OK", "Content-Type: application/octet-stream", benchFile);
    } else if (hostSendResponse) {
        static const char missing[] = "no such file";
        hostSendResponse(isHttps, connId, 404, "Not Found", "Content-Type: text/plain", missing,
                         (intptr_t)(sizeof missing - 1));
    }
}
