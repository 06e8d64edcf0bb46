// The built ravenwatch against stand-in hosts: a stopped host is replaced, a
// host from another folder is left alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "common/encoding.h"
#include "tests/watchdog/watch_fixture.h"
#include "watchdog/watch_console.h"
#include "watchdog/heartbeat_monitor.h"
#include "watchdog/host_processes.h"

namespace raven {
namespace {

using test::alive;
using test::eventually;
using test::RunFolder;

// The built watchdog on a run folder, its output in log/watch.txt.
class Watchdog {
public:
    Watchdog(const RunFolder &folder, int interval)
        : process_({RAVENWATCH_PATH, "--run-dir", folder.path(), "--interval", std::to_string(interval), "--console",
                    "plain"},
                   folder.file("log/watch.txt")) {}

    pid_t pid() const { return process_.pid(); }
    // SIGTERM or another stop signal; true when it ended by itself with status 0.
    bool terminate(int signo = SIGTERM) {
        process_.signal(signo);
        return process_.waitExit(std::chrono::seconds(10)) == 0;
    }

private:
    test::LoggedProcess process_;  // killed and reaped at the end if still running
};

bool answers(const RunFolder &folder) { return pollHeartbeat(folder.heartbeatUrl(), std::chrono::seconds(2)); }

// Poll intervals: the real host under the sanitizers may need more than the
// two thirds of a second a 1 s interval leaves each poll.
constexpr int kStandInInterval = 1;
constexpr int kRealHostInterval = 2;

// Stops the host of `here` (SIGSTOP: it still accepts connections but never
// answers) or kills it (SIGKILL: nothing listens any more), and checks that the
// watchdog brings a new one up.
void expectStoppedHostReplaced(RunFolder &here, RunFolder &elsewhere, int interval, int signo = SIGSTOP) {
    pid_t old = here.startHost();
    pid_t other = elsewhere.startHost();
    ASSERT_TRUE(eventually([&] { return answers(here) && answers(elsewhere); }));

    Watchdog watchdog(here, interval);
    ASSERT_GT(watchdog.pid(), 0);
    // The watchdog shows its window's texts, UTF-8 on the terminal side.
    ASSERT_TRUE(eventually([&] {
        std::string shown = test::readFile(here.file("log/watch.txt"));
        return shown.find(gbkToUtf8Text(kWatchTitle)) != std::string::npos &&
               shown.find(gbkToUtf8Text(kWatchLabelLines.back())) != std::string::npos;
    }));

    ::kill(old, signo);
    auto stoppedAt = std::chrono::steady_clock::now();
    pid_t replacement = -1;
    ASSERT_TRUE(eventually([&] {
        std::vector<pid_t> now = hostProcessIds(here.hostPath());
        if (now.size() != 1 || now[0] == old || !answers(here)) return false;
        replacement = now[0];
        return true;
    }, std::chrono::seconds(60)));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stoppedAt);
    std::printf("replaced after %lld ms\n", static_cast<long long>(took.count()));
    testing::Test::RecordProperty("replaced_after_ms", static_cast<int>(took.count()));

    int status = 0;
    EXPECT_TRUE(eventually([&] { return ::waitpid(old, &status, WNOHANG) == old; }));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "wait status " << status << "; the old host's output:\n" << here.hostOutput();
    EXPECT_TRUE(alive(other));
    EXPECT_TRUE(answers(elsewhere));
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(here.file("temp.sh")); }));
    // The new host runs in its own session, its output in the run folder's log.
    EXPECT_EQ(::getsid(replacement), replacement);
    EXPECT_TRUE(eventually([&] {
        return test::readFile(here.file("log/ravenhost-console.txt")).find("start success") != std::string::npos;
    }));

    // Healthy again: no further restart while it answers, over four polls
    // (more than the three misses a restart needs).
    std::this_thread::sleep_for(std::chrono::seconds(4 * interval));
    EXPECT_EQ(hostProcessIds(here.hostPath()), std::vector<pid_t>{replacement});

    EXPECT_TRUE(watchdog.terminate());
    EXPECT_TRUE(alive(replacement));  // ending the watchdog leaves the host running
}

TEST(Ravenwatch, StoppedHostIsReplacedAndOthersAreLeftAlone) {
    RunFolder here;
    RunFolder elsewhere;
    expectStoppedHostReplaced(here, elsewhere, kStandInInterval);
}

TEST(Ravenwatch, StoppedRealHostIsReplaced) {
    RunFolder here(RAVENHOST_PATH);
    RunFolder elsewhere(RAVENHOST_PATH);
    expectStoppedHostReplaced(here, elsewhere, kRealHostInterval);
}

