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

/* Optional host services beyond the three of __init__, in a table handed to
 * the optional export __hostExtras__ just before __init__. A plug-in without
 * that export loads as before; a plug-in with it on a host without it gets
 * no call. size is the table as the host built it: a field is there only
 * when it ends within size, so later hosts append fields and old plug-ins
 * read only what they know. The table lives as long as the process. */
typedef intptr_t (*HostMetricDeclareFn)(const char *name, const char *help,
                                        const char *labels, int32_t kind);
typedef void (*HostMetricAddFn)(intptr_t metric, double value);
typedef void (*HostSecretFieldsFn)(const char *names);
typedef struct RavenHostExtras {
    uint32_t size;     /* sizeof the table as the host knows it */
    uint32_t version;  /* 2; 1 ended after metricAdd */
    /* Declares a figure for the host's metrics listener: kind 0 a counter,
     * 1 a histogram of seconds. name: [a-zA-Z_][a-zA-Z0-9_]*, at most 100
     * bytes, not starting with "ravenhost_"; labels: "" or "key=value" pairs
     * joined by ',', values of [A-Za-z0-9_.-]. The same name and labels give
     * the same handle again; 0 when refused. Takes a lock: declare in
     * __init__, not per request. */
    HostMetricDeclareFn metricDeclare;
    /* A counter adds value (whole, >= 0); a histogram observes value
     * seconds. Takes no lock; handle 0 or unknown is ignored. */
    HostMetricAddFn metricAdd;
    /* Version 2. Names form fields whose values the host shows as "******"
     * in its debug lines of request bodies: names joined by ',', blanks
     * around a name ignored. A field matches when its percent-decoded name
     * ends in one of them, without regard to case, or its decoded value
     * holds "name=". Names add up over calls and plug-ins and stay for the
     * life of the process. Takes a lock: call in __hostExtras__ or __init__. */
    HostSecretFieldsFn secretFields;
} RavenHostExtras;
typedef void (*PluginHostExtrasFn)(const RavenHostExtras *extras);

/* Export names, as looked up with dlsym. */
#define RAVEN_PLUGIN_INIT          "__init__"
#define RAVEN_PLUGIN_GET_AUTH_URL  "_GetAuthUrl"
#define RAVEN_PLUGIN_HTTP_ASK      "_Event_httpAsk"
#define RAVEN_PLUGIN_RECEIVE_ORDER "_Event_receiveOrder"
#define RAVEN_PLUGIN_OPEN_WINDOW   "__openWindow__"
#define RAVEN_PLUGIN_RELOAD        "__reLoad__"
#define RAVEN_PLUGIN_END           "__end__"
#define RAVEN_PLUGIN_HOST_EXTRAS   "__hostExtras__"

#ifdef __cplusplus
}
#endif

#endif /* RAVEN_PLUGIN_H */
