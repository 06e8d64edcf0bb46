#include "plugins/linkwisp/linkwisp.h"

#include "common/http_client.h"
#include "plugins/linkwisp/figures.h"
#include "plugins/linkwisp/open_link_store.h"
#include "plugins/linkwisp/texts.h"
#include "plugins/linkwisp/status_line.h"

#include <utility>

namespace raven::linkwisp {

Linkwisp::Linkwisp(HostServices host, std::string pluginFolder)
    : host_(host), pluginFolder_(std::move(pluginFolder)) {
    logFile_.open(pluginFolder_ + "/log");
    loadSettings();
}

void Linkwisp::loadSettings() {
    auto gen = std::make_shared<Generation>();
    gen->settings = readSettings(pluginFolder_ + "/config.ini");
    const Settings &s = gen->settings;
    gen->storage.setCredentials(s.bucket, s.user, s.password, s.apiRoot, s.purgeRoot);
    std::string problem;
    gen->store = openLinkStore(s, pluginFolder_, problem);
    if (!problem.empty()) log("Linkwisp", problem, "red", false);
    std::lock_guard lock(generationLock_);
    generation_ = std::move(gen);
}

std::shared_ptr<Generation> Linkwisp::current() const {
    std::lock_guard lock(generationLock_);
    return generation_;
}

void Linkwisp::httpAsk(const Request &request, std::string_view method, std::string_view path) {
    if (method != "POST") return;
    if (path != "/linkwisp/set" && path != "/linkwisp/creat") return;
    std::shared_ptr<Generation> gen = current();
    if (!gen) return;
    if (path == "/linkwisp/set")
        handleSet(request, *gen);
    else
        handleCreate(request, *gen);
}

void Linkwisp::log(std::string_view category, std::string_view text, std::string_view colour,
                   bool debugOnly) const {
    if (!host_.log) return;
    host_.log(std::string(category).c_str(), std::string(text).c_str(), std::string(colour).c_str(),
              debugOnly ? 1 : 0);
}

void Linkwisp::finish(const Request &request, const std::string &page, std::string_view logType,
                      std::string_view category, const std::string &logText, const std::string &consoleText,
                      std::string_view colour) {
    replyPage(request, page);
    // Every log text starts with its head ("success", "fail(...)") and a colon.
    countOutcome(logType, std::string_view(logText).substr(0, logText.find(texts::kColon)));
    logFile_.writeLine(logType, logText);
    log(category, consoleText, colour, false);
}

void Linkwisp::replyPage(const Request &request, const std::string &page) const {
    if (!host_.sendResponse) return;
    host_.sendResponse(request.isHttps, request.connId, 200, "OK", "", page.data(),
                       static_cast<intptr_t>(page.size()));
}

}  // namespace raven::linkwisp

namespace raven::linkwisp {

bool Linkwisp::pageExists(const std::string &url) {
    HttpFetchArgs args;
    httpFetchBytes(url, args);
    return lastStatusCode(args.returnedHeaders) != 404;
}

}  // namespace raven::linkwisp
