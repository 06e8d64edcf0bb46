#include "watchdog/host_processes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

TEST(KillScript, OneKillAndPausePerProcessThenOneRemoval) {
    EXPECT_EQ(killScriptText({4242}), "kill -9 4242\nsleep 4\nrm -f temp.sh");
    EXPECT_EQ(killScriptText({17, 23}), "kill -9 17\nsleep 4\nkill -9 23\nsleep 4\nrm -f temp.sh");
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
    const mode_t oldMask = ::umask(022);
    pid_t pid = startHost(here.path(), here.hostPath());
    ::umask(oldMask);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return pollHeartbeat(here.heartbeatUrl(), std::chrono::seconds(2)); }));
    EXPECT_EQ(::getsid(pid), pid);  // leads its own session
    EXPECT_TRUE(eventually([&] {
        return test::readFile(here.file("log/ravenhost-console.txt")).find("start success") != std::string::npos;
    }));
    // The host's console output is a log file like the others.
    struct stat st {};
    ASSERT_EQ(::stat(here.file("log/ravenhost-console.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace raven
