// A child program whose stdout and stderr go to a file instead of a pipe, so
// that a test driving thousands of connections never blocks it on a full pipe
// it does not read. Sanitizer reports land in the same file. Every wait has a
// deadline; the destructor kills a child still running.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace raven::test {

// Starts argv[0] with stdin from /dev/null and stdout and stderr appended to
// output; -1 when it could not be started. openFilesSoft > 0: the child starts
// with that soft limit on open files (the test's own limit is lowered for the
// moment of the start).
inline pid_t spawnProgram(const std::vector<std::string> &argv, const std::string &output = "/dev/null",
                          rlim_t openFilesSoft = 0) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    rlimit saved{};
    bool lowered = false;
    if (openFilesSoft > 0 && ::getrlimit(RLIMIT_NOFILE, &saved) == 0) {
        rlimit low = saved;
        low.rlim_cur = std::min(openFilesSoft, saved.rlim_max);
        lowered = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    if (lowered) ::setrlimit(RLIMIT_NOFILE, &saved);
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

class LoggedProcess {
public:
    LoggedProcess(const std::vector<std::string> &argv, std::string outputFile, rlim_t openFilesSoft = 0)
        : outputFile_(std::move(outputFile)), pid_(spawnProgram(argv, outputFile_, openFilesSoft)) {}
    ~LoggedProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LoggedProcess(const LoggedProcess &) = delete;
    LoggedProcess &operator=(const LoggedProcess &) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const {
        std::ifstream in(outputFile_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // True once text is in the output; false after the deadline or the child's end.
    bool waitForOutput(const std::string &text, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !running()) return output().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // Still running (not ended, not reaped).
    bool running() {
        if (reaped_ || pid_ <= 0) return false;  // waitpid(-1) would reap any child
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        reaped_ = true;
        status_ = status;
        return false;
    }
    void signal(int signo) {
        if (pid_ > 0) ::kill(pid_, signo);  // kill(-1) would reach every process
    }

    // The wait status once the child ended, nullopt when it did not in time.
    std::optional<int> waitStatus(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }
    // The exit code; nullopt when the child did not end in time or died by a signal.
    std::optional<int> waitExit(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        auto status = waitStatus(timeout);
        if (!status || !WIFEXITED(*status)) return std::nullopt;
        return WEXITSTATUS(*status);
    }

    // Open descriptors of the child; -1 when it cannot be read.
    int openDescriptors() const {
        DIR *dir = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
        if (!dir) return -1;
        int n = 0;
        while (dirent *e = ::readdir(dir))
            if (e->d_name[0] != '.') ++n;
        ::closedir(dir);
        return n;
    }
    // The soft and hard limits on open files of the child, as /proc shows them.
    std::pair<std::string, std::string> openFileLimits() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/limits");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Max open files", 0) != 0) continue;
            std::istringstream words(line.substr(14));
            std::string soft, hard;
            words >> soft >> hard;
            return {soft, hard};
        }
        return {};
    }

private:
    std::string outputFile_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace raven::test
