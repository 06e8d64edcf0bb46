// A child program for tests: started with pipes on stdin and stdout (stderr
// shared with the test), read until a text appears, signalled, waited for.
// Every wait has a deadline; the destructor kills a child still running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace raven::test {

class ChildProcess {
public:
    // ownSession: the child leads a session of its own, as the watchdog starts
    // a host (and so gets its own share of the processors).
    explicit ChildProcess(const std::vector<std::string> &argv, bool ownSession = false) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (ownSession) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        if (::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~ChildProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        closeInput();
        if (stdout_ >= 0) ::close(stdout_);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void write(const std::string &bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void closeInput() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    // Reads stdout until text has appeared (true) or the deadline passed.
    bool readUntil(const std::string &text, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output_.find(text, searched_) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) return output_.find(text, searched_) != std::string::npos;
            output_.append(buf, static_cast<std::size_t>(n));
        }
        searched_ = output_.find(text, searched_) + text.size();
        return true;
    }
    // Everything read from stdout so far.
    const std::string &output() const { return output_; }

    void signal(int signo) { ::kill(pid_, signo); }

    // The wait status once the child ended, nullopt when it did not in time.
    std::optional<int> waitStatus(std::chrono::seconds timeout = std::chrono::seconds(30)) {
        if (exited_) return status_;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                status_ = status;
                return status;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The exit code, or nullopt when the child did not end in time or died by a signal.
    std::optional<int> waitExit(std::chrono::seconds timeout = std::chrono::seconds(30)) {
        auto status = waitStatus(timeout);
        if (!status || !WIFEXITED(*status)) return std::nullopt;
        return WEXITSTATUS(*status);
    }
    // The signal that ended the child; nullopt when it did not end in time or exited.
    std::optional<int> waitSignal(std::chrono::seconds timeout = std::chrono::seconds(30)) {
        auto status = waitStatus(timeout);
        if (!status || !WIFSIGNALED(*status)) return std::nullopt;
        return WTERMSIG(*status);
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::string output_;
    std::size_t searched_ = 0;
};

}  // namespace raven::test
