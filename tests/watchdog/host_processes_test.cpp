#include "watchdog/host_processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/http_client.h"
#include "tests/watchdog/watch_fixture.h"
#include "watchdog/heartbeat_monitor.h"

namespace raven {
namespace {

using test::alive;
using test::eventually;
using test::RunFolder;

// The child has ended (the kill's own wait may have reaped it already).
bool gone(pid_t pid) {
    return eventually([&] {
        ::waitpid(pid, nullptr, WNOHANG);
        return !alive(pid);
    });
}

TEST(KillScript, OneKillAndPausePerProcessThenOneRemoval) {
    EXPECT_EQ(killScriptText({4242}), "kill -9 4242\nsleep 4\nrm -f temp.sh");
    EXPECT_EQ(killScriptText({17, 23}), "kill -9 17\nsleep 4\nkill -9 23\nsleep 4\nrm -f temp.sh");
}

TEST(HostExecutable, ThePathOrItsDeletedFormOnly) {
    const std::string host = "/srv/run/ravenhost";
    struct Case {
        std::string target;
        bool names;
    } cases[] = {
        {host, true},
        {host + " (deleted)", true},              // the file was replaced after the start
        {host + " (deleted) (deleted)", false},
        {host + "(deleted)", false},
        {host + " (deleted)x", false},
        {host + "2 (deleted)", false},
        {host + "2", false},
        {"/srv/other/ravenhost (deleted)", false},  // another folder's host
        {"/srv/run/ravenhos (deleted)", false},
        {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(exeLinkNamesHost(c.target, host), c.names) << c.target;
    EXPECT_FALSE(exeLinkNamesHost(" (deleted)", ""));
}

TEST(HostProcesses, HostWhoseFileWasReplacedIsStillFoundAndKilled) {
    RunFolder here;
    pid_t old = here.startHost();
    ASSERT_TRUE(eventually([&] { return pollHeartbeat(here.heartbeatUrl(), std::chrono::seconds(2)); }));
    // A rebuild: the file is removed and a new one written at the same path.
    std::filesystem::remove(here.hostPath());
    std::filesystem::copy_file(STAND_IN_HOST_PATH, here.hostPath());
    ASSERT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(old) + "/exe").string(),
              here.hostPath() + " (deleted)");
    // A live file that is really named so is some other program.
    std::filesystem::copy_file(STAND_IN_HOST_PATH, here.file("ravenhost (deleted)"));
    test::LoggedProcess namedSo({here.file("ravenhost (deleted)"), "--run-dir", here.path()}, "/dev/null");
    ASSERT_GT(namedSo.pid(), 0);
    ASSERT_TRUE(eventually([&] {
        return std::filesystem::read_symlink("/proc/" + std::to_string(namedSo.pid()) + "/exe").string() ==
               here.file("ravenhost (deleted)");
    }));

    EXPECT_EQ(hostProcessIds(here.hostPath()), std::vector<pid_t>{old});
    EXPECT_EQ(killHosts(here.path(), here.hostPath(), std::chrono::seconds(20)), std::vector<pid_t>{old});
    EXPECT_TRUE(gone(old));
    EXPECT_TRUE(alive(namedSo.pid()));
}

TEST(HostProcesses, OnlyCopiesOfThisFoldersHostAreKilled) {
    RunFolder here;
    RunFolder elsewhere;
    pid_t first = here.startHost();
    pid_t second = here.startHost();  // its port is taken: it keeps running without listening
    pid_t other = elsewhere.startHost();
    ASSERT_TRUE(eventually([&] { return hostProcessIds(here.hostPath()).size() == 2; }));

    std::vector<pid_t> found = hostProcessIds(here.hostPath());
    std::sort(found.begin(), found.end());
    std::vector<pid_t> expected = {first, second};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(hostProcessIds(elsewhere.hostPath()), std::vector<pid_t>{other});

    std::vector<pid_t> killed = killHosts(here.path(), here.hostPath(), std::chrono::seconds(20));
    std::sort(killed.begin(), killed.end());
    EXPECT_EQ(killed, expected);
    // The script is still pausing after the last kill: its text can be read.
    std::string script = test::readFile(here.file("temp.sh"));
    EXPECT_TRUE(script == killScriptText({first, second}) || script == killScriptText({second, first})) << script;

    ::waitpid(first, nullptr, 0);
    ::waitpid(second, nullptr, 0);
    EXPECT_TRUE(hostProcessIds(here.hostPath()).empty());
    EXPECT_TRUE(alive(other));
    EXPECT_TRUE(pollHeartbeat(elsewhere.heartbeatUrl(), std::chrono::seconds(5)));
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(here.file("temp.sh")); }));
}

TEST(HostProcesses, NoMatchWritesNoScript) {
    RunFolder here;
    EXPECT_TRUE(killHosts(here.path(), here.hostPath()).empty());
    EXPECT_FALSE(std::filesystem::exists(here.file("temp.sh")));
    // Nor when there is no host file at all.
    EXPECT_TRUE(killHosts(here.path(), here.file("missing")).empty());
    EXPECT_FALSE(std::filesystem::exists(here.file("temp.sh")));
}

TEST(HostProcesses, StartedHostIsDetachedAndAnswers) {
    RunFolder here;
    pid_t pid = startHost(here.path(), here.hostPath());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return pollHeartbeat(here.heartbeatUrl(), std::chrono::seconds(2)); }));
    EXPECT_EQ(::getsid(pid), pid);  // leads its own session
    EXPECT_TRUE(eventually([&] {
        return test::readFile(here.file("log/ravenhost-console.txt")).find("start success") != std::string::npos;
    }));
}

}  // namespace
}  // namespace raven
