// Start-up and teardown, step by step in the order the host has always used.
// Steps that belong to other parts of the host are called from here.
#include "host/console/startup.h"

#include "common/crash_report.h"
#include "common/datetime.h"
#include "common/gbk_text.h"
#include "common/local_address.h"
#include "common/profile.h"
#include "common/public_address.h"
#include "common/run_dir.h"
#include "host/http/http_service.h"
#include "host/http/request_protection.h"
#include "host/log/access_log.h"
#include "host/log/console_log.h"
#include "host/log/host_state.h"
#include "host/log/log_roller.h"
#include "host/metrics/metrics_listener.h"
#include "host/plugins/plugin_manager.h"

#include <sys/resource.h>

#include <memory>
#include <string>

namespace raven {
namespace {

std::string configPath() { return runPath("config.ini"); }

std::string readSys(std::string_view key, std::string_view fallback) {
    return profileRead(configPath(), "sys", key, fallback);
}

void openAccessLogFromSettings() {
    std::string setting = readSys("access_log", "");
    std::string path = accessLogPath(setting);
    if (path.empty()) return;
    auto file = std::make_unique<AccessFile>(path);
    bool opened = file->isOpen();
    if (!hostAccessLog().open(std::move(file)))
        consoleLog("sys", std::string("access log start fail") + kGbkColon + "path(" + setting + ").", "red");
    else if (!opened)
        consoleLog("sys", std::string("access log open fail") + kGbkColon + "path(" + setting + ").", "red");
    else
        consoleLog("sys", std::string("access log") + kGbkColon + "path(" + setting + ").", "white");
}

}  // namespace

bool raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur == limit.rlim_max) return true;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool runStartup() {
    HostState &state = hostState();

    // Step 1: a plug-in manager for the sequence.
    PluginManager manager;
    // Step 2: the themed look: the terminal console brings its own.

    // Step 3: the moment the console came up.
    state.startTime = localNow();

    // Step 4: the crash handler; its reports go to the run directory's log/.
    installCrashHandler();
    // Step 5: the console is already on screen.

    // Step 6: the host log file: run directory + "/log", named by the date-time.
    state.console.logFile.open();

    // Step 7: the seven text styles.
    setUpStyles(state.console.styles);

    // Step 8: welcome and tips.
    consoleLog("sys", "welcome", "gray");
    consoleLog("sys", std::string("tips") + kGbkColon + "input \"sys order\" to get order list.", "white");
    consoleLog("sys", std::string("tips") + kGbkColon + "input\"sys debug on\" to open debug message.", "white");

    // Step 9: request protection window and per-address maximum.
    std::string protectTotal = readSys("protectDataTotal", "30");
    std::string protectMax = readSys("protectOneMax", "8");
    hostProtection().configure(textToInt(protectTotal), textToInt(protectMax));

    // Step 10: request protection started; its settings shown as read.
    hostProtection().start();
    consoleLog("sys", std::string("start http ask protect") + kGbkColon + "in lately " + protectTotal +
                          "s a ip only can ask " + protectMax + " times\xA3\xACmore than ask will be ignore.");

    // The access log, when access_log names a file; before the servers, so
    // that their first request has its line. A file that cannot be opened
    // is told in red and its lines are dropped (counted) until a reopen works.
    openAccessLogFromSettings();

    // Step 11: plug-ins marked in plugOn, and the listing of every plug-in file.
    consoleLog("plug", std::string("load all complete") + kGbkColon + "\r\n\r\n" + manager.loadAll());

    // Step 12: both servers and their TLS contexts; the host ends when the
    // second TLS context cannot be added (the reason is a red line already).
    if (!createServersOrFail()) return false;

    // Steps 13-14: HTTP and HTTPS started on port_http and port_https.
    std::string errorText;
    std::string portHttp = readSys("port_http", "80");
    if (startHttp(textToInt(portHttp), 1, errorText) == 1)
        consoleLog("server/http", std::string("start success") + kGbkColon + "port(" + portHttp + ").", "yellow");
    else
        consoleLog("server/http",
                   std::string("start fail") + kGbkColon + "port(" + portHttp + "),reason(the poar maybe useing).",
                   "red");
    std::string portHttps = readSys("port_https", "443");
    if (startHttps(textToInt(portHttps), 1, errorText) == 1)
        consoleLog("server/https", std::string("start success") + kGbkColon + "port(" + portHttps + ").", "yellow");
    else
        consoleLog("server/https",
                   std::string("start fail") + kGbkColon + "port(" + portHttps + "),reason(the poar maybe useing).",
                   "red");

    // The metrics listener, when metrics_port is set.
    metrics::startMetricsFromSettings();

    // Step 15: local and public address (the lookup waits for two pages, so
    // the lines so far are shown first).
    pumpConsole();
    std::string location;
    std::string publicAddress = lookupPublicAddress(location);
    consoleLog("server",
               std::string("ip message") + kGbkColon + "local(" + localIpv4Address() + "),net(" + publicAddress +
                   "),location(" + location + ").",
               "white");

    // Step 16: the heartbeat path, read once.
    state.setHeartUrl(readSys("heartPack_url", "/api/this/heart"));
    consoleLog("server", std::string("heart pack url") + kGbkColon + state.heartUrl());

    // From here the log file rolls over at midnight and at log_max_mb; started
    // last, so that its lines come after the start-up's.
    startLogRoller();

    // Step 17: the manager of step 1 is released.
    return true;
}

void runTeardown() {
    // Step 1: a plug-in manager for the teardown.
    PluginManager manager;

    // Steps 2-3: running listeners stopped (both drain together first), servers torn down.
    drainServers();
    if (httpService().httpRunning.load() == 1) stopServer(1);
    if (httpService().httpsRunning.load() == 1) stopServer(0);
    teardownServers();
    metrics::stopMetrics();

    // Step 4: every plug-in gets __end__ and its module is released.
    manager.freeAll();

    // Step 5: the crash handler removed, the previous handlers back.
    restoreCrashHandler();
    // Step 6: the manager is released.
}

void programExit() {
    // The HTTP service objects go first (added with the HTTP service), then the
    // log file, whose close moves it to its end-time name (its roller stops first).
    stopLogRoller();
    hostAccessLog().close();  // the servers are gone: its last lines are queued
    hostState().console.logFile.close();
}

}  // namespace raven
