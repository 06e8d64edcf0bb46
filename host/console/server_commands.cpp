#include "host/console/server_commands.h"

#include "host/console/console_log.h"
#include "host/console/host_state.h"
#include "host/plugins/plugin_files.h"
#include "host/plugins/plugin_manager.h"

namespace raven {
namespace {

// "server run": startHttp, then startHttps, each with the port read now from
// config.ini, answered per listener. Connected when the HTTP service lands;
// until then there is no listener to start.
void serverRun() {}

// "server stop": stopServer for HTTP, then HTTPS, answered per listener.
// Connected when the HTTP service lands.
void serverStop() {}

struct ListenerFlags {
    bool http = false;
    bool https = false;
};

// The running flags of the two listeners. Nothing listens until the HTTP
// service is linked in.
ListenerFlags listenerFlags() { return {}; }

}  // namespace

void serverCommand(const std::vector<std::string_view> &words) {
    if (words.size() != 2) return;
    if (words[1] == "state")
        consoleLog("sys", buildStateReport(), "yellow");
    else if (words[1] == "run")
        serverRun();
    else if (words[1] == "stop")
        serverStop();
}

std::string buildStateReport() {
    ListenerFlags flags = listenerFlags();
    std::string report = "state\xA3\xBA\r\n\r\n";
    report += "server running\xA3\xBAhttp(";
    report += flags.http ? "yes" : "no";
    report += "),https(";
    report += flags.https ? "yes" : "no";
    report += ").\r\n\r\n";
    report += "heart pack api url\xA3\xBA" + hostState().heartUrl() + "\r\n\r\n";
    report += "plug running\xA3\xBA\r\n" + PluginManager().listLoaded() + "\r\n\r\n";
    report += "exist plug list\xA3\xBA";
    bool first = true;
    for (const std::string &name : listPluginNames()) {
        if (!first) report += "\xA1\xA2";  // 、
        report += name;
        first = false;
    }
    return report;
}

}  // namespace raven
