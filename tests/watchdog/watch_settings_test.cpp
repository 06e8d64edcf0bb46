/*
 * Checks two parts of the watchdog's startup against literal input. readWatchSettings builds the
 * heartbeat URL, host path and canonical run directory from a run folder's config.ini.
 * parseWatchOptions turns a command line into options or an error text. The expected strings
 * record the exact formats those functions produce.
 */
#include "watchdog/watch_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/local_address.h"
#include "tests/support/temp_dir.h"
#include "watchdog/watch_options.h"

namespace raven {
namespace {

TEST(WatchSettings, HeartbeatUrlFromTheSharedConfig) {
    test::TempDir dir;
    // Section and key names are in upper case here, yet the expected URL below still picks up
    // 8080, so the lookup must ignore case.
    test::writeFile(dir.file("config.ini"),
                    "[SYS]\r\nPORT_HTTP=8080\r\nheartPack_url=/beat\r\nbind_ip=10.1.2.3\r\nport_https=8443\r\n");
    WatchSettings s = readWatchSettings(dir.path() + "/");
    EXPECT_EQ(s.heartbeatUrl, "http://10.1.2.3:8080/beat");
    EXPECT_EQ(s.hostPath, s.runDir + "/ravenhost");
    EXPECT_EQ(s.runDir, std::filesystem::canonical(dir.path()).string());  // no trailing '/'


    // No file: no port and no path (no defaults here); the address is the local one.
    test::TempDir empty;
    EXPECT_EQ(readWatchSettings(empty.path()).heartbeatUrl, "http://" + localIpv4Address() + ":");
}

TEST(WatchOptions, CommandLine) {
    struct Case {
        std::vector<const char *> argv;
        bool ok;
        int interval;
    };
    // Only the first case has no --interval, and it expects 15, the default; the interval of a
    // failing case is never compared.
    const std::vector<Case> cases = {
        {{"ravenwatch"}, true, 15},
        {{"ravenwatch", "--interval", "1", "--console", "plain", "--run-dir", "/x"}, true, 1},
        {{"ravenwatch", "--interval", "0"}, false, 0},
        {{"ravenwatch", "--interval", "2s"}, false, 0},
        {{"ravenwatch", "--interval"}, false, 0},
        {{"ravenwatch", "--console", "window"}, false, 0},
        {{"ravenwatch", "--bogus"}, false, 0},
    };
    for (const Case &c : cases) {
        WatchOptions o = parseWatchOptions(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(o.error.empty(), c.ok) << c.argv.back();
        if (c.ok) {
            EXPECT_EQ(o.intervalSeconds, c.interval);
        }
    }
    const char *full[] = {"ravenwatch", "--run-dir", "/srv/raven", "--console", "tui"};
    WatchOptions o = parseWatchOptions(5, full);
    EXPECT_EQ(o.runDir, std::optional<std::string>("/srv/raven"));
    EXPECT_EQ(o.console, WatchConsole::FullScreen);
}

}  // namespace
}  // namespace raven
