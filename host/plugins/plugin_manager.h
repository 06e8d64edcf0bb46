// PluginManager: loads and frees plug-ins following the C contract, keeps the
// plugOn section of config.ini, lists what is loaded and routes requests.
// Holds nothing of its own: every instance works on pluginTable. Everything
// but routeRequest runs on the console thread.
#pragma once

#include "host/http/request_route.h"
#include "host/plugins/plugin_table.h"

#include <string>
#include <string_view>

namespace raven {

class PluginManager {
public:
    using RecordPtr = PluginTable::RecordPtr;

    // Loads every plug-in file whose plugOn key is "1"; one line per file:
    // "success：", "fail：" or "stopping：" + name, each ending in CR LF.
    std::string loadAll();
    // fileName is name + ".so" in the plug-in folder.
    bool load(std::string_view fileName);
    // Position from 1 and the record; 0 and nullptr when the name is not loaded.
    std::pair<int, RecordPtr> find(std::string_view name) const;
    // __end__, then the module released; waits for requests inside the plug-in.
    // False when the module could not be released: the record stays.
    bool free(const RecordPtr &record);
    // Frees every plug-in; a module that cannot be released is dropped from the table.
    void freeAll();
    void openWindow(const RecordPtr &record);
    void reload(const RecordPtr &record);
    // "name：yes，auth url：..." per plug-in, without blank lines.
    std::string listLoaded() const;
};

// Request threads: hands the request to every running plug-in whose fragment
// occurs in the path, once per fragment. Registered with setRequestRoute.
int routeRequest(const RoutedRequest &request);

}  // namespace raven
