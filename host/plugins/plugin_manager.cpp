/*
 * Drives the plug-in lifecycle over the shared pluginTable. loadAll walks the plug-in files and
 * loads those switched on in config.ini's plugOn section. load opens the module, resolves its
 * exports, calls __hostExtras__ then __init__, copies the auth url and appends the record. free
 * withdraws a record from routing before __end__ and closing the module. Opening, symbol lookup
 * and closing all go through moduleApi, so a loader set beforehand sees every one of them.
 */
#include "host/plugins/plugin_manager.h"

#include "common/gbk_text.h"
#include "common/profile.h"
#include "common/run_dir.h"
#include "host/log/console_log.h"
#include "host/metrics/plugin_metrics.h"
#include "host/plugins/host_extras.h"
#include "host/plugins/host_services.h"
#include "host/plugins/module_loader.h"
#include "host/plugins/plugin_files.h"

namespace raven {
namespace {

std::string configPath() { return runPath("config.ini"); }

template <typename Fn>
Fn lookUp(void *module, const char *name) {
    return reinterpret_cast<Fn>(moduleApi().symbol(module, name));
}

// Drops any directory and the last extension: "plugins/Example.so" gives "Example", "a.b.so" gives
// "a.b", and a name without a dot stays whole.
std::string nameOf(std::string_view fileName) {
    std::size_t slash = fileName.rfind('/');
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    std::size_t dot = fileName.rfind('.');
    return std::string(dot == std::string_view::npos ? fileName : fileName.substr(0, dot));
}

// The search resumes at the replacement's start, not after it, so text that the replacement forms
// is examined again: "\r\n\r\n\r\n" becomes "\r\n\r\n", then "\r\n".
void replaceAll(std::string &text, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos;) text.replace(pos, from.size(), to);
}

}  // namespace

std::string PluginManager::loadAll() {
    std::string result;
    for (const std::string &file : listPluginFiles()) {
        std::string name = nameOf(file);
        // A missing key reads as "0", so a file never switched on is reported as stopping and is
        // not loaded.
        if (profileRead(configPath(), "plugOn", name, "0") == "1")
            result += load(file) ? std::string("success") + kGbkColon : std::string("fail") + kGbkColon;
        else
            result += std::string("stopping") + kGbkColon;
        result += name + "\r\n";
        pumpConsole();  // the console stays responsive while files load
    }
    return result;
}

bool PluginManager::load(std::string_view fileName) {
    auto record = std::make_shared<PluginRecord>();
    record->name = nameOf(fileName);
    std::string path = pluginDirectory() + "/" + std::string(fileName);
    record->module = moduleApi().open(path.c_str());
    // A module that cannot be opened leaves no record and no change to plugOn.
    if (!record->module) return false;
    record->state = 1;

    record->httpAsk = lookUp<PluginHttpAskFn>(record->module, RAVEN_PLUGIN_HTTP_ASK);
    record->receiveOrder = lookUp<PluginReceiveOrderFn>(record->module, RAVEN_PLUGIN_RECEIVE_ORDER);
    record->openWindow = lookUp<PluginVoidFn>(record->module, RAVEN_PLUGIN_OPEN_WINDOW);
    record->figures = &metrics::pluginFigures(record->name);
    // The optional extras first, so that __init__ may already use them.
    if (auto extras = lookUp<PluginHostExtrasFn>(record->module, RAVEN_PLUGIN_HOST_EXTRAS)) extras(hostExtras());
    if (auto init = lookUp<PluginInitFn>(record->module, RAVEN_PLUGIN_INIT)) {
        HostServices services = hostServices();
        init(services.log, services.sendResponse, services.sendFile);
    }
    if (auto getAuthUrl = lookUp<PluginGetAuthUrlFn>(record->module, RAVEN_PLUGIN_GET_AUTH_URL)) {
        const char *authUrl = getAuthUrl();  // the plug-in's text: copied at once
        record->authUrl = authUrl ? authUrl : "";
    }
    // Done even without _GetAuthUrl: the empty url gives no fragments, and route then never
    // matches this record.
    record->fragments = splitAuthUrl(record->authUrl);

    // Loading switches the plug-in on, so the next loadAll loads it again.
    profileWrite(configPath(), "plugOn", record->name, "1");  // a failed write still counts as loaded
    pluginTable().append(std::move(record));
    return true;
}

std::pair<int, PluginManager::RecordPtr> PluginManager::find(std::string_view name) const {
    return pluginTable().find(name);
}

bool PluginManager::free(const RecordPtr &record) {
    // Out of routing first, and no request thread inside, before __end__ and release.
    std::size_t position = pluginTable().withdraw(record);
    if (auto end = lookUp<PluginVoidFn>(record->module, RAVEN_PLUGIN_END)) end();
    if (!moduleApi().close(record->module)) {
        // The record goes back at its former position, but __end__ has already run on it.
        pluginTable().restore(position, record);
        return false;
    }
    record->module = nullptr;
    return true;
}

void PluginManager::freeAll() {
    while (!pluginTable().empty()) {
        RecordPtr first = pluginTable().records().front();
        // Withdrawing again drops the record from the table; without it the loop would take the
        // same first record forever.
        if (!free(first)) pluginTable().withdraw(first);  // its module stays loaded; the loop goes on
    }
}

void PluginManager::openWindow(const RecordPtr &record) {
    if (record->openWindow) record->openWindow();
}

void PluginManager::reload(const RecordPtr &record) {
    if (auto reloadFn = lookUp<PluginVoidFn>(record->module, RAVEN_PLUGIN_RELOAD)) reloadFn();
}

std::string PluginManager::listLoaded() const {
    std::string text;
    for (const RecordPtr &record : pluginTable().records()) {
        text += record->name;
        text += pluginTable().state(*record) != 0 ? std::string(kGbkColon) + "yes" : std::string(kGbkColon) + "no";
        text += std::string("\xA3\xAC" "auth url") + kGbkColon + record->authUrl + "\r\n";
    }
    // No blank lines, no break at either end.
    replaceAll(text, "\r\n\r\n", "\r\n");
    if (text.rfind("\r\n", 0) == 0) text.erase(0, 2);
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
    return text;
}

int routeRequest(const RoutedRequest &request) { return pluginTable().route(request); }

}  // namespace raven
