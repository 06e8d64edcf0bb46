/*
 * Carries out the "server" console commands: it starts and stops the HTTP and HTTPS listeners
 * through the HTTP service, reloads the HTTPS server's TLS contexts, and builds the state report
 * text. Results go out as console lines under "server/http" and "server/https", one per listener.
 * Ports are read from the sys section of config.ini on every "server run", so an edited port is
 * used the next time without a restart.
 */
#include "host/console/server_commands.h"

#include "common/gbk_text.h"
#include "common/profile.h"
#include "common/run_dir.h"
#include "host/http/http_service.h"
#include "host/http/tls_contexts.h"
#include "host/log/console_log.h"
#include "host/log/host_state.h"
#include "host/metrics/headline.h"
#include "host/plugins/plugin_files.h"
#include "host/plugins/plugin_manager.h"

namespace raven {
namespace {

std::string readPort(const char *key, const char *fallback) {
    // A missing key yields the fallback text, which the caller turns into the port with textToInt.
    return profileRead(runPath("config.ini"), "sys", key, fallback);
}

// Codes are read as -1 already running, 0 failed (for example a busy port) and 1 started; any
// other value writes no line.
void answerRun(const char *category, int result) {
    if (result == -1)
        consoleLog(category, std::string("run fail") + kGbkColon + "is running.", "red");
    else if (result == 0)
        consoleLog(category, std::string("run fail") + kGbkColon + "error(maybe the port is using).", "red");
    else if (result == 1)
        consoleLog(category, "run success.", "yellow");
}

// "server run": startHttp, then startHttps, each with the port read now from
// config.ini, answered per listener.
void serverRun() {
    std::string errorText;
    // The two starts are independent: a failed HTTP start does not keep HTTPS from being tried.
    answerRun("server/http", startHttp(textToInt(readPort("port_http", "80")), 1, errorText));
    answerRun("server/https", startHttps(textToInt(readPort("port_https", "443")), 1, errorText));
}

void stopOne(const char *category, int isHttp) {
    // isHttp 1 selects the HTTP flag and any other value the HTTPS one; a listener whose flag is
    // already 0 is refused before stopServer is called.
    std::atomic<int> &running = isHttp == 1 ? httpService().httpRunning : httpService().httpsRunning;
    if (running.load() == 0)
        consoleLog(category, std::string("stop fail") + kGbkColon + "is stopping.", "red");
    else if (stopServer(isHttp) == 1)
        consoleLog(category, "stop success.", "yellow");
    else
        consoleLog(category, std::string("stop fail") + kGbkColon + "unknow reason.", "red");
}

// "server stop": both listeners close and drain together, then stopServer
// for HTTP, then HTTPS, answered per listener.
void serverStop() {
    drainServers();
    stopOne("server/http", 1);
    stopOne("server/https", 0);
}

struct ListenerFlags {
    bool http = false;
    bool https = false;
};

// The running flags of the two listeners.
ListenerFlags listenerFlags() {
    return {httpService().httpRunning.load() == 1, httpService().httpsRunning.load() == 1};
}

}  // namespace

void serverCommand(const std::vector<std::string_view> &words) {
    // This test comes before the word-count check, so "server cert reload" reloads and then
    // returns at the check; any other three-word line does nothing.
    if (words.size() == 3 && words[1] == "cert" && words[2] == "reload") reloadCertificates();
    if (words.size() != 2) return;
    // "state" writes two yellow lines: the report, then the metrics headline.
    if (words[1] == "state") {
        consoleLog("sys", buildStateReport(), "yellow");
        consoleLog("sys", metrics::headlineText(), "yellow");
    }
    else if (words[1] == "run")
        serverRun();
    else if (words[1] == "stop")
        serverStop();
}

void reloadCertificates() {
    // Without an HTTPS server object nothing is reloaded and no line is written.
    if (SocketEngine *server = httpService().httpsServer.get()) reloadTlsContexts(*server);
}

std::string buildStateReport() {
    ListenerFlags flags = listenerFlags();
    // Sections are separated by blank CR LF lines; with only HTTP up, the second section ends
    // "http(yes),https(no).".
    std::string report = std::string("state") + kGbkColon + "\r\n\r\n";
    report += std::string("server running") + kGbkColon + "http(";
    report += flags.http ? "yes" : "no";
    report += "),https(";
    report += flags.https ? "yes" : "no";
    report += ").\r\n\r\n";
    report += std::string("heart pack api url") + kGbkColon + hostState().heartUrl() + "\r\n\r\n";
    report += std::string("plug running") + kGbkColon + "\r\n" + PluginManager().listLoaded() + "\r\n\r\n";
    report += std::string("exist plug list") + kGbkColon;
    // File names follow on one line with the separator only between names; no files leaves the
    // list empty.
    bool first = true;
    for (const std::string &name : listPluginNames()) {
        if (!first) report += "\xA1\xA2";  // 、
        report += name;
        first = false;
    }
    return report;
}

}  // namespace raven
