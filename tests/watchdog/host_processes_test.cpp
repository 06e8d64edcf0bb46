#include "watchdog/host_processes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>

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
    pid_t second = here.startHost(true);  // its port is taken: it keeps running without listening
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
    struct stat info {};
    ASSERT_EQ(::lstat(here.file("temp.sh").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 077, 0u) << std::oct << info.st_mode;  // nobody else may read or change it

    EXPECT_TRUE(gone(first));
    EXPECT_TRUE(gone(second));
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

// Whatever was planted at temp.sh is replaced, never written through; the
// watchdog's temporary files do not stay behind.
TEST(HostProcesses, PlantedLinkAtTheScriptIsReplacedNotFollowed) {
    RunFolder here;
    test::TempDir outside;
    const std::string victim = outside.file("victim.txt");
    test::writeFile(victim, "precious");
    std::filesystem::create_symlink(victim, here.file("temp.sh"));
    pid_t host = here.startHost();
    ASSERT_TRUE(eventually([&] { return hostProcessIds(here.hostPath()).size() == 1; }));

    EXPECT_EQ(killHosts(here.path(), here.hostPath(), std::chrono::seconds(20)), std::vector<pid_t>{host});
    EXPECT_TRUE(gone(host));
    EXPECT_EQ(test::readFile(victim), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(here.file("temp.sh")));
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(here.file("temp.sh")); }));
    for (const auto &entry : std::filesystem::directory_iterator(here.path()))
        EXPECT_EQ(entry.path().filename().string().find("temp.sh"), std::string::npos) << entry.path();
}

// Opens the read end of a FIFO a blocked writer waits on and drains it, so a
// failing test ends instead of hanging.
void releaseFifoWriter(const std::string &fifo) {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) ::fcntl(fd, F_SETFL, 0);  // now wait for the writer's end
    char buffer[256];
    while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
    }
    if (fd >= 0) ::close(fd);
}

TEST(HostProcesses, PlantedFifoAtTheScriptDoesNotBlockTheKill) {
    RunFolder here;
    ASSERT_EQ(::mkfifo(here.file("temp.sh").c_str(), 0600), 0);
    pid_t host = here.startHost();
    ASSERT_TRUE(eventually([&] { return hostProcessIds(here.hostPath()).size() == 1; }));

    auto killing = std::async(std::launch::async, [&] {
        return killHosts(here.path(), here.hostPath(), std::chrono::seconds(20));
    });
    if (killing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        releaseFifoWriter(here.file("temp.sh"));
        killing.wait();
        FAIL() << "the kill blocked on the FIFO at temp.sh";
    }
    EXPECT_EQ(killing.get(), std::vector<pid_t>{host});
    EXPECT_TRUE(gone(host));
}

TEST(HostProcesses, StartRefusesALinkOrAFifoAtTheConsoleOutput) {
    RunFolder here;
    test::TempDir outside;
    const std::string output = here.file("log/ravenhost-console.txt");
    const std::string victim = outside.file("victim.txt");
    test::writeFile(victim, "precious");
    std::filesystem::create_symlink(victim, output);
    EXPECT_EQ(startHost(here.path(), here.hostPath()), -1);
    EXPECT_EQ(test::readFile(victim), "precious");

    std::filesystem::remove(output);
    ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
    auto starting = std::async(std::launch::async, [&] { return startHost(here.path(), here.hostPath()); });
    if (starting.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        int fd = ::open(output.c_str(), O_RDONLY | O_NONBLOCK);  // lets the blocked start go on
        starting.wait();
        if (fd >= 0) ::close(fd);
        FAIL() << "the start blocked on the FIFO at the console output";
    }
    EXPECT_EQ(starting.get(), -1);
    EXPECT_TRUE(hostProcessIds(here.hostPath()).empty());
}

TEST(RunDirectory, WarnsWhenOthersMayWriteIt) {
    const uid_t self = 1000;
    struct Case {
        mode_t mode;
        uid_t owner;
        bool warns;
    } cases[] = {
        {S_IFDIR | 0700, self, false},
        {S_IFDIR | 0755, self, false},
        {S_IFDIR | 0775, self, true},   // group may write
        {S_IFDIR | 0757, self, true},   // world may write
        {S_IFDIR | 0777, self, true},
        {S_IFDIR | 01777, self, false},  // sticky: others cannot replace our files
        {S_IFDIR | 01775, self, false},
        {S_IFDIR | 0755, 1001, true},    // another user's folder
        {S_IFDIR | 01777, 1001, true},
        {S_IFDIR | 0755, 0, false},      // root's: root could change anything anyway
        {S_IFDIR | 0777, 0, true},
    };
    for (const auto &c : cases) {
        std::string warning = runDirectoryWarning("/srv/run", c.mode, c.owner, self);
        EXPECT_EQ(!warning.empty(), c.warns) << std::oct << c.mode << std::dec << " owner " << c.owner;
        if (c.warns) {
            EXPECT_NE(warning.find("/srv/run"), std::string::npos) << warning;
        }
    }
    RunFolder here;  // a fresh folder of ours, mode 0700
    EXPECT_EQ(runDirectoryWarning(here.path()), "");
    EXPECT_NE(runDirectoryWarning(here.file("missing")), "");
}

TEST(HostProcesses, StartedHostIsDetachedAndAnswers) {
    RunFolder here;
    pid_t pid = -1;
    // A port found free may be taken before the host binds it: then again on others.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const mode_t oldMask = ::umask(022);
        pid = startHost(here.path(), here.hostPath());
        ::umask(oldMask);
        ASSERT_GT(pid, 0);
        const std::string console = here.file("log/ravenhost-console.txt");
        ASSERT_TRUE(eventually([&] { return test::readFile(console).find("start ") != std::string::npos; }));
        if (!here.clashed()) break;
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(gone(pid));
        std::filesystem::remove(console);
        here.newPorts();
    }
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
