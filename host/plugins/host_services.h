// The three services the host hands to every plug-in in __init__. Callable
// from any thread; every text is copied before the call returns; a null text
// counts as empty. Nothing is thrown back into the plug-in.
#pragma once

#include "host/plugins/raven_plugin.h"

extern "C" {

// A console line through consoleLog.
void hostLog(const char *category, const char *content, const char *colour, int32_t debugOnly);

// One HTTP response on connection connId of the HTTPS server (isHttps != 0) or
// the HTTP server: the status's low 16 bits, the reason as given (also when
// empty), the headers parsed from "Name:value" lines, bodyLen bytes of body.
void hostSendResponse(int32_t isHttps, intptr_t connId, int32_t status, const char *reason, const char *headers,
                      const void *body, intptr_t bodyLen);

// The same with a file for body (404 "Not Found" when it cannot be opened).
void hostSendFile(int32_t isHttps, intptr_t connId, int32_t status, const char *reason, const char *headers,
                  const char *filePath);

}

namespace raven {

// The services as __init__ receives them.
struct HostServices {
    HostLogFn log;
    HostSendResponseFn sendResponse;
    HostSendFileFn sendFile;
};
HostServices hostServices();

}  // namespace raven
