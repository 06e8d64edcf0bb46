// The exports the host looks up. The plug-in object lives from __init__
// to __end__; a request holds its own reference, so __end__ never pulls the
// object from under a handler that is still running.
#include "host/plugins/raven_plugin.h"
#include "plugins/linkwisp/figures.h"
#include "plugins/linkwisp/linkwisp.h"
#include "plugins/linkwisp/secret_fields.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <string>

namespace {

using raven::linkwisp::Linkwisp;

std::mutex instanceLock;                 // guards instance (the pointer only)
std::shared_ptr<Linkwisp> instance;

std::shared_ptr<Linkwisp> currentInstance() {
    std::lock_guard lock(instanceLock);
    return instance;
}

// The plug-in's folder: beside this library, named like the plug-in.
std::string pluginFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&pluginFolder), &info) == 0 || !info.dli_fname) return "plugins/Linkwisp";
    std::string file = info.dli_fname;
    std::size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
    return dir + "/Linkwisp";
}

const char *orEmpty(const char *text) { return text ? text : ""; }

}  // namespace

#define LINKWISP_EXPORT extern "C" __attribute__((visibility("default")))

LINKWISP_EXPORT void __init__(HostLogFn hostLog, HostSendResponseFn hostSendResponse, HostSendFileFn hostSendFile) {
    try {
        auto plugin = std::make_shared<Linkwisp>(
            raven::linkwisp::HostServices{hostLog, hostSendResponse, hostSendFile}, pluginFolder());
        {
            std::lock_guard lock(instanceLock);
            instance = plugin;
        }
        plugin->log("Linkwisp", "init success.", "yellow", true);
    } catch (...) {
        if (hostLog) hostLog("Linkwisp", "init fail.", "red", 0);
    }
}

// The host's optional services, before __init__: Linkwisp counts its
// outcomes and store calls there, and names the fields that carry its keys
// so that the host's debug lines mask them. A host without them never calls this.
LINKWISP_EXPORT void __hostExtras__(const RavenHostExtras *extras) {
    raven::linkwisp::declareSecretFields(extras);
    try {
        raven::linkwisp::attachFigures(extras);
    } catch (...) {
        // Out of memory while declaring: Linkwisp runs without its figures.
    }
}

LINKWISP_EXPORT const char *_GetAuthUrl(void) { return "/linkwisp"; }

LINKWISP_EXPORT void _Event_httpAsk(int32_t isHttps, intptr_t connId, const char *ip, const char *method,
                                    const char *path, const char * /*referer*/, const char * /*headers*/,
                                    const void *body, intptr_t bodyLen) {
    try {
        auto plugin = currentInstance();
        if (!plugin) return;
        raven::linkwisp::Request request;
        request.isHttps = isHttps;
        request.connId = connId;
        request.ip = orEmpty(ip);
        if (body && bodyLen > 0) request.body.assign(static_cast<const char *>(body), static_cast<std::size_t>(bodyLen));
        plugin->httpAsk(request, orEmpty(method), orEmpty(path));
    } catch (...) {
        // Nothing may escape into the host; the request simply gets no answer.
    }
}

LINKWISP_EXPORT void _Event_receiveOrder(const char * /*line*/) {}

LINKWISP_EXPORT void __openWindow__(void) {
    if (auto plugin = currentInstance()) plugin->log("Linkwisp", "no set window.", "yellow", false);
}

LINKWISP_EXPORT void __reLoad__(void) {
    try {
        if (auto plugin = currentInstance()) {
            plugin->loadSettings();
            plugin->log("Linkwisp", "reload data success.", "yellow", true);
        }
    } catch (...) {
    }
}

LINKWISP_EXPORT void __end__(void) {
    std::shared_ptr<Linkwisp> plugin;
    {
        std::lock_guard lock(instanceLock);
        plugin.swap(instance);
    }
    if (plugin) plugin->log("Linkwisp", "will be free.", "yellow", true);
    // The last reference closes the store and moves the log file to its end name.
}