TEST(Ravenwatch, KilledRealHostIsStartedAgain) {
    RunFolder here(RAVENHOST_PATH);
    RunFolder elsewhere(RAVENHOST_PATH);
    expectStoppedHostReplaced(here, elsewhere, kRealHostInterval, SIGKILL);
}

TEST(Ravenwatch, MissingHostIsStartedAgainAndAgainUntilItAnswers) {
    RunFolder here;  // nothing runs yet: every poll misses, the third starts the host
    // A port found free may be taken before the host the watchdog starts binds
    // it: then the watchdog (which reads the ports once) starts again on others.
    for (int attempt = 0;; ++attempt) {
        Watchdog watchdog(here, 1);
        bool clash = false;
        EXPECT_TRUE(eventually([&] { return (clash = here.clashed()) || answers(here); }, std::chrono::seconds(60)));
        if (clash && attempt < 2) {
            EXPECT_TRUE(watchdog.terminate());
            for (pid_t pid : hostProcessIds(here.hostPath())) ::kill(pid, SIGKILL);
            // A kill script of the watchdog may still be pausing: it removes temp.sh when done.
            EXPECT_TRUE(eventually([&] {
                return hostProcessIds(here.hostPath()).empty() && !std::filesystem::exists(here.file("temp.sh"));
            }));
            std::filesystem::remove(here.file("log/ravenhost-console.txt"));
            here.newPorts();
            continue;
        }
        EXPECT_FALSE(clash) << "three clashes in a row";
        EXPECT_FALSE(std::filesystem::exists(here.file("temp.sh")));  // nothing to kill: no script
        EXPECT_EQ(hostProcessIds(here.hostPath()).size(), 1u);
        EXPECT_TRUE(watchdog.terminate());
        break;
    }
}

TEST(Ravenwatch, EachStopSignalEndsItAndLeavesTheHost) {
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        RunFolder here;
        pid_t host = here.startHost();
        ASSERT_TRUE(eventually([&] { return answers(here); }));
        Watchdog watchdog(here, 15);
        ASSERT_TRUE(eventually([&] {
            return test::readFile(here.file("log/watch.txt")).find(gbkToUtf8Text(kWatchTitle)) != std::string::npos;
        })) << signo;
        EXPECT_TRUE(watchdog.terminate(signo)) << signo;
        EXPECT_TRUE(alive(host)) << signo;
    }
}

TEST(Ravenwatch, FullScreenShowsTheWindowTextsAndCtrlCEndsIt) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    RunFolder here;
    here.startHost();
    // tmux with a server of its own, so the test never meets an operator's sessions.
    const std::string tmux = "tmux -u -S '" + here.file("tmux.sock") + "' -f /dev/null ";
    const std::string rcFile = here.file("rc");
    const std::string command = std::string(RAVENWATCH_PATH) + " --run-dir " + here.path() +
                                " --console tui; echo $? > " + rcFile;
    ASSERT_EQ(std::system((tmux + "new-session -d -s watch -x 120 -y 30 \"" + command + "\" >/dev/null 2>&1").c_str()), 0);
    auto screen = [&] {
        std::string out = here.file("screen.txt");
        if (std::system((tmux + "capture-pane -p -t watch > '" + out + "' 2>/dev/null").c_str()) != 0) return std::string();
        return test::readFile(out);
    };
    EXPECT_TRUE(eventually([&] {
        std::string shown = screen();
        return shown.find(gbkToUtf8Text(kWatchTitle)) != std::string::npos &&
               shown.find(gbkToUtf8Text(kWatchLabelLines[0])) != std::string::npos;
    })) << screen();
    std::system((tmux + "send-keys -t watch C-c >/dev/null 2>&1").c_str());
    EXPECT_TRUE(eventually([&] { return test::readFile(rcFile) == "0\n"; })) << screen();
    std::system((tmux + "kill-server >/dev/null 2>&1").c_str());
}

TEST(Ravenwatch, WarnsAboutARunDirectoryOthersMayWrite) {
    RunFolder here;
    std::filesystem::permissions(here.path(), std::filesystem::perms::all);  // 0777, no sticky bit
    Watchdog watchdog(here, 15);
    EXPECT_TRUE(eventually([&] {
        return test::readFile(here.file("log/watch.txt"))
                   .find("warning: other users may write the run directory " + here.path() + " (mode 0777") !=
               std::string::npos;
    })) << test::readFile(here.file("log/watch.txt"));
    EXPECT_TRUE(watchdog.terminate());
}

TEST(Ravenwatch, FullScreenNeedsATerminal) {
    RunFolder here;
    pid_t pid = test::spawnProgram({RAVENWATCH_PATH, "--run-dir", here.path(), "--console", "tui"});
    int status = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_TRUE(hostProcessIds(here.hostPath()).empty());  // it did not start watching
}

}  // namespace
}  // namespace raven
