// ravenwatch: keeps ravenhost alive. Polls the host's heartbeat from a worker
// thread; after three misses in a row kills every copy of this folder's
// ravenhost and starts a new one. SIGTERM, SIGINT or SIGHUP end it at once.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "common/run_dir.h"
#include "watchdog/heartbeat_monitor.h"
#include "watchdog/host_processes.h"
#include "watchdog/watch_console.h"
#include "watchdog/watch_options.h"
#include "watchdog/watch_settings.h"

namespace {

int runWatch(const raven::WatchOptions &options) {
    using namespace raven;
    bool terminal = ::isatty(STDOUT_FILENO) != 0;
    if (options.console == WatchConsole::FullScreen && !terminal) {
        std::fputs("ravenwatch: --console tui needs a terminal on stdout\n", stderr);
        return 2;
    }
    if (options.runDir) setRunDirectory(*options.runDir);
    ::signal(SIGPIPE, SIG_IGN);  // a peer closing early is a failed poll, not a death

    // Stop signals are taken by sigwait below; blocked before the polling
    // thread starts so that it inherits the mask.
    sigset_t stopSignals;
    ::sigemptyset(&stopSignals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&stopSignals, s);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Read once; written before the polling thread starts, read-only afterwards.
    const WatchSettings settings = readWatchSettings(runDirectory());
    const std::chrono::milliseconds interval = std::chrono::seconds(options.intervalSeconds);
    const std::chrono::milliseconds pollTimeout = pollTimeoutFor(interval);

    openWatchConsole(options.console == WatchConsole::FullScreen ||
                     (options.console == WatchConsole::Automatic && terminal));
    auto warnAboutRunDirectory = [&] {
        if (std::string warning = runDirectoryWarning(settings.runDir); !warning.empty()) watchConsoleLine(warning);
    };
    warnAboutRunDirectory();
    HeartbeatMonitor monitor(
        interval,
        [&] {
            reapChildren();
            return pollHeartbeat(settings.heartbeatUrl, pollTimeout);
        },
        [&] {
            warnAboutRunDirectory();  // again: the kill script is about to be written there
            killHosts(settings.runDir, settings.hostPath);
            startHost(settings.runDir, settings.hostPath);
        });
    monitor.start();

    int received = 0;
    ::sigwait(&stopSignals, &received);
    // At once, as closing the window did: a poll under way is abandoned.
    closeWatchConsole();
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    raven::WatchOptions options = raven::parseWatchOptions(argc, argv);
    if (!options.error.empty()) {
        std::fprintf(stderr, "ravenwatch: %s\n%s", options.error.c_str(), raven::kWatchUsage);
        return 2;
    }
    if (options.help) {
        std::fputs(raven::kWatchUsage, stdout);
        return 0;
    }
    try {
        return runWatch(options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ravenwatch: %s\n", e.what());
        return 1;
    }
}
