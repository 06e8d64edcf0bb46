/* Plug-ins that break the contract, one way each (chosen by a MISBEHAVE_
 * define); without one it is a plain C plug-in that answers every request
 * under "/t" with 200 "ok". Every variant logs its console lines under "Bad".
 *   order "late"     answers the request kept from before, from a thread
 *   order "release"  lets a blocked call go (so does a request for "/t/release")
 *   order "hang"     stays in the call until released (MISBEHAVE_ORDER_BLOCKS)
 *   order "shout"    logs a line holding an escape sequence and a bell */
#include "host/plugins/raven_plugin.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

#define EXPORT __attribute__((visibility("default")))

/* Set in __init__ on the console thread before any request. */
static HostLogFn hostLog;
static HostSendResponseFn sendResponse;
/* The request kept for a later answer; written by a request thread, read by the console thread after it. */
static intptr_t keptId;   /* atomic */
static int32_t keptHttps; /* atomic */
static int released;      /* atomic */

static void answerOk(int32_t isHttps, intptr_t connId, const char *headers) {
    sendResponse(isHttps, connId, 200, "OK", headers, "ok", 2);
}

static void *answerKept(void *unused) {
    (void)unused;
    answerOk(__atomic_load_n(&keptHttps, __ATOMIC_SEQ_CST), __atomic_load_n(&keptId, __ATOMIC_SEQ_CST), "");
    return 0;
}

EXPORT void __init__(HostLogFn log, HostSendResponseFn response, HostSendFileFn file) {
    (void)file;
    hostLog = log;
    sendResponse = response;
}

EXPORT const char *_GetAuthUrl(void) {
#if defined(MISBEHAVE_AUTH_URL_CHANGES)
    static int calls; /* console thread only */
    return calls++ == 0 ? "/t" : "/t,/u";
#elif defined(MISBEHAVE_OVERLAPPING)
    return "/t,/t/x"; /* "/t/x" matches both: two calls, each answered */
#else
    return "/t";
#endif
}

#ifndef MISBEHAVE_NO_HTTP_ASK
EXPORT void _Event_httpAsk(int32_t isHttps, intptr_t connId, const char *ip, const char *method, const char *path,
                           const char *referer, const char *headers, const void *body, intptr_t bodyLen) {
    (void)isHttps, (void)connId, (void)ip, (void)method, (void)path, (void)referer, (void)headers, (void)body,
        (void)bodyLen;
#if defined(MISBEHAVE_TWO_ANSWERS)
    answerOk(isHttps, connId, "");
    answerOk(isHttps, connId, "");
#elif defined(MISBEHAVE_KEEPS_REQUEST)
    __atomic_store_n(&keptHttps, isHttps, __ATOMIC_SEQ_CST);
    __atomic_store_n(&keptId, connId, __ATOMIC_SEQ_CST);
#elif defined(MISBEHAVE_BARE_LF)
    answerOk(isHttps, connId, "Content-Type:text/plain\nX-Smuggled:1");
#elif defined(MISBEHAVE_CONTROL_BYTE)
    answerOk(isHttps, connId, "X-Tag:a\x01" "b");
#elif defined(MISBEHAVE_BLOCKS)
    const struct timespec pause = {0, 1000000};
    while (!__atomic_load_n(&released, __ATOMIC_SEQ_CST)) nanosleep(&pause, 0);
#elif defined(MISBEHAVE_UNKNOWN_ID)
    answerOk(isHttps, connId + 1000, "");
#elif defined(MISBEHAVE_WRONG_SERVER)
    answerOk(!isHttps, connId, "");
#elif defined(MISBEHAVE_BAD_BODY)
    sendResponse(isHttps, connId, 200, "OK", "", 0, 5);
#else
    if (strcmp(path, "/t/release") == 0) __atomic_store_n(&released, 1, __ATOMIC_SEQ_CST);
    answerOk(isHttps, connId, "Content-Type:text/plain");
#endif
}
#endif

EXPORT void _Event_receiveOrder(const char *line) {
    if (strcmp(line, "late") == 0) {
        pthread_t thread;
        if (pthread_create(&thread, 0, answerKept, 0) == 0) pthread_join(thread, 0);
    } else if (strcmp(line, "release") == 0) {
        __atomic_store_n(&released, 1, __ATOMIC_SEQ_CST);
#ifdef MISBEHAVE_ORDER_BLOCKS
    } else if (strcmp(line, "hang") == 0) {
        const struct timespec pause = {0, 1000000};
        while (!__atomic_load_n(&released, __ATOMIC_SEQ_CST)) nanosleep(&pause, 0);
#endif
    } else if (strcmp(line, "shout") == 0) {
        hostLog("Bad", "\x1b[2Jcleared\a", "red", 0);
    }
}

EXPORT void __end__(void) {
#ifdef MISBEHAVE_ANSWERS_IN_END
    answerKept(0);
#endif
    hostLog("Bad", "bye.", "pink", 0);
}
