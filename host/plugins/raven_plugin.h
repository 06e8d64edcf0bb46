/* The contract between ravenhost and its plug-ins. Every plug-in includes this
 * header and exports any of the functions below with C linkage.
 *
 * Texts are GBK and zero-terminated; a null text from a plug-in counts as
 * empty. The receiver copies every text and buffer it wants to keep: nothing
 * allocated on one side is freed on the other. The only plug-in-owned text
 * the host reads after a call returns is the _GetAuthUrl result, copied at once.
 */
#ifndef RAVEN_PLUGIN_H
#define RAVEN_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Host services, handed to __init__; callable from any thread. */
typedef void (*HostLogFn)(const char *category, const char *content,
                          const char *colour, int32_t debugOnly);
typedef void (*HostSendResponseFn)(int32_t isHttps, intptr_t connId, int32_t status,
                                   const char *reason, const char *headers,
                                   const void *body, intptr_t bodyLen);
typedef void (*HostSendFileFn)(int32_t isHttps, intptr_t connId, int32_t status,
                               const char *reason, const char *headers,
                               const char *filePath);

/* Plug-in exports, all optional. */
typedef void (*PluginInitFn)(HostLogFn, HostSendResponseFn, HostSendFileFn);
typedef const char *(*PluginGetAuthUrlFn)(void);
typedef void (*PluginHttpAskFn)(int32_t isHttps, intptr_t connId, const char *ip,
                                const char *method, const char *path, const char *referer,
                                const char *headers, const void *body, intptr_t bodyLen);
typedef void (*PluginReceiveOrderFn)(const char *line);
typedef void (*PluginVoidFn)(void);

/* Export names, as looked up with dlsym. */
#define RAVEN_PLUGIN_INIT          "__init__"
#define RAVEN_PLUGIN_GET_AUTH_URL  "_GetAuthUrl"
#define RAVEN_PLUGIN_HTTP_ASK      "_Event_httpAsk"
#define RAVEN_PLUGIN_RECEIVE_ORDER "_Event_receiveOrder"
#define RAVEN_PLUGIN_OPEN_WINDOW   "__openWindow__"
#define RAVEN_PLUGIN_RELOAD        "__reLoad__"
#define RAVEN_PLUGIN_END           "__end__"

#ifdef __cplusplus
}
#endif

#endif /* RAVEN_PLUGIN_H */
