// A ravenhost plug-in in C++17 over the C contract (raven_plugin.h).
//
//   #include <ravenhost/plugin.hpp>
//   class Hello : public ravenhost::Plugin {
//       std::string authUrl() override { return "/hello/"; }
//       void onRequest(const ravenhost::Request &request, ravenhost::Responder responder) override {
//           responder.send(ravenhost::Answer(200).header("Content-Type", "text/plain").body("hi"));
//       }
//   };
//   RAVENHOST_PLUGIN(Hello, "Hello")
//
// RAVENHOST_PLUGIN defines the C exports. Each catches every exception at the
// edge and reports it as a red console line; a request whose handler threw
// before answering gets 500. Build with -fvisibility=hidden: the exports are
// marked visible, nothing else needs to be.
#ifndef RAVENHOST_PLUGIN_HPP
#define RAVENHOST_PLUGIN_HPP

#include <ravenhost/answer.hpp>
#include <ravenhost/host.hpp>
#include <ravenhost/raven_plugin.h>
#include <ravenhost/request.hpp>
#include <ravenhost/responder.hpp>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace ravenhost {

namespace detail {
class Entry;
}

// Made in __init__ (after the host's services are in place), destroyed
// after onEnd. onRequest runs on the host's request threads, several at once:
// guard your own shared state. Every other call comes on the console thread.
class Plugin {
public:
    virtual ~Plugin() = default;

    // Console thread, once, right after construction: the services are there.
    virtual void onInit() {}
    // Path fragments joined by ','; asked once, at load.
    virtual std::string authUrl() = 0;
    // Answer through responder, during the call or later from any thread
    // (keep a copy); the request's texts are gone once this returns.
    virtual void onRequest(const Request &request, Responder responder) = 0;
    virtual void onOrder(std::string_view line) { (void)line; }
    virtual void onOpenWindow() {}
    virtual void onReload() {}
    // No request comes after, and none is inside.
    virtual void onEnd() {}

protected:
    const Host &host() const { return host_; }
    // Optional services (nullptr on a host without them); read only the
    // fields that end within extras()->size.
    const RavenHostExtras *extras() const { return extras_; }
    // A console line under the plug-in's category.
    void log(std::string_view content, std::string_view colour = "white", bool debugOnly = false) const noexcept {
        host_.log(category_, content, colour, debugOnly);
    }

private:
    friend class detail::Entry;
    Host host_;
    const char *category_ = "";
    const RavenHostExtras *extras_ = nullptr;
};

namespace detail {

// The plug-in's side of every export: one per shared object (a static of
// RAVENHOST_PLUGIN). The console thread alone writes it, in __hostExtras__,
// __init__ and __end__; request threads only read it, between __init__ and
// __end__, which the host orders around them.
class Entry {
public:
    using Factory = std::unique_ptr<Plugin> (*)();
    Entry(Factory factory, const char *category) noexcept : factory_(factory), category_(category) {}

    void hostExtras(const RavenHostExtras *extras) noexcept { extras_ = extras; }

    void init(HostLogFn log, HostSendResponseFn sendResponse, HostSendFileFn sendFile) noexcept {
        host_ = Host(log, sendResponse, sendFile);
        guard("__init__", [&] {
            plugin_ = factory_();
            plugin_->host_ = host_;
            plugin_->category_ = category_;
            plugin_->extras_ = extras_;
            plugin_->onInit();
        });
    }

    // The text stays ours; the host copies it before the next call to us.
    const char *authUrl() noexcept {
        guard("_GetAuthUrl", [&] {
            authUrl_.clear();
            if (plugin_) authUrl_ = plugin_->authUrl();
        });
        return authUrl_.c_str();
    }

