// The Linkwisp plug-in object: the host's services, the plug-in folder, its
// log file, the current settings generation and the two request handlers.
//
// Threads: the constructor, loadSettings and the destructor run on the host's
// console thread; httpAsk runs on the host's worker threads, several at once.
#pragma once

#include "common/log_file.h"
#include "host/plugins/raven_plugin.h"
#include "plugins/linkwisp/link_store.h"
#include "plugins/linkwisp/settings.h"
#include "plugins/linkwisp/storage_client.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace raven::linkwisp {

struct HostServices {
    HostLogFn log = nullptr;
    HostSendResponseFn sendResponse = nullptr;
    HostSendFileFn sendFile = nullptr;  // kept, never called
};

// One consistent set of settings, credentials and open store. A reload builds
// a new one; requests in flight keep the one they started with until they end.
struct Generation {
    Settings settings;      // read-only after construction
    StorageClient storage;  // read-only after construction
    std::unique_ptr<LinkStore> store;  // never null; thread-safe itself (each operation one unit)
};

// What a handler needs of one request; texts copied from the host's call.
struct Request {
    int32_t isHttps = 0;
    intptr_t connId = 0;
    std::string ip;
    std::string body;
};

class Linkwisp {
public:
    Linkwisp(HostServices host, std::string pluginFolder);
    Linkwisp(const Linkwisp &) = delete;
    Linkwisp &operator=(const Linkwisp &) = delete;

    // Reads config.ini and opens the link store (data.db, or PostgreSQL by
    // "db" "url") as a new generation.
    void loadSettings();
    // Routes POST "/linkwisp/creat" and "/linkwisp/set"; anything else gets no answer.
    void httpAsk(const Request &request, std::string_view method, std::string_view path);
    void log(std::string_view category, std::string_view text, std::string_view colour, bool debugOnly) const;

    const std::string &pluginFolder() const { return pluginFolder_; }

private:
    std::shared_ptr<Generation> current() const;
    void handleCreate(const Request &request, Generation &gen);
    void handleSet(const Request &request, Generation &gen);

    // The three closing steps of every outcome: reply, log-file line, console line.
    void finish(const Request &request, const std::string &page, std::string_view logType,
                std::string_view category, const std::string &logText, const std::string &consoleText,
                std::string_view colour);
    void replyPage(const Request &request, const std::string &page) const;
    // False only when the public site answered 404.
    static bool pageExists(const std::string &url);

    const HostServices host_;
    const std::string pluginFolder_;
    LogFile logFile_{LogFileVariant::Plugin};  // thread-safe itself
    mutable std::mutex generationLock_;        // guards generation_ (the pointer only)
    std::shared_ptr<Generation> generation_;
};

}  // namespace raven::linkwisp
