/*
 * Turns a three-word "plug" command into one plug-in action and answers it with a console line
 * under "plug": red for a refusal, yellow or white for success. plugCommand picks the action by
 * the second word and hands a fresh PluginManager and the third word to one helper. Every helper
 * except load first looks the name up with find and refuses when no record comes back. Run and
 * stop only flip the record's state in pluginTable(), and a successful free also writes "0" under
 * plugOn in config.ini. passLineToPlugins gives a whole line to every record's receiveOrder
 * callback.
 */
#include "host/console/plug_commands.h"

#include "common/gbk_text.h"
#include "common/profile.h"
#include "common/run_dir.h"
#include "host/log/console_log.h"
#include "host/plugins/plugin_files.h"
#include "host/plugins/plugin_manager.h"

#include <string>

namespace raven {
namespace {

// The helpers return this void call, so a refusal answers and leaves in one statement.
void answer(std::string_view text, std::string_view colour) { consoleLog("plug", text, colour); }

// The checks run in order: plug-in file missing, then already loaded, then the load itself. The
// load takes the name with kPluginExtension appended; the file check and find take the bare name.
void plugLoad(PluginManager &manager, const std::string &name) {
    if (!pluginFileExists(name)) return answer(std::string("load fail") + kGbkColon + "error unexist.", "red");
    if (manager.find(name).second) return answer(std::string("load fail") + kGbkColon + "is running.", "red");
    if (manager.load(name + std::string(kPluginExtension)))
        answer("load success.", "yellow");
    else
        answer(std::string("load fail") + kGbkColon + "error unknow.", "red");
}

void plugFree(PluginManager &manager, const std::string &name) {
    auto record = manager.find(name).second;
    if (!record) return answer(std::string("free fail") + kGbkColon + "unloading.", "red");
    if (!manager.free(record)) return answer(std::string("free fail") + kGbkColon + "error unknow.", "red");
    // This is reached only after free succeeded, so a failed free leaves config.ini as it was.
    profileWrite(runPath("config.ini"), "plugOn", name, "0");
    answer("free success.", "yellow");
}

void plugRun(PluginManager &manager, const std::string &name) {
    auto record = manager.find(name).second;
    if (!record) return answer(std::string("run fail") + kGbkColon + "unload.", "red");
    // State 1 is running and 0 is stopped; a second run, like a second stop, is refused rather
    // than repeated.
    if (pluginTable().state(*record) == 1) return answer(std::string("run fail") + kGbkColon + "is running", "red");
    pluginTable().setState(*record, 1);
    answer("run success.", "yellow");
}

void plugStop(PluginManager &manager, const std::string &name) {
    auto record = manager.find(name).second;
    if (!record) return answer(std::string("stop fail") + kGbkColon + "unload.", "red");
    if (pluginTable().state(*record) == 0) return answer(std::string("stop fail") + kGbkColon + "stopping", "red");
    pluginTable().setState(*record, 0);
    answer("stop success.", "white");
}

void plugSet(PluginManager &manager, const std::string &name) {
    auto record = manager.find(name).second;
    if (!record) return answer(std::string("stop fail") + kGbkColon + "unload.", "red");
    manager.openWindow(record);
    answer("please to set <" + name + ">.", "yellow");
}

void plugReload(PluginManager &manager, const std::string &name) {
    auto record = manager.find(name).second;
    if (!record) return answer(std::string("stop fail") + kGbkColon + "unload.", "red");
    manager.reload(record);
    answer("reload down <" + name + ">.", "yellow");
}

}  // namespace

void plugCommand(const std::vector<std::string_view> &words) {
    // Any other word count, or an unknown verb below, does nothing and writes no line; for example
    // "plug load" alone is ignored.
    if (words.size() != 3) return;
    PluginManager manager;
    std::string name(words[2]);
    std::string_view verb = words[1];
    if (verb == "load")
        plugLoad(manager, name);
    else if (verb == "free")
        plugFree(manager, name);
    else if (verb == "run")
        plugRun(manager, name);
    else if (verb == "stop")
        plugStop(manager, name);
    else if (verb == "set")
        plugSet(manager, name);
    else if (verb == "reload")
        plugReload(manager, name);
}

void passLineToPlugins(std::string_view line) {
    // The line is copied so that c_str() hands each callback a terminated string; records whose
    // receiveOrder is null are skipped.
    const std::string text(line);
    for (const auto &record : pluginTable().records())
        if (record->receiveOrder) record->receiveOrder(text.c_str());
}

}  // namespace raven