    void httpAsk(int32_t isHttps, intptr_t connId, const char *ip, const char *method, const char *path,
                 const char *referer, const char *headers, const void *body, intptr_t bodyLen) noexcept {
        if (!plugin_) return;
        std::unique_ptr<Responder> responder;
        bool threw = guard("_Event_httpAsk", [&] {
            responder = std::make_unique<Responder>(host_, category_, isHttps, connId);
            plugin_->onRequest(Request(isHttps, connId, ip, method, path, referer, headers, body, bodyLen),
                               *responder);
        });
        if (!threw) return;
        if (responder)
            responder->fail();
        else if (host_.sendResponse())  // no room even for the responder: answer without it
            host_.sendResponse()(isHttps, connId, 500, "Internal Server Error", "", nullptr, 0);
    }

    void receiveOrder(const char *line) noexcept {
        guard("_Event_receiveOrder", [&] {
            if (plugin_) plugin_->onOrder(line ? std::string_view(line) : std::string_view());
        });
    }
    void openWindow() noexcept {
        guard("__openWindow__", [&] {
            if (plugin_) plugin_->onOpenWindow();
        });
    }
    void reload() noexcept {
        guard("__reLoad__", [&] {
            if (plugin_) plugin_->onReload();
        });
    }
    void end() noexcept {
        guard("__end__", [&] {
            if (plugin_) plugin_->onEnd();
        });
        plugin_.reset();
    }

private:
    // Runs fn; an exception ends there, told as a red console line. True when one did.
    template <typename Fn>
    bool guard(const char *where, Fn &&fn) noexcept {
        try {
            fn();
            return false;
        } catch (const std::exception &e) {
            report(where, e.what());
        } catch (...) {
            report(where, "an exception of unknown type");
        }
        return true;
    }
    void report(const char *where, const char *what) noexcept {
        try {
            host_.log(category_, std::string("exception in ") + where + ": " + what, "red");
        } catch (...) {
            host_.log(category_, "exception, and no memory to tell it", "red");
        }
    }

    const Factory factory_;
    const char *const category_;
    Host host_;
    const RavenHostExtras *extras_ = nullptr;
    std::unique_ptr<Plugin> plugin_;
    std::string authUrl_;
};

}  // namespace detail
}  // namespace ravenhost

#define RAVENHOST_EXPORT extern "C" __attribute__((visibility("default")))

// Defines the exports for PluginClass (default-constructible, derived from
// ravenhost::Plugin); category names it in console lines (a literal).
#define RAVENHOST_PLUGIN(PluginClass, category)                                                                   \
    static ::ravenhost::detail::Entry ravenhostEntry(                                                             \
        []() -> std::unique_ptr<::ravenhost::Plugin> { return std::make_unique<PluginClass>(); }, category);    \
    RAVENHOST_EXPORT void __hostExtras__(const RavenHostExtras *extras) { ravenhostEntry.hostExtras(extras); }  \
    RAVENHOST_EXPORT void __init__(HostLogFn log, HostSendResponseFn sendResponse, HostSendFileFn sendFile) {    \
        ravenhostEntry.init(log, sendResponse, sendFile);                                                         \
    }                                                                                                             \
    RAVENHOST_EXPORT const char *_GetAuthUrl(void) { return ravenhostEntry.authUrl(); }                           \
    RAVENHOST_EXPORT void _Event_httpAsk(int32_t isHttps, intptr_t connId, const char *ip, const char *method,    \
                                         const char *path, const char *referer, const char *headers,              \
                                         const void *body, intptr_t bodyLen) {                                    \
        ravenhostEntry.httpAsk(isHttps, connId, ip, method, path, referer, headers, body, bodyLen);               \
    }                                                                                                             \
    RAVENHOST_EXPORT void _Event_receiveOrder(const char *line) { ravenhostEntry.receiveOrder(line); }            \
    RAVENHOST_EXPORT void __openWindow__(void) { ravenhostEntry.openWindow(); }                                   \
    RAVENHOST_EXPORT void __reLoad__(void) { ravenhostEntry.reload(); }                                           \
    RAVENHOST_EXPORT void __end__(void) { ravenhostEntry.end(); }

#endif  // RAVENHOST_PLUGIN_HPP
